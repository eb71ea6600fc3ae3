#!/usr/bin/env python3
"""Writes the hostile H.264 units the tests and fuzzers start from:
python3 test/data/h264_hostile/make.py test/data/h264_hostile"""
import os
import sys


class Bits:
    def __init__(self):
        self.bits = []

    def u(self, v, n):
        self.bits += [(v >> (n - 1 - i)) & 1 for i in range(n)]

    def ue(self, v):
        code = v + 1
        z = code.bit_length() - 1
        self.bits += [0] * z
        self.u(code, z + 1)

    def se(self, v):
        self.ue(2 * v - 1 if v > 0 else -2 * v)

    def unit(self, header, stop=True):
        bits = [((header >> (7 - i)) & 1) for i in range(8)] + self.bits + ([1] if stop else [])
        bits += [0] * (-len(bits) % 8)
        raw = bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
        out = bytearray()
        for b in raw:
            if b <= 3 and len(out) > 2 and out[-1] == 0 and out[-2] == 0:
                out.append(3)
            out.append(b)
        return bytes(out)


def sps_head(b, profile=66, level=30):
    b.u(profile, 8)
    b.u(0xC0, 8)
    b.u(level, 8)


def sps_tail(b, log2_frame_num=0):
    b.ue(log2_frame_num)
    b.ue(2)      # pic_order_cnt_type
    b.ue(1)
    b.u(0, 1)
    b.ue(19)
    b.ue(14)
    b.u(1, 1)
    b.u(1, 1)
    b.u(0, 1)
    b.u(0, 1)


def main(out):
    files = {}
    # ue(v) reads that meet 64 zero bits and more: every code fails.
    files["sps_ue_all_ones.h264"] = bytes([0x67, 0x64, 0x00, 0x1F]) + bytes(40) + b"\x80"
    # Codes of 32 to 63 leading zeros for every ue(v) of the SPS.
    b = Bits()
    sps_head(b)
    for z in range(32, 64, 2):
        b.ue((1 << z) + z)
    files["sps_long_codes.h264"] = b.unit(0x67)
    b = Bits()
    sps_head(b)
    b.ue(0)
    sps_tail(b, 200)
    files["sps_log2_max_frame_num_200.h264"] = b.unit(0x67)
    # High profile, one 4x4 list whose delta_scale values are +-2^62.
    b = Bits()
    sps_head(b, 100)
    b.ue(0)
    b.ue(1)
    b.ue(0)
    b.ue(0)
    b.u(0, 1)
    b.u(1, 1)
    b.u(1, 1)
    for j in range(16):
        b.se(-(1 << 62) if j % 2 else (1 << 62) + 3)
    b.u(0, 7)
    sps_tail(b)
    files["sps_delta_scale_2e62.h264"] = b.unit(0x67)
    # Length-prefixed: one unit, then a length of 0xFFFFFFFC.
    files["length_fffffffc.bin"] = bytes([0, 0, 0, 2, 0x09, 0x10, 0xFF, 0xFF, 0xFF, 0xFC, 0x65, 0x88])
    # An IDR slice cut after its first byte of header.
    files["slice_truncated.h264"] = bytes([0x65, 0x00])
    # A PPS with identifier 0: renumberPps(16) without re-encoding leaves the
    # bytes coding 0, where renumberSps must not splice.
    b = Bits()
    b.ue(0)
    b.ue(0)
    b.u(1, 1)
    b.u(0, 1)
    b.ue(0)
    b.ue(0)
    b.ue(0)
    b.u(0, 3)
    b.se(0)
    b.se(0)
    b.se(0)
    b.u(4, 3)
    files["pps_id0.h264"] = b.unit(0x68)
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
