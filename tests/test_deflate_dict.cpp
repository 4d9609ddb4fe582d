// SPDX-License-Identifier: MIT
// test_deflate_dict.cpp - preset dictionaries on the compressor: the two
// ways of installing one agree, matches reach into it, only its last 32 KiB
// count, the refusals come in their order, and a zlib stream announcing it
// decodes with zlib's own dictionary support.
#include <gtest/gtest.h>
#include <zlib.h>

#include "test_deflate_util.h"

namespace {

struct dict_case {
    bytes dict, data;
};

// The data is the dictionary's last bytes, 5000 fresh random bytes, then the last half of the
// first part again. A 4000-byte dictionary gives 3000 + 5000 + 1500 = 9500 bytes. The opening copy
// lies at distance 3000 from its source, the closing one at 6500 from the opening one.
dict_case make_case(size_t dict_len, uint64_t seed)
{
    dict_case c;
    c.dict = random_bytes(dict_len, seed); // matches can only come from the dictionary
    // A dictionary shorter than 3000 bytes is used whole; with 3 bytes the closing part is a
    // single byte.
    const size_t take = std::min<size_t>(dict_len, 3000);
    const bytes fresh = random_bytes(5000, seed + 1);
    c.data.insert(c.data.end(), c.dict.end() - static_cast<ptrdiff_t>(take), c.dict.end());
    c.data.insert(c.data.end(), fresh.begin(), fresh.end());
    c.data.insert(c.data.end(), c.dict.begin() + static_cast<ptrdiff_t>(dict_len - take / 2),
                  c.dict.end());
    return c;
}

enum class install { none, set, prepared };

// The dictionary goes in before any input, as both installers require. The checks are EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value. prepared is
// read only for install::prepared.
bytes compress_with(const deflate_cfg &cfg, const dict_case &c, install how, vexa_dict *prepared = nullptr,
                    const slicing &sl = {})
{
    test_stream ts(cfg);
    if (how == install::set) {
        EXPECT_EQ(vexa_deflate_set_dict(ts.get(), c.dict.data(), static_cast<uint32_t>(c.dict.size())),
                  DEFLATE_OK);
        EXPECT_EQ(ts->internal_state.has_hist, HIST_DICT);
    } else if (how == install::prepared) {
        EXPECT_EQ(vexa_deflate_reset_dict(ts.get(), prepared), DEFLATE_OK);
        // The state differs from the other way because a prepared record brings its hash table
        // along, while set_dict leaves only the history bytes in place.
        EXPECT_EQ(ts->internal_state.has_hist, HIST_DICT_HASHED);
    }
    bytes out;
    EXPECT_TRUE(deflate_sliced(ts.get(), c.data, sl, &out));
    return out;
}

// Builds the reusable record for one level. The stream here only supplies that level, and
// reset_dict later refuses the record on a stream of a different one.
std::unique_ptr<vexa_dict> prepare(uint32_t level, const bytes &dict)
{
    std::unique_ptr<vexa_dict> d(new vexa_dict());
    test_stream ts;
    ts->level = level;
    EXPECT_EQ(vexa_deflate_process_dict(ts.get(), d.get(), dict.data(), static_cast<uint32_t>(dict.size())),
              DEFLATE_OK);
    return d;
}

TEST(DeflateDict, BothWaysAgreeAndMatchesReachIntoTheDictionary)
{
    for (uint32_t level = 0; level <= 3; level++) {
        // The shortest length DEFLATE can match, a middling size and the full 32 KiB window.
        for (size_t dict_len : {size_t{3}, size_t{4000}, size_t{32768}}) {
            SCOPED_TRACE(testing::Message() << "level " << level << " dict " << dict_len);
            const dict_case c = make_case(dict_len, level * 10 + dict_len);
            deflate_cfg cfg;
            cfg.level = level;
            const auto prepared = prepare(level, c.dict);
            EXPECT_EQ(prepared->hist_size, dict_len);
            // The table size goes with the level, which is one reason a record cannot be moved
            // from level 1 to level 2.
            EXPECT_EQ(prepared->hash_size, level >= 2 ? 32768u : 8192u);
            const bytes by_set = compress_with(cfg, c, install::set);
            const bytes by_reset = compress_with(cfg, c, install::prepared, prepared.get());
            EXPECT_TRUE(by_set == by_reset);
            const bytes plain = compress_with(cfg, c, install::none);
            // Three dictionary bytes save too little to measure. The larger ones cover 3000 bytes
            // of otherwise incompressible data, so a saving of 1000 leaves a wide margin.
            if (dict_len > 3) {
                EXPECT_LT(by_set.size() + 1000, plain.size());
            }
            bytes back;
            ASSERT_TRUE(zlib_decode_partial_raw(by_set, &back, c.dict));
            EXPECT_TRUE(back == c.data);

            // Sliced input and output give a stream that decodes just the same.
            slicing sl;
            sl.random = true;
            sl.max_in = 2000;
            sl.max_out = 1500;
            sl.seed = level + dict_len;
            // Slicing may move block boundaries, so only the decoded bytes are compared here, not
            // the compressed ones.
            ASSERT_TRUE(zlib_decode_partial_raw(compress_with(cfg, c, install::prepared, prepared.get(), sl),
                                                &back, c.dict));
            EXPECT_TRUE(back == c.data);
        }
    }
}

// Of 40000 bytes the first 7232 lie beyond DEFLATE's largest distance. Both installers must drop
// them and give the very stream that the cut dictionary gives.
TEST(DeflateDict, OnlyTheLastWindowOfALongDictionaryCounts)
{
    for (uint32_t level = 0; level <= 3; level++) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        const dict_case c = make_case(40000, 500 + level);
        dict_case tail = c;
        // Only the dictionary is cut; the data stays the same, as it was built from the last 3000
        // bytes.
        tail.dict.erase(tail.dict.begin(), tail.dict.end() - 32768);
        deflate_cfg cfg;
        cfg.level = level;
        const auto prepared = prepare(level, c.dict);
        EXPECT_EQ(prepared->hist_size, 32768u);
        EXPECT_EQ(0, memcmp(prepared->history, tail.dict.data(), 32768));
        const bytes whole = compress_with(cfg, c, install::set);
        EXPECT_TRUE(whole == compress_with(cfg, tail, install::set));
        EXPECT_TRUE(whole == compress_with(cfg, c, install::prepared, prepared.get()));
        bytes back;
        ASSERT_TRUE(zlib_decode_partial_raw(whole, &back, c.dict));
        EXPECT_TRUE(back == c.data);
    }
}

// With hist_bits 10 the limit is 1024 bytes, yet the copies in the data lie at distances 3000 and
// 6500. The compressor must pass over these matches although the whole dictionary was handed to
// it.
TEST(DeflateDict, SmallWindowBoundsTheReachIntoTheDictionary)
{
    const dict_case c = make_case(20000, 77);
    for (uint32_t level = 0; level <= 3; level++) {
        deflate_cfg cfg;
        cfg.level = level;
        cfg.hist_bits = 10;
        const bytes out = compress_with(cfg, c, install::set);
        // zlib keeps only the last 1024 dictionary bytes; one output byte per
        // call makes it check every distance against that window.
        bytes back;
        EXPECT_TRUE(decodes_within_window(out, 10, &back, c.dict)) << "level " << level;
        EXPECT_TRUE(back == c.data);
    }
}

// A null pointer with length 0 is accepted and leaves the record fresh, whereas process_dict
// refuses an empty dictionary.
TEST(DeflateDict, SetWithNoBytesChangesNothing)
{
    test_stream ts;
    EXPECT_EQ(vexa_deflate_set_dict(ts.get(), nullptr, 0), DEFLATE_OK);
    EXPECT_EQ(ts->internal_state.has_hist, HIST_NONE);
    EXPECT_EQ(ts->internal_state.b_bytes_valid, 0u);
}

// Several refusals share one code, so each step makes a single thing wrong, or adds a later error
// to show that the earlier check wins.
TEST(DeflateDict, RefusalsInTheirOrder)
{
    const bytes dict = text_bytes(1000, 91);
    const auto lvl2 = prepare(2, dict);
    const auto lvl1 = prepare(1, dict);

    // process_dict: missing record, empty dictionary, record of a bad level.
    {
        test_stream ts;
        ts->level = 1;
        std::unique_ptr<vexa_dict> d(new vexa_dict());
        EXPECT_EQ(vexa_deflate_process_dict(ts.get(), nullptr, dict.data(), 1000), DEFLATE_BAD_STATE);
        EXPECT_EQ(vexa_deflate_process_dict(ts.get(), d.get(), dict.data(), 0), DEFLATE_BAD_STATE);
        // The record's own level is checked too, although the stream's level 1 is valid.
        d->level = 4;
        EXPECT_EQ(vexa_deflate_process_dict(ts.get(), d.get(), dict.data(), 1000), DEFLATE_BAD_STATE);
    }

    // A started stream refuses both ways, even with a null level buffer.
    {
        test_stream ts;
        bytes out;
        ASSERT_TRUE(deflate_sliced(ts.get(), dict, {}, &out, FLUSH_NONE, false));
        ASSERT_NE(ts->internal_state.state, ZSTATE_NEW_HDR);
        EXPECT_EQ(vexa_deflate_set_dict(ts.get(), dict.data(), 1000), DEFLATE_BAD_STATE);
        // The level now matches the record, so the refusal can only come from the started stream.
        // The unset level buffer would give DEFLATE_BAD_LEVEL_BUF if it were checked first.
        ts->level = 1;
        EXPECT_EQ(vexa_deflate_reset_dict(ts.get(), lvl1.get()), DEFLATE_BAD_STATE);
    }

    // Buffered input (still in ZSTATE_NEW_HDR) refuses both ways.
    {
        test_stream ts;
        ASSERT_EQ(vexa_deflate_set_dict(ts.get(), dict.data(), 1000), DEFLATE_OK);
        // 64 bytes cannot hold the default block header, so the call only stores the input and the
        // state does not move on.
        bytes in(100, 'a'), out(64);
        ts->next_in = in.data();
        ts->avail_in = 100;
        ts->next_out = out.data();
        ts->avail_out = 64;
        ASSERT_EQ(vexa_deflate(ts.get()), DEFLATE_OK);
        ASSERT_EQ(ts->internal_state.state, ZSTATE_NEW_HDR);
        // Unprocessed bytes are what tells this stream from a fresh one, as the state value alone
        // is the same. A new dictionary would overwrite them.
        ASSERT_NE(ts->internal_state.b_bytes_valid, ts->internal_state.b_bytes_processed);
        EXPECT_EQ(vexa_deflate_set_dict(ts.get(), dict.data(), 1000), DEFLATE_BAD_STATE);
        // Prepared for level 0 like the stream, so that a level mismatch cannot be the cause of
        // the refusal.
        std::unique_ptr<vexa_dict> lvl0 = prepare(0, dict);
        EXPECT_EQ(vexa_deflate_reset_dict(ts.get(), lvl0.get()), DEFLATE_BAD_STATE);
    }

    // reset_dict on a fresh stream: level mismatch, then sizes, then the level buffer.
    {
        deflate_cfg cfg;
        cfg.level = 1;
        test_stream ts(cfg);
        EXPECT_EQ(vexa_deflate_reset_dict(ts.get(), lvl2.get()), DEFLATE_BAD_STATE);
        vexa_dict bad = *lvl1;
        bad.hist_size = 0;
        // From here on the missing buffer is a second error; the size checks below must still
        // answer first with DEFLATE_BAD_STATE.
        ts->level_buf = nullptr;
        EXPECT_EQ(vexa_deflate_reset_dict(ts.get(), &bad), DEFLATE_BAD_STATE);
        bad.hist_size = 32769;
        EXPECT_EQ(vexa_deflate_reset_dict(ts.get(), &bad), DEFLATE_BAD_STATE);
        // A valid history size again, so that only the hash size, one above 32768, is wrong.
        bad.hist_size = 1000;
        bad.hash_size = 32769;
        EXPECT_EQ(vexa_deflate_reset_dict(ts.get(), &bad), DEFLATE_BAD_STATE);
        EXPECT_EQ(vexa_deflate_reset_dict(ts.get(), lvl1.get()), DEFLATE_BAD_LEVEL_BUF);
        // ts.level_buf is the storage owned by the test object, ts->level_buf the stream's pointer
        // to it.
        ts->level_buf = ts.level_buf.data();
        ts->level_buf_size = VEXA_DEF_LVL1_MIN - 1;
        EXPECT_EQ(vexa_deflate_reset_dict(ts.get(), lvl1.get()), DEFLATE_BAD_LEVEL);
        // None of the refusals may have installed part of the dictionary; the same stream then
        // accepts it once the buffer size is right.
        EXPECT_EQ(ts->internal_state.has_hist, HIST_NONE);
        EXPECT_EQ(ts->internal_state.b_bytes_valid, 0u);
        ts->level_buf_size = VEXA_DEF_LVL1_MIN;
        EXPECT_EQ(vexa_deflate_reset_dict(ts.get(), lvl1.get()), DEFLATE_OK);
        EXPECT_EQ(ts->internal_state.b_bytes_valid, 1000u);
    }
}

TEST(DeflateDict, ZlibStreamAnnouncingTheDictionaryDecodesWithZlib)
{
    const dict_case c = make_case(10000, 95);
    const uint32_t adler = static_cast<uint32_t>(adler32(1, c.dict.data(), static_cast<uInt>(c.dict.size())));
    // DICTID is written least significant byte first; zlib reads it most
    // significant first. A caller that wants zlib to accept the stream
    // passes the Adler-32 of the dictionary byte-swapped.
    for (bool swapped : {true, false}) {
        SCOPED_TRACE(swapped ? "swapped DICTID" : "plain DICTID");
        deflate_cfg cfg;
        cfg.level = 2;
        // The test writes the zlib header itself in order to announce the dictionary, and the
        // engine adds only the Adler-32 trailer.
        cfg.wrapper = WRAPPER_ZLIB_NO_HDR;
        test_stream ts(cfg);
        // Exactly two header bytes and four of DICTID; the compressed data is appended behind
        // them.
        bytes out(6);
        ts->next_out = out.data();
        ts->avail_out = 6;
        vexa_zlib_header h;
        vexa_zlib_header_init(&h);
        h.info = 7;
        h.level = 2;
        h.dict_flag = 1;
        h.dict_id = swapped ? __builtin_bswap32(adler) : adler;
        ASSERT_EQ(vexa_write_zlib_header(ts.get(), &h), 0u);
        // Writing the header does not start the stream, so the dictionary can still be installed
        // here. After the first block header it would be refused.
        ASSERT_EQ(vexa_deflate_set_dict(ts.get(), c.dict.data(), static_cast<uint32_t>(c.dict.size())),
                  DEFLATE_OK);
        ASSERT_TRUE(deflate_sliced(ts.get(), c.data, {}, &out));
        if (swapped) {
            EXPECT_EQ(bytes(out.begin() + 2, out.begin() + 6),
                      (bytes{uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)}));
        }

        z_stream zs{};
        ASSERT_EQ(inflateInit(&zs), Z_OK);
        bytes back(c.data.size() + 100);
        zs.next_in = out.data();
        zs.avail_in = static_cast<uInt>(out.size());
        zs.next_out = back.data();
        zs.avail_out = static_cast<uInt>(back.size());
        // zlib stops behind the header and puts the DICTID it read into zs.adler, so the caller
        // can tell which dictionary is wanted.
        ASSERT_EQ(inflate(&zs, Z_NO_FLUSH), Z_NEED_DICT);
        if (!swapped) {
            EXPECT_EQ(zs.adler, __builtin_bswap32(adler));
            // zlib compares the Adler-32 of the bytes it is given with the announced id. The
            // dictionary is the right one, but the reversed id makes it refuse.
            EXPECT_EQ(inflateSetDictionary(&zs, c.dict.data(), static_cast<uInt>(c.dict.size())), Z_DATA_ERROR);
            inflateEnd(&zs);
            continue;
        }
        EXPECT_EQ(zs.adler, adler);
        ASSERT_EQ(inflateSetDictionary(&zs, c.dict.data(), static_cast<uInt>(c.dict.size())), Z_OK);
        // The end is reached only if the trailer's checksum matches too. It covers the data alone,
        // without the dictionary.
        EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
        back.resize(zs.total_out);
        inflateEnd(&zs);
        EXPECT_TRUE(back == c.data);
    }
}

} // namespace
