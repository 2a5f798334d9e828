#!/usr/bin/env bash
# Installs what is missing, builds everything twice (a normal build and a
# clang AddressSanitizer + UndefinedBehaviorSanitizer build that also links
# the libFuzzer targets), runs the suite in both and gives every fuzz target a
# short run on its seed corpus.
#
# What each build runs:
# - normal build (gcc, -Werror): every test of both programs, the real-time
#   media measurements among them.
# - sanitizer build (clang-14, ASan+UBSan): the unit tests, the parsers, and
#   the integration tests that build up and tear down connections, links,
#   players and switchers; not the suites in sanitizer_skip below, whose
#   subject is the media over real time or a long time-out (they only take
#   the time there). And each libFuzzer target for FUZZ_SECONDS, JOBS of them
#   at once, beside the sanitizer suite.
# Both builds run each GoogleTest suite in one process (one ctest test per
# suite, "Suite.*"): suites share fixtures made once per process (the
# playback tests' recordings), and a sanitized process takes longer to start
# and to check for leaks at exit than most unit tests take. The long suites
# that mostly wait run in a few shards, "Suite.* (1 of 4)" and so on. A
# failed suite's output ends with gtest's list of its failed tests.
#
# Time: CI gives the whole run 90 minutes on machines of 2 to 8 cores. A cold
# run on 2 cores (fresh clone, CCACHE_DISABLE=1, taskset -c 0,1, JOBS=2),
# two at once beside a repeat loop of a suite on the other four cores of an
# 8-core machine, took 39:41 at best and up to 48 minutes beside heavier
# loads, bound by the two cores' CPU (96 % used in the fastest): normal build
# 5 to 7 minutes, normal suite 20 to 23 with the sanitizer build beside it,
# sanitizer suite 14 to 17 with the rest of the builds and the fuzz smoke
# runs beside it; see README.md. The stage times are printed below,
# the background jobs' in their logs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

JOBS=${JOBS:-$(nproc)}
# ccache keys on paths relative to the checkout, so every clone and work tree
# on this machine shares one cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The test programs compile with a precompiled header (cmake/testCompile.cmake),
# which ccache caches only with this sloppiness.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
FUZZ_SECONDS=${FUZZ_SECONDS:-5}
BUILD_ROOT=${BUILD_ROOT:-build}

stage() { echo "=== $1 (at ${SECONDS}s)"; }

# The sanitizer build leaves out the tests whose subject is the media over
# real time (levels, continuity, pacing, compatibility with outside encoders
# and decoders) or a long time-out: they run in the normal build, and under
# the sanitizers they only take the time (each line names its reason).
# SANITIZER_SKIP, a list of regular expressions on "Suite.Test" names
# separated by ';', is what the sanitizer build leaves out when it registers
# its suites.
sanitizer_skip=(
  '(GstH264Capture|FfmpegAacCapture|FfmpegRtpCapture)\.'  # captures of outside packetisers; their parsers are fuzzed
  '(SpsOfX264Encodes|CompatibilityOfEncodes)\.'           # x264/ffmpeg encodes against the parser and the camera
  'TestCameraTest\.'                                      # the test camera itself
  '(SwitcherRecordingsTest|RecordingAliasChain)\.'        # long playlists checked frame by frame and by level
  '(Mp4MuxerCamera\.|WsStreamPushTest\.Chromium)'         # the browser's decoding of a live stream
  'WsStreamPushTest\.RtpMode'                             # eleven seconds for a keep-alive; its exchange runs sanitized in RtpServerConnectionTest
  'SwitcherTest\.(PlayersSeeOneContinuous|SecondaryAudio)' # continuity and levels across cuts; cuts and teardown run in SwitcherCutTest
  'RtspServeTest\.SlowReader'                             # the pace of a slow reader; dropping stalled players stays
  'OutputCameraName\.'                                   # the output's pace while a camera's name does not resolve
  'StreamNameLookupTest\.ACameraWhose'                   # the pictures' pace and the API's answer times while a name is not answered
  'AudioPushTest\.(PushedAudio|SilentClient)'             # output levels; a ten-second time-out
  '(SwitcherFailoverTest|SwitcherKillTest|SwitcherMasterAudioLossTest|SwitcherSourcesDownTest|SwitcherFrozenLoopTest|SwitcherLostCameraItemsTest|SwitcherComebackTest)\.' # gaps and frame counts while cameras go down
  'app\.(Cases/Output(FirstCameraDown|MasterAudioDown|SecondaryAudioJoins|LoopOfStoppedCameras|CamerasDownAhead|LostCameraWithAllItsItems|ItemAudioDown|PendingCutLost|QueuedPlaylistWaits)|OutputSourcesDown)\.' # times to pictures and tones while cameras are down
)
skip_list=$(printf '(^|/)%s;' "${sanitizer_skip[@]}")
SANITIZER_SKIP=${SANITIZER_SKIP-"${skip_list%;}"}

# Runs a build's suite; on failure the failed tests' assertion lines come
# last, so that the end of the log says what went wrong, then each failed
# test runs once more alone to tell a fault from a test that needs the
# machine to itself.
#
# How many tests run at once, their time-out and the sanitizers' options:
# scripts/suiteOptions.sh.
source scripts/suiteOptions.sh
run_suite() {
  local dir=$1 timeout slots
  timeout=$(suite_timeout "$dir") slots=$(suite_slots "$dir")
  if ctest --test-dir "$dir" -j "$slots" --output-on-failure --timeout "$timeout"; then
    return 0
  fi
  echo "=== failed tests in $dir, once more alone"
  ctest --test-dir "$dir" --rerun-failed --output-on-failure --timeout "$timeout" 2>&1 |
    grep -E "Failure|Expected|Actual|Which is|Value of|error|Test +#|FAILED" | tail -80 || true
  return 1
}
# CI's builds keep line tables only (-g1, -gline-tables-only): stack traces
# and sanitizer reports still name file and line, and compiling and linking
# take much less time and space than with full debug information. They link
# with mold (gcc) and lld (clang) rather than ld.bfd: every test and fuzz
# program links the whole media server.
release_flags="-O2 -g1 -DNDEBUG"
sanitizer_flags="-O1 -gline-tables-only"

# The suites spend much of their time waiting on peers and timers, and leave
# the cores idle that long. So, once the normal build has made what its
# suite runs, the sanitizer build of what its suite runs compiles beside the
# normal suite, at the idle scheduling class (SCHED_IDLE: a core runs it
# only while no test wants it, so the tests see a machine no busier than
# without it). The sanitizer tests start when both have ended. The
# background build's output is printed when it is waited for.
idle() {
  if chrt -i 0 true 2>/dev/null; then
    chrt -i 0 "$@"
  else
    nice -n 19 "$@"
  fi
}
background_pid="" suite_pid="" fuzz_pid=""
end_group() {
  if [[ -n $1 ]]; then
    kill -TERM -- "-$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
end_background() {
  end_group "$suite_pid"
  end_group "$background_pid"
  end_group "$fuzz_pid"
  suite_pid="" background_pid="" fuzz_pid=""
}
trap end_background EXIT

# start_job <pid variable> <command...>: runs the command in the background
# as a process group of its own, so that end_group ends it with everything it
# started, with stdin from /dev/null; its output goes where the call's does.
start_job() {
  local -n started=$1
  shift
  set -m
  (
    trap - EXIT
    "$@"
  ) </dev/null &
  started=$!
  set +m
}

stage "normal build"
cmake -S . -B "$BUILD_ROOT/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$release_flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$release_flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=mold -DKESTROVA_TEST_PER_SUITE=ON
# The test programs and, through their dependencies, the programs and tools
# that the tests start.
cmake --build "$BUILD_ROOT/release" -j "$JOBS" --target ms_tests app_tests

mkdir -p "$BUILD_ROOT"
background_log=$BUILD_ROOT/background-build.log
fuzz_log=$BUILD_ROOT/fuzz-smoke.log
sanitizer_build() {
  echo "=== sanitizer build of what its suite runs (at ${SECONDS}s)"
  CC=clang-14 CXX=clang++-14 idle cmake -S . -B "$BUILD_ROOT/asan" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$sanitizer_flags" -DCMAKE_C_FLAGS_DEBUG="$sanitizer_flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DKESTROVA_SANITIZE=ON -DKESTROVA_FUZZ=ON -DKESTROVA_BENCH=OFF -DKESTROVA_WERROR=ON \
    -DKESTROVA_TEST_PER_SUITE=ON -DKESTROVA_TEST_SKIP="$SANITIZER_SKIP"
  idle cmake --build "$BUILD_ROOT/asan" -j "$JOBS" --target ms_tests app_tests
  echo "=== background build done (at ${SECONDS}s)"
}
start_job background_pid sanitizer_build >"$background_log" 2>&1

# The rest of both builds (the benchmarks, the fuzz targets) and then the
# fuzz smoke runs start as soon as the sanitizer suite's programs are built,
# in the idle class beside whichever suite runs then, and are waited for at
# the end: the cores are busiest before that, while the normal suite runs
# beside the sanitizer build. Each fuzz target runs for a fixed time, its
# seeds in full first, however long they take.
rest_and_fuzz() {
  echo "=== the rest of the normal and sanitizer builds (idle; at ${SECONDS}s)"
  idle cmake --build "$BUILD_ROOT/release" -j "$JOBS"
  idle cmake --build "$BUILD_ROOT/asan" -j "$JOBS"
  echo "=== fuzz smoke runs (${FUZZ_SECONDS}s each, $JOBS at once, idle; at ${SECONDS}s)"
  FUZZ_JOBS=$JOBS idle bash scripts/fuzz.sh "$BUILD_ROOT/asan" "$FUZZ_SECONDS"
  echo "=== fuzz smoke runs done (at ${SECONDS}s)"
}

stage "normal tests (the sanitizer build compiles beside them, idle)"
start_job suite_pid run_suite "$BUILD_ROOT/release"
suite_status="" build_status=""
while [[ -z $suite_status || -z $build_status ]]; do
  pending=()
  [[ -z $suite_status ]] && pending+=("$suite_pid")
  [[ -z $build_status ]] && pending+=("$background_pid")
  ended="" status=0
  wait -n -p ended "${pending[@]}" || status=$?
  if [[ $ended == "$suite_pid" ]]; then
    suite_status=$status suite_pid=""
    ((suite_status == 0)) || exit 1
    stage "normal tests done"
  elif [[ $ended == "$background_pid" ]]; then
    build_status=$status background_pid=""
    ((build_status != 0)) || start_job fuzz_pid rest_and_fuzz >"$fuzz_log" 2>&1
  fi
done
cat "$background_log"
if ((build_status != 0)); then
  echo "=== the background build failed ($build_status)"
  exit 1
fi

stage "sanitizer tests"
run_suite "$BUILD_ROOT/asan"

stage "the rest of the builds and the fuzz smoke runs: waiting for them"
fuzz_status=0
wait "$fuzz_pid" || fuzz_status=$?
fuzz_pid=""
cat "$fuzz_log"
((fuzz_status == 0)) || exit 1
stage "done"
