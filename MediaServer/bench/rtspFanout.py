#!/usr/bin/python3
"""RTSP fan-out benchmark: one camera stream to many players, kestrova_ms
beside GStreamer's RTSP server.

The test camera (tests/tools/testCamera.py, noise at about 4 Mbit/s with
AAC) is reached through a small tap that notes when each RTP packet leaves
towards the server under test. For 1, 10, 50 and 100 players on loopback it
runs, once with kestrova_ms (a "live" alias of the pulled stream) and once
with a GStreamer RTSP server relaying the camera (a shared media whose
pipeline depayloads and payloads again), and prints per player count:

  cpu ms/s   CPU time the server used per second of stream
  peak MiB   the server's peak resident memory (VmHWM of a fresh process)
  delay ms   mean time from the tap handing a video packet to the server
             until a player has it (packets matched by their payload), for
             a few measured players

Figures are printed, not judged. Usage:

  MediaServer/bench/rtspFanout.py --server build/MediaServer/kestrova_ms
      [--counts 1,10,50,100] [--seconds 10] [--bitrate 4000]
"""
import argparse
import asyncio
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import base64
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "tests", "tools")
PYTHON = "/usr/bin/python3"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# Video packets only (noise never repeats; a sine tone's audio frames do),
# and not the tiny ones such as delimiters, which repeat too.
MIN_MATCHED_PAYLOAD = 32


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def packet_key(packet):
    """A key for an RTP packet that survives depayloading and payloading
    again: its payload (after the fixed header and CSRCs)."""
    if len(packet) < 12:
        return None
    start = 12 + 4 * (packet[0] & 0x0F)
    payload = packet[start:]
    if len(payload) < MIN_MATCHED_PAYLOAD:
        return None
    return (zlib.crc32(payload), len(payload))


class FrameReader:
    """Splits an RTSP byte stream into text messages and '$' frames."""

    def __init__(self):
        self.buffer = b""

    def feed(self, data):
        self.buffer += data
        items = []
        while self.buffer:
            if self.buffer[:1] == b"$":
                if len(self.buffer) < 4:
                    break
                size = 4 + int.from_bytes(self.buffer[2:4], "big")
                if len(self.buffer) < size:
                    break
                items.append(("frame", self.buffer[:size]))
                self.buffer = self.buffer[size:]
                continue
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                break
            length = 0
            for line in self.buffer[:end].split(b"\r\n"):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip() or b"0")
            size = end + 4 + length
            if len(self.buffer) < size:
                break
            items.append(("text", self.buffer[:size]))
            self.buffer = self.buffer[size:]
        return items


# ---------------------------------------------------------------------------
# Tap: between the server under test and the camera.

async def tap_main(args):
    records = {}
    recording = {"on": False}

    async def handle(reader, writer):
        camera_reader, camera_writer = await asyncio.open_connection("127.0.0.1", args.camera_port)

        async def upstream():
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                camera_writer.write(data)
                await camera_writer.drain()

        async def downstream():
            frames = FrameReader()
            while True:
                data = await camera_reader.read(262144)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
                now = time.monotonic()
                for kind, item in frames.feed(data):
                    if recording["on"] and kind == "frame" and item[1] == 0:
                        key = packet_key(item[4:])
                        if key is not None:
                            records.setdefault(key, now)

        await asyncio.wait([asyncio.ensure_future(upstream()), asyncio.ensure_future(downstream())],
                           return_when=asyncio.FIRST_COMPLETED)
        writer.close()
        camera_writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, lambda: recording.update(on=True))
    done = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    await done.wait()
    with open(args.out, "w") as out:
        json.dump([[k[0], k[1], t] for k, t in records.items()], out)


# ---------------------------------------------------------------------------
# Players: N raw RTSP players over TCP; the first few note packet arrivals.

async def play_one(url, measured, records, counters, ready):
    host, port = "127.0.0.1", int(url.split(":")[2].split("/")[0])
    reader, writer = await asyncio.open_connection(host, port)
    frames = FrameReader()
    pending = []

    async def request(text):
        writer.write(text.encode())
        await writer.drain()
        while not pending:
            data = await reader.read(65536)
            if not data:
                raise ConnectionError("closed during the handshake")
            pending.extend(frames.feed(data))
        return pending.pop(0)[1].decode("latin-1")

    cseq = [0]

    def text(method, target, headers=""):
        cseq[0] += 1
        return "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, target, cseq[0], headers)

    await request(text("OPTIONS", url))
    describe = await request(text("DESCRIBE", url, "Accept: application/sdp\r\n"))
    base = url
    for line in describe.split("\r\n"):
        if line.lower().startswith("content-base:"):
            base = line.split(":", 1)[1].strip().rstrip("/")
    controls = [line[len("a=control:"):] for line in describe.split("\r\n")
                if line.startswith("a=control:") and line != "a=control:*"]
    session = ""
    for index, control in enumerate(controls[:2]):
        target = control if control.startswith("rtsp://") else base + "/" + control
        reply = await request(text("SETUP", target, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n%s" %
                                   (2 * index, 2 * index + 1, "Session: %s\r\n" % session if session else "")))
        for line in reply.split("\r\n"):
            if line.lower().startswith("session:"):
                session = line.split(":", 1)[1].split(";")[0].strip()
    writer.write(text("PLAY", url, "Session: %s\r\nRange: npt=0.000-\r\n" % session).encode())
    await writer.drain()
    ready.append(1)
    while True:
        data = await reader.read(262144)
        if not data:
            break
        counters["bytes"] += len(data)
        if not measured:
            continue
        now = time.monotonic()
        for kind, item in frames.feed(data):
            if kind == "frame" and item[1] == 0:
                key = packet_key(item[4:])
                if key is not None:
                    records.setdefault(key, []).append(now)


async def players_main(args):
    records = {}
    counters = {"bytes": 0}
    ready = []
    tasks = [asyncio.ensure_future(play_one(args.url, index < args.measured, records, counters, ready))
             for index in range(args.count)]
    loop = asyncio.get_running_loop()
    done = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    while len(ready) < args.count and not done.is_set():
        await asyncio.sleep(0.05)
        failed = [t for t in tasks if t.done() and t.exception()]
        if failed:
            print("ERROR", failed[0].exception(), flush=True)
            return
    print("PLAYING", flush=True)
    started = time.monotonic()
    await done.wait()
    duration = time.monotonic() - started
    for task in tasks:
        task.cancel()
    with open(args.out, "w") as out:
        json.dump({"bytes": counters["bytes"], "seconds": duration,
                   "records": [[k[0], k[1], min(v)] for k, v in records.items()]}, out)


# ---------------------------------------------------------------------------
# Orchestration

def start(argv, **kwargs):
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, **kwargs)


def wait_line(process, prefix, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        if line.startswith(prefix):
            return line.strip()
    raise RuntimeError("no %r from %s" % (prefix, process.args[:3]))


def stop(process):
    if process and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def api(port, path, body):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=json.dumps(body).encode())
    request.add_header("Authorization", "Basic " + base64.b64encode(b"kvr:kelo").decode())
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.loads(reply.read())


class Kestrova:
    name = "kestrova_ms"

    def __init__(self, binary, source_url, workdir):
        self.rtsp = free_port()
        self.api = free_port()
        config = os.path.join(workdir, "kestrova.json")
        with open(config, "w") as f:
            json.dump({"RTSP_address": "127.0.0.1", "RTSP_port": self.rtsp, "API_address": "127.0.0.1",
                       "API_port": self.api, "API_username": "kvr", "API_pass": "kelo", "log_level": "error",
                       "io_read_thread_count": 0}, f)
        self.process = subprocess.Popen([binary, "", config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while True:
            try:
                api(self.api, "/api/stream/add", {"rtsp_url": source_url, "stream_name": "cam"})
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        api(self.api, "/api/alias/add_live",
            {"alias_name": "view", "stream_name": "cam", "timeout": 0, "persistent": True, "buffer": True})
        self.url = "rtsp://127.0.0.1:%d/view" % self.rtsp
        self.pid = self.process.pid

    def close(self):
        stop(self.process)


class GStreamerRelay:
    name = "gst-rtsp-server"

    def __init__(self, source_url, workdir):
        self.process = start([PYTHON, os.path.join(HERE, "gstRtspRelay.py"), "--source", source_url])
        port = int(wait_line(self.process, "PORT").split()[1])
        self.url = "rtsp://127.0.0.1:%d/relay" % port
        self.pid = self.process.pid

    def close(self):
        stop(self.process)


def run_count(make_server, count, args, workdir):
    tap_out = os.path.join(workdir, "tap.json")
    players_out = os.path.join(workdir, "players.json")
    tap = start([PYTHON, __file__, "--role", "tap", "--camera-port", str(args.camera_port), "--out", tap_out])
    tap_port = int(wait_line(tap, "PORT").split()[1])
    source = "rtsp://127.0.0.1:%d/axis-media/media.amp" % tap_port
    server = make_server(source)
    players = None
    try:
        time.sleep(2.0)  # the server pulls the stream and sets up its buffer
        players = start([PYTHON, __file__, "--role", "players", "--url", server.url, "--count", str(count),
                         "--measured", str(min(count, 4)), "--out", players_out])
        wait_line(players, "PLAYING", timeout=60)
        time.sleep(args.warmup)
        tap.send_signal(signal.SIGUSR1)
        cpu_before = cpu_seconds(server.pid)
        started = time.monotonic()
        time.sleep(args.seconds)
        cpu = cpu_seconds(server.pid) - cpu_before
        elapsed = time.monotonic() - started
        peak = peak_rss_mib(server.pid)
        stop(players)
        stop(tap)
        with open(tap_out) as f:
            sent = {(c, n): t for c, n, t in json.load(f)}
        with open(players_out) as f:
            played = json.load(f)
        delays = [t - sent[(c, n)] for c, n, t in played["records"] if (c, n) in sent and t >= sent[(c, n)]]
        delay = 1000.0 * sum(delays) / len(delays) if delays else float("nan")
        rate = played["bytes"] * 8 / played["seconds"] / count / 1e6 if count else 0
        return {"cpu": 1000.0 * cpu / elapsed, "peak": peak, "delay": delay, "matched": len(delays),
                "mbps": rate}
    finally:
        stop(players)
        stop(tap)
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--role", default="main", choices=["main", "tap", "players"])
    parser.add_argument("--server", help="path of the kestrova_ms binary")
    parser.add_argument("--counts", default="1,10,50,100")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--warmup", type=float, default=3.0)
    parser.add_argument("--bitrate", type=int, default=4000, help="camera video, kbit/s")
    parser.add_argument("--camera-port", type=int)
    parser.add_argument("--url")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--measured", type=int, default=1)
    parser.add_argument("--out")
    args = parser.parse_args()

    if args.role == "tap":
        asyncio.run(tap_main(args))
        return 0
    if args.role == "players":
        asyncio.run(players_main(args))
        return 0
    if not args.server:
        parser.error("--server is required")

    counts = [int(c) for c in args.counts.split(",")]
    camera = start([PYTHON, os.path.join(TOOLS, "testCamera.py"), "--port", "0", "--width", "640", "--height",
                    "480", "--pattern", "snow", "--bitrate", str(args.bitrate), "--gop", "25"])
    try:
        args.camera_port = int(wait_line(camera, "PORT").split()[1])
        with tempfile.TemporaryDirectory(prefix="rtspFanout") as workdir:
            results = {}
            for count in counts:
                for label, make in (("kestrova_ms", lambda src: Kestrova(args.server, src, workdir)),
                                    ("gst-rtsp-server", lambda src: GStreamerRelay(src, workdir))):
                    results[(label, count)] = run_count(make, count, args, workdir)
                    r = results[(label, count)]
                    print("  measured %-16s %3d players: %.1f Mbit/s per player, %d packets matched" %
                          (label, count, r["mbps"], r["matched"]), file=sys.stderr, flush=True)
    finally:
        stop(camera)

    print("RTSP fan-out of one camera stream (%d kbit/s video + AAC), %.0f s measured per run" %
          (args.bitrate, args.seconds))
    print("%8s | %-30s | %-30s" % ("", "kestrova_ms", "gst-rtsp-server"))
    print("%8s | %9s %9s %10s | %9s %9s %10s" % ("players", "cpu ms/s", "peak MiB", "delay ms", "cpu ms/s",
                                                   "peak MiB", "delay ms"))
    for count in counts:
        k = results[("kestrova_ms", count)]
        g = results[("gst-rtsp-server", count)]
        print("%8d | %9.1f %9.1f %10.2f | %9.1f %9.1f %10.2f" % (count, k["cpu"], k["peak"], k["delay"], g["cpu"],
                                                                  g["peak"], g["delay"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
