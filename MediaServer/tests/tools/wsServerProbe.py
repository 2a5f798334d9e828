#!/usr/bin/python3
"""WebSocket client used by the media server's transport tests.

    wsServerProbe.py URL SUBPROTOCOL exchange
        Opens the connection with the one sub-protocol (the library checks the
        accept value and the confirmed sub-protocol itself), sends a binary
        message and a ping before any text, then the text "hello" and the
        binary bytes 00 01 02, and prints what comes back, one line each:
        "TEXT <text>" or "BINARY <hex>". Exit status 0 on success.
    wsServerProbe.py URL SUBPROTOCOL refused
        Expects the server to refuse the handshake: prints "REFUSED" and exits
        0 when it does, exits 1 when the connection opens.
"""
import asyncio
import sys

import websockets


async def exchange(url, subprotocol):
    async with websockets.connect(url, subprotocols=[subprotocol], compression=None,
                                  open_timeout=10, close_timeout=1, ping_interval=None) as ws:
        if ws.subprotocol != subprotocol:
            print("WRONG SUBPROTOCOL", ws.subprotocol)
            return 1
        await ws.send(b"before text")
        pong = await ws.ping(b"p1")
        await asyncio.wait_for(pong, 10)
        print("PONG", flush=True)
        await ws.send("hello")
        for expected in range(2):
            if expected == 1:
                await ws.send(bytes([0, 1, 2]))
            message = await asyncio.wait_for(ws.recv(), 10)
            if isinstance(message, str):
                print("TEXT", message, flush=True)
            else:
                print("BINARY", message.hex(), flush=True)
    return 0


async def refused(url, subprotocol):
    try:
        async with websockets.connect(url, subprotocols=[subprotocol], open_timeout=10, close_timeout=1):
            print("CONNECTED")
            return 1
    except (websockets.exceptions.InvalidHandshake, websockets.exceptions.ConnectionClosed,
            ConnectionError, EOFError):
        print("REFUSED")
        return 0


def main():
    url, subprotocol, mode = sys.argv[1:4]
    run = exchange if mode == "exchange" else refused
    return asyncio.run(run(url, subprotocol))


if __name__ == "__main__":
    sys.exit(main())
