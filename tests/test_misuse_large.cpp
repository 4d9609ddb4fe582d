// SPDX-License-Identifier: MIT
// test_misuse_large.cpp - one-shot compression of input within 8 bytes of
// 4 GiB: a run of one byte must give a correct stream without a read past
// the input. The input is zero pages behind which an inaccessible page
// lies, so it costs address space but no memory; the decode of 4 GiB takes
// a while under the sanitizers, hence the slow label.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "test_deflate_util.h"
#include "test_inflate_util.h"

namespace {

// ---- one-shot input close to 4 GiB ----

// size zero bytes that end right before an inaccessible page, so a read
// past the input faults. Zero pages cost address space, not memory.
struct guarded_zeros {
    uint8_t *base = nullptr;
    size_t mapped = 0;
    const uint8_t *data = nullptr;

    explicit guarded_zeros(uint64_t size)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t body = (size + page - 1) / page * page;
        mapped = body + page;
        void *p = mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            return;
        base = static_cast<uint8_t *>(p);
        mprotect(base + body, page, PROT_NONE);
        data = base + body - size;
    }
    ~guarded_zeros()
    {
        if (base)
            munmap(base, mapped);
    }
};

// Decodes a raw stream with our inflater, 1 MiB of output at a time, and
// checks that it is n zero bytes.
void expect_zeros(const bytes &raw, uint64_t n)
{
    auto st = new_inflate(WRAPPER_DEFLATE);
    bytes buf(1 << 20);
    const bytes zeros(buf.size(), 0);
    st->next_in = const_cast<uint8_t *>(raw.data());
    st->avail_in = static_cast<uint32_t>(raw.size());
    uint64_t total = 0;
    bool all_zero = true;
    while (st->block_state != VEXA_BLOCK_FINISH) {
        st->next_out = buf.data();
        st->avail_out = static_cast<uint32_t>(buf.size());
        ASSERT_EQ(vexa_inflate(st.get()), INFLATE_OK);
        const size_t made = buf.size() - st->avail_out;
        ASSERT_TRUE(made > 0 || st->block_state == VEXA_BLOCK_FINISH) << "no progress at " << total;
        all_zero = all_zero && std::memcmp(buf.data(), zeros.data(), made) == 0;
        total += made;
    }
    EXPECT_TRUE(all_zero);
    EXPECT_EQ(total, n);
}

TEST(MisuseEdges, OneShotRunWithinEightBytesOfFourGiB)
{
    for (const uint32_t size : {0xFFFFFFF8u, 0xFFFFFFFFu}) {
        for (const uint32_t level : {0u, 1u}) {
            SCOPED_TRACE("size " + std::to_string(size) + " level " + std::to_string(level));
            guarded_zeros in(size);
            ASSERT_NE(in.data, nullptr);
            auto s = std::make_unique<vexa_zstream>();
            vexa_deflate_stateless_init(s.get());
            s->level = level; // level 1 without a level buffer uses the record's own
            bytes out(size / 1032 + 4096);
            s->next_in = const_cast<uint8_t *>(in.data);
            s->avail_in = size;
            s->next_out = out.data();
            s->avail_out = static_cast<uint32_t>(out.size());
            ASSERT_EQ(vexa_deflate_stateless(s.get()), DEFLATE_OK);
            EXPECT_EQ(s->avail_in, 0u);
            EXPECT_EQ(s->total_in, size);
            out.resize(s->total_out);
            expect_zeros(out, size);
        }
    }
}

} // namespace
