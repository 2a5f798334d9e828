#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a while on a scratch copy of
# its seed corpus: a few seconds in CI, as long as you like for a campaign.
#   [FUZZ_JOBS=N] scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]
# A target is one busy process, so FUZZ_JOBS (default 1) targets run at once,
# one per core given; each one's output is printed in target order when it
# ends. A crashing input is kept in BUILD_DIR/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build dir}
seconds=${2:-5}
shift 2 || true
jobs=${FUZZ_JOBS:-1}
# Each program keeps its targets in <program>/tests/fuzz/ with seeds in corpus/.
programs=(MediaServer app)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for prog in "${programs[@]}"; do
    for src in "$prog"/tests/fuzz/*_fuzz.cpp; do
      [ -e "$src" ] || continue
      targets+=("$(basename "$src" .cpp)")
    done
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

run_target() {
  local t=$1 bin="" seeds=""
  for prog in "${programs[@]}"; do
    if [ -e "$prog/tests/fuzz/$t.cpp" ]; then
      bin="$build/$prog/tests/$t"
      seeds="$prog/tests/fuzz/corpus/${t%_fuzz}"
    fi
  done
  if [ ! -x "$bin" ]; then
    echo "missing fuzz target $t in $build" > "$work/$t.log"
    return 1
  fi
  mkdir -p "$work/$t"
  [ -d "$seeds" ] && cp -r "$seeds/." "$work/$t/"
  "$bin" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$artifacts/$t-" \
    "$work/$t" > "$work/$t.log" 2>&1
}

# Starts the targets in order, at most $jobs at a time.
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  ( rc=0; run_target "$t" || rc=$?; echo "$rc" > "$work/$t.rc" ) &
  running=$((running + 1))
done
wait

failed=()
for t in "${targets[@]}"; do
  echo "--- $t"
  if [ "$(cat "$work/$t.rc" 2>/dev/null)" = 0 ]; then
    tail -n 3 "$work/$t.log"
  else
    tail -n 60 "$work/$t.log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz smoke: ${#failed[@]} of ${#targets[@]} targets FAILED: ${failed[*]} (inputs in $artifacts)"
  exit 1
fi
echo "fuzz smoke: ${#targets[@]} targets ok"
