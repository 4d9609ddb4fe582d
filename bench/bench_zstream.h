// SPDX-License-Identifier: MIT
// bench_zstream.h - compressor and decompressor over the z_stream pattern
// that zlib and zlib-ng share. Their headers cannot meet in one file, so
// each side instantiates these with its own api record (bench_codecs.cpp
// for zlib, bench_zlib_ng.cpp for zlib-ng).
#ifndef TARVO_BENCH_ZSTREAM_H
#define TARVO_BENCH_ZSTREAM_H

#include <algorithm>
#include <cstdint>
#include <memory>

#include "bench_codecs.h"

namespace bench {

// zlib-ng's entry points when it is built in, else nullptr / 0.
std::unique_ptr<compressor> make_zlib_ng_compressor(int level);
std::unique_ptr<decompressor> make_zlib_ng_decompressor();
uint32_t zlib_ng_crc32(uint32_t seed, const uint8_t *buf, size_t n);
uint32_t zlib_ng_adler32(uint32_t seed, const uint8_t *buf, size_t n);

// api: stream type and the init/reset/call/end functions of one library,
// gzip-wrapped (window bits 31), with its Z_OK and Z_STREAM_END.
template <class api> class z_compressor final : public compressor {
  public:
    explicit z_compressor(int level) { ok_ = api::deflate_init(&s_, level) == api::ok; }
    ~z_compressor() override
    {
        if (ok_)
            api::deflate_end(&s_);
    }
    size_t compress(const uint8_t *in, size_t n, uint8_t *out, size_t cap) override
    {
        if (!ok_ || api::deflate_reset(&s_) != api::ok)
            return 0;
        s_.next_in = const_cast<uint8_t *>(in);
        s_.avail_in = static_cast<uint32_t>(n);
        s_.next_out = out;
        s_.avail_out = static_cast<uint32_t>(std::min<size_t>(cap, UINT32_MAX));
        return api::deflate_call(&s_) == api::stream_end ? static_cast<size_t>(s_.total_out) : 0;
    }

  private:
    typename api::stream s_{};
    bool ok_;
};

template <class api> class z_decompressor final : public decompressor {
  public:
    z_decompressor() { ok_ = api::inflate_init(&s_) == api::ok; }
    ~z_decompressor() override
    {
        if (ok_)
            api::inflate_end(&s_);
    }
    bool decompress(const uint8_t *in, size_t n, uint8_t *out, size_t cap, size_t expect) override
    {
        if (!ok_ || api::inflate_reset(&s_) != api::ok)
            return false;
        s_.next_in = const_cast<uint8_t *>(in);
        s_.avail_in = static_cast<uint32_t>(n);
        s_.next_out = out;
        s_.avail_out = static_cast<uint32_t>(std::min<size_t>(cap, UINT32_MAX));
        return api::inflate_call(&s_) == api::stream_end && s_.total_out == expect;
    }

  private:
    typename api::stream s_{};
    bool ok_;
};

} // namespace bench

#endif
