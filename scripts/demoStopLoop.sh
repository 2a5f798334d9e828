#!/usr/bin/env bash
# Starts scripts/run.sh and stops it as a terminal would, over and over: each
# run uses the programs of a build, free ports and a demo folder of its own
# (so a running demo is left alone), waits until the output plays and a
# player watches it, then sends the signal to the script's whole process
# group (Ctrl-C: SIGINT). A run fails on a crash line in the console
# ("Segmentation fault", "Aborted", "core dumped", a Python traceback, a job
# ended by a signal...), when the script does not end within 60 s, or when
# anything of the demo still runs 10 s after its end. Each run's stop time
# (signal to the script's end) is printed. Not part of CI.
#
#   scripts/demoStopLoop.sh [-n RUNS] [--signal NAME] [--hung-cameras] [--keep] [BUILD]
#
# - RUNS: how many runs (default 20).
# - NAME: the signal sent to the group (default INT; HUP is a closed terminal).
# - --hung-cameras: the cameras ignore SIGTERM (they hang on their way out):
#   the script must kill each at its limit and say so; otherwise a child it
#   had to kill fails the run.
# - --keep: keeps each run's folder (console log in run.log) even when it passed.
# - BUILD: a build folder with kestrova and kestrova_ms (default build/release).
# Exits 1 when any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

runs=20 signal=INT keep=0 hung=0
while (($#)); do
  case $1 in
    -n) runs=$2; shift 2 ;;
    --signal) signal=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --hung-cameras) hung=1; shift ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
build=$(realpath "${1:-build/release}")
for program in app/kestrova MediaServer/kestrova_ms app/platform-tools/parhandclient; do
  [ -x "$build/$program" ] || { echo "no $build/$program: build first" >&2; exit 2; }
done

# Lines a clean stop never prints: the shell's report of a job that a signal
# ended, and the crashes of Python and of native code.
crash_pattern='Segmentation fault|Aborted|core dumped|Traceback \(most recent call last\)|Bus error|Illegal instruction|Floating point exception|[0-9]+ (Killed|Hangup|Terminated|Quit)|Fatal Python error|ended by signal'

# Free ports below the kernel's ephemeral range, each claimed as the tests
# claim theirs (a lock on a file named by the port, held by this script), so
# that a test running at the same time does not pick it.
claims=/tmp/kestrova-test-ports
mkdir -p "$claims" 2>/dev/null && chmod 0777 "$claims" 2>/dev/null || true
claimed_fds=()
pick_ports() { # <count>: prints the ports
  local count=$1 found=() port fd
  while ((${#found[@]} < count)); do
    port=$(/usr/bin/python3 - <<'PYTHON'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
high = low - 1
while True:
    port = random.randint(max(1024, high - 10000), high)
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
PYTHON
)
    [[ " ${found[*]} " == *" $port "* ]] && continue
    if [ -w "$claims" ]; then
      exec {fd}<>"$claims/$port"
      if ! flock -n "$fd"; then
        exec {fd}<&-
        continue
      fi
      claimed_fds+=("$fd")
    fi
    found+=("$port")
  done
  echo "${found[@]}"
}
release_ports() {
  local fd
  for fd in "${claimed_fds[@]}"; do exec {fd}<&-; done
  claimed_fds=()
}

# Processes of one run: whatever names its folder or its cameras' ports.
leftovers() { # <folder> <camera port> <camera port>
  local pid line
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    { line=$(tr '\0' ' ' <"/proc/$pid/cmdline"); } 2>/dev/null || continue
    if [[ $line == *"$1"* || $line == *"--port $2 "* || $line == *"--port $3 "* ]]; then
      echo "$pid $line"
    fi
  done
}

hung_env=()
((hung)) && hung_env=(KESTROVA_DEMO_CAMERAS_IGNORE_TERM=1)
failures=0
for run in $(seq "$runs"); do
  read -r rtsp api web events notification camera1 camera2 <<<"$(pick_ports 7)"
  folder=$(mktemp -d /tmp/kestrova_demo_stop.XXXXXX)
  log=$folder/run.log
  problem=""
  # A process group of its own, as a terminal's foreground job (this shell
  # runs it in the background without job control, so setsid runs it in place).
  setsid /usr/bin/env KESTROVA_PREBUILT="$build" KESTROVA_DEMO_DIR="$folder/demo" \
    KESTROVA_MS_RTSP_PORT="$rtsp" KESTROVA_MS_API_PORT="$api" KESTROVA_WEB_PORT="$web" \
    KESTROVA_EVENTS_PORT="$events" KESTROVA_NOTIFICATION_PORT="$notification" \
    KESTROVA_DEMO_CAMERA_PORTS="$camera1 $camera2" "${hung_env[@]}" /bin/bash scripts/run.sh >"$log" 2>&1 </dev/null &
  group=$!
  output=rtsp://127.0.0.1:$rtsp/BLUE_HERON
  playing=0
  for _ in $(seq 120); do
    # Probed once the output's alias is on the media server (a player asking
    # before that is refused, with a warning of the server's).
    if curl -s -m 5 -u kvr:kelo "http://127.0.0.1:$api/api/alias/list" 2>/dev/null | grep -q BLUE_HERON &&
      ffprobe -v error -timeout 5000000 -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 \
        "$output" 2>/dev/null | grep -q h264; then
      playing=1
      break
    fi
    kill -0 "$group" 2>/dev/null || break
    sleep 1
  done
  player=""
  if ((playing)); then
    ffmpeg -nostdin -v quiet -rtsp_transport tcp -i "$output" -f null - </dev/null &
    player=$!
    sleep 2
  else
    problem="the output did not play"
  fi
  stop_start=$(date +%s.%N)
  kill -s "$signal" -- "-$group" 2>/dev/null || true
  ended=0
  for _ in $(seq 600); do
    kill -0 "$group" 2>/dev/null || { ended=1; break; }
    sleep 0.1
  done
  stop_time=$(echo "$(date +%s.%N) - $stop_start" | bc)
  if ((ended)); then
    wait "$group" 2>/dev/null || true
  else
    problem="${problem:+$problem; }scripts/run.sh still runs 60 s after SIG$signal"
    kill -KILL -- "-$group" 2>/dev/null || true
  fi
  [ -n "$player" ] && { kill -KILL "$player" 2>/dev/null || true; wait "$player" 2>/dev/null || true; }
  left=""
  for _ in $(seq 100); do
    left=$(leftovers "$folder" "$camera1" "$camera2")
    [ -z "$left" ] && break
    sleep 0.1
  done
  [ -n "$left" ] && problem="${problem:+$problem; }still running: $left"
  crashes=$(grep -E "$crash_pattern" "$log" || true)
  [ -n "$crashes" ] && problem="${problem:+$problem; }crash line: $crashes"
  # The children the script had to kill: the two cameras when they hang,
  # none otherwise.
  killed=$(grep -E 'still runs [0-9]+ s after SIGTERM: killed' "$log" || true)
  expected_kills=$((hung ? 2 : 0))
  if [ "$(grep -cE '^scripts/run.sh: demo camera [12] .*still runs 5 s after SIGTERM: killed' "$log" || true)" != "$expected_kills" ] ||
     [ "$(printf '%s' "$killed" | grep -c .)" != "$expected_kills" ]; then
    problem="${problem:+$problem; }killed at the limit: ${killed:-none} (expected $expected_kills cameras)"
  fi
  release_ports
  if [ -n "$problem" ]; then
    failures=$((failures + 1))
    echo "run $run: FAILED after $(printf '%.1f' "$stop_time") s: $problem (console: $log)"
  else
    echo "run $run: clean, stopped in $(printf '%.1f' "$stop_time") s"
    ((keep)) || rm -rf "$folder"
  fi
done
echo "$((runs - failures)) of $runs runs stopped cleanly with SIG$signal"
((failures == 0))
