"""Start-up of the address book's window against bare Qt windows.

The first probe is measured against each of the others, side by side in one
run: the bare window (the toolkit's floor) and the bare window with one line
of text. Each probe prints CLOCK_MONOTONIC at its first paint and exits; the
time from just before exec to that moment, the CPU time the process used
(user and system) and its peak resident memory are taken over several
alternating runs. Needs a running X server in DISPLAY.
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
    return (painted - start) / 1e6, (usage.ru_utime + usage.ru_stime) * 1e3, usage.ru_maxrss / 1024


def main():
    runs = int(os.environ.get("STARTUP_RUNS", "21"))
    probes = [os.path.abspath(path) for path in sys.argv[1:]]
    subject = probes[0]
    results = {exe: ([], [], []) for exe in probes}
    with tempfile.TemporaryDirectory() as workdir:
        for executable in probes:  # warm the page cache
            run_once(executable, workdir)
        for i in range(runs):
            # Rotate the order so that no probe always runs first.
            for executable in probes[i % len(probes):] + probes[:i % len(probes)]:
                for figures, value in zip(results[executable], run_once(executable, workdir)):
                    figures.append(value)

    med = {exe: [statistics.median(f) for f in figures] for exe, figures in results.items()}
    print(f"start-up to first paint, median of {runs} runs each")
    print(f"{'':20} {'time (ms)':>10} {'CPU (ms)':>10} {'peak RSS (MiB)':>15}")
    for exe in probes:
        time_ms, cpu_ms, mib = med[exe]
        print(f"{os.path.basename(exe):20} {time_ms:>10.1f} {cpu_ms:>10.1f} {mib:>15.1f}")
    for reference in probes[1:]:
        ratio = f"{os.path.basename(subject)} / {os.path.basename(reference)}"
        time_ratio, cpu_ratio, memory_ratio = (a / b for a, b in zip(med[subject], med[reference]))
        print(f"{ratio}: {time_ratio:.3f} in time, {cpu_ratio:.3f} in CPU, {memory_ratio:.3f} in peak memory")


if __name__ == "__main__":
    main()
