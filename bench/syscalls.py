"""System calls of one save and one load of ten contacts, less those of a run
that does everything but the operation."""
import collections
import os
import re
import subprocess
import sys
import tempfile


def calls(probe, operation, datafile):
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as log:
        subprocess.run(["strace", "-f", "-qq", "-o", log.name, probe, operation, datafile], check=True)
        names = [m.group(1) for line in log for m in [re.match(r"(?:\d+\s+)?(\w+)\(", line)] if m]
    return collections.Counter(names)


def main():
    probe = sys.argv[1]
    with tempfile.TemporaryDirectory() as directory:
        datafile = os.path.join(directory, "adresy.dat")
        open(datafile, "wb").close()
        baseline = calls(probe, "none", datafile)
        for operation in ("save", "load"):
            own = calls(probe, operation, datafile) - baseline
            listed = ", ".join(f"{name} {count}" for name, count in sorted(own.items()))
            print(f"{operation}: {sum(own.values())} system calls ({listed})")


if __name__ == "__main__":
    main()
