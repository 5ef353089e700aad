# Shell functions every namespace script of the reaper's tests sources first.
# The script runs as a child of the namespace's init, so the reaper's parent
# is never pid 1, and when the script ends init ends and the kernel kills
# whatever is left.
set -u
cd "$WORK"

# Waits at most five seconds for a line matching $2 in file $1.
wait_for() {
    tries=0
    until grep -q -- "$2" "$1" 2> /dev/null; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then echo "no '$2' in $1" >&2; cat "$1" >&2; exit 1; fi
        sleep 0.05
    done
}

start_bus() {
    dbus-daemon --session --nofork --print-address > bus.address 2> bus.err &
    wait_for bus.address .
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 bus.address)
    export DBUS_SESSION_BUS_ADDRESS
}

# start_manager LABEL ARG...: the scripted manager, its calls in LABEL.calls,
# its output in LABEL.manager.
start_manager() {
    label=$1; shift
    "$MANAGER" --log "$label.calls" "$@" > "$label.manager" 2> "$label.manager-err" &
    manager=$!
    wait_for "$label.manager" '^ready$'
}

# The private socket's directory, on a tmpfs of this mount namespace.
private_socket_dir() {
    if ! mount -t tmpfs reaper-test /sys/fs/cgroup 2> mount.err || ! mkdir -p /sys/fs/cgroup/cgmanager; then
        echo "cannot mount a tmpfs over /sys/fs/cgroup: $(cat mount.err)" > skip
        exit 0
    fi
}

# start_real_manager: our own cgroup manager on the bus, reading the real
# cgroup hierarchy; its output in real.manager.
start_real_manager() {
    "$CGMANAGER" --session --print-ready > real.manager 2> real.manager-err &
    manager=$!
    wait_for real.manager '^ready$'
}

# real_groups TOP [SIBLING...]: makes the freezer cgroup TOP (where this
# machine will not, says so in "skip" and ends the script), then the siblings,
# and removes them and every group below them when the script ends, however
# it ends.
real_groups() {
    if ! mkdir "$1" 2> mkdir.err; then
        echo "cannot create a freezer cgroup: $(cat mkdir.err)" > skip
        exit 0
    fi
    groups="$*"
    trap remove_groups EXIT
    if [ ! -f "$1/tasks" ]; then
        echo "$1 is not in a cgroup v1 freezer hierarchy" > skip
        exit 0
    fi
    shift
    for group; do mkdir "$group" || exit 1; done
}

# The deepest groups first; a group goes once its last task has, so whatever a
# failed test left in one is killed (a pid of this namespace only).
remove_groups() {
    for group in $(find $groups -depth -type d 2> /dev/null); do
        tries=0
        while [ -d "$group" ] && ! rmdir "$group" 2> /dev/null; do
            tries=$((tries + 1))
            if [ "$tries" -gt 20 ]; then echo "cannot remove $group" >&2; break; fi
            for task in $(cat "$group/tasks"); do kill -9 "$task"; done
            sleep 0.05
        done
    done
}

# run_reaper LABEL [GROUP]: LABEL.out, LABEL.err, LABEL.status and LABEL.ms
# (its time). With GROUP it runs inside that cgroup, as the job manager runs
# it: a shell moves itself there and becomes the reaper. With PARENT set, that
# parent runs the reaper.
run_reaper() {
    start=$(date +%s%N)
    if [ $# -gt 1 ]; then
        /bin/sh -c 'echo $$ > "$0/cgroup.procs" && exec ${PARENT:-} "$REAPER"' "$2" > "$1.out" 2> "$1.err"
    else
        ${PARENT:-} "$REAPER" > "$1.out" 2> "$1.err"
    fi
    echo $? > "$1.status"
    echo $(( ($(date +%s%N) - start) / 1000000 )) > "$1.ms"
}

# has_ended PID: whether PID has ended (a zombie has), waiting a moment for a
# process just killed.
has_ended() {
    for try in 1 2 3 4; do
        state=$(cut -d ' ' -f 3 "/proc/$1/stat" 2> /dev/null)
        if [ -z "$state" ] || [ "$state" = Z ]; then
            return 0
        fi
        sleep 0.05
    done
    return 1
}

# fate PID: "PID alive", or "PID ended STATUS" as this shell saw its child end
# (137: killed by SIGKILL).
fate() {
    if has_ended "$1"; then
        wait "$1"
        echo "$1 ended $?"
    else
        echo "$1 alive"
    fi
}

# presence PID: "PID gone" or "PID alive", for a process that need not be this
# shell's child; one left a zombie by whoever adopted it has gone.
presence() {
    if has_ended "$1"; then echo "$1 gone"; else echo "$1 alive"; fi
}
