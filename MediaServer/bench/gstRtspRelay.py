#!/usr/bin/python3
"""GStreamer's RTSP server relaying one RTSP source, for the fan-out benchmark.

Serves rtsp://127.0.0.1:<port>/relay as one shared media: the source is
pulled once over interleaved TCP, its H.264 and AAC are depayloaded and
payloaded again for the players. Prints "PORT <n>" once it listens; stops on
SIGTERM.
"""
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( rtspsrc location=%s protocols=tcp latency=0 name=src "
        "src. ! application/x-rtp,media=video ! rtph264depay ! rtph264pay name=pay0 pt=96 config-interval=-1 "
        "src. ! application/x-rtp,media=audio ! rtpmp4gdepay ! rtpmp4gpay name=pay1 pt=97 )" % args.source)
    factory.set_shared(True)
    server.get_mount_points().add_factory("/relay", factory)
    if server.attach(None) == 0:
        print("attach failed", file=sys.stderr, flush=True)
        return 1
    print("PORT", server.get_bound_port(), flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
