// SPDX-License-Identifier: MIT
// bench_zlib_ng.cpp - zlib-ng's native API (zng_ names) as a benchmark peer;
// without HAVE_ZLIB_NG every entry reports it missing.
#include "bench_zstream.h"

#ifdef HAVE_ZLIB_NG
#include <zlib-ng.h>
#endif

namespace bench {

#ifdef HAVE_ZLIB_NG
namespace {
// Supplies the zlib-ng side of the benchmark: an api record that z_compressor and z_decompressor
// are instantiated with, two factories and two checksum functions. The same four functions exist
// when the library is not built in, so callers link either way and see nullptr or 0.
struct zlib_ng_api {
    using stream = zng_stream;
    static constexpr int ok = Z_OK, stream_end = Z_STREAM_END;
    static int deflate_init(stream *s, int level) { return zng_deflateInit2(s, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY); }
    static int deflate_reset(stream *s) { return zng_deflateReset(s); }
    static int deflate_call(stream *s) { return zng_deflate(s, Z_FINISH); }
    static void deflate_end(stream *s) { zng_deflateEnd(s); }
    static int inflate_init(stream *s) { return zng_inflateInit2(s, 31); }
    static int inflate_reset(stream *s) { return zng_inflateReset(s); }
    static int inflate_call(stream *s) { return zng_inflate(s, Z_FINISH); }
    static void inflate_end(stream *s) { zng_inflateEnd(s); }
};
} // namespace

std::unique_ptr<compressor> make_zlib_ng_compressor(int level)
{
    return std::make_unique<z_compressor<zlib_ng_api>>(level);
}

std::unique_ptr<decompressor> make_zlib_ng_decompressor()
{
    return std::make_unique<z_decompressor<zlib_ng_api>>();
}

uint32_t zlib_ng_crc32(uint32_t seed, const uint8_t *buf, size_t n)
{
    // The length is narrowed to 32 bits, so n must stay below 4 GiB.
    return zng_crc32(seed, buf, static_cast<uint32_t>(n));
}

uint32_t zlib_ng_adler32(uint32_t seed, const uint8_t *buf, size_t n)
{
    return zng_adler32(seed, buf, static_cast<uint32_t>(n));
}
#else
// The stubs keep the signatures of the real functions, so make_peer_compressor can return the
// result unchanged.
std::unique_ptr<compressor> make_zlib_ng_compressor(int)
{
    return nullptr;
}

std::unique_ptr<decompressor> make_zlib_ng_decompressor()
{
    return nullptr;
}

// 0 here means no result; peer_built tells callers not to ask.
uint32_t zlib_ng_crc32(uint32_t, const uint8_t *, size_t)
{
    return 0;
}

uint32_t zlib_ng_adler32(uint32_t, const uint8_t *, size_t)
{
    return 0;
}
#endif

} // namespace bench
