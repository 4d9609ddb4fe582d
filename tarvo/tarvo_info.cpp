// SPDX-License-Identifier: MIT
// tarvo_info.cpp - what the library says about itself and its results: the
// version, the output size one-shot compression always fits in, and a short
// English phrase per result code.
//
// The bound is the stored form, because that is what vexa_deflate_stateless
// falls back to: at every level a compressed result is only kept when it is
// no larger than stored blocks plus the wrapper's default header and trailer.
#include <cstdint>

#include "tarvo_lib.h"

namespace {

constexpr uint64_t MAX_STORED_BLOCK = 65535; // bytes of one stored block
constexpr uint64_t STORED_BLOCK_HDR = 5;     // BFINAL/BTYPE byte, LEN, NLEN

// Bytes the engine's default wrapper header and trailer add.
constexpr uint64_t wrapper_bytes(int gzip_flag)
{
    switch (gzip_flag) {
    case WRAPPER_DEFLATE: return 0;
    case WRAPPER_GZIP_NO_HDR: return 8;  // CRC-32, ISIZE
    case WRAPPER_ZLIB: return 2 + 4;     // CMF/FLG, Adler-32
    case WRAPPER_ZLIB_NO_HDR: return 4;
    default: return 10 + 8;              // gzip, and the largest for other values
    }
}

constexpr uint64_t stored_bound(uint64_t in_len, int gzip_flag)
{
    // Empty input is still one (empty, final) stored block.
    const uint64_t blocks = in_len == 0 ? 1 : (in_len + MAX_STORED_BLOCK - 1) / MAX_STORED_BLOCK;
    return in_len + STORED_BLOCK_HDR * blocks + wrapper_bytes(gzip_flag);
}
static_assert(stored_bound(0, WRAPPER_DEFLATE) == 5);
static_assert(stored_bound(65535, WRAPPER_GZIP) == 65535 + 5 + 18);
static_assert(stored_bound(65536, WRAPPER_ZLIB) == 65536 + 10 + 6);

} // namespace

const char *vexa_version(void) { return TARVO_VERSION_STRING; }

uint64_t vexa_deflate_bound(uint64_t in_len, int gzip_flag) { return stored_bound(in_len, gzip_flag); }

const char *vexa_deflate_strerror(int result)
{
    switch (result) {
    case DEFLATE_OK: return "success";
    case DEFLATE_OVERFLOW: return "output buffer too small for the one-shot result";
    case DEFLATE_BAD_STATE: return "dictionary refused, or level, level buffer or wrapper changed mid-stream";
    case DEFLATE_BAD_LEVEL: return "invalid level, or level buffer too small for the level";
    case DEFLATE_BAD_LEVEL_BUF: return "level buffer missing or not 8-byte aligned for level 1 to 3";
    case DEFLATE_BAD_FLUSH: return "invalid flush value";
    case DEFLATE_BAD_PARAM: return "null buffer with a non-zero size";
    case DEFLATE_BAD_OPERATION: return "table set refused: stream already started, or bad selector";
    default: return "unknown deflate result code";
    }
}

const char *vexa_inflate_strerror(int result)
{
    switch (result) {
    case INFLATE_OK: return "success";
    case INFLATE_END_OF_INPUT: return "more input needed";
    case INFLATE_OUTPUT_FULL: return "output buffer full";
    case INFLATE_NAME_BUF_FULL: return "gzip name buffer too small";
    case INFLATE_COMMENT_BUF_FULL: return "gzip comment buffer too small";
    case INFLATE_EXTRA_BUF_FULL: return "gzip extra field buffer too small";
    case INFLATE_DICT_NEEDED: return "preset dictionary needed";
    case INFLATE_BAD_BLOCK: return "invalid block";
    case INFLATE_BAD_SYMBOL: return "invalid code in compressed data";
    // INFLATE_BAD_LOOKBACK and INFLATE_BAD_STATE share the value.
    case INFLATE_BAD_LOOKBACK: return "distance too far back, or dictionary set after decoding started";
    case INFLATE_BAD_WRAPPER: return "invalid gzip or zlib header";
    case INFLATE_BAD_METHOD: return "unknown compression method";
    case INFLATE_BAD_CHECKSUM: return "checksum mismatch";
    case INFLATE_BAD_PARAM: return "null buffer with a non-zero size";
    default: return "unknown inflate result code";
    }
}
