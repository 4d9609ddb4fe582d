// encode_df.h - turns a block's intermediate records into bits.
#pragma once

#include "bitbuf2.h"
#include "tarvo_level_buf_structs.h"

namespace tarvo {

// Encodes records from next_in up to end_in while the writer has room;
// returns the first record not encoded (end_in when all were).
deflate_icf *encode_deflate_icf(deflate_icf *next_in, deflate_icf *end_in, BitBuf2 *bb,
                                hufftables_icf *hufftables);

// The same with the processor-specific form chosen by the caller: automatic
// takes BMI2 where the processor has it; tests run both forms and expect
// identical bits.
enum class encode_path { automatic, portable, bmi2 };
deflate_icf *encode_deflate_icf_path(deflate_icf *next_in, deflate_icf *end_in, BitBuf2 *bb,
                                     hufftables_icf *hufftables, encode_path path);

} // namespace tarvo
