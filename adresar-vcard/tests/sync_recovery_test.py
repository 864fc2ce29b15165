"""The way back after a book emptied, overwritten or lost, walked as a person
walks it: the sync refuses and prints a command, and that command, run as
printed, brings back the contacts the last sync linked, deleting nothing.
And a contact edited in the book reaches its card as an update in place,
whatever else the card holds."""

import base64
import collections
import os
import re
import shutil
import subprocess

from tool_test import TOOL, ToolTest, read_records, record, write_records

# A small photo's base64, folded as phones fold it.
PHOTO = base64.b64encode(bytes(range(256)) * 3).decode()
PHOTO_LINES = "PHOTO;ENCODING=b;TYPE=JPEG:" + PHOTO[:48] + "".join(
    "\n " + PHOTO[i:i + 74] for i in range(48, len(PHOTO), 74)) + "\n"


def phone_card(uid, given, surname, phone, email):
    """A card as an iPhone writes it: groups, a label, a photo, a note."""
    return ("BEGIN:VCARD\nVERSION:3.0\nPRODID:-//Apple Inc.//iPhone OS 17.5//EN\n"
            f"N:{surname};{given};;;\nFN:{given} {surname}\n"
            f"item1.TEL;type=CELL;type=VOICE;type=pref:{phone}\nitem1.X-ABLabel:_$!<Mobile>!$_\n"
            f"item2.EMAIL;type=INTERNET;type=pref:{email}\nitem2.X-ABLabel:_$!<Home>!$_\n"
            f"NOTE:Poznámka k {given}ovi\n{PHOTO_LINES}UID:{uid}\nEND:VCARD\n").replace("\n", "\r\n").encode()


# Thirteen contacts on the server, Jan Novák twice; file names sort in this
# order, and are not the cards' UIDs, as phones name them. The first ten are
# a phone book the address book mirrors; all thirteen, one it holds a
# selection of.
CONTACTS = [("Jan", "Novák", "602 111 222"), ("Jan", "Novák", "602 111 222"), ("Eva", "Malá", "555 000 111"),
            ("Petr", "Svoboda", "777 000 111"), ("Jiří", "Černý", "603 000 111"), ("Ota", "Dvořák", "4"),
            ("Iva", "Bílá", "606 222 333"), ("Karel", "Čapek", "1890"), ("Božena", "Němcová", "1820"),
            ("Alois", "Jirásek", "1851"), ("Jan", "Neruda", "1834"), ("Ema", "Destinnová", "1878"),
            ("Leoš", "Janáček", "1854")]


class SyncRecovery(ToolTest):
    def setUp(self):
        super().setUp()
        self.vdir = self.dir / "kontakty"
        self.vdir.mkdir()

    def fill_folder(self, contacts):
        for i, (given, surname, phone) in enumerate(contacts):
            (self.vdir / f"{i:02}-iphone.vcf").write_bytes(
                phone_card(f"A1B2C3D4-{i:04}-4E5F-8A9B-0C1D2E3F4A5B", given, surname, phone,
                           f"{i}@localhost"))

    def sync(self, *args):
        return self.run_tool("sync", "--vdir", "kontakty", *args)

    def synced_book(self, contacts, take=()):
        """A new, empty book synced with a folder of these contacts' cards,
        and those of `take` taken into it by their file names."""
        self.fill_folder(contacts)
        self.datafile.write_bytes(b"")
        result = self.sync(*[f"--take={name}" for name in take])
        self.assertEqual(result.returncode, 0, result.stderr)
        return read_records(self.datafile)

    def cards(self):
        return {p.name: p.read_bytes() for p in self.vdir.glob("*.vcf")}

    def printed_restore(self, refusal):
        """The command the refusal prints, run as printed by a shell that finds the tool."""
        message = refusal.stderr.decode()
        found = re.search(r"\((adresar-vcard sync --restore --vdir [^)\n]*)\)", message)
        self.assertTrue(found, f"no restore command in: {message}")
        path = os.path.dirname(TOOL) + os.pathsep + os.environ.get("PATH", "")
        return subprocess.run(["sh", "-c", found.group(1)], cwd=self.dir, capture_output=True, timeout=60,
                              check=False, env={**os.environ, "PATH": path})

    def assert_restored_by_the_printed_command(self, refusal, expected):
        """The sync refused; the printed command brings back `expected` (in any
        order), no card goes, and the next sync has nothing to delete."""
        cards = self.cards()
        self.assertEqual(refusal.returncode, 1, refusal.stderr)
        restored = self.printed_restore(refusal)
        self.assertEqual(restored.returncode, 0, restored.stderr)
        self.assertEqual(collections.Counter(read_records(self.datafile)), collections.Counter(expected))
        self.assertTrue(set(cards) <= set(self.cards()), restored.stderr)
        for name, text in cards.items():
            self.assertEqual(self.cards()[name], text, name)
        again = self.sync()
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertNotIn(b"deleted", again.stderr.replace(b" 0 deleted", b""))
        self.assertTrue(set(cards) <= set(self.cards()))
        self.assertEqual(collections.Counter(read_records(self.datafile)), collections.Counter(expected))

    def test_an_emptied_book_comes_back_twins_included(self):
        book = self.synced_book(CONTACTS[:10])
        self.assertEqual(len(book), 10)
        self.assertEqual(book.count(record("Jan", "Novák", "602 111 222")), 2)
        self.datafile.write_bytes(b"")
        self.assert_restored_by_the_printed_command(self.sync(), book)

    def test_the_restore_says_how_many_came_back(self):
        for count, said in ((1, "1 contact the last sync linked brought back"),
                            (3, "3 contacts the last sync linked brought back")):
            with self.subTest(count=count):
                book = self.synced_book(CONTACTS[:count])
                self.datafile.write_bytes(b"")
                restored = self.printed_restore(self.sync())
                self.assertEqual(restored.returncode, 0, restored.stderr)
                self.assertIn(said, restored.stderr.decode())
                self.assertEqual(read_records(self.datafile), book)
                shutil.rmtree(self.vdir)
                self.vdir.mkdir()

    def test_a_lost_book_comes_back(self):
        book = self.synced_book(CONTACTS[:10])
        self.datafile.unlink()
        self.assert_restored_by_the_printed_command(self.sync(), book)

    def test_a_selection_emptied_comes_back_as_it_was_and_no_more(self):
        book = self.synced_book(CONTACTS, take=[f"{i:02}-iphone.vcf" for i in (4, 7, 11)])
        self.assertEqual(book, [record("Jiří", "Černý", "603 000 111"), record("Karel", "Čapek", "1890"),
                                record("Ema", "Destinnová", "1878")])
        self.datafile.write_bytes(b"")
        self.assert_restored_by_the_printed_command(self.sync(), book)

    def test_a_book_another_program_wrote_over_comes_back_beside_its_contacts(self):
        book = self.synced_book(CONTACTS[:8])
        foreign = [record("Marie", "Curie", "1867"), record("Jan", "Novák", "602 111 222")]
        write_records(self.datafile, foreign)
        self.assert_restored_by_the_printed_command(self.sync(), book + foreign[:1])

    def test_a_restore_that_would_not_fit_changes_nothing(self):
        self.synced_book(CONTACTS[:10])
        foreign = [record("Marie", "Curie", "1867")]
        write_records(self.datafile, foreign)
        written = self.datafile.read_bytes()
        cards = self.cards()
        restored = self.printed_restore(self.sync())
        self.assertEqual(restored.returncode, 1)
        self.assertIn(b"more than ten; nothing was changed. These would not fit: Marie Curie", restored.stderr)
        self.assertEqual(self.datafile.read_bytes(), written)
        self.assertEqual(self.cards(), cards)

    def test_the_printed_command_runs_for_a_folder_whose_name_has_a_space(self):
        self.vdir = self.dir / "Kontakty z telefonu"
        self.vdir.mkdir()
        self.fill_folder(CONTACTS[:3])
        self.datafile.write_bytes(b"")
        self.assertEqual(self.run_tool("sync", "--vdir", self.vdir.name).returncode, 0)
        book = read_records(self.datafile)
        self.datafile.write_bytes(b"")
        self.assert_restored_by_the_printed_command(self.run_tool("sync", "--vdir", self.vdir.name), book)

    def card_of(self, surname):
        found = [name for name, text in self.cards().items() if f"N:{surname};".encode() in text]
        self.assertEqual(len(found), 1, found)
        return found[0]

    @staticmethod
    def lines(text):
        return text.decode().split("\r\n")

    def edited_in_the_window(self, book, old, new):
        """The window's edit: the record removed, the new one added at the end."""
        edited = [r for r in book if r != old] + [new]
        write_records(self.datafile, edited)
        return edited

    def test_a_phone_changed_in_the_book_updates_its_card_in_place(self):
        book = self.synced_book(CONTACTS[2:6])
        name = self.card_of("Malá")
        cards = self.cards()
        self.edited_in_the_window(book, record("Eva", "Malá", "555 000 111"), record("Eva", "Malá", "555 999 888"))
        result = self.sync()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"0 written, 1 updated, 0 deleted", result.stderr)
        after = self.cards()
        self.assertEqual(set(after), set(cards))
        changed = [line for line in self.lines(cards[name]) if line not in self.lines(after[name])]
        self.assertEqual(changed, ["item1.TEL;type=CELL;type=VOICE;type=pref:555 000 111"])
        self.assertIn("item1.TEL;type=CELL;type=VOICE;type=pref:555 999 888", self.lines(after[name]))
        self.assertEqual(len(self.lines(after[name])), len(self.lines(cards[name])))
        for other in set(cards) - {name}:
            self.assertEqual(after[other], cards[other], other)
        self.assertEqual(self.sync().stderr, b"")

    def test_both_sides_editing_one_contact_end_in_one_card_with_both_changes(self):
        book = self.synced_book(CONTACTS[2:6])
        name = self.card_of("Svoboda")
        cards = self.cards()
        # On the phone, a new address; here, a new number.
        (self.vdir / name).write_bytes(re.sub(rb"(item2\.EMAIL[^:]*:)[^\r]*", rb"\1petr@localhost", cards[name]))
        edited = self.edited_in_the_window(book, record("Petr", "Svoboda", "777 000 111"),
                                           record("Petr", "Svoboda", "777 999"))
        result = self.sync()
        self.assertEqual(result.returncode, 0, result.stderr)
        after = self.cards()
        self.assertEqual(set(after), set(cards))
        self.assertEqual(self.card_of("Svoboda"), name)
        lines = self.lines(after[name])
        self.assertIn("item2.EMAIL;type=INTERNET;type=pref:petr@localhost", lines)
        self.assertIn("item1.TEL;type=CELL;type=VOICE;type=pref:777 999", lines)
        self.assertEqual(read_records(self.datafile), edited)
        self.assertEqual(self.sync().stderr, b"")


if __name__ == "__main__":
    import unittest
    unittest.main()
