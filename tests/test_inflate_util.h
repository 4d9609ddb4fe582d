// test_inflate_util.h - helpers of the inflate tests: a driver that feeds a
// stream to vexa_inflate in random slices, a small LSB-first bit writer for
// crafted blocks, and external gzip as a process.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "hufftables_c.h"
#include "tarvo_lib.h"
#include "test_support.h"

inline std::unique_ptr<inflate_state> new_inflate(uint32_t crc_flag)
{
    auto st = std::make_unique<inflate_state>();
    vexa_inflate_init(st.get());
    st->crc_flag = crc_flag;
    return st;
}

struct stream_result {
    int ret = 0;        // first negative result, else INFLATE_OK
    bool finished = false;
    bytes out;
    size_t consumed = 0; // input bytes taken (including any still in the bit buffer)
};

// Feeds in to st in slices of 1..max_in bytes with 1..max_out bytes of output
// per call (0 = everything at once); stops at VEXA_BLOCK_FINISH, an error,
// end of input, or out_limit bytes of output.
inline stream_result inflate_sliced(inflate_state *st, const bytes &in, test_rng *rng, size_t max_in,
                                    size_t max_out, size_t out_limit = size_t{1} << 26)
{
    stream_result r;
    size_t pos = 0;
    int idle = 0;
    std::vector<uint8_t> buf(max_out ? max_out : std::min<size_t>(out_limit, size_t{1} << 22));
    while (r.out.size() < out_limit) {
        size_t nin = in.size() - pos;
        if (max_in && rng)
            nin = std::min(nin, static_cast<size_t>(rng->range(1, max_in)));
        else if (max_in)
            nin = std::min(nin, max_in);
        size_t nout = buf.size();
        if (max_out && rng)
            nout = static_cast<size_t>(rng->range(1, max_out));
        nout = std::min(nout, out_limit - r.out.size());
        st->next_in = const_cast<uint8_t *>(in.data()) + pos;
        st->avail_in = static_cast<uint32_t>(nin);
        st->next_out = buf.data();
        st->avail_out = static_cast<uint32_t>(nout);
        const int ret = vexa_inflate(st);
        const size_t used = nin - st->avail_in;
        const size_t made = nout - st->avail_out;
        pos += used;
        r.out.insert(r.out.end(), buf.begin(), buf.begin() + static_cast<long>(made));
        if (ret < 0 || ret == INFLATE_DICT_NEEDED) {
            r.ret = ret;
            break;
        }
        if (st->block_state == VEXA_BLOCK_FINISH) {
            r.finished = true;
            break;
        }
        if (used == 0 && made == 0) {
            if (pos == in.size() || ++idle > 64)
                break;
        } else {
            idle = 0;
        }
    }
    r.consumed = pos;
    return r;
}

inline stream_result inflate_all(const bytes &in, uint32_t crc_flag, uint64_t seed = 0, size_t max_in = 0,
                                 size_t max_out = 0)
{
    auto st = new_inflate(crc_flag);
    test_rng rng(seed);
    return inflate_sliced(st.get(), in, &rng, max_in, max_out);
}

// LSB-first bit writer for crafted streams.
struct bit_writer {
    bytes b;
    uint64_t acc = 0;
    uint32_t n = 0;
    void put(uint64_t v, uint32_t bits)
    {
        acc |= v << n;
        n += bits;
        while (n >= 8) {
            b.push_back(static_cast<uint8_t>(acc));
            acc >>= 8;
            n -= 8;
        }
    }
    // A Huffman code given MSB-first (as RFC 1951 writes it).
    void put_code(uint32_t code, uint32_t len) { put(bit_reverse(static_cast<uint16_t>(code), len), len); }
    void align()
    {
        if (n)
            put(0, 8 - n);
    }
    bytes finish()
    {
        align();
        return b;
    }
};

// Fixed-code symbols (RFC 1951 3.2.6).
inline void put_fixed_lit(bit_writer &w, uint32_t sym)
{
    if (sym < 144)
        w.put_code(0x30 + sym, 8);
    else if (sym < 256)
        w.put_code(0x190 + sym - 144, 9);
    else if (sym < 280)
        w.put_code(sym - 256, 7);
    else
        w.put_code(0xC0 + sym - 280, 8);
}

inline void put_fixed_match(bit_writer &w, uint32_t len, uint32_t dist)
{
    const uint32_t lc = rfc_length_code(len);
    put_fixed_lit(w, lc);
    w.put(len - rfc_length_base[lc - 257], rfc_length_extra[lc - 257]);
    uint32_t dc = 29;
    while (rfc_dist_base[dc] > dist)
        dc--;
    w.put_code(dc, 5);
    w.put(dist - rfc_dist_base[dc], rfc_dist_extra[dc]);
}

// Dynamic header with a plain code-length code (symbols 0-15 four bits each,
// no repeat codes): lit has 257 + hlit lengths, dist 1 + hdist.
inline void put_dynamic_header(bit_writer &w, bool final, const std::vector<uint8_t> &lit,
                               const std::vector<uint8_t> &dist)
{
    w.put(final ? 1 : 0, 1);
    w.put(2, 2);
    w.put(lit.size() - 257, 5);
    w.put(dist.size() - 1, 5);
    w.put(15, 4); // all 19 code-length code lengths
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (uint8_t s : order)
        w.put(s < 16 ? 4 : 0, 3);
    for (uint8_t l : lit)
        w.put_code(l, 4);
    for (uint8_t l : dist)
        w.put_code(l, 4);
}

// Canonical codes (MSB-first) for lengths.
inline std::vector<uint32_t> msb_codes(const std::vector<uint8_t> &lengths)
{
    uint32_t count[16] = {};
    for (uint8_t l : lengths)
        count[l]++;
    count[0] = 0;
    uint32_t next[16] = {};
    for (int l = 1; l < 16; l++)
        next[l] = (next[l - 1] + count[l - 1]) << 1;
    std::vector<uint32_t> codes(lengths.size());
    for (size_t i = 0; i < lengths.size(); i++)
        if (lengths[i])
            codes[i] = next[lengths[i]]++;
    return codes;
}

// Runs GNU gzip with args on data (through a temporary file).
inline bytes gzip_tool(const bytes &data, const std::string &args)
{
    temp_dir dir;
    write_file(dir / "f", data);
    const std::string cmd = "gzip " + args + " '" + (dir / "f") + "'";
    if (std::system(cmd.c_str()) != 0)
        return {};
    return read_file(dir / "f.gz");
}
