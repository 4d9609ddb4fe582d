// SPDX-License-Identifier: MIT
// test_tarvo_info.cpp - what the library says about itself: one-shot output
// always fits in vexa_deflate_bound (every level, wrapper and flush, sizes
// around the stored-block limits), every result code of the header has its
// own phrase, unknown codes a fixed one, and the version matches the macros.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tarvo_lib.h"
#include "test_deflate_util.h"
#include "test_support.h"

namespace {

// ---- vexa_deflate_bound ----

const uint64_t bound_sizes[] = {0, 1, 2, 100, 65534, 65535, 65536, 65537, 131070, 131071, 131072, 3 * 65535 + 1, 300000};

// The input with the default wrapper header in front, as zlib reads it.
bytes with_default_header(const bytes &out, uint16_t wrapper)
{
    bytes b;
    if (wrapper == WRAPPER_GZIP_NO_HDR)
        b = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};
    else if (wrapper == WRAPPER_ZLIB_NO_HDR)
        b = {0x78, 0x01};
    b.insert(b.end(), out.begin(), out.end());
    return b;
}

// Compresses in one shot into exactly `room` bytes (a heap block of that
// size, so the sanitizers see any write past it); returns the result code.
int stateless_into(const bytes &in, uint32_t level, uint16_t wrapper, uint32_t flush, uint64_t room, bytes *out)
{
    test_stream s(deflate_cfg{level, wrapper});
    vexa_deflate_stateless_init(s.get());
    s->level = level;
    s->gzip_flag = wrapper;
    s->flush = flush;
    if (level > 0) {
        s->level_buf = s.level_buf.data();
        s->level_buf_size = static_cast<uint32_t>(s.level_buf.size());
    }
    bytes in_copy = in; // next_in is not const
    s->next_in = in_copy.data();
    s->avail_in = static_cast<uint32_t>(in_copy.size());
    out->assign(room, 0);
    s->next_out = out->data();
    s->avail_out = static_cast<uint32_t>(room);
    const int ret = vexa_deflate_stateless(s.get());
    if (ret == DEFLATE_OK) {
        EXPECT_LE(s->total_out, room);
        out->resize(s->total_out);
    }
    return ret;
}

TEST(DeflateBound, OneShotOutputFitsAtEveryLevelWrapperAndFlush)
{
    for (const uint64_t n : bound_sizes) {
        for (const bool random : {true, false}) {
            const bytes in = random ? random_bytes(n, 7000 + n) : text_bytes(n, 8000 + n);
            for (uint16_t wrapper = WRAPPER_DEFLATE; wrapper <= WRAPPER_ZLIB_NO_HDR; wrapper++) {
                const uint64_t bound = vexa_deflate_bound(n, wrapper);
                for (uint32_t level = 0; level <= 3; level++) {
                    for (const uint32_t flush : {FLUSH_NONE, FLUSH_FULL}) {
                        SCOPED_TRACE(testing::Message() << "size " << n << (random ? " random" : " text") << " level "
                                                        << level << " wrapper " << wrapper << " flush " << flush);
                        bytes out;
                        ASSERT_EQ(stateless_into(in, level, wrapper, flush, bound, &out), DEFLATE_OK);
                        if (flush == FLUSH_NONE) {
                            bytes back;
                            ASSERT_TRUE(zlib_decode(with_default_header(out, wrapper), zwrap_of(wrapper), &back));
                            ASSERT_EQ(back, in);
                        }
                    }
                }
            }
        }
    }
}

// Random data does not compress: one byte less than the bound is too little
// at every level, so the bound is the smallest that always works.
TEST(DeflateBound, IsTightForRandomData)
{
    for (const uint64_t n : {uint64_t{65535}, uint64_t{65536}, uint64_t{200000}}) {
        const bytes in = random_bytes(n, 9000 + n);
        for (uint16_t wrapper : {WRAPPER_DEFLATE, WRAPPER_GZIP, WRAPPER_ZLIB}) {
            for (uint32_t level = 0; level <= 3; level++) {
                SCOPED_TRACE(testing::Message() << "size " << n << " level " << level << " wrapper " << wrapper);
                bytes out;
                EXPECT_EQ(stateless_into(in, level, wrapper, FLUSH_NONE, vexa_deflate_bound(n, wrapper) - 1, &out),
                          DEFLATE_OVERFLOW);
            }
        }
    }
}

TEST(DeflateBound, CountsBlocksAndWrappersBeyond32Bits)
{
    struct {
        uint64_t in_len;
        int gzip_flag;
        uint64_t bound;
    } cases[] = {
        {0, WRAPPER_DEFLATE, 5},
        {0, WRAPPER_GZIP, 5 + 18},
        {1, WRAPPER_ZLIB, 1 + 5 + 6},
        {65535, WRAPPER_GZIP_NO_HDR, 65535 + 5 + 8},
        {65536, WRAPPER_ZLIB_NO_HDR, 65536 + 10 + 4},
        {uint64_t{1} << 32, WRAPPER_DEFLATE, (uint64_t{1} << 32) + 5 * 65538},
        {100, 99, 100 + 5 + 18}, // an unknown wrapper counts as gzip
    };
    for (const auto &c : cases)
        EXPECT_EQ(vexa_deflate_bound(c.in_len, c.gzip_flag), c.bound) << c.in_len << " " << c.gzip_flag;
}

// ---- result code phrases ----

// Every DEFLATE_* / INFLATE_* enumerator of the public header, by value.
std::map<int, std::set<std::string>> header_codes(const std::string &prefix)
{
    std::ifstream f(std::string(TARVO_TEST_SOURCE_DIR) + "/../include/tarvo/tarvo_lib.h");
    std::stringstream text;
    text << f.rdbuf();
    const std::string s = text.str();
    std::map<int, std::set<std::string>> codes;
    const std::regex re("\\b(" + prefix + "_[A-Z_]+) = (-?[0-9]+)");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
        codes[std::stoi((*it)[2])].insert((*it)[1]);
    return codes;
}

void check_phrases(const char *(*fn)(int), const std::string &prefix, size_t at_least)
{
    const auto codes = header_codes(prefix);
    ASSERT_GE(codes.size(), at_least) << "header not read";
    const std::string unknown = fn(INT_MIN);
    std::set<std::string> seen;
    for (const auto &[value, names] : codes) {
        const char *p = fn(value);
        ASSERT_NE(p, nullptr);
        EXPECT_GT(std::strlen(p), 3u) << *names.begin();
        EXPECT_NE(p, unknown) << *names.begin() << " has no phrase of its own";
        EXPECT_TRUE(seen.insert(p).second) << *names.begin() << " shares its phrase: " << p;
    }
    for (const int other : {INT_MIN, INT_MAX, -1000, 1000, -2 - static_cast<int>(codes.size()) * 2, 77}) {
        if (codes.count(other))
            continue;
        ASSERT_NE(fn(other), nullptr);
        EXPECT_EQ(std::string(fn(other)), unknown) << other;
    }
}

TEST(ResultPhrases, EveryDeflateCodeHasItsOwnAndUnknownCodesAFixedOne)
{
    check_phrases(vexa_deflate_strerror, "DEFLATE", 7);
}

TEST(ResultPhrases, EveryInflateCodeHasItsOwnAndUnknownCodesAFixedOne)
{
    check_phrases(vexa_inflate_strerror, "INFLATE", 13);
}

TEST(ResultPhrases, DeflateAndInflateUnknownTextsSayWhichFamily)
{
    EXPECT_STRNE(vexa_deflate_strerror(12345), vexa_inflate_strerror(12345));
}

// ---- version ----

TEST(Version, LibraryStringIsTheHeadersVersion)
{
    EXPECT_STREQ(vexa_version(), TARVO_VERSION_STRING);
    EXPECT_EQ(std::to_string(TARVO_VERSION_MAJOR) + "." + std::to_string(TARVO_VERSION_MINOR) + "." +
                  std::to_string(TARVO_VERSION_PATCH),
              TARVO_VERSION_STRING);
}

} // namespace
