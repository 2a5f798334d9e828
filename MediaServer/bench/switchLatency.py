#!/usr/bin/python3
"""Switch latency of the stream switcher.

Starts kestrova_ms, two test cameras (tests/tools/testCamera.py), each behind
a relay that notes the key-frame requests and video frames passing through
it, and a raw RTSP player on the switcher's alias. Then switches the playlist
between the cameras and measures, for each switch, the time from the control
API request to the first output packet of the new source (the key frame that
starts the cut). Prints median and worst over the switches, once with the
cameras honouring the switcher's key-frame request ("Renew-Stream: yes") and
once with the request answered by the relay and never reaching the camera,
so that cuts wait for the cameras' own key frames.

With the request honoured, the server's share of a switch is also printed:
the whole switch less the camera's own time from the key-frame request to
its key frame. --details prints every switch's steps (the API reply, the
key-frame request leaving the server, the camera's time, the new key frame's
way from the camera to the player) and the number of frames of the new
source that arrived before its key frame.

    bench/switchLatency.py [--server build/MediaServer/kestrova_ms] [--switches 20]
                           [--with-request-only] [--details]
"""

import argparse
import base64
import bisect
import json
import os
import random
import re
import select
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
TOOLS = os.path.join(HERE, "..", "tests", "tools")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_camera(gop):
    camera = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(TOOLS, "testCamera.py"), "--port", "0", "--gop", str(gop), "--die-with-parent"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = camera.stdout.readline()
    match = re.match(r"PORT (\d+)", line)
    if not match:
        raise RuntimeError("test camera did not start: " + line)
    # Keep its output flowing ("RENEW-STREAM" lines).
    threading.Thread(target=lambda: [None for _ in camera.stdout], daemon=True).start()
    return camera, int(match.group(1))


def next_message(buffer):
    """Splits the first whole message (an interleaved frame, or an RTSP
    request or reply with its body) off buffer: (message, rest), or
    (None, buffer) while it is incomplete."""
    if buffer[:1] == b"$":
        if len(buffer) < 4:
            return None, buffer
        size = 4 + struct.unpack(">H", buffer[2:4])[0]
    else:
        end = buffer.find(b"\r\n\r\n")
        if end < 0:
            return None, buffer
        length = re.search(rb"(?i)content-length:\s*(\d+)", buffer[:end])
        size = end + 4 + (int(length.group(1)) if length else 0)
    if len(buffer) < size:
        return None, buffer
    return buffer[:size], buffer[size:]


class CameraRelay:
    """Relays one camera and notes when key-frame requests pass to it and
    when each video frame comes back from it. With answer_renew it answers
    SET_PARAMETER requests itself, so that they never reach the camera."""

    def __init__(self, camera_port, answer_renew):
        self.camera_port = camera_port
        self.answer_renew = answer_renew
        self.lock = threading.Lock()
        self.renews = []  # times key-frame requests went on to the camera
        self.frames = []  # (arrival time, key frame) of each video frame's first packet
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.listener.accept()
            camera = socket.create_connection(("127.0.0.1", self.camera_port))
            for s in (client, camera):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.relay, args=(client, camera), daemon=True).start()

    def relay(self, client, camera):
        replies = []  # our own replies, sent between the camera's messages

        def guarded(work):
            try:
                work()
            except OSError:
                client.close()
                camera.close()

        threading.Thread(target=guarded, args=(lambda: self.down(client, camera, replies),), daemon=True).start()
        guarded(lambda: self.forward(client, camera, replies))

    def note_frame(self, now, packet, video_pt, last_timestamp):
        if len(packet) < 18 or packet[4] >> 6 != 2 or packet[5] & 0x7F != video_pt:
            return last_timestamp
        timestamp = struct.unpack(">I", packet[8:12])[0]
        header = 16 + 4 * (packet[4] & 0x0F)
        if len(packet) <= header + 1:
            return last_timestamp
        nal = packet[header] & 0x1F
        if nal == 28:
            nal = packet[header + 1] & 0x1F
        elif nal == 24 and len(packet) > header + 3:
            nal = packet[header + 3] & 0x1F
        # Any packet of a key frame may tell it (an access unit delimiter may lead).
        key = nal in (5, 7, 8)
        with self.lock:
            if timestamp != last_timestamp:
                self.frames.append([now, key])
            elif key and self.frames:
                self.frames[-1][1] = True
        return timestamp

    def down(self, client, camera, replies):
        buffer = b""
        video_pt = -1
        last_timestamp = None
        while True:
            data = camera.recv(65536)
            if not data:
                client.close()
                return
            now = time.monotonic()
            buffer += data
            out = b""
            while True:
                message, buffer = next_message(buffer)
                if message is None:
                    break
                if message[:1] == b"$":
                    last_timestamp = self.note_frame(now, message, video_pt, last_timestamp)
                else:
                    rtpmap = re.search(rb"a=rtpmap:(\d+) H264/", message)
                    if rtpmap:
                        video_pt = int(rtpmap.group(1))
                out += message
                with self.lock:
                    while replies:
                        out += replies.pop(0)
            if out:
                client.sendall(out)
            with self.lock:
                pending = b"".join(replies)
                replies.clear()
            if pending:
                client.sendall(pending)

    def forward(self, client, camera, replies):
        up = b""
        while True:
            data = client.recv(65536)
            if not data:
                camera.close()
                return
            up += data
            while True:
                request, up = next_message(up)
                if request is None:
                    break
                if not request.startswith(b"SET_PARAMETER"):
                    camera.sendall(request)
                elif self.answer_renew:
                    cseq = re.search(rb"(?i)cseq:\s*(\d+)", request)
                    session = re.search(rb"(?i)session:\s*([^\r\n;]+)", request)
                    reply = b"RTSP/1.0 200 OK\r\nCSeq: " + (cseq.group(1) if cseq else b"0") + b"\r\n"
                    if session:
                        reply += b"Session: " + session.group(1) + b"\r\n"
                    with self.lock:
                        replies.append(reply + b"\r\n")
                else:
                    camera.sendall(request)
                    with self.lock:
                        self.renews.append(time.monotonic())

    def key_frame_after(self, start, limit=30):
        """The arrival of the first key frame after start, and the number of
        frames that came before it."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            with self.lock:
                frames = [f for f in self.frames if f[0] > start]
            for i, (arrival, key) in enumerate(frames):
                # A key frame counts once a later frame shows that its packets are all in.
                if key and i + 1 < len(frames):
                    return arrival, i
            time.sleep(0.002)
        raise RuntimeError("no key frame from the camera within %d s" % limit)

    def renew_after(self, start):
        with self.lock:
            return next((t for t in self.renews if t > start), None)


class Api:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.auth = "Basic " + base64.b64encode(b"kvr:kelo").decode()

    def post(self, path, body):
        request = urllib.request.Request(self.base + path, data=json.dumps(body).encode(), method="POST")
        request.add_header("Authorization", self.auth)
        with urllib.request.urlopen(request, timeout=10) as reply:
            answer = json.loads(reply.read())
        if answer.get("status") != 200:
            raise RuntimeError("%s: %s" % (path, answer))
        return answer


class Player:
    """A raw RTSP player that notes the arrival of every key frame."""

    def __init__(self, port, alias):
        self.url = "rtsp://127.0.0.1:%d/%s" % (port, alias)
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buffer = b""
        self.cseq = 0
        self.key_frames = []  # arrival times of key frames
        self.lock = threading.Lock()

    def request(self, method, url, headers=""):
        self.cseq += 1
        self.sock.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, self.cseq, headers)).encode())
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.sock.recv(65536)
        end = self.buffer.find(b"\r\n\r\n") + 4
        head = self.buffer[:end].decode()
        length = re.search(r"(?i)content-length:\s*(\d+)", head)
        size = end + (int(length.group(1)) if length else 0)
        while len(self.buffer) < size:
            self.buffer += self.sock.recv(65536)
        body = self.buffer[end:size].decode()
        self.buffer = self.buffer[size:]
        return head, body

    def play(self):
        self.request("OPTIONS", self.url)
        _, sdp = self.request("DESCRIBE", self.url, "Accept: application/sdp\r\n")
        session = ""
        for medium, channels in (("video", "0-1"), ("audio", "2-3")):
            section = sdp[sdp.find("m=" + medium):]
            control = re.search(r"a=control:(\S+)", section).group(1)
            head, _ = self.request("SETUP", self.url + "/" + control,
                                   "Transport: RTP/AVP/TCP;unicast;interleaved=%s\r\n" % channels +
                                   ("Session: %s\r\n" % session if session else ""))
            session = re.search(r"(?i)session:\s*([^;\r\n]+)", head).group(1)
        self.cseq += 1
        self.sock.sendall(("PLAY %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n" %
                           (self.url, self.cseq, session)).encode())
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        last_key_timestamp = None
        while True:
            data = self.sock.recv(65536)
            if not data:
                return
            now = time.monotonic()
            self.buffer += data
            while self.buffer:
                if self.buffer[:1] != b"$":
                    end = self.buffer.find(b"\r\n\r\n")  # the PLAY reply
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
                header = 16 + 4 * (frame[4] & 0x0F)
                nal = frame[header] & 0x1F
                if nal == 28:
                    nal = frame[header + 1] & 0x1F
                timestamp = struct.unpack(">I", frame[8:12])[0]
                if nal == 5 and timestamp != last_key_timestamp:
                    last_key_timestamp = timestamp
                    with self.lock:
                        self.key_frames.append(now)

    def next_key_frame_after(self, start, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            with self.lock:
                later = [t for t in self.key_frames if t > start]
            if later:
                return later[0]
            time.sleep(0.002)
        raise RuntimeError("no key frame within %d s" % limit)


def run(server_path, switches, renew, gop):
    work = tempfile.mkdtemp(prefix="switchLatency")
    processes = []
    try:
        cameras = []
        for _ in range(2):
            camera, port = start_camera(gop)
            processes.append(camera)
            cameras.append(CameraRelay(port, answer_renew=not renew))
        api_port, rtsp_port = free_port(), free_port()
        config = os.path.join(work, "config.json")
        with open(config, "w") as f:
            json.dump({"RTSP_address": "127.0.0.1", "RTSP_port": rtsp_port, "API_address": "127.0.0.1",
                       "API_port": api_port, "API_username": "kvr", "API_pass": "kelo", "log_level": "error",
                       "io_read_thread_count": 0, "stream_switching": True}, f)
        server = subprocess.Popen([server_path, os.path.join(work, "ms.pid"), config],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(server)
        api = Api(api_port)
        for _ in range(100):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/api/version" % api_port, timeout=1)
                break
            except OSError:
                time.sleep(0.05)
        for i, relay in enumerate(cameras):
            api.post("/api/stream/add", {"rtsp_url": "rtsp://127.0.0.1:%d/axis-media/media.amp" % relay.port,
                                         "stream_name": "cam%d" % (i + 1)})
        api.post("/api/switcher/add", {"switcher_name": "output0", "default_audio_stream": {"stream_name": "cam1"}})
        api.post("/api/alias/add_switcher", {"alias_name": "out", "switcher_name": "output0", "timeout": 0,
                                             "buffer": False, "persistent": True})

        def switch(name):
            api.post("/api/switcher/playlist_switch", {
                "switcher_name": "output0", "playlist_name": "p_" + name, "play_type": "PLAY_ALL",
                "stream_list": [{"video": {"stream_name": name}, "audio": {"stream_name": name}}]})

        time.sleep(1.5)  # the cameras' streams start
        switch("cam1")
        player = Player(rtsp_port, "out")
        player.play()
        player.next_key_frame_after(0)
        time.sleep(1)
        results = []
        for i in range(switches):
            target = cameras[1] if i % 2 == 0 else cameras[0]
            start = time.monotonic()
            switch("cam2" if i % 2 == 0 else "cam1")
            replied = time.monotonic()
            # The new source's key frame, then its arrival at the player: a key
            # frame of the old source before the cut must not count.
            key, waited = target.key_frame_after(start)
            output = player.next_key_frame_after(key)
            results.append({"start": start, "replied": replied, "renew": target.renew_after(start), "key": key,
                             "waited": waited, "output": output})
            # Requests at every phase of the cameras' key-frame interval.
            time.sleep(0.3 + random.random() * gop / 25.0)
        return results, phase_apart(cameras)
    finally:
        for process in reversed(processes):
            process.send_signal(signal.SIGTERM)
        for process in processes:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()


def phase_apart(cameras):
    """How far apart in time the two cameras' frames arrive (the median of
    each frame's distance to the nearest frame of the other camera): frames
    that arrive together make a cut meet an outgoing frame in mid-flight."""
    with cameras[0].lock, cameras[1].lock:
        first = sorted(f[0] for f in cameras[0].frames)
        second = [f[0] for f in cameras[1].frames]
    distances = []
    for arrival in second:
        i = bisect.bisect_left(first, arrival)
        near = [abs(first[j] - arrival) for j in (i - 1, i) if 0 <= j < len(first)]
        if near:
            distances.append(min(near))
    return statistics.median(distances) if distances else None


def milliseconds(later, earlier):
    return "%7.1f" % ((later - earlier) * 1000) if later is not None and earlier is not None else "      -"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    default_server = os.path.join(HERE, "..", "..", "build", "MediaServer", "kestrova_ms")
    parser.add_argument("--server", default=default_server)
    parser.add_argument("--switches", type=int, default=20)
    parser.add_argument("--gop", type=int, default=50, help="camera key-frame interval in frames (25 fps)")
    parser.add_argument("--with-request-only", action="store_true",
                        help="measure only the switches whose key-frame request reaches the camera")
    parser.add_argument("--details", action="store_true", help="print every switch's steps")
    args = parser.parse_args()
    kinds = ((True, "with key-frame request"), (False, "without key-frame request"))
    for renew, label in kinds[:1] if args.with_request_only else kinds:
        results, phase = run(os.path.abspath(args.server), args.switches, renew, args.gop)
        latencies = [r["output"] - r["start"] for r in results]
        print("switch latency %-26s over %d switches: median %.1f ms, worst %.1f ms" %
              (label, len(latencies), statistics.median(latencies) * 1000, max(latencies) * 1000))
        # The server's own share: all but the camera's time from the
        # key-frame request to its key frame (none when the camera's own key
        # frame came first).
        for r in results:
            r["camera"] = r["key"] - r["renew"] if r["renew"] is not None and r["key"] > r["renew"] else None
        server = [r["output"] - r["start"] - (r["camera"] or 0.0) for r in results]
        if renew:
            print("  server's share %-24s over %d switches: median %.1f ms, worst %.1f ms" %
                  ("", len(server), statistics.median(server) * 1000, max(server) * 1000))
        if args.details:
            if phase is not None:
                print("  the cameras' frames arrive %.1f ms apart (median)" % (phase * 1000))
            print("  %7s %7s %7s %7s %7s %6s" % ("total", "reply", "request", "camera", "output", "frames"))
            for r in results:
                print("  %s %s %s %s %s %6d" % (
                    milliseconds(r["output"], r["start"]), milliseconds(r["replied"], r["start"]),
                    milliseconds(r["renew"], r["start"]), milliseconds(r["camera"], 0.0 if r["camera"] is not None else None),
                    milliseconds(r["output"], r["key"]), r["waited"]))

if __name__ == "__main__":
    main()
