// SPDX-License-Identifier: MIT
// The library never allocates: this executable interposes the allocator and
// counts every malloc, calloc, realloc, free and operator new made while a
// library call runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "crc.h"
#include "tarvo_lib.h"
#include "test_support.h"

// Replaces the C allocation functions and operator new and delete for the whole executable with
// versions that note a call and pass it on to glibc's __libc_ entry points. A counter object
// clears the count and opens it when constructed and closes it when destroyed, so the scope that
// holds it is the measured region. The test first proves that the replacements are in effect, then
// runs compression, decompression, table and checksum calls inside such scopes and expects zero.
// Buffers and state records must exist before a scope opens, because the count cannot tell the
// test's own allocations from the library's.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace {
bool g_counting = false;
int g_calls = 0;

// The replacements also serve the test framework and the test's own vectors, so a call outside a
// measured scope must leave the count alone.
void note()
{
    if (g_counting)
        g_calls++;
}

// Counts allocator calls made while it is alive.
struct alloc_counter {
    // Flag and count are global, so two counters must not overlap: the second would clear the
    // first one's count, and its destructor would stop counting for both.
    alloc_counter()
    {
        g_calls = 0;
        g_counting = true;
    }
    ~alloc_counter() { g_counting = false; }
    int calls() const { return g_calls; }
};
} // namespace

extern "C" void *malloc(size_t n)
{
    note();
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b)
{
    note();
    return __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n)
{
    note();
    return __libc_realloc(p, n);
}
extern "C" void free(void *p)
{
    note();
    __libc_free(p);
}
void *operator new(size_t n)
{
    note();
    // Goes straight to __libc_malloc so that one new counts once, not a second time through
    // malloc. A request for 0 bytes becomes 1, because malloc(0) may return null and that would be
    // taken for exhausted memory.
    void *p = __libc_malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void operator delete(void *p) noexcept
{
    note();
    __libc_free(p);
}
void operator delete(void *p, size_t) noexcept
{
    note();
    __libc_free(p);
}

namespace {

// Indexed by level. The last entry is the largest, so one buffer of that size serves every level.
const uint32_t level_buf_sizes[4] = {0, 282624, 331776, 348160};

TEST(NoAlloc, LibraryCallsNeverAllocate)
{
    // Everything the calls touch is prepared before counting starts.
    const bytes input = text_bytes(200000, 1);
    static vexa_zstream s;
    static inflate_state st;
    static vexa_dict dict;
    static vexa_huff_histogram hist;
    static vexa_hufftables tables;
    bytes level_buf(level_buf_sizes[3]);
    bytes out(input.size() + 1024), back(input.size() + 16);
    uint8_t *in = const_cast<uint8_t *>(input.data());
    {
        // The counter sees allocations at all (the interposers are in use).
        alloc_counter c;
        // The volatile pointer keeps the compiler from dropping an otherwise unused malloc and
        // free pair. One call of each gives the 2 expected below.
        void *volatile p = malloc(16);
        free(p);
        ASSERT_EQ(c.calls(), 2);
    }

    for (int level = 0; level <= 3; level++) {
        size_t produced = 0;
        {
            alloc_counter c;
            vexa_deflate_init(&s);
            s.level = static_cast<uint32_t>(level);
            s.level_buf = level ? level_buf.data() : nullptr;
            s.level_buf_size = level_buf_sizes[level];
            s.gzip_flag = WRAPPER_GZIP;
            vexa_deflate_set_dict(&s, in, 1000);
            // small pieces: internal buffering, history saving and flushes
            for (size_t pos = 0; pos < input.size(); pos += 7000) {
                // 200000 bytes make 29 pieces, the last one 4000 bytes at position 196000, which
                // alone sets end_of_stream. A sync flush falls on every third piece, starting with
                // the first.
                s.next_in = in + pos;
                s.avail_in = static_cast<uint32_t>(std::min<size_t>(7000, input.size() - pos));
                s.end_of_stream = pos + 7000 >= input.size();
                s.flush = pos % 21000 == 0 ? FLUSH_SYNC : FLUSH_NONE;
                // Output can remain after the last input is taken, so the final piece runs on
                // until ZSTATE_END. The guard bounds the loop if a call makes no progress.
                for (int guard = 0; guard < 100000 && (s.avail_in || (s.end_of_stream && s.internal_state.state != ZSTATE_END));
                     guard++) {
                    // Each call appends where the output so far ends. Windows of at most 3000
                    // bytes make the compressor stop and resume with output pending.
                    s.next_out = out.data() + s.total_out;
                    s.avail_out = static_cast<uint32_t>(std::min<size_t>(3000, out.size() - s.total_out));
                    if (vexa_deflate(&s) != DEFLATE_OK)
                        break;
                }
            }
            produced = s.total_out;
            EXPECT_EQ(s.internal_state.state, ZSTATE_END);

            vexa_deflate_stateless_init(&s);
            s.level = static_cast<uint32_t>(level);
            s.level_buf = level ? level_buf.data() : nullptr;
            s.level_buf_size = level_buf_sizes[level];
            s.next_in = in;
            s.avail_in = static_cast<uint32_t>(input.size());
            // Writes to back, not out, so that the gzip stream in out survives for the
            // decompression scope below.
            s.next_out = back.data();
            s.avail_out = static_cast<uint32_t>(back.size());
            vexa_deflate_stateless(&s);
            vexa_deflate_process_dict(&s, &dict, in, 5000);
            EXPECT_EQ(c.calls(), 0) << "compression at level " << level;
        }
        {
            alloc_counter c;
            vexa_inflate_init(&st);
            st.crc_flag = WRAPPER_GZIP;
            st.next_in = out.data();
            st.avail_in = static_cast<uint32_t>(produced);
            st.next_out = back.data();
            // 5000 bytes cannot hold the decoded data, so this call covers stopping with a full
            // output buffer. The record is then initialised afresh for the stateless call, which
            // gets the full buffer.
            st.avail_out = 5000;
            vexa_inflate(&st);
            vexa_inflate_init(&st);
            st.crc_flag = WRAPPER_GZIP;
            st.next_in = out.data();
            st.avail_in = static_cast<uint32_t>(produced);
            st.next_out = back.data();
            st.avail_out = static_cast<uint32_t>(back.size());
            vexa_inflate_stateless(&st);
            EXPECT_EQ(c.calls(), 0) << "decompression at level " << level;
        }
    }
    {
        alloc_counter c;
        memset(&hist, 0, sizeof hist);
        vexa_update_histogram(in, 100000, &hist);
        vexa_create_hufftables(&tables, &hist);
        vexa_create_hufftables_subset(&tables, &hist);
        crc32_gzip_refl(0, in, input.size());
        vexa_adler32(1, in, input.size());
        // Arbitrary checksums will do, since only the allocation count is checked, and the length
        // of 2^40 needs no data behind it.
        crc32_gzip_refl_combine(0x12345678u, 0x9ABCDEF0u, uint64_t{1} << 40);
        vexa_adler32_combine(0x12345678u, 0x0ABCDEF0u, uint64_t{1} << 40);
        vexa_gzip_header gz;
        vexa_gzip_header_init(&gz);
        EXPECT_EQ(c.calls(), 0) << "tables, checksums and headers";
    }
}

} // namespace
