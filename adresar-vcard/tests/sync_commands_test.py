"""The sync's commands beside the merge, run as a user or vdirsyncer runs
them: --take brings a contact of a phone book larger than the book in by
name, --dry-run says line for line what the sync would do and changes no
file, --check is the timer's step before vdirsyncer, and resolve is
vdirsyncer's conflict command."""

import os
import signal
import subprocess

from tool_test import TOOL, ToolTest, read_records, record, write_records


def phone_card(uid, given, surname, phone):
    return (f"BEGIN:VCARD\r\nVERSION:3.0\r\nUID:{uid}\r\nN:{surname};{given};;;\r\nFN:{given} {surname}\r\n"
            f"TEL;TYPE=CELL:{phone}\r\nEMAIL:{uid}@localhost\r\nEND:VCARD\r\n").encode()


def uids_by_name(cards):
    """Each card's FN with its UID, of cards one after another."""
    found = {}
    for card in cards.split("BEGIN:VCARD")[1:]:
        fields = dict(line.split(":", 1) for line in card.splitlines() if line.startswith(("FN:", "UID:")))
        found[fields["FN"]] = fields["UID"]
    return found


# A phone book of twelve, Jan Novák twice: more than the book holds.
PHONE_BOOK = [("cenek", "Čeněk", "Kříž", "601"), ("jan-1", "Jan", "Novák", "602"), ("jan-2", "Jan", "Novák", "603")] + [
    (f"p{i}", f"Jméno{i}", "Příjmení", f"70{i}") for i in range(9)]


class SyncCommands(ToolTest):
    def setUp(self):
        super().setUp()
        self.vdir = self.dir / "kontakty"
        self.vdir.mkdir()

    def sync(self, *args, **kwargs):
        return self.run_tool("sync", "--vdir", "kontakty", *args, **kwargs)

    def phone_book(self):
        for uid, given, surname, phone in PHONE_BOOK:
            (self.vdir / f"{uid}.vcf").write_bytes(phone_card(uid, given, surname, phone))

    def everything(self):
        """Every file of the directory, the folder's own included, with its
        bytes and modification time."""
        found = {}
        for root, dirs, files in os.walk(self.dir):
            for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, self.dir)] = (f.read(), os.stat(path).st_mtime_ns)
            for name in dirs:
                found[os.path.relpath(os.path.join(root, name), self.dir) + "/"] = None
        return found

    def test_take_brings_one_contact_in_by_its_name_whatever_its_case_and_diacritics(self):
        self.phone_book()
        # A card whose FN is not the name its N gives.
        (self.vdir / "pepa.vcf").write_bytes(phone_card("pepa", "Josef", "Dvořák", "604").replace(
            "FN:Josef Dvořák".encode(), b"FN:Pepa"))
        self.datafile.write_bytes(b"")
        self.assertEqual(self.sync().returncode, 0)
        self.assertEqual(read_records(self.datafile), [])
        cases = [
            ("its name, typed without diacritics", ["cenek KRIZ"], 0, [record("Čeněk", "Kříž", "601")], "cenek.vcf: taken"),
            ("its file name", ["jan-2.vcf"], 0, [record("Jan", "Novák", "603")], "jan-2.vcf: taken"),
            ("its UID", ["p3"], 0, [record("Jméno3", "Příjmení", "703")], "p3.vcf: taken"),
            ("its N's name, not its FN", ["Josef Dvořák"], 0, [record("Josef", "Dvořák", "604")], "pepa.vcf: taken"),
            ("a name two cards have", ["Jan Novák"], 1, [], "2 cards have this name (jan-1.vcf, jan-2.vcf); take one by "
                                                          "its file name; nothing was changed"),
            ("a name no card has", ["Jan Nováková"], 1, [], "no card of the folder has this name"),
            ("two names, the second unknown", ["p1", "nobody"], 1, [], "nobody: no card"),
        ]
        for what, names, status, taken, said in cases:
            with self.subTest(what):
                self.datafile.write_bytes(b"")
                self.sync("--force")
                before = self.datafile.read_bytes()
                result = self.sync(*[f"--take={name}" for name in names])
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(said, result.stderr.decode())
                self.assertEqual(read_records(self.datafile), taken)
                if status:
                    self.assertEqual(self.datafile.read_bytes(), before, "a refusal changes nothing")
                # Taken in, it is linked to its card: no second card.
                self.assertEqual(len(list(self.vdir.glob("*.vcf"))), len(PHONE_BOOK) + 1)

        # One the book holds already is said so; a full book takes none.
        self.assertEqual(self.sync("--take", "p3").returncode, 0)
        result = self.sync("--take", "p3")
        self.assertEqual((result.returncode, "p3: in the address book already" in result.stderr.decode()), (0, True))
        write_records(self.datafile, [record(f"Here{i}", "", "") for i in range(10)])
        self.sync("--force")
        result = self.sync("--take", "p4")
        self.assertEqual(result.returncode, 1)
        self.assertIn("p4: the address book is full (ten contacts): remove one first", result.stderr.decode())
        # A file of more than ten is refused as that, before any name is looked for.
        write_records(self.datafile, [record(f"Here{i}", "", "") for i in range(11)])
        before = self.datafile.read_bytes()
        result = self.sync("--take", "p4")
        self.assertEqual(result.returncode, 1)
        self.assertIn("holds more than ten contacts; nothing was changed", result.stderr.decode())
        self.assertNotIn("is full", result.stderr.decode())
        self.assertEqual(self.datafile.read_bytes(), before)

    def test_what_take_and_restore_did_before_a_failure_is_told_before_it(self):
        self.phone_book()
        book = self.dir / "kniha"
        book.mkdir()
        datafile = "kniha/adresy.dat"
        (self.dir / datafile).write_bytes(b"")
        self.assertEqual(self.sync("--force", datafile).returncode, 0)
        self.assertEqual(self.sync("--take", "p3", datafile).returncode, 0)
        (self.dir / datafile).write_bytes(b"")
        # A card a stopped sync set aside, whose name another card has taken since.
        aside = self.vdir / ".adresar-sync.d" / "aside"
        aside.mkdir(mode=0o700, parents=True)
        aside.parent.chmod(0o700)
        (aside / "cenek.vcf").write_bytes(phone_card("cenek", "Čeněk", "Kříž", "600"))
        # The book's directory read-only: it is read, and its save fails.
        if os.geteuid() != 0 or subprocess.run(["mount", "--bind", book, book], check=False).returncode != 0:
            self.skipTest("a read-only bind mount needs root")
        self.addCleanup(subprocess.run, ["umount", "-l", book], check=False)
        subprocess.run(["mount", "-o", "remount,ro,bind", book], check=True)
        for args in (["--take", "p4"], ["--restore"]):
            with self.subTest(args=args):
                result = self.sync(*args, datafile)
                self.assertEqual(result.returncode, 1)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 2, lines)
                self.assertIn("aside/cenek.vcf: a card a sync set aside, whose name cenek.vcf another card has taken "
                              "since; kept here", lines[0])
                self.assertIn("kniha/adresy.dat: File access denied", lines[1])

    def sync_killed_at_the_lists_save(self):
        """A sync killed as it replaces the data file: its plan is left to finish."""
        # LeakSanitizer (in the sanitized build) cannot work under strace.
        env = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
        killed = subprocess.run(["strace", "-qq", "-f", "-o", "/dev/null", "-e", "trace=renameat,rename,renameat2",
                                 "-e", "inject=renameat,rename,renameat2:signal=KILL:when=2", TOOL, "sync", "--vdir",
                                 "kontakty"], cwd=self.dir, capture_output=True, timeout=120, env=env, check=False)
        self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)

    def test_a_dry_run_says_what_the_sync_says_and_changes_no_file(self):
        def first_sync():
            self.phone_book()
            write_records(self.datafile, [record("Jan", "Novák", "602"), record("Ota", "Mráz", "1")])

        def refused_then_forced():
            first_sync()
            self.sync()
            for card in list(self.vdir.glob("p*.vcf")):
                card.unlink()
            write_records(self.datafile, [])
            return ["--force"]

        def emptied_then_restored():
            first_sync()
            self.sync("--take", "cenek.vcf")
            self.datafile.write_bytes(b"")
            return ["--restore"]

        def taken():
            first_sync()
            self.sync()
            return ["--take", "Jméno4 Příjmení", "--take", "jan-2.vcf"]

        def stopped():
            first_sync()
            self.sync()
            write_records(self.datafile, [record("Jan", "Novák", "602"), record("Eva", "Malá", "5")])
            os.unlink(self.vdir / "p2.vcf")
            self.sync_killed_at_the_lists_save()
            return []

        for what, make in [("a first sync", first_sync), ("a --force", refused_then_forced),
                           ("a --restore", emptied_then_restored), ("a --take", taken),
                           ("a sync stopped midway", stopped)]:
            with self.subTest(what):
                self.setUp()
                args = make() or []
                before = self.everything()
                dry = self.sync("--dry-run", *args)
                self.assertEqual(self.everything(), before, "a dry run changes no file")
                lines = dry.stderr.decode().splitlines()
                self.assertEqual(lines[-1], f"adresar-vcard: dry run: nothing was changed; the sync would end with "
                                            f"status {dry.returncode}")
                real = self.sync(*args)
                self.assertEqual(real.returncode, dry.returncode)
                self.assertEqual(real.stderr.decode().splitlines(), lines[:-1])

    def test_check_tidies_what_a_stopped_sync_set_aside_and_stops_a_run_the_sync_would_refuse(self):
        self.phone_book()
        self.datafile.write_bytes(b"")
        self.sync("--take", "cenek.vcf", "--take", "p1", "--take", "p2")
        # Set aside by a sync killed as it deleted it: vdirsyncer would take it for deleted here.
        aside = self.vdir / ".adresar-sync.d" / "aside"
        aside.mkdir(mode=0o700, parents=True)
        aside.parent.chmod(0o700)
        os.rename(self.vdir / "p1.vcf", aside / "p1.vcf")
        check = self.sync("--check")
        self.assertEqual((check.returncode, check.stderr), (0, b""))
        self.assertTrue((self.vdir / "p1.vcf").exists())
        self.assertFalse((self.vdir / ".adresar-sync.d").exists())

        for card in list(self.vdir.glob("*.vcf")):
            card.unlink()
        before = self.everything()
        check = self.sync("--check")
        self.assertEqual(check.returncode, 1)
        self.assertIn("the folder holds no card though 3 cards were synced; nothing was changed", check.stderr.decode())
        self.assertEqual(self.everything(), before)

    def test_a_sync_refuses_an_own_directory_others_can_write_to_and_takes_nothing_from_it(self):
        self.phone_book()
        self.datafile.write_bytes(b"")
        self.sync("--take", "cenek.vcf")
        aside = self.vdir / ".adresar-sync.d" / "aside"
        aside.mkdir(mode=0o700, parents=True)
        (aside / "planted.vcf").write_bytes(phone_card("planted", "Cizí", "Vizitka", "666"))
        aside.parent.chmod(0o777)
        before = self.everything()
        for args in [("--check",), (), ("--dry-run",)]:
            with self.subTest(args):
                run = self.sync(*args)
                self.assertEqual(run.returncode, 1)
                self.assertIn("adresar-vcard: kontakty/.adresar-sync.d: writable by others (mode 0777); ",
                              run.stderr.decode())
                self.assertEqual(self.everything(), before)

    def test_resolve_takes_the_servers_card_and_waits_for_a_running_sync(self):
        self.phone_book()
        folder_version = self.dir / "adresar_folder"
        server_version = self.dir / "adresar_server"
        folder_version.write_bytes(phone_card("cenek", "Čeněk", "Kříž", "601"))
        server_version.write_bytes(phone_card("cenek", "Čeněk", "Kříž", "699"))
        home = {**os.environ, "HOME": str(self.dir)}
        # As vdirsyncer's configuration names the folder: from the home.
        result = self.run_tool("resolve", "--vdir", "~/kontakty", folder_version, server_version, env=home)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("cenek: changed in the folder and on the server", result.stderr.decode())
        self.assertEqual(folder_version.read_bytes(), server_version.read_bytes())

        for usage in ([folder_version], ["--vdir", "kontakty", folder_version], ["--vdir", "kontakty", "a", "b", "c"]):
            with self.subTest(usage=usage):
                self.assertEqual(self.run_tool("resolve", *usage).returncode, 2)

    def test_resolve_with_a_version_it_cannot_read_changes_nothing(self):
        # open(2) of a directory succeeds and its read fails: a read error,
        # which must not be taken for an empty card written over the other.
        self.phone_book()
        card = phone_card("cenek", "Čeněk", "Kříž", "601")
        folder_version = self.dir / "adresar_folder"
        unreadable = self.dir / "adresar_unreadable"
        unreadable.mkdir()
        folder_version.write_bytes(card)
        for versions in ([folder_version, unreadable], [unreadable, folder_version]):
            with self.subTest(unreadable=versions.index(unreadable)):
                result = self.run_tool("resolve", "--vdir", "kontakty", *versions)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"adresar-vcard: {unreadable}: Is a directory", result.stderr.decode())
                self.assertEqual(folder_version.read_bytes(), card)

    def test_resolve_that_cannot_write_the_servers_card_fails(self):
        # vdirsyncer takes the folder's version as the resolution only where
        # the command succeeds: a write the disk cannot hold must not. The
        # disk full once the old version's blocks are freed: a card larger
        # than them, and a small one over an empty file, which the write
        # holds in its buffer until the file is closed.
        self.phone_book()
        disk = self.dir / "disk"
        self.mount_tmpfs(disk, "64k")
        small = phone_card("cenek", "Čeněk", "Kříž", "699")
        large = small.replace(b"END:VCARD", b"PHOTO;ENCODING=b;TYPE=JPEG:" + b"A" * 6000 + b"\r\nEND:VCARD")
        cases = [("a card larger than the old", phone_card("cenek", "Čeněk", "Kříž", "601"), large),
                 ("a small card over an empty file", b"", small)]
        for what, here, there in cases:
            with self.subTest(what):
                folder_version = disk / "adresar_folder"
                folder_version.write_bytes(here)
                server_version = self.dir / "adresar_server"
                server_version.write_bytes(there)
                self.fill(disk)
                result = self.run_tool("resolve", "--vdir", "kontakty", folder_version, server_version)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"adresar-vcard: {folder_version}: No space left on device", result.stderr.decode())
                (disk / "filler").unlink()

    def test_the_export_names_a_synced_contact_by_its_cards_uid(self):
        (self.vdir / "hana.vcf").write_bytes(phone_card("phone-uid-hana", "Hana", "Veselá", "606"))
        write_records(self.datafile, [record("Jan", "Novák", "123")])
        self.assertEqual(self.sync().returncode, 0)
        # Both edited in the window; their cards keep their UIDs.
        write_records(self.datafile, [record("Jan", "Novák", "124"), record("Hana", "Veselá", "607")])
        self.assertEqual(self.sync().returncode, 0)
        card_uids = uids_by_name("".join(p.read_text() for p in self.vdir.glob("*.vcf")))
        self.assertEqual(sorted(card_uids), ["Hana Veselá", "Jan Novák"])
        exported = self.run_tool("export", "--vdir", "kontakty")
        self.assertEqual(exported.returncode, 0, exported.stderr)
        self.assertEqual(uids_by_name(exported.stdout.decode()), card_uids)
        # Without the folder, each contact's own UID, made from its texts.
        own = self.run_tool("export").stdout.decode()
        self.assertNotIn("UID:phone-uid-hana", own)
        # One the sync has not seen yet, first in the book, keeps its own.
        write_records(self.datafile, [record("Eva", "Malá", "555"), record("Jan", "Novák", "124"),
                                      record("Hana", "Veselá", "607")])
        named = uids_by_name(self.run_tool("export", "--vdir", "kontakty").stdout.decode())
        self.assertNotIn(named["Eva Malá"], card_uids.values())
        self.assertEqual({name: named[name] for name in card_uids}, card_uids)

    def test_a_restore_with_no_state_to_restore_from_leaves_no_file(self):
        result = self.sync("--restore")
        self.assertEqual(result.returncode, 1)
        self.assertIn("no state of a sync to restore from; nothing was changed", result.stderr.decode())
        self.assertFalse(self.datafile.exists())


if __name__ == "__main__":
    import unittest
    unittest.main()
