#!/usr/bin/python3
"""A TCP gate in front of a server, for a moment when the server seems gone.

Each client connection gets its own connection to the target, bytes passed
unchanged both ways. SIGUSR1 shuts the gate: connections accepted from then
on are closed at once (a connection already open goes on); SIGUSR2 opens it
again. "SHUT" and "OPEN" are printed once the change is in effect. Prints
"PORT <n>" once it listens. Stops on SIGTERM or SIGINT.
"""

import argparse
import signal
import socket
import sys
import threading

shut = threading.Event()


def pipe(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    for s in (source, target):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client, port):
    if shut.is_set():
        client.close()
        return
    try:
        upstream = socket.create_connection(("127.0.0.1", port), timeout=5)
        upstream.settimeout(None)
    except OSError:
        client.close()
        return
    threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
    pipe(client, upstream)
    client.close()
    upstream.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target-port", type=int, required=True)
    args = parser.parse_args()

    def change(signum, _frame):
        if signum == signal.SIGUSR1:
            shut.set()
            print("SHUT", flush=True)
        else:
            shut.clear()
            print("OPEN", flush=True)

    signal.signal(signal.SIGUSR1, change)
    signal.signal(signal.SIGUSR2, change)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("PORT", listener.getsockname()[1], flush=True)
    while True:
        try:
            client, _ = listener.accept()
        except InterruptedError:
            continue
        threading.Thread(target=serve, args=(client, args.target_port), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
