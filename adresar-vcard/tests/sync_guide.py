"""The README's sync guide, run as the README prints it.

The blocks marked "<!-- guide: NAME -->" are read from README.md at run time
and run in order, each in its own bash, in a temporary home, against the
Radicale the guide sets up. What the test changes, and why:
- "5232" becomes a free port of 127.0.0.1, so that runs never collide (and
  another, should something take the port before the server binds it);
- the block that installs packages is not run: each package it names must
  be installed already (scripts/test installs them);
- the vdirsyncer configuration is copied from the tree, where the package
  would have installed it, and adresar-vcard is the one just built;
- the desktop is a D-Bus of the test's own, which starts gnome-keyring when
  first asked, as a desktop whose login unlocks no keyring does;
- these machines have no systemd user session, so `systemctl` is a stand-in
  that enables and disables a unit by its link in the .wants folder of its
  WantedBy target, as systemctl does, starts the guide's radicale.service by
  its own ExecStart line and stops it by its PID, and the timer's firing is
  the test running adresar-sync.service's ExecStart lines, as systemd would;
- the two blocks that remove the package are checked (they remove this
  one package) rather than run: scripts/package --install-test runs them.
Every process the test starts is stopped by its PID, and so is the keyring
that the bus or the guide starts.
"""

import os
import socket
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import servers
import units
from servers import die_with_parent, free_port

TREE = Path(__file__).resolve().parents[2]
README = TREE / "README.md"
SHIPPED_CONFIG = "/usr/share/doc/adresar/examples/vdirsyncer.config"
ADRESAR_VCARD = os.environ.get("ADRESAR_VCARD", str(TREE / "build/adresar-vcard/adresar-vcard"))
USER = "jan"
KEYRING_PASSWORD = 'klíčenka "s uvozovkami" a \\'
STEPS = ["install", "password", "keyring", "server", "book", "first-look", "first-sync", "timer", "check",
         "way-back", "folder-back", "remove-copy", "remove-timer", "remove-server", "remove-password", "remove-sync",
         "remove-package", "purge-package", "what-stays"]
# What secret-tool says where the desktop has no keyring yet.
NO_KEYRING = "Object does not exist at path “/org/freedesktop/secrets/collection/login”"


def guide_blocks():
    """{name: shell text} of the README's marked blocks, in order."""
    found = re.findall(r"<!-- guide: ([a-z-]+) -->\n```sh\n(.*?)```", README.read_text(), re.S)
    return dict(found)


# A stand-in for systemctl --user: it records every call; it enables a unit
# by linking it into the .wants folder of its WantedBy target, and disables
# it by removing that link; and it starts the guide's radicale.service by its
# ExecStart line with %h set, for at most as long as ctest lets the test run
# (a loaded machine takes minutes), writing the PID to stop it by, which the
# test does too. The package's units are the tree's.
SYSTEMCTL = r"""#!/bin/bash
echo "$*" >> "$GUIDE_ROOT/systemctl.log"
units=$HOME/.config/systemd/user
unit=${4:-}
file=$units/$unit
[ -f "$file" ] || file=$GUIDE_PACKAGE_UNITS/$unit
link() { echo "$units/$(sed -n 's/^WantedBy=//p' "$file").wants/$unit"; }
case "$*" in
"--user daemon-reload") ;;
"--user enable --now radicale.service" | "--user enable --now adresar-sync.timer")
    mkdir -p "$(dirname "$(link)")"
    ln -sf "$file" "$(link)"
    if [ "$unit" = radicale.service ]; then
        line=$(sed -n 's/^ExecStart=//p' "$file")
        timeout 900 ${line//%h/$HOME} < /dev/null > "$GUIDE_ROOT/radicale.log" 2>&1 &
        echo $! > "$GUIDE_ROOT/radicale.pid"
    fi ;;
"--user disable --now radicale.service" | "--user disable --now adresar-sync.timer")
    rm -f "$(link)"
    if [ "$unit" = radicale.service ]; then
        kill "$(cat "$GUIDE_ROOT/radicale.pid")"
    fi ;;
*) echo "systemctl stand-in: not in the guide: $*" >&2; exit 1 ;;
esac
"""


def keyring_answers(password, again=None):
    """What the keyring block reads: the password, then the same again."""
    return f"{password}\n{password if again is None else again}\n".encode()


def files_in(folder):
    """Every file and link below the folder, as paths relative to it."""
    return {str(path.relative_to(folder)) for path in folder.rglob("*") if not path.is_dir() or path.is_symlink()}


def stop(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


def ended(pid):
    """Whether the process has ended: gone, or a zombie that nobody reaps."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def stop_and_wait(pid):
    """Stops a process this test did not start directly; whether it ended within
    a minute, which only a process that ignores the signal takes."""
    stop(pid)
    deadline = time.monotonic() + 60
    while not ended(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def sockets_listening_on(port):
    """The inodes of the sockets that listen on the TCP port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(f"socket:[{fields[9]}]")
    return inodes


def holds_any(pid, sockets):
    """Whether the process or one of its children holds one of the sockets."""
    try:
        children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    except FileNotFoundError:
        return False
    for process in [str(pid), *children]:
        try:
            for fd in os.listdir(f"/proc/{process}/fd"):
                if os.readlink(f"/proc/{process}/fd/{fd}") in sockets:
                    return True
        except (FileNotFoundError, PermissionError):
            continue
    return False


class SyncGuide(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="adresar-guide-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.home = self.root / "home"
        self.home.mkdir()
        run_dir = self.root / "run"
        run_dir.mkdir(mode=0o700)
        bin_dir = self.root / "bin"
        bin_dir.mkdir()
        (bin_dir / "adresar-vcard").symlink_to(ADRESAR_VCARD)
        (bin_dir / "systemctl").write_text(SYSTEMCTL)
        (bin_dir / "systemctl").chmod(0o755)
        self.port = free_port()
        self.env = {"HOME": str(self.home), "USER": USER, "LOGNAME": USER, "LC_ALL": "C.UTF-8",
                    "PATH": f"{bin_dir}:/usr/bin:/bin", "XDG_RUNTIME_DIR": str(run_dir),
                    "GUIDE_ROOT": str(self.root), "GUIDE_PACKAGE_UNITS": str(TREE / "adresar-vcard/sync")}
        self.start_bus()

    def start_bus(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env,
                               preexec_fn=die_with_parent)
        self.addCleanup(bus.wait)
        self.addCleanup(stop, bus.pid)
        with bus.stdout:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        self.addCleanup(self.stop_keyring)

    def stop_keyring(self):
        """Stops the keyring running on the bus, if one is."""
        asked = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                "--object-path", "/org/freedesktop/DBus",
                                "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                "org.freedesktop.secrets"], capture_output=True, env=self.env, timeout=60)
        if asked.returncode == 0:
            self.assertTrue(stop_and_wait(int(re.search(rb"uint32 (\d+)", asked.stdout)[1])),
                            "the keyring did not end")

    def stored_password(self):
        done = subprocess.run(["secret-tool", "lookup", "service", "adresar-carddav"], capture_output=True,
                              env=self.env, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.decode()

    def substituted(self, text):
        return text.replace("5232", str(self.port)).replace(SHIPPED_CONFIG,
                                                              str(TREE / "adresar-vcard/sync/vdirsyncer.config"))

    def step(self, name, stdin=b"", fails=False):
        """Runs one block of the guide; its output."""
        done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", self.substituted(self.blocks[name])],
                              input=stdin, capture_output=True, cwd=self.home, env=self.env, timeout=120)
        output = done.stdout.decode() + done.stderr.decode()
        self.assertEqual(done.returncode != 0, fails, f"{name}: {output}")
        return output

    def start_server(self):
        """The guide's server step, until the server it starts listens: the
        port is free when chosen, but another program may take it before the
        server binds it, and then the step runs again on another."""
        log = self.root / "radicale.log"
        for _ in range(5):
            self.step("server")
            pid = int((self.root / "radicale.pid").read_text())
            self.addCleanup(stop_and_wait, pid)
            deadline = time.monotonic() + 60
            while not holds_any(pid, sockets_listening_on(self.port)):
                if ended(pid) and "Address already in use" in log.read_text(errors="replace"):
                    break
                self.assertFalse(ended(pid), "radicale ended: " + log.read_text(errors="replace"))
                self.assertLess(time.monotonic(), deadline, "radicale did not listen within a minute")
                time.sleep(0.1)
            else:
                return
            self.port = free_port()
        self.fail("every port chosen was taken before radicale bound it")

    def timer_fires(self):
        """adresar-sync.service's lines in order, as systemd runs a oneshot; each status."""
        results = units.start_service(self.home, env=self.env)
        if units.failed(results):
            self.last_error = results[-1].stderr.decode()
        return [done.returncode for done in results]

    def vcard(self, *args, stdin=b""):
        done = subprocess.run(["adresar-vcard", *args], input=stdin, capture_output=True, cwd=self.home,
                              env=self.env, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        return done.stdout.decode()

    def names_here(self):
        return sorted(re.findall(r"^FN:(.*?)\r?$", self.vcard("export"), re.M))

    def request(self, method, path, body=b"", headers=None):
        status, data = servers.request(self.port, USER, self.password, method, path, body, headers)
        return status, data.decode()

    def names_on_server(self):
        body = ('<C:addressbook-query xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
                "<prop><C:address-data/></prop></C:addressbook-query>")
        status, data = self.request("REPORT", f"/{USER}/kontakty/", body.encode(),
                                    {"Depth": "1", "Content-Type": "application/xml"})
        self.assertEqual(status, 207, data)
        return sorted(re.findall(r"^FN:(.*?)\r?$", data.replace("&#13;", ""), re.M))

    def guide_up_to_the_book(self):
        """The guide's blocks up to the address book on the server, as a new
        user runs them; the time they started."""
        self.blocks = guide_blocks()
        self.assertEqual(list(self.blocks), STEPS, "every marked block of the guide is run or checked here")
        started = time.monotonic()

        # Installing is not run: everything it installs must be here already.
        packages = self.blocks["install"].split("apt-get install", 1)[1].split()
        missing = [p for p in packages if subprocess.run(
            ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True).stdout != b"install ok installed"]
        self.assertEqual(missing, [], "the guide installs packages that scripts/test does not")

        # A new user: no adresy.dat, and a desktop that unlocked no keyring.
        # The password step fails as the guide says it may; the keyring step
        # puts it right, once both its passwords are the same.
        self.assertIn(NO_KEYRING, self.step("password", fails=True))
        self.assertIn(NO_KEYRING, " ".join(README.read_text().replace("`", "").split()))
        self.assertIn("Run this block again", self.step("keyring", keyring_answers(KEYRING_PASSWORD, "klíčenk"),
                                                        fails=True))
        self.assertIn(NO_KEYRING, self.step("password", fails=True))
        self.assertIn("The keyring is unlocked.", self.step("keyring", keyring_answers(KEYRING_PASSWORD)))
        self.step("password")
        # The password the guide made up: ASCII, which vdirsyncer can send.
        self.password = self.stored_password()
        self.assertRegex(self.password, r"^[A-Za-z0-9]{20,}$")
        self.start_server()
        # The unit the stand-in started is one systemd takes as it is.
        verified = subprocess.run(["systemd-analyze", "verify", "--user", "radicale.service"], capture_output=True,
                                  cwd=self.home / ".config/systemd/user", env=self.env, timeout=60)
        self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, b""))
        self.step("book")
        return started

    def test_the_guide_takes_a_home_to_a_synced_phone_and_back_after_a_refusal(self):
        started = self.guide_up_to_the_book()
        # A first look changes nothing, and says what the book is to the server's.
        first_look = self.step("first-look")
        self.assertIn("the book is its mirror", first_look)
        self.assertIn("dry run: nothing was changed", first_look)
        self.assertFalse((self.home / "adresy.dat").exists())
        self.step("first-sync")
        self.assertEqual((self.home / "adresy.dat").read_bytes(), b"")
        self.assertEqual(self.names_on_server(), [])
        self.step("timer")
        self.assertIn("--user enable --now adresar-sync.timer", (self.root / "systemctl.log").read_text())
        self.assertIn("vdirsyncer can read the password", self.step("check"))

        # The phone adds a contact; the timer brings it here.
        card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:telefon-1\r\nFN:Petra Malá\r\nN:Malá;Petra;;;\r\nTEL:603222333\r\nEND:VCARD\r\n"
        status, data = self.request("PUT", f"/{USER}/kontakty/telefon-1.vcf", card.encode(),
                                    {"Content-Type": "text/vcard", "If-None-Match": "*"})
        self.assertEqual(status, 201, data)
        self.assertEqual(self.timer_fires(), [0, 0, 0, 0])
        self.assertEqual(self.names_here(), ["Petra Malá"])

        # Contacts added here reach the phone's server.
        self.vcard("import", "-", stdin="BEGIN:VCARD\r\nVERSION:3.0\r\nN:Dvořák;Karel;;;\r\nTEL:222\r\nEND:VCARD\r\n"
                                        "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Novák;Jan;;;\r\nTEL:777111222\r\nEND:VCARD\r\n"
                                        .encode())
        self.assertEqual(self.timer_fires(), [0, 0, 0, 0])
        self.assertEqual(self.names_on_server(), ["Jan Novák", "Karel Dvořák", "Petra Malá"])

        # The next login leaves the keyring locked: the timer's vdirsyncer
        # cannot read the password, which the check says, with what to do.
        # A mistyped password leaves it locked, and the keyring step says so;
        # followed again as printed, the advice brings the timer back.
        self.stop_keyring()
        self.assertEqual(self.timer_fires(), [0, 1, 0, 1])
        self.assertIn("run the keyring block of step 2", self.step("check", fails=True))
        self.assertIn("still locked", self.step("keyring", keyring_answers("klíčenka"), fails=True))
        self.step("check", fails=True)
        self.assertIn("The keyring is unlocked.", self.step("keyring", keyring_answers(KEYRING_PASSWORD)))
        self.step("check")
        self.assertEqual(self.timer_fires(), [0, 0, 0, 0])

        # adresy.dat emptied by mistake: the sync refuses, and the way back
        # restores the book without touching the server.
        (self.home / "adresy.dat").write_bytes(b"")
        self.assertEqual(self.timer_fires(), [1])
        self.assertIn("empty though 3 cards were synced", self.last_error)
        self.step("way-back")
        self.assertEqual(self.names_here(), ["Jan Novák", "Karel Dvořák", "Petra Malá"])
        self.assertEqual(self.timer_fires(), [0, 0, 0, 0])
        self.assertEqual(self.names_on_server(), ["Jan Novák", "Karel Dvořák", "Petra Malá"])

        # The folder emptied, as a cache one cleans: the timer stops before
        # vdirsyncer, and the way back brings the server's cards back through it.
        folder = self.home / ".local/share/adresar/kontakty"
        for card in folder.glob("*.vcf"):
            card.unlink()
        self.assertEqual(self.timer_fires(), [1])
        self.assertIn("the folder holds no card though 3 cards were synced", self.last_error)
        self.assertIn("rm -f ~/.local/share/adresar/vdirsyncer-status/adresar.items", self.last_error)
        self.assertEqual(self.names_on_server(), ["Jan Novák", "Karel Dvořák", "Petra Malá"])
        self.step("folder-back")
        self.assertEqual(len(list(folder.glob("*.vcf"))), 3)
        self.assertEqual(self.timer_fires(), [0, 0, 0, 0])
        self.assertEqual(self.names_here(), ["Jan Novák", "Karel Dvořák", "Petra Malá"])
        self.assertEqual(self.names_on_server(), ["Jan Novák", "Karel Dvořák", "Petra Malá"])

        # Removing it all: the copy holds every card of the server, and of all
        # the guide made only adresy.dat, the copy and the keyring stay.
        book = (self.home / "adresy.dat").read_bytes()
        self.assertIn("3 cards kept in", self.step("remove-copy"))
        self.vcard("import", "--into", str(self.root / "copy.dat"), str(self.home / "adresar-kontakty.vcf"))
        self.assertEqual(sorted(re.findall(r"^FN:(.*?)\r?$", self.vcard("export", str(self.root / "copy.dat")), re.M)),
                         ["Jan Novák", "Karel Dvořák", "Petra Malá"])
        self.step("remove-timer")
        radicale = int((self.root / "radicale.pid").read_text())
        self.step("remove-server")
        self.assertTrue(stop_and_wait(radicale), "radicale did not end")
        self.step("remove-password")
        lookup = subprocess.run(["secret-tool", "lookup", "service", "adresar-carddav"], capture_output=True,
                                env=self.env, timeout=60)
        self.assertEqual((lookup.returncode, lookup.stdout), (1, b""))
        self.step("remove-sync")
        self.assertIn("adresy.dat", self.step("what-stays"))
        self.assertEqual((self.home / "adresy.dat").read_bytes(), book)
        keyrings = self.home / ".local/share/keyrings"
        self.assertIn("login.keyring", files_in(keyrings))
        self.assertEqual(files_in(self.home), {"adresy.dat", "adresar-kontakty.vcf"} |
                         {f"{keyrings.relative_to(self.home)}/{name}" for name in files_in(keyrings)})
        # scripts/package --install-test runs these two.
        self.assertEqual(self.blocks["remove-package"].split(), ["sudo", "apt-get", "remove", "adresar"])
        self.assertEqual(self.blocks["purge-package"].split(), ["sudo", "apt-get", "purge", "adresar"])
        print(f"the guide ran in {time.monotonic() - started:.1f} s")

    def test_the_guide_says_what_the_book_is_to_a_phone_of_500_contacts(self):
        """A phone of hundreds: the first look says the book is a selection,
        nothing comes in by itself, and a removal here leaves the phone's card."""
        self.guide_up_to_the_book()
        # The phone's book, as its sync app left it on the server.
        book = self.home / ".local/share/radicale/collections/collection-root" / USER / "kontakty"
        for i in range(500):
            (book / f"phone-{i:03}.vcf").write_bytes(
                (f"BEGIN:VCARD\r\nVERSION:3.0\r\nUID:phone-{i:03}\r\nN:Doležalová{i:03};Lenka;;;\r\n"
                 f"FN:Lenka Doležalová{i:03}\r\nTEL;TYPE=CELL:+420 602 {i:03} 000\r\nEMAIL:lenka{i}@localhost\r\n"
                 "END:VCARD\r\n").encode())
        first_look = self.step("first-look")
        self.assertIn("the book holds a selection of them", first_look)
        self.assertIn("cards that stay on the server only: 500 (500 not in the book's selection)", first_look)
        self.step("first-sync")
        self.assertEqual((self.home / "adresy.dat").read_bytes(), b"")
        self.step("timer")

        # Two taken in by name, as the guide says; one of them removed here.
        self.vcard("sync", "--vdir", ".local/share/adresar/kontakty", "--take", "Lenka Doležalová007",
                   "--take", "lenka dolezalova123")
        self.assertEqual(self.timer_fires(), [0, 0, 0, 0])
        self.assertEqual(self.names_here(), ["Lenka Doležalová007", "Lenka Doležalová123"])
        self.vcard("import", "--replace", "-", stdin=self.vcard("export").split("END:VCARD\r\n")[0].encode() +
                   b"END:VCARD\r\n")
        self.assertEqual(self.timer_fires(), [0, 0, 0, 0])
        self.assertEqual(self.names_here(), ["Lenka Doležalová007"])
        self.assertEqual(len(self.names_on_server()), 500)


if __name__ == "__main__":
    unittest.main()
