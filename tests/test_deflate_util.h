// SPDX-License-Identifier: MIT
// test_deflate_util.h - drivers shared by the deflate tests: a stream set up
// for a level and wrapper, and a compressor that feeds vexa_deflate random
// slices of input and output (fresh, exactly sized buffers per call, so the
// sanitizers see any access outside the window), checking the counters after
// every call.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tarvo_lib.h"
#include "test_support.h"
#include "test_support_deflate.h"

// The level buffer sizes the tool uses.
inline uint32_t tool_level_buf_size(uint32_t level)
{
    static const uint32_t sizes[4] = {0, 282624, 331776, 348160};
    return sizes[level];
}

inline uint32_t min_level_buf_size(uint32_t level)
{
    static const uint32_t sizes[4] = {0, VEXA_DEF_LVL1_MIN, VEXA_DEF_LVL2_MIN, VEXA_DEF_LVL3_MIN};
    return sizes[level];
}

struct deflate_cfg {
    uint32_t level = 0;
    uint16_t wrapper = WRAPPER_DEFLATE;
    uint16_t hist_bits = 0;
    uint32_t level_buf_size = 0; // 0: the tool's size for the level
};

inline zwrap zwrap_of(uint16_t wrapper)
{
    switch (wrapper) {
    case WRAPPER_GZIP: case WRAPPER_GZIP_NO_HDR: return zwrap::gzip;
    case WRAPPER_ZLIB: case WRAPPER_ZLIB_NO_HDR: return zwrap::zlib;
    default: return zwrap::raw;
    }
}

// A stream record with its level buffer (the record is large: keep it on the heap).
struct test_stream {
    std::unique_ptr<vexa_zstream> s{new vexa_zstream()};
    bytes level_buf;

    explicit test_stream(const deflate_cfg &cfg = {})
    {
        vexa_deflate_init(s.get());
        s->level = cfg.level;
        s->gzip_flag = cfg.wrapper;
        s->hist_bits = cfg.hist_bits;
        if (cfg.level > 0) {
            level_buf.resize(cfg.level_buf_size ? cfg.level_buf_size : tool_level_buf_size(cfg.level));
            s->level_buf = level_buf.data();
            s->level_buf_size = static_cast<uint32_t>(level_buf.size());
        }
    }
    vexa_zstream *operator->() { return s.get(); }
    vexa_zstream *get() { return s.get(); }
};

// Slice sizes: log-uniform from 1 to max, so tiny and huge calls both occur.
inline uint32_t slice_size(test_rng &rng, uint32_t max)
{
    uint32_t bits = 0;
    while ((1u << bits) < max)
        bits++;
    const uint32_t top = 1u << rng.range(0, bits);
    return static_cast<uint32_t>(std::min<uint64_t>(rng.range(1, top), max));
}

struct slicing {
    uint32_t max_in = 1u << 30;   // at most this much input per call
    uint32_t max_out = 1u << 30;  // at most this much output space per call
    bool random = false;          // random sizes in [1, max] instead of max
    uint64_t seed = 1;
};

// Compresses `in` with repeated vexa_deflate calls; end_of_stream is set with
// the call that hands over the last input byte. Appends to *out. After every
// call total_in and total_out must equal what the caller saw consumed and
// produced. Returns false (with a gtest failure) when the stream stalls.
inline bool deflate_sliced(vexa_zstream *s, const bytes &in, const slicing &sl, bytes *out,
                           uint16_t flush = FLUSH_NONE, bool end = true)
{
    test_rng rng(sl.seed);
    size_t pos = 0;
    const uint32_t total_in0 = s->total_in, total_out0 = s->total_out;
    const size_t out0 = out->size();
    int idle = 0;
    while (true) {
        const size_t left = in.size() - pos;
        uint32_t n_in = static_cast<uint32_t>(std::min<size_t>(left, sl.max_in));
        // Without a limit, room for the input stored plus headers (more in
        // later calls if needed): a huge buffer per call only costs time.
        const uint32_t out_cap = static_cast<uint32_t>(std::min<uint64_t>(sl.max_out, left + left / 16 + 4096));
        uint32_t n_out = out_cap;
        if (sl.random) {
            if (n_in > 0)
                n_in = std::min(n_in, slice_size(rng, sl.max_in));
            n_out = std::min(out_cap, slice_size(rng, sl.max_out));
        }
        bytes ibuf(in.begin() + static_cast<ptrdiff_t>(pos), in.begin() + static_cast<ptrdiff_t>(pos + n_in));
        bytes obuf(n_out);
        s->next_in = ibuf.empty() ? nullptr : ibuf.data();
        s->avail_in = n_in;
        s->next_out = obuf.data();
        s->avail_out = n_out;
        s->end_of_stream = end && pos + n_in == in.size();
        s->flush = flush;
        const int ret = vexa_deflate(s);
        EXPECT_EQ(ret, DEFLATE_OK);
        if (ret != DEFLATE_OK)
            return false;
        const uint32_t used_in = n_in - s->avail_in;
        const uint32_t used_out = n_out - s->avail_out;
        EXPECT_EQ(s->next_in, (ibuf.empty() ? nullptr : ibuf.data()) + used_in);
        EXPECT_EQ(s->next_out, obuf.data() + used_out);
        pos += used_in;
        out->insert(out->end(), obuf.begin(), obuf.begin() + used_out);
        EXPECT_EQ(s->total_in - total_in0, pos) << "seed " << sl.seed;
        EXPECT_EQ(s->total_out - total_out0, out->size() - out0) << "seed " << sl.seed;
        if (s->total_in - total_in0 != pos || s->total_out - total_out0 != out->size() - out0)
            return false;
        const uint32_t state = s->internal_state.state;
        if (end && state == ZSTATE_END && pos == in.size())
            return true;
        // Without the end, stop once all input is in and the flush is out
        // (another call would add another empty flushed block).
        if (!end && pos == in.size() &&
            (flush == FLUSH_NONE || (state == ZSTATE_NEW_HDR &&
                                     s->internal_state.tmp_out_start == s->internal_state.tmp_out_end)))
            return true;
        idle = (used_in == 0 && used_out == 0) ? idle + 1 : 0;
        if (idle > 64) {
            ADD_FAILURE() << "stream stalled at input " << pos << " state " << state << " seed " << sl.seed;
            return false;
        }
    }
}

inline bytes deflate_all(const deflate_cfg &cfg, const bytes &in, const slicing &sl = {})
{
    test_stream ts(cfg);
    bytes out;
    deflate_sliced(ts.get(), in, sl, &out);
    return out;
}

// A sync or full flush ends with an empty stored block: 00 00 FF FF.
inline bool ends_with_sync_marker(const bytes &b)
{
    return b.size() >= 4 && b[b.size() - 4] == 0 && b[b.size() - 3] == 0 && b[b.size() - 2] == 0xff &&
           b[b.size() - 1] == 0xff;
}

// Reads a raw DEFLATE stream that must consist of stored blocks only and
// end with its final block. Returns the payloads in order; false on any other
// block type or bytes after the final block.
struct stored_block {
    bool final_block;
    bytes payload;
};
inline bool parse_stored_blocks(const bytes &raw, std::vector<stored_block> *blocks)
{
    std::vector<token> toks;
    std::vector<block_info> info;
    bytes data;
    blocks->clear();
    if (!read_tokens(raw, &toks, &data, {}, &info) || (info.back().end_bit + 7) / 8 != raw.size())
        return false;
    for (const block_info &b : info) {
        if (b.btype != 0)
            return false;
        stored_block sb{b.final_block, {}};
        for (size_t i = b.first_token; i < b.first_token + b.tokens; i++)
            sb.payload.push_back(toks[i].lit);
        blocks->push_back(sb);
    }
    return true;
}
