// SPDX-License-Identifier: MIT
// fuzz_common.h - what the fuzz targets share: parameters read from the
// front of an input, deterministic slicing, and zlib as the reference
// decoder together with the one class of streams where this library and
// zlib differ by design.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tarvo_lib.h"
#include "crc.h"

using fuzz_bytes = std::vector<uint8_t>;

// Takes parameter bytes from the front of the input; past the end it yields
// zeros, so every input is valid.
struct fuzz_input {
    const uint8_t *p;
    size_t n;
    uint8_t byte()
    {
        if (!n)
            return 0;
        n--;
        return *p++;
    }
    uint32_t u16() { return byte() | (uint32_t{byte()} << 8); }
    // The next len bytes (fewer at the end of the input).
    fuzz_bytes take(size_t len)
    {
        len = len < n ? len : n;
        fuzz_bytes b(p, p + len);
        p += len;
        n -= len;
        return b;
    }
};

// Deterministic slicing driven by a seed from the input.
struct fuzz_slicer {
    uint32_t s;
    uint32_t next(uint32_t max) // 1..max
    {
        s = s * 1103515245u + 12345u;
        return 1 + (s >> 8) % max;
    }
};

[[noreturn]] inline void fuzz_fail(const char *target, const char *what)
{
    fprintf(stderr, "%s failed: %s\n", target, what);
    abort();
}

// ---- zlib as the reference ----

// How a decoder ended: the whole stream decoded (and checked), or not
// (invalid data, or input that ends first: decoders may tell these two
// apart at different bits, so the comparison does not).
struct reference_result {
    bool ok = false;
    bool by_design = false; // refused for a reason this library accepts by design
    bool capped = false;    // more output than the cap: no comparison
    fuzz_bytes out;
};

// zlib refuses, and this library accepts, incomplete Huffman codes (in a
// dynamic header: literal/length, distance and code-length codes; zlib takes
// only a single one-bit code as incomplete), gzip headers with reserved FLG
// bits and zlib headers with CINFO above 7. A preset dictionary whose
// Adler-32 is not the DICTID is refused by zlib only: this library does not
// compare them. zlib's messages name these cases.
inline bool zlib_refuses_by_design(const char *msg)
{
    if (msg == nullptr)
        return false;
    static const char *const design[] = {"invalid code lengths set", "invalid literal/lengths set",
                                         "invalid distances set", "unknown header flags set",
                                         "invalid window size", "dictionary mismatch"};
    for (const char *d : design)
        if (std::strcmp(msg, d) == 0)
            return true;
    return false;
}

// Decodes in[0..n) with zlib for this library's crc_flag: gzip and zlib by
// zlib itself; the trailer-check kinds (5, 6) as raw data followed by the
// trailer, which is checked here; all others as raw data.
inline reference_result zlib_reference(const uint8_t *in, size_t n, uint32_t crc_flag, const fuzz_bytes &dict,
                                       size_t cap)
{
    reference_result r;
    const int window = crc_flag == WRAPPER_GZIP ? 31 : crc_flag == WRAPPER_ZLIB ? 15 : -15;
    z_stream zs{};
    if (inflateInit2(&zs, window) != Z_OK)
        return r;
    if (window < 0 && !dict.empty())
        inflateSetDictionary(&zs, dict.data(), static_cast<uInt>(dict.size()));
    zs.next_in = const_cast<Bytef *>(in);
    zs.avail_in = static_cast<uInt>(n);
    const char *msg = nullptr;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (r.out.size() >= cap) {
            r.capped = true;
            break;
        }
        const size_t have = r.out.size();
        r.out.resize(have + 65536);
        zs.next_out = r.out.data() + have;
        zs.avail_out = 65536;
        rc = inflate(&zs, Z_NO_FLUSH);
        r.out.resize(have + 65536 - zs.avail_out);
        if (rc == Z_NEED_DICT) {
            if (dict.empty() || inflateSetDictionary(&zs, dict.data(), static_cast<uInt>(dict.size())) != Z_OK) {
                msg = dict.empty() ? nullptr : "dictionary mismatch";
                break;
            }
            rc = Z_OK;
        } else if (rc == Z_BUF_ERROR && zs.avail_out != 0) {
            break; // the input ended first
        } else if (rc == Z_BUF_ERROR) {
            rc = Z_OK;
        }
    }
    if (msg == nullptr)
        msg = zs.msg;
    const size_t used = n - zs.avail_in;
    inflateEnd(&zs);
    if (r.capped)
        return r;
    r.by_design = rc == Z_DATA_ERROR && zlib_refuses_by_design(msg);
    r.by_design = r.by_design || (msg != nullptr && std::strcmp(msg, "dictionary mismatch") == 0);
    if (rc != Z_STREAM_END)
        return r;
    r.ok = true;
    const uint8_t *trl = in + used;
    const size_t left = n - used;
    if (crc_flag == WRAPPER_ZLIB_TRAILER_CHECK) {
        const uint32_t a = static_cast<uint32_t>(adler32(1, r.out.data(), static_cast<uInt>(r.out.size())));
        r.ok = left >= 4 && (uint32_t{trl[0]} << 24 | uint32_t{trl[1]} << 16 | uint32_t{trl[2]} << 8 | trl[3]) == a;
    } else if (crc_flag == WRAPPER_GZIP_TRAILER_CHECK) {
        const uint32_t c = static_cast<uint32_t>(crc32(0, r.out.data(), static_cast<uInt>(r.out.size())));
        const auto le32 = [](const uint8_t *q) {
            return uint32_t{q[0]} | uint32_t{q[1]} << 8 | uint32_t{q[2]} << 16 | uint32_t{q[3]} << 24;
        };
        r.ok = left >= 8 && le32(trl) == c && le32(trl + 4) == static_cast<uint32_t>(r.out.size());
    }
    return r;
}

// Our result against zlib's: the same bytes when both decoded the stream;
// otherwise both refused, or zlib refused a stream this library accepts by
// design.
inline void compare_with_zlib(const char *target, bool ours_ok, const fuzz_bytes &ours, const reference_result &ref)
{
    if (ref.capped)
        return;
    if (ref.ok && !ours_ok)
        fuzz_fail(target, "zlib decodes the stream, this library refuses it");
    if (ours_ok && !ref.ok && !ref.by_design)
        fuzz_fail(target, "this library decodes a stream zlib refuses");
    if (ours_ok && ref.ok && ours != ref.out)
        fuzz_fail(target, "output differs from zlib's");
}
