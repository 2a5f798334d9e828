#!/bin/sh
# Makes a folder that stands in for the camera around the application:
#   <folder>/package/     the package root: tools/kestrova_ms (the given media
#                         server), tools/ffmpeg, tools/mDNSClient, localdata/
#   <folder>/parameters/  the camera parameter file (kept when it exists)
#   <folder>/run/         the media server's pid and configuration files
# Usage: makeSetup.sh <folder> <kestrova_ms program>
set -eu
[ $# -eq 2 ] || { echo "usage: $0 <folder> <kestrova_ms program>" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
folder=$(cd "$1" && pwd)
server=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
[ -x "$server" ] || { echo "$0: no media server program at $2" >&2; exit 1; }

mkdir -p -m 755 "$folder/package" "$folder/package/tools"
mkdir -p -m 700 "$folder/package/localdata" "$folder/parameters" "$folder/run"
ln -sfn "$server" "$folder/package/tools/kestrova_ms"
ln -sfn "$(command -v ffmpeg || echo /usr/bin/ffmpeg)" "$folder/package/tools/ffmpeg"
cp "$here/mDNSClient.sh" "$folder/package/tools/mDNSClient"
chmod 755 "$folder/package/tools/mDNSClient"

parameters="$folder/parameters/parameters.conf"
if [ ! -e "$parameters" ]; then
    umask 077
    cat > "$parameters" <<'PARAMETERS'
# Camera parameters: <group>.<name>=<value>; change them with parhandclient.
Properties.System.SerialNumber=ACCC8E000001
kestrova.Version=1.0
kestrova.RTSPAccessTokenCloud=AMBER_FIELD
kestrova.RTSPAccessToken=BLUE_HERON
kestrova.Settings={"video": {"resolution": "640x360","h264Profile": "main","fps": 25,"compression": 30,"govLength": 25,"bitRateLimit": 1000},"audio": {"sampleRate": 48000,"channelCount": 1}}
kestrova.DefaultPlaylist={"default_playlist_id": "playlist0"}
kestrova.MasterAudio={"type": "NONE","stream_name": "","clip_name": "slash"}
kestrova.SecondaryAudio=
kestrova.LogLevel=debug
PARAMETERS
fi
