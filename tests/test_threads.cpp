// SPDX-License-Identifier: MIT
// test_threads.cpp - several threads, each with its own records, compress
// and decompress different data at the same time: the library keeps no
// mutable shared state (its tables are read-only and its one-time processor
// detection is safe to race), so every thread's round trips must come out as
// if it ran alone. The threads start together, before any library call in the
// process, so the first calls race into the one-time set-up. Built once more
// under ThreadSanitizer (-DTARVO_TSAN=ON), which reports any data race.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_deflate_util.h"
#include "test_inflate_util.h"

namespace {

constexpr uint16_t all_wrappers[] = {WRAPPER_DEFLATE, WRAPPER_GZIP, WRAPPER_GZIP_NO_HDR, WRAPPER_ZLIB,
                                     WRAPPER_ZLIB_NO_HDR};

// The inflate wrapper that checks what the compressor wrote.
uint32_t inflate_flag_of(uint16_t wrapper)
{
    switch (wrapper) {
    case WRAPPER_GZIP_NO_HDR: return WRAPPER_GZIP_TRAILER_CHECK;
    case WRAPPER_ZLIB_NO_HDR: return WRAPPER_ZLIB_TRAILER_CHECK;
    default: return wrapper;
    }
}

// A thread's own input: kind and seed differ from thread to thread.
bytes thread_input(unsigned t)
{
    const size_t n = 150000 + 7919 * t;
    switch (t % 3) {
    case 0: return text_bytes(n, 100 + t);
    case 1: return binary_bytes(n, 100 + t);
    default: {
        bytes b = text_bytes(n, 100 + t);
        const bytes noise = random_bytes(n / 4, 200 + t);
        b.insert(b.begin() + static_cast<ptrdiff_t>(n / 3), noise.begin(), noise.end());
        return b;
    }
    }
}

// One thread's work: its own level-0 tables from its data; every level and
// wrapper through the streaming and the one-shot compressor, each stream
// decoded by the streaming and the one-shot decompressor; a preset
// dictionary on both sides; and a zlib-made stream of other data decoded.
// Returns a description of the first mismatch, or "".
std::string round_trips(unsigned t)
{
    const bytes data = thread_input(t);
    auto hist = std::make_unique<vexa_huff_histogram>();
    auto own_tables = std::make_unique<vexa_hufftables>();
    vexa_update_histogram(data.data(), static_cast<int>(data.size()), hist.get());
    vexa_create_hufftables(own_tables.get(), hist.get());
    for (uint32_t level = 0; level <= 3; level++) {
        for (uint16_t w : all_wrappers) {
            const std::string where = "thread " + std::to_string(t) + " level " + std::to_string(level) +
                                      " wrapper " + std::to_string(w);
            deflate_cfg cfg;
            cfg.level = level;
            cfg.wrapper = w;
            slicing sl;
            sl.random = true;
            sl.max_in = 1 << 16;
            sl.max_out = 1 << 16;
            sl.seed = 1000 * t + 10 * level + w;
            test_stream ts(cfg);
            // Level 0 with the default, the static or the thread's own tables.
            if (level == 0 && t % 3 == 1 &&
                vexa_deflate_set_hufftables(ts.get(), nullptr, HUFF_SET_STATIC) != DEFLATE_OK)
                return where + ": static tables refused";
            if (level == 0 && t % 3 == 2 &&
                vexa_deflate_set_hufftables(ts.get(), own_tables.get(), HUFF_SET_CUSTOM) != DEFLATE_OK)
                return where + ": own tables refused";
            bytes streamed;
            if (!deflate_sliced(ts.get(), data, sl, &streamed))
                return where + ": streaming compression failed";

            // The trailer-only wrappers get their header from the caller.
            bytes member;
            if (w == WRAPPER_GZIP_NO_HDR || w == WRAPPER_ZLIB_NO_HDR) {
                member = w == WRAPPER_GZIP_NO_HDR ? bytes{0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff}
                                                  : bytes{0x78, 0x9c};
            }
            member.insert(member.end(), streamed.begin(), streamed.end());
            const uint32_t flag = inflate_flag_of(w);
            const bytes &decoded_input = flag == w ? member : streamed;
            const stream_result r = inflate_all(decoded_input, flag, sl.seed, 1 << 15, 1 << 15);
            if (r.ret != INFLATE_OK || !r.finished || r.out != data)
                return where + ": streaming round trip differs";

            // One shot into a buffer with room for the stored form.
            std::unique_ptr<vexa_zstream> os(new vexa_zstream());
            vexa_deflate_stateless_init(os.get());
            os->level = level;
            os->gzip_flag = w;
            bytes lb(level > 0 ? tool_level_buf_size(level) : 0);
            os->level_buf = lb.empty() ? nullptr : lb.data();
            os->level_buf_size = static_cast<uint32_t>(lb.size());
            bytes in = data, one(data.size() + data.size() / 8 + 1024);
            os->next_in = in.data();
            os->avail_in = static_cast<uint32_t>(in.size());
            os->next_out = one.data();
            os->avail_out = static_cast<uint32_t>(one.size());
            if (vexa_deflate_stateless(os.get()) != DEFLATE_OK)
                return where + ": one-shot compression failed";
            one.resize(os->total_out);

            auto st = new_inflate(flag);
            bytes back(data.size());
            st->next_in = one.data();
            st->avail_in = static_cast<uint32_t>(one.size());
            st->next_out = back.data();
            st->avail_out = static_cast<uint32_t>(back.size());
            const int ret = vexa_inflate_stateless(st.get());
            if (ret != INFLATE_OK || st->total_out != data.size() || back != data)
                return where + ": one-shot round trip differs";
        }
    }
    // A preset dictionary on both sides, at the thread's own level.
    {
        const uint32_t level = t % 4;
        const bytes dict(data.begin(), data.begin() + 40000);
        const bytes rest(data.begin() + 40000, data.end());
        deflate_cfg cfg;
        cfg.level = level;
        test_stream ts(cfg);
        if (vexa_deflate_set_dict(ts.get(), dict.data(), static_cast<uint32_t>(dict.size())) != DEFLATE_OK)
            return "thread " + std::to_string(t) + ": dictionary refused";
        bytes out;
        if (!deflate_sliced(ts.get(), rest, {}, &out))
            return "thread " + std::to_string(t) + ": compression with a dictionary failed";
        auto st = new_inflate(WRAPPER_DEFLATE);
        if (vexa_inflate_set_dict(st.get(), dict.data(), static_cast<uint32_t>(dict.size())) != INFLATE_OK)
            return "thread " + std::to_string(t) + ": inflate dictionary refused";
        test_rng rng(t);
        const stream_result r = inflate_sliced(st.get(), out, &rng, 1 << 14, 1 << 14);
        if (r.ret != INFLATE_OK || !r.finished || r.out != rest)
            return "thread " + std::to_string(t) + ": dictionary round trip differs";
    }
    // Different data at once: a stream from zlib, which no thread made.
    const bytes other = binary_bytes(90000, 300 + t);
    const stream_result z = inflate_all(zlib_encode(other, 1 + static_cast<int>(t % 9), 31), WRAPPER_GZIP, t, 4096,
                                        4096);
    if (z.ret != INFLATE_OK || !z.finished || z.out != other)
        return "thread " + std::to_string(t) + ": zlib stream decoded wrongly";
    return "";
}

TEST(Threads, RecordsOfDifferentThreadsWorkAtOnce)
{
    constexpr unsigned threads = 8;
    std::vector<std::string> failures(threads);
    std::latch start(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            failures[t] = round_trips(t);
        });
    }
    for (auto &th : pool)
        th.join();
    for (unsigned t = 0; t < threads; t++)
        EXPECT_EQ(failures[t], "") << "thread " << t;
}

} // namespace
