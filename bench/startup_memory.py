"""Where the window's start-up memory goes, against a bare window.

    STARTUP_SMAPS=FILE probe   (each probe copies /proc/self/smaps at its first paint)
    python3 bench/startup_memory.py SUBJECT_SMAPS REFERENCE_SMAPS

Sums the resident memory of each mapping (a library, the heap, anonymous
memory, a font file) in both and lists the largest differences.
"""
import collections
import sys


def resident_by_mapping(path):
    totals = collections.Counter()
    name = None
    with open(path, encoding="utf-8", errors="replace") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:
                name = fields[5] if len(fields) > 5 else "[anonymous]"
            elif fields[0] == "Rss:":
                totals[name] += int(fields[1])
    return totals


def main():
    subject, reference = (resident_by_mapping(path) for path in sys.argv[1:3])
    print(f"resident: {sum(subject.values()) / 1024:.1f} MiB against {sum(reference.values()) / 1024:.1f} MiB")
    differences = sorted(((subject[n] - reference[n], n) for n in subject.keys() | reference.keys()), reverse=True)
    for kib, name in differences[:15]:
        if kib:
            print(f"{kib:>+8} KiB  {name}")


if __name__ == "__main__":
    main()
