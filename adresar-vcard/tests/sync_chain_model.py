"""A stateful randomized test of the whole chain as a user runs it: the
window's edits in adresy.dat, the timer's run of the shipped service, the
desktop's folder and vdirsyncer with the shipped configuration, a real
server, and a phone: a second folder with a vdirsyncer of its own, its cards
written as phones write them and edited field by field.

Each run starts from nothing, the two sides add contacts and settle; then
each round makes random edits on both sides with timer runs between and
during them (the phone in a thread of its own while the desktop's run is
under way), kills adresar-vcard or vdirsyncer with SIGKILL at random moments,
lets the sides settle (quiet rounds of the timer and the phone's
vdirsyncer) and checks what both sides hold against the model's
expectation, expected(), which holds the rules in one place.

    ADRESAR_SYNC_SERVER    radicale (the default) or xandikos
    ADRESAR_CHAIN_SEED     the first run's seed (the next runs take the next
                           ones); an even seed's folder is the book's mirror,
                           an odd one's larger than the book
    ADRESAR_CHAIN_RUNS     how many runs (2)
    ADRESAR_CHAIN_ROUNDS   rounds a run after the first settling (3)
    ADRESAR_CHAIN_MINUTES  runs for that long instead (scripts/stress chain)

A seed fixes the operations; where two sides run at once, the moments they
meet are the machine's. On a failure the report names the seed and the
round, and prints the operations so far and what each side holds."""

import collections
import dataclasses
import fcntl
import os
import pathlib
import random
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import servers
from tool_test import read_records, record, write_records

TOOL = os.environ["ADRESAR_VCARD"]
KIND = os.environ.get("ADRESAR_SYNC_SERVER", "radicale")
SEED = int(os.environ.get("ADRESAR_CHAIN_SEED", "34"))
RUNS = int(os.environ.get("ADRESAR_CHAIN_RUNS", "2"))
ROUNDS = int(os.environ.get("ADRESAR_CHAIN_ROUNDS", "3"))
MINUTES = float(os.environ.get("ADRESAR_CHAIN_MINUTES", "0"))
SHIPPED = pathlib.Path(__file__).resolve().parent.parent / "sync"
VDIRSYNCER = "/usr/bin/vdirsyncer"
PYTHON = "/usr/bin/python3"
ROOM = 10  # records in the book
# A program's timeout, which only ends a hang.
HANG = 300  # seconds

GIVEN = ["Jan", "Eva", "Petr", "Jana", "Karel", "Lenka", "Ota", "Hana", "Jiří", "Božena", "Řehoř", "Šárka"]
FAMILY = ["Novák", "Malá", "Svoboda", "Dvořák", "Černá", "Procházka", "Kučerová", "Veselý", "Horák", "Němcová"]
NOTES = ["Soused", "Z práce, druhé patro", "Volat večer", "Chata"]


# What a contact is to the model: the three texts a record holds, and what
# only its card holds. The phone's TEL is the preferred one; tels are the others.
@dataclasses.dataclass(frozen=True)
class Contact:
    uid: str
    given: str
    family: str
    tel: str
    tels: tuple = ()
    emails: tuple = ()
    note: str = ""

    def texts(self):
        return (self.given, self.family, self.tel)

    def props(self):
        return (self.tels, self.emails, self.note)

    def changed(self, **fields):
        return dataclasses.replace(self, **fields)

    def __str__(self):
        extra = "".join(f" {name}={value}" for name, value in
                        (("tels", self.tels), ("emails", self.emails), ("note", self.note)) if value)
        return f"{self.given} {self.family} {self.tel} [{self.uid[:12] or 'new'}]{extra}"


# --- Cards as a phone reads and writes them --------------------------------

def unfold(text):
    lines = []
    for line in re.split(r"\r\n|\r|\n", text):
        if line[:1] in (" ", "\t") and lines:
            lines[-1] += line[1:]
        elif line:
            lines.append(line)
    return lines


def content_line(line):
    """group, NAME, parameters (upper-cased words), value."""
    quoted, colon = False, len(line)
    for i, character in enumerate(line):
        if character == '"':
            quoted = not quoted
        elif character == ":" and not quoted:
            colon = i
            break
    head, value = line[:colon], line[colon + 1:]
    name, *params = head.split(";")
    group, _, name = name.rpartition(".")
    words = set()
    for param in params:
        key, _, values = param.partition("=")
        if key.upper() == "PREF":
            words.add("PREF")
        words.update(v.strip('"').upper() for v in (values.split(",") if values else [key]))
    return group, name.upper(), words, value


def unescape(value):
    return re.sub(r"\\(.)", lambda m: "\n" if m[1] in "nN" else m[1], value)


def escape(value):
    return re.sub(r"([\\,;])", r"\\\1", value).replace("\n", "\\n")


def bare_uid(uid):
    return uid[len("urn:uuid:"):] if uid.lower().startswith("urn:uuid:") else uid


class Card:
    """A card read the way a phone app reads it: what it shows, and the lines
    it does not know, which it writes back as they were."""

    KNOWN = {"BEGIN", "END", "VERSION", "N", "FN", "TEL", "EMAIL", "NOTE", "UID", "X-ABLABEL"}

    def __init__(self, text):
        self.version, self.uid, given, family, note = "3.0", "", "", "", ""
        tels, emails, self.unknown = [], [], []
        for line in unfold(text):
            group, name, words, value = content_line(line)
            if name == "VERSION":
                self.version = value
            elif name == "UID":
                self.uid = bare_uid(value)
            elif name == "N":
                parts = re.split(r"(?<!\\);", value) + ["", ""]
                family, given = unescape(parts[0]), unescape(parts[1])
            elif name == "TEL":
                tels.append((words, unescape(value)))
            elif name == "EMAIL":
                emails.append(unescape(value))
            elif name == "NOTE":
                note = unescape(value)
            elif name not in self.KNOWN:
                self.unknown.append(line)
        # As the tool takes it: the preferred phone, else a cell number, else the first.
        main = next((t for t in tels if "PREF" in t[0]), None) or next((t for t in tels if "CELL" in t[0]),
                                                                       None) or (tels[0] if tels else None)
        others = list(tels)
        if main:
            others.remove(main)
        self.contact = Contact(self.uid, given, family, main[1] if main else "",
                               tuple(sorted(v for _, v in others)), tuple(sorted(emails)), note)

    def text(self, contact):
        """The card with the contact's values, as the phone writes it: CRLF,
        labelled items, its own order; vCard 4.0 where the card was one."""
        c = contact
        lines = ["BEGIN:VCARD", f"VERSION:{self.version}", f"N:{escape(c.family)};{escape(c.given)};;;",
                 f"FN:{escape((c.given + ' ' + c.family).strip())}"]
        if self.version == "4.0":
            lines.append(f"TEL;TYPE=cell;PREF=1:{c.tel}")
            lines += [f"TEL;TYPE=home:{t}" for t in c.tels]
            lines += [f"EMAIL;TYPE=home:{e}" for e in c.emails]
        else:
            items = [("TEL;type=CELL;type=VOICE;type=pref", c.tel, "Mobile")]
            items += [("TEL;type=HOME;type=VOICE", t, "Home") for t in c.tels]
            items += [("EMAIL;type=INTERNET", e, "Home") for e in c.emails]
            for n, (head, value, label) in enumerate(items, 1):
                lines += [f"item{n}.{head}:{value}", f"item{n}.X-ABLabel:_$!<{label}>!$_"]
        if c.note:
            lines.append(f"NOTE:{escape(c.note)}")
        lines += self.unknown
        lines.append(f"UID:urn:uuid:{c.uid}" if self.version == "4.0" else f"UID:{c.uid}")
        lines.append("END:VCARD")
        return "\r\n".join(lines) + "\r\n"


def by_uid(contacts, where):
    """{uid: Contact}, and a line for each UID held twice."""
    held, twice = {}, []
    for contact in contacts:
        if contact.uid in held:
            twice.append(f"doubled: two cards with the UID {contact.uid} in {where}: {held[contact.uid]}; {contact}")
        held[contact.uid] = contact
    return held, twice


def folder_contacts(folder):
    """{uid: Contact} of a folder's cards, {uid: file name}, and a line for each UID held twice."""
    paths = sorted(folder.glob("*.vcf"))
    cards = [Card(path.read_text(errors="replace")) for path in paths]
    contacts, twice = by_uid([card.contact for card in cards], folder.name)
    return contacts, {card.uid: path.name for card, path in zip(cards, paths)}, twice


# --- The desktop: the shipped files, the timer's run, the window -----------

def shipped_config(home, url, username, password_file):
    """The shipped vdirsyncer configuration with only the server, the user,
    the password's source and the home's paths put in; the conflict line as
    it is, but for the tool's path."""
    config = (SHIPPED / "vdirsyncer.config").read_text()
    substitutions = {
        "url": f'"{url}"',
        "username": f'"{username}"',
        "password.fetch": f'["command", "cat", "{password_file}"]',
    }
    for key, value in substitutions.items():
        config, found = re.subn(rf"(?m)^{re.escape(key)} = .*$", lambda _, v=value: f"{key} = {v}", config)
        assert found == 1, f"the shipped configuration has no single {key} line"
    for key in ("status_path", "path"):
        config, found = re.subn(rf'(?m)^({key} = ")~/', lambda m: m[1] + f"{home}/", config)
        assert found == 1, f"the shipped configuration has no single {key} in the home"
    # The command names the installed tool, by its path or as PATH finds it.
    config = re.sub(r"(?m)^(conflict_resolution = .*)$",
                    lambda m: m[1].replace('"/usr/bin/adresar-vcard"', f'"{TOOL}"').replace('"adresar-vcard"', f'"{TOOL}"'),
                    config)
    return config


class Unit:
    """adresar-sync.service as systemd runs it: its ExecStart lines in order,
    each with %h put in and the built tool for /usr/bin/adresar-vcard, a
    run ending at the first line whose status is not a success."""

    def __init__(self, home):
        unit = (SHIPPED / "adresar-sync.service").read_text()

        def settings(key):
            return [v.strip().replace("%h", str(home)).replace("%%", "%")
                    for v in re.findall(rf"(?m)^{key}=(.*)$", unit)]

        self.commands = []
        for line in settings("ExecStart"):
            # "-" before the program: its failure does not end the run.
            ignore = line.startswith("-")
            argv = shlex.split(line.lstrip("-@:+!"))
            if argv[0] == "/usr/bin/adresar-vcard":
                argv[0] = TOOL
            self.commands.append((argv, ignore))
        assert self.commands, "the service has no ExecStart"
        self.success = {0} | {int(code) for line in settings("SuccessExitStatus") for code in line.split()}
        self.directory = pathlib.Path((settings("WorkingDirectory") or [str(home)])[0])
        self.environment = dict(word.split("=", 1) for line in settings("Environment") for word in shlex.split(line))


class Desktop:
    def __init__(self, root, url, server):
        self.home = root / "home"
        (self.home / ".config/adresar").mkdir(parents=True)
        (self.home / "password").write_text(server.password)
        self.config = self.home / ".config/adresar/vdirsyncer.config"
        self.config.write_text(shipped_config(self.home, url, server.username, self.home / "password"))
        self.vdir = pathlib.Path(re.search(r'(?m)^path = "(.*)"$', self.config.read_text())[1])
        self.vdir.mkdir(parents=True)
        self.unit = Unit(self.home)
        # The window started from the menu: adresy.dat in the home, where the service runs.
        self.datafile = self.unit.directory / "adresy.dat"
        self.env = {**os.environ, "HOME": str(self.home), **self.unit.environment}
        # "Nový adresář" before the first sync, as a new user's window does.
        write_records(self.datafile, [])
        subprocess.run([VDIRSYNCER, "--config", str(self.config), "discover"], env=self.env, check=True,
                       capture_output=True, timeout=HANG)
        self.durations = {}  # how long each of the run's lines took last, for the kills' moments

    def timer_run(self, kill=None):
        """One start of the service. kill: (line, fraction) kills that line's
        process group with SIGKILL at that fraction of the line's usual time.
        The lines run, each (program, status, stderr); None for a kill."""
        done = []
        for index, (argv, ignore) in enumerate(self.unit.commands):
            started = time.monotonic()
            process = subprocess.Popen(argv, cwd=self.unit.directory, env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            killed = False
            if kill and kill[0] == index:
                try:
                    process.wait(kill[1] * self.durations.get(index, 0.5))
                except subprocess.TimeoutExpired:
                    # The unit's whole control group, as systemd stops it: vdirsyncer's conflict command too.
                    os.killpg(process.pid, signal.SIGKILL)
                    killed = True
            _, stderr = process.communicate(timeout=HANG)
            if not killed:
                self.durations[index] = time.monotonic() - started
            name = pathlib.Path(argv[0]).name
            done.append((name, None if killed else process.returncode, stderr.decode(errors="replace")))
            if killed or (process.returncode not in self.unit.success and not ignore):
                break
        return done


BOOK_LOCK = struct.Struct("hhqqi4x")  # struct flock


def change_book(datafile, change):
    """The window's "Uložit": under the lock the window takes (an open file
    description lock on all of adresy.dat), the list read, changed by
    change(records) and written by rename, as the window saves. A rename
    over a file another saver renamed meanwhile starts over."""
    while True:
        fd = os.open(datafile, os.O_RDWR)
        try:
            fcntl.fcntl(fd, fcntl.F_OFD_SETLKW, BOOK_LOCK.pack(fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
            if os.fstat(fd).st_ino != os.stat(datafile).st_ino:
                continue
            records = read_records(datafile)
            changed = change(list(records))
            if changed is not None:
                new = datafile.with_name(datafile.name + ".okno")
                write_records(new, changed)
                os.replace(new, datafile)
            return records, changed
        finally:
            os.close(fd)


# --- The phone --------------------------------------------------------------

RESOLVER = """import re, shutil, sys
# The phone's conflict policy: the server's card wins, as phone apps do; the
# card's UID is written down for the model.
log, ours, theirs = sys.argv[1:4]
uid = re.search(r"(?mi)^UID:(?:urn:uuid:)?(.*?)\\r?$", open(ours, encoding="utf-8", errors="replace").read())
with open(log, "a") as out:
    out.write((uid[1] if uid else "") + "\\n")
shutil.copyfile(theirs, ours)
"""


class Phone:
    """A phone app's address book: its own folder, synced by its own
    vdirsyncer, on which a card changed on both sides goes to the server's
    version (written down, so the model knows which edits the phone gave up)."""

    def __init__(self, root, url, server):
        self.root = root / "phone"
        self.vdir = self.root / "cards"
        self.vdir.mkdir(parents=True)
        (self.root / "password").write_text(server.password)
        (self.root / "resolve.py").write_text(RESOLVER)
        self.conflicts = self.root / "conflicts"
        self.conflicts.write_text("")
        self.config = self.root / "vdirsyncer.conf"
        self.config.write_text(server.vdirsyncer_config(
            url, self.vdir, self.root / "status", self.root / "password",
            f'["command", "{PYTHON}", "{self.root / "resolve.py"}", "{self.conflicts}"]'))
        self.env = {**os.environ, "TMPDIR": str(self.root)}
        subprocess.run([VDIRSYNCER, "-c", str(self.config), "discover"], env=self.env, check=True,
                       capture_output=True, timeout=HANG)

    def vsync(self):
        """The phone's sync: its status, and the UIDs of the cards it gave up to the server's."""
        done = subprocess.run([VDIRSYNCER, "-c", str(self.config), "sync"], env=self.env, capture_output=True,
                              timeout=HANG)
        conflicts = {line for line in self.conflicts.read_text().splitlines() if line}
        self.conflicts.write_text("")
        return done.returncode, done.stderr.decode(errors="replace"), conflicts

    def cards(self):
        contacts, names, _ = folder_contacts(self.vdir)
        return contacts, names

    def write(self, name, text):
        new = self.vdir / (name + ".new")
        new.write_bytes(text.encode())
        os.replace(new, self.vdir / name)


# --- The model ----------------------------------------------------------------

# The invariants, as the report names them.
LOST = "deleted though no side deleted it"
EDIT = "an edit not on both sides"
BOTH = "a value changed on both sides lost"
LEFT = "a removal from a selection deleted its card"
PROPS = "a property of the phone's lost"
DOUBLED = "doubled"
KEPT = "a card no side made or kept"
ROOMY = "the book over its room"
BOOK = "the book and its folder differ"
INTO = "into the book though the rules keep it out"
OUT = "missing from the book"
SETTLED = "the sides not settled"


@dataclasses.dataclass
class Expect:
    """One contact the server must (or may) hold after the sides settle."""
    why: str
    contact: Contact      # its values; uid "" where the desktop wrote its card
    must: bool = True
    book: str = "in"      # in the book: "in", "out" or "maybe"
    props: bool = True    # the card's other properties checked
    alternative: tuple = None  # other texts the card may have instead (a case the rules leave open)
    missing: str = LOST   # the invariant a card missing breaks


def expected(baseline, in_book, phone, desktop, mode):
    """What the server and the book hold once the sides settle: the rules.

    baseline: {uid: Contact} both sides held at the round's start, in_book:
    the uids the book held then. phone: {uid: {field: value}}, each phone
    edit that reached the server (field "deleted" for a deletion, "new" for
    a card it added, with the Contact; "seen": {field: value} the field's
    value before the phone's first edit of it). desktop: {uid: ("edit", field,
    value) or ("remove",)} for the window's edits of a contact as the round
    found it, and {"": [Contact...]} for its additions. mode: "mirror" (the
    folder held no more than ROOM contacts all round), "selection" (more,
    all round) or "crossing" (both, where the rules are left loose)."""
    expects, splits = [], []
    for uid, base in baseline.items():
        seen = phone.get(uid, {}).get("seen", {})
        changes = {k: v for k, v in phone.get(uid, {}).items() if k not in ("deleted", "seen")}
        phone_changed = bool(changes)
        on_phone = base.changed(**changes)
        action = desktop.get(uid)
        if "deleted" in phone.get(uid, {}):
            if action and action[0] == "edit":
                # Deleted on the phone, edited in the window: the rules say
                # nothing; either may win, but once at the most.
                expects.append(Expect("deleted on the phone, edited in the window", base, must=False, book="maybe",
                                      props=False, alternative=base.changed(**{action[1]: action[2]}).texts()))
            # Rule 4: a card deleted on the phone removes its contact from the book.
            continue
        if action == ("remove",):
            if mode == "mirror":
                # Rule 4: removed in the book while changed on the phone, it
                # comes back; rule 3: else the removal deletes the card.
                if phone_changed:
                    expects.append(Expect("removed in the window, changed on the phone: comes back", on_phone))
            elif mode == "selection":
                # Rule 3: a removal leaves the card on the server, out of the book.
                expects.append(Expect("removed in the window from a selection: the card stays", on_phone,
                                      book="maybe" if phone_changed else "out", missing=LEFT))
            else:
                expects.append(Expect("removed in the window", on_phone, must=phone_changed, book="maybe"))
            continue
        if action:
            _, field, value = action
            if seen.get(field) == value:
                # The phone changed the field after it had the window's edit: one after the other.
                expects.append(Expect(f"edited: {field} in the window, then on the phone", on_phone))
            elif changes.get(field, value) == value:
                # Rule 2: a field changed on one side only, or the same way on
                # both, is taken; the card keeps every property of the phone's.
                expects.append(Expect(f"edited: {field} in the window", on_phone.changed(**{field: value})))
            else:
                # Rule 2: changed differently on both sides: the card keeps the
                # phone's value, the book gains the window's as a contact of its own.
                splits.append(Expect(f"{field} changed on both sides: the phone's", on_phone))
                expects.append(Expect(f"{field} changed on both sides: the window's",
                                      base.changed(uid="", tels=(), emails=(), note="", **{field: value}),
                                      props=False, missing=BOTH))
            continue
        # Rule 4: a card changed on the phone is followed by the book. Rule
        # 3: a card the book does not hold stays out of a selection.
        if uid in in_book:
            book = "in"
        else:
            book = "out" if mode == "selection" else "maybe"
        expects.append(Expect("kept" + (", changed on the phone" if phone_changed else ""), on_phone, book=book))
    for uid, changes in phone.items():
        if "new" in changes and "deleted" not in changes:
            # Rule 3: a new card comes into a mirror, not into a selection.
            book = {"mirror": "in", "selection": "out"}.get(mode, "maybe")
            edits = {k: v for k, v in changes.items() if k not in ("new", "seen")}
            expects.append(Expect("added on the phone", changes["new"].changed(**edits), book=book))
    for contact in desktop.get("", []):
        # Rule 3: the window's additions get cards, whatever the folder's kind.
        expects.append(Expect("added in the window", contact, props=False))
    # The phone's half of a split needs a place in the book of its own.
    held = sum(1 for e in expects if e.book == "in")
    for split in splits:
        split.book = "in" if held + len(splits) <= ROOM else "maybe"
    return expects + splits


def mode_of(baseline, phone, desktop):
    """Whether the folder stayed the book's mirror all round, a selection, or crossed."""
    actions = {uid: a for uid, a in desktop.items() if uid}
    splits = sum(a[0] == "edit" and phone.get(uid, {}).get(a[1], a[2]) != a[2] != phone.get(uid, {}).get(
        "seen", {}).get(a[1]) for uid, a in actions.items())
    most = len(baseline) + sum("new" in c for c in phone.values()) + len(desktop.get("", [])) + splits
    least = (len(baseline) - sum("deleted" in c for c in phone.values())
             - sum(a[0] == "remove" for a in actions.values()))
    return "mirror" if most <= ROOM else "selection" if least > ROOM else "crossing"


def check(expects, server, desktop_folder, phone_folder, records):
    """What the settled sides break of the expectation: (invariant, details) each."""
    problems = []
    cards = dict(server)
    by_texts = {}
    for uid, c in server.items():
        by_texts.setdefault(c.texts(), []).append(uid)
    for texts, uids in by_texts.items():
        if len(uids) > 1:
            problems.append((DOUBLED, f"{len(uids)} cards of {' '.join(texts)}"))
    found = []
    for e in sorted(expects, key=lambda e: not e.contact.uid):  # those with a UID first
        uid = e.contact.uid if e.contact.uid in cards else None
        if uid is None:
            for texts in (e.contact.texts(), e.alternative):
                uid = uid or next((u for u in by_texts.get(texts, []) if u in cards), None)
        if uid is None:
            if e.must:
                problems.append((e.missing, f"{e.contact} ({e.why})"))
            continue
        card = cards.pop(uid)
        found.append((e, card))
        if e.alternative is None and card.texts() != e.contact.texts():
            problems.append((EDIT, f"{card}, expected {e.contact} ({e.why})"))
        if e.props and card.props() != e.contact.props():
            problems.append((PROPS, f"{card}, expected {e.contact} ({e.why})"))
    # A card left over that shares the name or the phone of a contact expected: one person twice.
    names = {e.contact.texts()[:2] for e in expects} | {e.contact.tel for e in expects}
    for card in cards.values():
        problems.append((DOUBLED if card.texts()[:2] in names or card.tel in names else KEPT, str(card)))
    book = [tuple(text.decode("cp1250") for text in r) for r in records]
    if len(book) > ROOM:
        problems.append((ROOMY, f"{len(book)} records"))
    if len(set(book)) != len(book):
        problems.append((DOUBLED, "a record twice in the book"))
    folder_texts = {c.texts() for c in server.values()}
    for r in book:
        if r not in folder_texts:
            problems.append((BOOK, f"in the book, not on the server: {' '.join(r)}"))
    for e, card in found:
        if e.book == "in" and card.texts() not in book:
            problems.append((OUT, f"{card} ({e.why})"))
        if e.book == "out" and card.texts() in book:
            problems.append((INTO, f"{card} ({e.why})"))
    for name, folder in (("the desktop's folder", desktop_folder), ("the phone", phone_folder)):
        if folder != server:
            differ = sorted(set(folder.items()) ^ set(server.items()), key=str)
            problems.append((SETTLED, f"{name} differs from the server: " + "; ".join(
                f"{'folder' if item in folder.items() else 'server'}: {item[1]}" for item in differ)))
    return problems


class Chain:
    """One run: a fresh book on the server, a desktop and a phone, rounds of
    random operations, the model, and the figures."""

    def __init__(self, server, root, seed, figures):
        self.seed, self.rng, self.figures = seed, random.Random(seed), figures
        self.large = seed % 2 == 1  # odd seeds: a phone book larger than the book
        self.server = server
        self.book_name = f"chain-{seed}-{time.monotonic_ns()}"
        url = server.make_book(self.book_name)
        self.root = root / str(seed)
        self.desktop = Desktop(self.root, url, server)
        self.phone = Phone(self.root, url, server)
        self.log, self.log_lock, self.started = [], threading.Lock(), time.monotonic()
        self.names = 0
        self.round = 0
        self.baseline, self.in_book = {}, set()

    # The operations' journal, for the report.
    def note(self, side, text):
        with self.log_lock:
            self.log.append(f"{time.monotonic() - self.started:7.2f}s r{self.round} {side}: {text}")

    def unique(self, rng):
        self.names += 1
        return f"{rng.choice(FAMILY)}{self.names}"

    def new_phone(self, rng):
        self.names += 1
        return f"6{self.seed % 100:02}{self.names:06}"

    def new_contact(self, rng, uid=""):
        return Contact(uid, rng.choice(GIVEN), self.unique(rng), self.new_phone(rng))

    # --- the phone's steps (its thread) -------------------------------------
    def phone_step(self, rng, kind, wanted=None):
        cards, names = self.phone.cards()
        pending = self.phone_pending
        # The round's cards: what it started from and the phone's own new ones.
        alive = [u for u in sorted(cards) if (u in self.baseline or "new" in pending.get(u, {}))
                 and "deleted" not in pending.get(u, {})]
        if kind == "add":
            uid = "%08x-%04x-4%03x-a%03x-%012x" % tuple(rng.getrandbits(b) for b in (32, 16, 12, 12, 48))
            contact = self.new_contact(rng, uid)
            if rng.random() < 0.5:
                contact = contact.changed(emails=(f"{contact.family.lower()}@localhost",))
            card = Card(f"BEGIN:VCARD\r\nVERSION:{'4.0' if rng.random() < 0.15 else '3.0'}\r\nEND:VCARD\r\n")
            name = "%016x.vcf" % rng.getrandbits(64)  # phones name files otherwise than by the UID
            self.phone.write(name, card.text(contact))
            pending.setdefault(uid, {})["new"] = contact
            self.figures["phone edits"] += 1
            self.note("phone", f"adds {contact}")
            return
        if wanted is not None:
            if wanted[0] not in alive:
                self.note("phone", f"skips the same change of {wanted[0][:12]}: gone")
                return
            uid = wanted[0]
        elif not alive:
            return
        else:
            uid = rng.choice(alive)
        path = self.phone.vdir / names[uid]
        card = Card(path.read_text(errors="replace"))
        old = card.contact
        if kind == "delete":
            if len(alive) <= 2 or not self.may_delete(uid):
                return
            path.unlink()
            pending.setdefault(uid, {})["deleted"] = True
            self.figures["phone edits"] += 1
            self.note("phone", f"deletes {old}")
            return
        if wanted is not None:
            field, value = wanted[1], wanted[2]
        elif kind == "name":
            field = rng.choice(["given", "family"])
            value = rng.choice([g for g in GIVEN if g != old.given]) if field == "given" else self.unique(rng)
        elif kind == "tel":
            field, value = "tel", self.new_phone(rng)
        elif kind == "tels":
            tels = list(old.tels)
            if tels and rng.random() < 0.4:
                tels.remove(rng.choice(tels))
            elif tels and rng.random() < 0.5:
                tels[rng.randrange(len(tels))] = self.new_phone(rng)
            else:
                tels.append(self.new_phone(rng))
            field, value = "tels", tuple(sorted(tels))
        elif kind == "emails":
            emails = list(old.emails)
            if emails and rng.random() < 0.4:
                emails.remove(rng.choice(emails))
            else:
                emails.append(f"{old.family.lower()}{rng.randrange(100)}@localhost")
            field, value = "emails", tuple(sorted(emails))
        else:
            field, value = "note", rng.choice([n for n in NOTES + [""] if n != old.note])
        if getattr(old, field) == value:
            return
        self.phone.write(names[uid], card.text(old.changed(**{field: value})))
        pending.setdefault(uid, {})[field] = value
        # What the phone showed before its first edit of the field: the
        # round's value, or the window's where the phone had it already.
        pending[uid].setdefault("seen", {}).setdefault(field, getattr(old, field))
        self.figures["phone edits"] += 1
        self.note("phone", f"{field} of {old}: {getattr(old, field)!r} -> {value!r}")

    def phone_sync(self):
        status, stderr, conflicts = self.phone.vsync()
        self.figures["phone syncs"] += 1
        back, _ = self.phone.cards()
        for uid in sorted(self.phone_pending):
            changes = self.phone_pending[uid]
            if uid in conflicts or ("deleted" in changes and uid in back):
                # The phone gave its edit up to the server's card: no longer the phone's to keep.
                self.note("phone", f"gives up {sorted(changes)} of {uid[:12]} to the server's card")
                self.figures["edits the phone gave up"] += 1
                del self.phone_pending[uid]
            elif status == 0:
                done = self.phone_done.setdefault(uid, {})
                seen = {**changes.pop("seen", {}), **done.get("seen", {})}
                done.update(changes, **({"seen": seen} if seen else {}))
                del self.phone_pending[uid]
        self.note("phone", f"vdirsyncer sync: {status}" + (f" {stderr.strip()[-300:]}" if status else ""))
        return status, stderr

    # --- the desktop's steps ------------------------------------------------
    def window(self, rng, kind, wanted=None):
        """An edit in the window: "Odebrat" and "Přidat" of the changed
        record, or either alone, then "Uložit"."""
        baseline_records = {self.baseline[u].texts(): u for u in self.in_book}
        outcome = {}

        def change(records):
            texts = [tuple(t.decode("cp1250") for t in r) for r in records]
            if kind == "add":
                if len(records) >= ROOM:
                    return None
                contact = self.new_contact(rng)
                outcome["add"] = contact
                return records + [record(*contact.texts())]
            # A contact as the round found it, not yet edited in the window.
            candidates = [t for t in texts if t in baseline_records and baseline_records[t] not in self.desktop_done]
            if wanted is not None:
                candidates = [t for t in candidates if baseline_records[t] == wanted[0]]
            if not candidates:
                return None
            old = rng.choice(sorted(candidates))
            uid = baseline_records[old]
            rest = [r for r, t in zip(records, texts) if t != old]
            if kind == "remove":
                if not self.may_delete(uid):
                    return None
                outcome[uid] = ("remove",)
                return rest
            if wanted is not None:
                field, value = wanted[1], wanted[2]
            else:
                field = rng.choice(["given", "family", "tel"])
                value = {"given": lambda: rng.choice([g for g in GIVEN if g != old[0]]),
                         "family": lambda: self.unique(rng), "tel": lambda: self.new_phone(rng)}[field]()
            edited = self.baseline[uid].changed(**{field: value})
            outcome[uid] = ("edit", field, value)
            return rest + [record(*edited.texts())]

        change_book(self.desktop.datafile, change)
        for uid, action in outcome.items():
            if uid == "add":
                self.desktop_done.setdefault("", []).append(action)
                self.note("window", f"adds {action}")
            else:
                self.desktop_done[uid] = action
                self.note("window", f"{' '.join(map(str, action))} of {self.baseline[uid]}")
            self.figures["window edits"] += 1

    def may_delete(self, uid):
        """Whether a round may delete one more: a run that would delete more
        than half of the linked cards is refused (the sync's guard, not the
        chain's rule), so the rounds stay below it."""
        with self.log_lock:
            linked = uid in self.in_book
            done = len([u for u in self.deletions if (u in self.in_book) == linked])
            if done >= (max(0, len(self.in_book) // 2 - 1) if linked else 2):
                return False
            self.deletions.append(uid)
            return True

    def timer(self, rng, settling=False):
        kill = None
        if not settling and rng.random() < 0.35:
            kill = (rng.randrange(len(self.desktop.unit.commands)), rng.uniform(0.05, 1.1))
        done = self.desktop.timer_run(kill)
        self.figures["timer runs"] += 1
        text = ", ".join(f"{name} {'killed' if status is None else status}" for name, status, _ in done)
        for name, status, _ in done:
            if status is None:
                self.figures[f"kills of {name}"] += 1
        self.note("timer", text + "".join(f"\n      {name}: {line}" for name, status, err in done
                                           for line in err.strip().splitlines()[-4:] if status is not None))
        failed = [(name, status, err) for name, status, err in done
                  if status is not None and status not in self.desktop.unit.success]
        return failed

    # --- a round --------------------------------------------------------------
    def plan(self, setup):
        """The round's steps for each side, from the seed."""
        rng = self.rng
        desktop, phone = [], []
        if setup:
            desktop += [("add",)] * (3 if self.large else 2)
            phone += [("add",)] * (12 if self.large else 4) + [("sync",)]
            return desktop, phone, False
        for _ in range(rng.randint(1, 3)):
            phone.append((rng.choice(["name", "tel", "tels", "emails", "note", "name", "tel", "delete", "add"]),))
        phone.insert(rng.randint(0, len(phone)), ("sync",))
        if rng.random() < 0.5:
            phone.append(("sync",))
        for _ in range(rng.randint(1, 2)):
            desktop.append((rng.choice(["edit", "edit", "edit", "remove", "add"]),))
        for _ in range(rng.randint(1, 2)):
            desktop.insert(rng.randint(0, len(desktop)), ("timer",))
        if rng.random() < 0.3 and self.in_book:
            # Both sides make one change the same way.
            uid = rng.choice(sorted(self.in_book))
            field = rng.choice(["given", "family", "tel"])
            value = {"given": rng.choice([g for g in GIVEN if g != self.baseline[uid].given]),
                     "family": self.unique(rng), "tel": self.new_phone(rng)}[field]
            phone.insert(rng.randint(0, len(phone)), ("same", (uid, field, value)))
            desktop.insert(rng.randint(0, len(desktop)), ("same", (uid, field, value)))
        return desktop, phone, rng.random() < 0.6

    def run_round(self, setup=False):
        self.phone_pending, self.phone_done, self.desktop_done, self.deletions = {}, {}, {}, []
        desktop_steps, phone_steps, together = self.plan(setup)
        # Each side its own stream of randomness, so that a thread's timing does not change the other's choices.
        desktop_rng, phone_rng = random.Random(self.rng.random()), random.Random(self.rng.random())

        def on_phone(step):
            if step[0] == "sync":
                self.phone_sync()
            else:
                self.phone_step(phone_rng, step[0], step[1] if step[0] == "same" else None)

        def on_desktop(step):
            if step[0] == "timer":
                self.timer(desktop_rng)
            else:
                self.window(desktop_rng, "edit" if step[0] == "same" else step[0],
                            step[1] if step[0] == "same" else None)

        if together:
            # The phone in a thread of its own, its steps landing during the desktop's.
            self.figures["rounds with both sides at once"] += 1
            errors = []

            def phone_side():
                try:
                    for step in phone_steps:
                        time.sleep(phone_rng.uniform(0, 0.4))
                        on_phone(step)
                except Exception as error:  # reported with the round
                    errors.append(error)

            thread = threading.Thread(target=phone_side)
            thread.start()
            try:
                for step in desktop_steps:
                    on_desktop(step)
            finally:
                thread.join()
            if errors:
                raise errors[0]
        else:
            # One side's step after the other's, each side's in its order.
            while desktop_steps or phone_steps:
                if phone_steps and self.rng.random() < len(phone_steps) / (len(phone_steps) + len(desktop_steps)):
                    on_phone(phone_steps.pop(0))
                else:
                    on_desktop(desktop_steps.pop(0))
        return self.settle()

    def settle(self):
        """Quiet rounds of the phone's vdirsyncer and the timer, then the checks."""
        problems = []
        for step in ("phone", "timer", "phone", "timer", "phone"):
            if step == "phone":
                status, stderr = self.phone_sync()
                if status != 0:
                    problems.append((SETTLED, f"the phone's vdirsyncer exited {status}: {stderr.strip()[-400:]}"))
            else:
                for name, status, err in self.timer(self.rng, settling=True):
                    problems.append((SETTLED, f"the timer's {name} exited {status}: {err.strip()[-400:]}"))
        mode = mode_of(self.baseline, self.phone_done, self.desktop_done)
        expects = expected(self.baseline, self.in_book, self.phone_done, self.desktop_done, mode)
        server, twice = by_uid([Card(text).contact for text in self.server.cards(self.book_name).values()],
                               "the server")
        desktop_folder, _, desktop_twice = folder_contacts(self.desktop.vdir)
        phone_folder, _, phone_twice = folder_contacts(self.phone.vdir)
        problems += twice + desktop_twice + phone_twice
        records = read_records(self.desktop.datafile)
        problems += check(expects, server, desktop_folder, phone_folder, records)
        self.note("model", f"settled; the folder is a {mode}; {len(server)} cards, {len(records)} in the book")
        # The next round starts from what both sides hold now.
        book = {tuple(t.decode("cp1250") for t in r) for r in records}
        self.baseline = server
        self.in_book = {u for u, c in server.items() if c.texts() in book}
        self.last = (server, records, mode)
        return problems

    def report(self, problems):
        server, records, mode = self.last
        lines = [f"seed {self.seed} ({KIND}, {'larger than the book' if self.large else 'a mirror'}), "
                 f"round {self.round} (the folder a {mode}): {len(problems)} broken",
                 *(f"{invariant}: {details}" for invariant, details in problems),
                 "operations:", *self.log, "the server holds:", *map(str, server.values()),
                 "the book holds:", *(" ".join(t.decode("cp1250") for t in r) for r in records),
                 f"reproduce: ADRESAR_SYNC_SERVER={KIND} ADRESAR_CHAIN_SEED={self.seed} ADRESAR_CHAIN_RUNS=1 "
                 f"ADRESAR_CHAIN_ROUNDS={self.round}"]
        return "\n  ".join(lines)

    def run(self, rounds):
        """The invariants broken in the first failing round, and the report; None if none."""
        self.round = 0
        problems = self.run_round(setup=True)
        self.figures["rounds"] += 1
        while not problems and self.round < rounds:
            self.round += 1
            problems = self.run_round()
            self.figures["rounds"] += 1
        return (sorted({invariant for invariant, _ in problems}), self.report(problems)) if problems else None


class ChainModel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for program in (servers.PROGRAMS[KIND], VDIRSYNCER):
            if not os.access(program, os.X_OK):
                raise unittest.SkipTest(f"{program} is not installed (scripts/test installs it)")
        cls.root = pathlib.Path(tempfile.mkdtemp(prefix="adresar-chain-"))
        # In this thread, which lives as long as the test: the server dies with the thread that started it.
        cls.server = servers.start(KIND, cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_random_edits_runs_and_kills_on_both_sides_lose_nothing(self):
        total = collections.Counter()
        until = time.monotonic() + MINUTES * 60
        failures, runs, started = [], 0, time.monotonic()
        while (time.monotonic() < until) if MINUTES else runs < RUNS:
            seed, run_started, figures = SEED + runs, time.monotonic(), collections.Counter()
            chain = Chain(self.server, self.root, seed, figures)
            failure = chain.run(ROUNDS)
            if failure:
                # The whole report for the first few; a long run's later ones by their seed alone.
                if len(failures) < 3:
                    print(failure[1], file=sys.stderr)
                failures.append(f"seed {seed}, round {chain.round}: {', '.join(failure[0])}")
            print(f"seed {seed}: {time.monotonic() - run_started:.0f} s, " + figures_line(figures)
                  + (f"; round {chain.round} broke: {', '.join(failure[0])}" if failure else ""), file=sys.stderr)
            shutil.rmtree(chain.root, ignore_errors=True)
            total.update(figures)
            runs += 1
        print(f"{KIND}: {runs} runs from seed {SEED} in {time.monotonic() - started:.0f} s: " + figures_line(total),
              file=sys.stderr)
        self.assertEqual(failures, [], f"the chain broke its rules; reproduce one with ADRESAR_SYNC_SERVER={KIND} "
                         "ADRESAR_CHAIN_SEED=SEED ADRESAR_CHAIN_RUNS=1 ADRESAR_CHAIN_ROUNDS=ROUND")


def figures_line(figures):
    return ", ".join(f"{figures[name]} {name}" for name in (
        "rounds", "rounds with both sides at once", "window edits", "phone edits", "timer runs",
        "kills of adresar-vcard", "kills of vdirsyncer", "phone syncs", "edits the phone gave up"))


if __name__ == "__main__":
    unittest.main()
