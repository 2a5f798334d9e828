#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a while on a scratch copy of
# its seed corpus: a few seconds in CI, as long as you like for a campaign.
#   scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build dir}
seconds=${2:-5}
shift 2 || true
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
for t in "${targets[@]}"; do
  bin="" seeds=""
  for prog in "${programs[@]}"; do
    if [ -e "$prog/tests/fuzz/$t.cpp" ]; then
      bin="$build/$prog/tests/$t"
      seeds="$prog/tests/fuzz/corpus/${t%_fuzz}"
    fi
  done
  [ -x "$bin" ] || { echo "missing fuzz target $t in $build"; exit 1; }
  mkdir -p "$work/$t"
  [ -d "$seeds" ] && cp -r "$seeds/." "$work/$t/"
  echo "--- $t"
  "$bin" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$work/" "$work/$t" 2>&1 | tail -n 3
done
echo "fuzz smoke: ${#targets[@]} targets ok"
