"""A sync with nothing to do over a large folder of cards: adresar-vcard's
against vdirsyncer's own sync of a folder as large, each run's wall time,
CPU time and peak memory, medians of alternating runs.

Usage: sync_folder.py ADRESAR_VCARD [OTHER_ADRESAR_VCARD] [CARDS] [VDIRSYNCER_CARDS] [RUNS]

CARDS (10,000) cards as phones write them; the book holds ten of them, the
rest stay in the folder for want of room, and every run finds nothing to
do. A second adresar-vcard (another build) runs alternately with the first,
each on a folder of its own, and the ratio of their medians is printed.
vdirsyncer (Debian's /usr/bin/vdirsyncer, skipped where missing) syncs a
folder of VDIRSYNCER_CARDS (2,000) cards with a copy of it, both filesystem
storages, so that no server's time is counted."""
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

VDIRSYNCER = "/usr/bin/vdirsyncer"
TIME = "/usr/bin/time"


def phone_card(i):
    return ("BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Apple Inc.//iPhone OS 17.5//EN\r\n"
            f"N:Dvořák{i};Antonín;;;\r\nFN:Antonín Dvořák{i}\r\n"
            f"item1.TEL;type=CELL;type=VOICE;type=pref:+420 731 {i // 1000:03} {i % 1000:03}\r\n"
            "item1.X-ABLabel:_$!<Mobile>!$_\r\n"
            f"EMAIL;type=INTERNET;type=HOME:antonin{i}@localhost\r\n"
            "NOTE:Poznámka\\, která je dlouhá\\na má dva řádky\r\n"
            f"UID:{i:08d}-5a1d-4c4b-9e0a-1f2d3c4b5a60\r\nEND:VCARD\r\n").encode()


def make_folder(path, cards):
    path.mkdir(parents=True)
    for i in range(cards):
        (path / f"{i:08d}-5a1d-4c4b-9e0a-1f2d3c4b5a60.vcf").write_bytes(phone_card(i))


def measured(command, cwd):
    """Wall time, CPU time and peak RSS (KiB) of one run that must succeed, as
    GNU time reports them: the RSS of a child forked by this process would
    count this process's own pages."""
    with tempfile.NamedTemporaryFile("r") as report:
        result = subprocess.run([TIME, "-f", "%e %U %S %M", "-o", report.name, *command], cwd=cwd,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
        if result.returncode != 0:
            raise SystemExit(f"{command} exited {result.returncode}: {result.stderr.decode(errors='replace')}")
        wall, user, system, rss = report.read().split()
    return float(wall), float(user) + float(system), int(rss)


def snapshot(directory):
    return {p: (p.stat().st_mtime_ns, p.read_bytes()) for p in directory.rglob("*") if p.is_file()}


class AdresarSync:
    def __init__(self, root, tool, cards):
        self.name = tool
        self.root = root
        make_folder(root / "kontakty", cards)
        (root / "adresy.dat").write_bytes(b"")
        self.command = [tool, "sync", "--vdir", "kontakty", "adresy.dat"]
        for _ in range(2):  # the first takes ten cards into the book; the second finds nothing to do
            measured(self.command, root)
        self.before = snapshot(root)

    def run(self):
        figures = measured(self.command, self.root)
        if snapshot(self.root) != self.before:
            raise SystemExit(f"{self.name}: a sync with nothing to do changed a file")
        return figures


class VdirsyncerSync:
    def __init__(self, root, cards):
        self.name = f"vdirsyncer ({cards} cards)"
        self.root = root
        make_folder(root / "a", cards)
        (root / "b").mkdir()
        config = root / "config"
        config.write_text(f"""[general]
status_path = "{root / "status"}/"

[pair folders]
a = "a"
b = "b"
collections = null

[storage a]
type = "filesystem"
path = "{root / "a"}/"
fileext = ".vcf"

[storage b]
type = "filesystem"
path = "{root / "b"}/"
fileext = ".vcf"
""")
        self.command = [VDIRSYNCER, "-c", str(config), "sync"]
        measured([VDIRSYNCER, "-c", str(config), "discover"], root)
        measured(self.command, root)  # the first copies every card

    def run(self):
        return measured(self.command, self.root)


def main():
    tools = [arg for arg in sys.argv[1:] if not arg.isdigit()]
    numbers = [int(arg) for arg in sys.argv[1:] if arg.isdigit()]
    cards, vdirsyncer_cards, runs = (numbers + [10000, 2000, 11][len(numbers):])[:3]
    root = tempfile.mkdtemp(prefix="adresar-sync-bench-")
    try:
        syncs = [AdresarSync(pathlib.Path(root) / f"adresar{i}", tool, cards) for i, tool in enumerate(tools)]
        if os.access(VDIRSYNCER, os.X_OK):
            syncs.append(VdirsyncerSync(pathlib.Path(root) / "vdirsyncer", vdirsyncer_cards))
        figures = {sync.name: [] for sync in syncs}
        for _ in range(runs):
            for sync in syncs:
                figures[sync.name].append(sync.run())
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print(f"A sync with nothing to do, {cards} cards ({runs} alternating runs, medians):")
    medians = {}
    for name, runs_of in figures.items():
        wall, cpu, rss = (statistics.median(f[i] for f in runs_of) for i in range(3))
        medians[name] = (wall, cpu, rss)
        spread = f"{min(f[0] for f in runs_of):.3f}–{max(f[0] for f in runs_of):.3f}"
        print(f"  {name}: {wall:.3f} s wall ({spread}), {cpu:.3f} s CPU, {rss / 1024:.1f} MiB peak RSS")
    if len(tools) == 2:
        (w0, c0, r0), (w1, c1, r1) = medians[tools[0]], medians[tools[1]]
        print(f"  first against second: {w0 / w1:.3f} wall, {c0 / c1:.3f} CPU, {r0 / r1:.3f} peak RSS")


if __name__ == "__main__":
    main()
