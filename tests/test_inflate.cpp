// SPDX-License-Identifier: MIT
// test_inflate.cpp - the streaming decoder against independent encoders:
// everything zlib and GNU gzip write decodes byte for byte, in one call and
// under random slicing of input and output down to one byte each, for the
// three wrappers; the stream position after the end; the bit input.
#include <zlib.h>

#include "tarvo_inflate.h"
#include "test_inflate_util.h"

namespace {

// The name only labels a case in failure messages; the bytes are what gets encoded and compared.
struct named_input {
    const char *name;
    bytes data;
};

// Builds the shared inputs, from empty and one byte up to sizes past the 32 KiB window and past 64
// KiB. Keep "mixed" last: RandomSlicesGiveTheSameOutput picks it with back().
std::vector<named_input> sample_inputs()
{
    bytes run(70000, 'x');
    bytes zeros(100000, 0);
    // Text, then random bytes, then a run, 20000 + 3000 + 5000 = 28000 bytes, so one stream passes
    // from compressible to incompressible data and back.
    bytes mixed = text_bytes(20000, 5);
    const bytes rnd = random_bytes(3000, 6);
    mixed.insert(mixed.end(), rnd.begin(), rnd.end());
    mixed.insert(mixed.end(), run.begin(), run.begin() + 5000);
    return {
        {"empty", {}},
        {"one byte", {0x41}},
        {"text", text_bytes(150000, 1)},
        {"binary", binary_bytes(90000, 2)},
        {"random", random_bytes(40000, 3)},
        {"long run", run},
        {"zeros", zeros},
        {"mixed", mixed},
    };
}

// window_bits follows zlib's convention: negative for raw deflate, 15 for a zlib wrapper, 15 + 16
// = 31 for gzip. The order counts: TrailerSplitAcrossCalls takes entries 1 and 2 as the two with a
// trailer. ZlibWindowBits tells the rows apart by sign and by the value 15.
const struct {
    int window_bits;
    zwrap wrap;
    uint32_t crc_flag;
} wrappers[] = {
    {-15, zwrap::raw, WRAPPER_DEFLATE},
    {15, zwrap::zlib, WRAPPER_ZLIB},
    {31, zwrap::gzip, WRAPPER_GZIP},
};

} // namespace

// ---- bit input ----

TEST(InflateBits, LoadTakesWholeBytesOnly)
{
    // The bit buffer holds 64 bits and fills from the low end. With 3 bits held there is room for
    // 61 more, which is 7 whole bytes: the count becomes 3 + 56 = 59 and 16 - 7 = 9 input bytes
    // are left. The eighth byte must stay in the input, as only 5 bits are free.
    uint8_t in[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    inflate_state st{};
    vexa_inflate_init(&st);
    st.read_in = 5;
    st.read_in_length = 3;
    st.next_in = in;
    st.avail_in = 16;
    inflate_in_load(&st);
    EXPECT_EQ(st.read_in_length, 59);
    EXPECT_EQ(st.avail_in, 9u);
    EXPECT_EQ(st.read_in, 5u | (0x07060504030201ull << 3));

    st.read_in = 5;
    st.read_in_length = 3;
    st.next_in = in;
    st.avail_in = 2;
    inflate_in_load(&st);
    EXPECT_EQ(st.read_in_length, 19);
    EXPECT_EQ(st.avail_in, 0u);

    // Past the input: the missing bits read as zeros, the count goes negative.
    st.read_in = 5;
    st.read_in_length = 3;
    st.avail_in = 0;
    // Three held bits 101 and a request for five give 00101, still 5, and the count ends at 3 - 5
    // = -2. The value alone does not show the shortage; the sign of read_in_length does.
    EXPECT_EQ(inflate_in_read_bits(&st, 5), 5u);
    EXPECT_EQ(st.read_in_length, -2);
}

// Reset starts a new stream but keeps the caller's settings (crc_flag, hist_bits) and the input
// position (next_in, avail_in); init clears the settings too. GzipMemberFollowedByAnother depends
// on this difference.
TEST(InflateBits, InitAndReset)
{
    auto st = new_inflate(WRAPPER_GZIP);
    EXPECT_EQ(st->block_state, VEXA_BLOCK_NEW_HDR);
    st->hist_bits = 12;
    uint8_t in[4] = {};
    st->next_in = in;
    st->avail_in = 4;
    st->block_state = VEXA_BLOCK_FINISH;
    st->total_out = 9;
    st->tmp_out_valid = 5;
    st->wrapper_flag = 1;
    vexa_inflate_reset(st.get());
    EXPECT_EQ(st->block_state, VEXA_BLOCK_NEW_HDR);
    EXPECT_EQ(st->crc_flag, uint32_t{WRAPPER_GZIP});
    EXPECT_EQ(st->hist_bits, 12u);
    EXPECT_EQ(st->next_in, in);
    EXPECT_EQ(st->avail_in, 4u);
    EXPECT_EQ(st->total_out, 0u);
    EXPECT_EQ(st->tmp_out_valid, 0);
    EXPECT_EQ(st->wrapper_flag, 0);
    vexa_inflate_init(st.get());
    EXPECT_EQ(st->crc_flag, 0u);
    EXPECT_EQ(st->hist_bits, 0u);
}

// ---- zlib as encoder ----

TEST(InflateOracle, EverythingZlibWrites)
{
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (const auto &in : sample_inputs()) {
        for (const auto &w : wrappers) {
            for (int level = 0; level <= 9; level++) {
                for (int strategy : strategies) {
                    // zlib level 0 stores the data whatever the strategy, so one strategy is
                    // enough; this leaves 1 + 9 * 5 = 46 streams for each input and wrapper.
                    if (level == 0 && strategy != Z_DEFAULT_STRATEGY)
                        continue;
                    const bytes z = zlib_encode(in.data, level, w.window_bits, strategy);
                    const stream_result r = inflate_all(z, w.crc_flag);
                    ASSERT_TRUE(r.finished) << in.name << " level " << level << " strategy " << strategy
                                            << " wb " << w.window_bits << " ret " << r.ret;
                    ASSERT_EQ(r.out, in.data) << in.name << " level " << level << " strategy " << strategy;
                }
            }
        }
    }
}

// Streams made with smaller windows, 512 bytes (2^9) up to 32 KiB (2^15), must decode both without
// a limit set here and with hist_bits set to the same window.
TEST(InflateOracle, ZlibWindowBits)
{
    const bytes in = text_bytes(120000, 11);
    const bytes bin = binary_bytes(60000, 12);
    for (int wb = 9; wb <= 15; wb++) {
        for (const auto &w : wrappers) {
            // Carries the wrapper over into zlib's number: for wb 9 this gives -9 raw, 9 zlib and
            // 9 + 16 = 25 gzip.
            const int bits = w.window_bits < 0 ? -wb : w.window_bits == 15 ? wb : wb + 16;
            for (const bytes *data : {&in, &bin}) {
                const bytes z = zlib_encode(*data, 9, bits, Z_DEFAULT_STRATEGY);
                const stream_result r = inflate_all(z, w.crc_flag);
                ASSERT_TRUE(r.finished) << "window bits " << bits;
                ASSERT_EQ(r.out, *data) << "window bits " << bits;
                // The caller's window limit refuses nothing the stream uses.
                auto st = new_inflate(w.crc_flag);
                st->hist_bits = static_cast<uint32_t>(wb);
                const stream_result r2 = inflate_sliced(st.get(), z, nullptr, 0, 0);
                ASSERT_TRUE(r2.finished) << "hist_bits " << wb;
                ASSERT_EQ(r2.out, *data);
            }
        }
    }
}

TEST(InflateOracle, GnuGzipLevels)
{
    const std::vector<named_input> inputs = sample_inputs();
    for (int level = 1; level <= 9; level++) {
        for (const auto &in : inputs) {
            const bytes gz = gzip_tool(in.data, "-n -" + std::to_string(level));
            // Even empty input makes a gzip member of at least 18 bytes (10 header, 8 trailer), so
            // an empty result means that the tool gave nothing to test.
            ASSERT_FALSE(gz.empty());
            const stream_result r = inflate_all(gz, WRAPPER_GZIP);
            ASSERT_TRUE(r.finished) << in.name << " gzip -" << level << " ret " << r.ret;
            ASSERT_EQ(r.out, in.data) << in.name << " gzip -" << level;
        }
    }
    // gzip stores the name: FNAME is skipped by vexa_inflate's own header read.
    const bytes named = gzip_tool(text_bytes(5000, 9), "-9");
    const stream_result r = inflate_all(named, WRAPPER_GZIP, 1, 1, 1);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.out, text_bytes(5000, 9));
}

// ---- slicing ----

TEST(InflateSlicing, RandomSlicesGiveTheSameOutput)
{
    // The seed is fixed and printed, and each decode draws its own seed from it, which the failure
    // message shows, so one failing slicing can be repeated alone.
    const uint64_t seed = 20240611;
    std::printf("slicing seed %llu\n", static_cast<unsigned long long>(seed));
    test_rng pick(seed);
    const bytes text = text_bytes(200000, 21);
    const bytes mixed = sample_inputs().back().data;
    // Pairs of largest input and output slice. They set small input against large output and the
    // reverse, so that sometimes the input and sometimes the output runs out first, at different
    // points in the stream.
    const struct {
        size_t max_in, max_out;
    } slicings[] = {{1, 1}, {1, 7}, {3, 1}, {17, 300}, {4096, 5}, {70000, 70000}, {200, 40000}, {9000, 33000}};
    for (const auto &w : wrappers) {
        for (int level : {0, 1, 6, 9}) {
            for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
                for (const bytes *data : {&text, &mixed}) {
                    const bytes z = zlib_encode(*data, level, w.window_bits, strategy);
                    for (const auto &s : slicings) {
                        // One-byte slicing is slow: use it on a prefix-sized stream only.
                        const bool small = s.max_in < 4 || s.max_out < 4;
                        // The first three slicings fall back to the 28000-byte mixed data, for
                        // either choice of `data`; in and zz must be switched together, or the
                        // output would be compared with the wrong source.
                        const bytes &in = small ? mixed : *data;
                        const bytes zz = small ? zlib_encode(mixed, level, w.window_bits, strategy) : z;
                        const uint64_t sd = pick.next();
                        const stream_result r = inflate_all(zz, w.crc_flag, sd, s.max_in, s.max_out);
                        ASSERT_TRUE(r.finished) << "seed " << sd << " in " << s.max_in << " out " << s.max_out
                                                << " ret " << r.ret;
                        ASSERT_EQ(r.out, in) << "seed " << sd << " level " << level;
                    }
                }
            }
        }
    }
}

TEST(InflateSlicing, EverySplitPointOfASmallStream)
{
    // Two calls, split at every input position: headers, stored and dynamic
    // block headers, symbols and trailers all straddle a call somewhere.
    bytes data = text_bytes(3000, 31);
    const bytes rnd = random_bytes(700, 32);
    data.insert(data.end(), rnd.begin(), rnd.end());
    for (const auto &w : wrappers) {
        for (int level : {0, 1, 9}) {
            for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
                const bytes z = zlib_encode(data, level, w.window_bits, strategy);
                // Both ends are included: cut 0 makes the first call see no input, cut z.size()
                // makes the second one see none, and either must still return INFLATE_OK.
                for (size_t cut = 0; cut <= z.size(); cut++) {
                    auto st = new_inflate(w.crc_flag);
                    bytes out(data.size() + 16);
                    st->next_out = out.data();
                    st->avail_out = static_cast<uint32_t>(out.size());
                    st->next_in = const_cast<uint8_t *>(z.data());
                    st->avail_in = static_cast<uint32_t>(cut);
                    ASSERT_EQ(vexa_inflate(st.get()), INFLATE_OK) << "cut " << cut;
                    // The first call must swallow its whole part, keeping half-read items in the
                    // state. The second call relies on it: only avail_in is set again, and next_in
                    // is expected to stand at the cut already.
                    ASSERT_EQ(st->avail_in, 0u) << "cut " << cut;
                    st->avail_in = static_cast<uint32_t>(z.size() - cut);
                    ASSERT_EQ(vexa_inflate(st.get()), INFLATE_OK) << "cut " << cut;
                    ASSERT_EQ(st->block_state, VEXA_BLOCK_FINISH) << "cut " << cut << " level " << level;
                    out.resize(st->total_out);
                    ASSERT_EQ(out, data) << "cut " << cut;
                }
            }
        }
    }
}

TEST(InflateSlicing, TotalOutCountsOnlyDeliveredBytes)
{
    // total_out has to follow the bytes handed to the caller, not those decoded ahead into the
    // state's own buffer, so it is compared with next_out after each call.
    const bytes data = text_bytes(100000, 41);
    const bytes z = zlib_encode(data, 6, -15, Z_DEFAULT_STRATEGY);
    auto st = new_inflate(WRAPPER_DEFLATE);
    bytes out(data.size());
    st->next_in = const_cast<uint8_t *>(z.data());
    st->avail_in = static_cast<uint32_t>(z.size());
    size_t got = 0;
    while (st->block_state != VEXA_BLOCK_FINISH) {
        st->next_out = out.data() + got;
        // `out` has no spare room, so the last slice shrinks to what is left: 100000 = 128 * 777 +
        // 544.
        st->avail_out = static_cast<uint32_t>(std::min<size_t>(777, out.size() - got));
        ASSERT_EQ(vexa_inflate(st.get()), INFLATE_OK);
        got = static_cast<size_t>(st->next_out - out.data());
        ASSERT_EQ(st->total_out, got);
    }
    EXPECT_EQ(out, data);
    // Further calls change nothing.
    st->avail_out = 100;
    EXPECT_EQ(vexa_inflate(st.get()), INFLATE_OK);
    EXPECT_EQ(st->total_out, data.size());
    EXPECT_EQ(st->avail_out, 100u);
}

// ---- stream position and check values ----

TEST(InflateEnd, GzipMemberFollowedByAnother)
{
    const bytes a = text_bytes(10000, 51), b = binary_bytes(5000, 52);
    bytes two = zlib_encode(a, 6, 31, 0);
    const size_t first = two.size();
    const bytes second = zlib_encode(b, 6, 31, 0);
    two.insert(two.end(), second.begin(), second.end());

    auto st = new_inflate(WRAPPER_GZIP);
    bytes out(20000);
    st->next_in = two.data();
    st->avail_in = static_cast<uint32_t>(two.size());
    st->next_out = out.data();
    st->avail_out = static_cast<uint32_t>(out.size());
    ASSERT_EQ(vexa_inflate(st.get()), INFLATE_OK);
    ASSERT_EQ(st->block_state, VEXA_BLOCK_FINISH);
    // next_in can be used directly only because the decoder has given back the whole bytes it had
    // read ahead; fewer than 8 bits may stay in the buffer.
    EXPECT_EQ(st->next_in, two.data() + first);
    EXPECT_EQ(st->next_in[0], 31);
    EXPECT_LT(st->read_in_length, 8);
    EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(st->total_out)), a);

    // Reset leaves next_in and avail_in alone, so only the output has to be set up for the second
    // member.
    vexa_inflate_reset(st.get());
    st->next_out = out.data();
    st->avail_out = static_cast<uint32_t>(out.size());
    ASSERT_EQ(vexa_inflate(st.get()), INFLATE_OK);
    ASSERT_EQ(st->block_state, VEXA_BLOCK_FINISH);
    EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(st->total_out)), b);
    EXPECT_EQ(st->avail_in, 0u);
}

TEST(InflateEnd, InputAfterTheStreamIsBitBufferThenNextIn)
{
    const bytes data = text_bytes(3000, 61);
    for (const auto &w : wrappers) {
        bytes z = zlib_encode(data, 6, w.window_bits, 0);
        const size_t len = z.size();
        for (int i = 0; i < 20; i++)
            z.push_back(static_cast<uint8_t>(0xA0 + i));
        auto st = new_inflate(w.crc_flag);
        bytes out(4000);
        st->next_in = z.data();
        st->avail_in = static_cast<uint32_t>(z.size());
        st->next_out = out.data();
        st->avail_out = static_cast<uint32_t>(out.size());
        ASSERT_EQ(vexa_inflate(st.get()), INFLATE_OK);
        ASSERT_EQ(st->block_state, VEXA_BLOCK_FINISH);
        // Whole bytes read ahead but not used. If 3 are held, next_in stands at len + 3, and
        // taking them off gives len, the true end of the stream.
        const size_t held = static_cast<size_t>(st->read_in_length) / 8;
        EXPECT_EQ(static_cast<size_t>(st->next_in - z.data()) - held, len) << w.window_bits;
        if (w.crc_flag == WRAPPER_GZIP) {
            EXPECT_EQ(held, 0u);
        }
        if (w.crc_flag == WRAPPER_ZLIB) {
            EXPECT_LE(held, 4u);
        }
        EXPECT_LE(held, 8u);
        if (held) {
            // The low byte of the buffer is the first byte after the stream, 0xA0, so padding bits
            // of the last stream byte must be gone by then.
            EXPECT_EQ(st->read_in & 0xFF, 0xA0u);
        }
    }
}

// Raw deflate data with the _NO_HDR settings: there is no trailer to read, yet crc must end up as
// the CRC-32 or Adler-32 of the output.
TEST(InflateEnd, CheckValuesWithoutTrailers)
{
    const bytes data = binary_bytes(50000, 71);
    const bytes raw = zlib_encode(data, 6, -15, 0);
    const stream_result r2 = [&] {
        auto st = new_inflate(WRAPPER_GZIP_NO_HDR);
        stream_result r = inflate_sliced(st.get(), raw, nullptr, 0, 0);
        EXPECT_EQ(st->crc, crc32(0, data.data(), static_cast<uInt>(data.size())));
        return r;
    }();
    EXPECT_TRUE(r2.finished);
    auto st = new_inflate(WRAPPER_ZLIB_NO_HDR);
    test_rng rng(3);
    const stream_result r4 = inflate_sliced(st.get(), raw, &rng, 1000, 3000);
    EXPECT_TRUE(r4.finished);
    EXPECT_EQ(st->crc, adler32(1, data.data(), static_cast<uInt>(data.size())));
}

TEST(InflateEnd, TrailerSplitAcrossCalls)
{
    const bytes data = text_bytes(2000, 81);
    for (const auto &w : {wrappers[1], wrappers[2]}) {
        const bytes z = zlib_encode(data, 6, w.window_bits, 0);
        const size_t tl = w.crc_flag == WRAPPER_GZIP ? 8 : 4;
        // The first call gets the stream up to k trailer bytes, the second the other tl - k. For
        // gzip and k = 3 that is size - 5 bytes, then 5.
        for (size_t k = 1; k < tl; k++) {
            for (bool corrupt : {false, true}) {
                bytes zz = z;
                // The damage is in the very last byte, which comes with the second call, so the
                // first must still return INFLATE_OK.
                if (corrupt)
                    zz.back() ^= 1;
                auto st = new_inflate(w.crc_flag);
                bytes out(3000);
                st->next_out = out.data();
                st->avail_out = 3000;
                st->next_in = zz.data();
                st->avail_in = static_cast<uint32_t>(zz.size() - tl + k);
                ASSERT_EQ(vexa_inflate(st.get()), INFLATE_OK);
                // A zlib trailer byte or two can still sit in the bit buffer.
                if (st->block_state != VEXA_BLOCK_FINISH) {
                    ASSERT_EQ(st->block_state, VEXA_CHECKSUM_CHECK) << k;
                }
                st->avail_in = static_cast<uint32_t>(tl - k);
                const int ret = vexa_inflate(st.get());
                EXPECT_EQ(ret, corrupt ? INFLATE_BAD_CHECKSUM : INFLATE_OK) << k;
                // A bad check value ends the stream as well; the state is finished in both cases.
                EXPECT_EQ(st->block_state, VEXA_BLOCK_FINISH);
            }
        }
    }
}

// ---- overflow across the internal buffer ----

TEST(InflateOverflow, LongMatchesAcrossEveryBufferEdge)
{
    // Runs of long matches and literal triples in every alignment against the
    // 64 KiB decode area and the caller's buffer ends.
    bytes data;
    // Runs of up to 600 equal bytes, longer than the 258-byte match limit, split by three spaces.
    // The random lengths move the match starts, and over 300000 bytes pass a 64 KiB buffer several
    // times.
    test_rng rng(91);
    while (data.size() < 300000) {
        const size_t run = rng.range(1, 600);
        const uint8_t c = static_cast<uint8_t>(rng.range(0, 3));
        data.insert(data.end(), run, c);
        for (int i = 0; i < 3; i++)
            data.push_back(static_cast<uint8_t>(' '));
    }
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_RLE, Z_FIXED}) {
        const bytes z = zlib_encode(data, 9, 15, strategy);
        for (size_t out_chunk : {size_t{1000}, size_t{32767}, size_t{32768}, size_t{65535}, size_t{65536},
                                 size_t{65537}, size_t{100000}}) {
            auto st = new_inflate(WRAPPER_ZLIB);
            const stream_result r = inflate_sliced(st.get(), z, nullptr, 0, 0, data.size() + 1);
            ASSERT_TRUE(r.finished);
            ASSERT_EQ(r.out, data);
            // The second decode reuses one caller buffer, so earlier output is overwritten; a
            // match reaching back beyond the current chunk must find its bytes in the decoder's
            // own history.
            auto st2 = new_inflate(WRAPPER_ZLIB);
            stream_result r2;
            bytes buf(out_chunk);
            st2->next_in = const_cast<uint8_t *>(z.data());
            st2->avail_in = static_cast<uint32_t>(z.size());
            // The guard ends the loop when a decoder makes no progress; the comparison below then
            // fails instead of the test hanging.
            for (int guard = 0; guard < 100000 && st2->block_state != VEXA_BLOCK_FINISH; guard++) {
                st2->next_out = buf.data();
                st2->avail_out = static_cast<uint32_t>(buf.size());
                ASSERT_EQ(vexa_inflate(st2.get()), INFLATE_OK);
                r2.out.insert(r2.out.end(), buf.data(), st2->next_out);
            }
            ASSERT_EQ(r2.out, data) << "chunk " << out_chunk;
        }
    }
}
