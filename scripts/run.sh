#!/usr/bin/env bash
# Installs what is missing, builds, and starts the media server in the
# foreground with the demo configuration (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release --target kestrova_ms
exec build/release/MediaServer/kestrova_ms /tmp/kestrova_ms.pid MediaServer/config/demo.json
