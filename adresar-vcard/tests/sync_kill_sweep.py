"""A sync killed at every system call in turn, by SIGKILL and by SIGTERM
(strace injects the signal), then run again, ends exactly where one
uninterrupted sync ends: the same records in the same order, the same cards
with the same bytes, and nothing of the sync's own left behind. So do the
other commands a user or the timer runs: a sync that takes a contact in, the
timer's check after a stopped sync, and vdirsyncer's conflict command. After
the kill and after the run again, the cache of the cards read holds of every
card whose file it names as it is now the hash of that card's bytes.

ADRESAR_VCARD names the tool. ADRESAR_SWEEP_EVERY=N kills at every Nth call
only (1, every call, by default)."""

import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

TOOL = os.environ.get("ADRESAR_VCARD", "adresar-vcard")
EVERY = int(os.environ.get("ADRESAR_SWEEP_EVERY", "1"))
# A sync's timeout, which only ends a hang: a sanitized build under strace on
# a loaded machine may take many times its usual time.
HANG = 600  # seconds
# A sanitized build's LeakSanitizer cannot run under ptrace, which strace is.
ENV = {**os.environ, "LC_ALL": "C.UTF-8", "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}


def record(first, last, phone):
    data = b""
    for text, size in ((first, 20), (last, 20), (phone, 15)):
        encoded = text.encode("cp1250")
        data += bytes([len(encoded)]) + encoded.ljust(size, b"\0")
    return data


def card(uid, first, last, phone, extra=""):
    return (f"BEGIN:VCARD\r\nVERSION:3.0\r\nUID:{uid}\r\nN:{last};{first};;;\r\nFN:{first} {last}\r\n"
            f"TEL:{phone}\r\n{extra}END:VCARD\r\n").encode()


class KillSweep(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="adresar-sweep-"))
        self.addCleanup(shutil.rmtree, self.dir)
        self.work = self.dir / "work"
        self.work.mkdir()
        (self.work / "vdir").mkdir()
        # Synced once: twins, and contacts on both sides.
        (self.work / "adresy.dat").write_bytes(b"".join([
            record("Jan", "Novák", "123"), record("Jan", "Novák", "123"), record("Jan", "Novák", "123"),
            record("Eva", "Malá", "555"), record("Petr", "Svoboda", "777"), record("Ota", "Dvořák", "4")]))
        self.sync()
        # Then changed on both sides, so that the next sync writes, deletes,
        # changes records, adds and removes them.
        cards = sorted((self.work / "vdir").glob("*.vcf"))
        texts = {path: path.read_bytes() for path in cards}
        eva = next(p for p in cards if b"Mal" in texts[p])
        petr = next(p for p in cards if b"Svoboda" in texts[p])
        jan = next(p for p in cards if b"Nov" in texts[p])
        eva.write_bytes(card("eva-phone", "Eva", "Malá", "556", "EMAIL:eva@localhost\r\n"))
        petr.unlink()
        jan.write_bytes(texts[jan].replace(b"END:VCARD", b"EMAIL:jan@localhost\r\nEND:VCARD"))
        (self.work / "vdir" / "phone-new.vcf").write_bytes(card("phone-new", "Karel", "Čapek", "9"))
        # One twin removed here, one added there: held three times still.
        (self.work / "vdir" / "phone-jan.vcf").write_bytes(card("phone-jan", "Jan", "Novák", "123"))
        (self.work / "adresy.dat").write_bytes(b"".join([
            record("Jan", "Novák", "123"), record("Jan", "Novák", "123"), record("Eva", "Malá", "555"),
            record("Petr", "Svoboda", "777"), record("Ota", "Dvořák", "4"), record("Zdeněk", "Nový", "1")]))
        self.start = self.dir / "start"
        shutil.copytree(self.work, self.start)

    def sync(self, *wrapper, command=("sync", "--vdir", "vdir")):
        return subprocess.run([*wrapper, TOOL, *command], cwd=self.work, env=ENV, capture_output=True, timeout=HANG)

    def restore(self):
        shutil.rmtree(self.work)
        shutil.copytree(self.start, self.work)

    def outcome(self, state=False):
        """The records, the cards, what of the sync's own is left over, and
        where `state`, the state and the conflict's files."""
        folder = self.work / "vdir"
        own = sorted(p.name for p in folder.iterdir() if p.name.startswith(".adresar-sync")
                     and p.name not in (".adresar-sync", ".adresar-sync.previous", ".adresar-sync.cache"))
        extra = {p.name: p.read_bytes() for p in [folder / ".adresar-sync", *self.work.glob("adresar_*")]} if state else {}
        return ((self.work / "adresy.dat").read_bytes(),
                {p.name: p.read_bytes() for p in folder.glob("*.vcf")}, own, extra)

    def assert_cache_truthful(self):
        """Every card the cache holds whose file is the one it names (its
        device, inode, size and times) has the hash the cache holds."""
        cache = self.work / "vdir" / ".adresar-sync.cache"
        if not cache.exists():
            return
        for line in cache.read_bytes().split(b"\n")[1:]:
            fields = line.split(b"\t")
            if len(fields) != 17:
                continue
            card = self.work / "vdir" / fields[0].decode()
            try:
                st = card.lstat()
            except FileNotFoundError:
                continue
            identity = [st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9,
                        st.st_ctime_ns // 10**9, st.st_ctime_ns % 10**9]
            if [int(f) for f in fields[1:8]] == identity:
                self.assertEqual(hashlib.sha256(card.read_bytes()).hexdigest()[:32], fields[8].decode(), card.name)

    def begin_again(self):
        """The work as setUp left it, for a scenario of its own."""
        shutil.rmtree(self.work)
        shutil.copytree(self.dir / "pristine", self.work)

    def take_setup(self):
        """A phone book of twelve, the book holding none: one is taken in."""
        self.begin_again()
        (self.work / "adresy.dat").write_bytes(b"")
        shutil.rmtree(self.work / "vdir")
        (self.work / "vdir").mkdir()
        for i in range(12):
            (self.work / "vdir" / f"big-{i:02}.vcf").write_bytes(card(f"big-{i:02}", "Jméno", f"Příjmení{i:02}", str(i)))
        self.assertEqual(self.sync().returncode, 0)
        return ("sync", "--vdir", "vdir", "--take", "jmeno prijmeni07"), False

    def check_setup(self):
        """A sync killed as it deleted a card, which waits set aside for the
        timer's check to put it back."""
        self.begin_again()
        self.sync()
        aside = self.work / "vdir" / ".adresar-sync.d" / "aside"
        aside.mkdir(mode=0o700, parents=True)
        aside.parent.chmod(0o700)
        name = sorted((self.work / "vdir").glob("*.vcf"))[0].name
        os.rename(self.work / "vdir" / name, aside / name)
        return ("sync", "--vdir", "vdir", "--check"), False

    def resolve_setup(self):
        """An update of the sync's that vdirsyncer meets changed on the server too."""
        self.begin_again()
        self.sync()
        book = self.work / "adresy.dat"
        book.write_bytes(book.read_bytes().replace(record("Zdeněk", "Nový", "1"), record("Zdeněk", "Nový", "2")))
        self.assertEqual(self.sync().returncode, 0)
        [updated] = [p for p in (self.work / "vdir").glob("*.vcf") if "Nový".encode() in p.read_bytes()]
        (self.work / "adresar_folder").write_bytes(updated.read_bytes())
        (self.work / "adresar_server").write_bytes(updated.read_bytes().replace(b"END:VCARD", b"NOTE:x\r\nEND:VCARD"))
        return ("resolve", "--vdir", "vdir", "adresar_folder", "adresar_server"), True

    def test_killed_at_every_system_call_then_run_again_ends_as_one_sync(self):
        self.sweep(("sync", "--vdir", "vdir"), False, "adresy.dat", "vdir")

    def test_the_other_commands_killed_at_every_system_call_then_run_again_end_as_one_run(self):
        shutil.copytree(self.start, self.dir / "pristine")
        for setup in (self.take_setup, self.check_setup, self.resolve_setup):
            with self.subTest(setup.__doc__.split(":")[0].split(",")[0]):
                command, state = setup()
                shutil.rmtree(self.start)
                shutil.copytree(self.work, self.start)
                self.sweep(command, state, "vdir", "adresar_", stops=False)

    def sweep(self, command, state, *markers, stops=True):
        traced = self.sync("strace", "-qq", "-o", str(self.dir / "trace"), command=command)
        self.assertEqual(traced.returncode, 0, traced.stderr)
        expected = self.outcome(state)
        self.assertEqual(expected[2], [])
        if command[0] == "sync":
            again = self.sync(command=command)
            self.assertEqual((again.returncode, self.outcome(state)), (0, expected), "a second run changes nothing")

        # Each call by its name and its number among the calls of that name;
        # the sweep starts at the first call that touches our files (before
        # it a kill is a sync never started).
        calls, seen, first = [], {}, None
        for line in (self.dir / "trace").read_text(errors="replace").splitlines():
            match = re.match(r"(\w+)\(", line)
            if not match:
                continue
            name = match.group(1)
            seen[name] = seen.get(name, 0) + 1
            if first is None and any(marker in line for marker in markers):
                first = len(calls)
            calls.append((name, seen[name]))
        self.assertIsNotNone(first)
        sweep = calls[first:][::EVERY]
        self.assertGreater(len(calls) - first, 10)

        stopped = killed = 0
        for signal in ("KILL", "TERM"):
            for name, nth in sweep:
                with self.subTest(signal=signal, call=f"{name} #{nth}"):
                    self.restore()
                    interrupted = self.sync("strace", "-qq", "-o", "/dev/null",
                                            f"--inject={name}:signal={signal}:when={nth}", command=command)
                    lines = interrupted.stderr.decode().splitlines()
                    if signal == "TERM" and interrupted.returncode == 143:
                        stopped += 1
                        # One line says so, and nothing claims it finished.
                        self.assertEqual(len([l for l in lines if "stopped by SIGTERM" in l]), 1, lines)
                        self.assertFalse(any("written" in l for l in lines), lines)
                    elif interrupted.returncode != 0:
                        killed += 1
                        self.assertIn(interrupted.returncode, (-9, -15), lines)
                    self.assert_cache_truthful()
                    finished = self.sync(command=command)
                    self.assertEqual(finished.returncode, 0, finished.stderr)
                    self.assertEqual(self.outcome(state), expected)
                    self.assert_cache_truthful()
        print(f"{' '.join(command)}: {len(sweep)} system calls, each with SIGKILL and SIGTERM: {killed} killed, "
              f"{stopped} stopped by SIGTERM between steps")
        if stops:
            self.assertGreater(stopped, 0)


if __name__ == "__main__":
    unittest.main()
