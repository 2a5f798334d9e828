#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  clang-14 libclang-rt-14-dev clang-format
  # faster linkers than ld.bfd for the gcc and the clang builds
  mold lld-14
  # media server libraries
  libevent-dev
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev
  rapidjson-dev
  # main application libraries
  libglib2.0-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libmicrohttpd-dev libwebsockets-dev
  # motion tracker: image operations
  libopencv-core-dev libopencv-imgproc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # real peers used by the tests
  ffmpeg curl python3 python3-gi python3-websockets tshark iproute2
  gir1.2-gst-rtsp-server-1.0 gstreamer1.0-tools gstreamer1.0-rtsp
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  nginx-light openssl procps psmisc util-linux
  # camera discovery: an mDNS responder in a network namespace of the test
  avahi-daemon avahi-utils dbus
  # ".local" camera names, resolved through NSS as on a Debian camera host
  libnss-mdns
  # browser for Media Source Extensions playback of fragmented MP4
  chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
