#!/usr/bin/python3
"""Runs the real adresar on a Wayland compositor and works it as a user of a
screen reader would, through the accessibility bus.

    wayland_check.py ADRESAR [--dump]

On weston's headless backend, with a private D-Bus session and accessibility
bus, it clicks "Uložit" in an empty directory, waits for the error box
"File not found.", checks from the Wayland protocol log that the box was made
a child of the window (xdg_toplevel.set_parent) and that the window's
application id is the desktop entry's, and closes the box with its OK button.
--dump also prints the window's accessibility tree and those protocol lines.

Exits 77 (a skip) where weston, Qt's Wayland plugin or the accessibility
libraries are missing or weston cannot start.
"""

import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
APP_ID = "cz.adresar.Adresar"


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def fail(reason):
    print(f"FAIL: {reason}")
    sys.exit(1)


# How long a wait for the compositor, the bus or the window may take: only a
# wait that would never end takes this long, however loaded the machine is.
PATIENCE = 60.0


def wait_for(what, condition, seconds=PATIENCE):
    from gi.repository import GLib

    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            result = condition()
        except GLib.GError:
            # An object went away while it was being read: look again.
            result = None
        if result:
            return result
        time.sleep(0.1)
    fail(f"timed out waiting for {what}")


def find_plugin():
    for root in ("/usr/lib/x86_64-linux-gnu/qt6", "/usr/lib/qt6", "/usr/lib64/qt6"):
        for name in ("libqwayland-generic.so", "libqwayland-egl.so"):
            if os.path.exists(os.path.join(root, "plugins/platforms", name)):
                return True
    try:
        out = subprocess.run(["qtpaths6", "--plugin-dir"], capture_output=True, text=True).stdout.strip()
        return os.path.exists(os.path.join(out, "platforms/libqwayland-generic.so"))
    except OSError:
        return False


def bus_launcher():
    for path in ("/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"):
        if os.access(path, os.X_OK):
            return path
    return None


def descendants(accessible):
    yield accessible
    for i in range(accessible.childCount):
        child = accessible.getChildAtIndex(i)
        if child is not None:
            yield from descendants(child)


def dump(accessible, depth=0):
    import pyatspi

    line = f"{'  ' * depth}{accessible.getRoleName()} \"{accessible.name}\""
    try:
        value = accessible.queryValue()
        line += f" value={value.currentValue:.0f} range={value.minimumValue:.0f}..{value.maximumValue:.0f}"
    except NotImplementedError:
        pass
    try:
        text = accessible.queryText()
        if text.characterCount and accessible.getRole() != pyatspi.ROLE_LABEL:
            line += f" text=\"{text.getText(0, -1)}\""
    except NotImplementedError:
        pass
    print(line)
    for i in range(accessible.childCount):
        child = accessible.getChildAtIndex(i)
        if child is not None:
            dump(child, depth + 1)


def toplevels(log):
    """Each xdg_toplevel of the log, in order: title, app id, parent's title."""
    title = {}
    found = []
    by_id = {}
    for line in log.splitlines():
        m = re.search(r"-> xdg_toplevel@(\d+)\.(set_title|set_app_id|set_parent)\((.*)\)", line)
        if not m:
            continue
        obj, request, argument = m.groups()
        entry = by_id.setdefault(obj, {"title": None, "app_id": None, "parent": None})
        if entry not in found:
            found.append(entry)
        if request == "set_title":
            entry["title"] = argument.strip('"')
            title[obj] = entry["title"]
        elif request == "set_app_id":
            entry["app_id"] = argument.strip('"')
        else:
            parent = re.match(r"xdg_toplevel@(\d+)", argument)
            entry["parent"] = title.get(parent.group(1)) if parent else None
    return found


def check(adresar, dump_tree):
    import pyatspi

    runtime = tempfile.mkdtemp(prefix="adresar-wayland-")
    os.chmod(runtime, 0o700)
    work = os.path.join(runtime, "work")
    os.mkdir(work)
    processes = []

    def stop_all():
        for process in reversed(processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
        shutil.rmtree(runtime, ignore_errors=True)

    try:
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(runtime, "config"))
        env.pop("DISPLAY", None)
        socket = "wayland-adresar"

        processes.append(subprocess.Popen([bus_launcher(), "--launch-immediately"], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        weston_log = open(os.path.join(runtime, "weston.log"), "w")
        processes.append(subprocess.Popen(["weston", "--backend=headless-backend.so", f"--socket={socket}",
                                           "--idle-time=0", "--no-config"],
                                          env=env, stdout=weston_log, stderr=weston_log))
        deadline = time.monotonic() + PATIENCE
        while not os.path.exists(os.path.join(runtime, socket)):
            if processes[-1].poll() is not None or time.monotonic() > deadline:
                skip("weston's headless backend does not start here")
            time.sleep(0.1)

        app_env = dict(env, QT_QPA_PLATFORM="wayland", WAYLAND_DISPLAY=socket, WAYLAND_DEBUG="1",
                       QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1", LC_ALL="C.UTF-8")
        protocol_log_path = os.path.join(runtime, "wayland.log")
        protocol_log = open(protocol_log_path, "w")
        app = subprocess.Popen([adresar], cwd=work, env=app_env, stdout=subprocess.DEVNULL, stderr=protocol_log)
        processes.append(app)

        def application():
            if app.poll() is not None:
                fail(f"adresar ended with {app.returncode}")
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                candidate = desktop.getChildAtIndex(i)
                if candidate is not None and candidate.name == "adresar":
                    return candidate
            return None

        def named(root, role, name):
            for accessible in descendants(root):
                if accessible.getRole() == role and accessible.name == name:
                    return accessible
            return None

        def alert_box():
            from gi.repository import GLib

            for index in range(root.childCount):
                try:
                    window = root.getChildAtIndex(index)
                    if window is not None and window.getRole() in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG):
                        return window
                except GLib.GError:
                    # Closed while being read.
                    continue
            return None

        root = wait_for("the window on the accessibility bus", application)
        window = wait_for("the window Form1", lambda: named(root, pyatspi.ROLE_FRAME, "Form1"))
        save = wait_for('the button "Uložit"', lambda: named(window, pyatspi.ROLE_PUSH_BUTTON, "Uložit"))
        save.queryAction().doAction(0)

        box = wait_for("the error box", alert_box)
        texts = [a.name for a in descendants(box) if a.getRole() == pyatspi.ROLE_LABEL]
        if "File not found." not in texts:
            fail(f"the box shows {texts}, not \"File not found.\"")
        ok = named(box, pyatspi.ROLE_PUSH_BUTTON, "OK")
        if ok is None:
            fail("the box has no OK button")
        print('the error box "File not found." is on the accessibility bus')

        protocol = wait_for("the box's toplevel in the protocol log",
                            lambda: [t for t in toplevels(open(protocol_log_path).read()) if t["title"] != "Form1"])
        ok.queryAction().doAction(0)
        wait_for("the box to close", lambda: alert_box() is None)
        print("its OK button, pressed through the accessibility bus, closed it")

        log = open(protocol_log_path).read()
        every = toplevels(log)
        main = [t for t in every if t["title"] == "Form1"]
        if not main:
            fail("no toplevel titled Form1 in the protocol log")
        if main[0]["app_id"] != APP_ID:
            fail(f"the window's application id is {main[0]['app_id']}, not {APP_ID}")
        print(f"the window's application id is {APP_ID}")
        boxes = [t for t in protocol if t["title"] != "Form1"]
        if not all(t["parent"] == "Form1" for t in boxes):
            fail(f"the box's toplevel has no set_parent to the window: {boxes}")
        print(f"the box's toplevel \"{boxes[0]['title']}\" is set_parent to the window's")

        if dump_tree:
            print("\n== accessibility tree")
            dump(window)
            print("\n== Wayland requests of the toplevels (WAYLAND_DEBUG=1)")
            for line in log.splitlines():
                if re.search(r"-> xdg_toplevel@\d+\.set_(title|app_id|parent)", line):
                    print(line.strip())
        print("PASS")
    finally:
        stop_all()


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    adresar = os.path.abspath(sys.argv[1])
    dump_tree = "--dump" in sys.argv[2:]

    if "ADRESAR_PRIVATE_BUS" not in os.environ:
        # A D-Bus session of its own, so that nothing of the desktop's answers.
        if shutil.which("dbus-run-session") is None:
            skip("dbus-run-session is missing (Debian package dbus-daemon)")
        for tool, package in (("weston", "weston"),):
            if shutil.which(tool) is None:
                skip(f"{tool} is missing (Debian package {package})")
        if not find_plugin():
            skip("Qt's Wayland plugin is missing (Debian package qt6-wayland)")
        if bus_launcher() is None:
            skip("the accessibility bus is missing (Debian package at-spi2-core)")
        if importlib.util.find_spec("pyatspi") is None:
            skip("pyatspi is missing (Debian package python3-pyatspi)")
        env = dict(os.environ, ADRESAR_PRIVATE_BUS="1")
        result = subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                                env=env)
        sys.exit(result.returncode)

    check(adresar, dump_tree)


if __name__ == "__main__":
    main()
