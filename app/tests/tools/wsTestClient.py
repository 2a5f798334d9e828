#!/usr/bin/python3
"""WebSocket client for the application's event and notification server tests.

usage: wsTestClient.py <url> <subprotocol> [--header NAME:VALUE]... [STEP]...

Connects, then runs the steps in order:
  send=<text>     sends one text message
  until=<text>    receives until a message containing <text> has arrived
  drain           receives until the server closes the connection
  pause=<seconds>  reads nothing for that long
  close           closes from this side

Prints one line per happening, each with the CLOCK_MONOTONIC time in
nanoseconds (the clock of std::chrono::steady_clock):
  OPEN <t>
  RECV <t> <message>
  CLOSED <t> <code>
  REFUSED <t> <status or error>
  DONE <t>
A subprotocol of "-" asks for none.
"""
import asyncio
import sys
import time

import websockets


def say(*parts):
    print(*parts, flush=True)


def now():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


async def run(url, subprotocol, headers, steps):
    try:
        connection = await websockets.connect(
            url,
            subprotocols=None if subprotocol == "-" else [subprotocol],
            extra_headers=headers,
            open_timeout=20,
            max_size=None,
            max_queue=1,
            ping_interval=None,
        )
    except websockets.exceptions.InvalidStatusCode as error:
        say("REFUSED", now(), error.status_code)
        say("DONE", now())
        return
    except Exception as error:  # noqa: BLE001 - any failure to connect is reported
        say("REFUSED", now(), type(error).__name__)
        say("DONE", now())
        return
    say("OPEN", now())
    try:
        for step in steps:
            name, _, argument = step.partition("=")
            if name == "send":
                await connection.send(argument)
            elif name == "until":
                while True:
                    message = await connection.recv()
                    say("RECV", now(), message)
                    if argument in message:
                        break
            elif name == "drain":
                while True:
                    message = await connection.recv()
                    say("RECV", now(), message)
            elif name == "pause":
                await asyncio.sleep(float(argument))
            elif name == "close":
                await connection.close()
                say("CLOSED", now(), connection.close_code)
                break
    except websockets.exceptions.ConnectionClosed as closed:
        say("CLOSED", now(), closed.code)
    say("DONE", now())


def main():
    url, subprotocol = sys.argv[1], sys.argv[2]
    headers = []
    steps = []
    arguments = sys.argv[3:]
    index = 0
    while index < len(arguments):
        if arguments[index] == "--header":
            name, _, value = arguments[index + 1].partition(":")
            headers.append((name, value))
            index += 2
        else:
            steps.append(arguments[index])
            index += 1
    asyncio.run(run(url, subprotocol, headers, steps))


if __name__ == "__main__":
    main()
