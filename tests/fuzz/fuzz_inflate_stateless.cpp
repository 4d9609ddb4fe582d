// SPDX-License-Identifier: MIT
// One-shot inflate and the gzip/zlib header readers on hostile input, with
// fuzzer-sized output, name, comment and extra buffers. The one-shot result
// must match zlib's: the same bytes when the output fits, INFLATE_OUTPUT_FULL
// with zlib's first bytes when it does not, a refusal when zlib refuses
// (but for what this library accepts by design).
#include <cstring>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static inflate_state st;
    fuzz_input in{data, size};
    const uint32_t crc_flag = in.byte() % 8;
    const uint32_t out_len = in.u16() * 3 % 200000;
    const uint32_t name_len = in.byte(), comment_len = in.byte(), extra_len = in.byte();
    const bool header_in_pieces = in.byte() & 1;
    const fuzz_bytes stream(in.p, in.p + in.n);
    fuzz_bytes out(out_len);

    vexa_inflate_init(&st);
    st.crc_flag = crc_flag;
    st.hist_bits = 9; // no effect on the one-shot path
    st.next_in = const_cast<uint8_t *>(stream.data());
    st.avail_in = static_cast<uint32_t>(stream.size());
    st.next_out = out_len ? out.data() : nullptr;
    st.avail_out = out_len;
    const int rc = vexa_inflate_stateless(&st);
    if (st.next_out != (out_len ? out.data() : nullptr) + st.total_out)
        fuzz_fail("fuzz_inflate_stateless", "total_out is not the output written");
    if (st.next_in + st.avail_in != stream.data() + stream.size())
        fuzz_fail("fuzz_inflate_stateless", "next_in and avail_in disagree");

    const reference_result ref = zlib_reference(stream.data(), stream.size(), crc_flag, {}, size_t{8} << 20);
    if (!ref.capped) {
        if (ref.ok && ref.out.size() > out_len) {
            // Too little room: the first bytes, and no success.
            if (rc != INFLATE_OUTPUT_FULL)
                fuzz_fail("fuzz_inflate_stateless", "output too small, yet not INFLATE_OUTPUT_FULL");
            if (st.total_out && std::memcmp(out.data(), ref.out.data(), st.total_out) != 0)
                fuzz_fail("fuzz_inflate_stateless", "partial output differs from zlib's");
        } else {
            compare_with_zlib("fuzz_inflate_stateless", rc == INFLATE_OK,
                              fuzz_bytes(out.begin(), out.begin() + st.total_out), ref);
        }
    }

    // Header readers, fed whole or one byte at a time.
    fuzz_bytes name(name_len), comment(comment_len), extra(extra_len);
    vexa_gzip_header gz;
    vexa_gzip_header_init(&gz);
    gz.name = name_len ? reinterpret_cast<char *>(name.data()) : nullptr;
    gz.name_buf_len = name_len;
    gz.comment = comment_len ? reinterpret_cast<char *>(comment.data()) : nullptr;
    gz.comment_buf_len = comment_len;
    gz.extra = extra_len ? extra.data() : nullptr;
    gz.extra_buf_len = extra_len;
    vexa_inflate_init(&st);
    st.next_in = const_cast<uint8_t *>(stream.data());
    size_t left = stream.size();
    int hr = INFLATE_END_OF_INPUT;
    while (left && hr == INFLATE_END_OF_INPUT) {
        const uint32_t n = header_in_pieces ? 1 : static_cast<uint32_t>(left);
        st.avail_in += n;
        left -= n;
        hr = vexa_read_gzip_header(&st, &gz);
    }
    vexa_zlib_header zh;
    vexa_zlib_header_init(&zh);
    vexa_inflate_init(&st);
    st.next_in = const_cast<uint8_t *>(stream.data());
    st.avail_in = static_cast<uint32_t>(stream.size());
    vexa_read_zlib_header(&st, &zh);
    return 0;
}
