"""Records of runs for the fault campaign's judge to read
(scripts/faultCampaign.py --self-test): each breach the judge must find,
and next to it the same run as the rules would have it, which must pass.

A record is what a run of the campaign saves (record.json). The times are
seconds of the run; the cameras are the campaign's (cam1 sends a key frame
every 1 s, cam2 every 20 s, cam3 every 2 s, cam4 every 8 s, cam5 every 4 s).
"""

FPS = 25
CAMERAS = ("cam1", "cam2", "cam3", "cam4", "cam5")
MAIN = (list(CAMERAS), True)


def frames(*shown):
    """The player's pictures: (from, to, camera) spans at 25 a second, and
    ("END", at) for the end of a player's session."""
    out = []
    for span in shown:
        if span[0] == "END":
            out.append([span[1], "END"])
            continue
        start, end, camera = span
        count = int(round((end - start) * FPS))
        out.extend([round(start + i / FPS, 3), camera] for i in range(count))
    return sorted(out, key=lambda frame: frame[0])


def record(shown, playlists=None, up=None, changes=((0, "main"),), queue=(), closes=(), session_ends=(),
           key_frame_asks=(), cut_waits=(), cut_ends=(), campaign_faults=(), measured=(10.0, 130.0), minutes_asked=2.0):
    """A record: `up` maps a camera to its spans of "could play" ([from, to
    or None]); cameras not named could play throughout."""
    playlists = dict(playlists or {})
    playlists.setdefault("main", MAIN)
    up = {name: [list(span) for span in up.get(name, [[0.0, None]])] for name in CAMERAS} if up is not None else \
        {name: [[0.0, None]] for name in CAMERAS}
    events = []
    for name, spans in up.items():
        for start, end in spans:
            events.append([start, name, "could play"])
            if end is not None:
                events.append([end, name, "cannot play"])
    return {
        "frames": frames(*shown),
        "closes": list(closes),
        "close_context": [[] for _ in closes],
        "session_ends": list(session_ends),
        "playlist_changes": [list(change) for change in changes],
        "up_intervals": up,
        "actions": 0,
        "measuring_from": measured[0],
        "measured_until": measured[1],
        "key_frame_asks": [list(ask) for ask in key_frame_asks],
        "cut_waits": [list(wait) for wait in cut_waits],
        "cut_ends": [list(end) for end in cut_ends],
        "playlists": {name: [list(cameras), loops] for name, (cameras, loops) in playlists.items()},
        "item_seconds": [[playlist, camera, 10] for playlist, (cameras, _) in playlists.items() for camera in cameras],
        "camera_events": sorted(events),
        "scenarios": [],
        "queue_changes": [[at, list(names)] for at, names in queue],
        "campaign_faults": [list(fault) for fault in campaign_faults],
        "minutes_asked": minutes_asked,
    }


# A playlist that does not loop plays cam1 then cam3; cam3 dies.
ONCE = {"p": (["cam1", "cam3"], False)}
# A looping playlist whose cameras all die at 30 s, with a queue behind it.
LOOPING = {"lp": (["cam1", "cam3"], True), "qa": (["cam2"], False), "qb": (["cam5"], True)}
LOOPING_DIES = {"cam1": [[0.0, 30.0]], "cam3": [[0.0, 30.0]]}
# Every camera down from 30 s (or 40 s) to 90 s (or 100 s, 110 s).
ALL_DOWN_30_90 = {name: [[0.0, 30.0], [90.0, None]] for name in CAMERAS}
ALL_DOWN_40_100 = {name: [[0.0, 40.0], [100.0, None]] for name in CAMERAS}
ALL_DOWN_40_110 = {name: [[0.0, 40.0], [110.0, None]] for name in CAMERAS}
# On p (cam1, then cam2: key frames every 20 s), cam1 is stopped from 30 s to 44 s.
SLOW = {"p": (["cam1", "cam2"], True)}
SLOW_UP = {"cam1": [[0.0, 30.0], [44.0, None]]}
# Two switches whose answers come in the other order: p (cam4, down) asked
# at 50 s, r (cam1) at 52 s; cam5 on the output dies at 50.5 s.
TWO = {"p": (["cam4"], False), "r": (["cam1"], False)}
TWO_UP = {"cam4": [], "cam5": [[0.0, 50.5]]}
TWO_CHANGES = ((0, "main"), (52.0, "r"), (50.0, "p"))

# (what, expected verdict, what each breach must say, record)
CASES = [
    ("a playlist that does not loop does not go back to cam1 when cam3 dies; closed at 101 s", "BREACH",
     ["gap of", "switcher closed"],
     record([(10, 15.4, "cam5"), (15.4, 25, "cam1"), (25, 40, "cam3"), ("END", 101), (103, 130, "cam1")],
            ONCE, {"cam3": [[0.0, 40.0]]}, changes=((0, "main"), (15, "p"), (101, "main")), closes=[101],
            session_ends=[101])),
    ("  the same going back to cam1 at once", "PASSED", [],
     record([(10, 15.4, "cam5"), (15.4, 25, "cam1"), (25, 40, "cam3"), (41.5, 130, "cam1")],
            ONCE, {"cam3": [[0.0, 40.0]]}, changes=((0, "main"), (15, "p")))),
    ("a session that never comes back: closed after 60 s with all down, cameras back at 90 s", "BREACH",
     ["gap of"],
     record([(10, 30, "cam1"), ("END", 90.5)], up=ALL_DOWN_30_90, changes=((0, "main"), (90.5, "main")),
            closes=[90.5], session_ends=[90.5], measured=(10.0, 150.0), minutes_asked=140 / 60)),
    ("  the same with a new session on cam1 3 s after it is back", "PASSED", [],
     record([(10, 30, "cam1"), ("END", 90.5), (93, 150, "cam1")], up=ALL_DOWN_30_90,
            changes=((0, "main"), (90.5, "main")), closes=[90.5], session_ends=[90.5], measured=(10.0, 150.0),
            minutes_asked=140 / 60)),
    ("  the same with the new session 6.5 s after (the media server tries a camera again every 5 s)", "PASSED", [],
     record([(10, 30, "cam1"), ("END", 90.5), (96.5, 150, "cam1")], up=ALL_DOWN_30_90,
            changes=((0, "main"), (90.5, "main")), closes=[90.5], session_ends=[90.5], measured=(10.0, 150.0),
            minutes_asked=140 / 60)),
    ("an early close: 5 s into an outage of every camera", "BREACH", ["switcher closed"],
     record([(10, 40, "cam1"), ("END", 45), (102, 130, "cam1")], up=ALL_DOWN_40_100,
            changes=((0, "main"), (45, "main")), closes=[45], session_ends=[45])),
    ("  the same closed after the longest pause", "PASSED", [],
     record([(10, 40, "cam1"), ("END", 100.5), (112, 130, "cam1")], up=ALL_DOWN_40_110,
            changes=((0, "main"), (100.5, "main")), closes=[100.5], session_ends=[100.5])),
    ("a queued playlist ignored: looping lp dies at 30 s, qb (cam5) queued at 20 s is on air at 70 s", "BREACH",
     ["gap of"],
     record([(10, 15.3, "cam4"), (15.3, 30, "cam1"), (70, 130, "cam5")], LOOPING, LOOPING_DIES,
            changes=((0, "main"), (15, "lp")), queue=((15, []), (20, ["qb"])))),
    ("  the same with qb on air 3.5 s after", "PASSED", [],
     record([(10, 15.3, "cam4"), (15.3, 30, "cam1"), (33.5, 130, "cam5")], LOOPING, LOOPING_DIES,
            changes=((0, "main"), (15, "lp")), queue=((15, []), (20, ["qb"])))),
    ("a queued playlist ignored behind a dead front: queue qa (cam2, down), qb (cam5)", "BREACH", ["gap of"],
     record([(10, 15.3, "cam4"), (15.3, 30, "cam1"), (70, 130, "cam5")], LOOPING,
            dict(LOOPING_DIES, cam2=[]), changes=((0, "main"), (15, "lp")),
            queue=((15, []), (20, ["qa"]), (21, ["qa", "qb"])))),
    ("  the same with qb on air 3.5 s after, qa staying queued", "PASSED", [],
     record([(10, 15.3, "cam4"), (15.3, 30, "cam1"), (33.5, 130, "cam5")], LOOPING,
            dict(LOOPING_DIES, cam2=[]), changes=((0, "main"), (15, "lp")),
            queue=((15, []), (20, ["qa"]), (21, ["qa", "qb"])))),
    ("a queued playlist ignored in a first round: p (cam1, cam3) dies at 25 s, qb queued at 20 s, on air at 40 s",
     "BREACH", ["gap of"],
     record([(10, 15.3, "cam4"), (15.3, 25, "cam1"), (40, 130, "cam5")], dict(ONCE, qb=(["cam5"], True)),
            {"cam1": [[0.0, 25.0]], "cam3": [[0.0, 25.0]]}, changes=((0, "main"), (15, "p")),
            queue=((15, []), (20, ["qb"])))),
    ("a gap of 15 s while cam2 could play, ended by cam1 (key frames every 1 s): no cut to cam2 waited", "BREACH",
     ["gap of"],
     record([(10, 15.3, "cam3"), (15.3, 30, "cam1"), (45, 130, "cam1")], SLOW, SLOW_UP,
            changes=((0, "main"), (15, "p")))),
    ("  the same while the cut to cam2 waited for its key frame", "PASSED", [],
     record([(10, 15.3, "cam3"), (15.3, 30, "cam1"), (45, 130, "cam1")], SLOW, SLOW_UP,
            changes=((0, "main"), (15, "p")), key_frame_asks=((31.0, "cam2"),))),
    ("  the same with cam2 lost 1 s after it was asked, cam1 back at 31.5 s", "BREACH", ["gap of"],
     record([(10, 15.3, "cam3"), (15.3, 30, "cam1"), (45, 130, "cam1")], SLOW,
            {"cam1": [[0.0, 30.0], [31.5, None]], "cam2": [[0.0, 32.0]]},
            changes=((0, "main"), (15, "p")), key_frame_asks=((31.0, "cam2"),))),
    ("  the same while the switcher told that the cut to cam2 waits (cam2, asked at 12 s, refused)", "PASSED", [],
     record([(10, 15.3, "cam3"), (15.3, 30, "cam1"), (45, 130, "cam1")], SLOW, SLOW_UP,
            changes=((0, "main"), (15, "p")), key_frame_asks=((12.0, "cam2"),), cut_waits=((32.0, "cam2"),))),
    ("  the same with cam2 asked at 12 s and no cut to it told", "BREACH", ["gap of"],
     record([(10, 15.3, "cam3"), (15.3, 30, "cam1"), (45, 130, "cam1")], SLOW, SLOW_UP,
            changes=((0, "main"), (15, "p")), key_frame_asks=((12.0, "cam2"),))),
    ("  cam1 on air at 44.5 s, the switcher told at 40.5 s that the cut to cam2 (asked at 12 s, refused) "
     "gave way without its key frame", "PASSED", [],
     record([(10, 15.3, "cam3"), (15.3, 30, "cam1"), (44.5, 130, "cam1")], SLOW, SLOW_UP,
            changes=((0, "main"), (15, "p")), key_frame_asks=((12.0, "cam2"),), cut_ends=((40.5, "cam2"),))),
    ("  the same with the cut to cam2 given way at 35 s", "BREACH", ["gap of"],
     record([(10, 15.3, "cam3"), (15.3, 30, "cam1"), (44.5, 130, "cam1")], SLOW, SLOW_UP,
            changes=((0, "main"), (15, "p")), key_frame_asks=((12.0, "cam2"),), cut_ends=((35.0, "cam2"),))),
    ("playlist changes answered out of order: r (cam1) asked last, nothing on air 50.5-80 s", "BREACH", ["gap of"],
     record([(10, 50.5, "cam5"), (80, 130, "cam1")], TWO, TWO_UP, changes=TWO_CHANGES)),
    ("  the same with cam1 on air at 54 s", "PASSED", [],
     record([(10, 50.5, "cam5"), (54, 130, "cam1")], TWO, TWO_UP, changes=TWO_CHANGES)),
    ("a fault of the campaign's own (the log reader raised)", "INCOMPLETE", [],
     record([(10, 130, "cam1")], campaign_faults=((50.0, "while reading the peers: Traceback\nKeyError: 'x'"),))),
    ("a run cut short: 30 s of the 10 minutes asked", "INCOMPLETE", [],
     record([(10, 40, "cam1")], measured=(10.0, 40.0), minutes_asked=10)),
    ("  a whole run with nothing lost", "PASSED", [], record([(10, 130, "cam1")])),
]
