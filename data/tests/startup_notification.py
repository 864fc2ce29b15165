#!/usr/bin/python3
"""Launches a desktop entry on an X11 display and waits until the program it
starts completes the startup notification that the launch began: the
launcher's "new:" message must be answered with "remove:" for the same ID.

Two launches, as a desktop makes them: GIO's launcher with GTK's launch
context, which begins a sequence only for an entry with StartupNotify=true,
and `gio launch` inside a sequence the desktop began itself.

Usage: startup_notification.py ENTRY WINDOW-TITLE (DISPLAY must be set)
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

from Xlib import X, display
from Xlib.protocol import event

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio  # noqa: E402

# How long each wait may take: only a wait that would never end takes this
# long, even on a loaded machine where the test runs niced.
TIMEOUT_SECONDS = 120


class StartupMessages:
    """Reads the startup notification messages broadcast on the root window."""

    def __init__(self):
        self.connection = display.Display()
        self.root = self.connection.screen().root
        self.begin = self.connection.intern_atom("_NET_STARTUP_INFO_BEGIN")
        self.more = self.connection.intern_atom("_NET_STARTUP_INFO")
        self.root.change_attributes(event_mask=X.PropertyChangeMask)
        self.partial = {}
        self.sender = self.root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self.connection.sync()

    def send(self, text):
        data = text.encode() + b"\0"
        for start in range(0, len(data), 20):
            chunk = data[start:start + 20].ljust(20, b"\0")
            message = event.ClientMessage(
                window=self.sender,
                client_type=self.begin if start == 0 else self.more,
                data=(8, chunk))
            self.root.send_event(message, event_mask=X.PropertyChangeMask)
        self.connection.sync()

    def wait_for(self, accept, deadline):
        """Returns the first whole message that accept() takes, or None."""
        while time.monotonic() < deadline:
            while self.connection.pending_events():
                received = self.connection.next_event()
                if received.type != X.ClientMessage:
                    continue
                if received.client_type not in (self.begin, self.more):
                    continue
                key = received.window.id
                if received.client_type == self.begin:
                    self.partial[key] = b""
                elif key not in self.partial:
                    continue
                chunk = bytes(received.data[1])
                self.partial[key] += chunk.split(b"\0")[0]
                if b"\0" in chunk:
                    text = self.partial.pop(key).decode("utf-8", "replace")
                    if accept(text):
                        return text
            time.sleep(0.02)
        return None


def startup_id(message):
    """The ID of a message such as 'new: NAME="x" ID=abc SCREEN=0'."""
    for part in message.split(" "):
        if part.startswith("ID="):
            return part[3:].strip('"')
    return None


def stop_window(title):
    """Ends the program that shows a window with this title."""
    found = subprocess.run(
        ["xdotool", "search", "--sync", "--name", "^%s$" % title, "getwindowpid"],
        capture_output=True, text=True, timeout=TIMEOUT_SECONDS, check=True)
    for pid in found.stdout.split():
        os.kill(int(pid), signal.SIGTERM)
    deadline = time.monotonic() + TIMEOUT_SECONDS
    while time.monotonic() < deadline:
        if subprocess.run(["xdotool", "search", "--name", "^%s$" % title],
                          capture_output=True, check=False).returncode != 0:
            return
        time.sleep(0.05)
    raise SystemExit("the window %s stayed after SIGTERM" % title)


def launch_with_gtk_context(entry, title, messages, deadline):
    context = Gdk.Display.get_default().get_app_launch_context()
    if not Gio.DesktopAppInfo.new_from_filename(entry).launch([], context):
        raise SystemExit("GIO could not launch " + entry)
    began = messages.wait_for(lambda m: m.startswith("new:"), deadline)
    if began is None:
        stop_window(title)
        raise SystemExit("the launcher began no startup sequence: is StartupNotify=true set?")
    return startup_id(began)


def launch_with_gio_tool(entry, _title, messages, deadline):
    sequence = "adresar-test-%d_TIME%d" % (os.getpid(), int(time.time()))
    messages.send('new: ID=%s NAME="Adresář" SCREEN=0' % sequence)
    environment = dict(os.environ, DESKTOP_STARTUP_ID=sequence)
    subprocess.run(["gio", "launch", entry], env=environment, check=True,
                   timeout=TIMEOUT_SECONDS)
    return sequence


def main():
    entry, title = sys.argv[1], sys.argv[2]
    launches = [
        ("GIO with GTK's launch context", launch_with_gtk_context),
        ("gio launch in the desktop's sequence", launch_with_gio_tool),
    ]
    failed = False
    with tempfile.TemporaryDirectory() as home:
        os.environ["HOME"] = home
        messages = StartupMessages()
        for name, launch in launches:
            deadline = time.monotonic() + TIMEOUT_SECONDS
            sequence = launch(entry, title, messages, deadline)
            completed = messages.wait_for(
                lambda m, s=sequence: m.startswith("remove:") and startup_id(m) == s, deadline)
            stop_window(title)
            if completed:
                print("%s: startup notification %s completed" % (name, sequence))
            else:
                print("%s: startup notification %s never completed" % (name, sequence),
                      file=sys.stderr)
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
