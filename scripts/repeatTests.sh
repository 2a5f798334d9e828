#!/usr/bin/env bash
# Runs a build's suite several times in a row, with the ctest options of
# scripts/test.sh, to find the tests that fail now and then; prints, at the
# end, each run's failures and each failed test's output.
#
#   scripts/repeatTests.sh [-n RUNS] [--load OTHER_BUILD] [--cpus LIST] [--logs DIR] BUILD [CTEST_ARGS...]
#
# - BUILD: a configured and built folder, e.g. build/release or build/asan;
#   a sanitizer build (KESTROVA_SANITIZE=ON in its cache) gets test.sh's
#   time-out, number of tests at once and ASAN_OPTIONS/UBSAN_OPTIONS
#   (scripts/suiteOptions.sh).
#   CTEST_ARGS go to every ctest of the runs (e.g. -R Switcher).
# - -n RUNS: how many runs (default 10).
# - --load OTHER_BUILD: runs a second copy of the suite at the same time, over
#   and over, to load the machine, from another build folder (a second
#   configured build of the same sources, e.g. build/release-load). Not the
#   same folder: ctest keeps its logs and cost data there (Testing/) and
#   tests write scratch files below it, which two copies would share. The
#   load copy's failures are listed too; its last run is let finish, unless
#   the script is interrupted (Ctrl-C, TERM, a hang-up), which ends it.
# - --cpus LIST: runs everything under `taskset -c LIST` (JOBS then counts
#   those cores); the same as calling the script under taskset.
# - --logs DIR: where the logs go (default BUILD/repeat-logs/<date-time>):
#   run-N.log, the ctest output of run N, and run-N/<test>.log, the whole
#   output of each test that failed in it.
# JOBS (default: the cores this process may use) as in scripts/test.sh.
# Exits 1 when any run had a failure.
set -euo pipefail

runs=10 load="" cpus="" logs=""
while (($#)); do
  case $1 in
    -n) runs=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --logs) logs=$2; shift 2 ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if (($# < 1)); then
  echo "usage: $0 [-n RUNS] [--load OTHER_BUILD] [--cpus LIST] [--logs DIR] BUILD [CTEST_ARGS...]" >&2
  exit 2
fi
if [[ -n $cpus && -z ${REPEAT_TESTS_PINNED:-} ]]; then
  REPEAT_TESTS_PINNED=1 exec taskset -c "$cpus" "$0" -n "$runs" ${load:+--load "$load"} ${logs:+--logs "$logs"} "$@"
fi

build=$(realpath "$1")
shift
extra=("$@")
[[ -f $build/CTestTestfile.cmake ]] || { echo "$build: not a configured build folder" >&2; exit 2; }
if [[ -n $load ]]; then
  load=$(realpath "$load")
  [[ -f $load/CTestTestfile.cmake ]] || { echo "$load: not a configured build folder" >&2; exit 2; }
  [[ $load != "$build" ]] || { echo "--load needs a build folder other than $build" >&2; exit 2; }
fi
logs=$(realpath -m "${logs:-$build/repeat-logs/$(date +%Y%m%d-%H%M%S)}")
mkdir -p "$logs"

JOBS=${JOBS:-$(nproc)}
source "$(dirname "$0")/suiteOptions.sh"

# One run of a build's suite: its ctest output in <name>.log, each failed
# test's whole output in <name>/<test>.log (from ctest's JUnit report), and
# the failed tests' names in <name>.failed.
run_once() {
  local dir=$1 name=$2
  local junit=$logs/$name.xml
  mkdir -p "$logs/$name"
  ctest --test-dir "$dir" -j "$(suite_slots "$dir")" --output-on-failure --timeout "$(suite_timeout "$dir")" \
    --test-output-size-failed 4000000 --output-junit "$junit" "${extra[@]}" >"$logs/$name.log" 2>&1 || true
  /usr/bin/python3 - "$junit" "$logs/$name" "$logs/$name.log" >"$logs/$name.failed" <<'EOF'
import os, re, sys
import xml.etree.ElementTree as ET
# ctest's own list says why each failed (Failed, Timeout, a signal, Not Run).
reasons = {}
with open(sys.argv[3], errors="replace") as log:
    for line in log.read().split("The following tests FAILED:")[-1].splitlines():
        found = re.match(r"\s*\d+ - (.+) \(([^()]+)\)$", line)
        if found:
            reasons[found.group(1)] = found.group(2)
try:
    root = ET.parse(sys.argv[1]).getroot()
except (OSError, ET.ParseError) as error:
    print("(no report: %s)" % error)
    sys.exit(0)
for case in root.iter("testcase"):
    if case.get("status") in ("run", "disabled", "notrun") and case.find("failure") is None:
        continue
    name = case.get("name", "?")
    out = case.findtext("system-out") or ""
    path = os.path.join(sys.argv[2], re.sub(r"[^A-Za-z0-9._-]+", "_", name) + ".log")
    with open(path, "w") as f:
        f.write(out)
    print("%s (%s)\t%s" % (name, reasons.get(name, "failed"), path))
EOF
  rmdir "$logs/$name" 2>/dev/null || true
}

# Ctrl-C (or a TERM or a hang-up) ends the load copy as well: it runs in a
# process group of its own, which gets the terminal's Ctrl-C no more than a
# background job of a script would (and a background job ignores SIGINT).
load_pid=""
interrupted() {
  trap - INT TERM HUP
  touch "$logs/stop-load"
  if [[ -n $load_pid ]]; then
    kill -TERM -- "-$load_pid" 2>/dev/null || true
    for ((t = 0; t < 100; t++)); do
      kill -0 -- "-$load_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
  fi
  echo "=== interrupted; logs in $logs" >&2
  exit 130
}
trap interrupted INT TERM HUP
if [[ -n $load ]]; then
  set -m
  (
    trap - INT TERM HUP
    k=0
    while [[ ! -e $logs/stop-load ]]; do
      k=$((k + 1))
      run_once "$load" "load-$k"
    done
  ) &
  load_pid=$!
  set +m
fi

echo "=== $runs runs of $build, $(suite_slots "$build") at once${load:+, loaded by $load}; logs in $logs"
for ((i = 1; i <= runs; i++)); do
  start=$SECONDS
  run_once "$build" "run-$i"
  echo "run $i: $(grep -c . "$logs/run-$i.failed" || true) failed, $((SECONDS - start)) s"
done
if [[ -n $load_pid ]]; then
  touch "$logs/stop-load"
  echo "=== waiting for the load copy's run to finish"
  wait "$load_pid" || true
fi

echo
echo "=== summary ($logs)"
failed=0
shopt -s nullglob
failed_lists=$(printf '%s\n' "$logs"/run-*.failed | sort -V; printf '%s\n' "$logs"/load-*.failed | sort -V)
for f in $failed_lists; do
  name=$(basename "$f" .failed)
  count=$(grep -c . "$f" || true)
  echo "$name: $count failed"
  ((count == 0)) || failed=1
  while IFS=$'\t' read -r test path; do
    echo "  $test"
    [[ -n ${path:-} ]] && echo "    $path"
  done <"$f"
done
for f in $failed_lists; do
  while IFS=$'\t' read -r test path; do
    [[ -n ${path:-} && -f $path ]] || continue
    echo
    echo "=== $(basename "$f" .failed): $test ($path, last 40 lines)"
    tail -n 40 "$path"
  done <"$f"
done
exit "$failed"
