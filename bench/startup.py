"""Start-up of the address book's window against a bare Qt window.

Each probe prints CLOCK_MONOTONIC at its first paint and exits; the time from
just before exec to that moment, and the process's peak resident memory, are
taken over several alternating runs. Needs a running X server in DISPLAY.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(executable, workdir):
    start = time.monotonic_ns()
    process = subprocess.Popen([executable], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=workdir)
    painted = int(process.stdout.read().strip())
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        sys.exit(f"{executable} exited with status {status}")
    return (painted - start) / 1e6, usage.ru_maxrss / 1024


def main():
    adresar, bare, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 21
    results = {adresar: ([], []), bare: ([], [])}
    with tempfile.TemporaryDirectory() as workdir:
        for executable in (adresar, bare):  # warm the page cache
            run_once(executable, workdir)
        for i in range(runs):
            for executable in ((adresar, bare) if i % 2 else (bare, adresar)):
                ms, mib = run_once(executable, workdir)
                results[executable][0].append(ms)
                results[executable][1].append(mib)

    med = {exe: (statistics.median(t), statistics.median(m)) for exe, (t, m) in results.items()}
    print(f"start-up to first paint, median of {runs} runs each")
    print(f"{'':12} {'time (ms)':>10} {'peak RSS (MiB)':>15}")
    for name, exe in (("adresar", adresar), ("bare window", bare)):
        print(f"{name:12} {med[exe][0]:>10.1f} {med[exe][1]:>15.1f}")
    print(f"{'ratio':12} {med[adresar][0] / med[bare][0]:>10.3f} {med[adresar][1] / med[bare][1]:>15.3f}")


if __name__ == "__main__":
    main()
