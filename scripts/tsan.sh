#!/usr/bin/env bash
# Builds a test binary with ThreadSanitizer (clang) and runs the tests that
# exercise threads. Run by hand, not in CI:
#   scripts/tsan.sh [GTEST_FILTER]       the media server's tests (default:
#                                        the thread pool)
#   scripts/tsan.sh app [GTEST_FILTER]   the application's tests (default:
#                                        the output, web and tracker tests)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/tsan}
JOBS=${JOBS:-3}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

if [[ "${1:-}" == app ]]; then
  target=app_tests
  tests="$BUILD_DIR/app/tests/app_tests"
  # Every suite whose subject is the output, its worker and operations, the
  # web servers (HTTP API, event and notification WebSockets), the PTZ and
  # discovery threads, or the tracker.
  default='Output*:Ptz*:NetworkScanner*:WebApi*:HttpServer*:WsServer*:NotificationServer*:NotificationHandling*:Tracker*:StreamReader*:CameraProxy*'
  FILTER=${2:-$default}
else
  target=ms_tests
  tests="$BUILD_DIR/MediaServer/tests/ms_tests"
  FILTER=${1:-*ThreadPool*}
fi

CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
  -DKESTROVA_TSAN=ON -DKESTROVA_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$JOBS" --target "$target"

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp}
prefix=()
# Older ThreadSanitizer runtimes cannot map their shadow memory when the
# kernel randomises addresses at full strength: run without randomisation then.
if "$tests" --gtest_list_tests 2>&1 | grep -q "unexpected memory mapping"; then
  prefix=(setarch "$(uname -m)" -R)
fi
"${prefix[@]}" "$tests" --gtest_filter="$FILTER" --gtest_repeat="${REPEAT:-3}" --gtest_brief=1
