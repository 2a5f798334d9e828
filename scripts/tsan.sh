#!/usr/bin/env bash
# Builds the test binary with ThreadSanitizer (clang) and runs the tests that
# exercise threads, the thread pool by default:
#   scripts/tsan.sh [GTEST_FILTER]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/tsan}
JOBS=${JOBS:-3}
FILTER=${1:-*ThreadPool*}

CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
  -DKESTROVA_TSAN=ON -DKESTROVA_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$JOBS" --target ms_tests

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}
tests="$BUILD_DIR/MediaServer/tests/ms_tests"
prefix=()
# Older ThreadSanitizer runtimes cannot map their shadow memory when the
# kernel randomises addresses at full strength: run without randomisation then.
if "$tests" --gtest_list_tests 2>&1 | grep -q "unexpected memory mapping"; then
  prefix=(setarch "$(uname -m)" -R)
fi
"${prefix[@]}" "$tests" --gtest_filter="$FILTER" --gtest_repeat="${REPEAT:-3}" --gtest_brief=1
