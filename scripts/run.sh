#!/usr/bin/env bash
# Installs what is missing, builds, makes a demo camera set-up in build/demo
# (package folder, camera parameters, runtime files) and runs kestrova in the
# foreground; kestrova starts and watches kestrova_ms. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release --target kestrova_ms kestrova parhandclient

DEMO=$PWD/build/demo
sh app/platform/makeSetup.sh "$DEMO" build/release/MediaServer/kestrova_ms
echo "demo set-up in $DEMO; media server API on http://127.0.0.1:7777/api/ (user kvr, password kelo)," \
  "RTSP on port 1554; change a camera parameter with:" \
  "build/release/app/platform-tools/parhandclient --param-root $DEMO/parameters set kestrova.LogLevel trace"
export PATH="$PWD/build/release/app/platform-tools:$PATH"
exec build/release/app/kestrova --package-root "$DEMO/package" --param-root "$DEMO/parameters" \
  --runtime-dir "$DEMO/run"
