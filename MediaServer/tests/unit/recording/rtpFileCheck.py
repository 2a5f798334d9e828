#!/usr/bin/python3
"""Independent reader of ".rtp" recording files, written from the format
description: little-endian header (version, previous file start, file
start, video and audio channel, SDP length), the SDP, RTSP interleaved
frames, and an index of key frames ending with its count and the file
length. Prints one JSON object per file; "error" is empty when the file
is well formed."""
import json
import struct
import sys


def h264_key(payload):
    if not payload:
        return False
    nal = payload[0] & 0x1F
    if nal == 5:
        return True
    if nal == 24:  # STAP-A
        pos = 1
        while pos + 2 <= len(payload):
            size = struct.unpack(">H", payload[pos:pos + 2])[0]
            if size == 0 or pos + 2 + size > len(payload):
                break
            if payload[pos + 2] & 0x1F == 5:
                return True
            pos += 2 + size
        return False
    if nal == 28 and len(payload) > 1:  # FU-A start of an IDR
        return bool(payload[1] & 0x80) and payload[1] & 0x1F == 5
    return False


def rtp_payload(packet):
    if len(packet) < 12 or packet[0] >> 6 != 2:
        return None
    cc = packet[0] & 0x0F
    pos = 12 + 4 * cc
    if packet[0] & 0x10:
        if pos + 4 > len(packet):
            return None
        pos += 4 + 4 * struct.unpack(">H", packet[pos + 2:pos + 4])[0]
    end = len(packet)
    if packet[0] & 0x20 and end > pos:
        end -= packet[-1]
    return packet[pos:end]


def clock_rates(sdp):
    """The clock rate of each medium's first format, by media name."""
    rates = {}
    media = None
    for line in sdp.splitlines():
        if line.startswith("m="):
            media = line[2:].split(" ")[0]
        elif line.startswith("a=rtpmap:") and media and media not in rates:
            parts = line.split(" ", 1)[-1].split("/")
            if len(parts) >= 2 and parts[1].strip().isdigit():
                rates[media] = int(parts[1])
    return rates


def check(path):
    data = open(path, "rb").read()
    out = {"path": path, "error": "", "size": len(data)}
    if len(data) < 23:
        out["error"] = "shorter than a header"
        return out
    version = data[0]
    previous, start = struct.unpack("<QQ", data[1:17])
    video_channel, audio_channel = data[17], data[18]
    sdp_length = struct.unpack("<I", data[19:23])[0]
    sdp = data[23:23 + sdp_length].decode("ascii", "replace")
    out.update(version=version, previous=previous, start=start, video_channel=video_channel,
               audio_channel=audio_channel, sdp_video="m=video" in sdp, sdp_audio="m=audio" in sdp)
    data_start = 23 + sdp_length
    # Footer: count and total length at the end.
    index = []
    data_end = len(data)
    if len(data) >= data_start + 12 and struct.unpack("<Q", data[-8:])[0] == len(data):
        count = struct.unpack("<I", data[-12:-8])[0]
        data_end = len(data) - 12 - 16 * count
        for i in range(count):
            offset, time = struct.unpack("<QQ", data[data_end + 16 * i:data_end + 16 * i + 16])
            index.append({"offset": offset, "time": time})
    out["index"] = index
    frames = []
    last_key_timestamp = None
    pos = data_start
    while pos < data_end:
        if data[pos] != 0x24 or pos + 4 > data_end:
            out["error"] = "no frame at %d" % pos
            return out
        channel = data[pos + 1]
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if pos + 4 + length > data_end:
            out["error"] = "frame at %d runs past the data" % pos
            return out
        packet = data[pos + 4:pos + 4 + length]
        payload = rtp_payload(packet) if channel in (video_channel, audio_channel) else None
        timestamp = struct.unpack(">I", packet[4:8])[0] if len(packet) >= 8 else 0
        # A key frame is its picture's first packet with IDR data.
        key = channel == video_channel and payload is not None and h264_key(payload) and \
            timestamp != last_key_timestamp
        if key:
            last_key_timestamp = timestamp
        frames.append({"offset": pos, "channel": channel, "key": key, "timestamp": timestamp})
        pos += 4 + length
    out["video_frames"] = sum(1 for f in frames if f["channel"] == video_channel)
    out["video_pictures"] = len(set(f["timestamp"] for f in frames if f["channel"] == video_channel))
    out["audio_frames"] = sum(1 for f in frames if f["channel"] == audio_channel)
    # Each medium's span from its first packet to its last, in ms of its
    # clock: where one runs on past the other at the file's end.
    rates = clock_rates(sdp)
    for media, channel in (("video", video_channel), ("audio", audio_channel)):
        stamps = [f["timestamp"] for f in frames if f["channel"] == channel]
        rate = rates.get(media, 0)
        out[media + "_span_ms"] = ((stamps[-1] - stamps[0]) & 0xFFFFFFFF) * 1000.0 / rate if stamps and rate else 0.0
    # A key frame's access unit may lead with packets of its own (delimiter,
    # parameter sets, SEI) that carry its timestamp.
    first_key = next((i for i, f in enumerate(frames) if f["key"]), None)
    out["first_is_key"] = first_key is not None and all(
        f["channel"] == video_channel and f["timestamp"] == frames[first_key]["timestamp"]
        for f in frames[:first_key])
    by_offset = {f["offset"]: f for f in frames}
    for entry in index:
        frame = by_offset.get(entry["offset"])
        if frame is None:
            out["error"] = "index offset %d is not a frame" % entry["offset"]
        elif not frame["key"]:
            out["error"] = "index offset %d is not a key frame" % entry["offset"]
    keys = [f for f in frames if f["key"]]
    if len(keys) != len(index) and not out["error"]:
        out["error"] = "%d key frames, %d index entries" % (len(keys), len(index))
    return out


if __name__ == "__main__":
    print(json.dumps([check(p) for p in sys.argv[1:]]))
