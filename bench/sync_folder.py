"""A sync with nothing to do over a large folder of cards: adresar-vcard's
beside vdirsyncer's own sync of the same cards, each run's wall time, CPU
time and peak memory, medians of alternating runs.

Usage: sync_folder.py ADRESAR_VCARD [OTHER_ADRESAR_VCARD] [CARDS] [PHOTO_CARDS] [RUNS]

Two folders: CARDS (10,000) cards as phones write them, and PHOTO_CARDS
(1,000) such cards each with a photo of 100 kB. The book holds ten contacts,
imported from ten of the cards, which the first sync links; every run after
the second finds nothing to do. Of the photos' folder, adresar-vcard also
runs with its cache of the cards read removed before each run, so that it
reads every card, and over the same cards without their photos: its peak
memory must not grow with the photos. A second adresar-vcard (another
build) runs alternately with the first, each on folders of its own, and the
ratio of their medians is printed. vdirsyncer (Debian's /usr/bin/vdirsyncer,
skipped where missing) syncs a copy of each folder with an empty one, both
filesystem storages, so that no server's time is counted, then syncs again
with nothing to do."""
import base64
import os
import pathlib
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

VDIRSYNCER = "/usr/bin/vdirsyncer"
TIME = "/usr/bin/time"
CACHE = ".adresar-sync.cache"

# The goal against vdirsyncer with nothing to do over the 10,000 cards.
FASTER, SMALLER = 20, 4


def phone_card(i, photo=b""):
    folded = ""
    if photo:
        encoded = base64.b64encode(photo).decode()
        folded = "PHOTO;ENCODING=b;TYPE=JPEG:" + encoded[:47] + "\r\n" + "".join(
            f" {encoded[at:at + 74]}\r\n" for at in range(47, len(encoded), 74))
    return ("BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Apple Inc.//iPhone OS 17.5//EN\r\n"
            f"N:Dvořák{i};Antonín;;;\r\nFN:Antonín Dvořák{i}\r\n"
            f"item1.TEL;type=CELL;type=VOICE;type=pref:+420 731 {i // 1000:03} {i % 1000:03}\r\n"
            "item1.X-ABLabel:_$!<Mobile>!$_\r\n"
            f"EMAIL;type=INTERNET;type=HOME:antonin{i}@localhost\r\n"
            "NOTE:Poznámka\\, která je dlouhá\\na má dva řádky\r\n"
            f"{folded}UID:{i:08d}-5a1d-4c4b-9e0a-1f2d3c4b5a60\r\nEND:VCARD\r\n").encode()


def make_folder(path, cards, photos=False):
    path.mkdir(parents=True)
    for i in range(cards):
        photo = random.Random(i).randbytes(100_000) if photos else b""
        (path / f"{i:08d}-5a1d-4c4b-9e0a-1f2d3c4b5a60.vcf").write_bytes(phone_card(i, photo))


def measured(command, cwd):
    """Wall time, CPU time and peak RSS (KiB) of one run that must succeed.
    GNU time starts it, so that its peak RSS is its own: a child forked by
    this process would count this process's pages. Its CPU time comes from
    the wait for GNU time, which counts the run's to the microsecond."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        process = subprocess.Popen([TIME, "-f", "%M", "-o", report.name, *command], cwd=cwd,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, stderr = process.communicate()
        wall = time.perf_counter() - start
        if process.returncode != 0:
            raise SystemExit(f"{command} exited {process.returncode}: {stderr.decode(errors='replace')}")
        rss = int(report.read().split()[-1])
    return wall, rss


def cpu_of(run):
    """The CPU time of the children waited for during `run`, and what it returns."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    figures = run()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return figures[0], cpu, figures[1]


def snapshot(directory):
    return {p: (p.stat().st_mtime_ns, p.read_bytes()) for p in directory.rglob("*") if p.is_file()}


class AdresarSync:
    """adresar-vcard over a folder of its own, the book holding ten of its cards."""

    def __init__(self, root, tool, name, source, read_all=False):
        self.name = name
        self.root = root
        self.read_all = read_all
        shutil.copytree(source, root / "kontakty")
        (root / "adresy.dat").write_bytes(b"")
        ten = sorted((root / "kontakty").glob("*.vcf"))[:10]
        measured([tool, "import", "--into", "adresy.dat", *map(str, ten)], root)
        self.command = [tool, "sync", "--vdir", "kontakty", "adresy.dat"]
        for _ in range(2):  # the first links the ten; the second finds nothing to do
            measured(self.command, root)
        self.before = snapshot(root)

    def run(self):
        if self.read_all:
            (self.root / "kontakty" / CACHE).unlink(missing_ok=True)
            return cpu_of(lambda: measured(self.command, self.root))
        figures = cpu_of(lambda: measured(self.command, self.root))
        if snapshot(self.root) != self.before:
            raise SystemExit(f"{self.name}: a sync with nothing to do changed a file")
        return figures


class VdirsyncerSync:
    """vdirsyncer syncing a copy of the folder with an empty one, then again with nothing to do."""

    def __init__(self, root, name, source):
        self.name = name
        self.root = root
        shutil.copytree(source, root / "a")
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
        return cpu_of(lambda: measured(self.command, self.root))


def alternate(syncs, runs):
    figures = {sync.name: [] for sync in syncs}
    for _ in range(runs):
        for sync in syncs:
            figures[sync.name].append(sync.run())
    medians = {}
    for name, runs_of in figures.items():
        wall, cpu, rss = (statistics.median(f[i] for f in runs_of) for i in range(3))
        medians[name] = (wall, cpu, rss)
        spread = f"{min(f[0] for f in runs_of):.3f}–{max(f[0] for f in runs_of):.3f}"
        print(f"  {name}: {wall:.3f} s wall ({spread}), {cpu:.3f} s CPU, {rss / 1024:.1f} MiB peak RSS")
    return medians


def against(medians, ours, theirs):
    (w0, c0, r0), (w1, c1, r1) = medians[ours], medians[theirs]
    return w1 / w0, c1 / c0, r1 / r0


def main():
    tools = [arg for arg in sys.argv[1:] if not arg.isdigit()]
    numbers = [int(arg) for arg in sys.argv[1:] if arg.isdigit()]
    cards, photo_cards, runs = (numbers + [10000, 1000, 11][len(numbers):])[:3]
    names = ["adresar-vcard"] if len(tools) == 1 else [f"adresar-vcard ({tool})" for tool in tools]
    vdirsyncer = os.access(VDIRSYNCER, os.X_OK)
    root = pathlib.Path(tempfile.mkdtemp(prefix="adresar-sync-bench-"))
    try:
        make_folder(root / "cards", cards)
        syncs = [AdresarSync(root / f"adresar{i}", tool, name, root / "cards") for i, (tool, name) in
                 enumerate(zip(tools, names))]
        if vdirsyncer:
            syncs.append(VdirsyncerSync(root / "vdirsyncer", "vdirsyncer", root / "cards"))
        print(f"A sync with nothing to do, {cards} cards, the book linking ten ({runs} alternating runs, medians):")
        medians = alternate(syncs, runs)
        for name in names:
            if vdirsyncer:
                faster, cpu, smaller = against(medians, name, "vdirsyncer")
                verdict = "met" if faster >= FASTER and smaller >= SMALLER else "not met"
                print(f"  {name} against vdirsyncer: {faster:.1f}× faster, {cpu:.1f}× less CPU, {smaller:.1f}× less "
                      f"peak memory (the goal, {FASTER}× and {SMALLER}×: {verdict})")
        if len(tools) == 2:
            w, c, r = against(medians, names[1], names[0])
            print(f"  first against second: {w:.3f} wall, {c:.3f} CPU, {r:.3f} peak RSS")
        shutil.rmtree(root / "adresar0", ignore_errors=True)
        shutil.rmtree(root / "adresar1", ignore_errors=True)
        shutil.rmtree(root / "vdirsyncer", ignore_errors=True)

        print()
        make_folder(root / "photos", photo_cards, photos=True)
        make_folder(root / "plain", photo_cards)
        syncs = []
        for i, (tool, name) in enumerate(zip(tools, names)):
            syncs.append(AdresarSync(root / f"photos{i}", tool, f"{name}, photos", root / "photos"))
            syncs.append(AdresarSync(root / f"plain{i}", tool, f"{name}, no photos", root / "plain"))
            syncs.append(AdresarSync(root / f"read{i}", tool, f"{name}, photos, every card read", root / "photos",
                                     read_all=True))
        if vdirsyncer:
            syncs.append(VdirsyncerSync(root / "vdirsyncer", "vdirsyncer, photos", root / "photos"))
        megabytes = sum(p.stat().st_size for p in (root / "photos").glob("*.vcf")) / 1e6
        print(f"A sync with nothing to do, {photo_cards} cards with photos of 100 kB ({megabytes:.0f} MB), beside the "
              f"same cards without them ({runs} alternating runs, medians):")
        medians = alternate(syncs, runs)
        for name in names:
            # Rounded, and so never a negative zero.
            grown = round((medians[f"{name}, photos"][2] - medians[f"{name}, no photos"][2]) / 1024, 1) + 0
            read = round((medians[f"{name}, photos, every card read"][2] - medians[f"{name}, no photos"][2]) / 1024, 1) + 0
            print(f"  {name}: the photos add {grown:.1f} MiB of peak memory, {read:.1f} MiB where every card is read")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
