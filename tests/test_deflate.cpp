// SPDX-License-Identifier: MIT
// test_deflate.cpp - the container writers and what the streaming driver
// does at level 0 only: header and trailer bytes, the fresh record, small
// writes gathered before a pass, the final-block rules, table selection,
// parameter errors and reset (what every level does: test_deflate_levels).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "tarvo.h"
#include "test_deflate_util.h"

namespace {

// ---- gzip and zlib header writers ----

struct out_window {
    bytes buf;
    vexa_zstream s{};
    // The stream points into this object's own buffer, so a copied out_window would still write to
    // the original. The 0xAA fill makes stray writes visible.
    explicit out_window(uint32_t size) : buf(size, 0xAA)
    {
        s.next_out = buf.data();
        s.avail_out = size;
        s.total_out = 0;
    }
    // The length comes from total_out, so this gives the right bytes only because the writers
    // advance that counter along with next_out.
    bytes written() const { return bytes(buf.begin(), buf.begin() + s.total_out); }
};

// Six bytes with the zero, so a name_buf_len of 6 covers the whole string, 5 stops before the zero
// and 3 cuts the text to "hel".
char hello[] = "hello";

// Each row is written three ways: into ample room, into a window one byte too small, and in front
// of an empty member that zlib must accept. The return value is 0 on success and the size needed
// on failure.
TEST(GzipHeaderWriter, FieldsGiveTheFormatBytes)
{
    struct gz_case {
        const char *what;
        uint32_t name_buf_len; // 0: no name
        bytes expected;
    };
    const gz_case cases[] = {
        {"defaults", 0, {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff}},
        {"name with room for the zero", 6,
         {0x1f, 0x8b, 0x08, 0x08, 0, 0, 0, 0, 0x00, 0xff, 'h', 'e', 'l', 'l', 'o', 0}},
        // A name that fills its buffer still gets its terminator: without it
        // the header would swallow the compressed data.
        {"name filling its buffer", 5,
         {0x1f, 0x8b, 0x08, 0x08, 0, 0, 0, 0, 0x00, 0xff, 'h', 'e', 'l', 'l', 'o', 0}},
        {"name cut by its buffer", 3, {0x1f, 0x8b, 0x08, 0x08, 0, 0, 0, 0, 0x00, 0xff, 'h', 'e', 'l', 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vexa_gzip_header h;
        vexa_gzip_header_init(&h);
        // With length 0 the name stays as vexa_gzip_header_init left it, and the FNAME bit (0x08
        // in the fourth byte) must stay clear.
        if (c.name_buf_len) {
            h.name = hello;
            h.name_buf_len = c.name_buf_len;
        }
        out_window w(64);
        EXPECT_EQ(vexa_write_gzip_header(&w.s, &h), 0u);
        EXPECT_EQ(w.written(), c.expected);
        // The three stream fields must move together: the 10-byte default header leaves 54 of the
        // 64 bytes free, and the 16-byte header with the full name leaves 48.
        EXPECT_EQ(w.s.avail_out, 64 - c.expected.size());
        EXPECT_EQ(w.s.next_out, w.buf.data() + c.expected.size());

        // One byte short: the size comes back and nothing is written.
        out_window small(static_cast<uint32_t>(c.expected.size() - 1));
        EXPECT_EQ(vexa_write_gzip_header(&small.s, &h), c.expected.size());
        EXPECT_EQ(small.s.total_out, 0u);
        EXPECT_EQ(small.s.avail_out, c.expected.size() - 1);
        // Comparing the whole buffer with its fill also catches a partial header that was written
        // but not counted in total_out.
        EXPECT_EQ(small.buf, bytes(c.expected.size() - 1, 0xAA));

        // zlib reads the header and finds the empty member behind it.
        bytes member = c.expected;
        // Five bytes of a final stored block (length 0 and its complement ffff), then four zero
        // bytes of CRC-32 and four of length, both 0 for no data.
        const bytes tail = {0x01, 0x00, 0x00, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0};
        member.insert(member.end(), tail.begin(), tail.end());
        bytes back;
        EXPECT_TRUE(zlib_decode(member, zwrap::gzip, &back));
    }
}

// With a 6-byte name the header is 10 + 6 = 16 bytes, and the header CRC adds 2 more at offsets 16
// and 17.
TEST(GzipHeaderWriter, HeaderCrcCoversThePrecedingBytes)
{
    vexa_gzip_header h;
    vexa_gzip_header_init(&h);
    h.name = hello;
    h.name_buf_len = 6;
    h.hcrc = 1;
    out_window w(64);
    ASSERT_EQ(vexa_write_gzip_header(&w.s, &h), 0u);
    const bytes out = w.written();
    ASSERT_EQ(out.size(), 18u);
    EXPECT_EQ(out[3], 0x0a); // FNAME | FHCRC
    // The gzip header CRC is the low half of the CRC-32 over all header bytes before it, stored
    // low byte first. Flags must therefore be final before it is computed.
    const uint32_t crc = crc32(0, out.data(), 16);
    EXPECT_EQ(out[16], crc & 0xff);
    EXPECT_EQ(out[17], (crc >> 8) & 0xff);
}

TEST(GzipHeaderWriter, EveryFieldReadsBackThroughZlib)
{
    // One well-formed subfield: the id "AB", the length 3 with its low byte first, then three data
    // bytes.
    uint8_t extra[] = {'A', 'B', 3, 0, 1, 2, 3};
    char name[] = "file.txt";
    char comment[] = "a comment";
    vexa_gzip_header h;
    vexa_gzip_header_init(&h);
    h.text = 1;
    h.time = 0x12345678;
    h.xflags = 2;
    h.os = 3;
    h.extra = extra;
    h.extra_len = sizeof extra;
    h.name = name;
    h.name_buf_len = sizeof name;
    h.comment = comment;
    h.comment_buf_len = sizeof comment;
    h.hcrc = 1;

    // 10 fixed bytes, 2 for the extra length, 7 of extra data, 9 of name, 10 of comment and 2 of
    // header CRC make 40. Both strings count their terminating zero, as sizeof does here.
    const uint32_t size = 10 + 2 + sizeof extra + sizeof name + sizeof comment + 2;
    out_window small(size - 1);
    EXPECT_EQ(vexa_write_gzip_header(&small.s, &h), size);

    // Header, then an empty final stored block and the trailer of no data.
    out_window w(size + 13);
    ASSERT_EQ(vexa_write_gzip_header(&w.s, &h), 0u);
    ASSERT_EQ(w.s.total_out, size);
    bytes member = w.written();
    const bytes tail = {0x01, 0x00, 0x00, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0};
    member.insert(member.end(), tail.begin(), tail.end());

    z_stream zs{};
    // 31 is 15 + 16: the full 32 KiB window, and only a gzip wrapper is accepted.
    ASSERT_EQ(inflateInit2(&zs, 31), Z_OK);
    gz_header zh{};
    uint8_t zextra[32];
    Bytef zname[32], zcomment[32];
    zh.extra = zextra;
    zh.extra_max = sizeof zextra;
    zh.name = zname;
    zh.name_max = sizeof zname;
    zh.comment = zcomment;
    zh.comm_max = sizeof zcomment;
    // This has to come after inflateInit2 and before the first inflate call, since zlib fills zh
    // while it parses the header. The max fields bound what it stores, and the local arrays must
    // outlive that parsing.
    ASSERT_EQ(inflateGetHeader(&zs, &zh), Z_OK);
    uint8_t out[16];
    zs.next_in = member.data();
    zs.avail_in = static_cast<uInt>(member.size());
    zs.next_out = out;
    zs.avail_out = sizeof out;
    // Reaching the end also proves the header CRC, because zlib reports a data error when the two
    // bytes do not match.
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END) << (zs.msg ? zs.msg : "");
    EXPECT_EQ(zh.text, 1);
    EXPECT_EQ(zh.time, 0x12345678u);
    EXPECT_EQ(zh.xflags, 2);
    EXPECT_EQ(zh.os, 3);
    EXPECT_EQ(zh.extra_len, sizeof extra);
    EXPECT_EQ(0, memcmp(zextra, extra, sizeof extra));
    EXPECT_STREQ(reinterpret_cast<char *>(zname), name);
    EXPECT_STREQ(reinterpret_cast<char *>(zcomment), comment);
    EXPECT_EQ(zh.hcrc, 1);
    inflateEnd(&zs);
}

// The two header bytes are derived from info and level, and the dictionary id follows only when
// dict_flag is set. As with gzip, 0 means written and any other result is the size needed.
TEST(ZlibHeaderWriter, BytesAndTooSmall)
{
    struct z_case {
        uint32_t info, level, dict_flag, dict_id;
        bytes expected;
    };
    // In the first row info 7 and method 8 give 0x78, and level 2 sits in the top two bits of the
    // second byte as 0x80. 0x7880 leaves 3 modulo 31, so 28 is added and the byte becomes 0x9c.
    const z_case cases[] = {
        {7, 2, 0, 0, {0x78, 0x9c}},
        {7, 2, 1, 0x01020304, {0x78, 0xbb, 0x04, 0x03, 0x02, 0x01}}, // DICTID low byte first
        {0, 0, 0, 0, {0x08, 0x1d}},
        {7, 0, 0, 0, {0x78, 0x01}},
    };
    for (const auto &c : cases) {
        vexa_zlib_header h;
        vexa_zlib_header_init(&h);
        // The OR is zero only if all four fields are, so one check covers the whole
        // initialisation.
        EXPECT_EQ(h.info | h.level | h.dict_id | h.dict_flag, 0u);
        h.info = c.info;
        h.level = c.level;
        h.dict_flag = c.dict_flag;
        h.dict_id = c.dict_id;
        out_window w(16);
        EXPECT_EQ(vexa_write_zlib_header(&w.s, &h), 0u);
        EXPECT_EQ(w.written(), c.expected);
        // The zlib format requires the first two bytes, read as a big-endian number, to be a
        // multiple of 31. A decoder rejects the stream otherwise.
        EXPECT_EQ((c.expected[0] * 256 + c.expected[1]) % 31, 0);
        out_window small(static_cast<uint32_t>(c.expected.size() - 1));
        EXPECT_EQ(vexa_write_zlib_header(&small.s, &h), c.expected.size());
        EXPECT_EQ(small.s.total_out, 0u);
    }
}

// ---- engine-written wrappers and trailers ----

TEST(StreamWrapper, EngineHeadersAndTrailers)
{
    // Only the ends of each stream are compared, so head and tail may be shorter than the real
    // header and trailer. For the five-byte input the tail is just the gzip length field, 5 with
    // its low byte first.
    struct w_case {
        uint16_t wrapper;
        uint16_t hist_bits;
        bytes input;
        bytes head, tail;
    };
    const bytes five = {'a', 'b', 'c', 'd', 'e'};
    // For zlib the window goes into the first byte as hist_bits - 8: 10 gives 0x28 and 8 gives
    // 0x08, while 0 stands for the full window and gives 0x78. The trailer of no data is
    // Adler-32's start value 1, high byte first.
    const w_case cases[] = {
        {WRAPPER_GZIP, 0, {}, {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0x04, 0xff}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {WRAPPER_GZIP, 0, five, {0x1f, 0x8b, 0x08, 0}, {0x05, 0, 0, 0}},
        {WRAPPER_ZLIB, 0, {}, {0x78, 0x01}, {0x00, 0x00, 0x00, 0x01}},
        {WRAPPER_ZLIB, 10, {}, {0x28, 0x15}, {0x00, 0x00, 0x00, 0x01}},
        {WRAPPER_ZLIB, 8, {}, {0x08, 0x1d}, {0x00, 0x00, 0x00, 0x01}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "wrapper " << c.wrapper << " hist_bits " << c.hist_bits);
        deflate_cfg cfg;
        cfg.wrapper = c.wrapper;
        cfg.hist_bits = c.hist_bits;
        const bytes out = deflate_all(cfg, c.input);
        // The iterator arithmetic below needs at least this many bytes, so a short stream must
        // stop the test here.
        ASSERT_GE(out.size(), c.head.size() + c.tail.size());
        EXPECT_EQ(bytes(out.begin(), out.begin() + c.head.size()), c.head);
        EXPECT_EQ(bytes(out.end() - c.tail.size(), out.end()), c.tail);
        bytes back;
        EXPECT_TRUE(zlib_decode(out, zwrap_of(c.wrapper), &back));
        EXPECT_EQ(back, c.input);
    }
}

// The state is set by hand, so write_trailer runs without any compression before it. A refused
// call must leave the output and the state untouched, because the caller simply repeats it with
// more room.
TEST(StreamWrapper, TrailerWaitsForEightFreeBytesBeforeTheFinalBlock)
{
    test_stream ts;
    // has_eob_hdr at 0 says that no final block has been written yet, so the trailer code has to
    // add one before it can end the stream.
    ts->internal_state.state = ZSTATE_TRL;
    ts->internal_state.has_eob_hdr = 0;
    uint8_t out[7];
    memset(out, 0xAA, sizeof out);
    ts->next_out = out;
    ts->avail_out = sizeof out;
    write_trailer(ts.get());
    EXPECT_EQ(ts->avail_out, 7u);
    EXPECT_EQ(ts->internal_state.state, ZSTATE_TRL);
    EXPECT_EQ(ts->internal_state.has_eob_hdr, 0);
    for (uint8_t b : out)
        EXPECT_EQ(b, 0xAA);

    uint8_t big[16];
    ts->next_out = big;
    ts->avail_out = sizeof big;
    // The same record is used again: the refusal must not have spoiled it for the retry. No
    // wrapper is set, so no checksum follows the final block.
    write_trailer(ts.get());
    EXPECT_EQ(ts->internal_state.state, ZSTATE_END);
    ASSERT_EQ(ts->total_out, 2u); // the empty fixed final block: bits 1, 01, 0000000
    EXPECT_EQ(big[0], 0x03);
    EXPECT_EQ(big[1], 0x00);
}

// The resumable writer must carry its position in the record from call to call, while the
// stateless one writes the whole header or nothing.
TEST(StreamWrapper, HeaderOneByteAtATime)
{
    test_stream ts;
    ts->gzip_flag = WRAPPER_GZIP;
    uint8_t out[10];
    for (uint32_t i = 0; i < 10; i++) {
        ts->next_out = out + i;
        ts->avail_out = 1;
        write_stream_header(ts.get());
        // The flag may be set only by the call that delivers the tenth byte. Set earlier, it would
        // let the stream go on with a cut header.
        EXPECT_EQ(ts->internal_state.has_wrap_hdr, i == 9 ? 1 : 0);
    }
    EXPECT_EQ(ts->internal_state.count, 0u);
    EXPECT_EQ(bytes(out, out + 10), (bytes{0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0x04, 0xff}));

    // In one piece it needs more room than its size and renames the wrapper.
    test_stream t2;
    t2->gzip_flag = WRAPPER_ZLIB;
    t2->next_out = out;
    t2->avail_out = 2;
    EXPECT_EQ(write_stream_header_stateless(t2.get()), DEFLATE_OVERFLOW);
    EXPECT_EQ(t2->total_out, 0u);
    t2->avail_out = 3;
    EXPECT_EQ(write_stream_header_stateless(t2.get()), DEFLATE_OK);
    // The wrapper value now asks for a trailer only, so the header cannot be written a second
    // time.
    EXPECT_EQ(t2->gzip_flag, WRAPPER_ZLIB_NO_HDR);
    EXPECT_EQ(t2->total_out, 2u);
}

// ---- level 0 streaming ----

TEST(Level0Stream, FreshRecord)
{
    test_stream ts;
    const vexa_zstate &st = ts->internal_state;
    EXPECT_EQ(st.state, ZSTATE_NEW_HDR);
    EXPECT_EQ(st.has_hist, HIST_NONE);
    EXPECT_EQ(st.crc, 0u);
    EXPECT_EQ(ts->hufftables, &hufftables_default);
    EXPECT_EQ(ts->level, 0u);
    EXPECT_EQ(ts->gzip_flag, 0);
}

// 400 calls of 100 bytes each. Every call must take all its input, whether it only stores the
// bytes or also runs a pass, and the output total shows which of the two happened.
TEST(Level0Stream, SmallWritesAreGatheredBeforeAPassRuns)
{
    test_stream ts;
    const bytes data = text_bytes(40000, 33);
    bytes out(1 << 16);
    ts->next_out = out.data();
    ts->avail_out = static_cast<uint32_t>(out.size());
    uint32_t first_out = 0;
    bool pass_ran = false;
    for (size_t pos = 0; pos < data.size(); pos += 100) {
        // next_in takes a pointer to non-const bytes, hence the cast.
        ts->next_in = const_cast<uint8_t *>(data.data() + pos);
        ts->avail_in = 100;
        ASSERT_EQ(vexa_deflate(ts.get()), DEFLATE_OK);
        EXPECT_EQ(ts->avail_in, 0u);
        EXPECT_EQ(ts->total_in, pos + 100);
        if (pos == 0) {
            first_out = ts->total_out;
            EXPECT_GT(first_out, 100u) << "block header written by the first call";
            // All 100 bytes are still held in the record; the output so far is the block header
            // alone.
            EXPECT_EQ(ts->internal_state.b_bytes_valid, 100u);
        } else if (!pass_ran && ts->total_out != first_out) {
            pass_ran = true;
            // The earliest write that may trigger the pass is the 328th, which brings the total to
            // 32800.
            EXPECT_GT(pos + 100, 32768u) << "a pass ran before 32 KiB were buffered";
        }
    }
    EXPECT_TRUE(pass_ran);
    // No new input is needed to finish: the end flag alone makes the driver compress what it still
    // holds and close the stream.
    ts->avail_in = 0;
    ts->end_of_stream = 1;
    ASSERT_EQ(vexa_deflate(ts.get()), DEFLATE_OK);
    ASSERT_EQ(ts->internal_state.state, ZSTATE_END);
    out.resize(ts->total_out);
    bytes back;
    ASSERT_TRUE(zlib_decode(out, zwrap::raw, &back));
    EXPECT_EQ(back, data);
}

TEST(DriverHistory, InputGivenWhileAFullFlushIsStillPending)
{
    // The flush cannot finish for lack of output; the caller then hands over
    // more input. The history of the first part must survive the call,
    // because the new data is still compressed against it. (Levels 1-3 take
    // all input into records before any output is needed.)
    const bytes a = text_bytes(6000, 45), b = text_bytes(6000, 45);
    for (uint32_t level = 1; level <= 3; level++) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        deflate_cfg cfg;
        cfg.level = level;
        test_stream ts(cfg);
        bytes out;
        {
            // 60 bytes are far too few for the compressed text, so the call returns with output
            // still owed although it has taken all the input.
            bytes in = a, o(60);
            ts->next_in = in.data();
            ts->avail_in = static_cast<uint32_t>(in.size());
            ts->next_out = o.data();
            ts->avail_out = static_cast<uint32_t>(o.size());
            ts->flush = FLUSH_FULL;
            ASSERT_EQ(vexa_deflate(ts.get()), DEFLATE_OK);
            ASSERT_EQ(ts->avail_in, 0u);
            ASSERT_NE(ts->internal_state.state, ZSTATE_NEW_HDR) << "the flush should still be pending";
            // Only the part of the 60 bytes that was filled is kept; the later slices are appended
            // behind it.
            out.insert(out.end(), o.begin(), o.begin() + (60 - ts->avail_out));
        } // the caller's first buffer is gone
        ASSERT_TRUE(deflate_sliced(ts.get(), b, {}, &out));
        bytes ab = a, back;
        ab.insert(ab.end(), b.begin(), b.end());
        ASSERT_TRUE(zlib_decode(out, zwrap::raw, &back));
        EXPECT_TRUE(back == ab);
    }
}

TEST(Level0Stream, FinalBitOfTheSingleBlock)
{
    // The compressor cannot know that a block is last unless the end flag arrives before the block
    // header is written, so the two orders give different streams.
    const bytes data = text_bytes(20000, 44);
    // End given with the first call: one block, BFINAL set in its header.
    const bytes once = deflate_all({}, data);
    ASSERT_FALSE(once.empty());
    EXPECT_EQ(once[0] & 1, 1);
    bytes back;
    size_t used = 0;
    ASSERT_TRUE(zlib_decode(once, zwrap::raw, &back, &used));
    EXPECT_EQ(used, once.size()) << "nothing follows the final block";

    // End given later: the block is not final and an empty fixed final
    // block (10 bits) closes the stream.
    test_stream ts;
    bytes out;
    ASSERT_TRUE(deflate_sliced(ts.get(), data, {}, &out, FLUSH_NONE, false));
    ASSERT_TRUE(deflate_sliced(ts.get(), {}, {}, &out));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0] & 1, 0);
    ASSERT_TRUE(zlib_decode(out, zwrap::raw, &back));
    EXPECT_EQ(back, data);
    // The stream's last set bit is BTYPE's low bit of the closing block
    // (bits 1, 01, then the 7 zero bits of the fixed end-of-block code).
    size_t high = out.size() * 8 - 1;
    // Padding and the end-of-block code are all zeros, so scanning down from the last bit stops at
    // the 1 in the closing block's type.
    while (high > 0 && !(out[high / 8] >> (high % 8) & 1))
        high--;
    // BFINAL is the bit just below. If the closing block starts on a byte boundary, the stream
    // ends in 03 00 and 16 bits remain from here.
    const size_t start = high - 1;
    EXPECT_EQ(out[start / 8] >> (start % 8) & 1, 1) << "BFINAL";
    EXPECT_GE(out.size() * 8 - start, 10u);
    // The block's 10 bits plus at most 7 bits of padding to the next byte boundary.
    EXPECT_LE(out.size() * 8 - start, 17u);
}

// A refused selection must leave the default tables in place and the stream usable, so every row
// goes on to compress and decode, even those that expect an error.
TEST(Level0Stream, TableSetSelection)
{
    const bytes data = text_bytes(20000, 54);
    struct t_case {
        int type;
        const vexa_hufftables *arg;
        int ret;
        const vexa_hufftables *result;
        int btype; // of the first block
    };
    const t_case cases[] = {
        {HUFF_SET_DEFAULT, nullptr, DEFLATE_OK, &hufftables_default, 2},
        {HUFF_SET_STATIC, nullptr, DEFLATE_OK, &hufftables_static, 1},
        {HUFF_SET_CUSTOM, &hufftables_static, DEFLATE_OK, &hufftables_static, 1},
        {HUFF_SET_CUSTOM, nullptr, DEFLATE_BAD_OPERATION, &hufftables_default, 2},
        {3, &hufftables_static, DEFLATE_BAD_OPERATION, &hufftables_default, 2},
        {-1, &hufftables_static, DEFLATE_BAD_OPERATION, &hufftables_default, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "selector " << c.type);
        test_stream ts;
        EXPECT_EQ(vexa_deflate_set_hufftables(ts.get(), c.arg, c.type), c.ret);
        EXPECT_EQ(ts->hufftables, c.result);
        bytes out;
        ASSERT_TRUE(deflate_sliced(ts.get(), data, {}, &out));
        // The first byte holds BFINAL in bit 0 and the block type in bits 1 and 2: 1 for fixed
        // codes, 2 for dynamic ones.
        EXPECT_EQ((out[0] >> 1) & 3, c.btype);
        bytes back;
        ASSERT_TRUE(zlib_decode(out, zwrap::raw, &back));
        EXPECT_EQ(back, data);
    }

    // Once the stream has started the tables stay.
    test_stream ts;
    bytes out;
    ASSERT_TRUE(deflate_sliced(ts.get(), bytes(data.begin(), data.begin() + 5000), {}, &out, FLUSH_NONE, false));
    // The open block's header already describes the default codes, so data written with other
    // tables could not be decoded.
    EXPECT_EQ(vexa_deflate_set_hufftables(ts.get(), nullptr, HUFF_SET_STATIC), DEFLATE_BAD_OPERATION);
    EXPECT_EQ(ts->hufftables, &hufftables_default);
}

// Arguments are checked before any byte is taken or written, so the caller can correct them and
// call again with the same buffers.
TEST(Level0Stream, ParameterErrorsChangeNothing)
{
    struct e_case {
        uint32_t level;
        bool with_buf;
        uint32_t buf_size;
        uint16_t flush;
        int ret;
    };
    // A missing level buffer and one that is too small give different codes. Level 4 is refused
    // even with 1 MiB, so there the level itself is the error.
    const e_case cases[] = {
        {0, false, 0, 3, DEFLATE_BAD_FLUSH},
        {2, false, 0, 3, DEFLATE_BAD_FLUSH}, // flush is checked first
        {2, false, 0, FLUSH_NONE, DEFLATE_BAD_LEVEL_BUF},
        {1, true, 24575, FLUSH_NONE, DEFLATE_BAD_LEVEL},
        {2, true, 73727, FLUSH_SYNC, DEFLATE_BAD_LEVEL},
        {3, true, 90111, FLUSH_NONE, DEFLATE_BAD_LEVEL},
        {4, true, 1 << 20, FLUSH_NONE, DEFLATE_BAD_LEVEL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " size " << c.buf_size << " flush " << c.flush);
        test_stream ts;
        bytes lb(c.buf_size);
        ts->level = c.level;
        // A vector of size 0 may or may not return null from data(), so the null case is set
        // explicitly.
        ts->level_buf = c.with_buf ? lb.data() : nullptr;
        ts->level_buf_size = c.buf_size;
        ts->flush = c.flush;
        bytes in(100, 'a'), out(100);
        ts->next_in = in.data();
        ts->avail_in = 100;
        ts->next_out = out.data();
        ts->avail_out = 100;
        EXPECT_EQ(vexa_deflate(ts.get()), c.ret);
        EXPECT_EQ(ts->avail_in, 100u);
        EXPECT_EQ(ts->avail_out, 100u);
        EXPECT_EQ(ts->total_in, 0u);
        EXPECT_EQ(ts->internal_state.state, ZSTATE_NEW_HDR);
        EXPECT_EQ(ts->internal_state.b_bytes_valid, 0u);
    }
}

// The static tables, the wrapper and the window are chosen once, before the first stream; the
// second gets no setup other than the reset.
TEST(Level0Stream, ResetKeepsTheSettingsAndRepeatsTheStream)
{
    const bytes data = text_bytes(30000, 55);
    deflate_cfg cfg;
    cfg.wrapper = WRAPPER_GZIP;
    cfg.hist_bits = 12;
    test_stream ts(cfg);
    ASSERT_EQ(vexa_deflate_set_hufftables(ts.get(), nullptr, HUFF_SET_STATIC), DEFLATE_OK);
    bytes first, second;
    ASSERT_TRUE(deflate_sliced(ts.get(), data, {}, &first));
    vexa_deflate_reset(ts.get());
    EXPECT_EQ(ts->total_in, 0u);
    EXPECT_EQ(ts->internal_state.state, ZSTATE_NEW_HDR);
    // Writing the header in one piece can change this field to the trailer-only value, so the
    // reset has to bring back the full wrapper or the second stream would lack its header.
    EXPECT_EQ(ts->gzip_flag, WRAPPER_GZIP);
    EXPECT_EQ(ts->hufftables, &hufftables_static);
    ASSERT_TRUE(deflate_sliced(ts.get(), data, {}, &second));
    // Byte equality shows that no history, checksum or bit position of the first stream leaks into
    // the second.
    EXPECT_EQ(first, second);
}

} // namespace
