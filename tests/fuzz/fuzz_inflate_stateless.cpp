// One-shot inflate and the gzip/zlib header readers on hostile input, with
// fuzzer-sized output, name, comment and extra buffers.
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "tarvo_lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static inflate_state st;
    fuzz_input in{data, size};
    const uint32_t crc_flag = in.byte() % 8;
    const uint32_t out_len = in.u16() % 40000;
    const uint32_t name_len = in.byte(), comment_len = in.byte(), extra_len = in.byte();
    const bool header_in_pieces = in.byte() & 1;
    std::vector<uint8_t> stream(in.p, in.p + in.n);
    std::vector<uint8_t> out(out_len);

    vexa_inflate_init(&st);
    st.crc_flag = crc_flag;
    st.next_in = stream.data();
    st.avail_in = static_cast<uint32_t>(stream.size());
    st.next_out = out.data();
    st.avail_out = out_len;
    vexa_inflate_stateless(&st);

    // Header readers, fed whole or one byte at a time.
    std::vector<char> name(name_len), comment(comment_len);
    std::vector<uint8_t> extra(extra_len);
    vexa_gzip_header gz;
    vexa_gzip_header_init(&gz);
    gz.name = name_len ? name.data() : nullptr;
    gz.name_buf_len = name_len;
    gz.comment = comment_len ? comment.data() : nullptr;
    gz.comment_buf_len = comment_len;
    gz.extra = extra_len ? extra.data() : nullptr;
    gz.extra_buf_len = extra_len;
    vexa_inflate_init(&st);
    st.next_in = stream.data();
    size_t left = stream.size();
    int rc = INFLATE_END_OF_INPUT;
    while (left && rc == INFLATE_END_OF_INPUT) {
        const uint32_t n = header_in_pieces ? 1 : static_cast<uint32_t>(left);
        st.avail_in += n;
        left -= n;
        rc = vexa_read_gzip_header(&st, &gz);
    }
    vexa_zlib_header zh;
    vexa_zlib_header_init(&zh);
    vexa_inflate_init(&st);
    st.next_in = stream.data();
    st.avail_in = static_cast<uint32_t>(stream.size());
    vexa_read_zlib_header(&st, &zh);
    return 0;
}
