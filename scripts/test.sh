#!/usr/bin/env bash
# Installs what is missing, builds everything twice (a normal build and a
# clang AddressSanitizer + UndefinedBehaviorSanitizer build that also links
# the libFuzzer targets), runs the whole suite in both and gives every fuzz
# target a short run on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

JOBS=${JOBS:-$(nproc)}
# ccache keys on paths relative to the checkout, so every clone and work tree
# on this machine shares one cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
FUZZ_SECONDS=${FUZZ_SECONDS:-5}
BUILD_ROOT=${BUILD_ROOT:-build}

stage() { echo "=== $1 (at ${SECONDS}s)"; }

# The sanitizer build runs the unit tests, the parsers and fuzz targets, and
# the integration tests that build up and tear down connections, links and
# players. It skips the tests whose subject is the media over real time
# (levels, continuity, pacing, compatibility with outside encoders) or a long
# time-out: they run in the normal build, and under the sanitizers they only
# take the time (each suite names its reason).
sanitizer_skip=(
  '(GstH264Capture|FfmpegAacCapture|FfmpegRtpCapture)\.'  # captures of outside packetisers; their parsers are fuzzed
  '(SpsOfX264Encodes|CompatibilityOfEncodes)\.'           # x264/ffmpeg encodes against the parser and the camera
  'TestCameraTest\.'                                      # the test camera itself
  '(SwitcherRecordingsTest|RecordingAliasChain)\.'        # long playlists checked frame by frame and by level
  'Mp4MuxerCamera\.'                                      # the browser's decoding of a live stream
  'AudioPushTest\.(PushedAudio|SilentClient)'             # output levels; a ten-second time-out
)
SANITIZER_SKIP=${SANITIZER_SKIP-"(^|/)($(IFS='|'; echo "${sanitizer_skip[*]}"))"}

# Runs a build's suite; on failure the failed tests' assertion lines come
# last, so that the end of the log says what went wrong, then each failed
# test runs once more alone to tell a fault from a test that needs the
# machine to itself.
run_suite() {
  local dir=$1 timeout=$2 skip=${3:-}
  local filter=()
  [ -z "$skip" ] || filter=(-E "$skip")
  if ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout "$timeout" "${filter[@]}"; then
    return 0
  fi
  echo "=== failed tests in $dir, once more alone"
  ctest --test-dir "$dir" --rerun-failed --output-on-failure --timeout "$timeout" "${filter[@]}" 2>&1 |
    grep -E "Failure|Expected|Actual|Which is|Value of|error|Test +#|FAILED" | tail -80 || true
  return 1
}
stage "normal build"
cmake -S . -B "$BUILD_ROOT/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_WERROR=ON
cmake --build "$BUILD_ROOT/release" -j "$JOBS"
run_suite "$BUILD_ROOT/release" 300

stage "sanitizer build"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_ROOT/asan" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
  -DKESTROVA_SANITIZE=ON -DKESTROVA_FUZZ=ON -DKESTROVA_BENCH=OFF -DKESTROVA_WERROR=ON
cmake --build "$BUILD_ROOT/asan" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_suite "$BUILD_ROOT/asan" 600 "$SANITIZER_SKIP"

stage "fuzz smoke runs (${FUZZ_SECONDS}s each)"
bash scripts/fuzz.sh "$BUILD_ROOT/asan" "$FUZZ_SECONDS"
stage "done"
