#!/usr/bin/python3
"""Soak: players that stop reading beside one that decodes.

One camera stream (tests/tools/testCamera.py) through kestrova_ms: N raw
RTSP players (default 20) set up, PLAY and never read again, their receive
buffers small; one ffmpeg player decodes the same alias for the whole run
(default 180 s). Every few seconds it prints the server's resident memory,
its open descriptors (a stalled player it drops closes one) and ffmpeg's
decoding speed; at the end ffmpeg's exit and complaints.

Figures are printed, not judged. Usage:

  MediaServer/bench/stalledPlayers.py --server build/release/MediaServer/kestrova_ms
      [--stalled 20] [--seconds 180] [--bitrate 4000]
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rtspFanout  # noqa: E402


def stalled_player(url):
    """Plays url over TCP on a small receive buffer; returns the socket."""
    port = int(url.split(":")[2].split("/")[0])
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    frames = rtspFanout.FrameReader()
    cseq = [0]

    def request(method, target, headers=""):
        cseq[0] += 1
        sock.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, target, cseq[0], headers)).encode())
        while True:
            data = sock.recv(65536)
            if not data:
                raise ConnectionError("closed during the handshake")
            for kind, item in frames.feed(data):
                if kind == "text":
                    return item.decode("latin-1")

    request("OPTIONS", url)
    describe = request("DESCRIBE", url, "Accept: application/sdp\r\n")
    base = url
    for line in describe.split("\r\n"):
        if line.lower().startswith("content-base:"):
            base = line.split(":", 1)[1].strip().rstrip("/")
    controls = [line[len("a=control:"):] for line in describe.split("\r\n")
                if line.startswith("a=control:") and line != "a=control:*"]
    session = ""
    for index, control in enumerate(controls[:2]):
        target = control if control.startswith("rtsp://") else base + "/" + control
        reply = request("SETUP", target, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n%s" %
                        (2 * index, 2 * index + 1, "Session: %s\r\n" % session if session else ""))
        for line in reply.split("\r\n"):
            if line.lower().startswith("session:"):
                session = line.split(":", 1)[1].split(";")[0].strip()
    sock.sendall(("PLAY %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n" % (url, cseq[0] + 1, session)).encode())
    return sock


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True, help="path of the kestrova_ms binary")
    parser.add_argument("--stalled", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=180.0)
    parser.add_argument("--interval", type=float, default=5.0)
    parser.add_argument("--bitrate", type=int, default=4000, help="camera video, kbit/s")
    args = parser.parse_args()

    camera = rtspFanout.start([rtspFanout.PYTHON, os.path.join(rtspFanout.TOOLS, "testCamera.py"), "--port", "0",
                               "--width", "640", "--height", "480", "--pattern", "snow", "--bitrate",
                               str(args.bitrate), "--gop", "25"])
    server = None
    player = None
    sockets = []
    try:
        camera_port = int(rtspFanout.wait_line(camera, "PORT").split()[1])
        with tempfile.TemporaryDirectory(prefix="stalledPlayers") as workdir:
            server = rtspFanout.Kestrova(args.server, "rtsp://127.0.0.1:%d/axis-media/media.amp" % camera_port,
                                         workdir)
            time.sleep(2.0)
            print("before players: %.1f MiB resident (%.1f MiB private)" %
                  (rtspFanout.status_mib(server.pid, "VmRSS"), rtspFanout.private_mib(server.pid)), flush=True)
            sockets = [stalled_player(server.url) for _ in range(args.stalled)]
            player = subprocess.Popen(["/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-stats", "-rtsp_transport",
                                       "tcp", "-i", server.url, "-t", str(args.seconds), "-f", "null", "-"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            os.set_blocking(player.stderr.fileno(), False)
            started = time.monotonic()
            complaints = []
            speed = "?"
            print("%8s %12s %12s %8s" % ("seconds", "resident MiB", "descriptors", "speed"), flush=True)
            while player.poll() is None:
                time.sleep(args.interval)
                text = player.stderr.read() or ""
                for line in re.split(r"[\r\n]", text):
                    found = re.search(r"speed=\s*([0-9.]+x)", line)
                    if found:
                        speed = found.group(1)
                    elif line.strip() and not line.startswith("frame="):
                        complaints.append(line.strip())
                print("%8.0f %12.1f %12d %8s" % (time.monotonic() - started,
                                                 rtspFanout.status_mib(server.pid, "VmRSS"),
                                                 open_descriptors(server.pid), speed), flush=True)
            print("ffmpeg exit %d after %.0f s; peak resident %.1f MiB; complaints: %s" %
                  (player.returncode, time.monotonic() - started, rtspFanout.peak_rss_mib(server.pid),
                   "; ".join(complaints[:5]) or "none"))
    finally:
        for s in sockets:
            s.close()
        if player and player.poll() is None:
            player.kill()
            player.wait()
        if server:
            server.close()
        rtspFanout.stop(camera)
    return 0


if __name__ == "__main__":
    sys.exit(main())
