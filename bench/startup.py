"""Start-up of the address book's window against a bare Qt window.

The first probe is measured against the second, the floor; any further ones
are shown for reference. Each probe prints CLOCK_MONOTONIC at its first paint and exits; the time from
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
    runs = int(os.environ.get("STARTUP_RUNS", "21"))
    probes = [os.path.abspath(path) for path in sys.argv[1:]]
    subject, floor = probes[0], probes[1]
    results = {exe: ([], []) for exe in probes}
    with tempfile.TemporaryDirectory() as workdir:
        for executable in probes:  # warm the page cache
            run_once(executable, workdir)
        for i in range(runs):
            # Rotate the order so that no probe always runs first.
            for executable in probes[i % len(probes):] + probes[:i % len(probes)]:
                ms, mib = run_once(executable, workdir)
                results[executable][0].append(ms)
                results[executable][1].append(mib)

    med = {exe: (statistics.median(t), statistics.median(m)) for exe, (t, m) in results.items()}
    print(f"start-up to first paint, median of {runs} runs each")
    print(f"{'':20} {'time (ms)':>10} {'peak RSS (MiB)':>15}")
    for exe in probes:
        print(f"{os.path.basename(exe):20} {med[exe][0]:>10.1f} {med[exe][1]:>15.1f}")
    ratio = f"{os.path.basename(subject)} / {os.path.basename(floor)}"
    print(f"{ratio}: {med[subject][0] / med[floor][0]:.3f} in time, {med[subject][1] / med[floor][1]:.3f} in peak memory")


if __name__ == "__main__":
    main()
