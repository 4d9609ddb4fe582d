// SPDX-License-Identifier: MIT
// Streaming inflate on hostile input: fuzzer-chosen crc_flag, hist_bits,
// input/output slicing and an optional preset dictionary (installed before
// the first call for the raw kinds, and after INFLATE_DICT_NEEDED for zlib).
// The decoder must fail cleanly or finish, never fault or spin, and what it
// decodes must be what zlib decodes.
#include <algorithm>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static inflate_state st;
    constexpr size_t cap = size_t{1} << 20; // larger outputs are not compared
    fuzz_input in{data, size};
    const uint32_t crc_flag = in.byte() % 8;
    const uint32_t hist_bits = in.byte() % 17;
    fuzz_slicer slice{in.u16()};
    const uint32_t max_in = 1 + in.byte() % 64 * 16, max_out = 1 + in.byte() % 64 * 64;
    const fuzz_bytes dict = in.take(in.byte() * 16u);
    const fuzz_bytes stream(in.p, in.p + in.n); // exact size: reads past it fault under ASan
    fuzz_bytes out(max_out), ours;

    vexa_inflate_init(&st);
    st.crc_flag = crc_flag;
    st.hist_bits = hist_bits;
    const bool preset = !dict.empty() && crc_flag != WRAPPER_GZIP && crc_flag != WRAPPER_ZLIB;
    if (preset && vexa_inflate_set_dict(&st, dict.data(), static_cast<uint32_t>(dict.size())) != INFLATE_OK)
        fuzz_fail("fuzz_inflate", "dictionary refused on a fresh record");
    size_t pos = 0;
    int rc = INFLATE_OK;
    for (int idle = 0; idle < 3 && st.block_state != VEXA_BLOCK_FINISH && ours.size() < cap;) {
        if (st.avail_in == 0) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(slice.next(max_in), stream.size() - pos));
            st.next_in = const_cast<uint8_t *>(stream.data()) + pos;
            st.avail_in = n;
            pos += n;
        }
        const uint32_t o = slice.next(max_out);
        st.next_out = out.data() + (max_out - o);
        st.avail_out = o;
        const uint32_t before_in = st.avail_in, before_out = st.total_out;
        rc = vexa_inflate(&st);
        ours.insert(ours.end(), out.data() + (max_out - o), st.next_out);
        if (rc == INFLATE_DICT_NEEDED) {
            if (dict.empty())
                break;
            if (vexa_inflate_set_dict(&st, dict.data(), static_cast<uint32_t>(dict.size())) != INFLATE_OK)
                fuzz_fail("fuzz_inflate", "dictionary refused after INFLATE_DICT_NEEDED");
            rc = INFLATE_OK;
            continue;
        }
        if (rc < 0)
            break;
        idle = (st.avail_in == before_in && st.total_out == before_out && pos == stream.size()) ? idle + 1 : 0;
    }
    if (ours.size() != st.total_out && rc >= 0)
        fuzz_fail("fuzz_inflate", "total_out is not the output delivered");
    if (ours.size() >= cap)
        return 0;
    const bool full_window = hist_bits == 0 || hist_bits > 14;
    const bool ours_ok = rc == INFLATE_OK && st.block_state == VEXA_BLOCK_FINISH;
    const reference_result ref = zlib_reference(stream.data(), stream.size(), crc_flag, dict, cap);
    // A smaller window refuses more: compared only where this library decodes.
    if (full_window || ours_ok)
        compare_with_zlib("fuzz_inflate", ours_ok, ours, ref);
    return 0;
}
