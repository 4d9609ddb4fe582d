// SPDX-License-Identifier: MIT
// encode_df.h - turns a block's intermediate records into bits.
#pragma once

#include "bitbuf2.h"
#include "cpu_dispatch.h"
#include "tarvo_level_buf_structs.h"

namespace tarvo {

// Encodes records from next_in up to end_in while the writer has room;
// returns the first record not encoded (end_in when all were).
deflate_icf *encode_deflate_icf(deflate_icf *next_in, deflate_icf *end_in, BitBuf2 *bb,
                                const hufftables_icf *hufftables);

// Its two forms, which write identical bits; the BMI2 one takes the record's
// fields in one instruction each.
deflate_icf *encode_deflate_icf_portable(deflate_icf *next_in, deflate_icf *end_in, BitBuf2 *bb,
                                         const hufftables_icf *hufftables);
#ifdef TARVO_X86_KERNELS
deflate_icf *encode_deflate_icf_bmi2(deflate_icf *next_in, deflate_icf *end_in, BitBuf2 *bb,
                                     const hufftables_icf *hufftables);
#endif

} // namespace tarvo
