"""adresar-vcard run as a user runs it: real files in a temporary directory,
and Debian's python3-vobject as an independent vCard parser."""

import fcntl
import os
import pathlib
import resource
import shutil
import subprocess
import tempfile
import unittest

import vobject

TOOL = os.environ["ADRESAR_VCARD"]
# A run's timeout, which only ends a hang: a sanitized build on a loaded
# machine may take many times its usual time.
HANG = 600  # seconds
# AddressSanitizer reserves terabytes of address space: there the tests run
# without an address space limit, which the plain build's run applies.
with open(TOOL, "rb") as tool_binary:
    SANITIZED = b"__asan_init" in tool_binary.read()
# Messages in English, whatever the locale of the run; one test asks for Czech.
os.environ["LC_ALL"] = "C.UTF-8"
EXPORTS = pathlib.Path(__file__).parent / "exports"
QUIRKS = pathlib.Path(__file__).parent / "quirks"
CAPACITIES = (20, 20, 15)


def record(jmeno, prijmeni, telefon):
    """A record's three texts as the data file holds them, in Windows-1250."""
    return tuple(text.encode("cp1250") if isinstance(text, str) else text
                 for text in (jmeno, prijmeni, telefon))


def imported_line(contacts, duplicates=0):
    """The line a successful import ends with."""
    line = f"adresar-vcard: {contacts} contact{'' if contacts == 1 else 's'} imported"
    if duplicates:
        line += f", {duplicates} duplicate{'' if duplicates == 1 else 's'} skipped"
    return line + "\n"


def write_records(path, records):
    """Writes 58-byte records: a length byte and the field's bytes for each text."""
    data = b""
    for rec in records:
        for text, capacity in zip(rec, CAPACITIES):
            data += bytes([len(text)]) + text.ljust(capacity, b"\0")
    path.write_bytes(data)


def read_records(path):
    data = path.read_bytes()
    assert len(data) % 58 == 0, f"{path} is {len(data)} bytes"
    records = []
    for start in range(0, len(data), 58):
        rec, offset = [], start
        for capacity in CAPACITIES:
            rec.append(data[offset + 1:offset + 1 + data[offset]])
            offset += 1 + capacity
        records.append(tuple(rec))
    return records


class ToolTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = pathlib.Path(self._dir.name)
        self.datafile = self.dir / "adresy.dat"
        # A cleanup, so that mounts made in the directory go first.
        self.addCleanup(self._dir.cleanup)

    def run_tool(self, *args, stdin=b"", **kwargs):
        return subprocess.run([TOOL, *map(str, args)], cwd=self.dir, input=stdin,
                              capture_output=True, timeout=HANG, check=False, **kwargs)

    def run_limited(self, *args, file_size=None, memory=None, stdout=subprocess.PIPE, env=None, stdin=None):
        """The tool under a file size limit (ulimit -f) or an address space limit."""
        def limit():
            if file_size is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
            if memory is not None and not SANITIZED:
                resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
        return subprocess.run([TOOL, *map(str, args)], cwd=self.dir, stdin=stdin if stdin else subprocess.DEVNULL,
                              stdout=stdout, stderr=subprocess.PIPE, preexec_fn=limit, timeout=HANG, check=False,
                              env=env)

    def mount_tmpfs(self, path, size):
        """A tmpfs of `size` mounted at `path` for this test, or a skip."""
        path.mkdir()
        if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
                                               capture_output=True, check=False).returncode != 0:
            self.skipTest("mounting a tmpfs needs root")
        self.addCleanup(subprocess.run, ["umount", "-l", str(path)], check=False)

    @staticmethod
    def fill(path):
        """Takes every free block of the file system at `path`."""
        filler = os.open(path / "filler", os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(filler, b"x" * 4096):
                pass
        except OSError:
            pass
        os.close(filler)

    def while_another_sync_runs(self, call):
        """`call` run while the directory holds what a running sync holds: its lock."""
        directory = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(directory, fcntl.LOCK_EX)
            return call()
        finally:
            os.close(directory)

    def card_file(self, name, text):
        path = self.dir / name
        path.write_bytes(text.replace("\n", "\r\n").encode())
        return path


CZECH = [
    record("Jiří", "Novák", "123 456"),
    record("Příliš žluťoučký", "kůň úpěl ďábelské", "+420 777 123 45"),
    record("", "", "603 000 111"),
    record("Jan", "", ""),
    record("a,b;c\\d", "Ódy; Ďábel, \\", "1;2,3"),
    record("Řehoř", "Čermák-Šťastný", ""),
]


class Interoperation(ToolTest):
    def test_vobject_reads_every_export_with_the_same_names_and_phones(self):
        write_records(self.datafile, CZECH)
        for version in ("3.0", "4.0"):
            with self.subTest(version=version):
                result = self.run_tool("export", "--vcard", version)
                self.assertEqual(result.returncode, 0, result.stderr)
                cards = list(vobject.readComponents(result.stdout.decode("utf-8")))
                self.assertEqual(len(cards), len(CZECH))
                for card, (jmeno, prijmeni, telefon) in zip(cards, CZECH):
                    self.assertEqual(card.version.value, version)
                    self.assertEqual(card.n.value.given, jmeno.decode("cp1250"))
                    self.assertEqual(card.n.value.family, prijmeni.decode("cp1250"))
                    phones = [tel.value for tel in card.contents.get("tel", [])]
                    self.assertEqual(phones, [telefon.decode("cp1250")] if telefon else [])
                    self.assertTrue(card.fn.value, "every card shows a name")

    def test_cards_that_vobject_writes_import(self):
        card = vobject.vCard()
        card.add("n").value = vobject.vcard.Name(family="Dvořák; Jr.", given="Antonín, Leopold")
        card.add("fn").value = "Antonín Dvořák"
        home = card.add("tel")
        home.value = "311 000 222"
        home.type_param = "HOME"
        cell = card.add("tel")
        cell.value = "731 000 111"
        cell.type_param = "CELL"
        self.card_file("vobject.vcf", card.serialize().replace("\r\n", "\n"))
        result = self.run_tool("import", "vobject.vcf")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_records(self.datafile),
                         [record("Antonín, Leopold", "Dvořák; Jr.", "731 000 111")])


class RealExports(ToolTest):
    def test_exports_of_common_programs_give_their_records(self):
        cases = {
            "android-2.1.vcf": [record("Jiřina", "Černá", "+420603111222"),
                                record("", "", "777 888 999"),
                                record("František", "Procházka", "+420604555666")],
            "nokia-2.1.vcf": [record("Oldřich", "Škoda", "+420607000999")],
            "outlook-2.1.vcf": [record("Karel", "Čapek", "+420605000555")],
            "iphone-3.0.vcf": [record("Antonín", "Dvořák", "+420731000111"),
                               record("Pekárna U", "Mlýna", "+420381000333")],
            "google-3.0.vcf": [record("Božena", "Němcová", "+420604000333"),
                               record("Babička", "", "499 000 555")],
            "kaddressbook-3.0.vcf": [record("Jan", "Neruda", "+420608000222")],
            "thunderbird-4.0.vcf": [record("Eva", "Procházková", "+420606000777")],
            "iphone-crcrlf-3.0.vcf": [record("Antonín", "Dvořák", "+420731000111"),
                                      record("Pekárna U", "Mlýna", "+420381000333")],
            "mac-cr-3.0.vcf": [record("Matěj", "Černý", "+420212000444")],
            "agent-2.1.vcf": [record("Milada", "Horáková", "+420777111222")],
            "utf16-nobom-3.0.vcf": [record("Libuše", "Kovářová", "+420603000888")],
        }
        for name, records in cases.items():
            with self.subTest(file=name):
                result = self.run_tool("import", "--replace", EXPORTS / name)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr.decode(), imported_line(len(records)))
                self.assertEqual(read_records(self.datafile), records)


class Quirks(ToolTest):
    """Files that real exports hold and strict readers refuse: each is read
    as well-known readers read it, and what was read otherwise is said."""

    def test_each_quirk_gives_its_records_and_says_what_it_skipped(self):
        cases = {
            "nested-2.1.vcf": (0, [record("Alena", "Marková", "+420603222111"),
                                   record("Ivan", "Kolář", "+420222000999")], []),
            "backslash-2.1.vcf": (0, [record("Hana", "Veselá", "+420731444555"),
                                      record("Ota", "Beran", "+420602000123")], []),
            "comments-3.0.vcf": (0, [record("Tomáš", "Horák", "+420224111222"),
                                     record("Lenka", "Horáková", "+420777333444")],
                                 [f"comments-3.0.vcf:{line}: a comment line, skipped" for line in (1, 2, 7, 16)]),
            "windows1250-2.1.vcf": (0, [record("Čeněk", "Šťastný", "+420569000111")],
                                    ["windows1250-2.1.vcf:1: this card's text is not UTF-8 and names no character "
                                     "set: read as Windows-1250"]),
            "tel-uri-4.0.vcf": (1, [record("Luboš", "Dvořák", "+1-418-656-9254"),
                                    record("Jan", "Kratochvíl", "+420603;ext=7")],
                                ['tel-uri-4.0.vcf:1: Luboš Dvořák: phone: ";ext=102" left out, as the number with '
                                 'it does not fit 15 characters']),
            "one-bad-card-2.1.vcf": (1, [record("Marie", "Dušková", "+420604000111"),
                                         record("Karel", "Svoboda", "+420604000333")],
                                     ['one-bad-card-2.1.vcf:8: broken quoted-printable: "=" not followed by two '
                                      'hexadecimal digits; skipped']),
            "cut-short-2.1.vcf": (1, [record("Jana", "Pokorná", "+420605000111")],
                                  ["cut-short-2.1.vcf:6: the card that begins here has no END:VCARD; skipped"]),
        }
        self.assertEqual(sorted(cases), sorted(path.name for path in QUIRKS.glob("*.vcf")))
        for name, (status, records, lines) in cases.items():
            with self.subTest(file=name):
                shutil.copy(QUIRKS / name, self.dir / name)
                result = self.run_tool("import", "--replace", name)
                self.assertEqual(read_records(self.datafile), records)
                self.assertEqual(result.stderr.decode(),
                                 "".join(f"adresar-vcard: {line}\n" for line in lines) + imported_line(len(records)))
                self.assertEqual(result.returncode, status)

    def test_unreadable_cards_among_many_are_counted_after_five_and_the_rest_imported(self):
        good = "BEGIN:VCARD\nVERSION:3.0\nN:Nový{};Jan;;;\nEND:VCARD\n"
        bad = "BEGIN:VCARD\nVERSION:3.0\nN:Zlý;Jan;;;\nhello\nEND:VCARD\n"
        self.card_file("mixed.vcf", "".join(good.format(i) + bad for i in range(8)) + "# the end\n")
        result = self.run_tool("import", "mixed.vcf")
        lines = result.stderr.decode().splitlines()
        self.assertEqual(lines[:2], ['adresar-vcard: mixed.vcf:8: a line without ":", where a property NAME:value '
                                     'was expected; skipped'] +
                         ['adresar-vcard: mixed.vcf:17: a line without ":", where a property NAME:value '
                          'was expected; skipped'])
        self.assertEqual(lines[5:], ["adresar-vcard: mixed.vcf:73: a comment line, skipped",
                                     "adresar-vcard: 8 cards that could not be read skipped",
                                     "adresar-vcard: 8 contacts imported"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(read_records(self.datafile), [record("Jan", f"Nový{i}", "") for i in range(8)])

    def test_a_file_of_which_no_card_can_be_read_imports_nothing_of_any_file(self):
        self.card_file("good.vcf", "BEGIN:VCARD\nVERSION:3.0\nN:Dobrý;Jan;;;\nEND:VCARD\n")
        self.card_file("bad.vcf", "BEGIN:VCARD\nVERSION:3.0\nN:Zlý;Jan;;;\nhello\nEND:VCARD\n"
                       "BEGIN:VCARD\nVERSION:3.0\nN:Zlý;Petr;;;\n")
        result = self.run_tool("import", "good.vcf", "bad.vcf")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode().splitlines(), [
            'adresar-vcard: bad.vcf:4: a line without ":", where a property NAME:value was expected; skipped',
            "adresar-vcard: bad.vcf:6: the card that begins here has no END:VCARD; skipped",
            "adresar-vcard: bad.vcf: no card of this file could be read",
            "adresar-vcard: adresy.dat: left as it was; nothing was imported"])
        self.assertFalse(self.datafile.exists())


class RoundTrip(ToolTest):
    def test_export_then_import_replace_gives_back_every_byte(self):
        every_byte = bytes(range(1, 256))
        records = CZECH + [(every_byte[i:i + 20], every_byte[i + 20:i + 40], every_byte[i + 40:i + 55])
                           for i in range(0, 220, 55)]
        for version in ("3.0", "4.0"):
            with self.subTest(version=version):
                self.assertEqual(self.round_trip(records, "--vcard", version), records)

    def test_records_without_text_or_twice_in_the_list_come_back_by_their_uids(self):
        records = [record("", "", ""), record("Jan", "Novák", "123"), record("", "", ""),
                   record("Jan", "Novák", "123")]
        for version in ("3.0", "4.0"):
            with self.subTest(version=version):
                self.assertEqual(self.round_trip(records, "--vcard", version), records)

    def test_4_0_writes_uids_as_urns_and_either_form_names_the_same_records(self):
        records = [record("Jan", "Novák", "123"), record("Jan", "Novák", "123"), record("", "", "")]
        write_records(self.datafile, records)
        uids = {}
        for version in ("3.0", "4.0"):
            self.assertEqual(self.run_tool("export", "--vcard", version, "-o", f"{version}.vcf").returncode, 0)
            uids[version] = [card.uid.value for card in
                             vobject.readComponents((self.dir / f"{version}.vcf").read_text())]
        self.assertEqual(uids["4.0"], ["urn:uuid:" + uid for uid in uids["3.0"]])
        for first, second in (("3.0", "4.0"), ("4.0", "3.0")):
            with self.subTest(first=first, second=second):
                copy = f"copy-{first}.dat"
                self.assertEqual(self.run_tool("import", "--into", copy, f"{first}.vcf").returncode, 0)
                again = self.run_tool("import", "--into", copy, f"{second}.vcf")
                self.assertEqual(read_records(self.dir / copy), records)
                self.assertTrue(again.stderr.decode().endswith(imported_line(0, duplicates=3)), again.stderr)

    def round_trip(self, records, *export_options):
        """The records after export and import --replace."""
        write_records(self.datafile, records)
        exported = self.run_tool("export", *export_options, "-o", "out.vcf")
        self.assertEqual(exported.returncode, 0, exported.stderr)
        imported = self.run_tool("import", "--replace", "--into", "copy.dat", "out.vcf")
        self.assertEqual(imported.returncode, 0, imported.stderr)
        return read_records(self.dir / "copy.dat")

    def test_every_card_has_a_uid_that_another_machine_gives_it_too(self):
        records = [record("Jan", "Novák", "123"), record("Jan", "Novák", "123"), record("", "", "")]
        write_records(self.datafile, records)
        other = self.dir / "elsewhere"
        other.mkdir()
        # Other bytes past the texts, as another machine's slots may hold.
        write_records(other / "adresy.dat", records)
        data = bytearray((other / "adresy.dat").read_bytes())
        data[10] = ord("x")
        (other / "adresy.dat").write_bytes(bytes(data))
        uids = []
        for datafile in (self.datafile, other / "adresy.dat"):
            result = self.run_tool("export", datafile)
            self.assertEqual(result.returncode, 0, result.stderr)
            uids.append([card.uid.value for card in vobject.readComponents(result.stdout.decode())])
        self.assertEqual(uids[0], uids[1])
        self.assertEqual(len(set(uids[0])), 3)

    def test_a_length_byte_beyond_its_field_is_read_as_the_window_reads_it(self):
        data = bytes([200]) + b"J" * 20 + bytes([21]) + b"P" * 20 + bytes([99]) + b"7" * 15
        self.datafile.write_bytes(data)
        result = self.run_tool("export")
        self.assertEqual(result.returncode, 0, result.stderr)
        card = vobject.readOne(result.stdout.decode())
        self.assertEqual((card.n.value.given, card.n.value.family, card.tel.value),
                         ("J" * 20, "P" * 20, "7" * 15))


class Import(ToolTest):
    def test_appends_by_default_and_replace_makes_the_whole_list(self):
        write_records(self.datafile, [record("Old", "One", "1")])
        self.card_file("new.vcf", "BEGIN:VCARD\nVERSION:3.0\nN:New;Two;;;\nEND:VCARD\n")
        self.assertEqual(self.run_tool("import", "new.vcf").returncode, 0)
        self.assertEqual(read_records(self.datafile), [record("Old", "One", "1"), record("Two", "New", "")])
        self.assertEqual(self.run_tool("import", "--replace", "new.vcf").returncode, 0)
        self.assertEqual(read_records(self.datafile), [record("Two", "New", "")])

    def test_reads_standard_input_and_creates_a_missing_datafile(self):
        card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Jan Novák\r\nEND:VCARD\r\n".encode()
        result = self.run_tool("import", "--into", "nova.dat", "-", stdin=card)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_records(self.dir / "nova.dat"), [record("Jan", "Novák", "")])

    def test_a_phone_style_card_in_quoted_printable_utf8(self):
        self.card_file("phone.vcf", "BEGIN:VCARD\nVERSION:2.1\n"
                       "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C5=A0t=C4=9Bp=C3=A1nkov=C3=A1;=\n"
                       "=C5=BDofie;;;\n"
                       "TEL;CELL;PREF:+420602000321\nEND:VCARD\n")
        result = self.run_tool("import", "phone.vcf")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_records(self.datafile), [record("Žofie", "Štěpánková", "+420602000321")])

    def test_cuts_and_replacements_are_reported_per_contact_and_count_as_left_out(self):
        self.card_file("long.vcf", "BEGIN:VCARD\nVERSION:3.0\nN:Šťastný-Křižanovských;Jan;;;\n"
                       "TEL:+420 777 123 456 789\nEND:VCARD\n"
                       "BEGIN:VCARD\nVERSION:3.0\nN:Åström;Ola;;;\nTEL:+420 777 111 222\nEND:VCARD\n")
        result = self.run_tool("import", "long.vcf")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(read_records(self.datafile), [
            record("Jan", "Šťastný-Křižanovskýc", "+42077712345678"),
            record("Ola", "?ström", "+420777111222")])
        self.assertEqual(result.stderr.decode().splitlines(), [
            'adresar-vcard: long.vcf:1: Jan Šťastný-Křižanovských: surname cut to 20 characters: '
            '"Šťastný-Křižanovskýc" kept, "h" left out',
            'adresar-vcard: long.vcf:1: Jan Šťastný-Křižanovských: phone cut to 15 characters: '
            '"+42077712345678" kept, "9" left out',
            'adresar-vcard: long.vcf:6: Ola Åström: surname: 1 character that Windows-1250 lacks became "?"',
            'adresar-vcard: 2 contacts imported',
        ])

    def test_properties_the_import_does_not_use_may_be_broken(self):
        self.card_file("odd.vcf", "BEGIN:VCARD\nVERSION:2.1\nN:Nová;Eva\nNOTE;ENCODING=QUOTED-PRINTABLE:=ZZ\n"
                       "X-MEMO;CHARSET=X-NONE-SUCH:abc\nEND:VCARD\n")
        result = self.run_tool("import", "-q", "odd.vcf")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(read_records(self.datafile), [record("Eva", "Nová", "")])

    def test_a_card_without_name_and_phone_is_named_and_skipped(self):
        self.card_file("empty.vcf", "BEGIN:VCARD\nVERSION:3.0\nN:;;;;\nFN:\nNOTE:nic\nEND:VCARD\n"
                       "BEGIN:VCARD\nVERSION:3.0\nFN:Jan\nEND:VCARD\n")
        result = self.run_tool("import", "empty.vcf")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"empty.vcf:1: a card with no name and no phone, skipped", result.stderr)
        self.assertEqual(read_records(self.datafile), [record("Jan", "", "")])


class Errors(ToolTest):
    def test_too_many_contacts_writes_those_that_fit_and_names_the_rest(self):
        write_records(self.datafile, [record(f"Old{i}", "", "") for i in range(8)])
        self.card_file("many.vcf", "".join(
            f"BEGIN:VCARD\nVERSION:3.0\nN:Nový{i};Jan;;;\nEND:VCARD\n" for i in range(4)))
        result = self.run_tool("import", "many.vcf")
        self.assertEqual(result.returncode, 1)
        records = read_records(self.datafile)
        self.assertEqual(len(records), 10)
        self.assertEqual(records[8:], [record("Jan", "Nový0", ""), record("Jan", "Nový1", "")])
        self.assertEqual(result.stderr.decode().splitlines(), [
            "adresar-vcard: many.vcf:9: Jan Nový2 not imported: the address book already holds ten contacts",
            "adresar-vcard: many.vcf:13: Jan Nový3 not imported: the address book already holds ten contacts",
            "adresar-vcard: 2 of 4 contacts not imported",
            "adresar-vcard: 2 contacts imported",
        ])

    def test_the_lines_about_left_out_contacts_name_the_first_of_them(self):
        # Some are told of while the inputs are read, the others while the
        # list is filled: the first told are not the first cards.
        card = "BEGIN:VCARD\nVERSION:3.0\nN:Nový{};Jan;;;\nEND:VCARD\n"
        line = lambda n: f"many.vcf:{4 * n - 3}: Jan Nový{n}"
        cases = [
            ("30 cards into an empty book", [], range(1, 31), 1, " not imported",
             [line(n) for n in range(11, 16)]),
            ("7 cards the book holds, then the same 7 again", range(1, 8), [*range(1, 8), *range(1, 8)], 0,
             ": already in the address book, skipped", [line(n) for n in range(1, 6)]),
        ]
        for name, held, numbers, status, kind, named in cases:
            with self.subTest(name):
                write_records(self.datafile, [record("Jan", f"Nový{n}", "") for n in held])
                self.card_file("many.vcf", "".join(card.format(n) for n in numbers))
                result = self.run_tool("import", "many.vcf")
                self.assertEqual(result.returncode, status, result.stderr)
                lines = result.stderr.decode().splitlines()
                self.assertEqual([line for line in lines if line.startswith("adresar-vcard: many.vcf:")],
                                 [f"adresar-vcard: {place}{kind}" +
                                  (": the address book already holds ten contacts" if status else "")
                                  for place in named])

    def test_malformed_or_missing_input_leaves_the_datafile_untouched(self):
        good = "BEGIN:VCARD\nVERSION:3.0\nN:Good;Jan;;;\nEND:VCARD\n"
        cases = [
            ("a line that is no property", "BEGIN:VCARD\nVERSION:3.0\nN:Novák;Jan\nhello\nEND:VCARD\n",
             "bad.vcf:4: a line without \":\""),
            ("a card without END", "BEGIN:VCARD\nVERSION:3.0\nN:Novák;Jan\n", "bad.vcf:1: the card"),
            ("a property before any card", "N:Novák;Jan\n", "bad.vcf:1: text outside a card"),
            ("no card at all", "\n\n", "bad.vcf: no vCard in this file"),
            ("a missing file", None, "bad.vcf: No such file or directory"),
            # Opens, but fails to read.
            ("a directory", ..., "bad.vcf: Is a directory"),
        ]
        for what, text, message in cases:
            with self.subTest(what):
                write_records(self.datafile, [record("Old", "One", "1")])
                before = self.datafile.stat()
                bad = self.dir / "bad.vcf"
                if bad.is_dir():
                    bad.rmdir()
                else:
                    bad.unlink(missing_ok=True)
                if text is ...:
                    bad.mkdir()
                elif text is not None:
                    self.card_file("bad.vcf", text)
                self.card_file("good.vcf", good)
                result = self.run_tool("import", "good.vcf", "bad.vcf")
                self.assertEqual(result.returncode, 1)
                self.assertIn(("adresar-vcard: " + message).encode(), result.stderr)
                self.assertIn(b"adresy.dat: left as it was; nothing was imported", result.stderr)
                after = self.datafile.stat()
                self.assertEqual(read_records(self.datafile), [record("Old", "One", "1")])
                self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))

    def test_each_input_that_fails_is_named_and_nothing_is_imported(self):
        self.card_file("good.vcf", "BEGIN:VCARD\nVERSION:3.0\nN:Good;Jan;;;\nEND:VCARD\n")
        self.card_file("empty.vcf", "\n")
        (self.dir / "folder.vcf").mkdir()
        self.card_file("cut.vcf", "BEGIN:VCARD\nVERSION:3.0\nN:Cut;Eva\n")
        write_records(self.datafile, [record("Old", "One", "1")])
        before = self.datafile.stat()
        result = self.run_tool("import", "--into", "adresy.dat", "empty.vcf", "good.vcf", "missing.vcf",
                               "folder.vcf", "cut.vcf")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode().splitlines(), [
            "adresar-vcard: empty.vcf: no vCard in this file",
            "adresar-vcard: missing.vcf: No such file or directory",
            "adresar-vcard: folder.vcf: Is a directory",
            "adresar-vcard: cut.vcf:1: the card that begins here has no END:VCARD; skipped",
            "adresar-vcard: cut.vcf: no card of this file could be read",
            "adresar-vcard: adresy.dat: left as it was; nothing was imported"])
        after = self.datafile.stat()
        self.assertEqual(read_records(self.datafile), [record("Old", "One", "1")])
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))

    def test_an_unwritable_datafile_fails_and_keeps_its_contents(self):
        self.card_file("new.vcf", "BEGIN:VCARD\nVERSION:3.0\nN:New;Two;;;\nEND:VCARD\n")
        (self.dir / "new.vcf").chmod(0o644)
        self.dir.chmod(0o755)
        # Permissions do not bind root: there, the tool runs as nobody, from a
        # copy that nobody may run wherever the build tree lies.
        user, tool = None, TOOL
        if os.geteuid() == 0:
            user, tool = 65534, self.dir / "adresar-vcard"
            shutil.copy(TOOL, tool)
        for options in ((), ("--replace",)):
            with self.subTest(options=options):
                self.datafile.unlink(missing_ok=True)
                write_records(self.datafile, [record("Old", "One", "1")])
                self.datafile.chmod(0o444)
                try:
                    result = subprocess.run([tool, "import", *options, "new.vcf"], cwd=self.dir, user=user,
                                            capture_output=True, timeout=HANG, check=False)
                except PermissionError:
                    self.skipTest("cannot run a process as another user here")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr,
                                 b"adresar-vcard: adresy.dat: File access denied; nothing was imported\n")
                self.assertEqual(read_records(self.datafile), [record("Old", "One", "1")])
        # Export only reads, so a file that may not be written exports all the same.
        result = subprocess.run([tool, "export"], cwd=self.dir, user=user, capture_output=True, timeout=HANG,
                                check=False)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertIn(b"N:One;Old;;;\r\n", result.stdout)

    def test_a_datafile_that_cannot_be_created(self):
        self.card_file("new.vcf", "BEGIN:VCARD\nVERSION:3.0\nN:New;Two;;;\nEND:VCARD\n")
        result = self.run_tool("import", "--into", "no/such/dir/adresy.dat", "new.vcf")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"adresar-vcard: no/such/dir/adresy.dat: ", result.stderr)
        self.assertFalse((self.dir / "no").exists())


class Saving(ToolTest):
    """What an import says about the file it changed, under real faults."""

    OLD = [record("Old", "One", "1"), record("Old", "Two", "2"), record("Old", "Three", "3")]
    NEW = [record("New", "One", "10"), record("New", "Two", "20")]

    def new_cards(self):
        return self.card_file("new.vcf", "".join(
            f"BEGIN:VCARD\nVERSION:3.0\nN:{p.decode()};{j.decode()};;;\nTEL:{t.decode()}\nEND:VCARD\n"
            for j, p, t in self.NEW))

    def run_with_fault(self, call, when):
        """Runs import --replace under strace with the when-th `call` failing
        with EIO; returns the result and whether the fault fired."""
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed")
        log = self.dir / "strace.log"
        result = subprocess.run([strace, "-f", "-o", log, "-e", f"trace={call}",
                                 "-e", f"inject={call}:error=EIO:when={when}",
                                 TOOL, "import", "--replace", "new.vcf"],
                                cwd=self.dir, capture_output=True, timeout=HANG, check=False,
                                # LeakSanitizer cannot run under ptrace, in a sanitized build.
                                env={**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"})
        if b"PTRACE" in result.stderr or b"Operation not permitted" in result.stderr:
            self.skipTest("cannot trace here")
        return result, b"(INJECTED)" in log.read_bytes()

    def test_injected_device_errors_say_what_the_file_holds(self):
        # (call, its failing occurrence, a second link, what the file holds then, the message's end)
        new_list = "the file holds the new list, but it may not be on the disk yet\n"
        cases = [
            ("fsync", 1, False, self.OLD, "I/O error 1117; nothing was imported\n"),
            ("fsync", 2, False, self.NEW, "I/O error 1117; the save may be incomplete: " + new_list),
            ("fsync", 1, True, self.NEW, "I/O error 1117; the save may be incomplete: " + new_list),
            ("ftruncate", 1, True, self.NEW + self.OLD[2:],
             "I/O error 1117; the save may be incomplete: the file holds the 2 new contacts followed by "
             "the old file's from contact 3 on\n"),
        ]
        self.new_cards()
        for call, when, second_link, holds, message in cases:
            with self.subTest(call=call, when=when, second_link=second_link):
                for name in ("adresy.dat", "second"):
                    (self.dir / name).unlink(missing_ok=True)
                write_records(self.datafile, self.OLD)
                if second_link:
                    os.link(self.datafile, self.dir / "second")
                result, fired = self.run_with_fault(call, when)
                self.assertTrue(fired, "the fault was injected")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(), "adresar-vcard: adresy.dat: " + message)
                self.assertEqual(read_records(self.datafile), holds)
                self.assertEqual(sorted(p.name for p in self.dir.iterdir()),
                                 sorted(["adresy.dat", "new.vcf", "strace.log"] + (["second"] if second_link else [])))

    def test_taken_leftover_names_are_named_in_one_warning(self):
        self.new_cards()
        write_records(self.datafile, self.OLD)
        leftovers = [f"adresy.dat.ukladani-{n}" for n in range(1, 9)]
        for name in leftovers:
            write_records(self.dir / name, self.OLD[:1])
        result = self.run_tool("import", "--quiet", "--replace", "new.vcf")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr.decode(),
                         "adresar-vcard: warning: " + ", ".join(leftovers) +
                         " are left from interrupted saves, so saves write in place until they are removed; "
                         "each holds a list that was being saved: look at it with 'adresar-vcard export FILE' "
                         "and delete it\n")
        self.assertEqual(read_records(self.datafile), self.NEW)

    def test_parallel_imports_keep_every_contact(self):
        cards = [self.card_file(f"{n}.vcf", f"BEGIN:VCARD\nVERSION:3.0\nFN:Kontakt {n}\nEND:VCARD\n")
                 for n in range(4)]
        for existing in (True, False):
            with self.subTest(existing=existing):
                for _ in range(5):
                    self.datafile.unlink(missing_ok=True)
                    if existing:
                        write_records(self.datafile, [])
                    runs = [subprocess.Popen([TOOL, "import", card.name], cwd=self.dir) for card in cards]
                    self.assertEqual([run.wait(timeout=HANG) for run in runs], [0] * len(cards))
                    self.assertEqual(sorted(rec[0] + b" " + rec[1] for rec in read_records(self.datafile)),
                                     [f"Kontakt {n}".encode() for n in range(4)])

    def test_a_create_that_fails_on_a_full_disk_leaves_no_file(self):
        disk = self.dir / "disk"
        self.mount_tmpfs(disk, "64k")
        self.fill(disk)
        self.new_cards()
        result = self.run_tool("import", "--into", disk / "adresy.dat", "new.vcf")
        entries = sorted(p.name for p in disk.iterdir())
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), f"adresar-vcard: {disk}/adresy.dat: Disk full; nothing was imported\n")
        self.assertEqual(entries, ["filler"])


class Export(ToolTest):
    def test_never_writes_the_datafile(self):
        write_records(self.datafile, CZECH)
        before = self.datafile.read_bytes()
        stat_before = self.datafile.stat()
        self.assertEqual(self.run_tool("export", "-o", "out.vcf").returncode, 0)
        refused = self.run_tool("export", "-o", "adresy.dat")
        self.assertEqual(refused.returncode, 1)
        self.assertIn(b"adresy.dat: is the address book itself", refused.stderr)
        self.assertEqual(self.datafile.read_bytes(), before)
        self.assertEqual(self.datafile.stat().st_mtime_ns, stat_before.st_mtime_ns)

    def test_missing_datafile_and_more_than_ten_records(self):
        result = self.run_tool("export", "none.dat")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"adresar-vcard: none.dat: File not found\n")
        self.assertEqual(result.stdout, b"")

        write_records(self.datafile, [record(f"N{i}", "", "") for i in range(12)])
        result = self.run_tool("export")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"only the first ten were exported", result.stderr)
        self.assertEqual(result.stdout.count(b"BEGIN:VCARD"), 10)

    def test_lines_end_in_crlf_and_fold_at_75_octets(self):
        write_records(self.datafile, [record("Ř" * 20, "Ž" * 20, "1")] * 3)
        result = self.run_tool("export")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.endswith(b"\r\n"))
        lines = result.stdout.split(b"\r\n")[:-1]
        self.assertTrue(all(b"\n" not in line and len(line) <= 75 for line in lines))
        self.assertTrue(any(line.startswith(b" ") for line in lines), "something was folded")
        for line in lines:
            line.decode("utf-8")  # no character split between lines


class Sync(ToolTest):
    """What the sync command refuses before any merge; the merge itself is
    core/sync/tests/vcardsync_test.cpp, the whole round trip sync_end_to_end.py."""

    def setUp(self):
        super().setUp()
        self.vdir = self.dir / "kontakty"
        self.vdir.mkdir()

    def sync(self, *args):
        return self.run_tool("sync", "--vdir", self.vdir, *args)

    def test_a_missing_datafile_is_refused_unless_forced(self):
        result = self.sync()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         b"adresar-vcard: adresy.dat: File not found; nothing was synced (--force creates it)\n")
        self.assertFalse(self.datafile.exists())
        self.assertEqual(list(self.vdir.iterdir()), [])

        # Of an empty folder too, --force makes the book, empty.
        result = self.sync("--force")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_records(self.datafile), [])
        self.datafile.unlink()

        self.card_file("kontakty/a.vcf", "BEGIN:VCARD\nVERSION:3.0\nUID:a\nN:Nov\u00e1k;Jan;;;\nEND:VCARD\n")
        result = self.sync("--force")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_records(self.datafile), [record("Jan", "Novák", "")])

    def test_more_than_ten_records_are_refused(self):
        write_records(self.datafile, [record(f"N{i}", "", "") for i in range(11)])
        before = self.datafile.read_bytes()
        result = self.sync()
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"holds more than ten contacts; nothing was synced", result.stderr)
        self.assertEqual(self.datafile.read_bytes(), before)
        self.assertEqual(list(self.vdir.iterdir()), [])

    def test_a_second_sync_at_once_exits_75(self):
        write_records(self.datafile, [record("Jan", "", "")])
        before = self.datafile.read_bytes()
        result = self.while_another_sync_runs(self.sync)
        self.assertEqual(result.returncode, 75)
        self.assertEqual(result.stderr.count(b"\n"), 1)
        self.assertIn(b"another sync is running", result.stderr)
        self.assertEqual(self.datafile.read_bytes(), before)
        self.assertEqual(list(self.vdir.iterdir()), [])
        # Once the other sync ends, this one goes ahead.
        self.assertEqual(self.sync().returncode, 0)
        self.assertEqual(len(list(self.vdir.glob("*.vcf"))), 1)

    def test_a_folder_that_is_not_there(self):
        write_records(self.datafile, [record("Jan", "", "")])
        result = self.run_tool("sync", "--vdir", "none")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"adresar-vcard: none: No such file or directory\n")

    def test_what_a_failing_sync_met_before_it_failed_is_told_before_its_error(self):
        write_records(self.datafile, [record("Jan", "", "")])
        # A directory where the sync writes its plan: named as it is met, then fatal.
        (self.vdir / ".adresar-sync.next").mkdir()
        result = self.sync()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode().splitlines(), [
            f"adresar-vcard: {self.vdir}/.adresar-sync.next: not a regular file; skipped",
            f"adresar-vcard: {self.vdir}/.adresar-sync.next: Is a directory"])
        self.assertEqual(list(self.vdir.glob("*.vcf")), [])


class CommandLine(ToolTest):
    def test_usage_errors_exit_with_2(self):
        cases = [
            ((), "missing command"),
            (("frobnicate",), "unknown command 'frobnicate'"),
            (("export", "--vcard", "2.1"), "--vcard takes 3.0 or 4.0"),
            (("export", "--vcard"), "option '--vcard' requires an argument"),
            (("export", "a.dat", "b.dat"), "extra operand 'b.dat'"),
            (("export", "--replace"), "unrecognized option '--replace'"),
            (("import",), "import needs at least one FILE"),
            (("import", "--into"), "option '--into' requires an argument"),
            (("import", "-x", "a.vcf"), "invalid option -- 'x'"),
            (("import", "--replace=yes", "a.vcf"), "option '--replace' doesn't allow an argument"),
            (("export", "--v"), "option '--v' is ambiguous"),
            (("--help=x",), "option '--help' doesn't allow an argument"),
            (("--version", "export"), "extra operand 'export'"),
            (("-x",), "invalid option -- 'x'"),
            (("export", "-o", ""), "-o needs a file name"),
            (("export", "--output="), "-o needs a file name"),
            (("import", "--into=", "a.vcf"), "--into needs a file name"),
            (("import", "-", "-"), "standard input ('-') can be read only once"),
            (("import", "-o", "x", "a.vcf"), "invalid option -- 'o'"),
            (("sync",), "sync needs --vdir DIR"),
            (("sync", "--vdir", "v", "a.dat", "b.dat"), "extra operand 'b.dat'"),
            (("sync", "--vdir="), "--vdir needs a folder"),
            (("sync", "--vdir", "v", "--replace"), "unrecognized option '--replace'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message.encode(), result.stderr)
                self.assertIn(b"Try 'adresar-vcard --help' for more information.", result.stderr)
                self.assertFalse(self.datafile.exists())

    def test_help_and_version(self):
        for args in (("--help",), ("--he",), ("import", "--help"), ("export", "--he"), ("--version",),
                     ("import", "--v"), ("export", "--version"), ("-h",), ("export", "-h"), ("-V",),
                     ("import", "-V", "a.vcf")):
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, b"")
        self.assertTrue(self.run_tool("--help").stdout.startswith(b"Usage: adresar-vcard export"))
        self.assertRegex(self.run_tool("--version").stdout.decode(), r"^adresar-vcard \(Adresář\) \d+\.\d+")

    def test_options_in_their_other_forms(self):
        write_records(self.datafile, [record("Jan", "Novák", "1")])
        result = self.run_tool("export", "--vcard=4.0", "--output=a.vcf", "--", "adresy.dat")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"VERSION:4.0", (self.dir / "a.vcf").read_bytes())
        self.assertEqual(self.run_tool("export", "-ob.vcf").returncode, 0)
        self.assertIn(b"VERSION:3.0", (self.dir / "b.vcf").read_bytes())
        self.assertEqual(self.run_tool("export", "--out", "d.vcf").returncode, 0)
        self.assertEqual((self.dir / "d.vcf").read_bytes(), (self.dir / "b.vcf").read_bytes())
        self.assertEqual(self.run_tool("export", "-o", "-").stdout, (self.dir / "b.vcf").read_bytes())
        result = self.run_tool("import", "a.vcf", "--rep", "--into=c.dat")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_records(self.dir / "c.dat"), [record("Jan", "Novák", "1")])


TEN = [record(f"Řehoř{i}" + "Ž" * 14, "Čermák-Šťastný" + "ě" * 6, f"+420 777 000 {i:03}") for i in range(10)]


class ExportNeverHarmsTheOldFile(ToolTest):
    def test_a_file_size_limit_leaves_the_old_file_whole(self):
        write_records(self.datafile, TEN)
        old = b"an earlier export\r\n" * 40
        (self.dir / "kontakty.vcf").write_bytes(old)
        result = self.run_limited("export", "-o", "kontakty.vcf", file_size=1024)
        self.assertEqual(result.returncode, 1, "a message and status 1, not SIGXFSZ")
        self.assertEqual(result.stderr, b"adresar-vcard: kontakty.vcf: Disk full; it holds what it held before\n")
        self.assertEqual((self.dir / "kontakty.vcf").read_bytes(), old)
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ["adresy.dat", "kontakty.vcf"])

    def test_standard_output_over_the_limit_is_a_message(self):
        write_records(self.datafile, TEN)
        with open(self.dir / "out.vcf", "wb") as out:
            result = self.run_limited("export", file_size=1024, stdout=out)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"adresar-vcard: cannot write to standard output: File too large\n")

    def test_a_full_file_system_writes_whole_files_or_none(self):
        full = self.dir / "full"
        self.mount_tmpfs(full, "64k")
        write_records(self.datafile, TEN)
        (full / "kontakty.vcf").write_bytes(b"old\r\n" * 20)
        self.fill(full)
        result = self.run_tool("export", "-o", full / "nova.vcf")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"nova.vcf: Disk full; it was not written", result.stderr)
        self.assertEqual(sorted(p.name for p in full.iterdir()), ["filler", "kontakty.vcf"])
        # The old file's own space takes the new export whole.
        result = self.run_tool("export", "-o", full / "kontakty.vcf")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((full / "kontakty.vcf").read_bytes(), self.run_tool("export").stdout)

    def test_replacing_keeps_the_files_mode_and_writes_to_devices(self):
        write_records(self.datafile, [record("Jan", "Novák", "1")])
        out = self.dir / "kontakty.vcf"
        out.write_bytes(b"x" * 10000)
        out.chmod(0o640)
        self.assertEqual(self.run_tool("export", "-o", out).returncode, 0)
        self.assertEqual(out.stat().st_mode & 0o777, 0o640)
        self.assertTrue(out.read_bytes().startswith(b"BEGIN:VCARD\r\n"))
        self.assertEqual(self.run_tool("export", "-o", "/dev/null").returncode, 0)


def records_text(card_text, size=None):
    """A vCard laid out so that it also passes for 58-byte records: each
    length byte falls on a line end (a blank line or a fold)."""
    out = bytearray()
    text = card_text.encode()
    i = 0
    while i < len(text) or len(out) % 58:
        if len(out) % 58 in (0, 21, 42):
            if out and out[-1:] != b"\n":
                out += b"\n "
                continue
            out += b"\n"
            continue
        out += text[i:i + 1] if i < len(text) else b"\n"
        i += 1
    return bytes(out)


class ImportTouchesOnlyAddressBooks(ToolTest):
    CARD = "BEGIN:VCARD\nVERSION:3.0\nN:Nová;Eva;;;\nEND:VCARD\n"

    def assert_refused(self, result, path, before, message):
        self.assertEqual(result.returncode, 1)
        self.assertIn(message.encode(), result.stderr)
        self.assertIn(b"nothing was imported", result.stderr)
        self.assertIn(b"adresar-vcard import --into DATAFILE FILE...", result.stderr)
        self.assertEqual(path.read_bytes(), before)

    def test_a_vcard_or_text_as_the_address_book_is_refused(self):
        vcf = self.card_file("self.vcf", self.CARD)
        notes = self.dir / "notes.txt"
        notes.write_bytes(b"koupit chleba, mleko a vejce do soboty\n")
        android = EXPORTS / "android-2.1.vcf"
        cases = [
            (("--into", "self.vcf", "self.vcf"), vcf, "self.vcf: is a vCard file, not an address book"),
            (("--into", "self.vcf", android), vcf, "self.vcf: is a vCard file, not an address book"),
            (("--into", "notes.txt", android), notes, "notes.txt: is not an address book"),
        ]
        for args, path, message in cases:
            with self.subTest(args=args):
                before = path.read_bytes()
                self.assert_refused(self.run_tool("import", *args), path, before, message)

    def test_an_input_that_is_the_address_book_itself_is_refused(self):
        # A vCard that the records check lets pass: only its identity gives it away.
        crafted = self.dir / "crafted.dat"
        crafted.write_bytes(records_text(self.CARD))
        self.assertEqual(self.run_tool("import", "--into", "copy.dat", "crafted.dat").returncode, 0)
        self.assertEqual(read_records(self.dir / "copy.dat"), [record("Eva", "Nová", "")])
        before = crafted.read_bytes()
        os.link(crafted, self.dir / "link.vcf")
        cases = [("crafted.dat", None), ("link.vcf", None), ("-", crafted)]
        bind = self.dir / "bound.vcf"
        bind.write_bytes(b"")
        if os.geteuid() == 0 and subprocess.run(["mount", "--bind", str(crafted), str(bind)],
                                                capture_output=True, check=False).returncode == 0:
            self.addCleanup(subprocess.run, ["umount", "-l", str(bind)], check=False)
            cases.append(("bound.vcf", None))
        for name, stdin in cases:
            with self.subTest(input=name):
                with open(stdin or os.devnull, "rb") as data:
                    result = subprocess.run([TOOL, "import", "--into", "crafted.dat", name], cwd=self.dir,
                                            stdin=data, capture_output=True, timeout=HANG, check=False)
                self.assert_refused(result, crafted, before, "is the address book given to --into itself")

    def test_address_books_that_are_empty_or_hold_records_take_imports(self):
        self.card_file("eva.vcf", self.CARD)
        (self.dir / "empty.dat").write_bytes(b"")
        write_records(self.datafile, [record("Jan", "Novák", "1")])
        for name in ("empty.dat", "adresy.dat"):
            with self.subTest(name=name):
                result = self.run_tool("import", "--into", name, "eva.vcf")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(read_records(self.dir / name)[-1], record("Eva", "Nová", ""))


class Duplicates(ToolTest):
    def test_a_contact_the_book_or_the_import_already_holds_is_skipped_with_one_line(self):
        self.card_file("a.vcf", "BEGIN:VCARD\nVERSION:3.0\nN:Nová;Eva;;;\nTEL:1\nEND:VCARD\n"
                       "BEGIN:VCARD\nVERSION:3.0\nN:Malý;Jan;;;\nEND:VCARD\n"
                       "BEGIN:VCARD\nVERSION:3.0\nN:Nová;Eva;;;\nTEL:1\nEND:VCARD\n")
        first = self.run_tool("import", "a.vcf")
        self.assertEqual(first.returncode, 0)
        self.assertEqual(first.stderr.decode(), "adresar-vcard: a.vcf:10: Eva Nová: the same as a.vcf:1, skipped\n" +
                         imported_line(2, duplicates=1))
        again = self.run_tool("import", "a.vcf")
        self.assertEqual(again.returncode, 0, "a duplicate does not change the status")
        self.assertEqual(again.stderr.decode().splitlines(), [
            "adresar-vcard: a.vcf:1: Eva Nová: already in the address book, skipped",
            "adresar-vcard: a.vcf:6: Jan Malý: already in the address book, skipped",
            "adresar-vcard: a.vcf:10: Eva Nová: the same as a.vcf:1, skipped",
            "adresar-vcard: 0 contacts imported, 3 duplicates skipped"])
        self.assertEqual(read_records(self.datafile), [record("Eva", "Nová", "1"), record("Jan", "Malý", "")])


class BoundedMemory(ToolTest):
    LIMIT = 256 << 20  # far below what the input would take if held

    def test_endless_input_ends_with_a_message_naming_file_and_line(self):
        generator = subprocess.Popen(["sh", "-c", "echo BEGIN:VCARD; yes NOTE:x"], stdout=subprocess.PIPE)
        self.addCleanup(generator.stdout.close)
        self.addCleanup(generator.wait)
        self.addCleanup(generator.kill)
        cases = [
            (("import", "/dev/zero"), None,
             b"adresar-vcard: /dev/zero:1: a NUL byte, which vCard text never holds"),
            (("import", "-"), generator.stdout,
             b"adresar-vcard: standard input:1: the card that begins here is larger than 8 MiB"),
        ]
        for args, stdin, message in cases:
            with self.subTest(args=args):
                result = self.run_limited(*args, memory=self.LIMIT, stdin=stdin)
                self.assertEqual(result.returncode, 1, result.stderr[-300:])
                self.assertTrue(result.stderr.startswith(message), result.stderr[-300:])
                self.assertFalse(self.datafile.exists())

    def test_a_large_file_of_many_cards_imports_within_a_small_address_space(self):
        card = ("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Nová;Eva;;;\r\n" + "NOTE:x\r\n" * 100 +
                "PHOTO;ENCODING=b:" + "A" * 3000 + "\r\nEND:VCARD\r\n").encode()
        with open(self.dir / "big.vcf", "wb") as big:
            for _ in range((200 << 20) // len(card) // 4):
                big.write(card)
        result = self.run_limited("import", "big.vcf", memory=self.LIMIT)
        self.assertEqual(result.returncode, 0, result.stderr[-300:])
        self.assertEqual(read_records(self.datafile), [record("Eva", "Nová", "")])
        self.assertLess(len(result.stderr.splitlines()), 10, "duplicate lines are counted, not listed")


class Messages(ToolTest):
    def test_control_characters_are_escaped_and_long_values_cut(self):
        self.card_file("evil.vcf", "BEGIN:VCARD\nVERSION:2.1\nN;CHARSET=\"\x1b]0;PWNED\x07\x1b[2J\":x\nEND:VCARD\n")
        self.card_file("long.vcf", "BEGIN:VCARD\nVERSION:3.0\nN:" + "N" * 1000000 + ";\x1b[2J;;;\nEND:VCARD\n")
        result = self.run_tool("import", "evil.vcf")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b'unknown character set "\\x1B]0;PWNED\\x07\\x1B[2J"', result.stderr)
        result = self.run_tool("import", "long.vcf")
        self.assertEqual(result.returncode, 1)
        self.assertLess(len(result.stderr), 1000)
        self.assertNotIn(b"\x1b", result.stderr)
        self.assertIn(b"\\x1B[2J", result.stderr)

    def test_after_a_few_lines_about_cards_one_count(self):
        self.card_file("many.vcf", "".join(
            f"BEGIN:VCARD\nVERSION:3.0\nN:Nový{i};Jan;;;\nEND:VCARD\n" for i in range(1000)) +
            "BEGIN:VCARD\nN:;;;;\nEND:VCARD\n" * 1000)
        result = self.run_tool("import", "many.vcf")
        self.assertEqual(result.returncode, 1)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(sum("not imported: the address book already holds ten contacts" in line for line in lines), 5)
        self.assertEqual(sum("a card with no name and no phone, skipped" in line for line in lines), 5)
        self.assertEqual(lines[-3:], ["adresar-vcard: 990 of 1000 contacts not imported",
                                      "adresar-vcard: 1000 cards with no name and no phone skipped",
                                      "adresar-vcard: 10 contacts imported"])
        self.assertEqual(len(lines), 13)

    def test_a_lock_another_program_holds_is_named(self):
        write_records(self.datafile, [record("Jan", "Novák", "1")])
        self.card_file("a.vcf", "BEGIN:VCARD\nN:Nová;Eva;;;\nEND:VCARD\n")
        with open(self.datafile, "r+b") as held:
            fcntl.lockf(held, fcntl.LOCK_EX)
            result = self.run_tool("import", "a.vcf")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"adresar-vcard: adresy.dat: another program holds the file locked and "
                                        b"did not let go of it in 5 seconds (I/O error 33); nothing was imported\n")
        self.assertEqual(read_records(self.datafile), [record("Jan", "Novák", "1")])

    def test_help_that_cannot_be_written_says_so(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([TOOL, "--help"], stdout=full, stderr=subprocess.PIPE, timeout=HANG, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"adresar-vcard: cannot write to standard output: No space left on device\n")

    def test_czech_under_a_czech_locale_wherever_the_locale_is_installed_or_not(self):
        env = {k: v for k, v in os.environ.items() if k not in ("LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE")}
        for variables in ({"LANG": "cs_CZ.UTF-8"}, {"LC_ALL": "cs_CZ.UTF-8", "LANG": "en_US.UTF-8"},
                          {"LC_MESSAGES": "cs_CZ"}):
            with self.subTest(variables=variables):
                run = lambda *args: subprocess.run([TOOL, *args], cwd=self.dir, capture_output=True,
                                                   env={**env, **variables}, timeout=HANG, check=False)
                usage = run("frobnicate")
                self.assertEqual(usage.returncode, 2)
                self.assertEqual(usage.stderr.decode(), "adresar-vcard: neznámý příkaz „frobnicate“\n"
                                                        "Více informací ukáže „adresar-vcard --help“.\n")
                self.assertTrue(run("--help").stdout.decode().startswith("Použití: adresar-vcard export"))
                self.assertIn("nic nebylo importováno", run("import", "none.vcf").stderr.decode())
        english = subprocess.run([TOOL, "frobnicate"], capture_output=True, env={**env, "LANG": "C.UTF-8"},
                                 timeout=HANG, check=False)
        self.assertIn(b"unknown command 'frobnicate'", english.stderr)

    def test_summary_with_czech_plural_forms_and_file_errors_in_czech(self):
        env = {k: v for k, v in os.environ.items() if k not in ("LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE")}
        env["LANG"] = "cs_CZ.UTF-8"
        czech = lambda *args: subprocess.run([TOOL, *args], cwd=self.dir, capture_output=True, env=env,
                                             timeout=HANG, check=False)
        card = "BEGIN:VCARD\nVERSION:3.0\nN:Nový{};Jan;;;\nEND:VCARD\n"
        cases = [(1, 0, "1 kontakt importován"),
                 (3, 1, "3 kontakty importovány, 1 duplikát vynechán"),
                 (5, 2, "5 kontaktů importováno, 2 duplikáty vynechány"),
                 (2, 5, "2 kontakty importovány, 5 duplikátů vynecháno")]
        for contacts, duplicates, summary in cases:
            with self.subTest(summary=summary):
                self.card_file("cards.vcf", "".join(card.format(i) for i in range(contacts)) +
                               card.format(0) * duplicates)
                result = czech("import", "--replace", "cards.vcf")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr.decode().splitlines()[-1], "adresar-vcard: " + summary)
                self.assertEqual(czech("import", "-q", "--replace", "cards.vcf").stderr.decode().count(summary), 0)
        self.assertEqual(czech("export", "/nonexistent/adresy.dat").stderr.decode(),
                         "adresar-vcard: /nonexistent/adresy.dat: Soubor nenalezen\n")
        self.assertEqual(czech("import", "none.vcf").stderr.decode(),
                         "adresar-vcard: none.vcf: Adresář nebo soubor neexistuje\n"
                         "adresar-vcard: adresy.dat: zůstal, jak byl; nic nebylo importováno\n")
        self.assertIn("nemá END:VCARD; vynecháno",
                      czech("import", "--replace", QUIRKS / "cut-short-2.1.vcf").stderr.decode())

    def test_czech_lines_about_a_contact_fit_a_woman_as_well_as_a_man(self):
        env = {k: v for k, v in os.environ.items() if k not in ("LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE")}
        env["LANG"] = "cs_CZ.UTF-8"
        write_records(self.datafile, [record("Jana", "Nová", "")])
        card = "BEGIN:VCARD\nVERSION:3.0\nN:{};{};;;\nEND:VCARD\n"
        self.card_file("cards.vcf", card.format("Nová", "Jana") +
                       "".join(card.format(f"Nový{i}", "Jan") for i in range(9)) +
                       card.format("Dvořáková", "Eva") * 2)
        result = self.run_tool("import", "cards.vcf", env=env)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.decode().splitlines()[:3], [
            "adresar-vcard: cards.vcf:1: kontakt Jana Nová: už v adresáři je, vynechán",
            "adresar-vcard: cards.vcf:41: kontakt Eva Dvořáková nebyl importován: adresář už obsahuje deset kontaktů",
            "adresar-vcard: cards.vcf:45: kontakt Eva Dvořáková: totéž co cards.vcf:41, vynechán"])

    def test_sync_speaks_czech_too_and_escapes_the_names_of_cards(self):
        env = {k: v for k, v in os.environ.items() if k not in ("LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE")}
        env["LANG"] = "cs_CZ.UTF-8"
        sync = lambda: self.run_tool("sync", "--vdir", "kontakty", env=env)
        write_records(self.datafile, [record("Jan", "", "")])
        (self.dir / "kontakty").mkdir()
        result = self.while_another_sync_runs(sync)
        self.assertEqual(result.returncode, 75)
        self.assertEqual(result.stderr.decode(), "adresar-vcard: adresy.dat: právě běží jiná synchronizace; zůstal, "
                                                 "jak byl, zkuste to později\n")

        self.card_file("kontakty/nová\x1b[2J.vcf", "BEGIN:VCARD\nVERSION:3.0\nUID:eva\nN:Nová;Eva;;;\nEND:VCARD\n")
        result = sync()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.decode().splitlines(), [
            "adresar-vcard: složka neobsahuje víc kontaktů, než kolik jich adresář pojme (deset): adresář je jejím "
            "zrcadlem. Nové vizitky přijdou do adresáře a odebrání zde vizitku smaže",
            "adresar-vcard: nová\\x1B[2J.vcf: nová na serveru; přidána",
            "adresar-vcard: adresy.dat: přidáno 1, změněno 0, odebráno 0; kontakty: zapsáno 1, upraveno 0, smazáno 0"])

        for card in (self.dir / "kontakty").glob("*.vcf"):
            card.unlink()
        result = sync()
        self.assertEqual(result.returncode, 1)
        message = result.stderr.decode()
        self.assertEqual(message.count("\n"), 1)
        self.assertTrue(message.startswith("adresar-vcard: adresy.dat: složka neobsahuje žádnou vizitku, ačkoli byla "
                                           "synchronizována (synchronizovaných vizitek: 2); nic nebylo změněno. "
                                           "--force by odebral kontakty těchto vizitek, které ze složky zmizely: "),
                        message)
        self.assertIn("nová\\x1B[2J.vcf. Chcete-li je zachovat, vraťte nejdřív vizitky složky ze serveru", message)
        self.assertIn("smažte kontakty/.adresar-sync a kontakty/.adresar-sync.previous a synchronizujte znovu", message)
        self.assertEqual(read_records(self.datafile), [record("Jan", "", ""), record("Eva", "Nová", "")])


class ExportsEveryReaderTakes(ToolTest):
    def test_vobject_reads_an_export_of_every_byte_and_the_round_trip_keeps_it(self):
        every_byte = bytes(range(0, 256))
        records = [(every_byte[i:i + 20], every_byte[i + 20:i + 40], every_byte[i + 40:i + 55])
                   for i in range(0, 256, 55)]
        write_records(self.datafile, records)
        for version in ("3.0", "4.0"):
            with self.subTest(version=version):
                exported = self.run_tool("export", "--vcard", version, "-o", "out.vcf")
                self.assertEqual(exported.returncode, 0, exported.stderr)
                data = (self.dir / "out.vcf").read_bytes()
                self.assertNotIn(b"\r", data.replace(b"\r\n", b""))
                self.assertFalse(any(b < 0x20 and b not in (0x09, 0x0A, 0x0D) or b == 0x7F for b in data))
                cards = list(vobject.readComponents(data.decode("utf-8")))
                self.assertEqual(len(cards), len(records))
                self.assertEqual(cards[0].n.value.given, "␀␁␂␃␄␅␆␇␈\t\n␋␌␍␎␏␐␑␒␓")
                imported = self.run_tool("import", "--replace", "--into", "copy.dat", "out.vcf")
                self.assertEqual(imported.returncode, 0, imported.stderr)
                self.assertEqual(read_records(self.dir / "copy.dat"), records)


if __name__ == "__main__":
    unittest.main()
