#!/usr/bin/python3
"""Plays an RTSP URL with GStreamer's rtspsrc on its default protocols and
decodes both media: H.264 video and AAC audio (mpeg4-generic).

usage: gstPlayBoth.py URL [BUFFERS]

Each pad rtspsrc adds is linked by its media ("video" or "audio") to a
decoding branch of its own, when it is added: a launch line's delayed links
("src. ! ... src. ! ...") may leave a pad unlinked, and its jitter buffer
then drops what comes. Prints "VIDEO <n>" and "AUDIO <n>" once a branch has
decoded BUFFERS buffers (default 50), and exits 0 when both have; exits 1
with the counts on an error or end of stream before that.
"""
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

BRANCHES = {
    "video": "rtph264depay ! h264parse ! avdec_h264 ! fakesink name=video sync=false signal-handoffs=true",
    "audio": "rtpmp4gdepay ! aacparse ! avdec_aac ! fakesink name=audio sync=false signal-handoffs=true",
}


def main():
    url = sys.argv[1]
    wanted = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    Gst.init(None)
    pipeline = Gst.Pipeline.new("player")
    source = Gst.ElementFactory.make("rtspsrc", "src")
    source.set_property("location", url)
    pipeline.add(source)

    loop = GLib.MainLoop()
    lock = threading.Lock()
    counts = {"video": 0, "audio": 0}
    status = {"code": 1}

    def finish(code):
        status["code"] = code
        loop.quit()
        return False

    # What the callbacks below use is looked up here, before any streaming
    # thread runs: PyGObject makes its names and wrapper classes on first
    # use, and two streaming threads doing it at once can find them missing.
    idle_add = GLib.idle_add
    parse_bin = Gst.parse_bin_from_description
    link_ok = Gst.PadLinkReturn.OK
    for wrapper in (Gst.Buffer, Gst.Pad, Gst.Caps, Gst.Structure, Gst.Bin):
        wrapper.__name__

    def on_handoff(_sink, _buffer, _pad, media):
        with lock:
            counts[media] += 1
            if counts[media] != wanted:
                return
            print("%s %d" % (media.upper(), wanted), flush=True)
            if all(count >= wanted for count in counts.values()):
                idle_add(finish, 0)

    def on_pad_added(_source, pad):
        caps = pad.get_current_caps() or pad.query_caps(None)
        media = caps.get_structure(0).get_string("media") if caps and caps.get_size() else None
        if media not in BRANCHES or pipeline.get_by_name(media) is not None:
            print("UNUSED PAD %s %s" % (pad.get_name(), caps.to_string() if caps else ""), flush=True)
            return
        branch = parse_bin(BRANCHES[media], True)
        branch.get_by_name(media).connect("handoff", on_handoff, media)
        pipeline.add(branch)
        branch.sync_state_with_parent()
        result = pad.link(branch.get_static_pad("sink"))
        if result != link_ok:
            print("LINK %s %s" % (media, result.value_nick), flush=True)
            idle_add(finish, 1)

    source.connect("pad-added", on_pad_added)

    def on_message(_bus, message):
        if message.type == Gst.MessageType.ERROR:
            error, debug = message.parse_error()
            print("ERROR %s %s" % (error.message, debug), flush=True)
            finish(1)
        elif message.type == Gst.MessageType.EOS:
            print("EOS", flush=True)
            finish(1)

    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    if status["code"] != 0:
        with lock:
            print("COUNTS video %d audio %d" % (counts["video"], counts["audio"]), flush=True)
    return status["code"]


if __name__ == "__main__":
    sys.exit(main())
