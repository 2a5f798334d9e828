#!/usr/bin/python3
"""WebSocket client of the media server's stream push and audio push.

  wsStreamClient.py URL SUBPROTOCOL [--send JSON]... [--send-at-once]
                    [--send-on-picture JSON] [--audio FILE]
                    [--chunk-min N --chunk-max N --rate BYTES_PER_S]
                    [--out FILE] [--seconds S] [--no-pong] [--linger S]
                    [--send-on-end JSON]... [--close-after-ends N]
                    [--video-fragments N]

Sends each --send message as text (with --send-at-once all of them in one
write, so that the server reads them together), then (with --audio) the
file as binary messages of random sizes paced at --rate, then lingers. The
first video picture received sends the --send-on-picture message. Each end
of stream sends the next --send-on-end message; after --close-after-ends
ends the client prints DONE and closes; so it does in front of the fragment
after --video-fragments fragments of the video track (1) of fragmented MP4,
which leaves --out holding whole fragments only. Prints one line per
message from the server:
  MSG <kind> <size> [<time ms> <message time> <rtp seq> <rtp ts> <crc>] for
  RTP (crc: CRC-32 of the RTP payload, after the header and CSRCs),
  META <json>, SDP <first line>, KEEPALIVE, END,
and CLOSED <code> when the server closes (TIMEOUT when --seconds ran out).
Kind 5 payloads are appended to --out. Keep-alives are answered unless
--no-pong.
"""
import argparse
import asyncio
import json
import random
import struct
import sys
import zlib

import websockets
from websockets.frames import Frame, Opcode


def say(text):
    print(text, flush=True)


async def receive(ws, args, out):
    async for message in ws:
        if isinstance(message, str) or len(message) < 2 or message[0] != 2:
            say("BAD %r" % (message[:32],))
            continue
        kind = message[1]
        body = message[2:]
        if kind in (1, 2):
            if len(body) < 12 + 12:
                say("BAD short rtp")
                continue
            ms, mtime = struct.unpack(">IQ", body[:12])
            seq, ts = struct.unpack(">HI", body[12 + 2:12 + 8])
            payload = body[12 + 12 + 4 * (body[12] & 0x0F):]
            say("MSG %d %d %d %d %d %d %d" % (kind, len(message), ms, mtime, seq, ts, zlib.crc32(payload)))
            if kind == 1 and args.send_on_picture:
                await ws.send(args.send_on_picture)
                args.send_on_picture = None
        elif kind == 3:
            say("META " + body.decode())
        elif kind == 0:
            say("SDP " + body.decode().splitlines()[0])
        elif kind == 5:
            # moof, mfhd (16 bytes), traf, then tfhd's track_ID at 44.
            if args.video_fragments and body[4:8] == b"moof" and len(body) >= 48 and \
                    struct.unpack(">I", body[44:48])[0] == 1:
                args.fragments_seen += 1
                if args.fragments_seen > args.video_fragments:
                    say("DONE")
                    await ws.close()
                    return
            say("MSG 5 %d" % len(message))
            if out:
                out.write(body)
                out.flush()
        elif kind == 6:
            say("KEEPALIVE " + body.decode())
            if not args.no_pong:
                await ws.send(json.dumps({"type": "PONG"}))
        elif kind == 7:
            say("END %d" % len(body))
            args.ends += 1
            if args.send_on_end:
                await ws.send(args.send_on_end.pop(0))
            if args.close_after_ends and args.ends >= args.close_after_ends:
                say("DONE")
                await ws.close()
                return
        else:
            say("MSG %d %d" % (kind, len(message)))


async def push(ws, args):
    if not args.audio:
        return
    data = open(args.audio, "rb").read()
    rng = random.Random(7)
    position = 0
    while position < len(data):
        size = rng.randint(args.chunk_min, args.chunk_max)
        chunk = data[position:position + size]
        position += len(chunk)
        await ws.send(chunk)
        await asyncio.sleep(len(chunk) / args.rate)
    say("PUSHED %d" % len(data))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("subprotocol")
    parser.add_argument("--send", action="append", default=[])
    parser.add_argument("--send-at-once", action="store_true")
    parser.add_argument("--send-on-picture")
    parser.add_argument("--audio")
    parser.add_argument("--chunk-min", type=int, default=200)
    parser.add_argument("--chunk-max", type=int, default=4000)
    parser.add_argument("--rate", type=float, default=64000)
    parser.add_argument("--out")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--no-pong", action="store_true")
    parser.add_argument("--send-on-end", action="append", default=[])
    parser.add_argument("--close-after-ends", type=int, default=0)
    parser.add_argument("--video-fragments", type=int, default=0)
    args = parser.parse_args()
    args.ends = 0
    args.fragments_seen = 0

    out = open(args.out, "wb") if args.out else None
    try:
        async with websockets.connect(args.url, subprotocols=[args.subprotocol], max_size=None,
                                      ping_interval=None, open_timeout=10) as ws:
            say("OPEN")
            if args.send_at_once:
                ws.transport.write(b"".join(Frame(Opcode.TEXT, text.encode()).serialize(mask=True)
                                            for text in args.send))
            else:
                for text in args.send:
                    await ws.send(text)
            task = asyncio.ensure_future(receive(ws, args, out))
            try:
                await asyncio.wait_for(asyncio.gather(task, push(ws, args)), args.seconds)
            except asyncio.TimeoutError:
                say("TIMEOUT")
                return
            except websockets.ConnectionClosed:
                pass
            await ws.wait_closed()
            say("CLOSED %s" % ws.close_code)
    except websockets.ConnectionClosed as error:
        say("CLOSED %s" % error.code)
    except (OSError, asyncio.TimeoutError) as error:
        say("ERROR %s" % error)
        sys.exit(1)


asyncio.run(main())
