// SPDX-License-Identifier: MIT
// bench_codecs.cpp - tarvo and the peer codecs (zlib, libdeflate, zlib-ng)
// behind the compressor/decompressor interface of bench_codecs.h.
#include "bench_codecs.h"
#include "bench_zstream.h"

#include <zlib.h>
#ifdef HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cstring>

#include "crc.h"
#include "tarvo_lib.h"

namespace bench {

// Puts tarvo and the peer libraries behind one pair of abstract classes, so a caller can time them
// all with the same code. The factories pick an implementation from a peer or tarvo_form value and
// hand its ownership to the caller. The tarvo and zlib objects set their library state back to the
// start on every call, so one object serves many inputs in turn. What was chosen at build time
// shows up alike in peer_built, the factories and the checksum functions: a peer left out gives
// false, nullptr or 0.
const char *peer_name(peer p)
{
    switch (p) {
    case peer::zlib:
        return "zlib";
    case peer::libdeflate:
        return "libdeflate";
    case peer::zlib_ng:
        return "zlib-ng";
    }
    // Reached for a value outside the enum; with no default label, compilers can warn when a new
    // peer has no case here.
    return "?";
}

const char *peer_short(peer p)
{
    switch (p) {
    case peer::zlib:
        return "zlib";
    case peer::libdeflate:
        return "ldf";
    case peer::zlib_ng:
        return "zng";
    }
    return "?";
}

// Must agree with the #ifdefs in the factories below, since callers use it to decide which peers
// to create.
bool peer_built(peer p)
{
    switch (p) {
    case peer::zlib:
        return true;
    case peer::libdeflate:
#ifdef HAVE_LIBDEFLATE
        return true;
#else
        return false;
#endif
    case peer::zlib_ng:
#ifdef HAVE_ZLIB_NG
        return true;
#else
        return false;
#endif
    }
    return false;
}

std::string peer_missing_note(peer p)
{
    if (p == peer::libdeflate)
        return "libdeflate: not built in, its rows are skipped (apt-get install libdeflate-dev libdeflate-tools)";
    if (p == peer::zlib_ng)
        return "zlib-ng: not built in, its rows are skipped (give a zlib-ng install with its native API: "
               "bench/run --zlib-ng PREFIX; see the README)";
    return std::string(peer_name(p)) + ": not built in";
}

namespace {

// The tool's level buffer sizes, so library figures match what the tool does.
constexpr uint32_t level_buf_sizes[4] = {0, 0x45000, 0x51000, 0x55000};
// Upper bound of both the input and the output offered to one streaming call: 1 MiB.
constexpr size_t piece = 1 << 20;

// Holds one stream and one level buffer for its lifetime. The level must be 0 to 3, as it indexes
// level_buf_sizes unchecked.
class tarvo_compressor final : public compressor {
  public:
    tarvo_compressor(tarvo_form form, int level)
        : form_(form), level_(level), stream_(std::make_unique<vexa_zstream>()), level_buf_(level_buf_sizes[level])
    {
    }

    size_t compress(const uint8_t *in, size_t n, uint8_t *out, size_t cap) override
    {
        vexa_zstream &s = *stream_;
        if (form_ == tarvo_form::oneshot)
            vexa_deflate_stateless_init(&s);
        else
            vexa_deflate_init(&s);
        // The settings come after init on every call, because init puts the stream back to its
        // defaults.
        s.level = static_cast<uint32_t>(level_);
        // Level 0 has a buffer size of 0, so it is given a null pointer instead of the data() of
        // an empty vector.
        s.level_buf = level_ ? level_buf_.data() : nullptr;
        s.level_buf_size = level_buf_sizes[level_];
        s.gzip_flag = WRAPPER_GZIP;
        s.next_out = out;
        if (form_ == tarvo_form::oneshot) {
            s.next_in = const_cast<uint8_t *>(in);
            s.avail_in = static_cast<uint32_t>(n);
            // The count is 32 bits wide, so a larger cap is clamped; a plain cast would turn 4 GiB
            // into 0.
            s.avail_out = static_cast<uint32_t>(std::min<size_t>(cap, UINT32_MAX));
            return vexa_deflate_stateless(&s) == DEFLATE_OK ? s.total_out : 0;
        }
        // Like the tool: 1 MiB of input and at most 1 MiB of output per call.
        size_t pos = 0;
        // A do loop, so empty input still gets one call: k is 0, pos equals n, end_of_stream is
        // set and a member without data is written.
        do {
            if (s.avail_in == 0) {
                const size_t k = std::min(piece, n - pos);
                s.next_in = const_cast<uint8_t *>(in + pos);
                s.avail_in = static_cast<uint32_t>(k);
                pos += k;
                // Set with the last piece. For 2.5 MiB the pieces are 1, 1 and 0.5 MiB, and the
                // third sets it; later passes only drain output.
                s.end_of_stream = pos == n;
            }
            const size_t room = cap - static_cast<size_t>(s.next_out - out);
            // The buffer is full and the stream has not ended, which counts as failure.
            if (room == 0)
                return 0;
            s.avail_out = static_cast<uint32_t>(std::min(piece, room));
            if (vexa_deflate(&s) != DEFLATE_OK)
                return 0;
        } while (s.internal_state.state != ZSTATE_END);
        return static_cast<size_t>(s.next_out - out);
    }

  private:
    tarvo_form form_;
    int level_;
    std::unique_ptr<vexa_zstream> stream_;
    bytes level_buf_;
};

class tarvo_decompressor final : public decompressor {
  public:
    explicit tarvo_decompressor(tarvo_form form) : form_(form), state_(std::make_unique<inflate_state>()) {}

    bool decompress(const uint8_t *in, size_t n, uint8_t *out, size_t cap, size_t expect) override
    {
        inflate_state &st = *state_;
        // Starts a new member, whatever state the last call left behind.
        vexa_inflate_init(&st);
        st.crc_flag = WRAPPER_GZIP;
        if (form_ == tarvo_form::oneshot) {
            st.next_in = const_cast<uint8_t *>(in);
            st.avail_in = static_cast<uint32_t>(n);
            st.next_out = out;
            st.avail_out = static_cast<uint32_t>(std::min<size_t>(cap, UINT32_MAX));
            // The decoded length is compared too, so a valid member of another size is refused.
            return vexa_inflate_stateless(&st) == INFLATE_OK && st.next_out - out == static_cast<ptrdiff_t>(expect);
        }
        size_t pos = 0;
        st.next_out = out;
        while (st.block_state != VEXA_BLOCK_FINISH) {
            if (st.avail_in == 0) {
                // The input ran out before the final state, so the member is taken as cut short.
                if (pos == n)
                    return false;
                const size_t k = std::min(piece, n - pos);
                st.next_in = const_cast<uint8_t *>(in + pos);
                st.avail_in = static_cast<uint32_t>(k);
                pos += k;
            }
            const size_t room = cap - static_cast<size_t>(st.next_out - out);
            st.avail_out = static_cast<uint32_t>(std::min(piece, room));
            if (vexa_inflate(&st) < 0)
                return false;
            // With no room left the decoder still gets one call, so a member that exactly fills
            // the buffer can finish; if it does not, the output is too small.
            if (room == 0 && st.block_state != VEXA_BLOCK_FINISH)
                return false;
        }
        return st.next_out - out == static_cast<ptrdiff_t>(expect);
    }

  private:
    tarvo_form form_;
    std::unique_ptr<inflate_state> state_;
};

// The record z_compressor and z_decompressor are instantiated with for zlib; zlib_ng_api mirrors
// it name for name.
struct zlib_api {
    using stream = z_stream;
    static constexpr int ok = Z_OK, stream_end = Z_STREAM_END;
    // 31 is 15 + 16: a 32 KiB window, with 16 added to ask zlib for a gzip wrapper.
    static int deflate_init(stream *s, int level) { return deflateInit2(s, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY); }
    static int deflate_reset(stream *s) { return deflateReset(s); }
    // Z_FINISH with all the input and output given at once, so Z_STREAM_END from this one call
    // means the member is complete.
    static int deflate_call(stream *s) { return deflate(s, Z_FINISH); }
    static void deflate_end(stream *s) { deflateEnd(s); }
    static int inflate_init(stream *s) { return inflateInit2(s, 31); }
    static int inflate_reset(stream *s) { return inflateReset(s); }
    static int inflate_call(stream *s) { return inflate(s, Z_FINISH); }
    static void inflate_end(stream *s) { inflateEnd(s); }
};

#ifdef HAVE_LIBDEFLATE
class libdeflate_compressor_ final : public compressor {
  public:
    explicit libdeflate_compressor_(int level) : c_(libdeflate_alloc_compressor(level)) {}
    ~libdeflate_compressor_() override { libdeflate_free_compressor(c_); }
    size_t compress(const uint8_t *in, size_t n, uint8_t *out, size_t cap) override
    {
        return c_ ? libdeflate_gzip_compress(c_, in, n, out, cap) : 0;
    }

  private:
    // Owned: allocated in the constructor and freed in the destructor, so the object must not be
    // copied. Null when allocation failed, which compress reports as 0.
    libdeflate_compressor *c_;
};

class libdeflate_decompressor_ final : public decompressor {
  public:
    libdeflate_decompressor_() : d_(libdeflate_alloc_decompressor()) {}
    ~libdeflate_decompressor_() override { libdeflate_free_decompressor(d_); }
    bool decompress(const uint8_t *in, size_t n, uint8_t *out, size_t cap, size_t expect) override
    {
        size_t got = 0;
        // Passing &got lets libdeflate accept output shorter than cap, so the length has to be
        // compared here.
        return d_ && libdeflate_gzip_decompress(d_, in, n, out, cap, &got) == LIBDEFLATE_SUCCESS && got == expect;
    }

  private:
    libdeflate_decompressor *d_;
};
#endif

} // namespace

std::unique_ptr<compressor> make_tarvo_compressor(tarvo_form form, int level)
{
    return std::make_unique<tarvo_compressor>(form, level);
}

std::unique_ptr<decompressor> make_tarvo_decompressor(tarvo_form form)
{
    return std::make_unique<tarvo_decompressor>(form);
}

std::unique_ptr<compressor> make_peer_compressor(peer p, int level)
{
    switch (p) {
    case peer::zlib:
        return std::make_unique<z_compressor<zlib_api>>(level);
    case peer::libdeflate:
#ifdef HAVE_LIBDEFLATE
        return std::make_unique<libdeflate_compressor_>(level);
#else
        return nullptr;
#endif
    // Needs no #ifdef: the zlib-ng side defines this function in both builds and returns nullptr
    // when it is left out.
    case peer::zlib_ng:
        return make_zlib_ng_compressor(level);
    }
    return nullptr;
}

std::unique_ptr<decompressor> make_peer_decompressor(peer p)
{
    switch (p) {
    case peer::zlib:
        return std::make_unique<z_decompressor<zlib_api>>();
    case peer::libdeflate:
#ifdef HAVE_LIBDEFLATE
        return std::make_unique<libdeflate_decompressor_>();
#else
        return nullptr;
#endif
    case peer::zlib_ng:
        return make_zlib_ng_decompressor();
    }
    return nullptr;
}

uint32_t peer_crc32(peer p, uint32_t seed, const uint8_t *buf, size_t n)
{
    switch (p) {
    case peer::zlib:
        // zlib takes a 32-bit length, hence the limit on n given in the header. A fresh CRC-32
        // starts from seed 0, a fresh Adler-32 from 1.
        return static_cast<uint32_t>(crc32(seed, buf, static_cast<uInt>(n)));
    case peer::libdeflate:
#ifdef HAVE_LIBDEFLATE
        return libdeflate_crc32(seed, buf, n);
#else
        break;
#endif
    case peer::zlib_ng:
        return zlib_ng_crc32(seed, buf, n);
    }
    return 0;
}

uint32_t peer_adler32(peer p, uint32_t seed, const uint8_t *buf, size_t n)
{
    switch (p) {
    case peer::zlib:
        return static_cast<uint32_t>(adler32(seed, buf, static_cast<uInt>(n)));
    case peer::libdeflate:
#ifdef HAVE_LIBDEFLATE
        return libdeflate_adler32(seed, buf, n);
#else
        break;
#endif
    case peer::zlib_ng:
        return zlib_ng_adler32(seed, buf, n);
    }
    return 0;
}

bool zlib_decodes_to(const uint8_t *gz, size_t n, const uint8_t *expect, size_t expect_n)
{
    z_decompressor<zlib_api> d;
    // One byte more than expected, so data() is not null for an empty message; zlib refuses a null
    // output pointer.
    bytes back(expect_n + 1);
    return d.decompress(gz, n, back.data(), back.size(), expect_n) &&
           (expect_n == 0 || std::memcmp(back.data(), expect, expect_n) == 0);
}

} // namespace bench
