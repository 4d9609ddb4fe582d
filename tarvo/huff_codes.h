// huff_codes.h - Huffman code building: code lengths from counts, the
// dynamic block header, the per-block tables of levels 1-3 and level-0
// table sets from caller histograms.
#pragma once

#include <cstdint>

#include "bitbuf2.h"
#include "tarvo_level_buf_structs.h"

// Builds the block's codes into hufftables (dynamic, or the fixed code when
// that is not larger), writes the block header (BFINAL = end_of_block) through
// bb and returns the size in bits of the whole block as it will be coded.
uint64_t create_hufftables_icf(BitBuf2 *bb, hufftables_icf *hufftables, vexa_mod_hist *hist,
                               uint32_t end_of_block);
