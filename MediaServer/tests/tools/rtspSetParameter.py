#!/usr/bin/python3
"""A GStreamer player (rtspsrc over TCP) that sends SET_PARAMETER while it
plays and waits for the server's answer.

  rtspSetParameter.py URL [--seconds S]

Prints "PLAYING <buffers>" when video flows, then "REPLY <structure>" with
the reply rtspsrc gave (its "rtsp-code" is the server's status), or
"NOREPLY" when none came in time, then "AFTER <buffers>" once more video
has arrived after the reply. Exits 0 when all of it happened.
"""
import argparse
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--seconds", type=float, default=20)
    args = parser.parse_args()

    Gst.init(None)
    pipeline = Gst.parse_launch(
        "rtspsrc name=src protocols=tcp location=%s ! rtph264depay ! fakesink name=sink signal-handoffs=true"
        % args.url)
    src = pipeline.get_by_name("src")
    sink = pipeline.get_by_name("sink")
    loop = GLib.MainLoop()
    state = {"buffers": 0, "asked": False, "replied_at": None, "ok": False}
    lock = threading.Lock()

    def say(text):
        print(text, flush=True)

    # What the callbacks below use is looked up here, before any streaming
    # thread runs: PyGObject makes its names and wrapper classes on first
    # use, and two threads doing it at once can find them missing.
    idle_add = GLib.idle_add
    for wrapper in (Gst.Buffer, Gst.Pad, Gst.Structure, Gst.Promise):
        wrapper.__name__

    def on_reply(promise):
        reply = promise.get_reply()
        text = reply.to_string() if reply else "none"
        with lock:
            state["replied_at"] = state["buffers"]
        idle_add(lambda: say("REPLY " + text) and False)

    def ask():
        say("PLAYING %d" % state["buffers"])
        promise = Gst.Promise.new_with_change_func(on_reply)
        src.emit("set-parameter", "x-keep-alive", "1", None, promise)
        return False

    def on_handoff(_sink, _buffer, _pad):
        with lock:
            state["buffers"] += 1
            count = state["buffers"]
            if count == 10 and not state["asked"]:
                state["asked"] = True
                idle_add(ask)
            replied = state["replied_at"]
            if replied is not None and count == replied + 10 and not state["ok"]:
                state["ok"] = True
                idle_add(lambda: (say("AFTER %d" % count), loop.quit()) and False)

    sink.connect("handoff", on_handoff)

    def on_message(_bus, message):
        if message.type == Gst.MessageType.ERROR:
            error, _ = message.parse_error()
            say("ERROR " + str(error))
            loop.quit()
        elif message.type == Gst.MessageType.EOS:
            say("EOS")
            loop.quit()

    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)

    def on_timeout():
        with lock:
            if state["asked"] and state["replied_at"] is None:
                say("NOREPLY")
        say("TIMEOUT")
        loop.quit()
        return False

    GLib.timeout_add(int(args.seconds * 1000), on_timeout)
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    sys.exit(0 if state["ok"] else 1)


main()
