// SPDX-License-Identifier: MIT
// The tool's parallel compressor (programs/parallel_compress) called in
// the test process, with readers and writers that fail on purpose: what
// the tool run as a process cannot show. A read error, a write error or a
// chunk the library refuses, at the first chunk or in the middle, must stop
// the run with that status, call the writer never again after it failed,
// and leave no trailer; a good run is one gzip member with the same bytes
// for every thread count. Built in every configuration: the compressor
// needs no tool option to be tested.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "crc.h"
#include "parallel_compress.h"
#include "test_support.h"

namespace {

constexpr size_t chunk = size_t{512} << 10; // the compressor's chunk size

// Feeds `data`, failing on the read call numbered fail_at (0 = never).
// Records which threads called it.
struct memory_reader {
    const bytes *data = nullptr;
    size_t pos = 0;
    int calls = 0;
    int fail_at = 0;
    std::set<std::thread::id> threads;

    static long read(void *self, uint8_t *buf, size_t len)
    {
        auto *r = static_cast<memory_reader *>(self);
        r->threads.insert(std::this_thread::get_id());
        if (++r->calls == r->fail_at)
            return -1;
        const size_t n = std::min(len, r->data->size() - r->pos);
        std::copy_n(r->data->begin() + static_cast<ptrdiff_t>(r->pos), n, buf);
        r->pos += n;
        return static_cast<long>(n);
    }
};

// Collects the output, failing on the write call numbered fail_at.
struct memory_writer {
    bytes out;
    int calls = 0;
    int fail_at = 0;
    int calls_after_failure = 0;
    std::mutex m; // only to read the thread set safely; calls never overlap
    std::set<std::thread::id> threads;

    static bool write(void *self, const uint8_t *buf, size_t len)
    {
        auto *w = static_cast<memory_writer *>(self);
        std::lock_guard<std::mutex> lock(w->m);
        w->threads.insert(std::this_thread::get_id());
        if (w->fail_at != 0 && w->calls >= w->fail_at)
            w->calls_after_failure++;
        if (++w->calls == w->fail_at)
            return false;
        w->out.insert(w->out.end(), buf, buf + len);
        return true;
    }
};

struct outcome {
    parallel_status status;
    bytes out;
    size_t reader_threads, writer_threads;
    int writes_after_failure;
};

outcome compress(const bytes &data, int level, int threads, int read_fail = 0, int write_fail = 0)
{
    memory_reader r;
    r.data = &data;
    r.fail_at = read_fail;
    memory_writer w;
    w.fail_at = write_fail;
    const parallel_io io{&r, memory_reader::read, &w, memory_writer::write};
    static const uint32_t level_buf_size[] = {0, 0x45000, 0x51000, 0x55000};
    const parallel_settings set{level, level < 4 ? level_buf_size[level] : 0x55000u, threads};
    vexa_gzip_header hdr;
    vexa_gzip_header_init(&hdr);
    hdr.os = 3;
    const parallel_status s = parallel_compress(io, hdr, set);
    return {s, w.out, r.threads.size(), w.threads.size(), w.calls_after_failure};
}

bytes mixed(size_t n, uint64_t seed)
{
    bytes b = text_bytes(n / 2, seed);
    const bytes tail = random_bytes(n - b.size(), seed + 1);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

TEST(ParallelCompress, OneMemberWithTheSameBytesForEveryThreadCount)
{
    const bytes data = mixed(5 * chunk + 321, 1);
    for (int level = 0; level <= 3; level++) {
        const outcome two = compress(data, level, 2);
        ASSERT_EQ(two.status, PARALLEL_OK) << level;
        EXPECT_EQ(two.reader_threads, 1u);
        EXPECT_EQ(two.writer_threads, 1u) << "the header and the chunks come from one thread";
        bytes back;
        int members = 0;
        ASSERT_TRUE(zlib_decode_members(two.out, &back, &members)) << level;
        EXPECT_EQ(members, 1);
        EXPECT_EQ(back, data) << level;
        for (const int n : {3, 8, 33})
            EXPECT_EQ(compress(data, level, n).out, two.out) << level << " " << n;
    }
}

TEST(ParallelCompress, ReadErrorsStopTheRunWithoutATrailer)
{
    const bytes data = mixed(12 * chunk, 2);
    // Odd read calls fill chunks (1 the first, 13 the seventh), even ones
    // read the byte that tells whether another chunk follows.
    for (const int n : {2, 6}) {
        for (const int fail : {1, 2, 4, 13}) {
            const outcome o = compress(data, 1, n, fail);
            EXPECT_EQ(o.status, PARALLEL_READ_ERROR) << n << " " << fail;
            bytes back;
            EXPECT_FALSE(zlib_decode(o.out, zwrap::gzip, &back)) << n << " " << fail;
            EXPECT_LT(o.out.size(), data.size() / 2) << n << " " << fail;
        }
    }
}

TEST(ParallelCompress, WriteErrorsStopTheRunAndTheWriter)
{
    const bytes data = mixed(12 * chunk, 3);
    // Write calls: the header, then one per chunk, then the trailer.
    for (const int n : {2, 6}) {
        for (const int fail : {1, 2, 7, 14}) {
            const outcome o = compress(data, 1, n, 0, fail);
            EXPECT_EQ(o.status, PARALLEL_WRITE_ERROR) << n << " " << fail;
            EXPECT_EQ(o.writes_after_failure, 0) << n << " " << fail;
            bytes back;
            EXPECT_FALSE(zlib_decode(o.out, zwrap::gzip, &back)) << n << " " << fail;
        }
    }
}

TEST(ParallelCompress, RefusedChunksStopTheRunWithoutATrailer)
{
    // The library refuses level 4: every chunk fails, alone or in threads.
    for (const size_t size : {size_t{1000}, 6 * chunk}) {
        const outcome o = compress(mixed(size, 4), 4, 3);
        EXPECT_EQ(o.status, PARALLEL_COMPRESS_ERROR) << size;
        EXPECT_LE(o.out.size(), 10u) << "at most the header";
    }
}

TEST(ParallelCompress, TrailerJoinsTheChunksChecksums)
{
    for (const size_t size : {size_t{0}, chunk, 2 * chunk, 7 * chunk + 5}) {
        const bytes data = mixed(size, 5);
        const outcome o = compress(data, 2, 4);
        ASSERT_EQ(o.status, PARALLEL_OK);
        ASSERT_GE(o.out.size(), 18u);
        const uint8_t *t = o.out.data() + o.out.size() - 8;
        const uint32_t crc = t[0] | t[1] << 8 | t[2] << 16 | static_cast<uint32_t>(t[3]) << 24;
        const uint32_t isize = t[4] | t[5] << 8 | t[6] << 16 | static_cast<uint32_t>(t[7]) << 24;
        EXPECT_EQ(crc, crc32_gzip_refl(0, data.data(), data.size())) << size;
        EXPECT_EQ(isize, size) << size;
    }
}

} // namespace
