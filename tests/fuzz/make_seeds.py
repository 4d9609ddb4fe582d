#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes the generated seed inputs of the fuzz targets into
# tests/fuzz/corpus/<target>/ (files named gen_*; hand-made seeds stay).
# Each seed is the target's parameter bytes followed by its data, so that
# CI's short fixed-seed run reaches every path the targets were built for.
# Run from anywhere; the output is deterministic.
import os
import struct
import zlib

here = os.path.dirname(os.path.abspath(__file__))
text = (b"the quick brown fox jumps over the lazy dog; pack my box with five dozen "
        b"liquor jugs. How vexingly quick daft zebras jump! 0123456789\n") * 6


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def write(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "gen_" + name), "wb") as f:
        f.write(data)


def deflate(data, wbits=-15, level=6, zdict=None, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, wbits, 8, strategy, zdict) if zdict else \
        zlib.compressobj(level, zlib.DEFLATED, wbits, 8, strategy)
    return c.compress(data) + c.flush()


def gzip_member(data, flg=0, extra=b"", name=b"", comment=b"", hcrc=False):
    hdr = bytes([31, 139, 8, flg | (4 if extra else 0) | (8 if name else 0) | (16 if comment else 0) |
                 (2 if hcrc else 0), 0, 0, 0, 0, 0, 3])
    if extra:
        hdr += u16(len(extra)) + extra
    if name:
        hdr += name + b"\0"
    if comment:
        hdr += comment + b"\0"
    if hcrc:
        hdr += u16(zlib.crc32(hdr))
    return hdr + deflate(data) + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


# A dynamic block whose literal/length code is incomplete ('a' 1 bit, end of
# block 2 bits, nothing else), distance code one 1-bit code: this library
# decodes it, zlib refuses it (the difference by design).
def incomplete_code_block():
    bits = []

    def put(v, n):
        for i in range(n):
            bits.append((v >> i) & 1)

    put(1, 1)       # BFINAL
    put(2, 2)       # dynamic
    put(0, 5)       # HLIT 257
    put(0, 5)       # HDIST 1
    put(14, 4)      # HCLEN 18: code-length code for lengths 0..2 and 18
    order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]
    cl = {18: 2, 0: 2, 1: 2, 2: 2}
    for sym in order[:18]:
        put(cl.get(sym, 0), 3)
    # canonical code-length codes: lengths 2 for symbols 0,1,2,18 -> 00,01,10,11
    code = {0: 0b00, 1: 0b01, 2: 0b10, 18: 0b11}

    def put_code(c, n):  # Huffman codes go most significant bit first
        for i in reversed(range(n)):
            bits.append((c >> i) & 1)

    lens = [0] * 257 + [1]
    lens[ord('a')] = 1
    lens[256] = 2
    i = 0
    while i < len(lens):
        if lens[i] == 0:
            run = 1
            while i + run < len(lens) and lens[i + run] == 0 and run < 138:
                run += 1
            if run >= 11:
                put_code(code[18], 2)
                put(run - 11, 7)
                i += run
                continue
        put_code(code[lens[i]], 2)
        i += 1
    # data: 'a' 'a' 'a' end of block: 'a' = 0, EOB = 10
    for _ in range(3):
        put_code(0, 1)
    put_code(0b10, 2)
    out = bytearray()
    for k in range(0, len(bits), 8):
        out.append(sum(b << j for j, b in enumerate(bits[k:k + 8])))
    return bytes(out)


def inflate_seeds():
    t = "fuzz_inflate"
    params = lambda flag, hist=0, slicer=0x1234, max_in=3, max_out=5, dlen16=0: \
        bytes([flag, hist]) + u16(slicer) + bytes([max_in, max_out, dlen16])
    dict_ = text[:320]
    body = text[40:400] + b"more words after the dictionary text"
    write(t, "raw_dynamic", params(0) + deflate(text))
    write(t, "raw_fixed_sliced", params(0, 0, 7, 0, 0) + deflate(text[:100], strategy=zlib.Z_FIXED))
    write(t, "raw_preset_dict", params(0, 0, 99, 10, 20, len(dict_) // 16) + dict_ + deflate(body, zdict=dict_))
    write(t, "zlib_dict_needed", params(3, 0, 5, 2, 3, len(dict_) // 16) + dict_ + deflate(body, 15, zdict=dict_))
    write(t, "zlib_hist_bits9", params(3, 9, 11, 63, 63) + deflate(text, 9))
    write(t, "gzip_fields_hcrc", params(1, 0, 3, 1, 1) +
          gzip_member(text, extra=b"XYab", name=b"file.txt", comment=b"a comment", hcrc=True))
    write(t, "gzip_reserved_flags", params(1) + gzip_member(text[:200], flg=0x20))
    raw = deflate(text)
    write(t, "zlib_trailer_check", params(5, 0, 9, 20, 20) + raw + struct.pack(">I", zlib.adler32(text)))
    write(t, "gzip_trailer_check", params(6, 0, 9, 20, 20) + raw +
          struct.pack("<II", zlib.crc32(text), len(text)))
    write(t, "gzip_no_hdr_kind", params(2) + raw)
    write(t, "raw_incomplete_code", params(0) + incomplete_code_block())
    long_run = deflate(bytes(300000), 15)
    write(t, "zlib_long_output", params(3, 0, 1, 63, 63) + long_run)


def inflate_stateless_seeds():
    t = "fuzz_inflate_stateless"
    params = lambda flag, out_len, name=16, comment=16, extra=4, pieces=0: \
        bytes([flag]) + u16(out_len) + bytes([name, comment, extra, pieces])
    gz = gzip_member(text, extra=b"XYabcd", name=b"file.txt", comment=b"comment", hcrc=True)
    write(t, "gzip_fits", params(1, (len(text) + 3) // 3 + 1, 32, 32, 8, 1) + gz)
    write(t, "gzip_output_short", params(1, 100 // 3) + gz)
    write(t, "zlib_fits", params(3, 1000) + deflate(text, 15))
    write(t, "raw_incomplete_code", params(0, 100) + incomplete_code_block())
    write(t, "zlib_trailer_check", params(5, 1000) + deflate(text) + struct.pack(">I", zlib.adler32(text)))
    write(t, "gzip_trailer_check", params(6, 1000) + deflate(text) +
          struct.pack("<II", zlib.crc32(text), len(text)))


def roundtrip_seeds():
    t = "fuzz_roundtrip"

    def seed(name, level, wrapper, hist, opts, opts2, data, dict_len=None, sample_len=None, synth=0, slicer=1):
        p = bytes([level, wrapper, hist, opts, opts2]) + u16(slicer)
        if opts & 2:
            p += u16(dict_len - 1)
        if opts & 4:
            p += u16(sample_len - 1)
        p += u16(synth)
        write(t, name, p + data)

    STATELESS, DICT, TABLES, BIG, TILED, RUN = 1, 2, 4, 0x20, 0x40, 0x80
    SUBSET, PREPARED, TWICE, FIELDS, SLICED, ONESHOT, LIMITED, SMALL = 1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80
    FLUSH_SYNC, FLUSH_FULL = 1 << 3, 2 << 3
    data = text[:600]
    for level in range(4):
        seed("stream_l%d" % level, level, level % 5, 0, 0, SLICED | ONESHOT, data)
        seed("stateless_l%d" % level, level, (level + 1) % 5, 0, STATELESS, ONESHOT, data)
        seed("tiled_stream_l%d" % level, level, 1, 0, TILED | FLUSH_SYNC, SLICED, data, synth=1000 * level)
        seed("tiled_stateless_l%d" % level, level, 3, 0, TILED | STATELESS, ONESHOT, data, synth=40000)
        seed("reset_twice_l%d" % level, level, 1, 12, FLUSH_FULL, TWICE | LIMITED, data)
        seed("prepared_dict_l%d" % level, level, 0, 0, DICT, PREPARED | SLICED, data, dict_len=200)
        seed("hist_bits9_l%d" % level, level, 3, 9, 0, LIMITED | SLICED, data)
    seed("tables_full_l0", 0, 0, 0, TABLES, ONESHOT, data, sample_len=600)
    seed("tables_subset_l0", 0, 1, 0, TABLES, SUBSET | SLICED, data, sample_len=60)
    seed("tables_subset_l0_small_out", 0, 3, 0, TABLES | FLUSH_SYNC, SUBSET | SMALL, data, sample_len=30)
    seed("tables_subset_stateless", 0, 1, 0, TABLES | STATELESS, SUBSET | ONESHOT, data, sample_len=45)
    seed("tables_above_l0", 2, 0, 0, TABLES, SUBSET, data, sample_len=100)
    seed("tables_above_l3_stateless", 3, 1, 0, TABLES | STATELESS, 0, data, sample_len=100)
    seed("gzip_fields", 1, 2, 0, 0, FIELDS | SLICED, b"name.txt\0comment text that goes on" + data)
    seed("gzip_fields_unterminated", 0, 2, 0, STATELESS, FIELDS | ONESHOT, data)
    seed("zlib_dict_needed", 2, 4, 0, DICT, SLICED, data, dict_len=300)
    seed("stateless_dict", 0, 4, 0, DICT | STATELESS, 0, data, dict_len=300)
    seed("stateless_dict_l2", 2, 0, 0, DICT | STATELESS, PREPARED, data, dict_len=100)
    seed("run_zero_stateless_l0", 0, 0, 0, RUN | STATELESS, ONESHOT, data, synth=100)
    seed("run_ff_stateless_l0", 0, 1, 0, RUN | STATELESS, ONESHOT, data, synth=0x8000 | 5)
    seed("run_only_stateless_l0", 0, 0, 0, RUN | STATELESS, 0, b"", synth=7)
    seed("run_zero_stateless_l2", 2, 3, 0, RUN | STATELESS, 0, data, synth=3000)
    seed("run_stream_l0", 0, 0, 0, RUN, SLICED, data, synth=200)
    seed("level1_borrowed", 1, 1, 0, STATELESS | BIG, ONESHOT, data)
    seed("small_out_l2", 2, 1, 0, 0, SMALL | SLICED, data)
    seed("empty_l0", 0, 1, 0, 0, ONESHOT, b"")


inflate_seeds()
inflate_stateless_seeds()
roundtrip_seeds()
