"""One sync of a book at a time, whichever way the sync reaches its file and
folder: the book kept inside its folder of cards, or linked into it, syncs
under one lock, and a second sync of it still stays away, as does
vdirsyncer's conflict command."""

import os
import subprocess
import time
import unittest
from pathlib import Path

from tool_test import HANG, TOOL, ToolTest, read_records, record, write_records

CARD = "BEGIN:VCARD\nVERSION:3.0\nUID:eva\nN:Malá;Eva;;;\nEND:VCARD\n"

# How a sync names the book kontakty/adresy.dat and its folder kontakty:
# (working directory, arguments, link to make first: (link, target)).
NAMINGS = [
    ("kontakty", ("--vdir", ".", "adresy.dat"), None),
    (".", ("--vdir", "kontakty", "adresy.dat"), ("adresy.dat", "kontakty/adresy.dat")),
    (".", ("--vdir", "odkaz", "kontakty/adresy.dat"), ("odkaz", "kontakty")),
]


class BookInItsFolder(ToolTest):
    def arrange(self):
        """A new directory with the book in its folder, a card in the folder
        that the book does not hold yet, and the links of NAMINGS."""
        ToolTest.setUp(self)
        self.folder = self.dir / "kontakty"
        self.folder.mkdir()
        self.book = self.folder / "adresy.dat"
        write_records(self.book, [record("Jan", "Novák", "1")])
        self.card_file("kontakty/eva.vcf", CARD)
        for _, _, link in NAMINGS:
            if link:
                (self.dir / link[0]).symlink_to(link[1])

    def sync(self, cwd, args):
        return subprocess.run([TOOL, "sync", *args], cwd=self.dir / cwd, capture_output=True, timeout=HANG,
                              check=False)

    def state(self):
        """Every file of the folder, the book among them, with its bytes."""
        return {path.name: path.read_bytes() for path in self.folder.iterdir()}

    def assert_synced(self):
        self.assertEqual(read_records(self.book), [record("Jan", "Novák", "1"), record("Eva", "Malá", "")])
        self.assertEqual(len(list(self.folder.glob("*.vcf"))), 2)

    def test_syncs_however_the_book_and_folder_are_named(self):
        for cwd, args, _ in NAMINGS:
            with self.subTest(args=args):
                self.arrange()
                result = self.sync(cwd, args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_synced()
                # The next one finds nothing to do, and does not wait either.
                self.assertEqual(self.sync(cwd, args).returncode, 0)

    def test_a_second_sync_stays_away_while_the_first_runs(self):
        self.arrange()
        first = self.sync_held_at_its_first_message(*NAMINGS[0][:2])
        before = self.state()
        for cwd, args, _ in NAMINGS:
            with self.subTest(args=args):
                result = self.sync(cwd, args)
                self.assertEqual(result.returncode, 75, result.stderr)
                self.assertEqual(result.stderr.count(b"\n"), 1)
                self.assertIn(b"another sync is running", result.stderr)
                self.assertEqual(self.state(), before)

        # The first one goes on to its end; after it, the others sync.
        status, stderr = first.finish()
        self.assertEqual(status, 0, stderr)
        self.assertIn(b"eva.vcf: new on the server; added", stderr)
        self.assert_synced()
        for cwd, args, _ in NAMINGS:
            self.assertEqual(self.sync(cwd, args).returncode, 0)

    def test_resolve_leaves_the_card_to_vdirsyncers_next_run_while_a_sync_runs(self):
        """vdirsyncer's conflict command waits for a sync of the folder to end,
        30 s at most, then changes nothing and exits 75, so that vdirsyncer
        tries the card again at its next run."""
        self.arrange()
        folder_version = self.card_file("adresar_folder", CARD)
        server_version = self.card_file("adresar_server", CARD.replace("END:", "TEL:606\nEND:"))
        kept = folder_version.read_bytes()
        first = self.sync_held_at_its_first_message(*NAMINGS[0][:2])
        before = self.state()
        result = self.run_tool("resolve", "--vdir", "kontakty", folder_version, server_version)
        self.assertEqual(result.returncode, 75, result.stderr)
        self.assertIn(b"kontakty: a sync of this folder is still running; the card is left for vdirsyncer's next run",
                      result.stderr)
        self.assertEqual(folder_version.read_bytes(), kept)
        self.assertEqual(self.state(), before)

        # After the sync, the server's card is taken.
        self.assertEqual(first.finish()[0], 0)
        result = self.run_tool("resolve", "--vdir", "kontakty", folder_version, server_version)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(folder_version.read_bytes(), server_version.read_bytes())

    def sync_held_at_its_first_message(self, cwd, args):
        """A sync that writes its messages into a full pipe: it does all its
        work, and then holds its lock until finish() reads the pipe."""
        reader, writer = os.pipe()
        os.set_blocking(writer, False)
        try:
            while os.write(writer, b"." * 4096):
                pass
        except BlockingIOError:
            pass
        os.set_blocking(writer, True)
        process = subprocess.Popen([TOOL, "sync", *args], cwd=self.dir / cwd, stdout=subprocess.DEVNULL,
                                   stderr=writer)
        os.close(writer)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        messages = os.fdopen(reader, "rb")
        self.addCleanup(messages.close)

        def finish():
            """Its exit status and messages, once it has written them."""
            text = messages.read()  # to its end, which comes when the sync exits
            return process.wait(timeout=HANG), text.lstrip(b".")
        process.finish = finish

        # /proc/PID/syscall: the call it waits in and its arguments; the only
        # call to take standard error (2) as its first is the message's write.
        give_up = time.monotonic() + HANG  # only ends a hang
        while Path(f"/proc/{process.pid}/syscall").read_text().split()[1:2] != ["0x2"]:
            self.assertIsNone(process.poll(), "the sync ended before its first message")
            self.assertLess(time.monotonic(), give_up, "the sync never came to its first message")
            time.sleep(0.01)
        # /proc/locks: "1: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF".
        held = f"FLOCK  ADVISORY  WRITE {process.pid} "
        inode = f":{self.folder.stat().st_ino} "
        self.assertTrue(any(held in line and inode in line for line in Path("/proc/locks").read_text().splitlines()),
                        "the sync holds no lock on its folder")
        return process


if __name__ == "__main__":
    unittest.main()
