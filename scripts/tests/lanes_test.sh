#!/usr/bin/env bash
# CI's lanes: a failing step fails the lanes only after every step has ended
# and shown its log; the steps after the first run 10 nicer than the caller
# while the first runs, and at the caller's niceness once it has ended, down
# to a process started then by a thread that was started before.
set -euo pipefail
source "$(dirname "$0")/../lanes.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
logs=$work/logs
mkdir "$logs"
fail() {
    echo "FAILED: $*"
    exit 1
}

status=0
output=$(side_by_side false "sleep 2") || status=$?
[ "$status" -eq 1 ] || fail "a failing step did not fail the lanes (status $status)"
grep -q "== ci: 'false' FAILED" <<<"$output" || fail "the failing step is not named: $output"
grep -q "== ci: 'sleep 2' took" <<<"$output" || fail "the lanes ended before the other step: $output"

if [ "$(id -u)" -ne 0 ]; then
    echo "only root may lower a niceness: run as root to check the lanes' priorities"
    exit 77
fi

# The first step: it ends once the later step's thread has started (or
# after a minute).
first_step() {
    local deadline=$((SECONDS + 60))
    until [ -e "$work/thread-started" ] || [ "$SECONDS" -ge "$deadline" ]; do
        sleep 0.05
    done
}

# Records its niceness, then waits in a thread started now until that
# thread's niceness is lowered (for a minute at most), and records the
# niceness of a process the thread starts then.
later_step() {
    ps -o ni= -p "$BASHPID" | tr -d ' ' >"$work/at-start"
    /usr/bin/python3 - "$work" <<'PYTHON'
import os
import subprocess
import sys
import threading
import time


def wait_then_start():
    started_at = os.nice(0)
    open(os.path.join(sys.argv[1], "thread-started"), "w").close()
    deadline = time.monotonic() + 60
    while os.nice(0) == started_at and time.monotonic() < deadline:
        time.sleep(0.05)
    with open(os.path.join(sys.argv[1], "started-later"), "w") as out:
        subprocess.run(["sh", "-c", "ps -o ni= -p $$"], stdout=out, check=True)


thread = threading.Thread(target=wait_then_start)
thread.start()
thread.join()
PYTHON
}
# Called at niceness 3, as by a user who runs CI niced.
renice -n 3 -p $$ >/dev/null
side_by_side first_step later_step >/dev/null
[ "$(cat "$work/at-start")" = 13 ] || fail "a later step began at niceness $(cat "$work/at-start"), not 13"
[ "$(tr -d ' \n' <"$work/started-later")" = 3 ] ||
    fail "a process started after the first step had ended ran at niceness $(cat "$work/started-later"), not 3"
echo "ok: the lanes' failure and priorities"
