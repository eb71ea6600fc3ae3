#!/usr/bin/python3
"""Builds a binary stream header from a JSON description on standard input and
writes its bytes to standard output. Written from the format's member and
record tables alone, so that tests can hold the library's writer against it.

Input: {"vod": 0|1, "live": 0|1, "unixzero": int (optional),
        "inputLocalVars": text (optional), "uuid": text (optional),
        "skipDynamic": 0|1,
        "tracks": [{"name": identifier, "trackid": int, "source": int (optional),
                    "missed_frags": int (optional), "firstms", "lastms", "bps",
                    "maxbps": int, "init": hex text, "codec", "lang", "type": text,
                    "rate", "size", "channels" (audio), "width", "height",
                    "fpks", "efpks" (video),
                    "fragments": [[duration, keys, firstkey, size], ...],
                    "keys": [[bpos, duration, number, parts, time, size], ...],
                    "parts": [[size, duration, offset], ...]}]}
"""
import json
import struct
import sys


def be(value, width):
    """The low width bytes of value, big-endian."""
    return (value & ((1 << (8 * width)) - 1)).to_bytes(width, "big")


def key(name):
    raw = name.encode()
    return struct.pack(">H", len(raw)) + raw


def int_member(name, value):
    return key(name) + b"\x01" + be(value, 8)


def str_member(name, raw):
    return key(name) + b"\x02" + struct.pack(">I", len(raw)) + raw


def fragment_record(duration, keys, firstkey, size):
    return be(duration, 4) + be(keys, 1) + be(firstkey + 1, 4) + be(size, 4)


def key_record(bpos, duration, number, parts, time, _size):
    return be(bpos, 8) + be(duration, 3) + be(number, 4) + be(parts, 2) + be(time, 8)


def part_record(size, duration, offset):
    return be(size, 3) + be(duration, 3) + be(offset, 3)


def track_member(t, skip_dynamic):
    body = b""
    if not skip_dynamic:
        body += str_member("fragments", b"".join(fragment_record(*f) for f in t["fragments"]))
        body += str_member("keys", b"".join(key_record(*k) for k in t["keys"]))
        body += str_member("keysizes", b"".join(be(k[5], 4) for k in t["keys"]))
        body += str_member("parts", b"".join(part_record(*p) for p in t["parts"]))
    body += int_member("trackid", t["trackid"])
    if "source" in t:
        body += int_member("source", t["source"])
    if not skip_dynamic and t.get("missed_frags", 0):
        body += int_member("missed_frags", t["missed_frags"])
    for name in ("firstms", "lastms", "bps", "maxbps"):
        body += int_member(name, t[name])
    body += str_member("init", bytes.fromhex(t["init"]))
    body += str_member("codec", t["codec"].encode())
    if t.get("lang", "") not in ("", "und"):
        body += str_member("lang", t["lang"].encode())
    body += str_member("type", t["type"].encode())
    if t["type"] == "audio":
        for name in ("rate", "size", "channels"):
            body += int_member(name, t[name])
    if t["type"] == "video":
        for name in ("width", "height", "fpks", "efpks"):
            body += int_member(name, t[name])
    return key(t["name"]) + b"\xe0" + body + b"\x00\x00\xee"


def header(d):
    body = b"\xe0"
    if d.get("vod"):
        body += int_member("vod", 1)
    if d.get("live"):
        body += int_member("live", 1)
    body += int_member("version", 4)
    if "unixzero" in d:
        body += int_member("unixzero", d["unixzero"])
    if d.get("inputLocalVars"):
        body += str_member("inputLocalVars", d["inputLocalVars"].encode())
    if d.get("uuid"):
        body += str_member("uuid", d["uuid"].encode())
    body += key("tracks") + b"\xe0"
    for t in d.get("tracks") or []:
        body += track_member(t, d.get("skipDynamic", 0))
    body += b"\x00\x00\xee" + b"\x00\x00\xee"
    return b"QVSC" + struct.pack(">I", len(body)) + body


if __name__ == "__main__":
    sys.stdout.buffer.write(header(json.load(sys.stdin)))
