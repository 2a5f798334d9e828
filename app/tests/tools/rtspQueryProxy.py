#!/usr/bin/python3
"""TCP relay in front of the RTSP test camera for the application's tests.

The media server sends PLAY (and the keep-alive requests) to the camera URL
as configured, query and all, which cameras accept; GStreamer's RTSP server
looks the session's media up by the whole text and answers 404. The relay
drops the query from the request line of those requests, in plain RTSP and
in the client-to-server half of RTSP tunnelled in HTTP (base64 after the
POST's head). Everything else passes unchanged.

Prints "PORT <n>" once listening and "REQUEST <request line>" for every
request as the client sent it. Usage: rtspQueryProxy.py --target-port <n>
"""
import argparse
import base64
import re
import socket
import sys
import threading

REQUEST_LINE = re.compile(rb"^([A-Z_]+ rtsp://[^ ?\r\n]*)\?[^ \r\n]* (RTSP/1\.0\r?)$", re.M)


def strip_queries(text):
    return REQUEST_LINE.sub(lambda m: m.group(1) + b" " + m.group(2), text)


class Rewriter:
    """Client-to-server bytes: RTSP text, or an HTTP tunnel's POST."""

    def __init__(self):
        self.head = b""
        self.mode = None  # "rtsp", "tunnel-head", "tunnel", "pass"
        self.encoded = b""
        self.decoded = b""

    def feed(self, data):
        if self.mode is None:
            self.head += data
            if len(self.head) < 5:
                return b""
            data, self.head = self.head, b""
            if data.startswith(b"POST "):
                self.mode = "tunnel-head"
            elif data.startswith(b"GET "):
                self.mode = "pass"
            else:
                self.mode = "rtsp"
        if self.mode == "pass":
            return data
        if self.mode == "tunnel-head":
            self.head += data
            end = self.head.find(b"\r\n\r\n")
            if end < 0:
                return b""
            out, rest = self.head[: end + 4], self.head[end + 4 :]
            self.head = b""
            self.mode = "tunnel"
            return out + self.feed(rest)
        if self.mode == "rtsp":
            self.decoded += data
            return self.flush_lines()
        # tunnel: whole 4-character groups decode one by one (a request may
        # end in padding), complete lines go out encoded again.
        self.encoded += re.sub(rb"\s", b"", data)
        usable = len(self.encoded) - len(self.encoded) % 4
        for i in range(0, usable, 4):
            self.decoded += base64.b64decode(self.encoded[i : i + 4])
        self.encoded = self.encoded[usable:]
        lines = self.flush_lines()
        return base64.b64encode(lines) if lines else b""

    def flush_lines(self):
        end = self.decoded.rfind(b"\r\n")
        if end < 0:
            return b""
        out, self.decoded = self.decoded[: end + 2], self.decoded[end + 2 :]
        for line in re.findall(rb"^[A-Z_]+ rtsp://[^\r\n]*", out, re.M):
            print("REQUEST " + line.decode("latin-1"), flush=True)
        return strip_queries(out)


def pipe(source, target, rewriter):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            out = rewriter.feed(data) if rewriter else data
            if out:
                target.sendall(out)
    except OSError:
        pass
    for s in (source, target):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client, target_port):
    try:
        upstream = socket.create_connection(("127.0.0.1", target_port), timeout=5)
        upstream.settimeout(None)
    except OSError:
        client.close()
        return
    threading.Thread(target=pipe, args=(client, upstream, Rewriter()), daemon=True).start()
    threading.Thread(target=pipe, args=(upstream, client, None), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target-port", type=int, required=True)
    args = parser.parse_args()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        serve(client, args.target_port)


if __name__ == "__main__":
    sys.exit(main())
