#!/usr/bin/python3
"""RTSP over WebSocket in front of a plain RTSP server, for client tests.

Accepts WebSocket connections with the sub-protocol "rtsp" and opens one TCP
connection to the target per WebSocket: the payload of every message
received goes to the target as it is, and every chunk the target sends goes
back as one binary message. Prints "PORT <n>" once listening, then
"CONNECT <path>" and "CLOSED" per WebSocket.
"""
import argparse
import asyncio
import sys

import websockets


def out(*words):
    print(*words, flush=True)


async def relay(ws, host, port):
    reader, writer = await asyncio.open_connection(host, port)

    async def upstream():
        async for message in ws:
            writer.write(message.encode("latin-1") if isinstance(message, str) else message)
            await writer.drain()

    async def downstream():
        while True:
            data = await reader.read(65536)
            if not data:
                return
            await ws.send(data)

    tasks = [asyncio.ensure_future(upstream()), asyncio.ensure_future(downstream())]
    try:
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for task in tasks:
            task.cancel()
        writer.close()


async def main_async(args):
    async def handler(ws, path=None):
        out("CONNECT", ws.path)
        try:
            await relay(ws, args.target_host, args.target_port)
        except (OSError, websockets.ConnectionClosed):
            pass
        finally:
            await ws.close()
            out("CLOSED")

    async with websockets.serve(handler, "127.0.0.1", args.port, subprotocols=["rtsp"], ping_interval=None,
                                max_size=None) as server:
        out("PORT", server.sockets[0].getsockname()[1])
        await asyncio.Future()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--target-host", default="127.0.0.1")
    parser.add_argument("--target-port", type=int, required=True)
    args = parser.parse_args()
    try:
        asyncio.run(main_async(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
