#!/usr/bin/python3
"""A TCP relay in front of an RTSP server that can hold back its media.

Plays a camera whose pictures stop arriving for a while, without the burst
of stale frames that a paused camera process sends when it goes on.

Each client connection gets its own connection to the target. What the
client sends goes to the target unchanged. What the target sends is taken
apart into RTSP messages and interleaved frames ('$', channel, 16-bit
length, data): RTSP messages always pass, interleaved frames are dropped
while the relay holds. SIGUSR1 starts holding, SIGUSR2 ends it; "HOLD" and
"PASS" are printed once the change is in effect. Prints "PORT <n>" once it
listens. Stops on SIGTERM or SIGINT. With --record FILE, every frame passed
on channel 0 (video RTP) is noted there as one line "<sequence> <crc> <nal>"
(the CRC-32 of the RTP payload, after the header and CSRCs; the payload's
NAL unit type) as it goes out.
"""

import argparse
import os
import signal
import socket
import sys
import threading
import zlib

holding = threading.Event()
record = {"file": None, "lock": threading.Lock()}


def say(line):
    print(line, flush=True)


def pump_up(client, target):
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    for sock in (client, target):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def next_unit(buffer):
    """Length of the first complete unit in the buffer, or 0 for none yet."""
    if buffer[:1] == b"$":
        if len(buffer) < 4:
            return 0
        size = 4 + int.from_bytes(buffer[2:4], "big")
        return size if len(buffer) >= size else 0
    end = buffer.find(b"\r\n\r\n")
    if end < 0:
        return 0
    length = 0
    for line in buffer[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    size = end + 4 + length
    return size if len(buffer) >= size else 0


def pump_down(target, client):
    buffer = b""
    try:
        while True:
            data = target.recv(65536)
            if not data:
                break
            buffer += data
            out = []
            while True:
                size = next_unit(buffer)
                if not size:
                    break
                unit, buffer = buffer[:size], buffer[size:]
                if not (unit[:1] == b"$" and holding.is_set()):
                    out.append(unit)
                    if record["file"] and unit[:2] == b"$\x00" and len(unit) >= 16:
                        with record["lock"]:
                            payload = 4 + 12 + 4 * (unit[4] & 0x0F)
                            nal = unit[payload] & 0x1F if len(unit) > payload else -1
                            record["file"].write("%d %d %d\n" % (int.from_bytes(unit[6:8], "big"),
                                                                  zlib.crc32(unit[payload:]), nal))
                            record["file"].flush()
            if out:
                client.sendall(b"".join(out))
    except OSError:
        pass
    for sock in (client, target):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client, host, port):
    try:
        target = socket.create_connection((host, port))
    except OSError:
        client.close()
        return
    for sock in (client, target):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=pump_up, args=(client, target), daemon=True).start()
    threading.Thread(target=pump_down, args=(target, client), daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--target-host", default="127.0.0.1")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0: any free port")
    parser.add_argument("--record", help="file noting each video frame passed on")
    args = parser.parse_args()
    if args.record:
        record["file"] = open(args.record, "w")

    def hold(signum, frame):
        holding.set()
        say("HOLD")

    def release(signum, frame):
        holding.clear()
        say("PASS")

    signal.signal(signal.SIGUSR1, hold)
    signal.signal(signal.SIGUSR2, release)
    signal.signal(signal.SIGTERM, lambda signum, frame: os._exit(0))
    signal.signal(signal.SIGINT, lambda signum, frame: os._exit(0))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.address, args.port))
    listener.listen(8)
    say("PORT %d" % listener.getsockname()[1])
    while True:
        client, _ = listener.accept()
        serve(client, args.target_host, args.target_port)


if __name__ == "__main__":
    sys.exit(main())
