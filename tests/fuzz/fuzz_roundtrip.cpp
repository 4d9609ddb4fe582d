// SPDX-License-Identifier: MIT
// Round trip: fuzzer-chosen data, level, wrapper, hist_bits, flush points
// and slicing, compressed by the streaming or the one-shot compressor with
// the optional parts of the interface: a preset dictionary (installed as
// bytes or prepared once with vexa_deflate_process_dict and installed with
// vexa_deflate_reset_dict), a level-0 table set built from a sample of the
// data (complete or subset, also installed above level 0 where the levels
// ignore it), the caller's gzip header with name, comment, extra field and
// header CRC, and a second stream on the same record after vexa_deflate_reset
// (which must give the same bytes). Inputs are synthesized beyond the input
// size: the data tiled past 64 KiB, or behind a run of 4 KiB or more of 0x00
// or 0xFF (the one-shot run block, then the level-0 header behind its bits).
// The output is decoded by this library in slices and in one call (with the
// compressor's hist_bits or the full window) and by zlib, and compared with
// the input.
#include <algorithm>

#include "fuzz_common.h"

namespace {
const uint32_t level_buf_sizes[4] = {0, VEXA_DEF_LVL1_MIN, VEXA_DEF_LVL2_MIN, VEXA_DEF_LVL3_MIN};

[[noreturn]] void fail(const char *what) { fuzz_fail("round trip", what); }

struct options {
    uint32_t level;
    uint16_t wrapper, hist_bits, flush_kind;
    bool stateless, use_dict, use_tables, big_level_buf, tiled, run_prefix;
    bool subset, prepared_dict, twice, header_fields, sliced_decode, small_out;
};

// The gzip header the caller writes for WRAPPER_GZIP_NO_HDR, its fields
// taken from the data.
struct caller_gzip_header {
    vexa_gzip_header gz;
    std::string name, comment;
    fuzz_bytes extra;

    caller_gzip_header(const fuzz_bytes &data, bool fields)
    {
        vexa_gzip_header_init(&gz);
        if (!fields)
            return;
        const size_t n = data.size();
        name.assign(data.begin(), data.begin() + std::min<size_t>(n, 12));
        comment.assign(data.begin() + std::min<size_t>(n, 3), data.begin() + std::min<size_t>(n, 40));
        extra.assign(data.begin(), data.begin() + std::min<size_t>(n, 9));
        gz.text = n & 1;
        gz.time = n > 4 ? data[4] * 0x01010101u : 0;
        gz.os = n > 5 ? data[5] : 3;
        // The buffer lengths bound the fields: a name without a zero in its
        // buffer still goes out terminated.
        gz.name = name.data();
        gz.name_buf_len = static_cast<uint32_t>(name.size());
        gz.comment = comment.empty() ? nullptr : comment.data();
        gz.comment_buf_len = static_cast<uint32_t>(comment.size());
        gz.extra = extra.empty() ? nullptr : extra.data();
        gz.extra_len = static_cast<uint32_t>(extra.size());
        gz.hcrc = n & 2;
    }
};

fuzz_bytes compress(vexa_zstream &s, const options &o, const fuzz_bytes &input, const fuzz_bytes &dict,
                    const vexa_hufftables *tables, const vexa_dict *prepared, uint8_t *level_buf,
                    const caller_gzip_header &hdr, uint32_t seed)
{
    fuzz_slicer slice{seed};
    fuzz_bytes out(input.size() * 2 + 4096);
    s.level = o.level;
    // Level 1 one-shot may go without a level buffer (it borrows the record's).
    const bool borrowed = o.stateless && o.level == 1 && o.big_level_buf && !o.use_dict;
    s.level_buf = o.level && !borrowed ? level_buf : nullptr;
    s.level_buf_size = o.big_level_buf ? level_buf_sizes[3] + 8192 : level_buf_sizes[o.level];
    s.gzip_flag = o.wrapper;
    s.hist_bits = o.hist_bits;
    s.next_out = out.data();
    s.avail_out = static_cast<uint32_t>(out.size());
    // The no-header wrappers get the caller's own header; a zlib header then
    // announces the dictionary. DICTID goes out least significant byte first,
    // so the caller swaps it for readers that take it most significant first.
    if (o.wrapper == WRAPPER_GZIP_NO_HDR) {
        if (vexa_write_gzip_header(&s, &hdr.gz) != 0)
            fail("gzip header did not fit");
    } else if (o.wrapper == WRAPPER_ZLIB_NO_HDR) {
        vexa_zlib_header zh;
        vexa_zlib_header_init(&zh);
        zh.info = 7;
        zh.dict_flag = o.use_dict;
        zh.dict_id = __builtin_bswap32(static_cast<uint32_t>(adler32(1, dict.data(), static_cast<uInt>(dict.size()))));
        if (vexa_write_zlib_header(&s, &zh) != 0)
            fail("zlib header did not fit");
    }
    if (tables && vexa_deflate_set_hufftables(&s, tables, HUFF_SET_CUSTOM) != DEFLATE_OK)
        fail("set_hufftables");
    if (o.use_dict) {
        const int r = prepared ? vexa_deflate_reset_dict(&s, prepared)
                               : vexa_deflate_set_dict(&s, dict.data(), static_cast<uint32_t>(dict.size()));
        if (r != DEFLATE_OK)
            fail("dictionary refused");
    }

    if (o.stateless) {
        s.next_in = const_cast<uint8_t *>(input.data());
        s.avail_in = static_cast<uint32_t>(input.size());
        if (vexa_deflate_stateless(&s) != DEFLATE_OK)
            fail("stateless");
    } else {
        const uint32_t max_in = o.tiled ? 65536 : 4096, max_out = o.small_out ? 16 : o.tiled ? 32768 : 2048;
        size_t pos = 0;
        for (long calls = 0; s.internal_state.state != ZSTATE_END; calls++) {
            if (calls > 20000000)
                fail("deflate does not finish");
            if (s.avail_in == 0 && pos < input.size()) {
                const uint32_t n = static_cast<uint32_t>(std::min<size_t>(slice.next(max_in), input.size() - pos));
                s.next_in = const_cast<uint8_t *>(input.data()) + pos;
                s.avail_in = n;
                pos += n;
                s.flush = slice.next(8) == 1 ? o.flush_kind : FLUSH_NONE;
            }
            s.end_of_stream = pos == input.size();
            s.next_out = out.data() + s.total_out;
            s.avail_out = static_cast<uint32_t>(std::min<size_t>(slice.next(max_out), out.size() - s.total_out));
            if (vexa_deflate(&s) != DEFLATE_OK)
                fail("deflate");
        }
    }
    out.resize(s.total_out);
    return out;
}

// Our streaming inflater, sliced or in one call; a zlib header that
// announces the dictionary asks for it, all others get it before the first
// call.
bool inflate_ours(inflate_state &st, const options &o, const fuzz_bytes &z, const fuzz_bytes &dict,
                  uint32_t crc_flag, uint16_t hist_bits, uint32_t seed, size_t expected, fuzz_bytes *back)
{
    fuzz_slicer slice{seed};
    vexa_inflate_init(&st);
    st.crc_flag = crc_flag;
    st.hist_bits = hist_bits;
    if (o.use_dict && o.wrapper != WRAPPER_ZLIB_NO_HDR &&
        vexa_inflate_set_dict(&st, dict.data(), static_cast<uint32_t>(dict.size())) != INFLATE_OK)
        fail("inflate dictionary refused");
    back->clear();
    fuzz_bytes buf(o.sliced_decode ? 4096 : expected + 1);
    size_t pos = 0;
    for (int idle = 0; idle < 4 && st.block_state != VEXA_BLOCK_FINISH;) {
        if (st.avail_in == 0) {
            const uint32_t n = static_cast<uint32_t>(
                std::min<size_t>(o.sliced_decode ? slice.next(3000) : z.size(), z.size() - pos));
            st.next_in = const_cast<uint8_t *>(z.data()) + pos;
            st.avail_in = n;
            pos += n;
        }
        const uint32_t room = o.sliced_decode ? slice.next(4096) : static_cast<uint32_t>(buf.size());
        st.next_out = buf.data();
        st.avail_out = room;
        const uint32_t before = st.total_out, before_in = st.avail_in;
        int rc = vexa_inflate(&st);
        back->insert(back->end(), buf.data(), st.next_out);
        if (rc == INFLATE_DICT_NEEDED) {
            if (!o.use_dict)
                fail("dictionary asked for without one");
            if (vexa_inflate_set_dict(&st, dict.data(), static_cast<uint32_t>(dict.size())) != INFLATE_OK)
                fail("dictionary refused after INFLATE_DICT_NEEDED");
            continue;
        }
        if (rc != INFLATE_OK)
            return false;
        idle = st.total_out == before && st.avail_in == before_in && pos == z.size() ? idle + 1 : 0;
    }
    return st.block_state == VEXA_BLOCK_FINISH;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static vexa_zstream s;
    static inflate_state st;
    static vexa_huff_histogram hist;
    static vexa_hufftables tables;
    static vexa_dict prepared;
    static fuzz_bytes level_buf(level_buf_sizes[3] + 8192);
    fuzz_input in{data, size};
    options o{};
    o.level = in.byte() % 4;
    o.wrapper = in.byte() % 5;
    o.hist_bits = in.byte() % 17;
    const uint8_t opts = in.byte(), opts2 = in.byte();
    o.stateless = opts & 1;
    o.use_dict = opts & 2;
    o.use_tables = opts & 4;
    o.flush_kind = (opts >> 3) % 3;
    o.big_level_buf = opts & 0x20;
    o.tiled = opts & 0x40;
    o.run_prefix = opts & 0x80;
    o.subset = opts2 & 1;
    o.prepared_dict = opts2 & 2;
    o.twice = (opts2 & 4) && !o.stateless;
    o.header_fields = opts2 & 8;
    o.sliced_decode = opts2 & 0x10;
    const bool one_shot_decode = opts2 & 0x20;
    const bool limited_decode = opts2 & 0x40;
    o.small_out = (opts2 & 0x80) && !o.tiled; // 16 bytes a call: small inputs only
    const uint32_t seed = in.u16();
    const uint32_t dict_len = o.use_dict ? in.u16() % 2000 + 1 : 0;
    const uint32_t sample_len = o.use_tables ? in.u16() : 0;
    const uint32_t synth = in.u16();
    fuzz_bytes input(in.p, in.p + in.n);
    if (dict_len > input.size())
        return 0;
    const fuzz_bytes dict(input.begin(), input.begin() + dict_len);
    // Tiled: the data repeated past 64 KiB (the internal buffer's size), one
    // byte of each copy changed, and fed in large pieces, so that the forms
    // the kernels take for large calls run too.
    if (o.tiled && !input.empty()) {
        const size_t target = 65536 + 1 + synth % 8192;
        fuzz_bytes big;
        for (uint32_t k = 0; big.size() < target; k++) {
            const size_t at = big.size();
            big.insert(big.end(), input.begin(), input.end());
            big[at + k % input.size()] ^= static_cast<uint8_t>(k + 1);
        }
        big.resize(target);
        input.swap(big);
    }
    if (o.run_prefix) {
        fuzz_bytes run(4096 + synth % 4096, synth & 0x8000 ? 0xFF : 0x00);
        input.insert(input.begin(), run.begin(), run.end());
    }
    const vexa_hufftables *set = nullptr;
    if (o.use_tables) {
        // A sample of the data: a subset set then lacks the literals of the rest.
        memset(&hist, 0, sizeof hist);
        const size_t n = input.empty() ? 0 : 1 + sample_len % input.size();
        vexa_update_histogram(input.data(), static_cast<int>(n), &hist);
        if (o.subset)
            vexa_create_hufftables_subset(&tables, &hist);
        else
            vexa_create_hufftables(&tables, &hist);
        set = &tables;
    }
    const vexa_dict *dict_ready = nullptr;
    if (o.use_dict && o.prepared_dict) {
        vexa_deflate_init(&s);
        s.level = o.level;
        if (vexa_deflate_process_dict(&s, &prepared, dict.data(), dict_len) != DEFLATE_OK)
            fail("process_dict");
        dict_ready = &prepared;
    }
    const caller_gzip_header hdr(input, o.header_fields);

    if (o.stateless)
        vexa_deflate_stateless_init(&s);
    else
        vexa_deflate_init(&s);
    // One-shot calls take no history: their output decodes with or without
    // the dictionary (given it anyway).
    const fuzz_bytes out = compress(s, o, input, dict, set, dict_ready, level_buf.data(), hdr, seed);
    if (o.twice) {
        vexa_deflate_reset(&s);
        if (compress(s, o, input, dict, set, dict_ready, level_buf.data(), hdr, seed) != out)
            fail("a stream after vexa_deflate_reset differs");
    }
    const bool is_gzip = o.wrapper == WRAPPER_GZIP || o.wrapper == WRAPPER_GZIP_NO_HDR;
    const bool is_zlib = o.wrapper == WRAPPER_ZLIB || o.wrapper == WRAPPER_ZLIB_NO_HDR;
    const uint32_t crc_flag = is_gzip ? WRAPPER_GZIP : is_zlib ? WRAPPER_ZLIB : WRAPPER_DEFLATE;

    // Our inflaters: streaming (the compressor's window or the full one), and
    // one-shot where no dictionary is needed.
    fuzz_bytes back;
    // A limited window refuses distance codes past it in dynamic headers; a
    // level-0 set from a histogram codes every distance, so it is decoded with
    // the full window.
    const uint16_t decode_bits = limited_decode && !(o.level == 0 && set) ? o.hist_bits : 0;
    if (!inflate_ours(st, o, out, dict, crc_flag, decode_bits, seed + 1, input.size(), &back) || back != input)
        fail("our inflater");
    if (one_shot_decode && !o.use_dict) {
        fuzz_bytes flat(input.size() + 1);
        vexa_inflate_init(&st);
        st.crc_flag = crc_flag;
        st.next_in = const_cast<uint8_t *>(out.data());
        st.avail_in = static_cast<uint32_t>(out.size());
        st.next_out = flat.data();
        st.avail_out = static_cast<uint32_t>(flat.size());
        if (vexa_inflate_stateless(&st) != INFLATE_OK || st.total_out != input.size() ||
            !std::equal(input.begin(), input.end(), flat.begin()))
            fail("our one-shot inflater");
    }
    // The caller's gzip header reads back.
    if (o.wrapper == WRAPPER_GZIP_NO_HDR && o.header_fields) {
        char name[16] = {};
        vexa_gzip_header gz;
        vexa_gzip_header_init(&gz);
        gz.name = name;
        gz.name_buf_len = sizeof name;
        vexa_inflate_init(&st);
        st.next_in = const_cast<uint8_t *>(out.data());
        st.avail_in = static_cast<uint32_t>(out.size());
        if (vexa_read_gzip_header(&st, &gz) != INFLATE_OK ||
            std::string(name, strnlen(name, sizeof name)) != hdr.name.substr(0, hdr.name.find('\0')))
            fail("gzip header fields");
    }

    // zlib takes no dictionary for gzip, nor for a zlib header that does not
    // announce one.
    if (o.use_dict && (is_gzip || o.wrapper == WRAPPER_ZLIB))
        return 0;
    const reference_result ref = zlib_reference(out.data(), out.size(), crc_flag, o.use_dict ? dict : fuzz_bytes{},
                                                size_t{1} << 30);
    if (!ref.ok || ref.out != input)
        fail("zlib");
    return 0;
}
