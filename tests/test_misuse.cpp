// SPDX-License-Identifier: MIT
// test_misuse.cpp - the library under misuse and at its edges: level-0
// tables that lack literals of the data, calls after the end of a stream,
// settings changed in the middle of a stream, null buffers with a size, and
// misaligned level buffers (one-shot input near 4 GiB: test_misuse_large).
// Each case must end in a correct stream or a clear error code, never in a
// fault or a wrong stream reported as success.
#include <gtest/gtest.h>

#include <cstring>

#include "test_deflate_util.h"
#include "test_inflate_util.h"

namespace {

// ---- level-0 tables that lack literals of the data ----

// A subset set from a sample of lower-case text, spaces and full stops.
const vexa_hufftables &lower_case_set()
{
    static vexa_hufftables set = [] {
        vexa_hufftables t;
        vexa_huff_histogram hist{};
        const std::string sample = "the quick brown fox jumps over the lazy dog. pack my box with five dozen jugs.";
        vexa_update_histogram(reinterpret_cast<const uint8_t *>(sample.data()), static_cast<int>(sample.size()),
                              &hist);
        vexa_create_hufftables_subset(&t, &hist);
        return t;
    }();
    return set;
}

// Text of the sample's alphabet with other bytes mixed in at the given rate
// (every byte other at rate 1), optionally starting or ending with one.
bytes mixed_text(size_t n, uint32_t per_mille, bool lead, bool trail, uint64_t seed)
{
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz .";
    test_rng rng(seed);
    bytes words = text_bytes(n, seed);
    bytes out(n);
    for (size_t i = 0; i < n; i++) {
        const uint8_t c = words[i];
        out[i] = alphabet.find(static_cast<char>(c)) != std::string::npos ? c : alphabet[c % alphabet.size()];
        if (rng.range(1, 1000) <= per_mille)
            out[i] = static_cast<uint8_t>("ZQ\n\x01\xff"[rng.range(0, 4)]);
    }
    if (lead && n)
        out[0] = 'Z';
    if (trail && n)
        out[n - 1] = '\n';
    return out;
}

TEST(MisuseEdges, SubsetTableWithLiteralsItLacksStillDecodes)
{
    const vexa_hufftables &set = lower_case_set();
    ASSERT_EQ(set.lit_table_sizes[uint8_t('Z')], 0); // the premise
    ASSERT_NE(set.lit_table_sizes[uint8_t('q')], 0);
    struct data_case {
        const char *name;
        bytes in;
    };
    const std::vector<data_case> inputs = {
        {"one other byte", mixed_text(12000, 0, false, false, 1)},
        {"rare others", mixed_text(40000, 1, false, false, 2)},
        {"frequent others", mixed_text(15000, 100, false, false, 3)},
        {"all others", bytes(3000, 'Z')},
        {"other first", mixed_text(5000, 0, true, false, 4)},
        {"other last", mixed_text(5000, 0, false, true, 5)},
        {"single other byte", bytes(1, 'Q')},
    };
    const std::vector<slicing> slicings = {
        {}, {4096, 4096, true, 7}, {1 << 20, 1, false, 1}, {1, 1 << 20, false, 1}, {300, 9, true, 3}};
    bytes in_one = inputs[0].in;
    in_one[7777] = 'Z';
    for (const auto &[name, in0] : inputs) {
        const bytes &in = std::string(name) == "one other byte" ? in_one : in0;
        for (const uint16_t wrapper : {WRAPPER_DEFLATE, WRAPPER_GZIP, WRAPPER_ZLIB}) {
            for (const uint16_t flush : {FLUSH_NONE, FLUSH_SYNC, FLUSH_FULL}) {
                for (size_t k = 0; k < slicings.size(); k++) {
                    SCOPED_TRACE(std::string(name) + " wrapper " + std::to_string(wrapper) + " flush " +
                                 std::to_string(flush) + " slicing " + std::to_string(k));
                    test_stream ts({0, wrapper});
                    ASSERT_EQ(vexa_deflate_set_hufftables(ts.get(), &set, HUFF_SET_CUSTOM), DEFLATE_OK);
                    bytes out, back;
                    ASSERT_TRUE(deflate_sliced(ts.get(), in, slicings[k], &out, flush));
                    ASSERT_TRUE(zlib_decode(out, zwrap_of(wrapper), &back));
                    EXPECT_TRUE(back == in) << "decoded " << back.size() << " bytes";
                }
            }
        }
        // One shot: whole, and raw as a chain of full-flush calls (whose
        // trailers would cover only the last call's input).
        for (const uint16_t wrapper : {WRAPPER_DEFLATE, WRAPPER_GZIP, WRAPPER_ZLIB}) {
            for (const bool chained : {false, true}) {
                if (chained && wrapper != WRAPPER_DEFLATE)
                    continue;
                SCOPED_TRACE(std::string(name) + " one-shot wrapper " + std::to_string(wrapper) +
                             (chained ? " chained" : ""));
                auto s = std::make_unique<vexa_zstream>();
                vexa_deflate_stateless_init(s.get());
                s->gzip_flag = wrapper;
                ASSERT_EQ(vexa_deflate_set_hufftables(s.get(), &set, HUFF_SET_CUSTOM), DEFLATE_OK);
                bytes out(in.size() * 2 + 1024), back;
                s->next_out = out.data();
                s->avail_out = static_cast<uint32_t>(out.size());
                const size_t piece = chained ? in.size() / 3 + 1 : in.size();
                for (size_t pos = 0; pos < in.size();) {
                    const size_t n = std::min(piece, in.size() - pos);
                    s->next_in = const_cast<uint8_t *>(in.data()) + pos;
                    s->avail_in = static_cast<uint32_t>(n);
                    s->flush = chained ? FLUSH_FULL : FLUSH_NONE;
                    s->end_of_stream = pos + n == in.size();
                    ASSERT_EQ(vexa_deflate_stateless(s.get()), DEFLATE_OK);
                    pos += n;
                }
                out.resize(s->total_out);
                ASSERT_TRUE(zlib_decode(out, zwrap_of(wrapper), &back));
                EXPECT_TRUE(back == in);
            }
        }
    }
}

// Small output windows (8 to 15 bytes get no help from the driver's small
// buffer) still finish such a stream, and the switches between the set and
// the fixed code stay cheap: no set header for a short stretch.
TEST(MisuseEdges, SubsetTableWithSmallOutputFinishesCompactly)
{
    const vexa_hufftables &set = lower_case_set();
    const bytes in = mixed_text(15000, 100, true, true, 13);
    for (const uint32_t out_size : {1u, 8u, 10u, 15u, 16u, 63u, 64u, 1000u}) {
        SCOPED_TRACE("output " + std::to_string(out_size) + " bytes a call");
        test_stream ts({0, WRAPPER_GZIP});
        ASSERT_EQ(vexa_deflate_set_hufftables(ts.get(), &set, HUFF_SET_CUSTOM), DEFLATE_OK);
        bytes out, back;
        ASSERT_TRUE(deflate_sliced(ts.get(), in, {1 << 20, out_size, false, 1}, &out));
        ASSERT_TRUE(zlib_decode(out, zwrap::gzip, &back));
        EXPECT_TRUE(back == in);
        EXPECT_LE(out.size(), in.size() * 3 / 2);
    }
}

// Data of the sample's literals only keeps the stream the set was made for:
// one block with the set's own header, as with any other table set.
TEST(MisuseEdges, SubsetTableOnDataItCoversKeepsOneBlock)
{
    const vexa_hufftables &set = lower_case_set();
    const bytes in = mixed_text(30000, 0, false, false, 9);
    test_stream ts;
    ASSERT_EQ(vexa_deflate_set_hufftables(ts.get(), &set, HUFF_SET_CUSTOM), DEFLATE_OK);
    bytes out, back;
    ASSERT_TRUE(deflate_sliced(ts.get(), in, {}, &out));
    ASSERT_GE(out.size(), set.deflate_hdr_count);
    EXPECT_EQ(std::memcmp(out.data(), set.deflate_hdr, set.deflate_hdr_count), 0);
    ASSERT_TRUE(zlib_decode(out, zwrap::raw, &back));
    EXPECT_TRUE(back == in);
}

// ---- calls after the end ----

TEST(MisuseEdges, CallAfterTheEndTakesNoInput)
{
    const bytes in = text_bytes(20000, 11), more = text_bytes(5000, 12);
    for (const uint32_t level : {0u, 2u}) {
        for (const uint32_t last_out : {1u << 20, 3u}) { // 3: the trailer waits in the small buffer
            SCOPED_TRACE("level " + std::to_string(level) + " last output " + std::to_string(last_out));
            test_stream ts({level, WRAPPER_GZIP});
            bytes out(1 << 20);
            ts->next_in = const_cast<uint8_t *>(in.data());
            ts->avail_in = static_cast<uint32_t>(in.size());
            ts->end_of_stream = 1;
            ts->next_out = out.data();
            ts->avail_out = static_cast<uint32_t>(out.size());
            // Stop short of the end, then take the end in pieces of last_out.
            while (ts->internal_state.state != ZSTATE_END && ts->internal_state.state != ZSTATE_TMP_END) {
                ts->avail_out = std::min<uint32_t>(last_out, static_cast<uint32_t>(out.size() - ts->total_out));
                ts->next_out = out.data() + ts->total_out;
                ASSERT_EQ(vexa_deflate(ts.get()), DEFLATE_OK);
                // New input while the trailer is going out: not taken.
                const uint32_t state = ts->internal_state.state;
                if (ts->avail_in == 0 && (state == ZSTATE_TRL || state == ZSTATE_TMP_TRL)) {
                    ts->next_in = const_cast<uint8_t *>(more.data());
                    ts->avail_in = static_cast<uint32_t>(more.size());
                }
            }
            for (int call = 0; call < 3; call++) {
                ts->next_in = const_cast<uint8_t *>(more.data());
                ts->avail_in = static_cast<uint32_t>(more.size());
                ts->next_out = out.data() + ts->total_out;
                ts->avail_out = static_cast<uint32_t>(out.size() - ts->total_out);
                const uint32_t total_in = ts->total_in;
                ASSERT_EQ(vexa_deflate(ts.get()), DEFLATE_OK);
                EXPECT_EQ(ts->avail_in, more.size());
                EXPECT_EQ(ts->next_in, more.data());
                EXPECT_EQ(ts->total_in, total_in);
                EXPECT_EQ(ts->internal_state.state, ZSTATE_END);
            }
            const uint32_t produced = ts->total_out;
            ts->next_out = out.data() + produced;
            ts->avail_out = static_cast<uint32_t>(out.size() - produced);
            ASSERT_EQ(vexa_deflate(ts.get()), DEFLATE_OK);
            EXPECT_EQ(ts->total_out, produced); // nothing more written
            out.resize(produced);
            bytes back;
            ASSERT_TRUE(zlib_decode(out, zwrap::gzip, &back));
            EXPECT_TRUE(back == in);
        }
    }
}

// ---- settings changed in the middle of a stream ----

struct midstream_change {
    const char *name;
    uint32_t level;
    uint16_t wrapper;
    bool between_blocks; // after a sync flush rather than inside a block
    void (*change)(vexa_zstream *s, bytes *other_buf);
};

void to_level(vexa_zstream *s, bytes *other, uint32_t level)
{
    if (s->level == 0) {
        s->level_buf = other->data();
        s->level_buf_size = static_cast<uint32_t>(other->size());
    }
    s->level = level;
}

const midstream_change midstream_changes[] = {
    {"level 0 to 1 in a block", 0, WRAPPER_DEFLATE, false, [](vexa_zstream *s, bytes *o) { to_level(s, o, 1); }},
    {"level 0 to 3 in a block", 0, WRAPPER_DEFLATE, false, [](vexa_zstream *s, bytes *o) { to_level(s, o, 3); }},
    {"level 0 to 2 between blocks", 0, WRAPPER_DEFLATE, true, [](vexa_zstream *s, bytes *o) { to_level(s, o, 2); }},
    {"level 1 to 0 in a block", 1, WRAPPER_DEFLATE, false, [](vexa_zstream *s, bytes *) { s->level = 0; }},
    {"level 3 to 0 between blocks", 3, WRAPPER_DEFLATE, true, [](vexa_zstream *s, bytes *) { s->level = 0; }},
    {"level 1 to 2 in a block", 1, WRAPPER_DEFLATE, false, [](vexa_zstream *s, bytes *) { s->level = 2; }},
    {"level 2 to 3 in a block", 2, WRAPPER_DEFLATE, false, [](vexa_zstream *s, bytes *) { s->level = 3; }},
    {"level 3 to 1 in a block", 3, WRAPPER_DEFLATE, false, [](vexa_zstream *s, bytes *) { s->level = 1; }},
    {"level 1 to 3 between blocks", 1, WRAPPER_DEFLATE, true, [](vexa_zstream *s, bytes *) { s->level = 3; }},
    {"level 2 to 1 between blocks", 2, WRAPPER_DEFLATE, true, [](vexa_zstream *s, bytes *) { s->level = 1; }},
    {"fresh level_buf in a block", 2, WRAPPER_DEFLATE, false,
     [](vexa_zstream *s, bytes *o) { s->level_buf = o->data(); s->level_buf_size = static_cast<uint32_t>(o->size()); }},
    {"fresh level_buf between blocks", 3, WRAPPER_DEFLATE, true,
     [](vexa_zstream *s, bytes *o) { s->level_buf = o->data(); s->level_buf_size = static_cast<uint32_t>(o->size()); }},
    {"level_buf_size cut in a block", 1, WRAPPER_DEFLATE, false,
     [](vexa_zstream *s, bytes *) { s->level_buf_size = VEXA_DEF_LVL1_MIN; }},
    {"gzip dropped, level 0", 0, WRAPPER_GZIP, false, [](vexa_zstream *s, bytes *) { s->gzip_flag = WRAPPER_DEFLATE; }},
    {"zlib dropped, level 2", 2, WRAPPER_ZLIB, true, [](vexa_zstream *s, bytes *) { s->gzip_flag = 7; }},
    {"gzip added, level 0", 0, WRAPPER_DEFLATE, true, [](vexa_zstream *s, bytes *) { s->gzip_flag = WRAPPER_GZIP; }},
    {"zlib added, level 1", 1, WRAPPER_DEFLATE, true, [](vexa_zstream *s, bytes *) { s->gzip_flag = WRAPPER_ZLIB; }},
};

TEST(MisuseEdges, SettingsChangedMidStreamAreRefused)
{
    const bytes in = text_bytes(400000, 21);
    for (const auto &c : midstream_changes) {
        SCOPED_TRACE(c.name);
        // The tool's level buffer sizes, except the cut case, which starts big.
        test_stream ts({c.level, c.wrapper, 0, c.name[10] == '_' ? 200000u : 0u});
        bytes other(400000, 0xA5);
        // The first piece: 100000 bytes with 600 bytes of output per call,
        // so that a block is open (or just closed, with a sync flush).
        bytes out(1 << 20);
        size_t pos = 0;
        ts->flush = c.between_blocks ? FLUSH_SYNC : FLUSH_NONE;
        for (int calls = 0; pos < 100000 || (c.between_blocks && ts->internal_state.state != ZSTATE_NEW_HDR);
             calls++) {
            ASSERT_LT(calls, 100000);
            if (ts->avail_in == 0 && pos < 100000) {
                ts->next_in = const_cast<uint8_t *>(in.data()) + pos;
                ts->avail_in = 100000;
                pos += 100000;
            }
            ts->next_out = out.data() + ts->total_out;
            ts->avail_out = 600;
            ASSERT_EQ(vexa_deflate(ts.get()), DEFLATE_OK);
        }
        ASSERT_EQ(ts->internal_state.state == ZSTATE_NEW_HDR, c.between_blocks);
        // The change, and a call with more input: refused, nothing taken or written.
        const vexa_zstream saved = *ts.get();
        c.change(ts.get(), &other);
        ts->next_in = const_cast<uint8_t *>(in.data()) + pos;
        ts->avail_in = 100000;
        ts->next_out = out.data() + ts->total_out;
        ts->avail_out = 100000;
        ts->flush = FLUSH_NONE;
        EXPECT_EQ(vexa_deflate(ts.get()), DEFLATE_BAD_STATE);
        EXPECT_EQ(ts->avail_in, 100000u);
        EXPECT_EQ(ts->total_out, saved.total_out);
        EXPECT_EQ(ts->total_in, saved.total_in);
    }
}

// The refusal changes nothing: with the settings put back the stream goes on
// and decodes to its input.
TEST(MisuseEdges, StreamGoesOnOnceTheSettingsAreBack)
{
    const bytes in = text_bytes(300000, 22);
    test_stream ts({2, WRAPPER_GZIP});
    bytes out;
    slicing sl{50000, 700, false, 1};
    ASSERT_TRUE(deflate_sliced(ts.get(), bytes(in.begin(), in.begin() + 150000), sl, &out, FLUSH_NONE, false));
    bytes spare(VEXA_DEF_LVL3_MIN * 2, 0);
    uint8_t *const own = ts->level_buf;
    ts->level = 3;
    ts->level_buf = spare.data();
    ts->level_buf_size = static_cast<uint32_t>(spare.size());
    bytes obuf(1000);
    ts->next_in = const_cast<uint8_t *>(in.data()) + 150000;
    ts->avail_in = 1000;
    ts->next_out = obuf.data();
    ts->avail_out = 1000;
    ASSERT_EQ(vexa_deflate(ts.get()), DEFLATE_BAD_STATE);
    ts->level = 2;
    ts->level_buf = own;
    ts->level_buf_size = static_cast<uint32_t>(ts.level_buf.size());
    ASSERT_TRUE(deflate_sliced(ts.get(), bytes(in.begin() + 150000, in.end()), sl, &out));
    bytes back;
    ASSERT_TRUE(zlib_decode(out, zwrap::gzip, &back));
    EXPECT_TRUE(back == in);
}

// ---- null buffers with a size ----

TEST(MisuseEdges, NullBuffersWithASizeAreRefused)
{
    uint8_t buf[64] = {};
    struct pointers {
        const char *name;
        bool null_in, null_out;
    };
    for (const auto &[name, null_in, null_out] :
         {pointers{"null next_in", true, false}, pointers{"null next_out", false, true}}) {
        SCOPED_TRACE(name);
        for (const uint32_t level : {0u, 1u}) {
            test_stream ts({level});
            ts->next_in = null_in ? nullptr : buf;
            ts->avail_in = 5;
            ts->next_out = null_out ? nullptr : buf;
            ts->avail_out = 5;
            ts->end_of_stream = 1;
            EXPECT_EQ(vexa_deflate(ts.get()), DEFLATE_BAD_PARAM);
            EXPECT_EQ(ts->total_in, 0u);
            EXPECT_EQ(ts->avail_in, 5u);
            EXPECT_EQ(vexa_deflate_stateless(ts.get()), DEFLATE_BAD_PARAM);
            EXPECT_EQ(ts->total_out, 0u);
        }
        auto st = new_inflate(WRAPPER_GZIP);
        st->next_in = null_in ? nullptr : buf;
        st->avail_in = 5;
        st->next_out = null_out ? nullptr : buf;
        st->avail_out = 5;
        EXPECT_EQ(vexa_inflate(st.get()), INFLATE_BAD_PARAM);
        EXPECT_EQ(vexa_inflate_stateless(st.get()), INFLATE_BAD_PARAM);
        if (null_in) {
            vexa_gzip_header gz;
            vexa_gzip_header_init(&gz);
            vexa_zlib_header zh;
            vexa_zlib_header_init(&zh);
            EXPECT_EQ(vexa_read_gzip_header(st.get(), &gz), INFLATE_BAD_PARAM);
            EXPECT_EQ(vexa_read_zlib_header(st.get(), &zh), INFLATE_BAD_PARAM);
        }
        EXPECT_EQ(st->avail_in, 5u);
        EXPECT_EQ(st->total_out, 0u);
    }
    // Header writers: a null output counts as no room.
    test_stream ts;
    ts->next_out = nullptr;
    ts->avail_out = 1000;
    vexa_gzip_header gz;
    vexa_gzip_header_init(&gz);
    vexa_zlib_header zh;
    vexa_zlib_header_init(&zh);
    EXPECT_EQ(vexa_write_gzip_header(ts.get(), &gz), 10u);
    EXPECT_EQ(vexa_write_zlib_header(ts.get(), &zh), 2u);
    EXPECT_EQ(ts->total_out, 0u);
    // Dictionaries: a missing one with a length is refused on both sides.
    auto st = new_inflate(WRAPPER_DEFLATE);
    EXPECT_EQ(vexa_inflate_set_dict(st.get(), nullptr, 100), INFLATE_BAD_STATE);
    EXPECT_EQ(vexa_inflate_set_dict(st.get(), nullptr, 0), INFLATE_OK);
    EXPECT_EQ(vexa_deflate_set_dict(ts.get(), nullptr, 100), DEFLATE_BAD_STATE);
    // A histogram of a null sample counts nothing.
    vexa_huff_histogram hist{};
    vexa_update_histogram(nullptr, 100, &hist);
    EXPECT_EQ(hist.lit_len_histogram[256], 0u);
}

// Null with a size of 0 stays valid: an empty stream from null buffers.
TEST(MisuseEdges, NullBuffersWithoutASizeAreFine)
{
    uint8_t out[256];
    test_stream ts({0, WRAPPER_GZIP});
    ts->next_in = nullptr;
    ts->avail_in = 0;
    ts->end_of_stream = 1;
    ts->next_out = out;
    ts->avail_out = sizeof out;
    ASSERT_EQ(vexa_deflate(ts.get()), DEFLATE_OK);
    ASSERT_EQ(ts->internal_state.state, ZSTATE_END);
    auto st = new_inflate(WRAPPER_GZIP);
    st->next_in = out;
    st->avail_in = ts->total_out;
    st->next_out = nullptr;
    st->avail_out = 0;
    EXPECT_EQ(vexa_inflate_stateless(st.get()), INFLATE_OK);
}

// ---- level buffer alignment ----

TEST(MisuseEdges, MisalignedLevelBufferIsRefused)
{
    const bytes in = text_bytes(50000, 31);
    for (const uint32_t level : {1u, 2u, 3u}) {
        std::vector<uint64_t> storage(tool_level_buf_size(level) / 8 + 1);
        for (const uint32_t offset : {1u, 4u, 7u, 8u}) {
            SCOPED_TRACE("level " + std::to_string(level) + " offset " + std::to_string(offset));
            const int expected = offset % 8 ? DEFLATE_BAD_LEVEL_BUF : DEFLATE_OK;
            bytes out(in.size() + 1024);
            for (const bool one_shot : {false, true}) {
                auto s = std::make_unique<vexa_zstream>();
                one_shot ? vexa_deflate_stateless_init(s.get()) : vexa_deflate_init(s.get());
                s->level = level;
                s->level_buf = reinterpret_cast<uint8_t *>(storage.data()) + offset;
                s->level_buf_size = tool_level_buf_size(level);
                s->next_in = const_cast<uint8_t *>(in.data());
                s->avail_in = static_cast<uint32_t>(in.size());
                s->next_out = out.data();
                s->avail_out = static_cast<uint32_t>(out.size());
                s->end_of_stream = 1;
                EXPECT_EQ(one_shot ? vexa_deflate_stateless(s.get()) : vexa_deflate(s.get()), expected);
                if (expected != DEFLATE_OK) {
                    EXPECT_EQ(s->total_in, 0u);
                    EXPECT_EQ(s->total_out, 0u);
                    vexa_dict dict{};
                    const uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                    ASSERT_EQ(vexa_deflate_process_dict(s.get(), &dict, d, sizeof d), DEFLATE_OK);
                    EXPECT_EQ(vexa_deflate_reset_dict(s.get(), &dict), DEFLATE_BAD_LEVEL_BUF);
                } else {
                    bytes back, got(out.begin(), out.begin() + s->total_out);
                    ASSERT_TRUE(zlib_decode(got, zwrap::raw, &back));
                    EXPECT_TRUE(back == in);
                }
            }
        }
    }
}

} // namespace
