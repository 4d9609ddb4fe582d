// Round trip: fuzzer-chosen data, level, wrapper, hist_bits, flush points,
// slicing, an optional preset dictionary and an optional table set built from
// the data, compressed by the streaming or the one-shot compressor, decoded by
// our inflater and by zlib, and compared with the input.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "tarvo_lib.h"

namespace {
const uint32_t level_buf_sizes[4] = {0, 24576, 73728, 90112};

bool same(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, size_t n)
{
    return n == 0 || memcmp(a.data(), b.data(), n) == 0;
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "round trip failed: %s\n", what);
    abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static vexa_zstream s;
    static inflate_state st;
    static vexa_huff_histogram hist;
    static vexa_hufftables tables;
    static std::vector<uint8_t> level_buf(level_buf_sizes[3] + 8192);
    fuzz_input in{data, size};
    const uint32_t level = in.byte() % 4;
    const uint16_t wrapper = in.byte() % 5;
    const uint16_t hist_bits = in.byte() % 17;
    const uint8_t opts = in.byte();
    const bool stateless = opts & 1, use_dict = opts & 2, use_tables = (opts & 4) && level == 0;
    const uint16_t flush_kind = (opts >> 3) % 3;
    const bool big_level_buf = opts & 0x20;
    const bool tiled = opts & 0x40;
    fuzz_slicer slice{in.u16()};
    const uint32_t dict_len = use_dict ? in.u16() % 2000 + 1 : 0;
    std::vector<uint8_t> input(in.p, in.p + in.n);
    if (dict_len > input.size())
        return 0;
    const std::vector<uint8_t> dict(input.begin(), input.begin() + dict_len);
    // Tiled: the data repeated to at least 40 KiB, one byte of each copy
    // changed, and fed in large pieces, so that the forms the kernels take for
    // large calls run too.
    if (tiled && !input.empty()) {
        std::vector<uint8_t> big;
        for (uint32_t k = 0; big.size() < 40960; k++) {
            const size_t at = big.size();
            big.insert(big.end(), input.begin(), input.end());
            big[at + k % input.size()] ^= static_cast<uint8_t>(k + 1);
        }
        input.swap(big);
    }
    const uint32_t max_in = tiled ? 65536 : 4096, max_out = tiled ? 32768 : 2048;

    std::vector<uint8_t> out(input.size() * 2 + 1024);
    if (stateless) {
        vexa_deflate_stateless_init(&s);
    } else {
        vexa_deflate_init(&s);
    }
    const bool with_dict = use_dict && !stateless;
    s.level = level;
    s.level_buf = level ? level_buf.data() : nullptr;
    s.level_buf_size = big_level_buf ? static_cast<uint32_t>(level_buf.size()) : level_buf_sizes[level];
    s.gzip_flag = wrapper;
    s.hist_bits = hist_bits;
    s.next_out = out.data();
    s.avail_out = static_cast<uint32_t>(out.size());
    // The no-header wrappers get the caller's own header; a zlib header then
    // announces the dictionary. DICTID goes out least significant byte first,
    // so the caller swaps it for readers that take it most significant first.
    if (wrapper == WRAPPER_GZIP_NO_HDR) {
        vexa_gzip_header gz;
        vexa_gzip_header_init(&gz);
        vexa_write_gzip_header(&s, &gz);
    } else if (wrapper == WRAPPER_ZLIB_NO_HDR) {
        vexa_zlib_header zh;
        vexa_zlib_header_init(&zh);
        zh.info = 7;
        zh.dict_flag = with_dict;
        zh.dict_id = __builtin_bswap32(static_cast<uint32_t>(adler32(1, dict.data(), dict_len)));
        vexa_write_zlib_header(&s, &zh);
    }
    if (use_tables) {
        memset(&hist, 0, sizeof hist);
        vexa_update_histogram(input.data(), static_cast<int>(input.size()), &hist);
        vexa_create_hufftables(&tables, &hist);
        if (vexa_deflate_set_hufftables(&s, &tables, HUFF_SET_CUSTOM) != DEFLATE_OK)
            fail("set_hufftables");
    }
    if (with_dict && vexa_deflate_set_dict(&s, dict.data(), dict_len) != DEFLATE_OK)
        fail("set_dict");

    if (stateless) {
        s.next_in = input.data();
        s.avail_in = static_cast<uint32_t>(input.size());
        if (vexa_deflate_stateless(&s) != DEFLATE_OK)
            fail("stateless");
    } else {
        size_t pos = 0;
        for (long calls = 0; s.internal_state.state != ZSTATE_END; calls++) {
            if (calls > 10000000)
                fail("deflate does not finish");
            if (s.avail_in == 0 && pos < input.size()) {
                const uint32_t n = std::min<size_t>(slice.next(max_in), input.size() - pos);
                s.next_in = input.data() + pos;
                s.avail_in = n;
                pos += n;
                s.flush = slice.next(8) == 1 ? flush_kind : FLUSH_NONE;
            }
            s.end_of_stream = pos == input.size();
            s.next_out = out.data() + s.total_out;
            s.avail_out = std::min<size_t>(slice.next(max_out), out.size() - s.total_out);
            if (vexa_deflate(&s) != DEFLATE_OK)
                fail("deflate");
        }
    }
    out.resize(s.total_out);
    // What the output is now: raw, or a complete gzip or zlib stream.
    const bool is_gzip = wrapper == WRAPPER_GZIP || wrapper == WRAPPER_GZIP_NO_HDR;
    const bool is_zlib = wrapper == WRAPPER_ZLIB || wrapper == WRAPPER_ZLIB_NO_HDR;

    // Our inflater; a zlib stream that announces the dictionary asks for it.
    std::vector<uint8_t> back(input.size() + 1);
    vexa_inflate_init(&st);
    st.crc_flag = is_gzip ? WRAPPER_GZIP : is_zlib ? WRAPPER_ZLIB : WRAPPER_DEFLATE;
    if (with_dict && !(wrapper == WRAPPER_ZLIB_NO_HDR))
        vexa_inflate_set_dict(&st, dict.data(), dict_len);
    st.next_in = out.data();
    st.avail_in = static_cast<uint32_t>(out.size());
    st.next_out = back.data();
    st.avail_out = static_cast<uint32_t>(back.size());
    int rc = vexa_inflate(&st);
    if (rc == INFLATE_DICT_NEEDED) {
        if (!with_dict)
            fail("dictionary asked for without one");
        vexa_inflate_set_dict(&st, dict.data(), dict_len);
        rc = vexa_inflate(&st);
    }
    if (rc != INFLATE_OK || st.block_state != VEXA_BLOCK_FINISH || st.total_out != input.size() ||
        !same(back, input, input.size()))
        fail("our inflater");

    // zlib takes no dictionary for gzip, nor for a zlib header that does not
    // announce one.
    if (with_dict && (is_gzip || wrapper == WRAPPER_ZLIB))
        return 0;
    z_stream zs{};
    inflateInit2(&zs, is_gzip ? 31 : is_zlib ? 15 : -15);
    if (with_dict && !is_zlib)
        inflateSetDictionary(&zs, dict.data(), dict_len);
    zs.next_in = out.data();
    zs.avail_in = static_cast<uInt>(out.size());
    zs.next_out = back.data();
    zs.avail_out = static_cast<uInt>(back.size());
    int zr = inflate(&zs, Z_FINISH);
    if (zr == Z_NEED_DICT) {
        inflateSetDictionary(&zs, dict.data(), dict_len);
        zr = inflate(&zs, Z_FINISH);
    }
    if (zr != Z_STREAM_END || zs.total_out != input.size() || !same(back, input, input.size()))
        fail("zlib");
    inflateEnd(&zs);
    return 0;
}
