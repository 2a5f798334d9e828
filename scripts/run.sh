#!/usr/bin/env bash
# Installs what is missing, builds, makes a demo camera set-up in build/demo
# (package folder, camera parameters, runtime files), starts two demo cameras
# (the tests' GStreamer RTSP camera, in the format of the demo's "Settings"),
# puts them into localdata/streams.txt with two playlists, and runs kestrova,
# which starts and watches kestrova_ms. Ctrl-C stops everything it started,
# and so does a hang-up (the terminal closed) or SIGTERM.
#
# Environment (defaults in brackets):
#   KESTROVA_DEMO_DIR        the demo folder [build/demo]
#   KESTROVA_PREBUILT        a build folder whose programs to use; nothing is
#                            installed or built then []
#   KESTROVA_MS_RTSP_PORT, KESTROVA_MS_API_PORT, KESTROVA_WEB_PORT,
#   KESTROVA_EVENTS_PORT, KESTROVA_NOTIFICATION_PORT
#                            kestrova's ports [1554 7777 52490 52491 52492]
#   KESTROVA_DEMO_CAMERA_PORTS  the two cameras' RTSP ports [8554 8555]
#   KESTROVA_DEMO_CAMERAS_IGNORE_TERM  when set, the cameras ignore SIGTERM
#                            (the stop loop's check of a child that hangs on
#                            its way out) []
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

if [ -n "${KESTROVA_PREBUILT:-}" ]; then
    BUILD=$(cd "$KESTROVA_PREBUILT" && pwd)
else
    bash scripts/setup.sh
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build/release --target kestrova_ms kestrova parhandclient
    BUILD=$ROOT/build/release
fi

DEMO=${KESTROVA_DEMO_DIR:-$ROOT/build/demo}
RTSP_PORT=${KESTROVA_MS_RTSP_PORT:-1554}
API_PORT=${KESTROVA_MS_API_PORT:-7777}
WEB_PORT=${KESTROVA_WEB_PORT:-52490}
EVENTS_PORT=${KESTROVA_EVENTS_PORT:-52491}
NOTIFICATION_PORT=${KESTROVA_NOTIFICATION_PORT:-52492}
read -r CAMERA1_PORT CAMERA2_PORT <<<"${KESTROVA_DEMO_CAMERA_PORTS:-8554 8555}"

sh app/platform/makeSetup.sh "$DEMO" "$BUILD/MediaServer/kestrova_ms"
DEMO=$(cd "$DEMO" && pwd)

# The children and their stop (stop_all).
. scripts/demoChildren.sh
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap 'stop_all; exit 129' HUP
trap stop_all EXIT

# The cameras deliver the format of the demo's "Settings": a camera that
# does not is removed as incompatible.
parameters="$DEMO/parameters/parameters.conf"
mapfile -t format < <(/usr/bin/python3 - "$parameters" <<'PYTHON'
import json, sys
settings = {}
for line in open(sys.argv[1]):
    if line.startswith("kestrova.Settings="):
        settings = json.loads(line.split("=", 1)[1])
video, audio = settings.get("video", {}), settings.get("audio", {})
width, height = video.get("resolution", "640x360").split("x")
print(width); print(height); print(video.get("h264Profile", "main")); print(video.get("fps", 25))
print(video.get("govLength", 25)); print(audio.get("sampleRate", 48000)); print(audio.get("channelCount", 1))
PYTHON
)

# Each camera runs its media once before it listens, as a camera that was
# on before the switcher: the first media of a process loads its encoders,
# which on a loaded machine outlasts the switcher's wait for a camera.
camera_pids=()
# The cameras are this script's to stop (after kestrova): a terminal's Ctrl-C
# or hang-up reaches them through it alone (started with SIGINT and SIGHUP
# ignored, which they keep), and they end with it however it ends.
start_camera() { # <number> <port> <pattern> <tone>
    (
        trap '' INT HUP
        # A camera that hangs on its way out, for the stop loop's checks.
        [ -n "${KESTROVA_DEMO_CAMERAS_IGNORE_TERM:-}" ] && trap '' TERM
        exec /usr/bin/python3 MediaServer/tests/tools/testCamera.py --warm-up --die-with-parent --port "$2" \
            --pattern "$3" --tone "$4" --width "${format[0]}" --height "${format[1]}" --profile "${format[2]}" \
            --fps "${format[3]}" --gop "${format[4]}" --audio-rate "${format[5]}" \
            --audio-channels "${format[6]}"
    ) >"$DEMO/run/camera$1.log" 2>&1 &
    add_child $! "demo camera $1"
    camera_pids[$1]=$!
}
wait_camera() { # <number> <port>
    local log="$DEMO/run/camera$1.log"
    for _ in $(seq 600); do
        grep -q '^PORT ' "$log" 2>/dev/null && return 0
        kill -0 "${camera_pids[$1]}" 2>/dev/null || break
        sleep 0.1
    done
    echo "demo camera $1 did not start on port $2:" >&2
    cat "$log" >&2
    exit 1
}
start_camera 1 "$CAMERA1_PORT" ball 440
start_camera 2 "$CAMERA2_PORT" smpte 660
wait_camera 1 "$CAMERA1_PORT"
wait_camera 2 "$CAMERA2_PORT"

# The demo's cameras and playlists, written over their earlier entries;
# streams and playlists of the user's own stay.
/usr/bin/python3 - "$DEMO/package/localdata" "$CAMERA1_PORT" "$CAMERA2_PORT" <<'PYTHON'
import json, os, sys
folder, ports = sys.argv[1], sys.argv[2:]
def update(name, entries):
    path = os.path.join(folder, name)
    try:
        with open(path) as f:
            current = json.load(f)
    except (OSError, ValueError):
        current = {}
    if not isinstance(current, dict):
        current = {}
    current.update(entries)
    with open(path + ".new", "w") as f:
        json.dump(current, f, indent=1)
    os.replace(path + ".new", path)
update("streams.txt", {"cam%d" % (i + 1): {"ip": "127.0.0.1", "port": int(port), "auth": "", "query": "",
                                          "channel": "av"} for i, port in enumerate(ports)})
def item(camera, timeout=None):
    entry = {"video": {"stream_name": camera}, "audio": {"stream_name": camera}}
    if timeout:
        entry["timeout"] = timeout
    return entry
update("playlists.txt", {"playlist0": {"stream_list": [item("cam1")]},
                         "playlist1": {"loop": True, "stream_list": [item("cam2", 5000000), item("cam1", 5000000)]}})
PYTHON

# The console shows info and above: debug lines would fill it every few
# seconds. Raise the level while the demo runs with parhandclient.
"$BUILD/app/platform-tools/parhandclient" --param-root "$DEMO/parameters" set kestrova.LogLevel info

token=$(sed -n 's/^kestrova.RTSPAccessToken=//p' "$parameters")
echo "demo set-up in $DEMO: cameras cam1 (port $CAMERA1_PORT) and cam2 (port $CAMERA2_PORT);" \
  "watch the output with: ffplay rtsp://127.0.0.1:$RTSP_PORT/$token" \
  "; switch with: curl 'http://127.0.0.1:$WEB_PORT/playlist_switch.cgi?playlist_name=playlist1'" \
  "; media server API on http://127.0.0.1:$API_PORT/api/ (user kvr, password kelo)"
export PATH="$BUILD/app/platform-tools:$PATH"
"$BUILD/app/kestrova" --package-root "$DEMO/package" --param-root "$DEMO/parameters" --runtime-dir "$DEMO/run" \
  --ms-rtsp-port "$RTSP_PORT" --ms-api-port "$API_PORT" --web-port "$WEB_PORT" --events-port "$EVENTS_PORT" \
  --notification-port "$NOTIFICATION_PORT" &
add_child $! kestrova 20
# kestrova runs in the background so that the traps above can stop it with
# the cameras; its own end ends the demo.
wait "${children[-1]}"
