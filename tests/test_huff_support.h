// test_huff_support.h - helpers of the Huffman tests: an independent,
// deliberately plain reader of DEFLATE block headers (bit by bit, sharing no
// code with tarvo) that recovers the code lengths a header sends, and a small
// block writer that codes literals and matches with a vexa_hufftables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitbuf2.h"
#include "hufftables_c.h"
#include "test_support.h"

struct header_bits {
    const uint8_t *p;
    size_t size; // bytes
    size_t pos;  // bit position
    bool overrun = false;

    uint32_t get(uint32_t count)
    {
        uint32_t v = 0;
        for (uint32_t i = 0; i < count; i++, pos++) {
            if (pos / 8 >= size) {
                overrun = true;
                return 0;
            }
            v |= uint32_t((p[pos / 8] >> (pos % 8)) & 1) << i;
        }
        return v;
    }
};

struct decoded_header {
    bool ok = false;
    uint32_t bfinal = 0, btype = 0, hlit = 0, hdist = 0, hclen = 0;
    std::vector<uint8_t> cl_lengths; // code-length code, by symbol 0..18
    std::vector<uint8_t> ll;         // literal/length lengths, 257 + hlit entries
    std::vector<uint8_t> dist;       // distance lengths, 1 + hdist entries
    size_t end_bit = 0;              // first bit after the header
};

// Reads one symbol of a canonical code given by lengths (MSB-first code bits
// arriving one at a time, as RFC 1951 sends Huffman codes); -1 on no match.
inline int read_symbol(header_bits &in, const std::vector<uint8_t> &lengths)
{
    uint32_t count[16] = {}, next[16] = {};
    for (uint8_t l : lengths)
        count[l]++;
    count[0] = 0;
    for (int l = 2; l < 16; l++)
        next[l] = (next[l - 1] + count[l - 1]) << 1;
    std::vector<uint32_t> code(lengths.size());
    for (size_t s = 0; s < lengths.size(); s++)
        if (lengths[s])
            code[s] = next[lengths[s]]++;
    uint32_t c = 0;
    for (uint32_t len = 1; len <= 15; len++) {
        c = (c << 1) | in.get(1);
        if (in.overrun)
            return -1;
        for (size_t s = 0; s < lengths.size(); s++)
            if (lengths[s] == len && code[s] == c)
                return int(s);
    }
    return -1;
}

inline decoded_header decode_block_header(const uint8_t *p, size_t size, size_t start_bit = 0)
{
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    decoded_header h;
    header_bits in{p, size, start_bit};
    h.bfinal = in.get(1);
    h.btype = in.get(2);
    if (h.btype != 2) {
        h.ok = !in.overrun && h.btype == 1;
        h.end_bit = in.pos;
        return h;
    }
    h.hlit = in.get(5);
    h.hdist = in.get(5);
    h.hclen = in.get(4);
    h.cl_lengths.assign(19, 0);
    for (uint32_t i = 0; i < h.hclen + 4; i++)
        h.cl_lengths[order[i]] = uint8_t(in.get(3));
    std::vector<uint8_t> all;
    const size_t want = 257 + h.hlit + 1 + h.hdist;
    while (all.size() < want) {
        const int sym = read_symbol(in, h.cl_lengths);
        if (sym < 0)
            return h;
        if (sym < 16) {
            all.push_back(uint8_t(sym));
        } else if (sym == 16) {
            if (all.empty())
                return h;
            const uint8_t prev = all.back();
            for (uint32_t n = 3 + in.get(2); n; n--)
                all.push_back(prev);
        } else {
            for (uint32_t n = sym == 17 ? 3 + in.get(3) : 11 + in.get(7); n; n--)
                all.push_back(0);
        }
    }
    if (all.size() != want || in.overrun)
        return h;
    h.ll.assign(all.begin(), all.begin() + 257 + h.hlit);
    h.dist.assign(all.begin() + 257 + h.hlit, all.end());
    h.end_bit = in.pos;
    h.ok = true;
    return h;
}

// ---- a tiny level-0 block writer over a vexa_hufftables ----

struct block_writer {
    bytes out = bytes(1 << 20);
    BitBuf2 bb{};
    const vexa_hufftables &t;

    explicit block_writer(const vexa_hufftables &tables) : t(tables)
    {
        init(&bb);
        set_buf(&bb, out.data(), uint32_t(out.size()));
    }
    void header(bool final)
    {
        for (uint32_t i = 0; i < t.deflate_hdr_count; i++)
            write_bits(&bb, i == 0 && !final ? t.deflate_hdr[0] ^ 1 : t.deflate_hdr[i], 8);
        uint32_t last = t.deflate_hdr[t.deflate_hdr_count];
        if (t.deflate_hdr_count == 0 && !final)
            last ^= 1;
        write_bits(&bb, last, t.deflate_hdr_extra_bits);
    }
    void literal(uint32_t sym) { write_bits(&bb, t.lit_table[sym], t.lit_table_sizes[sym]); }
    void match(uint32_t len, uint32_t dist)
    {
        const uint32_t l = t.len_table[len - 3];
        write_bits(&bb, l >> 5, l & 0x1F);
        if (dist <= 2) {
            const uint32_t d = t.dist_table[dist - 1];
            write_bits(&bb, d >> 5, d & 0x1F);
            return;
        }
        uint32_t k = 29;
        while (rfc_dist_base[k] > dist)
            k--;
        write_bits(&bb, t.dcodes[k], t.dcodes_sizes[k]);
        write_bits(&bb, dist - rfc_dist_base[k], rfc_dist_extra[k]);
    }
    bytes finish()
    {
        flush(&bb);
        return bytes(out.begin(), out.begin() + buffer_used(&bb));
    }
};

// Random literals and matches (every length, distances 1 to 32768 once the
// data is long enough), recorded into `expect` as they would decode.
inline void write_random_tokens(block_writer &w, bytes &expect, uint64_t seed, size_t tokens)
{
    test_rng rng(seed);
    for (size_t i = 0; i < tokens; i++) {
        if (expect.size() < 3 || rng.range(0, 2) == 0) {
            const uint8_t c = uint8_t(rng.next());
            w.literal(c);
            expect.push_back(c);
            continue;
        }
        const uint32_t len = uint32_t(rng.range(3, 258));
        const uint32_t max_dist = uint32_t(std::min<size_t>(expect.size(), 32768));
        const uint32_t dist = rng.range(0, 3) == 0 ? uint32_t(rng.range(1, std::min(2u, max_dist)))
                                                   : uint32_t(rng.range(1, max_dist));
        w.match(len, dist);
        for (uint32_t j = 0; j < len; j++)
            expect.push_back(expect[expect.size() - dist]);
    }
}
