// SPDX-License-Identifier: MIT
// bench_degenerate.cpp - valid gzip members that are slow to decode for
// their size: millions of blocks that each carry a header and next to no
// data. A decoder's cost per block header and per table build is what they
// measure; every peer decodes them (they keep to what zlib accepts: complete
// codes, or a single distance code of one bit).
#include "bench_degenerate.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "crc.h"

namespace bench {

namespace {

// LSB-first bit output, as DEFLATE packs its fields.
struct bit_sink {
    bytes out;
    uint64_t acc = 0;
    int n = 0;

    void put(uint32_t v, int bits)
    {
        acc |= static_cast<uint64_t>(v) << n;
        n += bits;
        while (n >= 8) {
            out.push_back(static_cast<uint8_t>(acc));
            acc >>= 8;
            n -= 8;
        }
    }
    // A Huffman code goes out most significant bit first.
    void put_code(uint32_t code, int len)
    {
        uint32_t r = 0;
        for (int i = 0; i < len; i++)
            r |= ((code >> i) & 1) << (len - 1 - i);
        put(r, len);
    }
    void flush()
    {
        if (n > 0)
            out.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        n = 0;
    }
};

// Canonical codes (RFC 1951, 3.2.2) of n lengths.
std::vector<uint32_t> canonical(const uint8_t *lens, size_t n)
{
    uint32_t count[16] = {}, next[16] = {};
    for (size_t i = 0; i < n; i++)
        count[lens[i]]++;
    count[0] = 0;
    for (int l = 1; l < 16; l++)
        next[l] = (next[l - 1] + count[l - 1]) << 1;
    std::vector<uint32_t> codes(n);
    for (size_t i = 0; i < n; i++)
        if (lens[i])
            codes[i] = next[lens[i]]++;
    return codes;
}

// A complete code for the k used symbols of an alphabet: lengths b - 1 and
// b with 2^b >= k, so every peer accepts it.
void complete_lengths(const std::vector<int> &used, uint8_t *lens)
{
    const size_t k = used.size();
    int b = 1;
    while ((size_t{1} << b) < k)
        b++;
    const size_t shorter = (size_t{1} << b) - k; // codes of length b - 1
    for (size_t i = 0; i < k; i++)
        lens[used[i]] = static_cast<uint8_t>(i < shorter ? b - 1 : b);
}

struct cl_item {
    int sym;
    uint32_t extra;
    int extra_bits;
};

// The code-length sequence of the lengths: plain (every length sent alone)
// or run-length coded as encoders do (17/18 for zeros, 16 for repeats).
std::vector<cl_item> code_length_items(const std::vector<uint8_t> &lens, bool plain)
{
    std::vector<cl_item> items;
    for (size_t i = 0; i < lens.size();) {
        size_t run = 1;
        while (i + run < lens.size() && lens[i + run] == lens[i])
            run++;
        if (plain || run < 3) {
            items.push_back({lens[i], 0, 0});
            i++;
            continue;
        }
        if (lens[i] == 0) {
            const size_t r = std::min<size_t>(run, 138);
            if (r >= 11)
                items.push_back({18, static_cast<uint32_t>(r - 11), 7});
            else
                items.push_back({17, static_cast<uint32_t>(r - 3), 3});
            i += r;
        } else {
            items.push_back({lens[i], 0, 0});
            const size_t r = std::min<size_t>(run - 1, 6);
            if (r >= 3) {
                items.push_back({16, static_cast<uint32_t>(r - 3), 2});
                i += 1 + r;
            } else {
                i++;
            }
        }
    }
    return items;
}

constexpr uint8_t cl_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// One dynamic block: the given literal/length (257-286) and distance (1-30)
// lengths, all 19 code-length lengths sent when all_cl, and a body of
// literals and end of block.
struct block_desc {
    std::vector<uint8_t> lit;  // 257-286 lengths
    std::vector<uint8_t> dist; // 1-30 lengths
    bool plain = false;        // code lengths one by one
    bool all_cl = false;       // HCLEN 15
    std::vector<int> body;     // literals, then 256 is appended
};

// The block's bits, without BFINAL (the caller puts the first bit).
void put_dynamic_block(bit_sink &bs, const block_desc &d)
{
    std::vector<uint8_t> seq(d.lit);
    seq.insert(seq.end(), d.dist.begin(), d.dist.end());
    const std::vector<cl_item> items = code_length_items(seq, d.plain);
    std::vector<int> used;
    for (int s = 0; s < 19; s++)
        if (std::any_of(items.begin(), items.end(), [&](const cl_item &c) { return c.sym == s; }))
            used.push_back(s);
    uint8_t cl_lens[19] = {};
    complete_lengths(used, cl_lens);
    const std::vector<uint32_t> cl_codes = canonical(cl_lens, 19);
    int hclen = 19;
    if (!d.all_cl)
        while (hclen > 4 && cl_lens[cl_order[hclen - 1]] == 0)
            hclen--;

    bs.put(2, 2); // BTYPE
    bs.put(static_cast<uint32_t>(d.lit.size() - 257), 5);
    bs.put(static_cast<uint32_t>(d.dist.size() - 1), 5);
    bs.put(static_cast<uint32_t>(hclen - 4), 4);
    for (int i = 0; i < hclen; i++)
        bs.put(cl_lens[cl_order[i]], 3);
    for (const cl_item &c : items) {
        bs.put_code(cl_codes[c.sym], cl_lens[c.sym]);
        if (c.extra_bits)
            bs.put(c.extra, c.extra_bits);
    }
    const std::vector<uint32_t> lit_codes = canonical(d.lit.data(), d.lit.size());
    for (int s : d.body)
        bs.put_code(lit_codes[s], d.lit[s]);
    bs.put_code(lit_codes[256], d.lit[256]);
}

block_desc describe(degenerate_kind kind)
{
    block_desc d;
    switch (kind) {
    case degenerate_kind::tiny_dynamic:
        // One literal and the end of block, a bit each; one 1-bit distance code.
        d.lit.assign(257, 0);
        d.lit['a'] = 1;
        d.lit[256] = 1;
        d.dist = {1};
        d.body = {'a'};
        break;
    case degenerate_kind::full_headers:
        // Every length sent alone: 286 literal/length codes (226 of 8 bits,
        // 60 of 9) and 30 distance codes (2 of 4 bits, 28 of 5), all 19
        // code-length lengths.
        d.lit.assign(286, 8);
        std::fill(d.lit.begin() + 226, d.lit.end(), 9);
        d.dist.assign(30, 5);
        d.dist[0] = d.dist[1] = 4;
        d.plain = true;
        d.all_cl = true;
        d.body = {'a'};
        break;
    case degenerate_kind::long_codes:
        // Codes of 1 to 15 bits ('a' to 'n', then 'o' and the end of block
        // with 15); the body uses the 15-bit ones.
        d.lit.assign(257, 0);
        for (int i = 0; i < 14; i++)
            d.lit['a' + i] = static_cast<uint8_t>(i + 1);
        d.lit['o'] = 15;
        d.lit[256] = 15;
        d.dist = {1};
        d.body = {'o', 'o', 'o'};
        break;
    }
    return d;
}

} // namespace

const char *degenerate_label(degenerate_kind kind)
{
    switch (kind) {
    case degenerate_kind::tiny_dynamic:
        return "tiny dynamic";
    case degenerate_kind::full_headers:
        return "full headers";
    case degenerate_kind::long_codes:
        return "15-bit codes";
    }
    return "?";
}

degenerate_member make_degenerate_member(degenerate_kind kind, size_t body)
{
    const block_desc d = describe(kind);
    bit_sink bs;
    bs.out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    const size_t start = bs.out.size();
    size_t blocks = 0;
    do {
        const bool last = bs.out.size() - start + 400 >= body;
        bs.put(last ? 1 : 0, 1);
        put_dynamic_block(bs, d);
        blocks++;
        if (last)
            break;
    } while (true);
    bs.flush();
    bytes data;
    data.reserve(blocks * d.body.size());
    for (size_t b = 0; b < blocks; b++)
        for (int s : d.body)
            data.push_back(static_cast<uint8_t>(s));
    const uint32_t crc = crc32_gzip_refl(0, data.data(), data.size());
    const uint32_t size = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; i++)
        bs.out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    for (int i = 0; i < 4; i++)
        bs.out.push_back(static_cast<uint8_t>(size >> (8 * i)));
    return {std::move(bs.out), data.size(), blocks};
}

} // namespace bench
