// tarvo_base.h - the match-finder kernels the deflate engine calls, and the
// routines that hash history installed outside the input.
//
// Every kernel works on the stream record alone: it reads the input window
// and the level's hash table, writes codes (level 0) or intermediate records
// (levels 1-3), and advances the stream counters.
#pragma once

#include <cstdint>

#include "tarvo_lib.h"

// ---- level 0: codes straight into the output ----
void vexa_deflate_body_01(vexa_zstream *stream);
void vexa_deflate_finish_base(vexa_zstream *stream);

// ---- levels 1-3: intermediate records into level_buf ----
// Dispatchers by level: level 3 runs the match-map finder, levels 1-2 the
// hash finder.
void vexa_deflate_icf_body(vexa_zstream *stream);
void vexa_deflate_icf_finish(vexa_zstream *stream);

void vexa_deflate_icf_body_hash_hist_01(vexa_zstream *stream);
void vexa_deflate_icf_finish_hash_hist_base(vexa_zstream *stream);
void icf_body_lazyhash1_fillgreedy_greedy(vexa_zstream *stream);
void vexa_deflate_icf_finish_hash_map_base(vexa_zstream *stream);

// ---- history hashing ----
// Clears the level's table and enters dict[0..dict_len), the history that
// ends just before total_in; sets has_hist to HIST_VALID.
void vexa_deflate_hash(vexa_zstream *stream, const uint8_t *dict, uint32_t dict_len);
// Enter every position of a block (but its last three) into a table.
void vexa_deflate_hash_crc_01(uint16_t *table, uint32_t hash_mask, uint32_t current_index,
                              const uint8_t *dict, uint32_t dict_len);
void vexa_deflate_hash_mad_base(uint16_t *table, uint32_t hash_mask, uint32_t current_index,
                                const uint8_t *dict, uint32_t dict_len);
