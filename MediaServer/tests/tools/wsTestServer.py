#!/usr/bin/python3
"""WebSocket peer for the client transport tests.

Prints "PORT <n>" once listening, then one line per thing that happens:
CONNECT, AUTH, TEXT <json>, BINARY <hex>, PONG <payload>, CLOSED <code>.
Text messages may ask for something back:
  echo:X   send X as text          echob:X  send X as binary
  ping:X   ping with payload X, report the pong, answer "pong:X"
  close    close with a close frame
  many:N   send N text messages m0 .. m(N-1) at once
"""
import argparse
import asyncio
import hashlib
import http
import json
import secrets
import sys

import websockets


def out(*words):
    print(*words, flush=True)


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def parse_digest(value):
    if not value.lower().startswith("digest "):
        return None
    fields = {}
    for part in value[7:].split(","):
        if "=" in part:
            k, v = part.split("=", 1)
            fields[k.strip()] = v.strip().strip('"')
    return fields


class Server:
    def __init__(self, args):
        self.args = args
        self.nonce = secrets.token_hex(8)

    def authorized(self, header):
        user, password = self.args.digest.split(":", 1)
        f = parse_digest(header or "")
        if not f or f.get("username") != user or f.get("nonce") != self.nonce:
            return False
        ha1 = md5(f"{user}:{self.args.realm}:{password}")
        ha2 = md5(f"GET:{f.get('uri', '')}")
        if "qop" in f:
            expected = md5(f"{ha1}:{self.nonce}:{f.get('nc')}:{f.get('cnonce')}:{f.get('qop')}:{ha2}")
        else:
            expected = md5(f"{ha1}:{self.nonce}:{ha2}")
        return f.get("response") == expected

    async def process_request(self, path, headers):
        header = headers.get("Authorization")
        out("AUTH", header if header else "-")
        if self.args.status:
            return (http.HTTPStatus(self.args.status), [], b"refused\n")
        if self.args.digest and not self.authorized(header):
            challenge = f'Digest realm="{self.args.realm}", nonce="{self.nonce}", qop="auth"'
            return (http.HTTPStatus.UNAUTHORIZED, [("WWW-Authenticate", challenge)], b"")
        return None

    async def handler(self, ws, path=None):
        out("CONNECT", f"path={ws.path}", f"protocol={ws.subprotocol or '-'}")
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    out("BINARY", message.hex())
                    continue
                out("TEXT", json.dumps(message))
                if message.startswith("echo:"):
                    await ws.send(message[5:])
                elif message.startswith("echob:"):
                    await ws.send(message[6:].encode())
                elif message.startswith("ping:"):
                    payload = message[5:]
                    waiter = await ws.ping(payload.encode())
                    await waiter
                    out("PONG", payload)
                    await ws.send("pong:" + payload)
                elif message == "close":
                    await ws.close()
                elif message.startswith("many:"):
                    for i in range(int(message[5:])):
                        await ws.send(f"m{i}")
        except websockets.ConnectionClosed:
            pass
        out("CLOSED", ws.close_code)

    async def run(self):
        protocols = self.args.subprotocol or None
        async with websockets.serve(self.handler, "127.0.0.1", self.args.port, subprotocols=protocols,
                                    process_request=self.process_request, ping_interval=None) as server:
            port = server.sockets[0].getsockname()[1]
            out("PORT", port)
            await asyncio.Future()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--subprotocol", action="append")
    parser.add_argument("--digest", help="user:password required with Digest")
    parser.add_argument("--realm", default="kestrova")
    parser.add_argument("--status", type=int, default=0, help="refuse every request with this status")
    args = parser.parse_args()
    try:
        asyncio.run(Server(args).run())
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
