#!/usr/bin/python3
"""Pushes an MP4 clip (H.264 + AAC) to an RTSP server with GStreamer's
rtspclientsink, the AAC payloaded as mpeg4-generic (RFC 3640) like cameras
send it, rather than the sink's default choice of MP4A-LATM.

usage: gstRtspPush.py CLIP URL
"""
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402


def main():
    clip, url = sys.argv[1], sys.argv[2]
    Gst.init(None)
    pipeline = Gst.parse_launch(
        f'filesrc location="{clip}" ! qtdemux name=demux '
        f'rtspclientsink name=sink location="{url}" protocols=tcp '
        "demux.video_0 ! queue ! h264parse ! sink.sink_0 "
        "demux.audio_0 ! queue ! aacparse ! sink.sink_1")
    sink = pipeline.get_by_name("sink")
    pad = sink.get_static_pad("sink_1")
    if pad is None:
        for candidate in sink.pads:
            if candidate.get_name() == "sink_1":
                pad = candidate
    if pad is not None:
        pad.set_property("payloader", Gst.ElementFactory.make("rtpmp4gpay", None))

    loop = GLib.MainLoop()
    status = {"code": 0}

    # The sink holds its EOS back until RTCP BYE has gone out, which under
    # load can take far longer than the clip; once every input has ended,
    # give it a moment and then stop, which still sends TEARDOWN.
    ended = set()
    lock = threading.Lock()
    # What the probe uses is looked up here, before any streaming thread
    # runs: PyGObject makes its names and wrapper classes on first use, and
    # two streaming threads doing it at once can find them missing ("'Event'
    # object has no attribute 'type'") for the rest of the run.
    eos = Gst.EventType.EOS
    keep = Gst.PadProbeReturn.OK
    Gst.Event.new_eos().type
    Gst.PadProbeInfo
    timeout_add = GLib.timeout_add

    def on_input_event(input_pad, info):
        # A probe that raises drops the event it was given (stream-start,
        # caps, segment): the push would break.
        try:
            if info.get_event().type == eos:
                with lock:
                    ended.add(input_pad.get_name())
                    if len(ended) == 2:
                        timeout_add(3000, loop.quit)
        except Exception as error:
            print(f"input probe: {error!r}", file=sys.stderr, flush=True)
        return keep

    for input_pad in sink.sinkpads:
        input_pad.add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, on_input_event)

    def on_message(_bus, message):
        if message.type == Gst.MessageType.EOS:
            loop.quit()
        elif message.type == Gst.MessageType.ERROR:
            error, _ = message.parse_error()
            print(f"error: {error.message}", file=sys.stderr)
            status["code"] = 1
            loop.quit()

    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    pipeline.set_state(Gst.State.PLAYING)
    GLib.timeout_add_seconds(30, loop.quit)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    return status["code"]


if __name__ == "__main__":
    sys.exit(main())
