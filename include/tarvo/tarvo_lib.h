/* SPDX-License-Identifier: MIT */
/* tarvo_lib.h - public interface of the tarvo DEFLATE library.
 *
 * Streaming and one-shot compression (levels 0-3; raw DEFLATE, gzip or zlib
 * output) and decompression of the same three forms. Every record here is
 * plain data owned by the caller: the library never allocates, never prints
 * and keeps no mutable global state, so a record may be used by one thread
 * at a time and different records concurrently.
 *
 * Stack: no call takes more than 32 KiB of the caller's stack (the deepest,
 * an inflate call long enough to build decode tables of its own, about
 * 31 KiB); all large state lives in the records and the level buffer.
 *
 * Compiles as C99 and as C++.
 */
#ifndef TARVO_LIB_H
#define TARVO_LIB_H

#include <stdint.h>

#include "tarvo_version.h" /* TARVO_VERSION_MAJOR, _MINOR, _PATCH and _STRING */

/* Marks the library's entry points: the only names the shared library
 * exports (everything else is built with hidden visibility). */
#ifndef TARVO_API
#if defined(__GNUC__) || defined(__clang__)
#define TARVO_API __attribute__((visibility("default")))
#else
#define TARVO_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- constants ---------------------------------------------------------- */

enum {
    VEXA_LOOK_AHEAD = 288,         /* input the kernels leave unprocessed while more may follow */
    VEXA_HIST_SIZE = 32768,        /* largest history window */
    VEXA_DEF_MAX_HIST_BITS = 15,
    VEXA_BUFFER_SIZE = 65824,      /* 65536 + VEXA_LOOK_AHEAD: internal buffers of both records */
    VEXA_HASH_LEVEL0_SIZE = 8192,  /* entries of the level-0 table `head` */
    VEXA_HUFF_HDR_SIZE = 328,      /* room for any block header */
    VEXA_TMP_OUT_SIZE = 16,
    TARVO_DIST_TABLE_SIZE = 2,
    TARVO_LEN_TABLE_SIZE = 256,
    TARVO_LIT_TABLE_SIZE = 257,
    VEXA_LIT_LEN_SYMS = 286,
    VEXA_DIST_SYMS = 30,
    VEXA_HUFF_HISTOGRAM_HASH_SIZE = 8192,
    VEXA_INFLATE_TMP_IN_SIZE = 328,
    VEXA_INFLATE_LIT_SHORT = 4096,   /* 12-bit first-level literal/length table */
    VEXA_INFLATE_LIT_LONG = 1264,
    VEXA_INFLATE_DIST_SHORT = 1024,  /* 10-bit first-level distance table */
    VEXA_INFLATE_DIST_LONG = 80
};

/* Minimum level_buf_size per level (the fixed part plus room for records). */
enum {
    VEXA_DEF_LVL1_MIN = 24576,
    VEXA_DEF_LVL2_MIN = 73728,
    VEXA_DEF_LVL3_MIN = 90112
};

/* ---- value sets ---------------------------------------------------------- */

/* `flush` */
enum { FLUSH_NONE = 0, FLUSH_SYNC = 1, FLUSH_FULL = 2 };

/* `gzip_flag` (deflate) and the first five `crc_flag` values (inflate). */
enum {
    WRAPPER_DEFLATE = 0,
    WRAPPER_GZIP = 1,
    WRAPPER_GZIP_NO_HDR = 2,
    WRAPPER_ZLIB = 3,
    WRAPPER_ZLIB_NO_HDR = 4,
    WRAPPER_ZLIB_TRAILER_CHECK = 5, /* inflate only: caller read the zlib header */
    WRAPPER_GZIP_TRAILER_CHECK = 6  /* inflate only: caller read the gzip header */
};

/* `has_hist` */
enum { HIST_NONE = 0, HIST_VALID = 1, HIST_DICT = 2, HIST_DICT_HASHED = 3 };

/* Selectors of vexa_deflate_set_hufftables. */
enum { HUFF_SET_CUSTOM = 0, HUFF_SET_DEFAULT = 1, HUFF_SET_STATIC = 2 };

/* Deflate result codes. */
enum {
    DEFLATE_OK = 0,
    DEFLATE_OVERFLOW = -1,       /* one-shot result did not fit */
    DEFLATE_BAD_STATE = -3,      /* dictionary refused, or level, level_buf or
                                    gzip_flag changed mid-stream */
    DEFLATE_BAD_LEVEL = -4,      /* level > 3 or level_buf_size too small */
    DEFLATE_BAD_LEVEL_BUF = -5,  /* level 1-3 with a null or not 8-byte aligned level_buf */
    DEFLATE_BAD_FLUSH = -7,      /* flush > 2 (or FLUSH_SYNC one-shot) */
    DEFLATE_BAD_PARAM = -8,      /* null next_in or next_out with a non-zero size */
    DEFLATE_BAD_OPERATION = -9   /* set_hufftables after start or bad selector */
};

/* Inflate result codes. Positive values report progress, negative ones errors. */
enum {
    INFLATE_OK = 0,
    INFLATE_END_OF_INPUT = 1,
    INFLATE_OUTPUT_FULL = 2,
    INFLATE_NAME_BUF_FULL = 3,
    INFLATE_COMMENT_BUF_FULL = 4,
    INFLATE_EXTRA_BUF_FULL = 5,
    INFLATE_DICT_NEEDED = 6,
    INFLATE_BAD_BLOCK = -1,
    INFLATE_BAD_SYMBOL = -2,
    INFLATE_BAD_LOOKBACK = -3,
    INFLATE_BAD_STATE = -3,      /* same value: set_dict after decoding started */
    INFLATE_BAD_WRAPPER = -4,
    INFLATE_BAD_METHOD = -5,
    INFLATE_BAD_CHECKSUM = -6,
    INFLATE_BAD_PARAM = -7       /* null next_in or next_out with a non-zero size */
};

/* ---- deflate records ----------------------------------------------------- */

/* States of the deflate engine; a shadow state (12-23) is its base state + 12
 * with output still waiting in tmp_out_buff. */
typedef enum vexa_zstate_state {
    ZSTATE_NEW_HDR = 0,
    ZSTATE_HDR = 1,
    ZSTATE_CREATE_HDR = 2,
    ZSTATE_BODY = 3,
    ZSTATE_FLUSH_READ_BUFFER = 4,
    ZSTATE_FLUSH_ICF_BUFFER = 5,
    ZSTATE_TYPE0_HDR = 6,
    ZSTATE_TYPE0_BODY = 7,
    ZSTATE_SYNC_FLUSH = 8,
    ZSTATE_FLUSH_WRITE_BUFFER = 9, /* reserved, never entered */
    ZSTATE_TRL = 10,
    ZSTATE_END = 11,
    ZSTATE_TMP_NEW_HDR = 12,
    ZSTATE_TMP_HDR = 13,
    ZSTATE_TMP_CREATE_HDR = 14,
    ZSTATE_TMP_BODY = 15,
    ZSTATE_TMP_FLUSH_READ_BUFFER = 16,
    ZSTATE_TMP_FLUSH_ICF_BUFFER = 17,
    ZSTATE_TMP_TYPE0_HDR = 18,
    ZSTATE_TMP_TYPE0_BODY = 19,
    ZSTATE_TMP_SYNC_FLUSH = 20,
    ZSTATE_TMP_FLUSH_WRITE_BUFFER = 21,
    ZSTATE_TMP_TRL = 22,
    ZSTATE_TMP_END = 23
} vexa_zstate_state;

enum { ZSTATE_TMP_OFFSET = ZSTATE_TMP_NEW_HDR - ZSTATE_NEW_HDR };

/* LSB-first 64-bit bit writer; operations in tarvo/bitbuf2.h. */
typedef struct BitBuf2 {
    uint64_t m_bits;        /* pending bits, next output bit in bit 0 */
    uint32_t m_bit_count;   /* number of pending bits */
    uint8_t *m_out_buf;     /* next output byte not yet committed */
    uint8_t *m_out_end;     /* last position where an 8-byte store fits */
    uint8_t *m_out_start;   /* buffer start given to set_buf */
} BitBuf2;

/* Private engine state embedded in vexa_zstream; callers do not touch it. */
typedef struct vexa_zstate {
    uint32_t total_in_start;    /* cleared by init/reset, otherwise unused */
    uint32_t block_next;        /* levels 1-3: first block input byte not yet written */
    uint32_t block_end;         /* levels 1-3: position just past the block's input */
    uint32_t dist_mask;         /* 2^hist_bits - 1 */
    uint32_t hash_mask;         /* hash index mask in use */
    vexa_zstate_state state;
    BitBuf2 bitbuf;             /* pending output bits between calls */
    uint32_t crc;               /* CRC-32, or Adler-32 in A-minus-one form */
    uint8_t has_wrap_hdr;
    uint8_t has_eob_hdr;
    uint8_t has_eob;
    uint8_t has_hist;           /* HIST_* */
    uint16_t has_level_buf_init;
    uint32_t count;             /* progress inside the current state */
    uint8_t tmp_out_buff[VEXA_TMP_OUT_SIZE];
    uint32_t tmp_out_start;
    uint32_t tmp_out_end;
    uint32_t b_bytes_valid;     /* bytes held in buffer */
    uint32_t b_bytes_processed; /* bytes of buffer already compressed (history) */
    uint8_t buffer[VEXA_BUFFER_SIZE];
    uint16_t head[VEXA_HASH_LEVEL0_SIZE]; /* level-0 hash table */
} vexa_zstate;

/* A finished Huffman code set for level 0, with its prebuilt block header.
 * Codes are stored bit-reversed. See hufftables_default / hufftables_static. */
typedef struct vexa_hufftables {
    uint8_t deflate_hdr[VEXA_HUFF_HDR_SIZE];
    uint32_t deflate_hdr_count;       /* whole bytes of the header */
    uint32_t deflate_hdr_extra_bits;  /* further bits in deflate_hdr[deflate_hdr_count] */
    uint32_t dist_table[TARVO_DIST_TABLE_SIZE]; /* packed: distances 1 and 2 */
    uint32_t len_table[TARVO_LEN_TABLE_SIZE];   /* packed: lengths 3..258 at length-3 */
    uint16_t lit_table[TARVO_LIT_TABLE_SIZE];   /* literals 0..255 and end of block */
    uint8_t lit_table_sizes[TARVO_LIT_TABLE_SIZE];
    uint16_t dcodes[30];
    uint8_t dcodes_sizes[30];
} vexa_hufftables;

/* Built-in table sets: the default dynamic code and the fixed code of RFC 1951. */
extern TARVO_API const vexa_hufftables hufftables_default;
extern TARVO_API const vexa_hufftables hufftables_static;

/* Caller-owned deflate stream. Fields marked caller are set before the first
 * vexa_deflate call; engine fields are maintained by the library. next_in and
 * next_out may be null only while their sizes are 0 (else DEFLATE_BAD_PARAM).
 *
 * level, level_buf, level_buf_size (not below what it was), hist_bits,
 * gzip_flag and hufftables stay unchanged from the first vexa_deflate call
 * until the stream ends or is reset. vexa_deflate refuses, with
 * DEFLATE_BAD_STATE and nothing changed, the changes the record shows: level
 * 0 to 1-3 or back, one of levels 1-3 to another, a level_buf that is not
 * the one set up for the stream or is now too small for the block in it,
 * dropping the wrapper after its header went out, and a wrapper header the
 * engine would write after compressed data. Not detected (the stream comes
 * out invalid, but nothing outside the buffers is touched): a switch between
 * the gzip and zlib wrappers, a wrapper added at level 0 after a full flush
 * or while the first block header is being copied, a level_buf swapped for
 * another stream's buffer of the same level, and changed hist_bits or
 * hufftables. */
typedef struct vexa_zstream {
    uint8_t *next_in;       /* caller, engine: next input byte */
    uint32_t avail_in;      /* caller, engine: input bytes at next_in */
    uint32_t total_in;      /* engine: input consumed since init/reset (mod 2^32) */
    uint8_t *next_out;      /* caller, engine: where output goes */
    uint32_t avail_out;     /* caller, engine: free bytes at next_out */
    uint32_t total_out;     /* engine: output produced since init/reset */
    const vexa_hufftables *hufftables; /* caller: level-0 tables (default set after init) */
    uint32_t level;         /* caller: 0-3 */
    uint32_t level_buf_size;/* caller: size of level_buf */
    uint8_t *level_buf;     /* caller: work area for levels 1-3, 8-byte aligned
                               (else DEFLATE_BAD_LEVEL_BUF); malloc's is */
    uint16_t end_of_stream; /* caller: 1 once the last input has been given */
    uint16_t flush;         /* caller: FLUSH_* */
    uint16_t gzip_flag;     /* caller, engine: WRAPPER_* (1->2, 3->4 once written in one piece) */
    uint16_t hist_bits;     /* caller, engine: log2 of the window, 0 = 15 */
    vexa_zstate internal_state; /* engine */
} vexa_zstream;

/* gzip header fields, written by vexa_write_gzip_header and filled by
 * vexa_read_gzip_header. */
typedef struct vexa_gzip_header {
    uint32_t text;          /* FTEXT */
    uint32_t time;          /* MTIME */
    uint32_t xflags;        /* XFL */
    uint32_t os;            /* OS */
    uint8_t *extra;         /* FEXTRA data (non-null sets FEXTRA) */
    uint32_t extra_buf_len; /* size of the extra buffer (reader) */
    uint32_t extra_len;     /* XLEN */
    char *name;             /* FNAME, zero-terminated */
    uint32_t name_buf_len;  /* size of the name buffer */
    char *comment;          /* FCOMMENT, zero-terminated */
    uint32_t comment_buf_len;
    uint32_t hcrc;          /* FHCRC */
    uint32_t flags;         /* FLG as read */
} vexa_gzip_header;

/* zlib header fields. */
typedef struct vexa_zlib_header {
    uint32_t info;      /* CINFO */
    uint32_t level;     /* FLEVEL */
    uint32_t dict_id;   /* DICTID (written least significant byte first) */
    uint32_t dict_flag; /* FDICT */
} vexa_zlib_header;

/* A dictionary prepared once for one level and installable on many streams. */
typedef struct vexa_dict {
    uint32_t params;
    uint32_t level;
    uint32_t hist_size;
    uint32_t hash_size;
    uint8_t history[VEXA_HIST_SIZE];
    uint16_t hashtable[VEXA_HIST_SIZE];
} vexa_dict;

/* Symbol counts from sample data, for vexa_create_hufftables. Clear once. */
typedef struct vexa_huff_histogram {
    uint64_t lit_len_histogram[VEXA_LIT_LEN_SYMS];
    uint64_t dist_histogram[VEXA_DIST_SYMS];
    uint16_t hash_table[VEXA_HUFF_HISTOGRAM_HASH_SIZE];
} vexa_huff_histogram;

/* ---- inflate records ----------------------------------------------------- */

typedef struct inflate_huff_code_large {
    uint32_t short_code_lookup[VEXA_INFLATE_LIT_SHORT];
    uint16_t long_code_lookup[VEXA_INFLATE_LIT_LONG];
} inflate_huff_code_large;

typedef struct inflate_huff_code_small {
    uint16_t short_code_lookup[VEXA_INFLATE_DIST_SHORT];
    uint16_t long_code_lookup[VEXA_INFLATE_DIST_LONG];
} inflate_huff_code_small;

typedef enum vexa_block_state {
    VEXA_BLOCK_NEW_HDR = 0,
    VEXA_BLOCK_HDR = 1,
    VEXA_BLOCK_TYPE0 = 2,
    VEXA_BLOCK_CODED = 3,
    VEXA_BLOCK_INPUT_DONE = 4,
    VEXA_BLOCK_FINISH = 5,
    VEXA_GZIP_EXTRA_LEN = 6,
    VEXA_GZIP_EXTRA = 7,
    VEXA_GZIP_NAME = 8,
    VEXA_GZIP_COMMENT = 9,
    VEXA_GZIP_HCRC = 10,
    VEXA_ZLIB_DICT = 11,
    VEXA_CHECKSUM_CHECK = 12
} vexa_block_state;

/* Caller-owned inflate record. */
typedef struct inflate_state {
    uint8_t *next_out;      /* caller, engine */
    uint32_t avail_out;     /* caller, engine */
    uint32_t total_out;     /* engine: bytes delivered (mod 2^32) */
    uint8_t *next_in;       /* caller, engine */
    uint64_t read_in;       /* engine: bit buffer */
    uint32_t avail_in;      /* caller, engine */
    int32_t read_in_length; /* engine: valid bits in read_in */
    inflate_huff_code_large lit_huff_code;
    inflate_huff_code_small dist_huff_code;
    vexa_block_state block_state;
    uint32_t dict_length;
    uint32_t bfinal;
    uint32_t crc_flag;      /* caller: WRAPPER_* of the input */
    uint32_t crc;           /* engine: running check value */
    uint32_t hist_bits;     /* caller: log2 window, 0 = 15 */
#if defined(__GNUC__) && !defined(__cplusplus)
    __extension__ /* anonymous union: C11, accepted by GNU C99 */
#endif
    union {
        int32_t type0_block_len;
        int32_t count;
        uint32_t dict_id;
    };
    int32_t write_overflow_lits;
    int32_t write_overflow_len;
    int32_t copy_overflow_length;
    int32_t copy_overflow_distance;
    int16_t wrapper_flag;
    int16_t tmp_in_size;
    int32_t tmp_out_valid;
    int32_t tmp_out_processed;
    uint8_t tmp_in_buffer[VEXA_INFLATE_TMP_IN_SIZE];
    uint8_t tmp_out_buffer[VEXA_BUFFER_SIZE];
} inflate_state;

/* ---- version ------------------------------------------------------------- */

/* The library's own version, "MAJOR.MINOR.PATCH" (a static string): equal to
 * TARVO_VERSION_STRING when the program runs with the library it was built
 * against. */
TARVO_API const char *vexa_version(void);

/* ---- sizes and messages -------------------------------------------------- */

/* The output size vexa_deflate_stateless always fits in for in_len bytes of
 * input with the wrapper gzip_flag (WRAPPER_*; other values count as
 * WRAPPER_GZIP), at every level: stored blocks of at most 65535 bytes (5
 * bytes each, one for empty input) plus the engine's default header and
 * trailer (gzip 10 + 8, zlib 2 + 4, the _NO_HDR forms the trailer alone).
 * A header of the caller's own (vexa_write_gzip_header) comes on top. */
TARVO_API uint64_t vexa_deflate_bound(uint64_t in_len, int gzip_flag);

/* A short English phrase for a deflate result code (DEFLATE_*) or an inflate
 * result code (INFLATE_*); a fixed text for codes the library does not
 * return. Static strings, never null. */
TARVO_API const char *vexa_deflate_strerror(int result);
TARVO_API const char *vexa_inflate_strerror(int result);

/* ---- compression entry points -------------------------------------------- */

/* Prepare a stream for its first use; see the field comments for defaults. */
TARVO_API void vexa_deflate_init(vexa_zstream *stream);
/* Start a new stream on the same record, keeping the caller's settings. */
TARVO_API void vexa_deflate_reset(vexa_zstream *stream);
/* Compress as far as input and output allow. Returns DEFLATE_OK,
 * DEFLATE_BAD_FLUSH, DEFLATE_BAD_LEVEL_BUF, DEFLATE_BAD_LEVEL,
 * DEFLATE_BAD_PARAM or DEFLATE_BAD_STATE (settings changed mid-stream, see
 * vexa_zstream); errors change nothing. The stream is complete when
 * internal_state.state is ZSTATE_END. Once the end has been compressed (the
 * trailer is going out, or is out) no further input is taken: a call then
 * only delivers what is still pending, and after ZSTATE_END it returns
 * DEFLATE_OK, consumes nothing and writes nothing. */
TARVO_API int vexa_deflate(vexa_zstream *stream);
/* Choose the level-0 table set before compression starts (HUFF_SET_*).
 * Returns DEFLATE_OK or DEFLATE_BAD_OPERATION. */
TARVO_API int vexa_deflate_set_hufftables(vexa_zstream *stream, const vexa_hufftables *hufftables, int type);

/* One-shot compression of the whole input at next_in into next_out. */
TARVO_API void vexa_deflate_stateless_init(vexa_zstream *stream);
/* Returns DEFLATE_OK, DEFLATE_OVERFLOW, DEFLATE_BAD_FLUSH, DEFLATE_BAD_LEVEL,
 * DEFLATE_BAD_LEVEL_BUF or DEFLATE_BAD_PARAM. Output never exceeds the
 * stored form, so vexa_deflate_bound(avail_in, gzip_flag) bytes are always
 * enough. */
TARVO_API int vexa_deflate_stateless(vexa_zstream *stream);

/* Preset dictionaries (history the stream may refer to; announcing it in a
 * zlib header is the caller's part, see vexa_write_zlib_header).
 * vexa_deflate_set_dict copies the last 32768 bytes of dict into the stream;
 * call it after init/reset and the settings, before the first vexa_deflate.
 * Returns DEFLATE_OK (an empty dictionary changes nothing), or
 * DEFLATE_BAD_STATE when the stream has started or input is buffered. */
TARVO_API int vexa_deflate_set_dict(vexa_zstream *stream, const uint8_t *dict, uint32_t dict_len);
/* Prepares dict once for stream->level (only the level is read) into
 * dict_str, with its hash table. DEFLATE_OK or DEFLATE_BAD_STATE. */
TARVO_API int vexa_deflate_process_dict(vexa_zstream *stream, vexa_dict *dict_str, const uint8_t *dict, uint32_t dict_len);
/* Installs a prepared dictionary of the stream's level without hashing it
 * again. DEFLATE_OK, DEFLATE_BAD_STATE (started, buffered input, missing,
 * empty, too large or another level's record), DEFLATE_BAD_LEVEL or
 * DEFLATE_BAD_LEVEL_BUF. */
TARVO_API int vexa_deflate_reset_dict(vexa_zstream *stream, const vexa_dict *dict_str);

/* Wrapper headers with caller fields, written at next_out before the first
 * vexa_deflate call (use with WRAPPER_GZIP_NO_HDR / WRAPPER_ZLIB_NO_HDR so the
 * engine adds only the trailer). They advance next_out/total_out and reduce
 * avail_out. Return 0 when written, else the header's size in bytes (nothing
 * written; a null next_out counts as no room). FNAME and FCOMMENT are always
 * zero-terminated; DICTID goes out
 * least significant byte first (pass it byte-swapped for readers that take
 * it most significant first, as zlib does). */
TARVO_API void vexa_gzip_header_init(vexa_gzip_header *gz_hdr);
TARVO_API void vexa_zlib_header_init(vexa_zlib_header *z_hdr);
TARVO_API uint32_t vexa_write_gzip_header(vexa_zstream *stream, const vexa_gzip_header *gz_hdr);
TARVO_API uint32_t vexa_write_zlib_header(vexa_zstream *stream, const vexa_zlib_header *z_hdr);

/* Level-0 table sets from caller sample data: clear the histogram once, add
 * samples with vexa_update_histogram (counts accumulate; keep them below
 * 2^48), then build a set and install it with vexa_deflate_set_hufftables
 * (HUFF_SET_CUSTOM). vexa_create_hufftables codes every symbol;
 * vexa_create_hufftables_subset codes only the literals seen (plus end of
 * block and every length). Data with other literals still compresses
 * correctly with a subset set: the block ends before the first such literal,
 * the input from there to the end of the call's input (as far as the output
 * room allows) goes into one fixed-code block, and a new block with the set
 * follows; each such switch costs a block header. Only streams whose set
 * lacks literals pay for the check. Both return 0; a null sample with a
 * length counts nothing. */
TARVO_API void vexa_update_histogram(const uint8_t *start_stream, int length, vexa_huff_histogram *histogram);
TARVO_API int vexa_create_hufftables(vexa_hufftables *hufftables, vexa_huff_histogram *histogram);
TARVO_API int vexa_create_hufftables_subset(vexa_hufftables *hufftables, vexa_huff_histogram *histogram);

/* ---- decompression entry points ------------------------------------------ */

/* Prepare a record for its first stream (crc_flag and hist_bits cleared). */
TARVO_API void vexa_inflate_init(inflate_state *state);
/* Start the next stream on the record, keeping crc_flag, hist_bits and the
 * input/output positions. */
TARVO_API void vexa_inflate_reset(inflate_state *state);
/* Decode as far as input and output allow. Returns INFLATE_OK,
 * INFLATE_DICT_NEEDED or a negative code; done when block_state is
 * VEXA_BLOCK_FINISH. next_in and next_out may be null only while their
 * sizes are 0 (else INFLATE_BAD_PARAM, here and in the one-shot call and
 * the header readers). */
TARVO_API int vexa_inflate(inflate_state *state);
/* Decodes one whole stream from next_in/avail_in into next_out/avail_out
 * (crc_flag chooses the wrapper). INFLATE_OK only when complete and checked;
 * else INFLATE_END_OF_INPUT, INFLATE_OUTPUT_FULL, INFLATE_DICT_NEEDED or a
 * negative code. Afterwards next_in points just past what the stream used. */
TARVO_API int vexa_inflate_stateless(inflate_state *state);
/* Installs a preset dictionary (its last 32768 bytes) before decoding starts
 * or after INFLATE_DICT_NEEDED. INFLATE_OK, or INFLATE_BAD_STATE when
 * decoding has started or dict is null with a non-zero dict_len. */
TARVO_API int vexa_inflate_set_dict(inflate_state *state, const uint8_t *dict, uint32_t dict_len);
/* Read a gzip member header / zlib header at next_in, resumable at any byte:
 * INFLATE_END_OF_INPUT asks for more input. The gzip reader fills the
 * caller's name/comment/extra buffers and returns INFLATE_NAME_BUF_FULL,
 * INFLATE_COMMENT_BUF_FULL or INFLATE_EXTRA_BUF_FULL when one is too small;
 * errors: INFLATE_BAD_WRAPPER, INFLATE_BAD_METHOD, INFLATE_BAD_CHECKSUM. */
TARVO_API int vexa_read_gzip_header(inflate_state *state, vexa_gzip_header *gz_hdr);
TARVO_API int vexa_read_zlib_header(inflate_state *state, vexa_zlib_header *z_hdr);

#ifdef __cplusplus
}
#endif

#endif /* TARVO_LIB_H */
