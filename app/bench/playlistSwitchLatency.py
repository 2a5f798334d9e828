#!/usr/bin/python3
"""Playlist switch latency of the whole product, as an operator sees it.

Makes a camera stand-in folder (app/platform/makeSetup.sh), starts two test
cameras (MediaServer/tests/tools/testCamera.py) and kestrova on it, which
starts kestrova_ms and builds the output "output0" from the configuration.
A raw RTSP player plays the output through the access token. Then the
playlist is switched back and forth between the cameras with the web API's
"/playlist_switch.cgi", and for each switch the time from the request to the
first key frame of the new camera at the player is measured. The cameras run
at different frame rates, so their sequence parameter sets, where the output
carries them in band, tell which camera a key frame came from; otherwise the
cameras' long key-frame interval (10 s) makes the first key frame after the
request the one the switcher asked the new camera for. Prints median and worst over the switches, and the time the web
API took to answer.

    app/bench/playlistSwitchLatency.py [--build build/release] [--switches 20]
"""

import argparse
import base64
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "MediaServer", "bench"))
from switchLatency import Player, free_port  # noqa: E402

CAMERA = os.path.join(ROOT, "MediaServer", "tests", "tools", "testCamera.py")
SETTINGS = {"video": {"resolution": "320x240", "h264Profile": "main", "fps": 25, "compression": 30,
                      "govLength": 250},
            "audio": {"sampleRate": 48000, "channelCount": 1}}


def start_camera(fps, gop):
    camera = subprocess.Popen(
        ["/usr/bin/python3", CAMERA, "--port", "0", "--fps", str(fps), "--gop", str(gop), "--die-with-parent"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    match = re.match(r"PORT (\d+)", camera.stdout.readline())
    if not match:
        raise RuntimeError("test camera did not start")
    threading.Thread(target=lambda: [None for _ in camera.stdout], daemon=True).start()
    return camera, int(match.group(1))


class SourcePlayer(Player):
    """The raw player, noting for each key frame the parameter set in front of it."""

    def __init__(self, port, alias):
        super().__init__(port, alias)
        self.key_sources = []  # (arrival time, sequence parameter set)

    def read(self):
        sps = None
        last_key_timestamp = None
        while True:
            data = self.sock.recv(65536)
            if not data:
                return
            now = time.monotonic()
            self.buffer += data
            while self.buffer:
                if self.buffer[:1] != b"$":
                    end = self.buffer.find(b"\r\n\r\n")
                    if end < 0:
                        break
                    self.buffer = self.buffer[end + 4:]
                    continue
                if len(self.buffer) < 4:
                    break
                size = 4 + struct.unpack(">H", self.buffer[2:4])[0]
                if len(self.buffer) < size:
                    break
                frame, self.buffer = self.buffer[:size], self.buffer[size:]
                if frame[1] != 0 or len(frame) < 18:
                    continue
                payload = frame[16 + 4 * (frame[4] & 0x0F):]
                nal = payload[0] & 0x1F
                if nal == 7:
                    sps = payload
                elif nal == 24:  # aggregate: look for the parameter set inside
                    at = 1
                    while at + 2 <= len(payload):
                        length = struct.unpack(">H", payload[at:at + 2])[0]
                        unit = payload[at + 2:at + 2 + length]
                        if unit and unit[0] & 0x1F == 7:
                            sps = unit
                        at += 2 + length
                elif nal == 28 and len(payload) > 1 and payload[1] & 0x80:
                    nal = payload[1] & 0x1F
                timestamp = struct.unpack(">I", frame[8:12])[0]
                if nal == 5 and timestamp != last_key_timestamp:
                    last_key_timestamp = timestamp
                    with self.lock:
                        self.key_sources.append((now, sps))

    def key_frame(self, accept, after, limit=30):
        """The first key frame after `after` whose parameter set `accept`s: (time, parameter set)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            with self.lock:
                found = [(t, s) for t, s in self.key_sources if t > after and accept(s)]
            if found:
                return found[0]
            time.sleep(0.002)
        raise RuntimeError("no key frame of the new camera within %d s" % limit)


def api_get(url, user=None, password=None, timeout=10):
    request = urllib.request.Request(url)
    if user is not None:
        request.add_header("Authorization", "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode())
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return reply.read()


def wait_until(what, condition, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            if condition():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError("%s: not within %d s" % (what, limit))


def run(build, switches):
    work = tempfile.mkdtemp(prefix="playlistSwitchLatency")
    processes = []
    try:
        cameras = []
        for fps in (25, 30):
            camera, port = start_camera(fps, 250)  # key frames only on the switcher's request
            processes.append(camera)
            cameras.append(port)

        subprocess.run(["sh", os.path.join(ROOT, "app", "platform", "makeSetup.sh"), work,
                        os.path.join(build, "MediaServer", "kestrova_ms")], check=True, stdout=subprocess.DEVNULL)
        token = "".join(random.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(16))
        with open(os.path.join(work, "parameters", "parameters.conf"), "w") as f:
            f.write("Properties.System.SerialNumber=ACCC8E000001\nkestrova.Version=1.0\n"
                    "kestrova.RTSPAccessTokenCloud=\nkestrova.RTSPAccessToken=%s\nkestrova.Settings=%s\n"
                    "kestrova.DefaultPlaylist=%s\nkestrova.MasterAudio=\nkestrova.SecondaryAudio=\n"
                    "kestrova.LogLevel=error\n" % (token, json.dumps(SETTINGS),
                                                   json.dumps({"default_playlist_id": "cam1"})))
        localdata = os.path.join(work, "package", "localdata")
        with open(os.path.join(localdata, "streams.txt"), "w") as f:
            json.dump({"cam%d" % (i + 1): {"ip": "127.0.0.1", "port": port, "auth": "", "query": "",
                                           "channel": "av"} for i, port in enumerate(cameras)}, f)
        with open(os.path.join(localdata, "playlists.txt"), "w") as f:
            json.dump({name: {"stream_list": [{"video": {"stream_name": name}, "audio": {"stream_name": name}}]}
                       for name in ("cam1", "cam2")}, f)

        ms_api, ms_rtsp, web = free_port(), free_port(), free_port()
        program = os.path.join(build, "app", "kestrova")
        command = [program, "--package-root", os.path.join(work, "package"), "--param-root",
                   os.path.join(work, "parameters"), "--runtime-dir", os.path.join(work, "run"), "--ms-rtsp-port",
                   str(ms_rtsp), "--ms-api-port", str(ms_api), "--web-port", str(web)]
        # Every port of this run its own, so the script runs beside a running kestrova.
        usage = subprocess.run([program, "--help"], capture_output=True, text=True).stdout
        for option in ("--events-port", "--notification-port"):
            if option in usage:
                command += [option, str(free_port())]
        log = open(os.path.join(work, "kestrova.log"), "w")
        app = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                               env=dict(os.environ, PATH=os.path.join(build, "app", "platform-tools") + ":" +
                                        os.environ["PATH"]))
        processes.append(app)

        def output_ready():
            aliases = json.loads(api_get("http://127.0.0.1:%d/api/alias/list" % ms_api, "kvr", "kelo"))
            return any(a.get("alias_name") == token for a in aliases.get("message", []))
        try:
            wait_until("the output and its token alias", output_ready, 60)
        except RuntimeError:
            with open(os.path.join(work, "kestrova.log")) as f:
                sys.stderr.write(f.read()[-4000:])
            raise

        player = SourcePlayer(ms_rtsp, token)
        player.play()
        # The default playlist plays the first camera; the other camera's
        # parameter set is the one that differs from it.
        sps = [player.key_frame(lambda s: True, 0, 60)[1], None]

        latencies, answers = [], []
        for i in range(switches):
            target = 1 if i % 2 == 0 else 0
            start = time.monotonic()
            reply = json.loads(api_get("http://127.0.0.1:%d/playlist_switch.cgi?playlist_name=cam%d" %
                                       (web, target + 1)))
            answers.append(time.monotonic() - start)
            if reply.get("status") != 200:
                raise RuntimeError("playlist switch refused: %s" % reply)
            if sps[1 - target] is None:
                # No parameter sets in band: the cameras send key frames only
                # when the switcher asks, so the next one starts the cut.
                arrival, _ = player.key_frame(lambda s: True, start)
            elif sps[target] is None:
                arrival, sps[target] = player.key_frame(lambda s: s != sps[1 - target], start)
            else:
                arrival, _ = player.key_frame(lambda s: s == sps[target], start)
            latencies.append(arrival - start)
            # Requests at every phase of the cameras' frame intervals.
            time.sleep(0.3 + random.random())
        if sps[0] is None or sps[1] is None:
            print("(the output carries no parameter sets in band: each cut is taken as the next key frame)")
        return latencies, answers
    finally:
        for process in reversed(processes):
            process.send_signal(signal.SIGTERM)
        for process in processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                        help="build folder with app/kestrova and MediaServer/kestrova_ms")
    parser.add_argument("--switches", type=int, default=20)
    args = parser.parse_args()
    latencies, answers = run(os.path.abspath(args.build), args.switches)
    print("playlist switch latency, request to first key frame of the new camera, over %d switches: "
          "median %.1f ms, worst %.1f ms" % (len(latencies), statistics.median(latencies) * 1000,
                                             max(latencies) * 1000))
    print("web API answer to the switch request: median %.1f ms, worst %.1f ms" %
          (statistics.median(answers) * 1000, max(answers) * 1000))


if __name__ == "__main__":
    main()
