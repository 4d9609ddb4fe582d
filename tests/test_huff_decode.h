// test_huff_decode.h - an independent, deliberately plain reader of DEFLATE
// block headers for the Huffman tests: it recovers the code lengths a header
// sends, so every header we build can be checked against the tables it was
// built from. Bit by bit and slow on purpose; it shares no code with tarvo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
