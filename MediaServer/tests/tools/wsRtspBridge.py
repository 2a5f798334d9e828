#!/usr/bin/python3
"""An ordinary RTSP player reaches an RTSP server through a WebSocket.

Listens on 127.0.0.1 and prints "PORT <n>". For every TCP connection (a
player such as ffmpeg) it opens a WebSocket to ws://<host>:<port>/ with the
sub-protocol "rtsp": every complete RTSP request the player sends goes as one
text message, every '$' frame as one binary message; every message the server
sends goes back to the player as it is. Prints "OPEN", "REPLY <status line>"
for each text message received and "CLOSED" per connection.
"""
import argparse
import asyncio
import sys

import websockets


def out(*words):
    print(*words, flush=True)


def take_message(buffer):
    """The first complete request or frame of the buffer and the rest."""
    if buffer[:1] == b"$":
        if len(buffer) < 4:
            return None, buffer
        size = 4 + int.from_bytes(buffer[2:4], "big")
        return (buffer[:size], buffer[size:]) if len(buffer) >= size else (None, buffer)
    end = buffer.find(b"\r\n\r\n")
    if end < 0:
        return None, buffer
    length = 0
    for line in buffer[:end].split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    size = end + 4 + length
    return (buffer[:size], buffer[size:]) if len(buffer) >= size else (None, buffer)


async def bridge(reader, writer, url):
    async with websockets.connect(url, subprotocols=["rtsp"], compression=None, max_size=None,
                                  ping_interval=None) as ws:
        out("OPEN")

        async def upstream():
            buffer = b""
            while True:
                data = await reader.read(65536)
                if not data:
                    return
                buffer += data
                while True:
                    message, buffer = take_message(buffer)
                    if message is None:
                        break
                    if message[:1] == b"$":
                        await ws.send(message)
                    else:
                        await ws.send(message.decode("utf-8", "replace"))

        async def downstream():
            async for message in ws:
                if isinstance(message, str):
                    out("REPLY", message.split("\r\n", 1)[0])
                    message = message.encode("utf-8")
                writer.write(message)
                await writer.drain()

        tasks = [asyncio.ensure_future(upstream()), asyncio.ensure_future(downstream())]
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for task in tasks:
                task.cancel()


async def main_async(args):
    url = "ws://%s:%d/" % (args.host, args.port)

    async def handler(reader, writer):
        try:
            await bridge(reader, writer, url)
        except (OSError, websockets.WebSocketException):
            pass
        finally:
            writer.close()
            out("CLOSED")

    server = await asyncio.start_server(handler, "127.0.0.1", 0)
    out("PORT", server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True, help="the RTSP server's port")
    args = parser.parse_args()
    try:
        asyncio.run(main_async(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
