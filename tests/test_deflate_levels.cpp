// SPDX-License-Identifier: MIT
// test_deflate_levels.cpp - the streaming driver at every level, from one
// table of levels and level-buffer sizes: round trips for every wrapper,
// caller-written headers, random slicing of input and output down to one
// byte, one and eight bytes of output per call, sync and full flushes, flushes
// chosen per call, small windows, the empty stream; then what only the block
// pass of levels 1-3 does: the stored fallback byte for byte, the dynamic
// blocks of text, the empty block, and the header staged in the level buffer.
#include <gtest/gtest.h>

#include <string>

#include "tarvo.h"
#include "tarvo_level_buf_structs.h"
#include "test_deflate_util.h"

namespace {

// Every level, and for levels 1-3 both the smallest level buffer (the most
// block closes) and the tool's.
struct level_case {
    uint32_t level;
    uint32_t buf_size; // 0 at level 0
};

std::vector<level_case> level_cases()
{
    std::vector<level_case> v = {{0, 0}};
    for (uint32_t level = 1; level <= 3; level++) {
        v.push_back({level, min_level_buf_size(level)});
        v.push_back({level, tool_level_buf_size(level)});
    }
    return v;
}

std::string describe(const level_case &lc)
{
    return "level " + std::to_string(lc.level) + (lc.level ? " level_buf " + std::to_string(lc.buf_size) : "");
}

deflate_cfg cfg_of(const level_case &lc, uint16_t wrapper = WRAPPER_DEFLATE, uint16_t hist_bits = 0)
{
    deflate_cfg cfg;
    cfg.level = lc.level;
    cfg.level_buf_size = lc.buf_size;
    cfg.wrapper = wrapper;
    cfg.hist_bits = hist_bits;
    return cfg;
}

constexpr uint16_t main_wrappers[] = {WRAPPER_DEFLATE, WRAPPER_GZIP, WRAPPER_ZLIB};

std::vector<std::pair<const char *, bytes>> level_inputs()
{
    bytes big = text_bytes(3 * 1024 * 1024 + 777, 61);
    const bytes noise = random_bytes(300000, 62);
    big.insert(big.begin() + 1048000, noise.begin(), noise.end());
    return {
        {"empty", {}},
        {"one byte", {0x42}},
        {"text", text_bytes(200000, 63)},
        {"binary", binary_bytes(200000, 64)},
        {"random", random_bytes(150000, 65)},
        {"10000 equal bytes", bytes(10000, 'z')},
        {"over 3 MiB", big},
    };
}

// ---- every level ----

TEST(LevelsStream, RoundTripsEveryWrapperAndBufferSize)
{
    // Calls of up to 1 MiB: every input but the largest goes in one call.
    // An unknown wrapper value (7) writes raw DEFLATE.
    slicing mib;
    mib.max_in = 1 << 20;
    mib.max_out = 1 << 20;
    const auto inputs = level_inputs();
    for (const level_case &lc : level_cases()) {
        for (uint16_t w : {uint16_t{WRAPPER_DEFLATE}, uint16_t{WRAPPER_GZIP}, uint16_t{WRAPPER_ZLIB}, uint16_t{7}}) {
            for (const auto &[name, data] : inputs) {
                if (data.size() > 1000000 && w != WRAPPER_GZIP && w != WRAPPER_ZLIB)
                    continue; // the large input with two wrappers is enough
                SCOPED_TRACE(testing::Message() << describe(lc) << " wrapper " << w << " " << name);
                const bytes out = deflate_all(cfg_of(lc, w), data, mib);
                bytes back;
                ASSERT_TRUE(zlib_decode(out, zwrap_of(w), &back));
                EXPECT_TRUE(back == data);
                if (name == std::string("text") && lc.level > 0) {
                    EXPECT_LT(out.size(), data.size() / 2);
                }
                if (data.size() > 1000000) {
                    EXPECT_LT(out.size(), data.size());
                }
            }
        }
    }
}

TEST(LevelsStream, CallerWrittenHeadersWithTrailerOnlyWrappers)
{
    const bytes data = text_bytes(50000, 3);
    for (const level_case &lc : level_cases()) {
        for (uint16_t w : {uint16_t{WRAPPER_GZIP_NO_HDR}, uint16_t{WRAPPER_ZLIB_NO_HDR}}) {
            SCOPED_TRACE(testing::Message() << describe(lc) << " wrapper " << w);
            test_stream ts(cfg_of(lc, w));
            bytes hdr(32);
            ts->next_out = hdr.data();
            ts->avail_out = 32;
            if (w == WRAPPER_GZIP_NO_HDR) {
                vexa_gzip_header h;
                vexa_gzip_header_init(&h);
                ASSERT_EQ(vexa_write_gzip_header(ts.get(), &h), 0u);
            } else {
                vexa_zlib_header h;
                vexa_zlib_header_init(&h);
                h.info = 7;
                ASSERT_EQ(vexa_write_zlib_header(ts.get(), &h), 0u);
            }
            hdr.resize(ts->total_out);
            bytes out = hdr;
            ASSERT_TRUE(deflate_sliced(ts.get(), data, {}, &out));
            bytes back;
            ASSERT_TRUE(zlib_decode(out, zwrap_of(w), &back));
            EXPECT_EQ(back, data);
        }
    }
}

TEST(LevelsStream, RandomSlicingOfInputAndOutput)
{
    // Each slicing runs `runs` times per level case, run i with wrapper
    // i mod 3, so every wrapper meets every slicing at every level. The
    // 40000 bytes given 3 at a time pass level 0's 32 KiB gathering.
    struct s_case {
        const char *name;
        bytes data;
        uint32_t max_in, max_out;
        int runs;
    };
    const s_case cases[] = {
        {"text, up to 1 MiB calls", text_bytes(700000, 71), 1 << 20, 1 << 20, 3},
        {"binary, up to 64 KiB calls", binary_bytes(300000, 72), 1 << 16, 1 << 16, 4},
        {"random, 64-byte output", random_bytes(60000, 23), 1 << 17, 64, 3},
        {"random, small output", random_bytes(150000, 73), 1 << 18, 512, 3},
        {"text, output of up to 7 bytes", text_bytes(20000, 24), 4096, 7, 3},
        {"text, output of up to 9 bytes", text_bytes(30000, 74), 4096, 9, 3},
        {"runs, input of up to 3 bytes", bytes(40000, 0), 3, 1 << 12, 3},
        {"text, input of up to 5 bytes", text_bytes(20000, 75), 5, 1 << 12, 3},
    };
    for (const level_case &lc : level_cases()) {
        for (const auto &c : cases) {
            for (int run = 0; run < c.runs; run++) {
                const uint16_t w = main_wrappers[run % 3];
                SCOPED_TRACE(testing::Message() << describe(lc) << ", " << c.name << ", run " << run << ", wrapper "
                                                << w);
                slicing sl;
                sl.random = true;
                sl.max_in = c.max_in;
                sl.max_out = c.max_out;
                sl.seed = static_cast<uint64_t>(run + 1) * 1000 + lc.level * 10 + w;
                const bytes out = deflate_all(cfg_of(lc, w), c.data, sl);
                bytes back;
                ASSERT_TRUE(zlib_decode(out, zwrap_of(w), &back)) << "seed " << sl.seed;
                EXPECT_TRUE(back == c.data) << "seed " << sl.seed;
            }
        }
    }
}

TEST(LevelsStream, OneOrEightBytesOfOutputPerCallGiveTheSameStream)
{
    // One byte of output per call walks the header, the shadow states and
    // the trailer a byte at a time; eight-byte windows with all input in one
    // call walk the block header. Either way the bytes are those of a run
    // with ample output and the same input slices.
    const bytes data = text_bytes(4000, 76);
    for (const level_case &lc : level_cases()) {
        for (uint16_t w : main_wrappers) {
            for (const auto &[max_out, max_in] : {std::pair{1u, 500u}, {8u, 1u << 30}}) {
                SCOPED_TRACE(testing::Message() << describe(lc) << " wrapper " << w << " output " << max_out);
                slicing small;
                small.max_out = max_out;
                small.max_in = max_in;
                const bytes out = deflate_all(cfg_of(lc, w), data, small);
                bytes back;
                ASSERT_TRUE(zlib_decode(out, zwrap_of(w), &back));
                EXPECT_EQ(back, data);
                slicing ample;
                ample.max_in = max_in;
                EXPECT_TRUE(out == deflate_all(cfg_of(lc, w), data, ample));
            }
        }
    }
}

TEST(LevelsStream, SyncAndFullFlushes)
{
    const bytes a = text_bytes(90000, 77);
    const bytes b(a.begin() + 1000, a.begin() + 40000); // would match a everywhere
    const bytes r = random_bytes(70000, 78);
    for (const level_case &lc : level_cases()) {
        for (const bytes *first : {&a, &r}) {
            SCOPED_TRACE(testing::Message() << describe(lc) << (first == &r ? " random" : " text"));
            // Sync: everything so far decodes, and the stream goes on.
            {
                test_stream ts(cfg_of(lc));
                bytes out, back;
                ASSERT_TRUE(deflate_sliced(ts.get(), *first, {}, &out, FLUSH_SYNC, false));
                EXPECT_TRUE(ends_with_sync_marker(out));
                EXPECT_EQ(ts->internal_state.state, ZSTATE_NEW_HDR);
                ASSERT_TRUE(zlib_decode_partial_raw(out, &back));
                EXPECT_TRUE(back == *first);
                ASSERT_TRUE(deflate_sliced(ts.get(), b, {}, &out));
                bytes joined = *first;
                joined.insert(joined.end(), b.begin(), b.end());
                ASSERT_TRUE(zlib_decode(out, zwrap::raw, &back));
                EXPECT_TRUE(back == joined);
            }
            // Full: no match reaches back across the flush, so the part
            // after it decodes on its own.
            for (uint32_t max : {0u, 3000u, 20000u}) {
                SCOPED_TRACE(testing::Message() << "slices of up to " << max);
                test_stream ts(cfg_of(lc));
                bytes out, back;
                slicing sl;
                sl.random = max != 0;
                sl.max_in = max ? max : sl.max_in;
                sl.max_out = max ? max : sl.max_out;
                sl.seed = lc.level + max;
                ASSERT_TRUE(deflate_sliced(ts.get(), *first, sl, &out, FLUSH_FULL, false));
                ASSERT_TRUE(ends_with_sync_marker(out));
                EXPECT_EQ(ts->internal_state.has_hist, HIST_NONE);
                const size_t cut = out.size();
                ASSERT_TRUE(deflate_sliced(ts.get(), b, sl, &out));
                ASSERT_TRUE(zlib_decode(bytes(out.begin() + static_cast<ptrdiff_t>(cut), out.end()), zwrap::raw,
                                        &back))
                    << "the part after the flush refers back";
                EXPECT_TRUE(back == b);
            }
        }
    }
}

TEST(LevelsStream, FlushesChosenAtRandomPerCall)
{
    // Any mix of flush requests between calls, with random slices, still
    // gives one stream that decodes to the input.
    bytes data = text_bytes(120000, 85);
    const bytes noise = random_bytes(40000, 86);
    data.insert(data.begin() + 50000, noise.begin(), noise.end());
    for (const level_case &lc : level_cases()) {
        for (uint64_t seed = 1; seed <= 3; seed++) {
            SCOPED_TRACE(testing::Message() << describe(lc) << " seed " << seed);
            test_stream ts(cfg_of(lc, WRAPPER_ZLIB));
            test_rng rng(seed * 7 + lc.level);
            bytes out;
            size_t pos = 0;
            for (int calls = 0; ts->internal_state.state != ZSTATE_END; calls++) {
                ASSERT_LT(calls, 200000);
                const uint32_t n_in = static_cast<uint32_t>(std::min<size_t>(data.size() - pos, slice_size(rng, 1 << 15)));
                const uint32_t n_out = slice_size(rng, seed == 3 ? 64 : 1 << 14);
                bytes ibuf(data.begin() + static_cast<ptrdiff_t>(pos), data.begin() + static_cast<ptrdiff_t>(pos + n_in));
                bytes obuf(n_out);
                ts->next_in = ibuf.data();
                ts->avail_in = n_in;
                ts->next_out = obuf.data();
                ts->avail_out = n_out;
                ts->flush = static_cast<uint16_t>(rng.range(0, 2));
                ts->end_of_stream = pos + n_in == data.size();
                ASSERT_EQ(vexa_deflate(ts.get()), DEFLATE_OK);
                pos += n_in - ts->avail_in;
                out.insert(out.end(), obuf.begin(), obuf.begin() + (n_out - ts->avail_out));
                ASSERT_EQ(ts->total_in, pos);
                ASSERT_EQ(ts->total_out, out.size());
            }
            bytes back;
            ASSERT_TRUE(zlib_decode(out, zwrap::zlib, &back));
            EXPECT_TRUE(back == data);
        }
    }
}

TEST(LevelsStream, SmallWindowsKeepEveryDistanceInside)
{
    // Repeats at distances 300, 1500, 5000 and 20000, then text with noise.
    bytes data = random_bytes(2000, 51);
    for (size_t dist : {300u, 1500u, 5000u, 20000u}) {
        const bytes chunk(data.end() - static_cast<ptrdiff_t>(std::min(dist, data.size())), data.end());
        bytes filler = random_bytes(dist > chunk.size() ? dist - chunk.size() : 0, dist);
        data.insert(data.end(), filler.begin(), filler.end());
        data.insert(data.end(), chunk.begin(), chunk.begin() + std::min<size_t>(chunk.size(), 600));
    }
    bytes text = text_bytes(30000, 79);
    const bytes noise = random_bytes(3000, 80);
    for (size_t at : {size_t{700}, size_t{2500}, size_t{9000}})
        text.insert(text.begin() + static_cast<ptrdiff_t>(at), noise.begin(), noise.begin() + 400);
    data.insert(data.end(), text.begin(), text.end());
    for (const level_case &lc : level_cases()) {
        for (uint16_t bits : {9, 10, 11, 12, 15}) {
            SCOPED_TRACE(testing::Message() << describe(lc) << " hist_bits " << bits);
            slicing sl;
            sl.random = true;
            sl.max_in = 5000;
            sl.seed = bits + lc.level;
            bytes back;
            ASSERT_TRUE(decodes_within_window(deflate_all(cfg_of(lc, WRAPPER_DEFLATE, bits), data, sl), bits, &back));
            EXPECT_TRUE(back == data);
        }
        // A window too small for zlib's check still decodes with the full window.
        bytes back;
        ASSERT_TRUE(zlib_decode(deflate_all(cfg_of(lc, WRAPPER_DEFLATE, 4), data), zwrap::raw, &back));
        EXPECT_TRUE(back == data) << describe(lc);
    }
}

TEST(LevelsStream, HistBitsAboveFifteenIsTheFullWindow)
{
    const bytes data = text_bytes(10000, 53);
    for (const level_case &lc : level_cases()) {
        SCOPED_TRACE(describe(lc));
        test_stream ts(cfg_of(lc, WRAPPER_DEFLATE, 16));
        bytes out;
        ASSERT_TRUE(deflate_sliced(ts.get(), data, {}, &out));
        EXPECT_EQ(ts->hist_bits, 15);
        EXPECT_EQ(ts->internal_state.dist_mask, 32767u);
        EXPECT_TRUE(out == deflate_all(cfg_of(lc), data));
    }
}

TEST(LevelsStream, EmptyInputWithEndGivesACompleteStream)
{
    for (const level_case &lc : level_cases()) {
        SCOPED_TRACE(describe(lc));
        test_stream ts(cfg_of(lc, WRAPPER_GZIP));
        bytes out(512);
        ts->next_out = out.data();
        ts->avail_out = 512;
        ts->end_of_stream = 1;
        ASSERT_EQ(vexa_deflate(ts.get()), DEFLATE_OK);
        EXPECT_EQ(ts->internal_state.state, ZSTATE_END);
        const uint32_t n = ts->total_out;
        // Further calls produce nothing.
        ASSERT_EQ(vexa_deflate(ts.get()), DEFLATE_OK);
        EXPECT_EQ(ts->total_out, n);
        out.resize(n);
        bytes back{1};
        ASSERT_TRUE(zlib_decode(out, zwrap::gzip, &back));
        EXPECT_TRUE(back.empty());
    }
}

// ---- the block pass of levels 1-3 ----

TEST(BlockPass, RandomDataBecomesStoredBlocksOfTheInput)
{
    const bytes data = random_bytes(400000, 81);
    for (uint32_t level = 1; level <= 3; level++) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        deflate_cfg cfg;
        cfg.level = level;
        const bytes out = deflate_all(cfg, data);
        std::vector<stored_block> blocks;
        ASSERT_TRUE(parse_stored_blocks(out, &blocks));
        bytes joined;
        for (const auto &blk : blocks) {
            EXPECT_LE(blk.payload.size(), 65535u);
            joined.insert(joined.end(), blk.payload.begin(), blk.payload.end());
        }
        EXPECT_TRUE(joined == data);
        EXPECT_TRUE(blocks.back().final_block);
    }
}

TEST(BlockPass, TextBecomesDynamicBlocks)
{
    const bytes data = text_bytes(60000, 82);
    for (uint32_t level = 1; level <= 3; level++) {
        deflate_cfg cfg;
        cfg.level = level;
        const bytes out = deflate_all(cfg, data);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ((out[0] >> 1) & 3, 2) << "level " << level;
        EXPECT_LT(out.size(), data.size() + 5);
    }
}

TEST(BlockPass, EmptyInputIsTheFixedEmptyBlock)
{
    for (uint32_t level = 1; level <= 3; level++) {
        deflate_cfg cfg;
        cfg.level = level;
        EXPECT_EQ(deflate_all(cfg, {}), (bytes{0x03, 0x00})) << "level " << level;
        cfg.wrapper = WRAPPER_ZLIB;
        EXPECT_EQ(deflate_all(cfg, {}), (bytes{0x78, 0x5e, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01})) << "level " << level;
    }
}

TEST(BlockPass, GzipHeaderWrittenInOnePieceRenamesTheWrapper)
{
    const bytes data = text_bytes(5000, 83);
    for (uint32_t level = 1; level <= 3; level++) {
        deflate_cfg cfg;
        cfg.level = level;
        cfg.wrapper = WRAPPER_GZIP;
        test_stream ts(cfg);
        bytes out;
        ASSERT_TRUE(deflate_sliced(ts.get(), data, {}, &out));
        EXPECT_EQ(ts->gzip_flag, WRAPPER_GZIP_NO_HDR);
        EXPECT_EQ(bytes(out.begin(), out.begin() + 10), (bytes{0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff}));
    }
}

TEST(BlockPass, HeaderStagedInTheLevelBufferGivesTheSameStream)
{
    // All input in the first call, so the records are the same however the
    // output is sliced; with 327 free bytes or fewer when the block closes
    // its header is built in the level buffer and delivered over the calls.
    const bytes data = text_bytes(20000, 84);
    for (uint32_t level = 1; level <= 3; level++) {
        for (uint16_t w : {uint16_t{WRAPPER_DEFLATE}, uint16_t{WRAPPER_GZIP}}) {
            deflate_cfg cfg;
            cfg.level = level;
            cfg.wrapper = w;
            const bytes ample = deflate_all(cfg, data);
            for (uint32_t room : {300u, 40u}) {
                SCOPED_TRACE(testing::Message() << "level " << level << " wrapper " << w << " room " << room);
                slicing small;
                small.max_out = room;
                test_stream ts(cfg);
                bytes staged;
                ASSERT_TRUE(deflate_sliced(ts.get(), data, small, &staged));
                EXPECT_TRUE(staged == ample);
                EXPECT_EQ(ts->gzip_flag, w) << "a staged header leaves the wrapper as it was";
                const level_buf *lb = reinterpret_cast<const level_buf *>(ts->level_buf);
                EXPECT_GT(lb->deflate_hdr_count * 8 + lb->deflate_hdr_extra_bits, 3u);
            }
        }
    }
}

} // namespace
