#!/usr/bin/python3
"""A seeded fault campaign against kestrova, its media server and test cameras.

For each seed: makes a camera stand-in folder around the media server of the
given build (app/platform/makeSetup.sh), starts test cameras
(MediaServer/tests/tools/testCamera.py) and kestrova on free ports (never the
defaults, so a running demo survives), and a player of the output (ffmpeg,
one 16x16 grey frame per picture; each camera shows a plain colour, so the
player tells them apart). Some cameras are hung (SIGSTOP: their port takes
connections, they never answer) or off when kestrova starts, and come back
at moments drawn from the seed; the run is measured from kestrova's first
answer. The default playlist loops over every camera; the
operator switches (playlist_switch.cgi) to other playlists, looping and not,
at random moments. A random schedule from the seed stops (SIGSTOP),
continues, kills and restarts cameras, makes their addresses deaf (a
listener that never accepts) and stops a camera's video while its session
and audio go on (and lets it flow again), some of it just after a switch,
while the cut to a camera with a long key-frame interval that refuses
key-frame requests waits. The operator's queue is used too: a playlist is
queued (playlist_queue_push.cgi) whose cameras are down, coming back or
healthy, behind a playlist that does not loop (which reaches its end) or
one that does, and is started at once now and then
(playlist_queue_play_next.cgi). Three scenarios come in between, in turn:
a looping playlist loses all its cameras while a healthy playlist is queued
behind it, now and then behind one whose cameras are all down; the camera
on air dies while the rest of the playlist is down, and one of them comes
back (restarted on its port, or continued) within a second of that death,
before or after it; and all cameras go down at once (a network glitch) and
come back at different speeds. Then it checks:

- no switcher closed while a camera the output could go to could play, for
  the time to connect, in the output's longest pause (60 s) before it, nor
  after a picture in that pause;
- the player's session never ends while one could play;
- no gap between pictures longer than the silence limit (2 s), plus the
  key-frame interval of the camera that ends the gap, plus the time to
  connect (1 s), plus 0.5 s, counted from when a camera could play (plus the
  media server's wait before it tries a camera again when that one came
  back in the gap, and until another camera's key frame, at the latest its interval after a cut
  to it that waited in the gap: the camera was asked for a key frame, or
  the switcher told of the cut; or until the switcher told that such a
  cut gave way without it, at the latest that interval into the gap); the time
  from a session's end to the next session's first picture (or the run's
  end) is a gap like any other;
- a camera that came back while a looping playlist that holds it plays is on
  the output again within one round of that playlist (its items' lengths and
  the key-frame interval of each of its cameras, plus the media server's
  reconnect).

A camera "could play" while its process runs, is not stopped, its video
flows (its audio alone does not count) and its address answers (a TCP
connection to its port is taken), whatever the media server has seen of it:
this script knows the first three (it does them) and probes the last. The
output could go to any item of the playing playlist (one that does not loop
goes back to an earlier item), to every queued playlist whenever none of
them could play, from the moment it is queued, and to the camera on the
output while it has not gone down since; for a close, also to every queued
playlist and to the one before a playlist asked for that has shown nothing
yet. Playlist changes count in the order of the time they were asked for,
whatever the order of their answers; a queued playlist starts when the
output cuts to a camera of it that the playing one does not hold. A breach
names the cut that waited for a key frame, when the switcher's log or the
cameras' key-frame requests tell, and each close names what this side knew
of each camera then. After a switcher is closed, kestrova builds the output
again with the default playlist.

Prints a line per seed and leaves the logs, the timeline, the per-frame
times and a record of what the checks read in the work folder (--recheck runs
the checks again on it); the record is written as the run goes and at its
end, however it ends. A fault of this script's own (a step that raises, a
deaf address that cannot be made, a peer's output it cannot read) is caught,
said in the timeline and the report, and the run goes on; the seed is then
incomplete, as is one measured shorter than asked. The exit status is 0 when
every seed passed, 1 on a breach, 2 when a seed is incomplete. --self-test
judges the prepared records of faultCampaignCases.py and starts nothing.
Everything it starts ends with it: children die with
it (parent-death signal, set by a small program they exec first), and a
watcher process kills what is left when it ends in any way, SIGKILL
included.

Usage: scripts/faultCampaign.py [--seeds 1 2 3] [--minutes 10] [--work DIR] [build/release]
       scripts/faultCampaign.py --recheck --seeds 1 2 3 --work DIR [--minutes 10]
       scripts/faultCampaign.py --self-test [--work DIR] [--verbose]
"""

import argparse
import bisect
import contextlib
import io
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CAMERA_TOOL = os.path.join(ROOT, "MediaServer", "tests", "tools", "testCamera.py")
MAKE_SETUP = os.path.join(ROOT, "app", "platform", "makeSetup.sh")
PYTHON = "/usr/bin/python3"  # the one with GStreamer's bindings

SILENCE_LIMIT = 2.0
FRAME_BYTES = 16 * 16
FPS = 25
# The media server's data watchdog, and its wait before a reconnect.
WATCHDOG = 5.0
RECONNECT = 5.0
# The time a client needs to connect to a camera that answers and get its
# stream going (RTSP handshake, the camera's pipeline start) on loopback.
CONNECT = 1.0
# The output's longest pause: with nothing that can play it keeps its last
# picture this long before the switcher is closed. A picture reaches the
# player up to this much after it was sent.
PAUSE = 60.0
PICTURE_SLACK = 1.0
# The run is measured from kestrova's first answer: its start (its media
# server's, the output's and the player's first session: 1-2 s) and the
# media server's finding of a camera hung at its start (its data watchdog)
# are given to its first picture.
START_UP = 5.0 + WATCHDOG
# A run measured this much less than asked is cut short.
SHORT_BY = 2.0
# A seed's verdict, and the script's exit status.
PASSED, BREACH, INCOMPLETE = 0, 1, 2
VERDICTS = {PASSED: "PASSED", BREACH: "BREACH", INCOMPLETE: "INCOMPLETE"}

# name: (pattern, mean brightness of its picture in the player's full-range
# grey, key-frame interval in s, refuses key-frame requests)
CAMERAS = {
    "cam1": ("white", 255, 1, False),
    "cam2": ("black", 0, 20, True),
    "cam3": ("red", 76, 2, False),
    "cam4": ("green", 150, 8, True),
    "cam5": ("blue", 29, 4, False),
}
TONES = {"cam1": 500, "cam2": 800, "cam3": 1200, "cam4": 1900, "cam5": 2500}

# Each process this script starts gets a parent-death signal and a session
# of its own (a terminal's Ctrl-C reaches this script, which ends them in
# order). No Python runs in the forked child of this threaded interpreter
# (a thread may hold a lock there): the session is made by subprocess itself
# (start_new_session), and the signal is set by a small program that the
# child execs, which then execs the real one. It gives up when this script
# is gone already (its parent is no longer the one that started it), so
# that no child outlives it through the moment between fork and prctl.
DIE_WITH_PARENT = r"""
import ctypes, os, sys
parent, number = int(sys.argv[1]), int(sys.argv[2])
if ctypes.CDLL(None, use_errno=True).prctl(1, number) != 0:  # PR_SET_PDEATHSIG
    sys.exit("faultCampaign: no parent-death signal: errno %d" % ctypes.get_errno())
if os.getppid() != parent:
    sys.exit(1)
os.execvp(sys.argv[3], sys.argv[3:])
"""


def dying_with_me(argv, signal_number):
    """argv, run so that it gets signal_number when this script ends."""
    return [PYTHON, "-c", DIE_WITH_PARENT, str(os.getpid()), str(int(signal_number))] + argv


WATCHER = r"""
import os, signal, sys, time
pid_file, server_pid_file, setup_root = sys.argv[1:4]
sys.stdin.buffer.read()  # EOF: the campaign ended, however it ended
time.sleep(0.5)
def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False
def mine(pid, start):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19] == start
    except (OSError, IndexError):
        return False
entries = []
try:
    for line in open(pid_file):
        pid, start, how = line.split()
        entries.append((int(pid), start, how))
except OSError:
    pass
# kestrova first: it stops its media server.
for pid, start, how in entries:
    if how == "term" and mine(pid, start):
        os.kill(pid, signal.SIGTERM)
for _ in range(100):
    if not any(how == "term" and mine(pid, start) for pid, start, how in entries):
        break
    time.sleep(0.1)
for pid, start, how in entries:
    if mine(pid, start):
        for number in (signal.SIGCONT, signal.SIGKILL):
            try:
                os.kill(pid, number)
            except OSError:
                pass
try:
    server = int(open(server_pid_file).read().split()[0])
    with open("/proc/%d/cmdline" % server, "rb") as f:
        if setup_root.encode() in f.read():
            os.kill(server, signal.SIGKILL)
except (OSError, ValueError, IndexError):
    pass
"""


def free_ports(count):
    """Distinct free ports: each stays claimed until all are chosen (one
    released at once may be handed out again at once)."""
    claims = []
    try:
        for _ in range(count):
            claim = socket.socket()
            claims.append(claim)
            claim.bind(("127.0.0.1", 0))
        return [claim.getsockname()[1] for claim in claims]
    finally:
        for claim in claims:
            claim.close()


def start_time_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[19]


class DeafAddress:
    """A port that takes no connection: a listener with a backlog of 0 whose
    one queued connection is never accepted, so further SYNs are dropped.
    The filler is this side's own connection, not waited for: when another
    client (the media server trying the camera again, the prober) took the
    one place in the queue first, the filler's SYNs are the ones dropped
    (a blocking connect would hold the campaign's loop until it timed out)
    and the address is deaf all the same."""

    def __init__(self, port):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(0)
        self.filler = socket.socket()
        self.filler.setblocking(False)
        self.filler.connect_ex(("127.0.0.1", port))

    def close(self):
        self.filler.close()
        self.listener.close()


class Campaign:
    def __init__(self, args, seed, recheck=False):
        self.args = args
        self.seed = seed
        self.rng = random.Random(seed)
        self.build = os.path.abspath(args.build)
        self.work = os.path.abspath(os.path.join(args.work, "seed%d" % seed))
        os.makedirs(self.work, exist_ok=True)
        self.setup = os.path.join(self.work, "setup")
        mode = "a" if recheck else "w"
        self.timeline = open(os.path.join(self.work, "timeline.txt"), mode)
        self.frames_log = open(os.path.join(self.work, "frames.txt"), mode)
        self.t0 = time.monotonic()
        self.children = []  # (Popen, how the watcher ends it)
        self.cameras = {}
        self.deaf = {}
        self.player = None
        self.player_restart_at = None
        self.player_buffer = b""
        self.kestrova = None
        self.kestrova_log = None
        self.kestrova_log_at = 0
        self.http_results = []
        self.http_lock = threading.Lock()
        # What happened, for the checks.
        self.frames = []  # (time, camera or None)
        self.closes = []
        self.close_breaches = []
        self.key_frame_asks = []
        self.cut_waits = []  # (time, camera): the switcher's log says a cut to it waits
        self.cut_ends = []  # (time, camera): the switcher's log says the cut that waited for it gave way
        self.close_context = []
        self.last_log_lines = []
        self.session_ends = []
        self.playlist_changes = []  # (time, playlist)
        self.up_intervals = {name: [] for name in CAMERAS}  # [from, to or None]: could play
        self.camera_events = []  # (time, camera, what happened to it)
        self.scenarios = []  # what each scenario did
        self.actions = 0
        self.probe_lock = threading.Lock()
        self.probe_targets = {}  # camera: (generation, port, answering)
        self.probe_results = []
        self.probe_stop = threading.Event()
        self.prober = None
        # The schedule: cameras a scenario holds down until then, and the
        # end of the scenario that runs.
        self.held = {}
        self.scenario_until = 0.0
        self.restart_time = 1.5
        self.breaches = []
        self.measuring_from = None
        self.measured_until = None
        self.shown = "-"
        # The operator's queue as this side asked for it: (time, playlists).
        self.queue = []
        self.queue_changes = []
        self.campaign_faults = []  # (time, what): faults of this script's own
        self.minutes_asked = args.minutes
        self.faults_said = set()
        self.saved_at = 0.0

    # --- bookkeeping

    def now(self):
        return time.monotonic() - self.t0

    def note(self, text):
        self.timeline.write("%9.3f %s\n" % (self.now(), text))
        self.timeline.flush()

    def register(self, process, how):
        self.children.append(process)
        with open(os.path.join(self.work, "pids"), "a") as f:
            try:
                f.write("%d %s %s\n" % (process.pid, start_time_of(process.pid), how))
            except OSError:
                pass

    # --- cameras

    def start_camera(self, name, port=0):
        pattern, _, gop, refuses = CAMERAS[name]
        argv = [PYTHON, CAMERA_TOOL, "--port", str(port), "--pattern", pattern, "--tone", str(TONES[name]),
                "--gop", str(gop * FPS), "--width", "320", "--height", "240", "--verbose", "--warm-up",
                "--video-valve"]
        if refuses:
            argv.append("--refuse-renew")
        process = subprocess.Popen(dying_with_me(argv, signal.SIGKILL), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=open(os.path.join(self.work, name + ".err"), "a"),
                                   start_new_session=True)
        self.register(process, "kill")
        os.set_blocking(process.stdout.fileno(), False)
        camera = self.cameras.setdefault(name, {"port": port, "generation": 0, "could": False})
        camera.update(process=process, state="up", stopped=False, video_stopped=False, buffer=b"",
                      started_at=self.now())
        self.changed(name, "started (pid %d)" % process.pid)
        return camera

    def camera_lines(self, name):
        camera = self.cameras[name]
        process = camera.get("process")
        if process is None:
            return
        try:
            data = process.stdout.read()
        except (OSError, ValueError):
            data = None
        if data:
            camera["buffer"] += data
        while b"\n" in camera["buffer"]:
            line, camera["buffer"] = camera["buffer"].split(b"\n", 1)
            line = line.decode(errors="replace")
            if line.startswith("PORT "):
                camera["port"] = int(line.split()[1])
                self.changed(name, "listens on %d" % camera["port"])
            elif line.startswith("REQUEST PLAY"):
                # For the record only: whether it could play is judged
                # from this side, not from what the media server asked.
                self.note("%s: PLAY" % name)
            elif line.startswith("RENEW"):
                self.note("%s: %s" % (name, line))
                # The media server asks for a key frame when it cuts to the camera.
                self.key_frame_asks.append((self.now(), name))
        if process.poll() is not None and camera["state"] == "up":
            # Ended on its own.
            camera["state"] = "killed"
            self.changed(name, "ended by itself (status %s)" % process.returncode)

    # A camera could play while its process runs, is not stopped, its video
    # flows and its address answers: a TCP connection to its port is taken.
    # The first three this script knows, since it does them; the last a
    # thread probes, often while a camera does not answer yet, now and then
    # while it does. Its audio alone keeps its session, not its picture.
    PROBE_WAITING = 0.05
    PROBE_ANSWERING = 0.5

    def changed(self, name, what, at=None):
        """Something happened to a camera: judge again whether it could play
        (each change makes the probes start again for it)."""
        at = self.now() if at is None else at
        camera = self.cameras[name]
        camera["generation"] += 1
        camera["answers"] = False
        self.camera_events.append((at, name, what))
        self.note("%s %s" % (name, what))
        self.judge(name, at)

    def judge(self, name, at):
        camera = self.cameras[name]
        process = camera.get("process")
        runs = process is not None and process.poll() is None and camera["state"] == "up"
        could = runs and not camera["stopped"] and not camera.get("video_stopped") and camera.get("answers", False)
        with self.probe_lock:
            if runs and not camera["stopped"] and camera["port"]:
                self.probe_targets[name] = (camera["generation"], camera["port"], camera.get("answers", False))
            else:
                self.probe_targets.pop(name, None)
        if could == camera["could"]:
            return
        camera["could"] = could
        intervals = self.up_intervals[name]
        if could:
            if camera.get("started_at") is not None:
                # How long a camera takes from its start to answering.
                self.restart_time = 0.5 * self.restart_time + 0.5 * (at - camera["started_at"])
                camera["started_at"] = None
            intervals.append([at, None])
            self.camera_events.append((at, name, "could play"))
            self.note("%s could play (runs, not stopped, answers)" % name)
        else:
            if intervals and intervals[-1][1] is None:
                intervals[-1][1] = max(at, intervals[-1][0])
            self.camera_events.append((at, name, "cannot play"))
            self.note("%s cannot play" % name)

    def probe_loop(self):
        """The probing thread: connects to each camera that runs and is not
        stopped, and reports each change of its answer."""
        last = {}
        while not self.probe_stop.is_set():
            with self.probe_lock:
                targets = dict(self.probe_targets)
            for name, (generation, port, answering) in targets.items():
                if last.get(name, (None, 0))[0] == generation and \
                        time.monotonic() < last[name][1] + (self.PROBE_ANSWERING if answering else 0):
                    continue
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=0.25):
                        answers = True
                except OSError:
                    answers = False
                at = self.now()
                last[name] = (generation, time.monotonic())
                if answers != answering:
                    with self.probe_lock:
                        self.probe_results.append((at, name, generation, answers))
            self.probe_stop.wait(self.PROBE_WAITING)

    def probe_answers(self):
        with self.probe_lock:
            results, self.probe_results = self.probe_results, []
        for at, name, generation, answers in results:
            camera = self.cameras[name]
            if camera["generation"] != generation or camera.get("answers") == answers:
                continue
            camera["answers"] = answers
            self.note("%s %s (probe at %.3f)" % (name, "answers" if answers else "does not answer", at))
            self.judge(name, at)

    def up_count(self):
        """Cameras that run and are not stopped, as the schedule counts them."""
        return sum(self.is_up(name) for name in self.cameras)

    def is_up(self, name):
        camera = self.cameras[name]
        return camera["state"] == "up" and not camera["stopped"] and not camera.get("video_stopped")

    def fault(self, name, action):
        camera = self.cameras[name]
        process = camera["process"]
        self.actions += 1
        self.note("ACTION %s %s (state %s%s)" % (action, name, camera["state"], ", stopped" if camera["stopped"] else ""))
        if action == "stop":
            os.kill(process.pid, signal.SIGSTOP)
            camera["stopped"] = True
            self.changed(name, "stopped")
        elif action == "continue":
            os.kill(process.pid, signal.SIGCONT)
            camera["stopped"] = False
            self.changed(name, "continued")
        elif action == "video":
            # The camera's signal handlers are there once it listens.
            os.kill(process.pid, signal.SIGUSR1)
            camera["video_stopped"] = True
            self.changed(name, "video stopped (its session and audio go on)")
        elif action == "video-resume":
            os.kill(process.pid, signal.SIGUSR2)
            camera["video_stopped"] = False
            self.changed(name, "video flows again")
        elif action in ("kill", "deaf"):
            if camera["state"] == "up":
                process.kill()
                process.wait()
                camera["state"] = "killed"
                camera["stopped"] = False
                self.changed(name, "killed")
            if action == "deaf":
                try:
                    self.deaf[name] = DeafAddress(camera["port"])
                except OSError as error:
                    # It stays killed: nothing listens at its port.
                    self.campaign_fault("no deaf address on %s's port %d: %s" % (name, camera["port"], error))
                    return
                camera["state"] = "deaf"
                self.changed(name, "deaf (its port takes no connection)")
        elif action == "restart":
            if name in self.deaf:
                self.deaf.pop(name).close()
            self.start_camera(name, camera["port"])

    # --- kestrova and the player

    def make_setup(self):
        subprocess.run(["sh", MAKE_SETUP, self.setup, os.path.join(self.build, "MediaServer", "kestrova_ms")],
                       check=True, stdout=subprocess.DEVNULL)
        parameters = os.path.join(self.setup, "parameters", "parameters.conf")
        text = open(parameters).read()
        settings = ('{"video": {"resolution": "320x240","h264Profile": "main","fps": 25,"compression": 30,'
                    '"govLength": 25,"bitRateLimit": 0},"audio": {"sampleRate": 48000,"channelCount": 1}}')
        text = re.sub(r"^kestrova\.Settings=.*$", lambda m: "kestrova.Settings=" + settings, text, flags=re.M)
        text = re.sub(r"^kestrova\.LogLevel=.*$", "kestrova.LogLevel=" + self.args.log_level, text, flags=re.M)
        text = re.sub(r"^kestrova\.DefaultPlaylist=.*$", 'kestrova.DefaultPlaylist={"default_playlist_id": "main"}',
                      text, flags=re.M)
        open(parameters, "w").write(text)
        self.token = re.search(r"^kestrova\.RTSPAccessToken=(.*)$", text, flags=re.M).group(1)
        local = os.path.join(self.setup, "package", "localdata")
        streams = {name: {"ip": "127.0.0.1", "port": self.cameras[name]["port"], "auth": "", "query": "",
                          "channel": "av"} for name in CAMERAS}
        with open(os.path.join(local, "streams.txt"), "w") as f:
            json.dump(streams, f)
        names = sorted(CAMERAS)
        self.playlists = {"main": (names, True)}
        # Others, looping and not, each with a camera of a long key-frame
        # interval that refuses key-frame requests.
        for i in range(4):
            cameras = self.rng.sample(names, self.rng.choice([2, 2, 3]))
            if not any(CAMERAS[c][3] for c in cameras):
                cameras[0] = self.rng.choice(["cam2", "cam4"])
                cameras = list(dict.fromkeys(cameras))
            self.playlists["p%d" % i] = (cameras, i % 2 == 1)
        # For a looping playlist that loses all its cameras with a queue
        # behind it whose front may be dead: three with no camera in common.
        apart = self.rng.sample(names, len(names))
        self.playlists["lp"] = (apart[:2], True)
        self.playlists["qa"] = (apart[2:3], False)
        self.playlists["qb"] = (apart[3:], True)
        self.item_seconds = {}
        text = {}
        for playlist, (cameras, loops) in self.playlists.items():
            items = []
            for camera in cameras:
                seconds = self.rng.choice([4, 6, 8, 10])
                self.item_seconds[(playlist, camera)] = seconds
                items.append({"video": {"stream_name": camera}, "audio": {"stream_name": camera},
                              "timeout": seconds * 1000000})
            text[playlist] = {"loop": loops, "stream_list": items}
        with open(os.path.join(local, "playlists.txt"), "w") as f:
            json.dump(text, f)
        for playlist, (cameras, loops) in self.playlists.items():
            self.note("playlist %s %s: %s" % (playlist, "loops" if loops else "once",
                                              ", ".join("%s %ds" % (c, self.item_seconds[(playlist, c)])
                                                        for c in cameras)))

    def start_kestrova(self):
        names = ("rtsp", "api", "web", "events", "notification")
        self.ports = dict(zip(names, free_ports(len(names))))
        env = dict(os.environ)
        env["PATH"] = os.path.join(self.build, "app", "platform-tools") + ":" + env.get("PATH", "")
        self.kestrova_log = os.path.join(self.work, "kestrova.log")
        argv = [os.path.join(self.build, "app", "kestrova"), "--package-root", os.path.join(self.setup, "package"),
                "--param-root", os.path.join(self.setup, "parameters"), "--runtime-dir",
                os.path.join(self.setup, "run"), "--ms-rtsp-port", str(self.ports["rtsp"]), "--ms-api-port",
                str(self.ports["api"]), "--web-port", str(self.ports["web"]), "--events-port",
                str(self.ports["events"]), "--notification-port", str(self.ports["notification"])]
        log = open(self.kestrova_log, "w")
        self.kestrova = subprocess.Popen(dying_with_me(argv, signal.SIGTERM), stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self.register(self.kestrova, "term")
        self.note("kestrova started (pid %d), ports %s" % (self.kestrova.pid, self.ports))

    def start_player(self):
        url = "rtsp://127.0.0.1:%d/%s" % (self.ports["rtsp"], self.token)
        # One decoding thread: a picture comes out as it is decoded, not
        # frames later (nor in a burst at the stream's end).
        argv = ["ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-rtsp_transport", "tcp", "-i", url, "-map", "0:v",
                "-vf", "scale=16:16,format=gray", "-fps_mode", "passthrough", "-flush_packets", "1",
                "-f", "rawvideo", "pipe:1"]
        self.player = subprocess.Popen(dying_with_me(argv, signal.SIGKILL), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=open(os.path.join(self.work, "player.err"), "a"),
                                       start_new_session=True)
        self.register(self.player, "kill")
        os.set_blocking(self.player.stdout.fileno(), False)
        self.player_buffer = b""
        self.player_started = self.now()
        self.player_frames = 0

    def read_player(self):
        if self.player is None:
            return
        try:
            data = self.player.stdout.read()
        except (OSError, ValueError):
            data = None
        at = self.now()
        if data:
            self.player_buffer += data
        while len(self.player_buffer) >= FRAME_BYTES:
            frame, self.player_buffer = self.player_buffer[:FRAME_BYTES], self.player_buffer[FRAME_BYTES:]
            brightness = sum(frame) / FRAME_BYTES
            name = min(CAMERAS, key=lambda n: abs(CAMERAS[n][1] - brightness))
            camera = name if abs(CAMERAS[name][1] - brightness) <= 12 else None
            self.player_frames += 1
            if self.measuring_from is not None:
                self.frames.append((at, camera))
            if camera != self.shown:
                self.shown = camera
                self.note("on the output: %s (brightness %.0f)" % (camera, brightness))
            self.frames_log.write("%.3f %s %.0f\n" % (at, camera, brightness))
        if self.player.poll() is not None:
            ended = self.now()
            self.note("player ended (status %s) after %d frames" % (self.player.returncode, self.player_frames))
            if self.measuring_from is not None and self.player_frames > 0:
                self.session_ends.append(ended)
                # The gap of the new session starts again.
                self.frames.append((ended, "END"))
            self.player = None
            self.player_restart_at = ended + 1.0

    def read_kestrova_log(self):
        if self.kestrova_log is None:
            return
        try:
            with open(self.kestrova_log, "rb") as f:
                f.seek(self.kestrova_log_at)
                data = f.read()
        except OSError:
            return
        end = data.rfind(b"\n")
        if end < 0:
            return
        self.kestrova_log_at += end + 1
        for line in data[:end].decode(errors="replace").splitlines():
            if "close switcher" in line or \
                    "Switcher - " in line and (" is lost" in line or "the cut waits for is" in line) or \
                    "ConnectionLive - reconnect" in line or "switch to playlist" in line.lower():
                self.note("LOG " + line.strip()[:300])
            if "close switcher" in line and self.measuring_from is not None:
                self.closes.append(self.now())
                self.close_context.append(self.last_log_lines[-3:])
            if "close switcher" in line:
                # kestrova builds the output again, with the default playlist.
                self.playlist_changes.append((self.now(), "main"))
                self.playlist = "main"
                if self.queue:
                    self.queue = []
                    self.queue_changed(self.now())
            if "Switcher - " in line:
                self.last_log_lines = (self.last_log_lines + [line.strip()[:240]])[-3:]
                # A camera that refuses key-frame requests is asked once:
                # a later cut to it is told by the switcher alone.
                waits = re.search(r'the cut to "(cam\d)" waits', line)
                if waits and self.measuring_from is not None:
                    self.cut_waits.append((self.now(), waits.group(1)))
                # The cut to a camera that refuses may wait unasked (after
                # a loss) and be told only when it gives way.
                ends = re.search(r'video stream "(cam\d)" that the cut waits for is without a key frame in time', line)
                if ends and self.measuring_from is not None:
                    self.cut_ends.append((self.now(), ends.group(1)))

    ROUTES = {"switch": "playlist_switch.cgi?playlist_name=%s", "push": "playlist_queue_push.cgi?playlist_name=%s",
              "next": "playlist_queue_play_next.cgi"}

    def switch(self, playlist):
        self.ask("switch", playlist)

    def ask(self, what, playlist=None):
        """An operator's playlist command: switch to a playlist, queue one
        (push) or start the queue's first (next)."""
        self.actions += 1
        self.note("ACTION %s%s" % (what, " " + playlist if playlist else ""))
        route = self.ROUTES[what] % playlist if playlist else self.ROUTES[what]
        url = "http://127.0.0.1:%d/%s" % (self.ports["web"], route)
        asked = self.now()

        def request():
            try:
                with urllib.request.urlopen(url, timeout=10) as reply:
                    body = reply.read().decode(errors="replace")
            except Exception as error:  # noqa: BLE001 - any failure is reported
                body = "failed: %s" % error
            with self.http_lock:
                self.http_results.append((what, playlist, asked, body))

        threading.Thread(target=request, daemon=True).start()

    def queue_changed(self, at):
        self.queue_changes.append((at, list(self.queue)))
        self.note("queue: %s" % (", ".join(self.queue) or "empty"))

    def http_replies(self):
        with self.http_lock:
            results, self.http_results = self.http_results, []
        for what, playlist, asked, body in results:
            answered = self.now()
            self.note("%s%s answered after %.2f s: %s" % (what, " " + playlist if playlist else "", answered - asked,
                                                          body.strip()[:200]))
            if '"status": 200' not in body:
                continue
            if what == "switch":
                self.playlist_changes.append((asked, playlist))
                self.playlist = playlist
                self.queue = []
                self.queue_changed(asked)
            elif what == "push":
                self.queue.append(playlist)
                self.queue_changed(asked)
            elif what == "next" and self.queue:
                self.playlist = self.queue.pop(0)
                self.playlist_changes.append((asked, self.playlist))
                self.queue_changed(asked)

    # --- the run

    def campaign_fault(self, what):
        """A fault of this script's own: said, kept for the report, and the
        run goes on."""
        self.campaign_faults.append((self.now(), what))
        self.note("CAMPAIGN FAULT: %s" % what)
        # One that comes on every pass is said once here; the report counts them.
        said = what.strip().splitlines()[-1]
        if said not in self.faults_said:
            self.faults_said.add(said)
            print("seed %d: campaign fault at %.2f s: %s" % (self.seed, self.now(), said), flush=True)

    def pump(self, until):
        while True:
            now = self.now()
            if now >= until:
                return
            try:
                fds = [c["process"].stdout for c in self.cameras.values() if c.get("process") and
                       c["process"].poll() is None]
                if self.player is not None:
                    fds.append(self.player.stdout)
                select.select(fds, [], [], min(0.05, until - now))
                self.read_player()
                for name in self.cameras:
                    self.camera_lines(name)
                self.probe_answers()
                self.read_kestrova_log()
                self.http_replies()
                if self.player is None and self.player_restart_at is not None and \
                        self.now() >= self.player_restart_at:
                    self.start_player()
                if self.measuring_from is not None and self.now() >= self.saved_at + 10:
                    self.save()
            except Exception:  # noqa: BLE001 - a fault of this script's own ends no run
                self.campaign_fault("while reading the peers: " + traceback.format_exc())
                time.sleep(0.05)

    def run(self):
        self.note("seed %d" % self.seed)
        self.prober = threading.Thread(target=self.probe_loop, daemon=True)
        self.prober.start()
        for name in CAMERAS:
            self.start_camera(name)
        deadline = self.now() + 60
        while any(c["port"] == 0 for c in self.cameras.values()):
            if self.now() > deadline:
                raise RuntimeError("cameras did not start: see %s" % self.work)
            self.pump(self.now() + 0.1)
        self.make_setup()
        backs = self.power_up()
        self.start_kestrova()
        self.playlist = "main"
        self.playlist_changes.append((self.now(), "main"))
        deadline = self.now() + 60
        while not self.kestrova_answers():
            if self.now() > deadline:
                raise RuntimeError("kestrova did not answer within 60 s: see %s" % self.work)
            self.pump(self.now() + 0.1)
        # Measured from kestrova's first answer: its first cut is judged
        # like any other.
        self.measuring_from = self.now()
        self.note("kestrova answers: measuring")
        self.start_player()
        end = self.measuring_from + self.args.minutes * 60
        # Pending events: (time, kind, camera, playlist or a step of a scenario)
        events = [(self.now() + self.rng.uniform(2, 8), "fault", None),
                  (self.now() + self.rng.uniform(5, 20), "switch", None),
                  (self.now() + self.rng.uniform(15, 30), "scenario", None)]
        events.append((self.now() + self.rng.uniform(20, 40), "queue", None))
        for name, delay in backs:
            events.append((self.measuring_from + delay, "step", lambda name=name: self.scenario_back(name)))
        if backs:
            self.hold([name for name, _ in backs], self.measuring_from + max(delay for _, delay in backs) + 1)
        while self.now() < end:
            events.sort(key=lambda e: e[0])
            at, kind, subject = events.pop(0)
            self.pump(min(at, end))
            if self.now() >= end:
                break
            try:
                self.step(kind, subject, events)
            except Exception:  # noqa: BLE001 - a fault of this script's own ends no run
                self.campaign_fault("at %s: %s" % (kind, traceback.format_exc()))
        self.pump(end)
        self.measured_until = self.now()
        self.note("end of measuring")
        self.save()

    def power_up(self):
        """The order the cameras power up in: before kestrova starts, some
        are hung (stopped: their port takes connections, they never answer)
        or off, and each comes back at a moment after kestrova's first
        answer. [(camera, when back, in s from then)]"""
        names = sorted(CAMERAS)
        order = {name: self.rng.choice(["up", "up", "hung", "off"]) for name in names}
        if all(how == "up" for how in order.values()):
            order[self.rng.choice(names)] = self.rng.choice(["hung", "off"])
        if self.rng.random() < 0.5:
            # The default playlist's first camera hung: its first cut waits.
            order[names[0]] = "hung"
        backs = []
        for name in names:
            if order[name] == "up":
                continue
            self.fault(name, "stop" if order[name] == "hung" else "kill")
            backs.append((name, self.rng.uniform(2, 40)))
        self.note("SCENARIO power-up: %s" % ", ".join(
            "%s %s%s" % (name, order[name], " until +%.1f s" % dict(backs)[name] if name in dict(backs) else "")
            for name in names))
        self.scenarios.append({"at": self.now(), "kind": "power-up", "order": order,
                               "back": [[name, delay] for name, delay in backs]})
        return backs

    def kestrova_answers(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/" % self.ports["web"], timeout=1):
                return True
        except urllib.error.HTTPError:
            return True
        except (OSError, ValueError):
            return False

    def step(self, kind, subject, events):
        """One event of the schedule."""
        if kind in ("switch", "fault", "down", "scenario", "comeback", "queue") and \
                self.now() < self.scenario_until:
            # A scenario runs: the random schedule waits until it ends.
            if kind != "down":
                events.append((self.scenario_until + self.rng.uniform(0, 3), kind, subject))
            return
        if kind == "switch":
            events.append((self.now() + self.rng.uniform(10, 45), "switch", None))
            if self.rng.random() < 0.3 and self.cut_wait(events):
                return
            choices = [p for p in self.playlists if p != self.playlist]
            playlist = self.rng.choice(choices)
            self.switch(playlist)
            # Often a fault while the cut to the new playlist's first
            # camera may still wait, on it or on the camera on the output.
            if self.rng.random() < 0.6:
                first = self.playlists[playlist][0][0]
                target = first if self.rng.random() < 0.7 else self.on_air()
                if target:
                    events.append((self.now() + self.rng.uniform(0.3, 2.5), "down", target))
        elif kind == "fault":
            events.append((self.now() + self.rng.uniform(2, 10), "fault", None))
            self.random_fault(events)
        elif kind == "scenario":
            events.append((self.now() + self.rng.uniform(25, 45), "scenario", None))
            # The kinds in turn.
            kinds = [scenario["kind"] for scenario in self.scenarios]
            kind = min(("dead-loop", "comeback", "glitch"), key=kinds.count)
            if kind == "comeback":
                events.append((self.now(), "comeback", 5))
            elif kind == "glitch":
                self.glitch(events)
            else:
                self.dead_loop(events)
        elif kind == "comeback":
            # Until the output shows a camera of its playlist that
            # another can follow (a few tries).
            if not self.comeback(events) and subject > 1:
                events.append((self.now() + 2, "comeback", subject - 1))
        elif kind == "down":
            if self.is_up(subject) and self.up_count() > 1:
                self.take_down(subject, events)
        elif kind == "back":
            if self.now() < self.held.get(subject, 0):
                # A scenario holds it down and brings it back itself.
                return
            self.bring_back(subject)
        elif kind == "queue":
            events.append((self.now() + self.rng.uniform(25, 50), "queue", None))
            self.queue_scenario(events)
        elif kind == "step":
            subject()

    RECORD = ("frames", "closes", "close_context", "session_ends", "playlist_changes", "up_intervals", "actions",
              "measuring_from", "measured_until", "key_frame_asks", "playlists", "item_seconds", "camera_events",
              "scenarios", "queue_changes", "campaign_faults", "minutes_asked", "cut_waits",
              "cut_ends")

    def save(self):
        """What the checks read, so that they can run again (--recheck): as
        the run goes (a run cut short is judged up to its last save) and at
        its end. Written beside and renamed, so that a save cut short leaves
        the last one whole."""
        self.saved_at = self.now()
        record = {name: getattr(self, name, None) for name in self.RECORD}
        if self.measured_until is None:
            record["measured_until"] = self.now()
        record["item_seconds"] = [[playlist, camera, seconds]
                                  for (playlist, camera), seconds in getattr(self, "item_seconds", {}).items()]
        path = os.path.join(self.work, "record.json")
        with open(path + ".new", "w") as f:
            json.dump(record, f)
        os.replace(path + ".new", path)

    def load(self):
        with open(os.path.join(self.work, "record.json")) as f:
            record = json.load(f)
        for name in self.RECORD:
            setattr(self, name, record.get(name, getattr(self, name, None)))
        self.frames = [tuple(frame) for frame in self.frames]
        self.playlist_changes = [tuple(change) for change in self.playlist_changes]
        self.key_frame_asks = [tuple(ask) for ask in self.key_frame_asks]
        self.cut_waits = [tuple(wait) for wait in self.cut_waits or []]
        self.cut_ends = [tuple(end) for end in self.cut_ends or []]
        self.queue_changes = [tuple(change) for change in self.queue_changes or []]
        self.campaign_faults = [tuple(fault) for fault in self.campaign_faults or []]
        if self.minutes_asked is None:
            # A record from before the length asked was kept: as said now.
            self.minutes_asked = self.args.minutes
        self.camera_events = [tuple(event) for event in self.camera_events]
        self.playlists = {name: (cameras, loops) for name, (cameras, loops) in self.playlists.items()}
        self.item_seconds = {(playlist, camera): seconds for playlist, camera, seconds in self.item_seconds}

    def on_air(self):
        for at, camera in reversed(self.frames):
            if camera in CAMERAS:
                return camera
        return None

    def cut_wait(self, events):
        """A switch to a playlist whose first camera refuses key-frame
        requests (so the cut to it waits for its key frame), the rest of it
        taken down first, and the first camera taken down while the cut
        waits: the output has only what plays."""
        on_air = self.on_air()
        choices = [p for p, (cameras, _) in self.playlists.items() if p != self.playlist and CAMERAS[cameras[0]][3] and
                   cameras[0] != on_air and self.is_up(cameras[0])]
        if not choices or on_air is None:
            return False
        playlist = self.rng.choice(choices)
        cameras = self.playlists[playlist][0]
        self.note("cut-wait on %s" % playlist)
        for name in cameras[1:]:
            if name != on_air and self.is_up(name):
                self.take_down(name, events)
        self.switch(playlist)
        events.append((self.now() + self.rng.uniform(0.3, 2.5), "down", cameras[0]))
        return True

    def take_down(self, name, events=None, actions=("stop", "kill", "deaf", "video")):
        action = self.rng.choice(actions)
        if action == "video" and not self.cameras[name].get("answers"):
            # Its signal handlers may not be there yet.
            action = "kill"
        self.fault(name, action)
        if events is not None:
            events.append((self.now() + self.rng.uniform(3, 25), "back", name))

    def bring_back(self, name):
        camera = self.cameras[name]
        if camera["state"] == "up":
            if camera["stopped"]:
                self.fault(name, "continue")
            if camera.get("video_stopped"):
                self.fault(name, "video-resume")
        elif camera["state"] in ("killed", "deaf"):
            self.fault(name, "restart")

    def queue_scenario(self, events):
        """The operator's queue: a playlist is queued whose cameras are down,
        coming back or healthy, behind the playing playlist, or behind one
        that does not loop switched to first (so that it reaches its end);
        now and then the queue's first is started at once."""
        condition = self.rng.choice(["down", "back", "healthy"])
        behind = self.playlist
        if self.playlists[behind][1] and self.rng.random() < 0.6:
            once = [p for p, (_, loops) in self.playlists.items() if not loops and p != self.playlist]
            if once:
                behind = self.rng.choice(once)
        choices = [p for p in self.playlists if p != behind]
        queued = self.rng.choice(choices)
        on_air = self.on_air()
        self.note("SCENARIO queue: %s (cameras %s) behind %s" % (queued, condition, behind))
        self.scenarios.append({"at": self.now(), "kind": "queue", "queued": queued, "condition": condition,
                               "behind": behind})
        if condition != "healthy":
            for name in self.playlists[queued][0]:
                # Never the camera on the output, nor fewer than two up.
                if name != on_air and self.is_up(name) and self.up_count() > 2:
                    self.take_down(name)
                    if condition == "back":
                        events.append((self.now() + self.rng.uniform(4, 15), "back", name))
                    else:
                        events.append((self.now() + self.rng.uniform(20, 40), "back", name))
        delay = 0.0
        if behind != self.playlist:
            self.switch(behind)
            # The switch empties the queue: the push goes after its answer.
            delay = 1.5
        events.append((self.now() + delay, "step", lambda: self.ask("push", queued)))
        until = self.now() + delay + 1
        if self.rng.random() < 0.4:
            # No other scenario until the queue's first is started.
            until += self.rng.uniform(3, 12)
            events.append((until - 1, "step", lambda: self.ask("next")))
        self.hold([], until)

    def random_fault(self, events):
        name = self.rng.choice(sorted(CAMERAS))
        camera = self.cameras[name]
        if self.is_up(name):
            # Never fewer than two cameras up by this schedule.
            if self.up_count() > 2:
                self.take_down(name, events)
        elif camera["stopped"] and self.rng.random() < 0.3:
            self.fault(name, "kill")
            events.append((self.now() + self.rng.uniform(3, 15), "back", name))
        elif camera["state"] == "killed" and self.rng.random() < 0.3:
            self.fault(name, "deaf")
            events.append((self.now() + self.rng.uniform(3, 15), "back", name))
        elif camera.get("video_stopped") and not camera["stopped"] and self.rng.random() < 0.3:
            # Its audio goes on: now it freezes altogether.
            self.fault(name, "stop")
            events.append((self.now() + self.rng.uniform(3, 15), "back", name))

    # --- scenarios: a few steps on a plan, the random schedule waiting

    def hold(self, names, until):
        for name in names:
            self.held[name] = max(self.held.get(name, 0), until)
        self.scenario_until = max(self.scenario_until, until)

    def comeback(self, events):
        """The camera on air dies while every other camera of the playlist
        is down, and one of them comes back (restarted on its port, or
        continued after SIGSTOP) within a second of that death, before or
        after it. False when the output has no camera of the playlist."""
        cameras, loops = self.playlists[self.playlist]
        on_air = self.on_air()
        if on_air not in cameras or not self.cameras[on_air]["could"]:
            return False
        followers = [c for c in cameras if c != on_air] if loops else cameras[cameras.index(on_air) + 1:]
        if not followers:
            return False
        back = self.rng.choice(followers)
        camera = self.cameras[back]
        if camera["state"] != "up":
            how = "restart"
        elif camera["stopped"]:
            how = self.rng.choice(["continue", "restart"])
        else:
            how = self.rng.choice(["continue", "restart"])
        start = self.now()
        down_for = self.rng.uniform(2.5, 6)
        offset = self.rng.uniform(-1, 1)  # its return, from the death on air
        death = start + down_for
        self.note("SCENARIO comeback on %s: %s on air dies at +%.1f s, %s comes back (%s) %+.2f s from it" %
                  (self.playlist, on_air, down_for, back, how, offset))
        self.scenarios.append({"at": start, "kind": "comeback", "playlist": self.playlist, "on_air": on_air,
                               "back": back, "how": how, "planned": offset})
        for name in cameras:
            if name not in (on_air, back) and self.is_up(name):
                self.take_down(name)
        if how == "continue" and not camera["stopped"]:
            self.fault(back, "stop")
        elif how == "restart" and camera["state"] == "up":
            self.fault(back, "kill")
        # The return counts from when it answers: a restarted camera
        # answers once it has started (about its last start's time later).
        lead = self.restart_time if how == "restart" else 0.0
        events.append((death + offset - lead, "step", lambda: self.scenario_back(back)))
        events.append((death, "step", lambda: self.scenario_death(on_air)))
        until = death + self.rng.uniform(6, 15)
        for name in cameras:
            if name != back:
                returns = until - self.rng.uniform(0, 4)
                events.append((returns, "step", lambda name=name: self.scenario_back(name)))
        self.hold(cameras, until + 1)
        return True

    def dead_loop(self, events):
        """A looping playlist loses all its cameras while the operator has
        queued a healthy playlist behind it, now and then behind one whose
        cameras are all down (the queue's front is dead). They come back
        after a while, often after the output's longest pause."""
        looping, front, healthy = (self.playlists[name][0] for name in ("lp", "qa", "qb"))
        dead_front = self.rng.random() < 0.6
        start = self.now()
        self.note("SCENARIO dead-loop: lp (%s) loses its cameras, queue: %sqb (%s)" %
                  (",".join(looping), "qa (%s, down), " % ",".join(front) if dead_front else "", ",".join(healthy)))
        self.scenarios.append({"at": start, "kind": "dead-loop", "looping": looping, "dead_front": dead_front,
                               "front": front, "healthy": healthy})
        for name in looping + healthy:
            self.bring_back(name)
        if dead_front:
            for name in front:
                if self.is_up(name):
                    self.take_down(name)
        delay = 0.0
        if self.playlist != "lp":
            self.switch("lp")
            # The switch empties the queue: the pushes go after its answer.
            delay = 2.0
        if dead_front:
            events.append((start + delay, "step", lambda: self.ask("push", "qa")))
            delay += 1.0
        events.append((start + delay, "step", lambda: self.ask("push", "qb")))
        # Once a camera of it is on the output (its cut may wait for a key
        # frame), or at the latest 30 s on, its cameras are lost; they come
        # back after a while, often after the output's longest pause.
        downs = [name for name in looping + (front if dead_front else [])]
        backs = {name: self.rng.uniform(15, 75) for name in downs}
        names = looping + healthy + (front if dead_front else [])
        self.hold(names, start + 30 + max(backs.values()) + 1)

        def death(tries):
            if self.on_air() not in looping and tries > 0:
                events.append((self.now() + 1, "step", lambda: death(tries - 1)))
                return
            self.note("scenario: lp loses its cameras")
            for name in looping:
                if self.is_up(name):
                    self.take_down(name)
            for name in downs:
                events.append((self.now() + backs[name], "step", lambda name=name: self.scenario_back(name)))
            self.held = {name: until for name, until in self.held.items() if name not in names}
            self.scenario_until = 0.0
            self.hold(names, self.now() + max(backs.values()) + 1)

        events.append((start + delay + self.rng.uniform(3, 6), "step", lambda: death(30)))
        return True

    def scenario_death(self, name):
        if self.is_up(name):
            self.take_down(name, actions=("kill", "kill", "stop"))

    def scenario_back(self, name):
        self.note("scenario: %s back" % name)
        self.bring_back(name)

    def glitch(self, events):
        """All cameras go down at once (stopped, killed or deaf), as in a
        network glitch, and come back at different speeds: the first soon,
        the others spread over the next seconds."""
        start = self.now()
        names = sorted(CAMERAS)
        self.rng.shuffle(names)
        delays = sorted([self.rng.uniform(0.3, 4)] + [self.rng.uniform(1, 20) for _ in names[1:]])
        self.note("SCENARIO glitch: all down; back after %s" %
                  ", ".join("%s %.1f s" % (name, delay) for name, delay in zip(names, delays)))
        self.scenarios.append({"at": start, "kind": "glitch", "back": [[name, delay] for name, delay in zip(names, delays)]})
        for name in names:
            if self.is_up(name):
                self.take_down(name)
        for name, delay in zip(names, delays):
            events.append((start + delay, "step", lambda name=name: self.scenario_back(name)))
        self.hold(names, start + delays[-1] + 1)
        return True

    # --- the checks

    def what_plays(self):
        """What plays when, as this side can tell: [(from, playlist, since,
        queue)] in time order. The operator's playlist and queue changes are
        taken in the order of the time they were asked for (their answers may
        come in another order); a close goes back to the default playlist.
        The queue's hand-overs are read from the output: a cut to a camera
        that is not of the playing playlist but of a queued one started the
        first queued playlist that holds it (this side's queue still lists
        it: it is left out from then on)."""
        events = sorted([(at, 0, playlist) for at, playlist in self.playlist_changes] +
                        [(at, 1, list(playlists)) for at, playlists in self.queue_changes],
                        key=lambda event: (event[0], event[1]))
        playlist, since, recorded, started = "main", float("-inf"), [], []

        def queue():
            left = list(recorded)
            for name in started:
                if name in left:
                    left.remove(name)
            return tuple(left)

        segments = [(float("-inf"), playlist, since, ())]
        e = 0
        shown = None
        for at, camera in self.frames + [(float("inf"), None)]:
            while e < len(events) and events[e][0] <= at:
                when, kind, what = events[e]
                e += 1
                if kind == 0:
                    playlist, since, started = what, when, []
                else:
                    recorded = what
                segments.append((when, playlist, since, queue()))
            if camera == "END":
                shown = None
            elif camera in CAMERAS:
                if camera != shown and camera not in self.playlists[playlist][0]:
                    handed = next((q for q in queue() if camera in self.playlists[q][0]), None)
                    if handed is not None:
                        playlist, since = handed, at
                        started.append(handed)
                        segments.append((at, playlist, since, queue()))
                shown = camera
        self.segments = segments
        self.segment_times = [segment[0] for segment in segments]

    def state_at(self, t):
        """(playlist, since, queue) at t."""
        return self.segments[bisect.bisect_right(self.segment_times, t) - 1][1:]

    def could_play(self, name, t):
        return any(start <= t and (end is None or t < end) for start, end in self.up_intervals[name])

    def candidates(self, t, for_close=False):
        """The cameras the output could go to at t, by the rules of the way
        on: any item of the playing playlist (one that does not loop goes
        back to an earlier item when the later ones cannot play); when none
        of them could play, the cameras of every queued playlist, from the
        moment it is queued; and the camera last on the output in the
        player's session while it has not gone down since its last picture.
        For a close, also every queued playlist's, and those of the playlist
        that played before one asked for that has shown nothing yet: what is
        kept or waited for is not given up."""
        playlist, since, queued = self.state_at(t)
        cameras = self.playlists[playlist][0]
        result = set(cameras)
        if for_close or not any(self.could_play(camera, t) for camera in cameras):
            for other in queued:
                result.update(self.playlists[other][0])
        i = bisect.bisect_right(self.frame_times, t)
        if for_close and since > float("-inf") and self.first_shown(playlist, since) > t:
            before, _, _ = self.state_at(since - 1e-6)
            result.update(self.playlists[before][0])
        # The camera on the output, in this session of the player (a switcher
        # made anew after a close starts with none), while it has not gone
        # down since its last picture: the output stays on what plays.
        while i > 0:
            i -= 1
            at, camera = self.frames[i]
            if camera == "END":
                break
            if camera in CAMERAS:
                if self.played_through(camera, at, t):
                    result.add(camera)
                break
        return result

    def first_shown(self, playlist, since):
        """When the output first showed a camera of a playlist started at
        `since`: infinity when never."""
        key = (playlist, since)
        if key not in self.shown_cache:
            cameras = self.playlists[playlist][0]
            self.shown_cache[key] = next((at for at, camera in self.frames[bisect.bisect_left(self.frame_times, since):]
                                          if camera in cameras), float("inf"))
        return self.shown_cache[key]

    def plays_until(self, name, t):
        """The end of the time a camera that could play at t could play."""
        return next((float("inf") if end is None else end for start, end in self.up_intervals[name]
                     if start <= t and (end is None or t < end)), t)

    def played_through(self, name, start, end):
        return any(begin <= start and (stop is None or stop >= end) for begin, stop in self.up_intervals[name])

    def playable(self, t):
        return [c for c in self.candidates(t) if self.could_play(c, t)]

    def whose(self, camera, t):
        """How a camera that could play at t counts: of the playing playlist,
        of a queued one, or only as the one on the output."""
        playlist, _, queued = self.state_at(t)
        if camera in self.playlists[playlist][0]:
            return "%s (of %s)" % (camera, playlist)
        queued = [p for p in queued if camera in self.playlists[p][0]]
        if queued:
            return "%s (of %s, queued behind %s)" % (camera, queued[0], playlist)
        return "%s (not of %s: on the output, or of the playlist before it)" % (camera, playlist)

    def playable_throughout(self, start, end, every=False, for_close=False):
        """A camera that could play over all of [start, end] (sampled); with
        `every`, all of them."""
        steps = max(1, int((end - start) / 0.1))
        found = [camera for camera in CAMERAS
                 if all(camera in self.candidates(start + (end - start) * i / steps, for_close) and
                        self.could_play(camera, start + (end - start) * i / steps) for i in range(steps + 1))]
        return found if every else (found[0] if found else None)

    def waited_for(self, t):
        """The camera whose cut waits at t: the last one asked for a key
        frame within its key-frame interval before t, not shown since, and
        able to play; None when none."""
        for at, name in reversed(self.key_frame_asks):
            # (An ask at the very moment comes from a switcher made anew.)
            if at > t - 0.05 or t - at > CAMERAS[name][2]:
                continue
            shown = any(camera == name for _, camera in
                        self.frames[bisect.bisect_left(self.frame_times, at):bisect.bisect_right(self.frame_times, t)])
            if not shown and self.could_play(name, t):
                return name
        return None

    def named_in_log(self, t, context):
        """The camera whose cut waits, from the switcher's last words before
        t: "... lost while the cut to "Y" waits", or "X is lost: switch to
        the next stream" or "X is not ready yet" (the playlist's next camera
        after X that could play)."""
        for line in reversed(context):
            match = re.search(r'the cut to "(cam\d)" waits', line)
            if match:
                return match.group(1)
            match = re.search(r'video stream "(cam\d)" is lost: switch to the next stream', line) or \
                re.search(r'video stream switch: stream "(cam\d)" is not ready yet', line)
            if match:
                playlist, _, _ = self.state_at(t)
                cameras, loops = self.playlists[playlist]
                lost = match.group(1)
                if lost not in cameras:
                    return None
                after = cameras[cameras.index(lost) + 1:] + (cameras[:cameras.index(lost)] if loops else [])
                return next((c for c in after if self.could_play(c, t)), None)
        return None

    def why(self, t, context=()):
        """What a breach at t waited for, when it was a key frame."""
        name = self.waited_for(t) or self.named_in_log(t, context)
        if name is not None:
            return " [the cut to %s waits for its key frame (every %d s%s)]" % (
                name, CAMERAS[name][2], ", key-frame requests refused" if CAMERAS[name][3] else "")
        # The media server asks a camera for a key frame once: when every
        # camera that could play refuses and sends one less often than the
        # data watchdog looks, the cut to it may still wait.
        cameras = self.playable_throughout(t - WATCHDOG - SILENCE_LIMIT, t, every=True)
        if cameras and all(CAMERAS[c][3] and CAMERAS[c][2] > WATCHDOG - SILENCE_LIMIT for c in cameras):
            return " [each camera that could play (%s) refuses key-frame requests and sends one every %s s]" % (
                ", ".join(cameras), "/".join(str(CAMERAS[c][2]) for c in cameras))
        return ""

    def settle_flushed_frames(self):
        """The player's decoder gives out a picture whose end it has not seen
        only when the stream ends: one that comes just before a session's
        end, after a silence, was sent when the silence began."""
        for i, (at, camera) in enumerate(self.frames):
            if camera != "END":
                continue
            j = i - 1
            while j > 0 and self.frames[j][1] != "END" and at - self.frames[j][0] < 0.15:
                j -= 1
            if j >= 0 and j < i - 1 and self.frames[j + 1][0] - self.frames[j][0] > 1.0:
                for k in range(j + 1, i):
                    self.frames[k] = (self.frames[j][0] + 0.001 * (k - j), self.frames[k][1])

    def check(self):
        self.settle_flushed_frames()
        self.frame_times = [at for at, _ in self.frames]
        self.shown_cache = {}
        self.what_plays()
        # A close while a camera of the playing playlist (or the one on the
        # output, a queued one, or the one before a playlist asked for that
        # has shown nothing yet) could play in the output's longest pause
        # before it, as this side knows it, whatever the media server saw;
        # or after a picture in that pause. A camera counts once it has
        # answered for the time a client needs to connect to it.
        self.close_causes = []
        for at, context in zip(self.closes, self.close_context):
            early = self.early_close(at)
            log = " | ".join(re.sub(r"\x1b\[[0-9;]*m", "", line) for line in context)
            if early:
                camera, since, what = early
                self.close_breaches.append((at, camera))
                self.close_causes.append((at, "BREACH: %s; %s" % (what, self.states_at(at))))
                self.breach(at, "switcher closed while within the longest pause (%.0f s) before it %s%s (%s); the "
                            "log before: %s" % (PAUSE, what, self.why(at, context), self.states_at(at), log))
            else:
                self.close_causes.append((at, "none could play for %.0f s: %s; log: %s" %
                                          (PAUSE, self.states_at(at), log)))
        for at in self.session_ends:
            # The close that ended it, if one did: judged as of just before
            # it (kestrova goes back to the default playlist after a close).
            close, context = next(((close, c) for close, c in zip(self.closes, self.close_context)
                                   if abs(close - at) < 0.5), (at, ()))
            judged = min(at, close - 0.01)
            camera = self.playable_throughout(judged - CONNECT, judged, for_close=True)
            if camera:
                self.breach(at, "player's session ended while %s could play%s (%s)" %
                            (self.whose(camera, judged), self.why(judged, context), self.states_at(judged)))
        # Gaps: a session's end is no picture, and the time until the next
        # session's first picture (or the end of the run) is a gap like any
        # other.
        self.longest = (0.0, None, None)
        previous = self.measuring_from
        points = [point for point in self.frames if point[1] != "END"] + [(self.measured_until, "OPEN")]
        for index, (at, camera) in enumerate(points):
            gap = at - previous
            if gap > self.longest[0]:
                self.longest = (gap, previous, camera)
            if gap > SILENCE_LIMIT + 0.5:
                self.check_gap(previous, at, camera, points[index + 1:index + 1 + FPS])
            previous = at
        # Cameras back.
        self.returns = []
        for name in CAMERAS:
            for start, end in self.up_intervals[name]:
                if start < self.measuring_from + 1 or start >= self.measured_until:
                    continue
                self.check_return(name, start, end)

    def early_close(self, at):
        """Why a close at `at` came before the output's longest pause was
        over, or None: a picture on the output in that pause, or a camera the
        output could go to that could play for the time to connect in it.
        (camera, since when, what)"""
        start, end = at - PAUSE, at - 0.05
        for t, camera in reversed(self.frames[bisect.bisect_right(self.frame_times, start + PICTURE_SLACK):
                                              bisect.bisect_right(self.frame_times, end)]):
            if camera != "END":
                return camera, t, "a picture (%s) on the output at %.2f" % (camera, t)
        runs = {}
        t = start
        while t <= end:
            playing = [camera for camera in self.candidates(t, for_close=True) if self.could_play(camera, t)]
            runs = {camera: runs.get(camera, t) for camera in playing}
            for camera, begun in sorted(runs.items()):
                if t - begun >= CONNECT:
                    return camera, begun, "%s could play from %.2f" % (self.whose(camera, t), begun)
            t += 0.1
        return None

    def check_gap(self, previous, at, camera, after):
        """A gap between pictures from `previous` to `at`, ended by `camera`
        (or "OPEN": the run ended in it). Its bound: the silence limit, the
        key-frame interval of the camera that ends it, the time to connect
        and 0.5 s (and kestrova's start, for the run's first picture),
        counted from when something the output could go to could play
        without a break until it ended; plus the key-frame interval of
        another camera whose cut waited in it (the camera asked for a key
        frame while it could play), which the rules let give way later."""
        start = at
        while start - 0.1 >= previous and self.playable(start - 0.1):
            start -= 0.1
        # The player's decoder gives out the last pictures before a cut (a
        # few, of a camera that can no longer play) with the first of the
        # new camera: the next camera is then the one of the pictures that
        # follow at once.
        if camera in CAMERAS and (not self.could_play(camera, at) or after[:1] and after[0][1] in CAMERAS and
                                  after[0][1] != camera and after[0][0] - at < 0.2):
            camera = next((later for t, later in after if t - at < 0.5 and later in CAMERAS and later != camera),
                          camera)
        if camera == "OPEN":
            camera = self.waited_for(at) or camera
        if camera in CAMERAS:
            gop = CAMERAS[camera][2]
        else:
            # Nothing (or a picture not told apart) ended it: any camera
            # that could play in it might have.
            nexts = set()
            t = start
            while t < at:
                nexts.update(self.playable(t))
                t += 0.1
            gop = max((CAMERAS[c][2] for c in nexts), default=0)
        # A cut to another camera that waited for its key frame in the gap
        # (asked of the camera, or told by the switcher, while it could
        # play) may hold the output until that key frame: at the latest its
        # interval after the ask, or the silence limit after it could no
        # longer play.
        waits = [(min(ask + CAMERAS[name][2], self.plays_until(name, ask) + SILENCE_LIMIT), name)
                 for ask, name in self.key_frame_asks + self.cut_waits
                 if start - CAMERAS[name][2] <= ask <= at and name != camera and self.could_play(name, ask)]
        # A cut that waited in the gap for a camera that could play and gave
        # way without its key frame held the output until then, at the
        # latest that camera's interval after the gap began.
        waits += [(min(end, start + CAMERAS[name][2]), name) for end, name in self.cut_ends
                  if start <= end <= at and name != camera and self.could_play(name, start)]
        waited = sorted({name for _, name in waits})
        wait = max([until - start for until, _ in waits] + [0])
        # When what could play came back in the gap, the media server finds
        # it at its next try.
        back = any(abs(begin - start) < 0.15 for camera in self.playable(start)
                   for begin, _ in self.up_intervals[camera])
        limit = SILENCE_LIMIT + gop + wait + CONNECT + 0.5 + (RECONNECT if back else 0) + \
            (START_UP if previous == self.measuring_from else 0)
        if at - start > limit:
            could = set()
            t = start
            while t < at:
                could.update(self.playable(t))
                t += 0.1
            self.breach(previous, "gap of %.2f s until %s, %.2f s of it while a camera could play (%s in it); "
                        "limit %.1f s (key frames every %d s%s%s)" %
                        (at - previous, camera, at - start, ",".join(sorted(could)), limit, gop,
                         ", and %.1f s waited for %s" % (wait, ",".join(waited)) if wait else "",
                         ", the media server's next try of a camera back" if back else ""))

    def check_return(self, name, start, end):
        end = self.measured_until if end is None else end
        # From its return, or a later switch to a looping playlist that holds it.
        moments = [start] + [at for at, _ in self.playlist_changes if start < at < end]
        for i, moment in enumerate(moments):
            playlist, _, _ = self.state_at(moment)
            cameras, loops = self.playlists[playlist]
            if not loops or name not in cameras:
                continue
            round_time = sum(self.item_seconds[(playlist, c)] + CAMERAS[c][2] for c in cameras)
            deadline = moment + round_time + RECONNECT + 0.5
            window_end = min(end, moments[i + 1] if i + 1 < len(moments) else end)
            shown = next((at for at, camera in self.frames if at >= moment and camera == name), None)
            if shown is not None and shown <= min(deadline, window_end):
                self.returns.append(shown - moment)
                return
            if deadline <= window_end:
                self.breach(moment, "%s could play from here on, on %s (a round %.0f s), and was not on the output "
                            "by %.1f" % (name, playlist, round_time, deadline))
                return

    def states_at(self, t):
        """Each camera that the output could go to at t, and what this side
        knew of it then."""
        parts = []
        for name in sorted(self.candidates(t, for_close=True)):
            events = [(at, what) for at, camera, what in self.camera_events if camera == name and at <= t]
            judged = [(at, what) for at, what in events if what in ("could play", "cannot play")]
            done = [(at, what) for at, what in events if what not in ("could play", "cannot play")]
            since = "since %.2f" % judged[-1][0] if judged else "throughout"
            what = ", after %s at %.2f" % (done[-1][1], done[-1][0]) if done else ""
            parts.append("%s %s %s%s" % (name, "could play" if self.could_play(name, t) else "could not", since, what))
        return ", ".join(parts)

    def scenario_lines(self):
        """Each scenario, with when the comeback answered against the death on air."""
        lines = []
        for scenario in self.scenarios:
            at = scenario["at"]
            if scenario["kind"] == "comeback":
                death = next((t for t, camera, what in self.camera_events
                              if camera == scenario["on_air"] and t >= at and what == "cannot play"), None)
                back = next((t for t, camera, what in self.camera_events
                             if camera == scenario["back"] and t >= at and what == "could play"), None)
                offset = "%+.2f s" % (back - death) if back is not None and death is not None else "?"
                lines.append("%.1f comeback on %s: %s on air dies at %s, %s (%s) answers %s from it" %
                             (at, scenario["playlist"], scenario["on_air"],
                              "%.2f" % death if death is not None else "?", scenario["back"], scenario["how"], offset))
            elif scenario["kind"] == "queue":
                lines.append("%.1f queue: %s (its cameras %s) queued behind %s" %
                             (at, scenario["queued"], scenario["condition"], scenario["behind"]))
            elif scenario["kind"] == "dead-loop":
                lines.append("%.1f dead-loop: lp (%s) loses its cameras, queue %s" %
                             (at, ",".join(scenario["looping"]),
                              ("qa (%s, down), " % ",".join(scenario["front"]) if scenario["dead_front"] else "") +
                              "qb (%s)" % ",".join(scenario["healthy"])))
            elif scenario["kind"] == "power-up":
                lines.append("%.1f power-up: %s" % (at, ", ".join(
                    "%s %s" % (name, how) for name, how in sorted(scenario["order"].items()))) +
                    "".join(", %s answers at %s" % (name, "%.1f" % back if back is not None else "?")
                            for name, back in ((name, next((t for t, camera, what in self.camera_events
                                                            if camera == name and t >= at and what == "could play"),
                                                           None)) for name, _ in scenario["back"])))
            else:
                returns = []
                for name, _ in scenario["back"]:
                    back = next((t for t, camera, what in self.camera_events
                                 if camera == name and t >= at and what == "could play"), None)
                    returns.append("%s +%s" % (name, "%.1f" % (back - at) if back is not None else "?"))
                lines.append("%.1f glitch: all down, answering again at %s" % (at, ", ".join(returns)))
        return lines

    def breach(self, at, text):
        self.breaches.append((at, text))
        self.note("BREACH at %.2f: %s" % (at, text))

    def report(self):
        """Prints the seed's figures; its verdict: PASSED, BREACH or INCOMPLETE."""
        gap, at, camera = self.longest
        incomplete = self.incomplete()
        verdict = BREACH if self.breaches else INCOMPLETE if incomplete else PASSED
        minutes = (self.measured_until - self.measuring_from) / 60
        kinds = [scenario["kind"] for scenario in self.scenarios]
        line = ("seed %d: %.1f min, %d actions (%d comebacks, %d glitches, %d queues, %d dead loops), longest gap "
                "%.2f s (at %.1f, "
                "until %s), %d switcher closes, %d session ends, %d returns (longest %.1f s), %d breaches (%d while a "
                "cut waited for a camera that refuses key-frame requests), %d campaign faults" %
                (self.seed, minutes, self.actions, kinds.count("comeback"), kinds.count("glitch"), kinds.count("queue"),
                 kinds.count("dead-loop"),
                 gap, at or 0, camera, len(self.closes), len(self.session_ends), len(self.returns),
                 max(self.returns or [0]), len(self.breaches), sum("refuse" in text for _, text in self.breaches),
                 len(self.campaign_faults or [])) + ": " + VERDICTS[verdict])
        print(line, flush=True)
        faults = {}
        for at, text in self.campaign_faults or []:
            faults.setdefault(text.strip().splitlines()[-1], []).append(at)
        for text, times in faults.items():
            print("  campaign fault at %.2f s%s: %s" % (times[0], " (%d times, the last at %.2f s)" % (
                len(times), times[-1]) if len(times) > 1 else "", text), flush=True)
        for at, text in self.close_causes:
            print("  close at %.2f s: %s" % (at, text), flush=True)
        for line in self.scenario_lines():
            print("  scenario %s" % line, flush=True)
        for at, text in self.breaches:
            print("  breach at %.2f s: %s" % (at, text), flush=True)
        if incomplete:
            print("  INCOMPLETE: %s" % "; ".join(incomplete), flush=True)
        print("  logs: %s" % self.work, flush=True)
        self.note(line)
        for text in incomplete:
            self.note("INCOMPLETE: " + text)
        return verdict

    def incomplete(self):
        """Why the run does not show what it was asked to: a fault of this
        script's own (a step, the reading of a peer, or the run itself that
        raised), or fewer minutes measured than asked."""
        reasons = []
        if self.campaign_faults:
            reasons.append("%d campaign faults" % len(self.campaign_faults))
        measured = self.measured_until - self.measuring_from
        if self.minutes_asked is not None and measured < self.minutes_asked * 60 - SHORT_BY:
            reasons.append("measured %.1f s of the %.1f s asked" % (measured, self.minutes_asked * 60))
        return reasons

    def stop(self):
        self.probe_stop.set()
        if self.prober is not None:
            self.prober.join()
        for deaf in self.deaf.values():
            deaf.close()
        self.deaf.clear()
        if self.kestrova is not None and self.kestrova.poll() is None:
            self.kestrova.terminate()
            try:
                self.kestrova.wait(30)
            except subprocess.TimeoutExpired:
                self.kestrova.kill()
        for process in self.children:
            if process.poll() is None:
                try:
                    os.kill(process.pid, signal.SIGCONT)
                except OSError:
                    pass
                process.kill()
            process.wait()
        self.children = []


def self_test(args):
    """Judges the prepared records of faultCampaignCases.py: each must get
    its verdict, and each breach found must be of the kind expected."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import faultCampaignCases
    work = args.work or tempfile.mkdtemp(prefix="faultCampaignSelfTest.")
    args.work = work
    failures = 0
    try:
        for seed, (what, expected, says, record) in enumerate(faultCampaignCases.CASES, 1):
            os.makedirs(os.path.join(work, "seed%d" % seed), exist_ok=True)
            with open(os.path.join(work, "seed%d" % seed, "record.json"), "w") as f:
                json.dump(record, f)
            campaign = Campaign(args, seed, recheck=True)
            campaign.load()
            campaign.check()
            with contextlib.redirect_stdout(io.StringIO()):
                verdict = campaign.report()
            campaign.timeline.close()
            campaign.frames_log.close()
            found = [text for _, text in campaign.breaches]
            missing = [kind for kind in says if not any(text.startswith(kind) for text in found)]
            good = VERDICTS[verdict] == expected and not missing
            failures += not good
            print("%s %2d %-100s %s%s" % ("ok  " if good else "FAIL", seed, what, VERDICTS[verdict],
                                         " (expected %s%s)" % (expected, ", no breach: " + ", ".join(missing)
                                                               if missing else "") if not good else ""))
            for text in found if not good or args.verbose else []:
                print("        breach: %s" % text)
            for text in campaign.incomplete() if args.verbose else []:
                print("        incomplete: %s" % text)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    print("%d of %d judged as expected" % (len(faultCampaignCases.CASES) - failures, len(faultCampaignCases.CASES)))
    return 0 if failures == 0 else 1


def overall(verdicts):
    """The exit status of seeds judged: a breach in any, else an incomplete
    one, else all passed."""
    if BREACH in verdicts:
        return BREACH
    return INCOMPLETE if INCOMPLETE in verdicts else PASSED


def main():
    parser = argparse.ArgumentParser(
        description="A seeded fault campaign against kestrova and test cameras. Exit status: 0 every seed passed, "
                    "1 a breach, 2 a seed incomplete (a fault of the campaign's own, or shorter than asked).")
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "release"),
                        help="a build folder with app/kestrova and MediaServer/kestrova_ms")
    parser.add_argument("--seeds", type=int, nargs="+", default=[1])
    parser.add_argument("--minutes", type=float, default=None, help="per seed (default 10)")
    parser.add_argument("--work", default=None, help="folder for the logs (default: a new one in /tmp)")
    parser.add_argument("--log-level", default="info")
    parser.add_argument("--recheck", action="store_true",
                        help="run the checks again on the seeds' records in --work; start nothing")
    parser.add_argument("--self-test", action="store_true",
                        help="judge the prepared records of faultCampaignCases.py, each breach and each pass as "
                             "expected; start nothing (with --work, their records stay there, seed N for row N)")
    parser.add_argument("--verbose", action="store_true", help="with --self-test, each row's breaches")
    args = parser.parse_args()
    args.keep = args.work is not None
    if args.self_test:
        return self_test(args)
    if args.recheck:
        verdicts = []
        for seed in args.seeds:
            campaign = Campaign(args, seed, recheck=True)
            campaign.load()
            campaign.check()
            verdicts.append(campaign.report())
        return overall(verdicts)
    if args.minutes is None:
        args.minutes = 10
    if args.work is None:
        args.work = "/tmp/faultCampaign.%d.%d" % (os.getpid(), int(time.time()))
    os.makedirs(args.work, exist_ok=True)

    def on_signal(number, frame):
        raise SystemExit(128 + number)

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)

    verdicts = []
    for seed in args.seeds:
        campaign = Campaign(args, seed)
        # Ends what is left when this script ends, however it ends.
        read_end, write_end = os.pipe()
        watcher = subprocess.Popen([PYTHON, "-c", WATCHER, os.path.join(campaign.work, "pids"),
                                    os.path.join(campaign.setup, "run", "kestrova_ms.pid"), campaign.setup],
                                   stdin=read_end, start_new_session=True)
        os.close(read_end)
        try:
            campaign.run()
        except Exception:  # noqa: BLE001 - said, and what was recorded is judged
            campaign.campaign_fault("the run ended: " + traceback.format_exc())
        finally:
            # What was recorded stays judgeable, however the run ended.
            if campaign.measuring_from is not None:
                if campaign.measured_until is None:
                    campaign.measured_until = campaign.now()
                campaign.save()
            campaign.stop()
            os.close(write_end)
            watcher.wait()
        if campaign.measuring_from is None:
            print("seed %d: INCOMPLETE: nothing measured; logs: %s" % (seed, campaign.work), flush=True)
            verdicts.append(INCOMPLETE)
            continue
        try:
            campaign.check()
            verdicts.append(campaign.report())
        except Exception:  # noqa: BLE001 - the other seeds still run
            print("seed %d: INCOMPLETE: the checks failed: %s; record: %s" %
                  (seed, traceback.format_exc(), campaign.work), flush=True)
            verdicts.append(INCOMPLETE)
        campaign.timeline.close()
        campaign.frames_log.close()
    return overall(verdicts)


if __name__ == "__main__":
    sys.exit(main())
