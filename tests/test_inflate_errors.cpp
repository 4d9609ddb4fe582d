// SPDX-License-Identifier: MIT
// test_inflate_errors.cpp - crafted and damaged input: every error result,
// truncation at every position, thousands of mutated streams (run it under
// the sanitizer build); the gzip/zlib header readers; the one-shot path and
// preset dictionaries; blocks written by our own level-0 compressor.
#include <zlib.h>

#include <cstring>

#include "tarvo_inflate.h"
#include "test_inflate_util.h"

namespace {

// Builds a final block with the fixed codes, ending in symbol 256. A pair with distance 0 goes out
// as a plain symbol, so 286 can be sent too; the pairs ('a', 0), (3, 2) give 'a' and a match of
// length 3 at distance 2.
bytes raw_fixed(const std::vector<std::pair<uint32_t, uint32_t>> &syms)
{
    // pairs: (literal, 0) or (length, distance)
    bit_writer w;
    w.put(1, 1);
    w.put(1, 2);
    for (auto [a, d] : syms) {
        if (d == 0)
            put_fixed_lit(w, a);
        else
            put_fixed_match(w, a, d);
    }
    put_fixed_lit(w, 256);
    return w.finish();
}

// Runs the one-shot decoder with out_size bytes of room and cuts `out` to total_out, also after an
// error. If st_out is given it receives a copy of the final state; its next_in points into `in`,
// which must outlive any use of it.
int stateless(const bytes &in, uint32_t crc_flag, bytes *out, size_t out_size, inflate_state *st_out = nullptr)
{
    auto st = new_inflate(crc_flag);
    out->assign(out_size, 0);
    st->next_in = const_cast<uint8_t *>(in.data());
    st->avail_in = static_cast<uint32_t>(in.size());
    st->next_out = out->data();
    st->avail_out = static_cast<uint32_t>(out_size);
    const int r = vexa_inflate_stateless(st.get());
    out->resize(st->total_out);
    if (st_out)
        std::memcpy(st_out, st.get(), sizeof *st_out);
    return r;
}

} // namespace

// ---- crafted errors ----

TEST(InflateErrors, CraftedBlocks)
{
    // A dynamic block with an incomplete literal/length code: 'a' 1 bit, end
    // of block 2 bits, pattern 11 uncovered; one distance code.
    std::vector<uint8_t> lit(257, 0);
    lit['a'] = 1;
    lit[256] = 2;
    // A symbol that is neither 'a' nor 256 is written as the uncovered pattern 11, so {'a', 3} is
    // one good literal and then the error.
    auto incomplete = [&](std::vector<uint32_t> syms) {
        bit_writer w;
        put_dynamic_header(w, true, lit, {1});
        for (uint32_t s : syms)
            w.put_code(s == 'a' ? 0 : s == 256 ? 2 : 3, s == 'a' ? 1 : 2);
        return w.finish();
    };
    bit_writer hlit30;
    // 5 in three bits is BFINAL 1 with BTYPE 2. HLIT 30 would mean 257 + 30 = 287 literal/length
    // codes, one more than the 286 allowed.
    hlit30.put(5, 3);
    hlit30.put(30, 5);
    hlit30.put(0, 9);
    bit_writer over; // code-length code with three codes of length 1
    over.put(5, 3);
    over.put(0, 5);
    over.put(0, 5);
    over.put(0, 4);
    // HCLEN 0 means four lengths follow. All four are 1, and a one-bit code has room for two
    // symbols only.
    for (int i = 0; i < 4; i++)
        over.put(1, 3);
    bit_writer noeob; // end of block without a code
    {
        // 'a' and 'b' make a complete one-bit code, so the missing length for 256 is the one thing
        // left to refuse.
        std::vector<uint8_t> l2(257, 0);
        l2['a'] = 1;
        l2['b'] = 1;
        put_dynamic_header(noeob, true, l2, {1});
    }
    bit_writer rep16; // repeat code 16 with nothing to repeat
    rep16.put(5, 3);
    rep16.put(0, 5);
    rep16.put(0, 5);
    rep16.put(0, 4);
    // HCLEN 0 sends the lengths of 16, 17, 18 and 0 in that order. With length 1 for 16 and 17,
    // symbol 16 gets code 0 and is the first thing read, before there is a length to copy.
    rep16.put(1, 3); // symbol 16: length 1
    rep16.put(1, 3); // 17
    rep16.put(0, 3); // 18
    rep16.put(0, 3); // 0
    rep16.put(0, 2); // code of 16 ('0'), its two extra bits
    bit_writer rep17; // a run of zeros (symbol 17) past the last distance length
    {
        rep17.put(5, 3);
        rep17.put(0, 5); // 257 literal/length lengths
        rep17.put(0, 5); // 1 distance length
        rep17.put(15, 4);
        for (uint8_t s : tcl_order)
            rep17.put(s == 17 || s == 18 || s == 1 || s == 2 ? 2 : 0, 3);
        // codes (MSB first): 1 -> 00, 2 -> 01, 17 -> 10, 18 -> 11
        rep17.put_code(3, 2);
        rep17.put(127, 7); // 138 zeros
        rep17.put_code(3, 2);
        rep17.put(107, 7); // 118 zeros: 256 entries
        rep17.put_code(0, 2); // end of block: length 1
        rep17.put_code(2, 2);
        // 257 + 1 = 258 lengths are expected and 257 are written, so a run of 3 goes 2 past the
        // end.
        rep17.put(0, 3); // 3 zeros where only 1 entry is left
    }
    // A header with code-length codes 1 -> 00, 2 -> 01 and the two given
    // (10, 11), and 256 zeros written by two runs of symbol 18.
    auto cl_header = [](bit_writer &w, uint8_t third, uint8_t fourth) {
        w.put(5, 3);
        w.put(0, 5); // 257 literal/length lengths
        w.put(0, 5); // 1 distance length
        w.put(15, 4);
        // third must be the smaller of the two symbols: canonical codes of equal length go out in
        // symbol order, so only then does third get 10 and fourth 11.
        for (uint8_t s : tcl_order)
            w.put(s == third || s == fourth || s == 1 || s == 2 ? 2 : 0, 3);
        w.put_code(3, 2);
        w.put(127, 7); // 138 zeros
        w.put_code(3, 2);
        w.put(107, 7); // 118 zeros: 256 entries
    };
    bit_writer rep16end; // a repeat of the previous length past the last one
    cl_header(rep16end, 16, 18);
    rep16end.put_code(0, 2); // end of block: length 1
    // The previous length is 1 here, so the copy itself is legal and only its count, 3 + 0, is too
    // large.
    rep16end.put_code(2, 2);
    rep16end.put(0, 2); // 3 copies where only 1 entry is left
    bit_writer clgap; // code-length code with the patterns 10 and 11 uncovered
    {
        clgap.put(5, 3);
        clgap.put(0, 5);
        clgap.put(0, 5);
        clgap.put(15, 4);
        for (uint8_t s : tcl_order)
            clgap.put(s == 1 || s == 18 ? 2 : 0, 3); // 1 -> 00, 18 -> 01
        clgap.put_code(0, 2);
        clgap.put_code(3, 2); // no code
        // More bits follow, so the decoder cannot take the gap for input that has run out.
        clgap.put(0, 20);
    }
    // Crafted streams and the result that names the defect. 0x07 is BFINAL 1 with the reserved
    // BTYPE 3; in the stored block LEN is 5, so NLEN would have to be 0xFFFA. Symbol 286 and
    // distance code 30 have fixed codes but no meaning, so they fail as symbols and not as block
    // headers.
    const struct {
        const char *name;
        bytes in;
        int expected;
    } cases[] = {
        {"block type 3", {0x07}, INFLATE_BAD_BLOCK},
        {"LEN/NLEN mismatch", {0x01, 0x05, 0x00, 0x00, 0x00}, INFLATE_BAD_BLOCK},
        {"HLIT 30", hlit30.finish(), INFLATE_BAD_BLOCK},
        {"over-subscribed code-length code", over.finish(), INFLATE_BAD_BLOCK},
        {"end of block without a code", noeob.finish(), INFLATE_BAD_BLOCK},
        {"repeat 16 first", rep16.finish(), INFLATE_BAD_BLOCK},
        {"repeat past the end", rep17.finish(), INFLATE_BAD_BLOCK},
        {"repeat 16 past the end", rep16end.finish(), INFLATE_BAD_BLOCK},
        {"code-length pattern without a code", clgap.finish(), INFLATE_BAD_BLOCK},
        {"incomplete code, pattern without a code", incomplete({'a', 3}), INFLATE_BAD_SYMBOL},
        {"fixed symbol 286", raw_fixed({{286, 0}}), INFLATE_BAD_SYMBOL},
        {"fixed distance code 30", [] {
             bit_writer w;
             w.put(3, 3);
             put_fixed_lit(w, 'a');
             put_fixed_lit(w, 257);
             w.put_code(30, 5);
             return w.finish();
         }(), INFLATE_BAD_SYMBOL},
        {"distance before the history", raw_fixed({{'a', 0}, {3, 2}}), INFLATE_BAD_LOOKBACK},
    };
    for (const auto &c : cases) {
        const stream_result r = inflate_all(c.in, WRAPPER_DEFLATE);
        EXPECT_EQ(r.ret, c.expected) << c.name;
        bytes out;
        EXPECT_EQ(stateless(c.in, WRAPPER_DEFLATE, &out, 100000), c.expected) << c.name;
    }
    // The incomplete code decodes what it does cover.
    const stream_result ok = inflate_all(incomplete({'a', 'a', 'a', 256}), WRAPPER_DEFLATE);
    EXPECT_TRUE(ok.finished);
    EXPECT_EQ(ok.out, bytes(3, 'a'));
    // A distance equal to the output so far is accepted.
    const stream_result edge = inflate_all(raw_fixed({{'a', 0}, {'b', 0}, {258, 2}}), WRAPPER_DEFLATE, 1, 1, 1);
    ASSERT_TRUE(edge.finished);
    // 2 literals + 258 copied bytes. The source overlaps the target, so the copy must go on
    // reading bytes it has just written.
    EXPECT_EQ(edge.out.size(), 260u);
    // Stored block of length 0 is valid.
    EXPECT_TRUE(inflate_all({0x01, 0x00, 0x00, 0xFF, 0xFF}, WRAPPER_DEFLATE).finished);
}

TEST(InflateErrors, HistBitsLimitsDynamicBlocksOnly)
{
    // Text of this size has matches beyond 512 bytes (codes 18 and up),
    // refused with hist_bits 9 in dynamic blocks only.
    const bytes data = text_bytes(30000, 1);
    // hist_bits 9 is a window of 2^9 = 512 bytes. Both outcomes have to be kept: the fixed-code
    // stream decodes in full, the dynamic one is refused as a bad symbol.
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
        const bytes z = zlib_encode(data, 9, -15, strategy);
        auto st = new_inflate(WRAPPER_DEFLATE);
        st->hist_bits = 9;
        const stream_result r = inflate_sliced(st.get(), z, nullptr, 0, 0);
        if (strategy == Z_FIXED) {
            EXPECT_TRUE(r.finished);
            EXPECT_EQ(r.out, data);
        } else {
            EXPECT_EQ(r.ret, INFLATE_BAD_SYMBOL);
        }
    }
}

TEST(InflateErrors, WrapperAndTrailerDamage)
{
    const bytes data = text_bytes(5000, 2);
    const bytes gz = zlib_encode(data, 6, 31, 0);
    const bytes zl = zlib_encode(data, 6, 15, 0);
    // `b` is taken by value, so each case damages its own copy and gz and zl stay whole.
    auto with = [](bytes b, size_t at, uint8_t x) {
        b[at] ^= x;
        return b;
    };
    const size_t gn = gz.size(), zn = zl.size();
    // A gzip header starts with two magic bytes and the method, and its last 8 bytes are CRC-32
    // and ISIZE; a zlib stream ends in a 4-byte Adler-32. Damage in zlib byte 0 breaks the method
    // and the header check together, so INFLATE_BAD_METHOD shows that the method error wins.
    const struct {
        const char *name;
        bytes in;
        uint32_t crc_flag;
        int expected;
    } cases[] = {
        {"gzip bad magic", with(gz, 1, 0xFF), WRAPPER_GZIP, INFLATE_BAD_WRAPPER},
        {"gzip bad method", with(gz, 2, 1), WRAPPER_GZIP, INFLATE_BAD_METHOD},
        {"gzip bad CRC-32", with(gz, gn - 8, 1), WRAPPER_GZIP, INFLATE_BAD_CHECKSUM},
        {"gzip bad ISIZE", with(gz, gn - 1, 1), WRAPPER_GZIP, INFLATE_BAD_CHECKSUM},
        {"zlib bad method", with(zl, 0, 1), WRAPPER_ZLIB, INFLATE_BAD_METHOD},
        {"zlib bad check", with(zl, 1, 1), WRAPPER_ZLIB, INFLATE_BAD_CHECKSUM},
        {"zlib bad Adler-32", with(zl, zn - 1, 1), WRAPPER_ZLIB, INFLATE_BAD_CHECKSUM},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(inflate_all(c.in, c.crc_flag).ret, c.expected) << c.name;
        EXPECT_EQ(inflate_all(c.in, c.crc_flag, 7, 1, 1).ret, c.expected) << c.name << " sliced";
        bytes out;
        EXPECT_EQ(stateless(c.in, c.crc_flag, &out, 6000), c.expected) << c.name << " stateless";
    }
    // Header check values: 78 9C good, 78 9D bad check, 79 9C bad method.
    for (const auto &[b0, b1, expected] : {std::tuple{0x78, 0x9C, INFLATE_OK}, {0x78, 0x9D, INFLATE_BAD_CHECKSUM},
                                            {0x79, 0x9C, INFLATE_BAD_METHOD}}) {
        // The two bytes, read as a big-endian number, must be a multiple of 31: 0x789C = 30876 =
        // 31 * 996, while 0x789D leaves 1. 0x79 has method 9 in its low four bits, where deflate
        // is 8.
        auto st = new_inflate(0);
        uint8_t h[2] = {static_cast<uint8_t>(b0), static_cast<uint8_t>(b1)};
        st->next_in = h;
        st->avail_in = 2;
        vexa_zlib_header zh{};
        EXPECT_EQ(vexa_read_zlib_header(st.get(), &zh), expected);
    }
}

// Each proper prefix of a stream is decoded both ways. The streaming decoder may not report an
// error, since more input could still come; the one-shot decoder has all it will get and returns
// INFLATE_END_OF_INPUT.
TEST(InflateErrors, TruncationAtEveryPosition)
{
    const bytes data = text_bytes(1500, 3);
    for (const auto &[wb, flag] : {std::pair{-15, WRAPPER_DEFLATE}, {15, WRAPPER_ZLIB}, {31, WRAPPER_GZIP}}) {
        for (int level : {0, 6}) {
            const bytes z = zlib_encode(data, level, wb, 0);
            for (size_t n = 0; n < z.size(); n++) {
                const bytes cut(z.begin(), z.begin() + static_cast<long>(n));
                const stream_result r = inflate_all(cut, static_cast<uint32_t>(flag), n, 3, 50);
                EXPECT_FALSE(r.finished && flag != WRAPPER_DEFLATE) << n;
                EXPECT_GE(r.ret, 0) << n;
                bytes out;
                const int s = stateless(cut, static_cast<uint32_t>(flag), &out, 2000);
                // A raw stream cut inside its last byte's padding may still be whole.
                if (!(flag == WRAPPER_DEFLATE && s == INFLATE_OK)) {
                    EXPECT_EQ(s, INFLATE_END_OF_INPUT) << "cut at " << n << " of " << z.size();
                }
            }
        }
    }
}

// ---- mutation ----

TEST(InflateErrors, MutatedStreamsNeverCrash)
{
    const uint64_t seed = 777;
    std::printf("mutation seed %llu\n", static_cast<unsigned long long>(seed));
    test_rng rng(seed);
    std::vector<std::pair<bytes, uint32_t>> base;
    const bytes text = text_bytes(6000, 4), bin = binary_bytes(3000, 5);
    // 4 levels * 3 strategies * 3 wrappers = 36 intact streams; odd levels encode text, even ones
    // binary data.
    for (int level : {0, 1, 6, 9})
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY})
            for (const auto &[wb, flag] : {std::pair{-15, WRAPPER_DEFLATE}, {15, WRAPPER_ZLIB}, {31, WRAPPER_GZIP}})
                base.push_back({zlib_encode(level % 2 ? text : bin, level, wb, strategy), static_cast<uint32_t>(flag)});
    // One state serves all iterations, so whatever a broken stream leaves behind is there when the
    // next begins, and vexa_inflate_init has to be enough to start over.
    auto st = new_inflate(0);
    bytes out;
    for (int iter = 0; iter < 20000; iter++) {
        const auto &[src, flag] = base[rng.range(0, base.size() - 1)];
        bytes m = src;
        switch (rng.range(0, 3)) {
        case 0: // bit flips
            for (uint64_t k = rng.range(1, 4); k--;)
                m[rng.range(0, m.size() - 1)] ^= static_cast<uint8_t>(1u << rng.range(0, 7));
            break;
        case 1: // truncation plus a flip
            m.resize(rng.range(0, m.size()));
            if (!m.empty())
                m[rng.range(0, m.size() - 1)] ^= 0x10;
            break;
        case 2: { // splice a piece of another stream
            const bytes &o = base[rng.range(0, base.size() - 1)].first;
            const size_t at = rng.range(0, m.size() - 1), from = rng.range(0, o.size() - 1);
            // n stops at the end of the source, and the erase at the end of m, so near the end
            // more can go in than comes out: m of 100 bytes, at 95, n 20 drops 5 and adds 20,
            // giving 115.
            const size_t n = std::min<size_t>(rng.range(1, 200), o.size() - from);
            m.erase(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(std::min(m.size(), at + n)));
            m.insert(m.begin() + static_cast<long>(at), o.begin() + static_cast<long>(from),
                     o.begin() + static_cast<long>(from + n));
            break;
        }
        default: // random bytes over a range
            for (size_t i = rng.range(0, m.size() - 1), e = std::min(m.size(), i + rng.range(1, 30)); i < e; i++)
                m[i] = static_cast<uint8_t>(rng.next());
        }
        // Init comes first, because it clears crc_flag and hist_bits.
        vexa_inflate_init(st.get());
        st->crc_flag = flag;
        st->hist_bits = static_cast<uint32_t>(rng.range(0, 15));
        test_rng slicer(rng.next());
        const size_t max_in = rng.range(0, 1) ? 1 + rng.range(0, 40) : 0;
        const stream_result r = inflate_sliced(st.get(), m, &slicer, max_in, rng.range(1, 70000), 1 << 20);
        // Any result code is accepted for a damaged stream; what is checked is that output and
        // consumed input stay within their bounds.
        ASSERT_LE(r.out.size(), size_t{1} << 20);
        ASSERT_LE(r.consumed, m.size());
        stateless(m, flag, &out, 20000);
    }
}

// ---- gzip header reader ----

namespace {

// Builds a gzip member with every optional header field, 38 header bytes in all: 10 fixed, 2 + 5
// extra, 9 name, 10 comment, 2 header CRC. The format fixes this order, and the tests below
// compare against these values.
bytes gzip_with_all_fields(const bytes &data, bool bad_hcrc = false)
{
    // 4 extra field, 8 name, 16 comment, 2 header CRC and 1 text make up the flag byte. The time
    // is stored low byte first, so 78 56 34 12 reads as 0x12345678.
    bytes h = {31, 139, 8, 4 | 8 | 16 | 2 | 1, 0x78, 0x56, 0x34, 0x12, 2, 3};
    const char extra[] = "ABCDE", name[] = "file.txt", comment[] = "a comment";
    h.push_back(5);
    h.push_back(0);
    // The extra field has its length in front and goes out without the literal's final NUL; name
    // and comment have no length, so sizeof keeps the NUL that ends them.
    h.insert(h.end(), extra, extra + 5);
    h.insert(h.end(), name, name + sizeof name);
    h.insert(h.end(), comment, comment + sizeof comment);
    // The header CRC is the low 16 bits of the CRC-32 of all header bytes before it, so it can
    // only be computed once the fields are in place. bad_hcrc flips its lowest bit and nothing
    // else.
    const uint32_t c = static_cast<uint32_t>(crc32(0, h.data(), static_cast<uInt>(h.size()))) ^ (bad_hcrc ? 1 : 0);
    h.push_back(static_cast<uint8_t>(c));
    h.push_back(static_cast<uint8_t>(c >> 8));
    const bytes body = zlib_encode(data, 6, -15, 0);
    h.insert(h.end(), body.begin(), body.end());
    const uint32_t crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    for (uint32_t v : {crc, static_cast<uint32_t>(data.size())})
        for (int i = 0; i < 4; i++)
            h.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return h;
}

} // namespace

// The header is read by vexa_read_gzip_header, then the same state decodes the body and checks the
// trailer. Feeding one byte per call forces the reader to resume inside each field, with its
// progress kept between calls.
TEST(InflateGzipHeader, AllFieldsOneBytePerCall)
{
    const bytes data = text_bytes(3000, 6);
    const bytes gz = gzip_with_all_fields(data);
    auto st = new_inflate(WRAPPER_GZIP_TRAILER_CHECK);
    vexa_gzip_header h;
    vexa_gzip_header_init(&h);
    uint8_t extra[16] = {};
    char name[16] = {}, comment[16] = {};
    h.extra = extra;
    h.extra_buf_len = sizeof extra;
    h.name = name;
    h.name_buf_len = sizeof name;
    h.comment = comment;
    h.comment_buf_len = sizeof comment;
    size_t pos = 0;
    int ret = INFLATE_END_OF_INPUT;
    while (ret == INFLATE_END_OF_INPUT && pos < gz.size()) {
        st->next_in = const_cast<uint8_t *>(gz.data()) + pos;
        st->avail_in = 1;
        ret = vexa_read_gzip_header(st.get(), &h);
        // Counts the byte only if the reader took it, so pos ends at the first byte of the deflate
        // data.
        pos += 1 - st->avail_in;
    }
    ASSERT_EQ(ret, INFLATE_OK);
    EXPECT_EQ(st->wrapper_flag, 1);
    EXPECT_EQ(h.time, 0x12345678u);
    EXPECT_EQ(h.xflags, 2u);
    EXPECT_EQ(h.os, 3u);
    EXPECT_EQ(h.text, 1u);
    EXPECT_EQ(h.extra_len, 5u);
    EXPECT_EQ(std::memcmp(extra, "ABCDE", 5), 0);
    EXPECT_STREQ(name, "file.txt");
    EXPECT_STREQ(comment, "a comment");
    const bytes rest(gz.begin() + static_cast<long>(pos), gz.end());
    const stream_result r = inflate_sliced(st.get(), rest, nullptr, 0, 0);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.out, data);

    // vexa_inflate reading the same header itself, one byte per call, and a
    // bad header CRC.
    const stream_result own = inflate_all(gz, WRAPPER_GZIP, 5, 1, 1);
    EXPECT_TRUE(own.finished);
    EXPECT_EQ(own.out, data);
    EXPECT_EQ(inflate_all(gzip_with_all_fields(data, true), WRAPPER_GZIP, 5, 1, 1).ret, INFLATE_BAD_CHECKSUM);
    EXPECT_EQ(inflate_all(gzip_with_all_fields(data, true), WRAPPER_GZIP).ret, INFLATE_BAD_CHECKSUM);
}

TEST(InflateGzipHeader, BufferFullResults)
{
    const bytes gz = gzip_with_all_fields(bytes{1, 2, 3});
    // The exact sizes are 9 for "file.txt" and 10 for "a comment", each with its NUL, and 5 for
    // the extra field. The first row fits exactly; each other row is one short in one field and
    // must name that field.
    struct {
        uint32_t name_len, comment_len, extra_len;
        int expected;
    } cases[] = {
        {9, 10, 5, INFLATE_OK},
        {8, 10, 5, INFLATE_NAME_BUF_FULL},
        {9, 9, 5, INFLATE_COMMENT_BUF_FULL},
        {9, 10, 4, INFLATE_EXTRA_BUF_FULL},
    };
    for (const auto &c : cases) {
        auto st = new_inflate(0);
        vexa_gzip_header h;
        vexa_gzip_header_init(&h);
        uint8_t extra[16];
        char name[16], comment[16];
        h.extra = extra;
        h.extra_buf_len = c.extra_len;
        h.name = name;
        h.name_buf_len = c.name_len;
        h.comment = comment;
        h.comment_buf_len = c.comment_len;
        st->next_in = const_cast<uint8_t *>(gz.data());
        st->avail_in = static_cast<uint32_t>(gz.size());
        EXPECT_EQ(vexa_read_gzip_header(st.get(), &h), c.expected);
        if (c.expected == INFLATE_NAME_BUF_FULL) {
            EXPECT_EQ(std::memcmp(name, "file.txt", 8), 0);
            // Resuming with no buffer skips the rest of the name.
            h.name = nullptr;
            EXPECT_EQ(vexa_read_gzip_header(st.get(), &h), INFLATE_OK);
        }
        if (c.expected == INFLATE_EXTRA_BUF_FULL) {
            h.extra_buf_len = 16; // a larger buffer continues the copy
            EXPECT_EQ(vexa_read_gzip_header(st.get(), &h), INFLATE_OK);
            EXPECT_EQ(std::memcmp(extra, "ABCDE", 5), 0);
        }
    }
}

// ---- one-shot ----

TEST(InflateStateless, Cases)
{
    const bytes data = text_bytes(20000, 7);
    const bytes raw = zlib_encode(data, 6, -15, 0);
    bytes out;

    bytes extra = raw;
    for (int i = 0; i < 10; i++)
        extra.push_back(0xEE);
    auto st = std::make_unique<inflate_state>();
    ASSERT_EQ(stateless(extra, WRAPPER_DEFLATE, &out, data.size(), st.get()), INFLATE_OK);
    EXPECT_EQ(out, data);
    // The one-shot decoder hands back the whole bytes it read ahead, so the ten extra ones are all
    // in avail_in and next_in is at the first.
    EXPECT_EQ(st->avail_in, 10u);
    EXPECT_EQ(st->next_in[0], 0xEE);

    EXPECT_EQ(stateless(raw, WRAPPER_DEFLATE, &out, data.size() - 1), INFLATE_OUTPUT_FULL);
    EXPECT_EQ(stateless(bytes(raw.begin(), raw.end() - 1), WRAPPER_DEFLATE, &out, data.size() + 10),
              INFLATE_END_OF_INPUT);

    bytes gz = zlib_encode(data, 6, 31, 0);
    ASSERT_EQ(stateless(gz, WRAPPER_GZIP, &out, data.size()), INFLATE_OK);
    EXPECT_EQ(out, data);
    gz[gz.size() - 4] ^= 1; // ISIZE
    EXPECT_EQ(stateless(gz, WRAPPER_GZIP, &out, data.size() + 10), INFLATE_BAD_CHECKSUM);

    ASSERT_EQ(stateless(raw, WRAPPER_ZLIB_NO_HDR, &out, data.size(), st.get()), INFLATE_OK);
    EXPECT_EQ(st->crc, adler32(1, data.data(), static_cast<uInt>(data.size())));
    const bytes zl = zlib_encode(data, 6, 15, 0);
    ASSERT_EQ(stateless(zl, WRAPPER_ZLIB, &out, data.size()), INFLATE_OK);
    EXPECT_EQ(out, data);
}

// ---- preset dictionaries ----

TEST(InflateDict, ZlibStreamWithFdict)
{
    const bytes dict = text_bytes(40000, 8);
    // The data is the tail of the dictionary and lies within its last 32 KiB, so the very first
    // match can already reach back 20000 bytes into the dictionary.
    const bytes data(dict.end() - 20000, dict.end());
    const bytes z = zlib_encode(data, 9, 15, 0, dict);

    for (size_t max_in : {size_t{0}, size_t{1}, size_t{3}}) {
        auto st = new_inflate(WRAPPER_ZLIB);
        test_rng rng(9);
        stream_result r = inflate_sliced(st.get(), z, &rng, max_in, 0);
        // Order of calls: decode until INFLATE_DICT_NEEDED, compare dict_id, set the dictionary,
        // then go on with the same state and the input that was not consumed.
        ASSERT_EQ(r.ret, INFLATE_DICT_NEEDED);
        // DICTID is read least significant byte first; zlib writes the
        // Adler-32 of the dictionary most significant byte first.
        EXPECT_EQ(st->dict_id,
                  __builtin_bswap32(static_cast<uint32_t>(adler32(1, dict.data(), static_cast<uInt>(dict.size())))));
        ASSERT_EQ(vexa_inflate_set_dict(st.get(), dict.data(), static_cast<uint32_t>(dict.size())), INFLATE_OK);
        // Of the 40000 bytes only 32768 are kept, the furthest a distance can reach.
        EXPECT_EQ(st->dict_length, 32768u);
        const bytes rest(z.begin() + static_cast<long>(r.consumed), z.end());
        const stream_result r2 = inflate_sliced(st.get(), rest, &rng, max_in, 0);
        ASSERT_TRUE(r2.finished);
        EXPECT_EQ(r2.out, data);
    }
    bytes out;
    EXPECT_EQ(stateless(z, WRAPPER_ZLIB, &out, data.size()), INFLATE_DICT_NEEDED);

    // Refused once a block is being decoded.
    auto st = new_inflate(WRAPPER_DEFLATE);
    // A stored block that is not final announces 5 bytes (LEN 5, NLEN 0xFFFA) and brings one, so
    // the decoder is left waiting in the middle of the block.
    const bytes stored = {0x00, 0x05, 0x00, 0xFA, 0xFF, 'a'};
    stream_result r = inflate_sliced(st.get(), stored, nullptr, 0, 0);
    EXPECT_EQ(st->block_state, VEXA_BLOCK_TYPE0);
    EXPECT_EQ(vexa_inflate_set_dict(st.get(), dict.data(), 10), INFLATE_BAD_STATE);
}

// ---- our own compressor ----

TEST(InflateOwnStreams, Level0UsesThePrebuiltDefaultTables)
{
    const bytes data = text_bytes(200000, 10);
    for (uint16_t wrapper : {WRAPPER_DEFLATE, WRAPPER_GZIP, WRAPPER_ZLIB}) {
        auto zs = std::make_unique<vexa_zstream>();
        vexa_deflate_init(zs.get());
        zs->level = 0;
        zs->gzip_flag = wrapper;
        zs->end_of_stream = 1;
        // 1000 bytes of spare room let the compressor finish in a single call with end_of_stream
        // set, which the ZSTATE_END check confirms.
        bytes z(data.size() + 1000);
        zs->next_in = const_cast<uint8_t *>(data.data());
        zs->avail_in = static_cast<uint32_t>(data.size());
        zs->next_out = z.data();
        zs->avail_out = static_cast<uint32_t>(z.size());
        ASSERT_EQ(vexa_deflate(zs.get()), DEFLATE_OK);
        ASSERT_EQ(zs->internal_state.state, ZSTATE_END);
        z.resize(zs->total_out);
        for (const auto &[mi, mo] : {std::pair{0, 0}, {1, 1}, {500, 3000}}) {
            const stream_result r = inflate_all(z, wrapper, 3, static_cast<size_t>(mi), static_cast<size_t>(mo));
            ASSERT_TRUE(r.finished) << wrapper << " " << mi;
            ASSERT_EQ(r.out, data);
        }
    }
}
