// test_deflate_levels.cpp - the block pass of levels 1-3 through the
// streaming driver: round trips for every wrapper and level-buffer size,
// random slicing, flushes, the stored fallback byte for byte, the dynamic
// blocks of text, the empty block, and the header staged in the level buffer.
#include <gtest/gtest.h>

#include "tarvo.h"
#include "tarvo_level_buf_structs.h"
#include "test_deflate_util.h"

namespace {

std::vector<std::pair<const char *, bytes>> level_inputs()
{
    bytes big = text_bytes(3 * 1024 * 1024 + 777, 61);
    const bytes noise = random_bytes(200000, 62);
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

TEST(LevelsStream, RoundTripsEveryWrapperAndBufferSize)
{
    slicing mib;
    mib.max_in = 1 << 20;
    mib.max_out = 1 << 20;
    for (uint32_t level = 1; level <= 3; level++) {
        for (uint32_t buf_size : {min_level_buf_size(level), tool_level_buf_size(level)}) {
            for (uint16_t w : {uint16_t{WRAPPER_DEFLATE}, uint16_t{WRAPPER_GZIP}, uint16_t{WRAPPER_ZLIB}}) {
                for (const auto &[name, data] : level_inputs()) {
                    if (data.size() > 1000000 && w != WRAPPER_GZIP)
                        continue; // the large input once per level and size is enough
                    SCOPED_TRACE(testing::Message() << "level " << level << " level_buf " << buf_size
                                                    << " wrapper " << w << " " << name);
                    deflate_cfg cfg;
                    cfg.level = level;
                    cfg.wrapper = w;
                    cfg.level_buf_size = buf_size;
                    const bytes out = deflate_all(cfg, data, mib);
                    bytes back;
                    ASSERT_TRUE(zlib_decode(out, zwrap_of(w), &back));
                    EXPECT_TRUE(back == data);
                    if (name == std::string("text")) {
                        EXPECT_LT(out.size(), data.size() / 2);
                    }
                }
            }
        }
    }
}

TEST(LevelsStream, RandomSlicingOfInputAndOutput)
{
    struct s_case {
        const char *name;
        bytes data;
        uint32_t max_in, max_out;
    };
    const s_case cases[] = {
        {"text, up to 1 MiB calls", text_bytes(700000, 71), 1 << 20, 1 << 20},
        {"binary, up to 64 KiB calls", binary_bytes(300000, 72), 1 << 16, 1 << 16},
        {"random, small output", random_bytes(150000, 73), 1 << 18, 512},
        {"text, tiny output", text_bytes(30000, 74), 4096, 9},
        {"text, tiny input", text_bytes(20000, 75), 5, 1 << 12},
    };
    for (uint32_t level = 1; level <= 3; level++) {
        for (const auto &c : cases) {
            for (uint64_t seed = 1; seed <= 2; seed++) {
                const uint16_t w = seed == 1 ? WRAPPER_GZIP : WRAPPER_ZLIB;
                SCOPED_TRACE(testing::Message() << "level " << level << " " << c.name << " seed " << seed);
                deflate_cfg cfg;
                cfg.level = level;
                cfg.wrapper = w;
                cfg.level_buf_size = seed == 1 ? min_level_buf_size(level) : 0;
                slicing sl;
                sl.random = true;
                sl.max_in = c.max_in;
                sl.max_out = c.max_out;
                sl.seed = seed * 100 + level;
                const bytes out = deflate_all(cfg, c.data, sl);
                bytes back;
                ASSERT_TRUE(zlib_decode(out, zwrap_of(w), &back));
                EXPECT_TRUE(back == c.data);
            }
        }
    }
}

TEST(LevelsStream, OneByteOfOutputPerCall)
{
    const bytes data = text_bytes(4000, 76);
    for (uint32_t level = 1; level <= 3; level++) {
        deflate_cfg cfg;
        cfg.level = level;
        cfg.wrapper = WRAPPER_GZIP;
        slicing sl;
        sl.max_out = 1;
        sl.max_in = 700;
        const bytes out = deflate_all(cfg, data, sl);
        bytes back;
        ASSERT_TRUE(zlib_decode(out, zwrap::gzip, &back));
        EXPECT_EQ(back, data);
    }
}

bool ends_with_sync_marker(const bytes &b)
{
    return b.size() >= 4 && b[b.size() - 4] == 0 && b[b.size() - 3] == 0 && b[b.size() - 2] == 0xff &&
           b[b.size() - 1] == 0xff;
}

TEST(LevelsStream, SyncAndFullFlushes)
{
    const bytes a = text_bytes(90000, 77);
    const bytes b(a.begin() + 1000, a.begin() + 40000);
    const bytes r = random_bytes(70000, 78);
    for (uint32_t level = 1; level <= 3; level++) {
        for (const bytes *first : {&a, &r}) {
            SCOPED_TRACE(testing::Message() << "level " << level << (first == &r ? " random" : " text"));
            // Sync: everything so far decodes.
            {
                deflate_cfg cfg;
                cfg.level = level;
                test_stream ts(cfg);
                bytes out, back;
                ASSERT_TRUE(deflate_sliced(ts.get(), *first, {}, &out, FLUSH_SYNC, false));
                EXPECT_TRUE(ends_with_sync_marker(out));
                ASSERT_TRUE(zlib_decode_partial_raw(out, &back));
                EXPECT_TRUE(back == *first);
                ASSERT_TRUE(deflate_sliced(ts.get(), b, {}, &out));
                bytes joined = *first;
                joined.insert(joined.end(), b.begin(), b.end());
                ASSERT_TRUE(zlib_decode(out, zwrap::raw, &back));
                EXPECT_TRUE(back == joined);
            }
            // Full: the part after the flush decodes on its own.
            {
                deflate_cfg cfg;
                cfg.level = level;
                test_stream ts(cfg);
                bytes out, back;
                slicing sl;
                sl.random = true;
                sl.max_in = 20000;
                sl.max_out = 20000;
                sl.seed = level;
                ASSERT_TRUE(deflate_sliced(ts.get(), *first, sl, &out, FLUSH_FULL, false));
                const size_t cut = out.size();
                ASSERT_TRUE(deflate_sliced(ts.get(), b, sl, &out));
                ASSERT_TRUE(zlib_decode(bytes(out.begin() + static_cast<ptrdiff_t>(cut), out.end()), zwrap::raw,
                                        &back));
                EXPECT_TRUE(back == b);
            }
        }
    }
}

TEST(LevelsStream, SmallWindowsKeepEveryDistanceInside)
{
    bytes data = text_bytes(20000, 79);
    const bytes noise = random_bytes(3000, 80);
    for (size_t at : {size_t{700}, size_t{2500}, size_t{9000}})
        data.insert(data.begin() + static_cast<ptrdiff_t>(at), noise.begin(), noise.begin() + 400);
    for (uint32_t level = 1; level <= 3; level++) {
        for (uint16_t bits : {9, 11, 15}) {
            SCOPED_TRACE(testing::Message() << "level " << level << " hist_bits " << bits);
            deflate_cfg cfg;
            cfg.level = level;
            cfg.hist_bits = bits;
            slicing sl;
            sl.random = true;
            sl.max_in = 4000;
            sl.seed = bits + level;
            bytes back;
            ASSERT_TRUE(decodes_within_window(deflate_all(cfg, data, sl), bits, &back));
            EXPECT_TRUE(back == data);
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
    for (uint32_t level = 0; level <= 3; level++) {
        for (uint64_t seed = 1; seed <= 3; seed++) {
            SCOPED_TRACE(testing::Message() << "level " << level << " seed " << seed);
            deflate_cfg cfg;
            cfg.level = level;
            cfg.wrapper = WRAPPER_ZLIB;
            cfg.level_buf_size = seed == 2 ? min_level_buf_size(level) : 0;
            test_stream ts(cfg);
            test_rng rng(seed * 7 + level);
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

TEST(LevelsStream, RandomDataBecomesStoredBlocksOfTheInput)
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

TEST(LevelsStream, TextBecomesDynamicBlocks)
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

TEST(LevelsStream, EmptyInputIsTheFixedEmptyBlock)
{
    for (uint32_t level = 1; level <= 3; level++) {
        deflate_cfg cfg;
        cfg.level = level;
        EXPECT_EQ(deflate_all(cfg, {}), (bytes{0x03, 0x00})) << "level " << level;
        cfg.wrapper = WRAPPER_ZLIB;
        EXPECT_EQ(deflate_all(cfg, {}), (bytes{0x78, 0x5e, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01})) << "level " << level;
    }
}

TEST(LevelsStream, GzipHeaderWrittenInOnePieceRenamesTheWrapper)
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

TEST(LevelsStream, HeaderStagedInTheLevelBufferGivesTheSameStream)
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
