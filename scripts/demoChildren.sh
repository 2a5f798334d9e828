# The demo's children (scripts/run.sh, which sources this with DEMO set):
# their start, as each is recorded, and their stop.

children=()
declare -A child_names=()
# How long each child may take to end in order after SIGTERM before it is
# killed: kestrova's stop waits for the output's request under way and its
# clear of the media server (5 s each at most), then stops the media server
# (SIGKILL after 100 ms, gone within 5 s); a camera ends within a second.
declare -A child_limits=()
# Each child's start time (field 22 of /proc/PID/stat), recorded as it
# starts: a pid that names another process by the time of the stop (the
# child ended and its number was reused) is never signalled.
declare -A child_starts=()
start_time() { # <pid>
    local stat fields
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    # "pid (name) state ...": the name may hold blanks and parentheses.
    read -ra fields <<<"${stat##*) }"
    echo "${fields[19]}"
}
add_child() { # <pid> <name> [<limit>]
    children+=("$1")
    child_names[$1]=$2
    child_starts[$1]=$(start_time "$1") || child_starts[$1]=gone
    [ -z "${3:-}" ] || child_limits[$1]=$3
}
# Whether the pid still names the child recorded under it.
ours() { # <pid>
    local now
    now=$(start_time "$1") && [ "$now" = "${child_starts[$1]:-}" ]
}
# Whether the child still runs (a zombie does not).
running() { # <pid>
    ours "$1" && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}
# Stops the children in the reverse order of their start: kestrova first,
# then, once its media server has ended (which removes its pid file as it
# ends in order), the cameras, so that the server never sees a camera go.
# Each ends in order on SIGTERM with status 0; one that a signal ended is
# said (the shell says so itself of one that ended before). One still
# running at its limit (hung on its way out) is killed, and said to be.
stop_all() {
    trap - INT TERM HUP EXIT
    local index pid status server tick limit killed
    for ((index = ${#children[@]} - 1; index >= 0; index--)); do
        pid=${children[index]}
        limit=${child_limits[$pid]:-5}
        ! ours "$pid" || kill -TERM "$pid" 2>/dev/null || true
        for ((tick = 0; tick < limit * 10; tick++)); do
            running "$pid" || break
            sleep 0.1
        done
        killed=0
        if running "$pid"; then
            killed=1
            echo "scripts/run.sh: ${child_names[$pid]} (pid $pid) still runs $limit s after SIGTERM: killed" >&2
            kill -KILL "$pid" 2>/dev/null || true
        fi
        status=0
        wait "$pid" 2>/dev/null || status=$?
        if ((status > 128 && !killed)); then
            echo "scripts/run.sh: ${child_names[$pid]} (pid $pid) ended by signal $(kill -l $((status - 128)))" >&2
        fi
        if [ "${child_names[$pid]}" = kestrova ]; then
            for _ in $(seq 100); do
                server=$(cat "$DEMO/run/kestrova_ms.pid" 2>/dev/null) || break
                [[ $server =~ ^[0-9]+$ ]] && kill -0 "$server" 2>/dev/null || break
                sleep 0.1
            done
        fi
    done
}
