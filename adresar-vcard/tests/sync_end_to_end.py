"""adresar-vcard sync end to end: a CardDAV server on 127.0.0.1, two
desktops' and a peer's vdirs kept in step with it by vdirsyncer, and khard
as the peer's independent client.

ADRESAR_SYNC_SERVER names the server: radicale (the default) or xandikos.
One serves the whole run, each test with an address book of its own. It is
stopped by its PID on every exit of this process, and dies with it when it
is killed."""

import fcntl
import os
import pathlib
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import vobject

import servers
import units
from tool_test import read_records, record, write_records

TOOL = os.environ["ADRESAR_VCARD"]
# The real window, worked through ui/tests/window_driver.cpp; unset in a build
# without it, and in the run against Xandikos: the window meets adresy.dat,
# never the server, and its round waits on the clock, which would keep the
# two runs from going side by side.
WINDOW_DRIVER = os.environ.get("ADRESAR_WINDOW_DRIVER")
SHIPPED = pathlib.Path(__file__).resolve().parent.parent / "sync"
VDIRSYNCER = "/usr/bin/vdirsyncer"
KHARD = "/usr/bin/khard"
KIND = os.environ.get("ADRESAR_SYNC_SERVER", "radicale")

ROOT = None     # the run's temporary directory
SERVER = None   # the server, of the kind ADRESAR_SYNC_SERVER names


def setUpModule():
    global ROOT, SERVER
    for program in (servers.PROGRAMS[KIND], VDIRSYNCER, KHARD):
        if not os.access(program, os.X_OK):
            raise unittest.SkipTest(f"{program} is not installed (scripts/test installs it)")
    ROOT = pathlib.Path(tempfile.mkdtemp(prefix="adresar-sync-"))
    SERVER = servers.start(KIND, ROOT)
    print(f"{KIND} answered after {SERVER.startup:.2f} s", file=sys.stderr)


def tearDownModule():
    if SERVER:
        SERVER.stop()
    if ROOT:
        shutil.rmtree(ROOT, ignore_errors=True)


def run(*args, cwd=None, stdin=b"", check=True, env=None):
    result = subprocess.run([str(a) for a in args], cwd=cwd, input=stdin, capture_output=True,
                            timeout=60, check=False, env=env)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} exited {result.returncode}: {result.stderr.decode(errors='replace')}")
    return result


class Machine:
    """A vdir that vdirsyncer keeps in step with the book, with a config and
    status of its own, and the password given through password.fetch."""

    def __init__(self, root, url):
        self.root = root
        self.vdir = root / "kontakty"
        self.vdir.mkdir(parents=True)
        (root / "password").write_text(SERVER.password)
        self.config = root / "vdirsyncer.conf"
        self.config.write_text(SERVER.vdirsyncer_config(url, self.vdir, root / "status", root / "password"))
        run(VDIRSYNCER, "-c", self.config, "discover")

    def vsync(self, check=True):
        return run(VDIRSYNCER, "-c", self.config, "sync", check=check)

    def files(self):
        return {p.name: p.read_bytes() for p in self.vdir.glob("*.vcf")}


class Desktop:
    """A home set up as the README's guide sets one up: the shipped
    vdirsyncer configuration with this test's server, user and password, the
    folder it names, adresy.dat in the home, and the shipped service's run as
    the timer's. The configuration's conflict command finds the tool on the
    PATH."""

    def __init__(self, root, url):
        self.root = root
        self.vdir = root / ".local/share/adresar/kontakty"
        self.vdir.mkdir(parents=True)
        (root / ".config/adresar").mkdir(parents=True)
        (root / "password").write_text(SERVER.password)
        config = (SHIPPED / "vdirsyncer.config").read_text()
        config = re.sub(r'(?m)^url = .*$', f'url = "{url}"', config)
        config = re.sub(r'(?m)^username = .*$', f'username = "{SERVER.username}"', config)
        config = re.sub(r'(?m)^password.fetch = .*$',
                        f'password.fetch = ["command", "cat", "{root / "password"}"]', config)
        self.config = root / ".config/adresar/vdirsyncer.config"
        self.config.write_text(config)
        self.env = {**os.environ, "HOME": str(root), "PATH": os.path.dirname(TOOL) + os.pathsep + os.environ["PATH"]}
        self.datafile = root / "adresy.dat"
        run(VDIRSYNCER, "--config", self.config, "discover", env=self.env)

    def vsync(self, check=True):
        return run(VDIRSYNCER, "--config", self.config, "sync", check=check, env=self.env)

    def files(self):
        return {p.name: p.read_bytes() for p in self.vdir.glob("*.vcf")}

    def sync(self, *args):
        return run(TOOL, "sync", "--vdir", self.vdir, *args, cwd=self.root, check=False, env=self.env)

    def service(self):
        """One run of the shipped service, each command's result."""
        return units.start_service(self.root, TOOL, env=self.env)

    def round(self):
        """What the user's timer runs; it must not fail."""
        results = self.service()
        assert not units.failed(results), results[-1].stderr.decode(errors="replace")
        return results

    def records(self):
        return read_records(self.datafile)


class Peer(Machine):
    def __init__(self, root, url):
        super().__init__(root, url)
        self.khard_config = root / "khard.conf"
        self.khard_config.write_text(f"[addressbooks]\n[[peer]]\npath = {self.vdir}/\n")

    def khard(self, *args, stdin=b""):
        return run(KHARD, "-c", self.khard_config, *args, stdin=stdin)

    def names(self):
        """(first name, surname) of every contact, as khard reads them."""
        out = self.khard("list", "--parsable", "--fields", "first_name,last_name").stdout.decode()
        return sorted(tuple(line.split("\t")) for line in out.splitlines())

    def uid_of(self, surname):
        for path in self.vdir.glob("*.vcf"):
            card = vobject.readOne(path.read_text())
            if card.n.value.family == surname:
                return card.uid.value
        raise AssertionError(f"no card of {surname}")

    def new(self, yaml):
        path = self.root / "new.yaml"
        path.write_text(yaml)
        self.khard("new", "-a", "peer", "-i", path)

    def edit(self, surname, yaml):
        path = self.root / "edit.yaml"
        path.write_text(yaml)
        self.khard("edit", "-i", path, f"uid:{self.uid_of(surname)}", stdin=b"y\n")

    def write_card(self, name, text):
        """A card as a phone writes it, under a name that is not its UID."""
        (self.vdir / name).write_bytes(text.replace("\n", "\r\n").encode())


class Window:
    """The address book window open in a folder, offscreen, driven a command a line."""

    def __init__(self, folder):
        self.process = subprocess.Popen([WINDOW_DRIVER], cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL,
                                        env={**os.environ, "QT_QPA_PLATFORM": "offscreen"})

    def do(self, command):
        """The command's answer: the listing's lines."""
        self.process.stdin.write((command + "\n").encode())
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], 60)
        answer = self.process.stdout.readline().decode().rstrip("\n") if ready else "error no answer"
        if not answer.startswith("ok"):
            raise AssertionError(f"{command}: {answer}")
        return answer[3:].split("\t") if answer[3:] else []

    def add(self, first_name, surname, phone):
        return self.do(f"add {first_name}\t{surname}\t{phone}")

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.process.stdout.close()


THREE = [record("Jan", "Novák", "123 456"), record("Petr", "Svoboda", "777"), record("Eva", "Malá", "555")]


class SyncEndToEnd(unittest.TestCase):
    def setUp(self, case=""):
        """A book of the test's own (of each case's, where a table's cases
        start afresh), with a desktop and a peer."""
        self.book = self.id().rsplit(".", 1)[1].replace("_", "-")[:40] + case
        url = SERVER.make_book(self.book)
        self.dir = ROOT / self.book
        self.desktop = Desktop(self.dir / "desktop", url)
        self.peer = Peer(self.dir / "peer", url)
        self.url = url

    def server(self):
        return SERVER.cards(self.book)

    def server_cards(self):
        return [vobject.readOne(text) for text in self.server().values()]

    def synced_three(self):
        write_records(self.desktop.datafile, THREE)
        self.desktop.round()
        self.peer.vsync()

    def everything(self):
        """Every side's state, to see that nothing changed anywhere, not
        even a file's time."""
        written = [p.stat().st_mtime_ns for p in (self.desktop.datafile, self.desktop.vdir / ".adresar-sync")]
        return (written, self.desktop.datafile.read_bytes(), self.desktop.files(),
                self.server(), self.peer.files())

    def test_desktop_contacts_reach_khard_and_a_second_round_changes_nothing(self):
        write_records(self.desktop.datafile, THREE + [record("", "", "603 123")])
        self.desktop.round()
        self.peer.vsync()
        self.assertEqual(self.peer.names(), sorted([("Jan", "Novák"), ("Petr", "Svoboda"), ("Eva", "Malá"),
                                                    ("", "")]))
        cards = self.server_cards()
        self.assertEqual(len(cards), 4)
        self.assertTrue(all(card.uid.value for card in cards))

        before = self.everything()
        self.desktop.round()
        self.peer.vsync()
        self.assertEqual(self.everything(), before)
        self.assertEqual(self.desktop.sync().stderr, b"")

    def test_khards_add_edit_and_delete_reach_the_desktop_while_the_server_keeps_the_whole_card(self):
        self.synced_three()
        self.peer.new("First name : Maximiliána Alexandra\nLast name : Dvořáková-Procházková-Nová\n"
                      "Phone :\n    cell : +420 777 123 456 789\nEmail :\n    home : maxi@localhost\n")
        self.peer.vsync()
        self.desktop.round()
        self.assertEqual(self.desktop.records(),
                         THREE + [record("Maximiliána Alexandr", "Dvořáková-Procházkov", "+42077712345678")])
        whole = [c for c in self.server_cards() if c.n.value.family == "Dvořáková-Procházková-Nová"]
        self.assertEqual(len(whole), 1)
        self.assertEqual(whole[0].email.value, "maxi@localhost")
        self.assertEqual(whole[0].tel.value, "+420 777 123 456 789")

        self.peer.edit("Dvořáková-Procházková-Nová",
                       "First name : Max\nLast name : Dvořáková-Procházková-Nová\n"
                       "Phone :\n    cell : 606\nEmail :\n    home : maxi@localhost\n")
        self.peer.vsync()
        self.desktop.round()
        self.assertEqual(self.desktop.records(), THREE + [record("Max", "Dvořáková-Procházkov", "606")])
        edited = [c for c in self.server_cards() if c.n.value.family == "Dvořáková-Procházková-Nová"]
        self.assertEqual((edited[0].n.value.given, edited[0].email.value), ("Max", "maxi@localhost"))

        self.peer.khard("remove", "--force", f"uid:{self.peer.uid_of('Svoboda')}")
        self.peer.vsync()
        self.desktop.round()
        self.assertEqual(self.desktop.records(),
                         [THREE[0], THREE[2], record("Max", "Dvořáková-Procházkov", "606")])
        self.assertEqual(len(self.server()), 3)

    def test_the_windows_add_and_delete_reach_the_peer(self):
        self.synced_three()
        # What the window's "Přidat" and "Uložit" leave in the file.
        write_records(self.desktop.datafile, THREE + [record("Karel", "Čapek", "1890")])
        self.desktop.round()
        self.peer.vsync()
        self.assertIn(("Karel", "Čapek"), self.peer.names())
        # And "Vymazat" of position 2, then "Uložit".
        write_records(self.desktop.datafile, [THREE[0], THREE[2], record("Karel", "Čapek", "1890")])
        self.desktop.round()
        self.peer.vsync()
        self.assertEqual(self.peer.names(), sorted([("Jan", "Novák"), ("Eva", "Malá"), ("Karel", "Čapek")]))

    def test_a_phone_edited_in_the_book_reaches_the_server_as_an_update_of_the_whole_card(self):
        self.peer.write_card("phone-hana.vcf", "BEGIN:VCARD\nVERSION:3.0\nUID:phone-uid-hana\nN:Veselá;Hana;;;\n"
                             "FN:Hana Veselá\nitem1.TEL;type=CELL;type=pref:606 111 222\n"
                             "item1.X-ABLabel:_$!<Mobile>!$_\nEMAIL;type=INTERNET:hana@localhost\nEND:VCARD\n")
        self.peer.vsync()
        write_records(self.desktop.datafile, THREE)
        self.desktop.round()
        hana = record("Hana", "Veselá", "606 111 222")
        self.assertEqual(self.desktop.records(), THREE + [hana])
        before = self.server()
        [href] = [h for h, text in before.items() if "Veselá" in text]

        # The window's edit: the record removed, the changed one added.
        edited = record("Hana", "Veselá", "606 999")
        write_records(self.desktop.datafile, THREE + [edited])
        self.desktop.round()
        after = self.server()
        self.assertEqual(set(after), set(before))
        self.assertNotEqual(after[href], before[href])
        card = vobject.readOne(after[href])
        self.assertEqual((card.uid.value, card.email.value, card.tel.value),
                         ("phone-uid-hana", "hana@localhost", "606 999"))
        self.assertEqual({h: c for h, c in after.items() if h != href}, {h: c for h, c in before.items() if h != href})
        # The phone holds its card under its own name, updated.
        self.peer.vsync()
        self.assertEqual(len(self.peer.files()), 4)
        self.assertEqual(vobject.readOne(self.peer.files()["phone-hana.vcf"].decode()).tel.value, "606 999")
        self.assertEqual(self.desktop.records(), THREE + [edited])

    def test_a_phone_book_of_twelve_is_one_the_book_takes_only_what_it_is_asked_for(self):
        for i in range(1, 13):
            self.peer.write_card(f"phone-{i:02}.vcf", f"BEGIN:VCARD\nVERSION:3.0\nUID:phone-uid-{i:02}\n"
                                 f"N:Příjmení{i:02};Jméno;;;\nFN:Jméno Příjmení{i:02}\nTEL:{i}\n"
                                 "EMAIL:x@localhost\nEND:VCARD\n")
        self.peer.vsync()
        self.desktop.datafile.write_bytes(b"")  # a new address book
        self.desktop.round()
        self.assertEqual(self.desktop.records(), [])
        self.assertEqual(len(self.server()), 12)

        # Taken in by name, whatever its case and diacritics.
        self.desktop.vsync()
        taken = self.desktop.sync("--take", "jmeno prijmeni03")
        self.assertEqual(taken.returncode, 0, taken.stderr)
        self.desktop.round()
        self.assertEqual(self.desktop.records(), [record("Jméno", "Příjmení03", "3")])

        # Removed here: its card stays on the server, and no stranger comes in.
        write_records(self.desktop.datafile, [])
        self.desktop.vsync()
        removed = self.desktop.sync("--force")  # the book emptied on purpose
        self.assertIn(b"removed here; the card stays in the folder and on the server", removed.stderr)
        self.desktop.round()
        self.peer.vsync()
        self.assertEqual(self.desktop.records(), [])
        self.assertEqual(len(self.server()), 12)
        self.assertEqual(len(self.peer.files()), 12)

    def test_deleted_here_and_changed_there_keeps_the_change(self):
        self.synced_three()
        self.peer.edit("Svoboda", "First name : Petr\nLast name : Svoboda\nPhone :\n    cell : 999\n")
        self.peer.vsync()
        write_records(self.desktop.datafile, [THREE[0], THREE[2]])
        self.desktop.round()
        self.assertEqual(self.desktop.records(), [THREE[0], THREE[2], record("Petr", "Svoboda", "999")])
        self.peer.vsync()
        self.assertIn(("Petr", "Svoboda"), self.peer.names())
        self.assertEqual(len(self.server()), 3)

    def test_an_emptied_or_missing_datafile_or_an_emptied_vdir_changes_nothing_on_the_server(self):
        self.synced_three()
        server = self.server()
        saved = self.desktop.datafile.read_bytes()

        self.desktop.datafile.write_bytes(b"")
        result = self.desktop.sync()
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"the address book is empty though 3 cards were synced", result.stderr)
        self.desktop.vsync()
        self.assertEqual(self.server(), server)
        self.assertEqual(self.desktop.datafile.read_bytes(), b"")

        self.desktop.datafile.unlink()
        result = self.desktop.sync()
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"adresy.dat: File not found; nothing was synced", result.stderr)
        self.desktop.vsync()
        self.assertEqual(self.server(), server)
        self.assertFalse(self.desktop.datafile.exists())

        self.desktop.datafile.write_bytes(saved)
        for card in self.desktop.vdir.glob("*.vcf"):
            card.unlink()
        result = self.desktop.sync()
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"the folder holds no card though 3 cards were synced", result.stderr)
        self.assertEqual(self.desktop.datafile.read_bytes(), saved)
        # vdirsyncer refuses a side emptied completely too.
        self.assertNotEqual(self.desktop.vsync(check=False).returncode, 0)
        self.assertEqual(self.server(), server)

    def test_a_killed_sync_or_a_deleted_state_file_duplicates_and_deletes_nothing(self):
        self.synced_three()
        self.peer.write_card("new-on-phone.vcf", "BEGIN:VCARD\nVERSION:3.0\nUID:phone-1\nN:Dvořák;Ota;;;\n"
                             "FN:Ota Dvořák\nTEL:4\nEND:VCARD\n")
        self.peer.edit("Malá", "First name : Eva\nLast name : Malá\nPhone :\n    cell : 556\n")
        self.peer.vsync()
        self.desktop.vsync()
        # Here, meanwhile: Petr removed and Karel added.
        write_records(self.desktop.datafile, [THREE[0], THREE[2], record("Karel", "Čapek", "1")])
        expected = [THREE[0], record("Eva", "Malá", "556"), record("Karel", "Čapek", "1"), record("Ota", "Dvořák", "4")]

        # Killed at every step that changes a file: each new card's link, each
        # deletion, the data file's rename and the state's rename.
        pristine = self.desktop.root.parent / "pristine"
        shutil.copytree(self.desktop.root, pristine)
        steps = ("linkat", "unlinkat", "renameat", "renameat2", "rename", "unlink", "link")
        # LeakSanitizer (in the sanitized build) cannot work under strace.
        traced = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
        kills = 0
        for step in steps:
            for n in range(1, 20):
                shutil.rmtree(self.desktop.root)
                shutil.copytree(pristine, self.desktop.root)
                killed = run("strace", "-qq", "-f", "-o", "/dev/null", "-e", f"trace={step}",
                             "-e", f"inject={step}:signal=KILL:when={n}",
                             TOOL, "sync", "--vdir", self.desktop.vdir, cwd=self.desktop.root, check=False,
                             env=traced)
                if killed.returncode != -signal.SIGKILL:
                    self.assertEqual(killed.returncode, 0, killed.stderr)
                    break
                kills += 1
                with self.subTest(step=step, n=n):
                    self.assertEqual(self.desktop.sync().returncode, 0)
                    self.assertEqual(self.desktop.records(), expected)
                    uids = [vobject.readOne(b.decode()).uid.value for b in self.desktop.files().values()]
                    self.assertEqual(len(uids), len(set(uids)))
                    self.assertEqual(len(uids), 4)
        self.assertGreaterEqual(kills, 4)
        print(f"killed the sync at {kills} steps", file=sys.stderr)

        self.desktop.vsync()
        (self.desktop.vdir / ".adresar-sync").unlink()
        self.desktop.round()
        self.peer.vsync()
        self.assertEqual(self.desktop.records(), expected)
        self.assertEqual(sorted(self.peer.names()), sorted([("Jan", "Novák"), ("Eva", "Malá"), ("Karel", "Čapek"),
                                                            ("Ota", "Dvořák")]))
        self.assertEqual(len(self.server()), 4)

    def test_a_second_desktop_with_the_same_file_creates_no_duplicates(self):
        self.synced_three()
        second = Desktop(self.dir / "second", self.url)
        shutil.copy(self.desktop.datafile, second.datafile)
        # It writes its cards before it has seen the server's.
        self.assertEqual(second.sync().returncode, 0)
        self.assertEqual(len(second.files()), 3)
        second.round()
        self.assertEqual(len(self.server()), 3)
        self.assertEqual(second.records(), THREE)
        self.desktop.round()
        self.assertEqual(self.desktop.records(), THREE)

    @unittest.skipUnless(WINDOW_DRIVER, "no window driver: built without the window, or the run against Xandikos")
    def test_a_round_with_the_window_open_and_loaded_reaches_both_sides(self):
        self.synced_three()
        window = Window(self.desktop.root)
        try:
            self.assertEqual(window.do("load"), ["1. Jan Novák: 123 456", "2. Petr Svoboda: 777", "3. Eva Malá: 555"])
            # khard's addition reaches the listing, with no click.
            self.peer.new("First name : Ota\nLast name : Dvořák\nPhone :\n    cell : 4\n")
            self.peer.vsync()
            self.desktop.round()
            window.do("wait 4. Ota Dvořák: 4")
            # The window's addition, saved, reaches khard.
            window.add("Jana", "Veselá", "+420 602 111 222")
            self.assertEqual(window.do("save")[-1], "5. Jana Veselá: +420602111222")
            self.desktop.round()
            self.peer.vsync()
            self.assertIn(("Jana", "Veselá"), self.peer.names())
            phones = [card.tel.value for card in map(vobject.readOne, (p.read_text() for p in self.peer.vdir.glob("*.vcf")))
                      if card.n.value.family == "Veselá"]
            self.assertEqual(phones, ["+420602111222"])
            self.assertEqual(self.desktop.records(), THREE + [record("Ota", "Dvořák", "4"),
                                                              record("Jana", "Veselá", "+420602111222")])
            self.assertEqual(len(window.do("listing")), 5)
        finally:
            window.close()

    def jan_on_the_server(self):
        [jan] = [c for c in self.server_cards() if c.n.value.family == "Novák"]
        return jan

    def test_both_sides_editing_one_contact_between_two_timer_runs_keep_both_edits(self):
        """The phone edits Jan (khard on the peer's folder, then its
        vdirsyncer); the window edits him too (a removal and an addition);
        then one timer run. Both edits meet in the merge."""
        cases = [
            ("an e-mail there, a new phone here", "Jan", "123 456", "jan@localhost", record("Jan", "Novák", "999"),
             [record("Jan", "Novák", "999")]),
            ("a new name there, a new phone here", "Honza", "123 456", "jan@localhost",
             record("Jan", "Novák", "999"), [record("Honza", "Novák", "999")]),
            ("the same new phone on both sides, and a new name there", "Honza", "999", "jan@localhost",
             record("Jan", "Novák", "999"), [record("Honza", "Novák", "999")]),
            ("two new phones: both kept", "Jan", "555", "jan@localhost", record("Jan", "Novák", "999"),
             [record("Jan", "Novák", "999"), record("Jan", "Novák", "555")]),
        ]
        for number, (what, first, phone, email, here, expected) in enumerate(cases):
            with self.subTest(what):
                self.setUp(f"-{number}")
                self.synced_three()
                self.peer.edit("Novák", f"First name : {first}\nLast name : Novák\nPhone :\n    cell : {phone}\n"
                                        f"Email :\n    home : {email}\n")
                self.peer.vsync()
                write_records(self.desktop.datafile, THREE[1:] + [here])
                self.desktop.round()
                self.peer.vsync()
                self.assertEqual(sorted(self.desktop.records()), sorted(THREE[1:] + expected))
                on_server = sorted(tuple(t.encode("cp1250") for t in (c.n.value.given, c.n.value.family, c.tel.value))
                                   for c in self.server_cards())
                self.assertEqual(on_server, sorted(THREE[1:] + expected))
                # The phone's card keeps what the phone wrote in it.
                phones = [c for c in self.server_cards() if getattr(c, "email", None)]
                self.assertEqual(len(phones), 1)
                self.assertEqual(phones[0].email.value, email)
                before = self.everything()
                self.desktop.round()
                self.peer.vsync()
                self.assertEqual(self.everything(), before, "a second run changes nothing")

    def test_the_window_undoing_a_phones_edit_reaches_the_phone(self):
        """The phone renames Jan, changing nothing else of his card; the book
        follows; then the window renames him back. The card's bytes are then
        what they were before the phone's edit, which vdirsyncer 0.19 still
        takes for the folder's own (it keeps that hash after bringing a card
        from the server), unless the sync made it read the card again."""
        self.synced_three()
        [name] = [n for n, text in self.peer.files().items() if b"Jan" in text]
        self.peer.write_card(name, self.peer.files()[name].decode().replace("\r\n", "\n").replace("Jan", "Honza"))
        self.peer.vsync()
        self.desktop.round()
        self.assertIn(record("Honza", "Novák", "123 456"), self.desktop.records())
        write_records(self.desktop.datafile, THREE[1:] + [THREE[0]])
        self.desktop.round()
        # The server, as a phone reads it: the peer's own vdirsyncer keeps such
        # a hash of the server's card too.
        self.assertEqual(self.jan_on_the_server().n.value.given, "Jan")

    def test_a_phones_edit_during_the_run_is_merged_at_the_next_one(self):
        """The phone's edit reaches the server after the run's first
        vdirsyncer, before its last: vdirsyncer meets the card changed on both
        sides, and the shipped conflict command keeps both edits."""
        self.synced_three()
        write_records(self.desktop.datafile, THREE[1:] + [record("Jan", "Novák", "999")])
        steps = units.service_commands(self.desktop.root, TOOL)
        for argv, _ in steps[:-1]:
            done = run(*argv, cwd=self.desktop.root, env=self.desktop.env, check=False)
            self.assertEqual(done.returncode, 0, done.stderr)
        self.peer.vsync()
        self.peer.edit("Novák", "First name : Honza\nLast name : Novák\nPhone :\n    cell : 123 456\n"
                                "Email :\n    home : honza@localhost\n")
        self.peer.vsync()
        last = run(*steps[-1][0], cwd=self.desktop.root, env=self.desktop.env, check=False)
        self.assertEqual(last.returncode, 0, last.stderr)
        self.assertIn(b"the next sync merges the change made here into it", last.stderr)
        self.desktop.round()
        self.peer.vsync()
        self.assertEqual(sorted(self.desktop.records()), sorted(THREE[1:] + [record("Honza", "Novák", "999")]))
        jan = self.jan_on_the_server()
        self.assertEqual((jan.n.value.given, jan.tel.value, jan.email.value), ("Honza", "999", "honza@localhost"))
        self.assertEqual(len(self.server()), 3)

    @staticmethod
    def printed_commands(refusal):
        """The commands the refusal prints to bring the folder's cards back, in order."""
        return re.findall(r"\brm -f ~[^,;)]*|\bvdirsyncer --config [^,;)]* sync\b", refusal.stderr.decode())

    def test_a_folder_that_lost_its_cards_comes_back_as_the_refusal_says_and_vdirsyncer_deletes_nothing(self):
        # A phone book of 30, of which the book took ten: a selection.
        for i in range(30):
            self.peer.write_card(f"phone-{i:02}.vcf", f"BEGIN:VCARD\nVERSION:3.0\nUID:phone-uid-{i:02}\n"
                                 f"N:Malá{i:02};Eva;;;\nFN:Eva Malá{i:02}\nTEL:{i}\nEMAIL:e{i}@localhost\nEND:VCARD\n")
        self.peer.vsync()
        self.desktop.datafile.write_bytes(b"")
        self.desktop.round()
        taken = self.desktop.sync(*[f"--take=Eva Malá{i:02}" for i in range(10)])
        self.assertEqual(taken.returncode, 0, taken.stderr)
        self.desktop.round()
        book = self.desktop.records()
        self.assertEqual(len(book), 10)
        server = self.server()

        # The folder emptied, as a cache one cleans: the run stops before vdirsyncer.
        for card in self.desktop.vdir.glob("*.vcf"):
            card.unlink()
        results = self.desktop.service()
        self.assertEqual([r.returncode for r in results], [1])
        self.assertEqual(self.server(), server)
        # The way back, as printed: vdirsyncer's record of the folder, then its sync, then ours.
        commands = self.printed_commands(results[0])
        self.assertEqual([c.split()[0] for c in commands], ["rm", "vdirsyncer"], results[0].stderr)
        for command in commands:
            done = subprocess.run(["sh", "-c", command], cwd=self.desktop.root, env=self.desktop.env,
                                  capture_output=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
        self.desktop.round()
        self.peer.vsync()
        self.assertEqual(self.desktop.records(), book)
        self.assertEqual(len(self.server()), 30)
        self.assertEqual(len(self.peer.files()), 30)

    def test_cards_the_server_never_had_are_written_anew_as_the_refusal_says_after_vdirsyncer(self):
        write_records(self.desktop.datafile, THREE)
        self.assertEqual(self.desktop.sync("--force").returncode, 0)
        # Emptied before vdirsyncer ever took them up.
        for card in self.desktop.vdir.glob("*.vcf"):
            card.unlink()
        refusal = self.desktop.sync()
        self.assertEqual(refusal.returncode, 1)
        commands = self.printed_commands(refusal)
        self.assertEqual(len(commands), 2, refusal.stderr)
        for command in commands:
            self.assertEqual(subprocess.run(["sh", "-c", command], cwd=self.desktop.root, env=self.desktop.env,
                                            capture_output=True, timeout=60).returncode, 0, command)
        still = self.desktop.sync()
        self.assertEqual(still.returncode, 1, "the server lost them too")
        # The second way the refusal names: the sync's state goes, and the cards are written anew.
        state_files = re.search(r"remove (\S+) and (\S+) and sync again, and their cards are written anew",
                                still.stderr.decode())
        self.assertTrue(state_files, still.stderr)
        for name in state_files.groups():
            (self.desktop.root / name).unlink(missing_ok=True)  # the previous state only after a second sync
        self.desktop.round()
        self.peer.vsync()
        self.assertEqual(self.desktop.records(), THREE)
        self.assertEqual(len(self.server()), 3)
        self.assertEqual(self.peer.names(), sorted([("Jan", "Novák"), ("Petr", "Svoboda"), ("Eva", "Malá")]))

    def test_a_removal_of_most_contacts_is_refused_and_forced_as_the_refusal_says(self):
        self.synced_three()
        write_records(self.desktop.datafile, THREE[:1])
        results = self.desktop.service()
        self.assertEqual([r.returncode for r in results], [1], "the run stops before vdirsyncer")
        message = results[0].stderr.decode()
        self.assertIn("this sync would delete 2 of the 3 synced cards", message)
        self.assertIn("--force would delete these cards from the folder", message)
        self.assertEqual(len(self.server()), 3)
        # Meant so: the same sync with --force, then the timer's next run.
        forced = self.desktop.sync("--force")
        self.assertEqual(forced.returncode, 0, forced.stderr)
        self.desktop.round()
        self.peer.vsync()
        self.assertEqual(self.desktop.records(), THREE[:1])
        self.assertEqual(self.peer.names(), [("Jan", "Novák")])
        self.assertEqual(len(self.server()), 1)

    def test_the_shipped_service_syncs_a_home_and_waits_for_another_sync(self):
        write_records(self.desktop.datafile, THREE)

        def start_service():
            results = self.desktop.service()
            self.assertFalse(units.failed(results), results[-1].stderr.decode(errors="replace"))
            return [done.returncode for done in results]

        self.assertEqual(start_service(), [0, 0, 0, 0])
        self.peer.vsync()
        self.assertEqual(self.peer.names(), sorted([("Jan", "Novák"), ("Petr", "Svoboda"), ("Eva", "Malá")]))

        # Another sync of adresy.dat is running: the service still succeeds,
        # and the data file waits for the next run.
        self.peer.new("First name : Ota\nLast name : Dvořák\nPhone :\n    cell : 4\n")
        self.peer.vsync()
        directory = os.open(self.desktop.root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(directory, fcntl.LOCK_EX)
            self.assertEqual(start_service(), [75, 0, 75, 0])
        finally:
            os.close(directory)
        self.assertEqual(self.desktop.records(), THREE)
        self.assertEqual(start_service(), [0, 0, 0, 0])
        self.assertEqual(self.desktop.records(), THREE + [record("Ota", "Dvořák", "4")])


if __name__ == "__main__":
    unittest.main()
