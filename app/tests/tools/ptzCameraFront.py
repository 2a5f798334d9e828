#!/usr/bin/python3
"""The web front of a PTZ camera for tests, before a test camera.

Like a camera's web server, it takes the camera's port: a connection whose
first request is a GET of /axis-cgi/com/ptz.cgi is answered here (200, no
body) and printed as "PTZ <query>"; every other connection (the streaming
requests, plain RTSP or tunnelled in HTTP) goes to the camera at
--target-port, bytes passed unchanged both ways. Prints "PORT <n>" once it
listens. Stops on SIGTERM or SIGINT.
"""

import argparse
import signal
import socket
import sys
import threading

# The byte pump of the test tools' TCP gate, one direction of a connection.
from tcpGate import pipe

PTZ_PATH = b"/axis-cgi/com/ptz.cgi"
MAX_HEAD = 16384
print_lock = threading.Lock()


def say(text):
    with print_lock:
        print(text, flush=True)


def read_until(client, head, marker):
    while marker not in head and len(head) < MAX_HEAD:
        data = client.recv(4096)
        if not data:
            return None
        head += data
    return head if marker in head else None


def answer_ptz(client, head):
    head = read_until(client, head, b"\r\n\r\n")
    if head is None:
        return
    target = head.split(b"\r\n", 1)[0].split(b" ")[1]
    query = target.partition(b"?")[2].decode("latin-1")
    client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    say("PTZ " + query)


def serve(client, port):
    try:
        head = read_until(client, b"", b"\r\n")
        if head is None:
            return
        words = head.split(b"\r\n", 1)[0].split(b" ")
        if len(words) == 3 and words[0] == b"GET" and words[1].split(b"?")[0] == PTZ_PATH:
            answer_ptz(client, head)
            return
        upstream = socket.create_connection(("127.0.0.1", port), timeout=5)
        upstream.settimeout(None)
        upstream.sendall(head)
        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
        pipe(client, upstream)
        upstream.close()
    except OSError:
        pass
    finally:
        client.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target-port", type=int, required=True)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    say("PORT %d" % listener.getsockname()[1])
    try:
        while True:
            client, _ = listener.accept()
            threading.Thread(target=serve, args=(client, args.target_port), daemon=True).start()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
