#!/usr/bin/env python3
"""Expected bytes of a fresh, ready stream page with N track slots, built
from the published table layout alone: record-table header, field-table
entries of the stream record, and the nested track list's header and field
table. Prints two lines of hexadecimal: the page from byte 0 to the start of
the stream record, then the track list from its start to its first record.
With --page OUT, writes a whole page instead (vod and live set, a source),
as made the fuzzer's seeds:
  stream_page_bytes.py 4 --page fuzz/corpus/fuzz_qvsc_stream_page/page4
  stream_page_bytes.py 35 --page fuzz/corpus/fuzz_qvsc_stream_page/page35"""
import struct
import sys

# Default sizes of the type bytes that may be written with size code 1.
DEFAULT = {0x10: 1, 0x11: 2, 0x13: 4, 0x17: 8, 0x27: 8, 0x31: 32, 0x34: 256}


def entry(name, ftype, size):
    raw = name.encode()
    if DEFAULT.get(ftype) == size:
        code, tail = 1, b""
    elif size < 256:
        code, tail = 2, struct.pack("<B", size)
    elif size < 65536:
        code, tail = 3, struct.pack("<H", size)
    else:
        code, tail = 5, struct.pack("<I", size)
    return bytes([len(raw) << 3 | code]) + raw + bytes([ftype]) + tail


def table(fields, rcount, present):
    entries = b"".join(entry(*f) for f in fields)
    rsize = sum(f[2] for f in fields)
    offset = 36 + len(entries)
    # flags (ready), field-table start, RCount, RSize, StartPos, Deleted,
    # Present, Offset, EndPos
    head = struct.pack("<BBIIIQIHQ", 1, 36, rcount, rsize, 0, 0, present, offset, present)
    assert len(head) == 36
    return head + entries


def main():
    n = int(sys.argv[1])
    track_fields = [("valid", 0x10, 1), ("id", 0x13, 4), ("type", 0x31, 32), ("codec", 0x31, 32),
                    ("page", 0x34, 256), ("lastupdate", 0x17, 8), ("pid", 0x17, 8),
                    ("minkeepaway", 0x17, 8), ("sourcetid", 0x13, 4), ("encryption", 0x34, 256),
                    ("ivec", 0x17, 8), ("widevine", 0x34, 256), ("playready", 0x30, 1024)]
    track_record = sum(f[2] for f in track_fields)
    assert track_record == 1897
    track_head = table(track_fields, n, 0)
    assert len(track_head) == 148
    stream_fields = [("vod", 0x10, 1), ("live", 0x10, 1), ("tracks", 0x01, 148 + track_record * n),
                     ("source", 0x30, 512), ("uuid", 0x30, 64), ("maxkeepaway", 0x11, 2),
                     ("bufferwindow", 0x17, 8), ("bootmsoffset", 0x27, 8), ("utcoffset", 0x27, 8),
                     ("utcsource", 0x10, 1), ("minfragduration", 0x17, 8)]
    stream_head = table(stream_fields, 1, 1)
    if len(sys.argv) > 3 and sys.argv[2] == "--page":
        record = bytearray(761 + track_record * n)
        record[0] = record[1] = 1
        record[2:2 + len(track_head)] = track_head
        source = b"push://src"
        record[150 + track_record * n:150 + track_record * n + len(source)] = source
        with open(sys.argv[3], "wb") as out:
            out.write(stream_head + bytes(record))
        return
    print(stream_head.hex())
    print(track_head.hex())


main()
