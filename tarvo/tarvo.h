// SPDX-License-Identifier: MIT
// tarvo.h - internal entry points of the deflate stream engine (tarvo.cpp).
//
// The public API is in tarvo_lib.h. These are the steps the driver and the
// one-shot mode are built from; they are declared here so that the tests can
// drive a single step (a trailer with 7 free bytes, a header in pieces)
// without going through the whole state machine.
#pragma once

#include <cstdint>

#include "tarvo_lib.h"

namespace tarvo {

// ---- container framing ----
// Continues the engine's own gzip/zlib header (WRAPPER_GZIP, WRAPPER_ZLIB)
// from byte `count` on; sets has_wrap_hdr once it is complete.
void write_stream_header(vexa_zstream *stream);
// The same header in one piece; DEFLATE_OVERFLOW when it does not fit.
// Turns WRAPPER_GZIP into WRAPPER_GZIP_NO_HDR and WRAPPER_ZLIB into
// WRAPPER_ZLIB_NO_HDR.
int write_stream_header_stateless(vexa_zstream *stream);
// State ZSTATE_TRL: final empty block if needed, pending bits, trailer.
void write_trailer(vexa_zstream *stream);

// ---- passes ----
// Copies a block header (resumable through `count`); see tarvo.cpp.
void write_header(vexa_zstream *stream, const uint8_t *deflate_hdr, uint32_t deflate_hdr_count,
                  uint32_t extra_bits_count, uint32_t next_state, uint32_t toggle_end_of_stream);
// Empty stored block 00 00 FF FF on a byte boundary.
void sync_flush(vexa_zstream *stream);
// One level-0 step of the state machine.
void vexa_deflate_pass(vexa_zstream *stream);
// One level-1-to-3 step; inbuf_start is where the pass's input region starts.
void vexa_deflate_icf_pass(vexa_zstream *stream, uint8_t *inbuf_start);

} // namespace tarvo
