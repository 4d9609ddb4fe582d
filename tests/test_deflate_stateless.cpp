// SPDX-License-Identifier: MIT
// test_deflate_stateless.cpp - one-shot compression: every level and
// wrapper decodes with zlib and never exceeds the stored form, the exact
// stored and overflow results, the run shortcut, parameter errors and chains
// of full-flush calls.
#include <gtest/gtest.h>
#include <zlib.h>

#include "test_deflate_util.h"

namespace {

constexpr uint16_t all_wrappers[] = {WRAPPER_DEFLATE, WRAPPER_GZIP, WRAPPER_GZIP_NO_HDR, WRAPPER_ZLIB,
                                     WRAPPER_ZLIB_NO_HDR};

// Size of the stored encoding: five bytes of block header for each started 65535 bytes of input,
// plus the wrapper. Rounding up matters at the boundary: 65535 bytes need one block and give
// 65540, 65536 need two and give 65546. Empty input still costs one block, hence the special case
// of 5.
uint64_t stored_len(size_t n, uint16_t wrapper)
{
    uint64_t len = n == 0 ? 5 : n + 5 * ((n + 65534) / 65535);
    switch (wrapper) {
    // A gzip header takes 10 bytes and its trailer 8; zlib takes 2 and 4. The NO_HDR wrappers
    // count the trailer alone.
    case WRAPPER_GZIP: return len + 18;
    case WRAPPER_GZIP_NO_HDR: return len + 8;
    case WRAPPER_ZLIB: return len + 6;
    case WRAPPER_ZLIB_NO_HDR: return len + 4;
    default: return len;
    }
}

// Caller-written headers for the trailer-only wrappers, so zlib can check
// the whole member.
bytes caller_header(uint16_t wrapper)
{
    // Minimal ten-byte gzip header: deflate method, no flags, zero time, unknown system. No
    // optional fields follow, so the deflate data can be appended directly.
    if (wrapper == WRAPPER_GZIP_NO_HDR)
        return {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};
    if (wrapper == WRAPPER_ZLIB_NO_HDR)
        return {0x78, 0x9c};
    // The other wrappers need nothing in front: the library writes the header itself or the stream
    // is raw.
    return {};
}

// Owns a stream record and the buffers it points into, so it must outlive each use of the record.
// The record survives between run() calls, which lets a test chain calls and see the totals grow.
struct oneshot {
    std::unique_ptr<vexa_zstream> s{new vexa_zstream()};
    bytes level_buf;
    bytes out;
    int ret = 0;

    // A buf_size of 0 selects the tool's size, which is looked up in a four-entry table. A level
    // above 3 therefore has to come with with_level_buf false or an explicit size.
    oneshot(uint32_t level, uint16_t wrapper, bool with_level_buf = true, uint32_t buf_size = 0)
    {
        vexa_deflate_stateless_init(s.get());
        s->level = level;
        s->gzip_flag = wrapper;
        if (level > 0 && with_level_buf) {
            level_buf.resize(buf_size ? buf_size : tool_level_buf_size(level));
            s->level_buf = level_buf.data();
            s->level_buf_size = static_cast<uint32_t>(level_buf.size());
        }
    }
    vexa_zstream *operator->() { return s.get(); }

    // Compresses in with exactly out_size bytes of output space.
    int run(const bytes &in, uint64_t out_size, uint16_t flush = FLUSH_NONE)
    {
        // The input is a local copy, so next_in is stale once run() returns; the next call sets it
        // again.
        bytes ibuf = in;
        // Replaces the previous call's output, so a chained test must append out to its own stream
        // between calls.
        out.assign(out_size, 0);
        s->next_in = ibuf.empty() ? nullptr : ibuf.data();
        s->avail_in = static_cast<uint32_t>(ibuf.size());
        s->next_out = out.data();
        s->avail_out = static_cast<uint32_t>(out_size);
        s->flush = flush;
        // total_out accumulates over the record's life. The difference from this starting value is
        // what the current call produced.
        const uint32_t total_out0 = s->total_out;
        ret = vexa_deflate_stateless(s.get());
        // On an error the counters are not checked and out keeps its full out_size, so its
        // contents mean something only after DEFLATE_OK.
        if (ret == DEFLATE_OK) {
            EXPECT_EQ(s->avail_in, 0u);
            EXPECT_EQ(s->next_out, out.data() + (s->total_out - total_out0));
            EXPECT_EQ(s->avail_out + (s->total_out - total_out0), out_size);
            out.resize(s->total_out - total_out0);
        }
        return ret;
    }
};

std::vector<std::pair<const char *, bytes>> inputs()
{
    bytes mixed = text_bytes(30000, 7);
    // Placed at offset 10000, the zeros form a run inside the data rather than at its start,
    // giving 35000 bytes in total.
    const bytes zeros(5000, 0);
    mixed.insert(mixed.begin() + 10000, zeros.begin(), zeros.end());
    return {
        {"empty", {}},
        {"one byte", {0x61}},
        {"text", text_bytes(150000, 1)},
        {"binary", binary_bytes(150000, 2)},
        {"random", random_bytes(140000, 3)},
        {"10000 equal bytes", bytes(10000, 'q')},
        {"text with zeros", mixed},
    };
}

TEST(StatelessDeflate, EveryLevelAndWrapperDecodesAndStaysWithinStoredSize)
{
    for (uint32_t level = 0; level <= 3; level++) {
        for (uint16_t w : all_wrappers) {
            for (const auto &[name, data] : inputs()) {
                SCOPED_TRACE(testing::Message() << "level " << level << " wrapper " << w << " " << name);
                oneshot os(level, w);
                const uint64_t limit = stored_len(data.size(), w);
                // The 1000 spare bytes keep the space from enforcing the bound: output larger than
                // the stored form would succeed here and then fail the size check.
                ASSERT_EQ(os.run(data, limit + 1000), DEFLATE_OK);
                EXPECT_LE(os.out.size(), limit);
                EXPECT_EQ(os->total_in, data.size());
                // A successful call turns a header-writing wrapper into its trailer-only partner,
                // so a later call on the same record would not write a second header.
                const uint16_t renamed = w == WRAPPER_GZIP ? uint16_t{WRAPPER_GZIP_NO_HDR}
                                         : w == WRAPPER_ZLIB ? uint16_t{WRAPPER_ZLIB_NO_HDR} : w;
                EXPECT_EQ(os->gzip_flag, renamed);
                // Chosen by the original wrapper, not the renamed flag: output for WRAPPER_GZIP
                // already holds its header and gets nothing prepended.
                bytes member = caller_header(w);
                member.insert(member.end(), os.out.begin(), os.out.end());
                bytes back;
                ASSERT_TRUE(zlib_decode(member, zwrap_of(w), &back));
                EXPECT_TRUE(back == data);
            }
        }
    }
}

TEST(StatelessDeflate, LevelOneWithoutLevelBufferUsesTheRecord)
{
    const bytes data = text_bytes(100000, 9);
    oneshot os(1, WRAPPER_DEFLATE, false);
    ASSERT_EQ(os.run(data, data.size() + 100), DEFLATE_OK);
    EXPECT_EQ(os->level_buf, nullptr);
    // Being smaller than the input rules out a fallback to stored blocks, which would add 5 bytes
    // per block.
    EXPECT_LT(os.out.size(), data.size());
    bytes back;
    ASSERT_TRUE(zlib_decode(os.out, zwrap::raw, &back));
    EXPECT_EQ(back, data);
}

TEST(StatelessDeflate, ParameterErrors)
{
    const bytes data = text_bytes(1000, 4);
    {
        oneshot os(0, WRAPPER_DEFLATE);
        // The one-shot call refuses a sync flush, although FLUSH_NONE and FLUSH_FULL are accepted
        // elsewhere in these tests.
        EXPECT_EQ(os.run(data, 2000, FLUSH_SYNC), DEFLATE_BAD_FLUSH);
        EXPECT_EQ(os.run(data, 2000, 3), DEFLATE_BAD_FLUSH);
    }
    {
        oneshot os(2, WRAPPER_DEFLATE, false);
        EXPECT_EQ(os.run(data, 2000), DEFLATE_BAD_LEVEL_BUF);
        // A rejected call consumes no input.
        EXPECT_EQ(os->avail_in, data.size());
    }
    {
        // A buffer that is present but one byte too small reports DEFLATE_BAD_LEVEL;
        // DEFLATE_BAD_LEVEL_BUF is the result for a missing one.
        oneshot os(3, WRAPPER_DEFLATE, true, VEXA_DEF_LVL3_MIN - 1);
        EXPECT_EQ(os.run(data, 2000), DEFLATE_BAD_LEVEL);
    }
    {
        // The megabyte buffer is attached by hand because the size table ends at level 3. With a
        // buffer in place, the error must come from the level itself.
        oneshot os(4, WRAPPER_DEFLATE, false);
        bytes area(1 << 20);
        os->level_buf = area.data();
        os->level_buf_size = static_cast<uint32_t>(area.size());
        EXPECT_EQ(os.run(data, 2000), DEFLATE_BAD_LEVEL);
    }
}

TEST(StatelessDeflate, IncompressibleInputFitsExactlyAsStoredBlocks)
{
    struct c_case {
        size_t n;
        uint16_t wrapper;
    };
    // The sizes straddle the block limit: 65535 fills one block, 65536 spills a single byte into a
    // second, and 200000 takes four blocks, 200024 bytes with the zlib trailer.
    const c_case cases[] = {{100, WRAPPER_DEFLATE}, {100, WRAPPER_GZIP}, {100, WRAPPER_ZLIB},
                            {65535, WRAPPER_DEFLATE}, {65536, WRAPPER_DEFLATE}, {200000, WRAPPER_ZLIB_NO_HDR}};
    for (uint32_t level = 0; level <= 3; level++) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "level " << level << " n " << c.n << " wrapper " << c.wrapper);
            const bytes data = random_bytes(c.n, c.n + level);
            const uint64_t limit = stored_len(c.n, c.wrapper);
            oneshot os(level, c.wrapper);
            ASSERT_EQ(os.run(data, limit), DEFLATE_OK);
            ASSERT_EQ(os.out.size(), limit);
            const size_t hdr = c.wrapper == WRAPPER_GZIP ? 10 : c.wrapper == WRAPPER_ZLIB ? 2 : 0;
            // Relies on the numeric wrapper values: both gzip kinds must be at most 2 and both
            // zlib kinds above it.
            const size_t trl = c.wrapper == WRAPPER_DEFLATE ? 0 : (c.wrapper <= 2 ? 8 : 4);
            const bytes raw(os.out.begin() + hdr, os.out.end() - trl);
            std::vector<stored_block> blocks;
            ASSERT_TRUE(parse_stored_blocks(raw, &blocks));
            bytes joined;
            for (const auto &b : blocks) {
                EXPECT_LE(b.payload.size(), 65535u);
                joined.insert(joined.end(), b.payload.begin(), b.payload.end());
            }
            EXPECT_TRUE(joined == data);
            // A literal check that does not depend on stored_len: 100 bytes plus one 5-byte block
            // header.
            if (c.n == 100 && c.wrapper == WRAPPER_DEFLATE) {
                EXPECT_EQ(os.out.size(), 105u);
            }

            // A fresh record is needed, since the first one has already finished its stream. One
            // byte less than the stored size must be reported as overflow.
            oneshot shorter(level, c.wrapper);
            EXPECT_EQ(shorter.run(data, limit - 1), DEFLATE_OVERFLOW);
        }
    }
}

TEST(StatelessDeflate, EmptyGzipMembers)
{
    for (uint32_t level = 0; level <= 3; level++) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        oneshot os(level, WRAPPER_GZIP);
        ASSERT_EQ(os.run({}, 100), DEFLATE_OK);
        EXPECT_EQ(os->gzip_flag, WRAPPER_GZIP_NO_HDR);
        // Level 0 emits a final stored block with length 0 and its complement. The other levels
        // emit a final fixed-Huffman block holding just the end code: 3 + 7 bits, padded to two
        // bytes. The members are thus 23 and 20 bytes long.
        const bytes body = level == 0 ? bytes{0x01, 0x00, 0x00, 0xff, 0xff} : bytes{0x03, 0x00};
        ASSERT_EQ(os.out.size(), 18 + body.size());
        EXPECT_EQ(bytes(os.out.begin() + 10, os.out.end() - 8), body);
        // The CRC-32 and the length of empty input are both zero.
        EXPECT_EQ(bytes(os.out.end() - 8, os.out.end()), bytes(8, 0));
    }
}

// ---- run shortcut ----

const uint8_t run_row0[16] = {0xEC, 0xC0, 0x21, 0x01, 0x00, 0x00, 0x0C, 0xC3,
                              0xB0, 0xFA, 0x57, 0x7D, 0x38, 0x09, 0x27, 0x49};
// Differs from run_row0 in bytes 8 to 11 alone, so telling the two run values apart takes more
// than the first eight bytes.
const uint8_t run_row1[16] = {0xEC, 0xC0, 0x21, 0x01, 0x00, 0x00, 0x0C, 0xC3,
                              0x30, 0xFF, 0xAA, 0x7B, 0x38, 0x09, 0x27, 0x49};

TEST(StatelessDeflate, MebibyteOfZerosIsOneRunBlock)
{
    for (uint8_t c : {uint8_t{0x00}, uint8_t{0xFF}}) {
        const bytes data(1 << 20, c);
        oneshot os(0, WRAPPER_DEFLATE);
        ASSERT_EQ(os.run(data, data.size() + 1000), DEFLATE_OK);
        // 16 header bytes, then 2 bits per 258 bytes and a short remainder.
        const uint64_t rep_bits = 2 * ((data.size() - 1) / 258);
        EXPECT_GE(os.out.size(), 16 + rep_bits / 8);
        EXPECT_LE(os.out.size(), 16 + rep_bits / 8 + 8);
        bytes row(c ? run_row1 : run_row0, (c ? run_row1 : run_row0) + 16);
        row[0] |= 1; // the only block is final
        EXPECT_EQ(bytes(os.out.begin(), os.out.begin() + 16), row);
        bytes back;
        ASSERT_TRUE(zlib_decode(os.out, zwrap::raw, &back));
        EXPECT_TRUE(back == data);
    }
}

TEST(StatelessDeflate, RunBlockRemaindersOfEveryLength)
{
    // Every remainder (L - 1) mod 258 goes through a different
    // mix of length-10, length-115..130 and literal codes.
    for (uint32_t level : {0u, 2u}) {
        // L - 1 runs from 29 to 290, which covers all 258 remainders; it wraps to 0 at L = 259.
        for (uint32_t n = 30; n <= 30 + 258 + 3; n++) {
            SCOPED_TRACE(testing::Message() << "level " << level << " run " << n);
            const bytes data(n, n % 2 ? 0xFF : 0x00);
            oneshot os(level, WRAPPER_ZLIB);
            ASSERT_EQ(os.run(data, n + 100), DEFLATE_OK);
            // Index 2 skips the two-byte zlib header, and the mask drops the final-block bit,
            // which may be set here.
            EXPECT_EQ(os.out[2] & ~1, 0xEC);
            bytes back;
            ASSERT_TRUE(zlib_decode(os.out, zwrap::zlib, &back));
            EXPECT_EQ(back, data);
        }
    }
}

TEST(StatelessDeflate, LongRunThenTextAndShortRunNoShortcut)
{
    for (uint32_t level = 0; level <= 3; level++) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        bytes data(4096, 0xFF);
        const bytes text = text_bytes(20000, 5);
        data.insert(data.end(), text.begin(), text.end());
        oneshot os(level, WRAPPER_DEFLATE);
        ASSERT_EQ(os.run(data, data.size() + 100), DEFLATE_OK);
        // Compared without setting the low bit, unlike a run that makes up the whole input,
        // because text blocks follow.
        EXPECT_EQ(bytes(os.out.begin(), os.out.begin() + 16), bytes(run_row1, run_row1 + 16))
            << "a non-final run block first";
        bytes back;
        ASSERT_TRUE(zlib_decode(os.out, zwrap::raw, &back));
        EXPECT_TRUE(back == data);

        // With other data behind it, a run of 4000 is coded normally while 4096 takes the
        // shortcut. The test fixes these two lengths, not the exact threshold between them.
        bytes short_run(4000 + text.size(), 0x00);
        std::copy(text.begin(), text.end(), short_run.begin() + 4000);
        oneshot os2(level, WRAPPER_DEFLATE);
        ASSERT_EQ(os2.run(short_run, short_run.size() + 100), DEFLATE_OK);
        EXPECT_NE(bytes(os2.out.begin(), os2.out.begin() + 4), bytes(run_row0, run_row0 + 4));
        ASSERT_TRUE(zlib_decode(os2.out, zwrap::raw, &back));
        EXPECT_TRUE(back == short_run);
    }
}

// ---- chains of full flushes ----

TEST(StatelessDeflate, FullFlushCallsChainIntoOneStream)
{
    const bytes data = text_bytes(300000, 6);
    // Six pieces, among them single bytes at both ends and one of 8 bytes, so very short calls sit
    // next to ones longer than a stored block.
    const size_t cuts[] = {0, 1, 70000, 70008, 150000, 299999, 300000};
    for (uint32_t level = 0; level <= 3; level++) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        oneshot os(level, WRAPPER_DEFLATE);
        bytes stream, first_piece;
        for (size_t i = 0; i + 1 < std::size(cuts); i++) {
            const bytes piece(data.begin() + cuts[i], data.begin() + cuts[i + 1]);
            // True for the last piece alone (i = 5, as 5 + 2 = 7 cuts); the earlier pieces must
            // leave the stream open.
            os->end_of_stream = i + 2 == std::size(cuts);
            // The space is exactly the stored size, so the full flush may not add a byte beyond
            // it: a one-byte piece has to fit in 6.
            ASSERT_EQ(os.run(piece, stored_len(piece.size(), 0), FLUSH_FULL), DEFLATE_OK);
            if (i == 3)
                first_piece = os.out;
            stream.insert(stream.end(), os.out.begin(), os.out.end());
        }
        EXPECT_EQ(os->total_in, data.size());
        bytes back;
        ASSERT_TRUE(zlib_decode(stream, zwrap::raw, &back));
        EXPECT_TRUE(back == data);
        // Each piece stands on its own: it refers to nothing before it.
        ASSERT_TRUE(zlib_decode_partial_raw(first_piece, &back));
        EXPECT_TRUE(back == bytes(data.begin() + cuts[3], data.begin() + cuts[4]));
    }
}

} // namespace
