// test_finders_util.h - helpers of the match-finder tests: an independent,
// plain DEFLATE token reader (so the finders' decisions can be checked one
// literal or match at a time, not only by round trip), and the replay of
// intermediate records against the input.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cpu_dispatch.h"
#include "huffman.h"
#include "tarvo_base.h"
#include "tarvo_level_buf_structs.h"
#include "tarvo_lib.h"
#include "test_support.h"

// One decoded symbol: a literal (len 0) or a match; pos is its stream offset.
struct token {
    uint32_t pos;
    uint32_t len;
    uint32_t dist;
    uint8_t lit;
};

// ---- token reader (canonical decoding in the manner of RFC 1951's text) ----

struct bit_reader {
    const bytes &in;
    size_t bit = 0;
    bool overrun = false;
    uint32_t get(uint32_t n)
    {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; i++, bit++) {
            if (bit / 8 >= in.size()) {
                overrun = true;
                return 0;
            }
            v |= uint32_t((in[bit / 8] >> (bit % 8)) & 1) << i;
        }
        return v;
    }
};

struct canon_code {
    uint16_t count[16] = {};
    std::vector<uint16_t> sym;
    explicit canon_code(const std::vector<uint8_t> &lengths)
    {
        for (uint8_t l : lengths)
            count[l]++;
        count[0] = 0;
        uint16_t offs[16] = {};
        for (int l = 1; l < 15; l++)
            offs[l + 1] = offs[l] + count[l];
        sym.resize(lengths.size());
        for (size_t s = 0; s < lengths.size(); s++)
            if (lengths[s])
                sym[offs[lengths[s]]++] = static_cast<uint16_t>(s);
    }
    int decode(bit_reader &br) const
    {
        int code = 0, first = 0, index = 0;
        for (int l = 1; l <= 15; l++) {
            code |= static_cast<int>(br.get(1));
            if (br.overrun)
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
};

// The CRC-32C forms of the level 0-2 kernels, by the feature set that names
// them.
inline const std::vector<cpu_features> crc_forms = {CPU_PORTABLE, CPU_SSE42, CPU_SSE42_BMI2};
inline const char *form_name(const cpu_features &f)
{
    return f == CPU_PORTABLE ? "portable" : f == CPU_SSE42 ? "sse42" : f == CPU_SSE42_BMI2 ? "sse42_bmi2" : "avx2";
}

inline void skip_forms(const std::string &missing)
{
    GTEST_SKIP() << "forms not offered by this processor (or TARVO_CPU_FEATURES): " << missing;
}

// The forms of want that can run here. A test comparing forms goes on with
// them and, where some are missing, ends as skipped, naming those.
inline std::vector<cpu_features> forms_here(const std::vector<cpu_features> &want)
{
    std::vector<cpu_features> here;
    std::string missing;
    for (const cpu_features &f : want) {
        if (cpu_has(f))
            here.push_back(f);
        else
            missing += (missing.empty() ? "" : ", ") + std::string(form_name(f));
    }
    if (!missing.empty())
        skip_forms(missing);
    return here;
}

inline const uint16_t tlen_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline const uint8_t tlen_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline const uint16_t tdist_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                        33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline const uint8_t tdist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Reads fixed and dynamic blocks (and empty stored blocks) up to the final
// block; the tokens and the decoded data are appended. False on any error.
inline bool read_tokens(const bytes &in, std::vector<token> *toks, bytes *data,
                        const bytes &history = {})
{
    bit_reader br{in};
    bytes out = history;
    for (;;) {
        const uint32_t bfinal = br.get(1);
        const uint32_t btype = br.get(2);
        if (br.overrun)
            return false;
        std::vector<uint8_t> ll, dl;
        if (btype == 0) {
            br.bit = (br.bit + 7) & ~size_t(7);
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
            if (btype == 1) {
                for (int i = 0; i < 288; i++)
                    ll.push_back(i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8);
                dl.assign(30, 5);
            } else if (btype == 2) {
                static const uint8_t order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                  11, 4,  12, 3, 13, 2, 14, 1, 15};
                const uint32_t hlit = br.get(5) + 257, hdist = br.get(5) + 1, hclen = br.get(4) + 4;
                std::vector<uint8_t> cl(19, 0);
                for (uint32_t i = 0; i < hclen; i++)
                    cl[order[i]] = static_cast<uint8_t>(br.get(3));
                canon_code clc(cl);
                std::vector<uint8_t> lens;
                while (lens.size() < hlit + hdist) {
                    const int s = clc.decode(br);
                    if (s < 0)
                        return false;
                    if (s < 16) {
                        lens.push_back(static_cast<uint8_t>(s));
                    } else {
                        const uint8_t prev = s == 16 && !lens.empty() ? lens.back() : 0;
                        const uint32_t n = s == 16 ? 3 + br.get(2) : s == 17 ? 3 + br.get(3) : 11 + br.get(7);
                        lens.insert(lens.end(), n, prev);
                    }
                }
                ll.assign(lens.begin(), lens.begin() + hlit);
                dl.assign(lens.begin() + hlit, lens.begin() + hlit + hdist);
            } else {
                return false;
            }
            canon_code llc(ll), dlc(dl);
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
                if (dist > out.size() || br.overrun)
                    return false;
                toks->push_back({pos, len, dist, 0});
                for (uint32_t i = 0; i < len; i++)
                    out.push_back(out[out.size() - dist]);
            }
        }
        if (bfinal)
            break;
    }
    data->insert(data->end(), out.begin() + history.size(), out.end());
    return true;
}

// ---- records ----

// Expands records against the data they came from, starting at offset pos
// (which may have history before it); appends the bytes and returns false
// on a record that does not describe valid data.
inline bool replay_records(const deflate_icf *rec, size_t n, const uint8_t *base, size_t pos,
                           bytes *out, std::string *why)
{
    for (size_t i = 0; i < n; i++) {
        const uint32_t ll = rec[i].lit_len, ld = rec[i].lit_dist, de = rec[i].dist_extra;
        if (ll < 256) {
            out->push_back(static_cast<uint8_t>(ll));
            pos++;
            if (ld >= 31) {
                if (ld > 286) {
                    *why = "bad second literal at record " + std::to_string(i);
                    return false;
                }
                out->push_back(static_cast<uint8_t>(ld - 31));
                pos++;
            } else if (ld != 30 || de != 0) {
                *why = "literal with a distance at record " + std::to_string(i);
                return false;
            }
            continue;
        }
        if (ll == 256 || ll > 512 || ld > 29 || de >= (1u << tdist_extra[ld])) {
            *why = "bad match record " + std::to_string(i);
            return false;
        }
        const uint32_t len = ll - 254, dist = tdist_base[ld] + de;
        if (dist > pos) {
            *why = "distance before the data at record " + std::to_string(i);
            return false;
        }
        for (uint32_t k = 0; k < len; k++)
            out->push_back(base[pos - dist + k]);
        pos += len;
    }
    return true;
}

// Counts what the records say, as the histogram must.
inline void count_records(const deflate_icf *rec, size_t n, vexa_mod_hist *h)
{
    std::memset(h, 0, sizeof *h);
    for (size_t i = 0; i < n; i++) {
        const uint32_t ll = rec[i].lit_len, ld = rec[i].lit_dist;
        h->ll_hist[ll]++;
        if (ll < 256 && ld >= 31)
            h->ll_hist[ld - 31]++;
        else if (ll > 256)
            h->d_hist[ld]++;
    }
}

// ---- decoded streams ----

// The entry of a decoded list (tokens or records, each with a `pos`) that
// starts at stream position pos, or null.
template <class T> const T *entry_at(const std::vector<T> &v, uint32_t pos)
{
    for (const auto &e : v)
        if (e.pos == pos)
            return &e;
    return nullptr;
}

// ---- hash tables ----

// A finder's hash table of `entries` slots after calls that started at
// stream position pos0 and took done bytes of d: every entry other than pos0
// (the reset value, and the lone first literal) names a position below done
// whose 4 bytes hash to the entry's slot. *entered counts those entries.
inline void expect_table_holds_positions(const uint16_t *table, uint32_t entries, uint32_t pos0, uint32_t done,
                                         const bytes &d, uint32_t *entered)
{
    *entered = 0;
    for (uint32_t h = 0; h < entries; h++) {
        const uint32_t at = static_cast<uint16_t>(table[h] - pos0);
        if (at == 0)
            continue;
        ASSERT_LT(at, done) << "slot " << h;
        EXPECT_EQ(compute_hash_crc(load_le_u32(d.data() + at)) & (entries - 1), h) << "slot " << h;
        ++*entered;
    }
}
