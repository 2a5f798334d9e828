#!/usr/bin/python3
"""A GStreamer RTSP server as a camera for the tunnel client tests.

Serves a test pattern in H.264 at /test on 127.0.0.1 (RTSP tunnelled in
HTTP is accepted on the same port) and prints "PORT <n>" once listening.
With --user/--password it asks for Basic authorization.
"""
import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user")
    parser.add_argument("--password")
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=10/1 "
                       "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 "
                       "! rtph264pay name=pay0 pt=96 config-interval=1 )")
    factory.set_shared(True)
    if args.user:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "user")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_role("user", [(GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS, True),
                                      (GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, True)])
        factory.set_permissions(permissions)
    server.get_mount_points().add_factory("/test", factory)
    if server.attach(None) == 0:
        print("attach failed", file=sys.stderr, flush=True)
        return 1
    print("PORT", server.get_bound_port(), flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
