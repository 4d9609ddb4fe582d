// SPDX-License-Identifier: MIT
// test_support_deflate.cpp - see test_support_deflate.h.
#include "test_support_deflate.h"

// Walks down from the last code to the largest base not above len, so len must be at least 3 or k
// would wrap below zero. For len 20 the walk stops at k 12 (base 19), giving code 269 with extra
// value 1.
uint32_t tlen_code(uint32_t len)
{
    uint32_t k = 28;
    while (tlen_base[k] > len)
        k--;
    return 257 + k; // 258 is code 285, never 284 with extra value 31

}

// Same downward search for distances; dist must be at least 1. Distance 100 stops at code 13 (base
// 97), leaving 3 for its five extra bits.
uint32_t tdist_code(uint32_t dist)
{
    uint32_t k = 29;
    while (tdist_base[k] > dist)
        k--;
    return k;
}

std::vector<uint8_t> fixed_ll_lengths()
{
    std::vector<uint8_t> l(288);
    // Symbols 286 and 287 get lengths although read_tokens rejects them as matches: leaving them
    // out would shift the first nine-bit code.
    for (uint32_t i = 0; i < 288; i++)
        l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return l;
}

std::vector<uint8_t> fixed_dist_lengths() { return std::vector<uint8_t>(30, 5); }

std::vector<uint32_t> msb_codes(const std::vector<uint8_t> &lengths)
{
    uint32_t count[16] = {};
    for (uint8_t l : lengths)
        count[l]++;
    // Unused symbols have length 0; counting them would shift the first code of every length.
    // Lengths {2, 1, 0, 2} give next[1] = 0 and next[2] = 2, so symbols 1, 0 and 3 get codes 0, 10
    // and 11 in binary.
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

// ---- writing ----

void bit_writer::put_code(uint32_t code, uint32_t len)
{
    // put sends the lowest bit first, so the code is mirrored to make its top bit leave first: 110
    // becomes 011.
    uint32_t r = 0;
    for (uint32_t i = 0; i < len; i++)
        r |= ((code >> i) & 1u) << (len - 1 - i);
    put(r, len);
}

void put_fixed_lit(bit_writer &w, uint32_t sym)
{
    // The starting values follow from the fixed lengths: 24 seven-bit codes put the first
    // eight-bit code at 24 * 2 = 0x30, and 152 of those put the first nine-bit one at (48 + 152) *
    // 2 = 0x190.
    if (sym < 144)
        w.put_code(0x30 + sym, 8);
    else if (sym < 256)
        w.put_code(0x190 + sym - 144, 9);
    else if (sym < 280)
        w.put_code(sym - 256, 7);
    else
        w.put_code(0xC0 + sym - 280, 8);
}

void put_fixed_match(bit_writer &w, uint32_t len, uint32_t dist)
{
    const uint32_t lc = tlen_code(len);
    put_fixed_lit(w, lc);
    // Extra bits are plain numbers, so they go through put unmirrored.
    w.put(len - tlen_base[lc - 257], tlen_extra[lc - 257]);
    const uint32_t dc = tdist_code(dist);
    w.put_code(dc, 5);
    w.put(dist - tdist_base[dc], tdist_extra[dc]);
}

void put_dynamic_header(bit_writer &w, bool final, const std::vector<uint8_t> &lit, const std::vector<uint8_t> &dist)
{
    w.put(final ? 1 : 0, 1);
    w.put(2, 2);
    // put does not mask its value, so lit needs 257 to 288 entries; other sizes would spill into
    // the fields that follow.
    w.put(lit.size() - 257, 5);
    w.put(dist.size() - 1, 5);
    w.put(15, 4); // all 19 code-length code lengths
    // Sixteen four-bit codes for symbols 0 to 15 make each symbol's canonical code equal to the
    // symbol, so the lengths below are written as their own codes.
    for (uint8_t s : tcl_order)
        w.put(s < 16 ? 4 : 0, 3);
    for (uint8_t l : lit)
        w.put_code(l, 4);
    for (uint8_t l : dist)
        w.put_code(l, 4);
}

void code_writer::match(uint32_t len, uint32_t d)
{
    // Both symbols need a nonzero length in the given codes; with length 0 put_code would write no
    // bits for them.
    const uint32_t lc = tlen_code(len);
    symbol(lc);
    w.put(len - tlen_base[lc - 257], tlen_extra[lc - 257]);
    const uint32_t dc = tdist_code(d);
    w.put_code(dist[dc], dist_len[dc]);
    w.put(d - tdist_base[dc], tdist_extra[dc]);
}

// ---- reading ----

uint32_t ref_bits::get(uint32_t count)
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

canon_code::canon_code(const std::vector<uint8_t> &lengths)
{
    for (uint8_t l : lengths)
        count[l]++;
    count[0] = 0;
    uint16_t offs[16] = {};
    // offs[l] becomes the index in sym where symbols of length l start. Lengths {2, 1, 0, 2} give
    // sym the order 1, 0, 3.
    for (int l = 1; l < 15; l++)
        offs[l + 1] = offs[l] + count[l];
    sym.resize(lengths.size());
    for (size_t s = 0; s < lengths.size(); s++)
        if (lengths[s])
            sym[offs[lengths[s]]++] = static_cast<uint16_t>(s);
}

int canon_code::decode(ref_bits &in) const
{
    // first is the lowest code of the current length and index its place in sym. With lengths {2,
    // 1, 0, 2}, bits 1, 1 miss at length 1, then code 3 with first 2 and index 1 yields sym[2],
    // symbol 3.
    int code = 0, first = 0, index = 0;
    for (int l = 1; l <= 15; l++) {
        code |= static_cast<int>(in.get(1));
        if (in.overrun)
            return -1;
        const int c = count[l];
        if (code - c < first)
            return sym[index + (code - first)];
        index += c;
        first = (first + c) << 1;
        code <<= 1;
    }
    return -1;
}

namespace {

decoded_header read_header(ref_bits &in)
{
    decoded_header h;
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
        h.cl_lengths[tcl_order[i]] = uint8_t(in.get(3));
    const canon_code clc(h.cl_lengths);
    std::vector<uint8_t> all;
    // Literal and distance lengths form one sequence, so a repeat may cross from one into the
    // other.
    const size_t want = 257 + h.hlit + 1 + h.hdist;
    while (all.size() < want) {
        const int sym = clc.decode(in);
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
    // A repeat can run past the wanted count, which makes the header invalid.
    if (all.size() != want || in.overrun)
        return h;
    h.ll.assign(all.begin(), all.begin() + 257 + h.hlit);
    h.dist.assign(all.begin() + 257 + h.hlit, all.end());
    h.end_bit = in.pos;
    h.ok = true;
    return h;
}

} // namespace

decoded_header decode_block_header(const uint8_t *p, size_t size, size_t start_bit)
{
    ref_bits in{p, size, start_bit};
    return read_header(in);
}

bool read_tokens(const bytes &in, std::vector<token> *toks, bytes *data, const bytes &history,
                 std::vector<block_info> *blocks)
{
    ref_bits br{in.data(), in.size(), 0};
    bytes out = history;
    for (;;) {
        const size_t start = br.pos;
        const uint32_t bfinal = br.get(1);
        const uint32_t btype = br.get(2);
        if (br.overrun)
            return false;
        // The end and token count are filled in after the block decodes; a block that fails keeps
        // zeros there.
        if (blocks)
            blocks->push_back({btype, bfinal != 0, start, 0, toks->size(), 0});
        if (btype == 0) {
            // Stored data starts at the next byte boundary: bit 3 moves to 8, while bit 8 stays.
            br.pos = (br.pos + 7) & ~size_t(7);
            const uint32_t len = br.get(16), nlen = br.get(16);
            if (br.overrun || (len ^ 0xFFFF) != nlen)
                return false;
            for (uint32_t i = 0; i < len; i++) {
                const uint8_t b = static_cast<uint8_t>(br.get(8));
                toks->push_back({uint32_t(out.size() - history.size()), 0, 0, b});
                out.push_back(b);
            }
            if (br.overrun)
                return false;
        } else {
            // read_header reads the three leading bits itself, so the position goes back to the
            // block's start.
            br.pos = start;
            const decoded_header h = read_header(br);
            if (!h.ok)
                return false;
            const canon_code llc(btype == 1 ? fixed_ll_lengths() : h.ll);
            const canon_code dlc(btype == 1 ? fixed_dist_lengths() : h.dist);
            for (;;) {
                const int s = llc.decode(br);
                if (s < 0)
                    return false;
                const uint32_t pos = uint32_t(out.size() - history.size());
                if (s < 256) {
                    toks->push_back({pos, 0, 0, static_cast<uint8_t>(s)});
                    out.push_back(static_cast<uint8_t>(s));
                    continue;
                }
                if (s == 256)
                    break;
                if (s > 285)
                    return false;
                const uint32_t len = tlen_base[s - 257] + br.get(tlen_extra[s - 257]);
                const int ds = dlc.decode(br);
                if (ds < 0 || ds > 29)
                    return false;
                const uint32_t dist = tdist_base[ds] + br.get(tdist_extra[ds]);
                // out begins with the history, so a distance may reach into it but not before it.
                if (dist > out.size() || br.overrun)
                    return false;
                toks->push_back({pos, len, dist, 0});
                // Copying one byte at a time lets a match overlap its own output: distance 1 with
                // length 4 repeats the last byte four times.
                for (uint32_t i = 0; i < len; i++)
                    out.push_back(out[out.size() - dist]);
            }
        }
        if (blocks) {
            blocks->back().end_bit = br.pos;
            blocks->back().tokens = toks->size() - blocks->back().first_token;
        }
        if (bfinal)
            break;
    }
    // data is touched only on success and without the history, whereas toks and blocks keep what
    // was added before a failure.
    data->insert(data->end(), out.begin() + static_cast<ptrdiff_t>(history.size()), out.end());
    return true;
}
