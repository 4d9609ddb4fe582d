// SPDX-License-Identifier: MIT
// test_stack.cpp - the library's stack use stays within what its header
// promises (32 KiB): every entry point with large frames (the level-0 and
// level-1/2 bodies in their large-call forms, block code building, table
// sets from histograms, dynamic-block inflate) runs in a thread whose whole
// stack is 40 KiB (the thread library keeps about 5 KiB of it), guard
// page behind it, so an overrun faults.
#include <alloca.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <memory>

#include "tarvo_lib.h"
#include "test_deflate_util.h"
#include "test_support.h"

namespace {

struct work {
    bytes data;
    size_t pad = 0; // stack the thread takes first, where its minimum is above 40 KiB
    bool ok = true;
};

bool round_trips(const bytes &data, uint32_t level, bool stateless)
{
    auto zs = std::make_unique<vexa_zstream>();
    bytes lb(level ? tool_level_buf_size(level) : 0);
    if (stateless)
        vexa_deflate_stateless_init(zs.get());
    else
        vexa_deflate_init(zs.get());
    zs->level = level;
    zs->level_buf = level ? lb.data() : nullptr;
    zs->level_buf_size = static_cast<uint32_t>(lb.size());
    zs->gzip_flag = WRAPPER_GZIP;
    zs->end_of_stream = 1;
    bytes z(data.size() + data.size() / 8 + 1024);
    zs->next_in = const_cast<uint8_t *>(data.data());
    zs->avail_in = static_cast<uint32_t>(data.size());
    zs->next_out = z.data();
    zs->avail_out = static_cast<uint32_t>(z.size());
    if ((stateless ? vexa_deflate_stateless(zs.get()) : vexa_deflate(zs.get())) != DEFLATE_OK)
        return false;
    z.resize(zs->total_out);
    auto st = std::make_unique<inflate_state>();
    bytes back(data.size() + 16);
    for (int pass = 0; pass < 2; pass++) {
        vexa_inflate_init(st.get());
        st->crc_flag = WRAPPER_GZIP;
        st->next_in = z.data();
        st->avail_in = static_cast<uint32_t>(z.size());
        st->next_out = back.data();
        st->avail_out = static_cast<uint32_t>(back.size());
        if ((pass ? vexa_inflate(st.get()) : vexa_inflate_stateless(st.get())) != INFLATE_OK ||
            st->total_out != data.size() || std::memcmp(back.data(), data.data(), data.size()) != 0)
            return false;
    }
    return true;
}

[[gnu::noinline]] void run_all(work &w)
{
    // A short message too: its last block decodes with tables of the call's own.
    const bytes small(w.data.begin(), w.data.begin() + 1500);
    for (uint32_t level = 0; level <= 3; level++)
        for (bool stateless : {false, true})
            w.ok = w.ok && round_trips(w.data, level, stateless) && round_trips(small, level, stateless);
    // Level-0 table sets from a histogram of the data.
    auto hist = std::make_unique<vexa_huff_histogram>();
    std::memset(hist.get(), 0, sizeof *hist);
    vexa_update_histogram(w.data.data(), static_cast<int>(w.data.size()), hist.get());
    auto tables = std::make_unique<vexa_hufftables>();
    w.ok = w.ok && vexa_create_hufftables(tables.get(), hist.get()) >= 0;
}

void *run(void *arg)
{
    work &w = *static_cast<work *>(arg);
    // Systems with large pages (aarch64: 128 KiB) refuse smaller thread
    // stacks; the part above 40 KiB is used up before the library runs.
    if (w.pad > 0) {
        volatile char *p = static_cast<volatile char *>(alloca(w.pad));
        p[0] = 0;
        p[w.pad - 1] = 0;
    }
    run_all(w);
    return nullptr;
}

TEST(Stack, EveryEntryPointFitsInTheStackItPromises)
{
#ifdef TARVO_SANITIZE_BUILD
    GTEST_SKIP() << "sanitizers enlarge every frame";
#endif
    work w;
    w.data = text_bytes(300000, 7);
    const bytes bin = binary_bytes(200000, 8);
    w.data.insert(w.data.end(), bin.begin(), bin.end());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const size_t want = 40 << 10;
    const long min = sysconf(_SC_THREAD_STACK_MIN);
    const size_t size = min > 0 && static_cast<size_t>(min) > want ? static_cast<size_t>(min) : want;
    w.pad = size - want;
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0) << size;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, run, &w), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(w.ok);
}

} // namespace
