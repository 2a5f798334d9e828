#!/usr/bin/python3
"""A network camera for tests, on GStreamer's RTSP server.

Serves live H.264 (no B-frames unless --bframes asks for them) and AAC
(mpeg4-generic) test signals at one path, plain or tunnelled in HTTP on the
same port, optionally behind Basic or Digest authentication. SET_PARAMETER
with "Renew-Stream: yes" is answered 200 and forces a key frame at once; with
--refuse-renew it gets the stock server's "451 Parameter Not Understood", as
from cameras that do not know the parameter.

Prints "PORT <n>" on standard output once it listens (use --port 0 to let the
system choose), "RENEW-STREAM" for every honoured key-frame request,
"RENEW-REFUSED" for every refused one, with --verbose one
"REQUEST <method> <url>" line per request, and with --say-key-frames
"KEY-FRAME" for every key frame the encoder gives out. SIGUSR1 stops the media while the
sessions stay answered ("MEDIA-STOPPED"; a media that starts meanwhile gets
under way once resumed), SIGUSR2 lets them flow again ("MEDIA-RESUMED"); with --video-valve they stop and resume its video only
(its audio and RTCP go on, as from a camera whose video encoder hangs). Stops on SIGINT, SIGTERM or SIGHUP (each unless it was
started with the signal ignored, which it keeps, as for nohup), at any time
(also while it warms up), and exits 0: the sessions, clients and pipelines are
ended before the interpreter finalises, so that no GStreamer thread calls
into Python while it goes.
"""

import argparse
import ctypes
import os
import re
import signal
import sys
import threading


# The signals that stop the camera: those that whoever started it did not
# ignore.
STOP_SIGNALS = [number for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
                if signal.getsignal(number) != signal.SIG_IGN]


def _stop_while_starting(number, frame):
    # Until the main loop's handlers take over, nothing runs but this
    # thread: a stop ends the camera at once, cleanly.
    sys.exit(0)


for _number in STOP_SIGNALS:
    signal.signal(_number, _stop_while_starting)

import gi  # noqa: E402

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstVideo", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer, GstVideo  # noqa: E402


_glib = ctypes.CDLL("libglib-2.0.so.0")
_glib.g_strdup.restype = ctypes.c_void_p
_glib.g_strdup.argtypes = [ctypes.c_char_p]
_glib.g_free.argtypes = [ctypes.c_void_p]


class _RtspResponse(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("reason", ctypes.c_void_p), ("version", ctypes.c_int)]


class _RtspMessage(ctypes.Structure):
    # The head of GstRTSPMessage: its type and the response member of the
    # type_data union.
    _fields_ = [("type", ctypes.c_int), ("response", _RtspResponse)]


def make_reply_ok(message):
    """Turns the 451 reply about to be sent into "200 OK", keeping its headers.

    GstRtsp offers no setter for a reply's status and the binding hides the
    struct, so the two fields are written in place (the message is the
    server's own, handed to the "send-message" signal before sending)."""
    result, code, reason, version = message.parse_response()
    match = re.search(r"GstRTSPMessage at (0x[0-9a-fA-F]+)", repr(message))
    if result != GstRtsp.RTSPResult.OK or code != GstRtsp.RTSPStatusCode.PARAMETER_NOT_UNDERSTOOD or not match:
        return False
    raw = _RtspMessage.from_address(int(match.group(1), 16))
    if raw.type != int(GstRtsp.RTSPMsgType.RESPONSE) or raw.response.code != int(code):
        return False
    old_reason = raw.response.reason
    raw.response.code = 200
    raw.response.reason = _glib.g_strdup(b"OK")
    _glib.g_free(old_reason)
    return True


def say(line):
    print(line, flush=True)


def build_launch(args):
    # The zero-latency tuning rules B-frames out; with them the encoder
    # reorders frames and the RTP timestamps go back within a group.
    tuning = "tune=zerolatency bframes=0" if args.bframes == 0 else \
        "bframes={0} b-adapt=false rc-lookahead=4 sync-lookahead=0".format(args.bframes)
    video = (
        "videotestsrc is-live=true pattern={pattern} "
        "! video/x-raw,width={w},height={h},framerate={fps}/1 "
        "! videoconvert "
        "! x264enc name=venc {tuning} speed-preset=superfast threads=1 "
        "key-int-max={gop} bitrate={bitrate} option-string=scenecut=0 "
        "! video/x-h264,profile={profile} "
        "! rtph264pay name=pay0 pt=96 config-interval=-1"
    ).format(pattern=args.pattern, w=args.width, h=args.height, fps=args.fps, gop=args.gop,
             bitrate=args.bitrate, profile=args.profile, tuning=tuning)
    if args.no_audio:
        return "( " + video + " )"
    audio = (
        "audiotestsrc is-live=true wave=sine freq={tone} "
        "! audioconvert ! audioresample "
        "! audio/x-raw,rate={rate},channels={channels} "
        "! avenc_aac bitrate=64000 "
        "! rtpmp4gpay name=pay1 pt=97"
    ).format(rate=args.audio_rate, channels=args.audio_channels, tone=args.tone)
    return "( " + video + " " + audio + " )"


# Pad probes run on the streaming threads, two at once (video, audio).
# PyGObject makes its names and wrapper classes on first use, and two
# threads doing it at once can find them missing for the rest of the run; a
# probe that raises drops what it was given. So what they use is looked up
# once, on the main thread, before any media runs.
PROBE_OK = None
PROBE_DROP = None
PROBE_REMOVE = None


def resolve_probe_names():
    global PROBE_OK, PROBE_DROP, PROBE_REMOVE
    PROBE_OK = Gst.PadProbeReturn.OK
    PROBE_DROP = Gst.PadProbeReturn.DROP
    PROBE_REMOVE = Gst.PadProbeReturn.REMOVE
    Gst.PadProbeInfo
    Gst.Pad


def warm_up(args, loop, stop, timeout_s=30):
    """Runs the media once until each payloader has sent a buffer, then drops it.

    The first media of a process loads the encoders' plugins and sets them
    up, which on a loaded machine takes seconds; a camera that has run for a
    while answers its first client as fast as any later one. Runs the main
    loop meanwhile, so that a stop signal ends the warm-up at once."""
    bin_ = Gst.parse_launch(build_launch(args))
    pending = set()
    lock = threading.Lock()
    state = {"warmed": False, "running": True, "timed_out": False}

    def finish(timed_out=False):
        # On the main loop: a late call after the warm-up ended does nothing.
        if state["running"]:
            state["timed_out"] = state["timed_out"] or timed_out
            loop.quit()
        return GLib.SOURCE_REMOVE

    def on_buffer(pad, info, name):
        with lock:
            pending.discard(name)
            if not pending and not state["warmed"]:
                state["warmed"] = True
                # Thread-safe: the main loop quits, not this streaming thread.
                GLib.idle_add(finish)
        return PROBE_DROP

    for name in ("pay0", "pay1"):
        payloader = bin_.get_by_name(name)
        if payloader is not None:
            pending.add(name)
            payloader.get_static_pad("src").add_probe(
                Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, on_buffer, name)
    pipeline = Gst.Pipeline.new("warm-up")
    pipeline.add(bin_)
    timeout = GLib.timeout_add_seconds(timeout_s, finish, True)
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    state["running"] = False
    # NULL joins the streaming threads: no probe runs after this.
    pipeline.set_state(Gst.State.NULL)
    if not state["timed_out"]:
        GLib.source_remove(timeout)
    if not state["warmed"] and not stop.is_set():
        print("testCamera: warm-up got no media within %d s" % timeout_s, file=sys.stderr, flush=True)


# The callbacks below keep no Python state on GStreamer objects, and none of
# them is connected to a signal that a media emits under its own lock: a
# wrapper that holds Python attributes keeps its object by a toggle
# reference, whose release runs the object's finalisation with the
# interpreter lock held (a client's takes its sessions' media locks), and a
# media that emits under its lock waits for the interpreter lock. Together
# they deadlock the stop.
class Camera:
    def __init__(self, args):
        self.args = args
        self.medias = []
        # The clients (by address) whose reply to a key-frame request is
        # about to leave as 200.
        self.renew_pending = set()
        self.renew_lock = threading.Lock()
        # Whether the media are stopped, and the medias: a media configured
        # while they are stopped starts stopped.
        self.media_lock = threading.Lock()
        self.media_stopped = False
        self.source = None
        # Looked up here, on the main thread (see resolve_probe_names).
        self.delta_unit = Gst.BufferFlags.DELTA_UNIT
        self.unprepared = GstRtspServer.RTSPMediaStatus.UNPREPARED
        Gst.Buffer.has_flags

        self.server = GstRtspServer.RTSPServer()
        self.server.set_address(args.address)
        self.server.set_service(str(args.port))

        self.factory = GstRtspServer.RTSPMediaFactory()
        self.factory.set_launch(build_launch(args))
        self.factory.set_shared(False)
        self.factory.connect("media-configure", self.on_media_configure)
        self.server.get_mount_points().add_factory(args.path, self.factory)

        if args.auth != "none":
            auth = GstRtspServer.RTSPAuth()
            token = GstRtspServer.RTSPToken()
            token.set_string("media.factory.role", "viewer")
            if args.auth == "basic":
                auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
                auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            else:
                auth.add_digest(args.user, args.password, token)
                auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            self.server.set_auth(auth)
            permissions = GstRtspServer.RTSPPermissions()
            permissions.add_permission_for_role("viewer", "media.factory.access", True)
            permissions.add_permission_for_role("viewer", "media.factory.construct", True)
            self.factory.set_permissions(permissions)

    def listen(self):
        self.server.connect("client-connected", self.on_client_connected)
        self.source = self.server.attach(None)
        say("PORT %d" % self.server.get_bound_port())

    def shut_down(self):
        """Ends everything that runs on GStreamer's threads, on the main thread.

        Left to the interpreter's exit, the streaming threads and the
        clients' threads run on while Python finalises, and call the probes
        and signal handlers of objects already gone (a crash, now and then)."""
        if self.source is not None:
            GLib.source_remove(self.source)  # no new clients
            self.source = None
        # The sessions end first, which takes their transports out of the
        # streams: a streaming thread that sends over TCP to a client after
        # the client's close finds its channels gone (an assertion of the
        # server's, which aborts).
        remove = GstRtspServer.RTSPFilterResult.REMOVE
        self.server.get_session_pool().filter(lambda *unused: remove)
        self.server.client_filter(lambda *unused: remove)
        for media in list(self.medias):
            # NULL joins the media's streaming threads.
            media.set_pipeline_state(Gst.State.NULL)
            media.unprepare()
        self.medias.clear()
        # Waits for the threads of the clients and media to end.
        GstRtspServer.RTSPThreadPool.cleanup()
        # What they left for the main loop (unprepared media, closed clients).
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass

    def on_client_connected(self, server, client):
        # Renew-Stream: the stock server answers any SET_PARAMETER body with
        # 451; the request is recognised before that and the reply turned
        # into 200 on its way out.
        client.connect("pre-set-parameter-request", self.on_set_parameter)
        client.connect("send-message", self.on_send_message)
        if self.args.verbose:
            for name in ("options", "describe", "setup", "play", "pause", "teardown",
                         "get-parameter", "set-parameter", "announce", "record"):
                client.connect("pre-%s-request" % name, self.on_request)

    def on_request(self, client, ctx):
        result, method, uri, version = ctx.request.parse_request()
        say("REQUEST %s %s" % (GstRtsp.rtsp_method_as_text(method), uri))
        return GstRtsp.RTSPStatusCode.OK

    def on_set_parameter(self, client, ctx):
        result, data = ctx.request.get_body()
        text = bytes(data or b"").decode("latin-1")
        for line in text.splitlines():
            name, colon, value = line.partition(":")
            if colon and name.strip().lower() == "renew-stream" and value.strip().lower() == "yes":
                if self.args.refuse_renew:
                    say("RENEW-REFUSED")
                    break
                with self.renew_lock:
                    self.renew_pending.add(hash(client))
                self.force_key_frame()
                say("RENEW-STREAM")
                break
        return GstRtsp.RTSPStatusCode.OK

    def on_send_message(self, client, ctx, message):
        # Called just before the reply to the request in progress leaves; the
        # signal hands over the message as a bare pointer.
        with self.renew_lock:
            pending = hash(client) in self.renew_pending
            self.renew_pending.discard(hash(client))
        if pending and message:
            make_reply_ok(message)

    def on_media_configure(self, factory, media):
        # The medias whose sessions have ended are let go here, on the
        # clients' thread, which also prepares each media it configures.
        with self.media_lock:
            self.medias = [m for m in self.medias if m.get_status() != self.unprepared] + [media]
            if self.media_stopped:
                self.hold_back(media)
        if self.args.say_key_frames:
            media.get_element().get_by_name("venc").get_static_pad("src").add_probe(
                Gst.PadProbeType.BUFFER, self.on_encoded)

    def hold_back(self, media):
        """Drops what the media's payloaders send from now until it resumes.

        A probe that runs in Python costs each buffer a thread state of the
        interpreter (made and freed, a mapping and unmapping) and the
        interpreter lock: a media that flows has none."""
        for name in ("pay0",) if self.args.video_valve else ("pay0", "pay1"):
            payloader = media.get_element().get_by_name(name)
            if payloader is not None:
                payloader.get_static_pad("src").add_probe(
                    Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, self.on_held_back)

    def on_held_back(self, pad, info):
        # Resumed: this buffer is sent, and the probe goes.
        return PROBE_DROP if self.media_stopped else PROBE_REMOVE

    def on_encoded(self, pad, info):
        if not self.media_stopped and not info.get_buffer().has_flags(self.delta_unit):
            say("KEY-FRAME")
        return PROBE_OK

    def stop_media(self, stopped):
        with self.media_lock:
            # Set before the probes go in, which would otherwise let their
            # first buffer through and go. (A probe of the stop before whose
            # pad has seen no buffer since the resume is still there, and
            # holds back too.)
            starts = stopped and not self.media_stopped
            self.media_stopped = stopped
            if starts:
                for media in self.medias:
                    self.hold_back(media)
        say("MEDIA-STOPPED" if stopped else "MEDIA-RESUMED")
        return GLib.SOURCE_CONTINUE

    def force_key_frame(self):
        event = GstVideo.video_event_new_upstream_force_key_unit(Gst.CLOCK_TIME_NONE, True, 0)
        for media in list(self.medias):
            encoder = media.get_element().get_by_name("venc")
            if encoder is not None:
                encoder.get_static_pad("src").send_event(event.copy())


def main():
    parser = argparse.ArgumentParser(description="RTSP test camera")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8554, help="0: any free port")
    parser.add_argument("--path", default="/axis-media/media.amp")
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--height", type=int, default=240)
    parser.add_argument("--fps", type=int, default=25)
    parser.add_argument("--gop", type=int, default=25, help="frames from one key frame to the next")
    parser.add_argument("--bitrate", type=int, default=512, help="video, kbit/s")
    parser.add_argument("--profile", default="main", choices=["baseline", "main", "high"])
    parser.add_argument("--pattern", default="ball")
    parser.add_argument("--bframes", type=int, default=0, help="B-frames between reference frames (0..4)")
    parser.add_argument("--refuse-renew", action="store_true",
                        help="answer key-frame requests 451, as cameras that do not know Renew-Stream")
    parser.add_argument("--say-key-frames", action="store_true",
                        help='print "KEY-FRAME" for every key frame sent')
    parser.add_argument("--video-valve", action="store_true",
                        help="SIGUSR1/SIGUSR2 stop and resume the video only")
    parser.add_argument("--no-audio", action="store_true")
    parser.add_argument("--audio-rate", type=int, default=48000)
    parser.add_argument("--audio-channels", type=int, default=1, choices=[1, 2])
    parser.add_argument("--tone", type=int, default=440, help="audio sine frequency, Hz")
    parser.add_argument("--auth", default="none", choices=["none", "basic", "digest"])
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="password")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--warm-up", action="store_true",
                        help="run the media once before listening, as a camera that is already running")
    parser.add_argument("--die-with-parent", action="store_true",
                        help="end when the process that started the camera ends (a crashed test)")
    args = parser.parse_args()
    if args.die_with_parent:
        parent = os.getppid()
        libc = ctypes.CDLL(None, use_errno=True)
        # SIGKILL: a camera that its test froze (SIGSTOP) acts on no other
        # signal, and would stay behind stopped for ever.
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        if os.getppid() != parent:
            return 1
    if not args.path.startswith("/"):
        parser.error("--path must start with '/'")
    if not 0 <= args.bframes <= 4:
        parser.error("--bframes must be 0..4")
    if args.bframes and args.profile == "baseline":
        parser.error("--bframes needs the main or high profile")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be 0..65535")

    # The stop signals are handled from the start (a stop that comes while
    # GStreamer loads or the camera warms up must not find the default
    # action, nor Python's KeyboardInterrupt): each quits the main loop.
    loop = GLib.MainLoop()
    stop = threading.Event()

    def on_stop():
        stop.set()
        loop.quit()
        return GLib.SOURCE_CONTINUE

    for number in STOP_SIGNALS:
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, on_stop)
    Gst.init(None)
    resolve_probe_names()
    if args.warm_up:
        warm_up(args, loop, stop)
        if stop.is_set():
            return 0
    camera = Camera(args)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, camera.stop_media, True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, camera.stop_media, False)
    try:
        camera.listen()
    except GLib.Error as error:
        print("testCamera: cannot listen: %s" % error.message, file=sys.stderr, flush=True)
        return 1
    # A signal that came before this point quit a loop that was not running.
    if not stop.is_set():
        loop.run()
    camera.shut_down()
    return 0


if __name__ == "__main__":
    status = main()
    # Stopped: a further stop signal has nothing left to stop. Ignored, not
    # left to the handlers above: the interpreter's exit would put back the
    # default action, and a second signal (Ctrl-C, then the script's SIGTERM)
    # would end the camera with it instead of status 0.
    for _number in STOP_SIGNALS:
        signal.signal(_number, signal.SIG_IGN)
    sys.exit(status)
