// Streaming inflate on hostile input: fuzzer-chosen crc_flag, hist_bits and
// input/output slicing. The decoder must fail cleanly or finish, never fault
// or spin.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "tarvo_lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static inflate_state st;
    fuzz_input in{data, size};
    const uint32_t crc_flag = in.byte() % 8;
    const uint32_t hist_bits = in.byte() % 17;
    fuzz_slicer slice{in.u16()};
    const uint32_t max_in = 1 + in.byte() % 64 * 16, max_out = 1 + in.byte() % 64 * 64;
    std::vector<uint8_t> stream(in.p, in.p + in.n); // exact size: reads past it fault under ASan
    std::vector<uint8_t> out(max_out);

    vexa_inflate_init(&st);
    st.crc_flag = crc_flag;
    st.hist_bits = hist_bits;
    size_t pos = 0;
    for (int idle = 0; idle < 3 && st.block_state != VEXA_BLOCK_FINISH;) {
        if (st.avail_in == 0) {
            const uint32_t n = std::min<size_t>(slice.next(max_in), stream.size() - pos);
            st.next_in = stream.data() + pos;
            st.avail_in = n;
            pos += n;
        }
        const uint32_t o = slice.next(max_out);
        st.next_out = out.data() + (max_out - o);
        st.avail_out = o;
        const uint32_t before_in = st.avail_in, before_out = st.total_out;
        const int rc = vexa_inflate(&st);
        if (rc < 0 || rc == INFLATE_DICT_NEEDED)
            break;
        idle = (st.avail_in == before_in && st.total_out == before_out && pos == stream.size()) ? idle + 1 : 0;
    }
    return 0;
}
