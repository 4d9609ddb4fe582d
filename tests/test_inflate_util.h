// SPDX-License-Identifier: MIT
// test_inflate_util.h - helpers of the inflate tests: a driver that feeds a
// stream to vexa_inflate in random slices (crafted streams come from the bit
// writer of test_support_deflate.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tarvo_lib.h"
#include "test_support.h"
#include "test_support_deflate.h"

inline std::unique_ptr<inflate_state> new_inflate(uint32_t crc_flag)
{
    auto st = std::make_unique<inflate_state>();
    vexa_inflate_init(st.get());
    st->crc_flag = crc_flag;
    return st;
}

struct stream_result {
    int ret = 0;        // first negative result, else INFLATE_OK
    bool finished = false;
    bytes out;
    size_t consumed = 0; // input bytes taken (including any still in the bit buffer)
};

// Feeds in to st in slices of 1..max_in bytes with 1..max_out bytes of output
// per call (0 = everything at once); stops at VEXA_BLOCK_FINISH, an error,
// end of input, or out_limit bytes of output.
inline stream_result inflate_sliced(inflate_state *st, const bytes &in, test_rng *rng, size_t max_in,
                                    size_t max_out, size_t out_limit = size_t{1} << 26)
{
    stream_result r;
    size_t pos = 0;
    int idle = 0;
    std::vector<uint8_t> buf(max_out ? max_out : std::min<size_t>(out_limit, size_t{1} << 22));
    while (r.out.size() < out_limit) {
        size_t nin = in.size() - pos;
        if (max_in && rng)
            nin = std::min(nin, static_cast<size_t>(rng->range(1, max_in)));
        else if (max_in)
            nin = std::min(nin, max_in);
        size_t nout = buf.size();
        if (max_out && rng)
            nout = static_cast<size_t>(rng->range(1, max_out));
        nout = std::min(nout, out_limit - r.out.size());
        st->next_in = const_cast<uint8_t *>(in.data()) + pos;
        st->avail_in = static_cast<uint32_t>(nin);
        st->next_out = buf.data();
        st->avail_out = static_cast<uint32_t>(nout);
        const int ret = vexa_inflate(st);
        const size_t used = nin - st->avail_in;
        const size_t made = nout - st->avail_out;
        pos += used;
        r.out.insert(r.out.end(), buf.begin(), buf.begin() + static_cast<long>(made));
        if (ret < 0 || ret == INFLATE_DICT_NEEDED) {
            r.ret = ret;
            break;
        }
        if (st->block_state == VEXA_BLOCK_FINISH) {
            r.finished = true;
            break;
        }
        if (used == 0 && made == 0) {
            if (pos == in.size() || ++idle > 64)
                break;
        } else {
            idle = 0;
        }
    }
    r.consumed = pos;
    return r;
}

inline stream_result inflate_all(const bytes &in, uint32_t crc_flag, uint64_t seed = 0, size_t max_in = 0,
                                 size_t max_out = 0)
{
    auto st = new_inflate(crc_flag);
    test_rng rng(seed);
    return inflate_sliced(st.get(), in, &rng, max_in, max_out);
}
