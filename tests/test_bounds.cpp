// SPDX-License-Identifier: MIT
// Output and input bounds: every buffer the caller hands over ends right at
// an inaccessible page, so a single byte written past avail_out or read past
// avail_in faults. Run for every small window size, where the 8-byte stores
// of the bit writer and the 8-byte loads of the bit reader are most tempted.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "tarvo_lib.h"
#include "test_support.h"

namespace {

// A window of up to `capacity` bytes whose last byte is followed by a
// PROT_NONE page; window(n) returns the n bytes that end at the guard.
class guarded {
  public:
    explicit guarded(size_t capacity)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        data_len_ = (capacity + page - 1) / page * page;
        map_len_ = data_len_ + page;
        base_ = static_cast<uint8_t *>(mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ok_ = base_ != MAP_FAILED && mprotect(base_ + data_len_, page, PROT_NONE) == 0;
    }
    bool ok() const { return ok_; }
    ~guarded() { munmap(base_, map_len_); }
    guarded(const guarded &) = delete;
    guarded &operator=(const guarded &) = delete;
    uint8_t *window(size_t n) { return base_ + data_len_ - n; }

  private:
    uint8_t *base_;
    size_t data_len_, map_len_;
    bool ok_;
};

const uint32_t level_buf_sizes[4] = {0, 282624, 331776, 348160};

// Sets an initialised stream to write gzip at `level`, with a level buffer
// shared by all tests (each test uses one stream at a time).
void use_gzip_level(vexa_zstream &s, int level)
{
    static std::vector<uint8_t> level_buf(level_buf_sizes[3]);
    s.level = static_cast<uint32_t>(level);
    s.level_buf = level ? level_buf.data() : nullptr;
    s.level_buf_size = level_buf_sizes[level];
    s.gzip_flag = WRAPPER_GZIP;
}

std::vector<size_t> window_sizes()
{
    std::vector<size_t> w;
    for (size_t n = 1; n <= 64; n++)
        w.push_back(n);
    for (size_t n : {100, 300, 327, 328, 1000, 4096})
        w.push_back(n);
    return w;
}

// Streams input through vexa_deflate with at most in_win input bytes and
// out_win output bytes per call, both placed against guard pages.
bytes deflate_windows(const bytes &input, int level, size_t in_win, size_t out_win)
{
    static vexa_zstream s;
    guarded in_guard(in_win), out_guard(out_win);
    vexa_deflate_init(&s);
    use_gzip_level(s, level);
    bytes out;
    size_t pos = 0;
    for (int calls = 0; s.internal_state.state != ZSTATE_END; calls++) {
        if (calls > 10000000)
            return {};
        if (s.avail_in == 0 && pos < input.size()) {
            const size_t n = std::min(in_win, input.size() - pos);
            s.next_in = in_guard.window(n);
            memcpy(s.next_in, input.data() + pos, n);
            s.avail_in = static_cast<uint32_t>(n);
            pos += n;
        }
        s.end_of_stream = pos == input.size();
        uint8_t *o = out_guard.window(out_win);
        s.next_out = o;
        s.avail_out = static_cast<uint32_t>(out_win);
        if (vexa_deflate(&s) != DEFLATE_OK)
            return {};
        out.insert(out.end(), o, s.next_out);
    }
    return out;
}

bytes inflate_windows(const bytes &stream, size_t in_win, size_t out_win, int *result)
{
    static inflate_state st;
    guarded in_guard(in_win), out_guard(out_win);
    vexa_inflate_init(&st);
    st.crc_flag = WRAPPER_GZIP;
    bytes out;
    size_t pos = 0;
    *result = INFLATE_OK;
    for (int calls = 0; st.block_state != VEXA_BLOCK_FINISH; calls++) {
        if (calls > 10000000) {
            *result = 99;
            break;
        }
        if (st.avail_in == 0 && pos < stream.size()) {
            const size_t n = std::min(in_win, stream.size() - pos);
            st.next_in = in_guard.window(n);
            memcpy(st.next_in, stream.data() + pos, n);
            st.avail_in = static_cast<uint32_t>(n);
            pos += n;
        }
        uint8_t *o = out_guard.window(out_win);
        st.next_out = o;
        st.avail_out = static_cast<uint32_t>(out_win);
        const uint32_t before_in = st.avail_in;
        const int rc = vexa_inflate(&st);
        out.insert(out.end(), o, st.next_out);
        if (rc < 0) {
            *result = rc;
            break;
        }
        if (pos == stream.size() && st.avail_in == before_in && st.next_out == o &&
            st.block_state != VEXA_BLOCK_FINISH) {
            *result = INFLATE_END_OF_INPUT; // no progress possible
            break;
        }
    }
    return out;
}

// The fixture itself: the byte after a window is really off limits.
TEST(Bounds, GuardPageFaults)
{
    guarded g(100);
    ASSERT_TRUE(g.ok());
    uint8_t *w = g.window(1);
    w[0] = 1; // the last byte of the window is writable
    EXPECT_DEATH({ *(volatile uint8_t *)(w + 1) = 0; }, "");
}

TEST(Bounds, StreamingDeflateStaysInsideBothWindows)
{
    const bytes input = text_bytes(6000, 1);
    for (int level = 0; level <= 3; level++) {
        for (size_t w : window_sizes()) {
            const bytes out = deflate_windows(input, level, w, w);
            bytes back;
            ASSERT_TRUE(zlib_decode(out, zwrap::gzip, &back)) << "level " << level << " window " << w;
            ASSERT_EQ(back, input) << "level " << level << " window " << w;
        }
    }
}

TEST(Bounds, StatelessDeflateStaysInsideOutput)
{
    const bytes input = binary_bytes(3000, 2);
    static vexa_zstream s;
    guarded in_guard(input.size());
    uint8_t *in = in_guard.window(input.size());
    memcpy(in, input.data(), input.size());
    std::vector<size_t> sizes = window_sizes();
    sizes.push_back(0);
    for (size_t n : {2000, 3020, 3100})
        sizes.push_back(n);
    for (int level = 0; level <= 3; level++) {
        for (size_t w : sizes) {
            guarded out_guard(w + 1);
            vexa_deflate_stateless_init(&s);
            use_gzip_level(s, level);
            s.next_in = in;
            s.avail_in = static_cast<uint32_t>(input.size());
            s.next_out = out_guard.window(w);
            s.avail_out = static_cast<uint32_t>(w);
            const int rc = vexa_deflate_stateless(&s);
            if (rc == DEFLATE_OK) {
                bytes back;
                ASSERT_TRUE(zlib_decode(bytes(out_guard.window(w), s.next_out), zwrap::gzip, &back));
                ASSERT_EQ(back, input);
            } else {
                ASSERT_EQ(rc, DEFLATE_OVERFLOW) << "level " << level << " window " << w;
            }
        }
    }
}

TEST(Bounds, StreamingInflateStaysInsideBothWindows)
{
    const bytes input = text_bytes(6000, 3);
    const bytes stream = zlib_encode(input, 6, 31);
    for (size_t w : window_sizes()) {
        int rc;
        const bytes out = inflate_windows(stream, w, w, &rc);
        ASSERT_EQ(rc, INFLATE_OK) << "window " << w;
        ASSERT_EQ(out, input) << "window " << w;
    }
}

// Truncated and damaged streams must fail inside the windows as well.
TEST(Bounds, DamagedStreamsStayInsideWindows)
{
    const bytes input = binary_bytes(4000, 4);
    const bytes stream = zlib_encode(input, 9, 31);
    test_rng r(8);
    for (int round = 0; round < 200; round++) {
        bytes bad(stream.begin(), stream.begin() + static_cast<long>(r.range(0, stream.size())));
        if (!bad.empty() && round % 2)
            bad[r.range(0, bad.size() - 1)] ^= static_cast<uint8_t>(1u << r.range(0, 7));
        int rc;
        const size_t w = r.range(1, 70);
        inflate_windows(bad, w, w, &rc);
        ASSERT_NE(rc, 99) << "no progress loop at round " << round;
    }
}

TEST(Bounds, StatelessInflateStaysInsideBothBuffers)
{
    const bytes input = text_bytes(3000, 5);
    const bytes stream = zlib_encode(input, 6, 31);
    static inflate_state st;
    guarded in_guard(stream.size());
    uint8_t *in = in_guard.window(stream.size());
    memcpy(in, stream.data(), stream.size());
    std::vector<size_t> sizes = window_sizes();
    sizes.push_back(0);
    for (size_t n : {2999, 3000})
        sizes.push_back(n);
    for (size_t w : sizes) {
        for (size_t in_len : {stream.size(), stream.size() - 1, size_t{9}}) {
            guarded out_guard(w + 1);
            vexa_inflate_init(&st);
            st.crc_flag = WRAPPER_GZIP;
            st.next_in = in + stream.size() - in_len; // still ends at the guard
            memmove(st.next_in, stream.data(), in_len);
            st.avail_in = static_cast<uint32_t>(in_len);
            st.next_out = out_guard.window(w);
            st.avail_out = static_cast<uint32_t>(w);
            const int rc = vexa_inflate_stateless(&st);
            if (w >= input.size() && in_len == stream.size()) {
                ASSERT_EQ(rc, INFLATE_OK) << "window " << w;
                ASSERT_EQ(bytes(out_guard.window(w), out_guard.window(w) + input.size()), input);
            } else {
                ASSERT_NE(rc, INFLATE_OK) << "window " << w << " input " << in_len;
            }
            memcpy(in, stream.data(), stream.size());
        }
    }
}

// A buffer that exists for one call only: it starts right after 64 KiB of
// inaccessible pages (more than any match reaches back) and ends at one, and
// is unmapped once the call returns. A read before the caller's buffer, or of
// a buffer an earlier call was given, faults.
class one_call_buffer {
  public:
    explicit one_call_buffer(size_t n)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t data = (n + page - 1) / page * page;
        map_len_ = FRONT + data + page;
        base_ = static_cast<uint8_t *>(mmap(nullptr, map_len_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ok_ = base_ != MAP_FAILED && mprotect(base_ + FRONT, data, PROT_READ | PROT_WRITE) == 0;
    }
    ~one_call_buffer()
    {
        if (base_ != MAP_FAILED)
            munmap(base_, map_len_);
    }
    one_call_buffer(const one_call_buffer &) = delete;
    one_call_buffer &operator=(const one_call_buffer &) = delete;
    bool ok() const { return ok_; }
    uint8_t *data() { return base_ + FRONT; }

  private:
    static constexpr size_t FRONT = 64 << 10;
    uint8_t *base_;
    size_t map_len_;
    bool ok_;
};

// The fixture itself: the bytes before the buffer, and the buffer once its
// call is over, are off limits.
TEST(Bounds, OneCallBufferFaultsBeforeAndAfterItsCall)
{
    auto *b = new one_call_buffer(4096);
    ASSERT_TRUE(b->ok());
    uint8_t *p = b->data();
    p[0] = p[4095] = 1;
    EXPECT_DEATH({ (void)*(volatile uint8_t *)(p - 32768); }, "");
    EXPECT_DEATH({ (void)*(volatile uint8_t *)(p + 4096); }, "");
    delete b;
    EXPECT_DEATH({ (void)*(volatile uint8_t *)p; }, "");
}

struct piece_sizes {
    size_t in, out;
};

// Whole-page pieces end at the guard as well; the large ones reach the
// kernels that large calls use.
const piece_sizes one_call_pieces[] = {{1, 4096}, {7, 300}, {4096, 4096}, {65536, 65536}, {204800, 1 << 20}};

// Mixed content with matches near and far, and runs longer than 258.
bytes far_match_input(size_t n)
{
    bytes in = text_bytes(n, 21);
    const bytes bin = binary_bytes(n / 4, 22);
    for (size_t i = 0; i < bin.size() && i * 3 < n; i++)
        in[i * 3] = bin[i];
    for (size_t at = n / 3; at < n / 3 + 5000 && at < n; at++)
        in[at] = 'z';
    return in;
}

constexpr size_t CALL_FAILED = SIZE_MAX;

// One call of a deflate or inflate stream on the next piece of src from pos
// and a fresh output window, both living for this call only: call(s, last)
// makes it (last: the piece ends src) and tells whether it succeeded; the
// output is appended to out. Returns the input bytes taken, or CALL_FAILED.
template <class S, class CALL>
size_t one_call(S &s, const bytes &src, size_t pos, const piece_sizes &ps, bytes &out, CALL &&call)
{
    const size_t n = std::min(ps.in, src.size() - pos);
    one_call_buffer in(n), o(ps.out);
    if (!in.ok() || !o.ok())
        return CALL_FAILED;
    memcpy(in.data(), src.data() + pos, n);
    s.next_in = in.data();
    s.avail_in = static_cast<uint32_t>(n);
    s.next_out = o.data();
    s.avail_out = static_cast<uint32_t>(ps.out);
    if (!call(s, pos + n == src.size()))
        return CALL_FAILED;
    out.insert(out.end(), o.data(), s.next_out);
    return n - s.avail_in;
}

TEST(Bounds, DeflateReadsOnlyEachCallsOwnInput)
{
    static vexa_zstream s;
    for (const piece_sizes &ps : one_call_pieces) {
        const bytes input = far_match_input(ps.in < 4096 ? 6000 : 700000);
        for (int level = 0; level <= 3; level++) {
            vexa_deflate_init(&s);
            use_gzip_level(s, level);
            bytes out;
            size_t pos = 0;
            for (int calls = 0; s.internal_state.state != ZSTATE_END; calls++) {
                ASSERT_LT(calls, 10000000);
                const size_t took = one_call(s, input, pos, ps, out, [](vexa_zstream &z, bool last) {
                    z.end_of_stream = last;
                    return vexa_deflate(&z) == DEFLATE_OK;
                });
                ASSERT_NE(took, CALL_FAILED) << "level " << level << " piece " << ps.in;
                pos += took;
            }
            bytes back;
            ASSERT_TRUE(zlib_decode(out, zwrap::gzip, &back)) << "level " << level << " piece " << ps.in;
            ASSERT_EQ(back, input) << "level " << level << " piece " << ps.in;
        }
    }
}

TEST(Bounds, InflateReadsOnlyEachCallsOwnBuffers)
{
    static inflate_state st;
    for (const piece_sizes &ps : one_call_pieces) {
        const bytes input = far_match_input(ps.in < 4096 ? 6000 : 700000);
        for (int zlevel : {1, 6}) {
            const bytes stream = zlib_encode(input, zlevel, 31);
            vexa_inflate_init(&st);
            st.crc_flag = WRAPPER_GZIP;
            bytes out;
            size_t pos = 0;
            for (int calls = 0; st.block_state != VEXA_BLOCK_FINISH; calls++) {
                ASSERT_LT(calls, 10000000);
                const size_t took = one_call(st, stream, pos, ps, out,
                                             [](inflate_state &z, bool) { return vexa_inflate(&z) >= 0; });
                ASSERT_NE(took, CALL_FAILED) << "zlib level " << zlevel << " piece " << ps.in;
                pos += took;
            }
            ASSERT_EQ(out, input) << "zlib level " << zlevel << " piece " << ps.in;
        }
    }
}

TEST(Bounds, OneShotReadsNothingBeforeItsBuffers)
{
    static vexa_zstream s;
    static inflate_state st;
    for (size_t n : {size_t{100}, size_t{20000}, size_t{300000}}) {
        const bytes input = far_match_input(n);
        one_call_buffer in(n);
        ASSERT_TRUE(in.ok());
        memcpy(in.data(), input.data(), n);
        for (int level = 0; level <= 3; level++) {
            one_call_buffer o(n + n / 8 + 1024);
            ASSERT_TRUE(o.ok());
            vexa_deflate_stateless_init(&s);
            use_gzip_level(s, level);
            s.next_in = in.data();
            s.avail_in = static_cast<uint32_t>(n);
            s.next_out = o.data();
            s.avail_out = static_cast<uint32_t>(n + n / 8 + 1024);
            ASSERT_EQ(vexa_deflate_stateless(&s), DEFLATE_OK) << "level " << level << " size " << n;
            const bytes stream(o.data(), s.next_out);

            // And back, the stream and the output each right after the guard.
            one_call_buffer sin(stream.size()), back(n);
            ASSERT_TRUE(sin.ok() && back.ok());
            memcpy(sin.data(), stream.data(), stream.size());
            vexa_inflate_init(&st);
            st.crc_flag = WRAPPER_GZIP;
            st.next_in = sin.data();
            st.avail_in = static_cast<uint32_t>(stream.size());
            st.next_out = back.data();
            st.avail_out = static_cast<uint32_t>(n);
            ASSERT_EQ(vexa_inflate_stateless(&st), INFLATE_OK) << "level " << level << " size " << n;
            ASSERT_EQ(bytes(back.data(), st.next_out), input) << "level " << level << " size " << n;
        }
    }
}

} // namespace
