#!/usr/bin/python3
"""RTSP fan-out benchmark: one camera stream to many players, kestrova_ms
beside GStreamer's RTSP server.

The test camera (tests/tools/testCamera.py, noise at about 4 Mbit/s with
AAC) is reached through a small tap that notes when each RTP packet leaves
towards the server under test. For 1, 10, 50 and 100 players on loopback it
runs, once with kestrova_ms (a "live" alias of the pulled stream) and once
with a GStreamer RTSP server relaying the camera (a shared media whose
pipeline depayloads and payloads again), and prints per player count:

  cpu ms/s    CPU time the server process used (user + system, from
              /proc, so other load on the machine does not count) per
              second of stream
  ms/Mbit     CPU milliseconds per second for each delivered Mbit/s
  base MiB    resident memory before any player (private part after "/")
  peak MiB    the server's peak resident memory (VmHWM of a fresh process),
              reached when all players join at once
  steady MiB  resident memory at the end of the measured run
  peak/steady how far the join peak lies above the steady state, in %
  p50/p99 ms  time from the tap handing a video packet to the server until
              a measured player has it (packets matched by their payload)
  check       the measured players got every video packet the camera sent
              in the window, in order, with the camera's payload (and, for
              a server that forwards, its sequence numbers)

The tap removes the "Blocksize" header from the servers' requests, so both
servers get the camera's packets of the same (default) size. Several
kestrova_ms binaries can be compared side by side in one run. Figures are
printed, not judged. Usage:

  MediaServer/bench/rtspFanout.py --server build/MediaServer/kestrova_ms
      [--server before=/tmp/kestrova_ms.old] [--no-gst]
      [--counts 1,10,50,100] [--seconds 10] [--bitrate 4000] [--repeat 1]
      [--server-cores 4 --client-cores 5] [--camera-cores N] [--camera-nice 19]
      [--bulk-nice 19]

The measuring peers are Python processes: on a core they share with the
camera's encoder and with the other players, their own wake-up can be most
of the delay they measure. --camera-nice and --bulk-nice let the tap and the
measured players go first.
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
import re
import statistics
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


def rtp_sequence(packet):
    return int.from_bytes(packet[2:4], "big") if len(packet) >= 4 else -1


BLOCKSIZE = re.compile(rb"\r\nBlocksize:[^\r]*", re.IGNORECASE)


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
    records = []
    recording = {"on": False}

    async def handle(reader, writer):
        camera_reader, camera_writer = await asyncio.open_connection("127.0.0.1", args.camera_port)

        async def upstream():
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                # Both servers get packets of the camera's own size.
                data = BLOCKSIZE.sub(b"", data)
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
                            records.append([key[0], key[1], rtp_sequence(item[4:]), now])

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
        json.dump(records, out)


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
                    records.append([key[0], key[1], rtp_sequence(item[4:]), now])


async def players_main(args):
    records = [[] for _ in range(args.count)]
    counters = {"bytes": 0}
    ready = []
    tasks = [asyncio.ensure_future(play_one(args.url, index < args.measured, records[index], counters, ready))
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
                   "records": records[:args.measured]}, out)


# ---------------------------------------------------------------------------
# Orchestration

# Cores for the server under test and for everything else (camera, tap,
# players); None leaves the placement to the kernel.
PLACEMENT = {"server": None, "clients": None, "camera": None}


def pinned(role, niceness=0):
    cores = PLACEMENT[role]

    def place():
        if cores is not None:
            os.sched_setaffinity(0, cores)
        if niceness:
            os.nice(niceness)
    return place


def start(argv, role="clients", niceness=0, **kwargs):
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            preexec_fn=pinned(role, niceness), **kwargs)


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


def status_mib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def peak_rss_mib(pid):
    return status_mib(pid, "VmHWM")


def private_mib(pid):
    total = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1])
    except OSError:
        return float("nan")
    return total / 1024.0


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def check_players(sent, played, same_sequence):
    """Each measured player against the camera: every video packet of the
    window (the tap's records without their first and last second), in
    order, with its payload and, when the server forwards, its sequence
    number. Returns (players checked, packets missing, packets out of place)."""
    if len(sent) < 2:
        return (0, 0, 0)
    first, last = sent[0][3] + 1.0, sent[-1][3] - 1.0
    window = [p for p in sent if first <= p[3] <= last]
    missing = wrong = checked = 0
    for player in played:
        index = {}
        for position, packet in enumerate(player):
            index.setdefault((packet[0], packet[1]), position)
        start = next((index[(p[0], p[1])] for p in window if (p[0], p[1]) in index), None)
        checked += 1
        if start is None:
            missing += len(window)
            continue
        position = start
        for packet in window:
            key = (packet[0], packet[1])
            if position < len(player) and (player[position][0], player[position][1]) == key:
                found = position
            else:
                found = index.get(key)
                if found is None or found < position:
                    missing += 1
                    continue
                wrong += found - position
            if same_sequence and player[found][2] != packet[2]:
                wrong += 1
            position = found + 1
    return (checked, missing, wrong)


def api(port, path, body):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=json.dumps(body).encode())
    request.add_header("Authorization", "Basic " + base64.b64encode(b"kvr:kelo").decode())
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.loads(reply.read())


class Kestrova:
    name = "kestrova_ms"
    forwards = True  # packets go out as the camera sent them

    def __init__(self, binary, source_url, workdir):
        self.rtsp = free_port()
        self.api = free_port()
        config = os.path.join(workdir, "kestrova.json")
        with open(config, "w") as f:
            json.dump({"RTSP_address": "127.0.0.1", "RTSP_port": self.rtsp, "API_address": "127.0.0.1",
                       "API_port": self.api, "API_username": "kvr", "API_pass": "kelo", "log_level": "error",
                       "io_read_thread_count": 0}, f)
        self.process = subprocess.Popen([binary, "", config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, preexec_fn=pinned("server"))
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
    forwards = False  # depayloads and payloads again: new sequence numbers

    def __init__(self, source_url, workdir):
        self.process = start([PYTHON, os.path.join(HERE, "gstRtspRelay.py"), "--source", source_url], role="server")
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
        base = status_mib(server.pid, "VmRSS")
        base_private = private_mib(server.pid)
        # The measured players have a process of their own and the others
        # are spread over several, so that reading on the players' side does
        # not hold back what is measured.
        measured = min(count, args.measured)
        groups = [(measured, measured)]
        rest = count - measured
        bulk = max(1, args.player_processes - 1)
        for index in range(bulk):
            share = rest // bulk + (1 if index < rest % bulk else 0)
            if share:
                groups.append((share, 0))
        # Players that are not measured may yield to those that are, so that
        # their reading does not delay the measured ones on a shared core.
        players = [start([PYTHON, __file__, "--role", "players", "--url", server.url, "--count", str(n),
                          "--measured", str(m), "--out", "%s.%d" % (players_out, index)],
                         niceness=0 if m else args.bulk_nice)
                   for index, (n, m) in enumerate(groups)]
        for process in players:
            wait_line(process, "PLAYING", timeout=60)
        time.sleep(args.warmup)
        tap.send_signal(signal.SIGUSR1)
        cpu_before = cpu_seconds(server.pid)
        started = time.monotonic()
        time.sleep(args.seconds)
        cpu = cpu_seconds(server.pid) - cpu_before
        elapsed = time.monotonic() - started
        peak = peak_rss_mib(server.pid)
        steady = status_mib(server.pid, "VmRSS")
        for process in players:
            stop(process)
        stop(tap)
        with open(tap_out) as f:
            sent = json.load(f)
        played = {"bytes": 0, "seconds": 0.0, "records": []}
        for index in range(len(players)):
            with open("%s.%d" % (players_out, index)) as f:
                part = json.load(f)
            played["bytes"] += part["bytes"]
            played["seconds"] = max(played["seconds"], part["seconds"])
            played["records"] += part["records"]
        sent_at = {}
        for c, n, _, t in sent:
            sent_at.setdefault((c, n), t)
        delays = []
        for player in played["records"]:
            for c, n, _, t in player:
                if (c, n) in sent_at and t >= sent_at[(c, n)]:
                    delays.append(1000.0 * (t - sent_at[(c, n)]))
        mbps = played["bytes"] * 8 / played["seconds"] / 1e6
        cpu_ms = 1000.0 * cpu / elapsed
        return {"cpu": cpu_ms, "cpu_per_mbit": cpu_ms / mbps if mbps else float("nan"), "base": base,
                "base_private": base_private, "peak": peak, "steady": steady,
                "peak_over_steady": 100.0 * (peak - steady) / steady if steady else float("nan"),
                "p50": percentile(delays, 0.5),
                "p99": percentile(delays, 0.99), "matched": len(delays), "mbps": mbps / count if count else 0,
                "check": check_players(sent, played["records"], server.forwards)}
    finally:
        for process in players or []:
            stop(process)
        stop(tap)
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--role", default="main", choices=["main", "tap", "players"])
    parser.add_argument("--server", action="append", default=[],
                        help="kestrova_ms binary, optionally label=path; may be repeated")
    parser.add_argument("--no-gst", action="store_true", help="leave GStreamer's relay out")
    parser.add_argument("--repeat", type=int, default=1, help="runs per point (medians are printed)")
    parser.add_argument("--counts", default="1,10,50,100")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--warmup", type=float, default=3.0)
    parser.add_argument("--bitrate", type=int, default=4000, help="camera video, kbit/s")
    parser.add_argument("--camera-port", type=int)
    parser.add_argument("--url")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--measured", type=int, default=4, help="players whose packets are timed and checked")
    parser.add_argument("--player-processes", type=int, default=4,
                        help="processes the players are spread over (the measured ones in the first)")
    parser.add_argument("--server-cores", help="cores of the server under test, e.g. 4")
    parser.add_argument("--client-cores", help="cores of the camera, tap and players, e.g. 5")
    parser.add_argument("--camera-cores", help="cores of the camera (default: the clients' cores)")
    parser.add_argument("--camera-nice", type=int, default=0,
                        help="niceness of the camera, whose encoder may share a core with the tap and players")
    parser.add_argument("--bulk-nice", type=int, default=0, help="niceness of the players that are not measured")
    parser.add_argument("--out")
    args = parser.parse_args()
    for role, value in (("server", args.server_cores), ("clients", args.client_cores),
                        ("camera", args.camera_cores)):
        if value:
            PLACEMENT[role] = {int(c) for c in value.split(",")}

    if args.role == "tap":
        asyncio.run(tap_main(args))
        return 0
    if args.role == "players":
        asyncio.run(players_main(args))
        return 0
    if not args.server:
        parser.error("--server is required")

    counts = [int(c) for c in args.counts.split(",")]
    servers = []
    for item in args.server:
        label, _, path = item.rpartition("=")
        label = label or ("kestrova_ms" if len(args.server) == 1 else path)
        servers.append((label, (lambda binary: lambda src, workdir: Kestrova(binary, src, workdir))(path)))
    if not args.no_gst:
        servers.append(("gst-rtsp-server", lambda src, workdir: GStreamerRelay(src, workdir)))
    camera = start([PYTHON, os.path.join(TOOLS, "testCamera.py"), "--port", "0", "--width", "640", "--height",
                    "480", "--pattern", "snow", "--bitrate", str(args.bitrate), "--gop", "25"],
                   role="camera" if PLACEMENT["camera"] else "clients", niceness=args.camera_nice)
    results = {}
    loads = [os.getloadavg()[0]]
    try:
        args.camera_port = int(wait_line(camera, "PORT").split()[1])
        with tempfile.TemporaryDirectory(prefix="rtspFanout") as workdir:
            for repetition in range(args.repeat):
                for count in counts:
                    # Side by side: every server once per point before the next repetition.
                    for label, make in servers:
                        try:
                            r = run_count(lambda src: make(src, workdir), count, args, workdir)
                        except (RuntimeError, OSError, ValueError) as error:
                            print("  run %d %-16s %3d players failed: %s" % (repetition + 1, label, count, error),
                                  file=sys.stderr, flush=True)
                            continue
                        results.setdefault((label, count), []).append(r)
                        print("  run %d %-16s %3d players: %.2f Mbit/s per player, %d delays, check %s" %
                              (repetition + 1, label, count, r["mbps"], r["matched"], r["check"]),
                              file=sys.stderr, flush=True)
                        loads.append(os.getloadavg()[0])
    finally:
        stop(camera)

    print("Machine: %d cores, 1-minute load average %.1f to %.1f during the run (median %.1f), other work included" %
          (os.cpu_count(), min(loads), max(loads), statistics.median(loads)))
    print("Placement: server on cores %s, tap and players on cores %s, camera on cores %s (niceness %d)" %
          (tuple(",".join(str(c) for c in sorted(PLACEMENT[r])) if PLACEMENT[r] else "any allowed"
                 for r in ("server", "clients", "camera" if PLACEMENT["camera"] else "clients")) +
           (args.camera_nice,)))
    print("RTSP fan-out of one camera stream (%d kbit/s video + AAC), %.0f s measured per run, median of %d" %
          (args.bitrate, args.seconds, args.repeat))
    print("Packets of equal size for every server: the camera's default (the tap removes \"Blocksize\").")
    columns = ["cpu ms/s", "ms/Mbit", "base MiB", "private", "peak MiB", "steady MiB", "peak/st %", "p50 ms",
               "p99 ms"]
    print("%-16s %7s | %s | %s" % ("server", "players", " ".join("%10s" % c for c in columns), "check"))
    keys = ["cpu", "cpu_per_mbit", "base", "base_private", "peak", "steady", "peak_over_steady", "p50", "p99"]
    for count in counts:
        for label, _ in servers:
            runs = results.get((label, count))
            if not runs:
                print("%-16s %7d | no run completed" % (label, count))
                continue
            values = [statistics.median([r[k] for r in runs]) for k in keys]
            checked = sum(r["check"][0] for r in runs)
            missing = sum(r["check"][1] for r in runs)
            wrong = sum(r["check"][2] for r in runs)
            verdict = "%d players: %s (%d missing, %d out of place)" % (
                checked, "ok" if missing == 0 and wrong == 0 else "DIFFERS", missing, wrong)
            print("%-16s %7d | %s | %s" % (label, count, " ".join("%10.2f" % v for v in values), verdict))
    return 0


if __name__ == "__main__":
    sys.exit(main())
