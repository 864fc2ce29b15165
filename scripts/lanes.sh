# Sourced by .ci/run: its steps, timed, and its lanes, side by side.

# Runs one step and says how long it took, in wall time and in CPU time of
# all its processes, so that the log shows where the run's time goes.
step() {
    local TIMEFORMAT="== ci: '$*' took %0R s (CPU: %0U s user, %0S s system)"
    time "$@"
}

# Gives a process and every process below it the niceness $1: each of its
# threads, since a thread has a niceness of its own and passes it to the
# processes it starts. Each is reniced before its children are listed, so
# that a child started meanwhile inherits the new niceness. Only root may
# lower a niceness; for anyone else nothing changes.
renice_tree() {
    local niceness=$1 pid=$2 task child
    for task in /proc/"$pid"/task/*; do
        renice -n "$niceness" -p "${task##*/}" >/dev/null 2>&1 || return 0
    done
    for child in $(pgrep -P "$pid"); do
        renice_tree "$niceness" "$child"
    done
}

# Runs the given steps (each one string of words) at once, each into a log
# of its own in the folder $logs, which is printed whole when the step ends;
# fails when any step fails, after all have ended. The first step is first
# in line for the cores: the others run 10 nicer than the caller, to fill
# what it leaves. Once it has ended they go back to the caller's niceness,
# since beside other busy programs a niced step gets a tenth of a core.
side_by_side() {
    local pids=() names=() i status=0 niceness
    niceness=$(ps -o ni= -p "$BASHPID" | tr -d ' ')
    i=0
    for command in "$@"; do
        # shellcheck disable=SC2086
        ( [ "$i" -eq 0 ] || renice -n "$((niceness + 10))" -p "$BASHPID" >/dev/null || true
            step $command) >"$logs/$i.log" 2>&1 &
        pids+=($!)
        names+=("$command")
        i=$((i + 1))
    done
    for i in "${!pids[@]}"; do
        if ! wait "${pids[$i]}"; then
            status=1
            echo "== ci: '${names[$i]}' FAILED"
        fi
        cat "$logs/$i.log"
        if [ "$i" -eq 0 ]; then
            for pid in "${pids[@]:1}"; do
                renice_tree "$niceness" "$pid"
            done
        fi
    done
    return "$status"
}
