// SPDX-License-Identifier: MIT
// tarvo.cpp - the deflate stream engine: gzip/zlib framing, the level-0 pass,
// the block pass of levels 1-3, the streaming driver, one-shot compression
// and preset dictionaries.
//
// Everything is a resumable state machine over the stream record: each step
// writes only when it has the output room it needs (8 bytes for the bit
// writer's single 64-bit store) and otherwise leaves its state for the next
// call. The driver is what makes arbitrary slicing work: it compresses
// straight out of the caller's buffer whenever that buffer already holds the
// history the finders may look back into, and otherwise gathers input in the
// record's own buffer; tiny output windows are served from a 16-byte buffer
// (the shadow states) so the passes never have to check space per byte.
#include "tarvo.h"

#include <algorithm>
#include <cstring>

#include "bitbuf2.h"
#include "crc.h"
#include "encode_df.h"
#include "huff_codes.h"
#include "tarvo_base.h"
#include "tarvo_checksums.h"
#include "tarvo_level_buf_structs.h"
#include "unaligned.h"

// The C entry points (vexa_*) stay global; what they share with the other
// files of the library is defined in namespace tarvo.
using namespace tarvo;

namespace {

// ---- constants ----

constexpr uint32_t gzip_hdr_bytes = 10;
constexpr uint32_t gzip_trl_bytes = 8;
constexpr uint32_t zlib_hdr_bytes = 2;
constexpr uint32_t zlib_trl_bytes = 4;
constexpr uint8_t gzip_hdr[gzip_hdr_bytes] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
constexpr uint8_t zlib_hdr[zlib_hdr_bytes] = {0x78, 0x01};

constexpr uint32_t GZIP_FTEXT = 1, GZIP_FHCRC = 2, GZIP_FEXTRA = 4, GZIP_FNAME = 8, GZIP_FCOMMENT = 16;
constexpr uint32_t ZLIB_FDICT = 0x20;

constexpr uint32_t MAX_STORED_LEN = 65535;
// Stored-block header bytes when no bits are pending: BFINAL/BTYPE byte, LEN, NLEN.
constexpr uint32_t STORED_HDR_BYTES = 5;
// A coded block header needs at most this many output bytes to go out directly.
constexpr uint32_t ICF_HDR_DIRECT_MIN = VEXA_HUFF_HDR_SIZE;
// Level buffer the one-shot mode builds from the record itself at level 1.
constexpr uint32_t STATELESS_LVL1_BUF_SIZE = VEXA_BUFFER_SIZE + VEXA_HASH_LEVEL0_SIZE * 2;
static_assert(STATELESS_LVL1_BUF_SIZE == 82208);
static_assert(offsetof(vexa_zstate, head) == offsetof(vexa_zstate, buffer) + VEXA_BUFFER_SIZE,
              "the one-shot level-1 buffer runs from buffer through head");
static_assert(offsetof(vexa_zstate, buffer) % alignof(level_buf) == 0);
static_assert(alignof(level_buf) == 8, "the header promises callers 8-byte alignment suffices");

// Run shortcut of the one-shot mode: a dynamic header (HLIT 29, HDIST 0,
// HCLEN 14, 126 bits) whose code gives literal c 2 bits, end of block 4,
// length 10 (symbol 264) 3, symbol 280 4, length 258 1 and distance 1 one bit,
// followed by the 2-bit code of the run's first literal. Row 0 is for 0x00,
// row 1 for 0xFF; each row is padded to 20 bytes.
constexpr uint8_t repeated_char_header[2][20] = {
    {0xEC, 0xC0, 0x21, 0x01, 0x00, 0x00, 0x0C, 0xC3, 0xB0, 0xFA, 0x57, 0x7D, 0x38, 0x09, 0x27, 0x49,
     0x00, 0x00, 0x00, 0x00},
    {0xEC, 0xC0, 0x21, 0x01, 0x00, 0x00, 0x0C, 0xC3, 0x30, 0xFF, 0xAA, 0x7B, 0x38, 0x09, 0x27, 0x49,
     0x00, 0x00, 0x00, 0x00},
};
constexpr uint32_t REPEATED_CHAR_HDR_BYTES = 16;
constexpr uint32_t RUN_SHORTCUT_MIN = 4096;

// ---- small helpers ----

// memcpy that accepts the null pointers callers may pass with a zero length.
inline void copy_bytes(uint8_t *dst, const uint8_t *src, size_t n)
{
    if (n)
        std::memcpy(dst, src, n);
}

inline vexa_zstate *zstate(vexa_zstream *s) { return &s->internal_state; }
inline level_buf *lbuf(vexa_zstream *s) { return reinterpret_cast<level_buf *>(s->level_buf); }

// Moves the caller's output window past n bytes just written at next_out.
inline void advance_out(vexa_zstream *s, uint32_t n)
{
    s->next_out += n;
    s->avail_out -= n;
    s->total_out += n;
}

inline void bits_begin(vexa_zstream *s) { set_buf(&zstate(s)->bitbuf, s->next_out, s->avail_out); }
inline void bits_commit(vexa_zstream *s) { advance_out(s, buffer_used(&zstate(s)->bitbuf)); }

inline bool has_engine_header(const vexa_zstream *s)
{
    return s->gzip_flag == WRAPPER_GZIP || s->gzip_flag == WRAPPER_ZLIB;
}

inline bool is_type0_state(uint32_t state)
{
    return state == ZSTATE_TYPE0_HDR || state == ZSTATE_TYPE0_BODY ||
           state == ZSTATE_TMP_TYPE0_HDR || state == ZSTATE_TMP_TYPE0_BODY;
}

// 2^b - 1 where b is the number of significant bits of x (0 for 0).
inline uint32_t mask_covering(uint64_t x)
{
    const uint32_t b = x ? 64 - static_cast<uint32_t>(__builtin_clzll(x)) : 0;
    return b >= 32 ? 0xFFFFFFFFu : (1u << b) - 1;
}

inline uint32_t level_min_buf_size(uint32_t level)
{
    switch (level) {
    case 1: return VEXA_DEF_LVL1_MIN;
    case 2: return VEXA_DEF_LVL2_MIN;
    case 3: return VEXA_DEF_LVL3_MIN;
    default: return 0;
    }
}

inline uint32_t level_fixed_size(uint32_t level)
{
    switch (level) {
    case 1: return LEVEL_BUF_FIXED_LVL1;
    case 2: return LEVEL_BUF_FIXED_LVL2;
    default: return LEVEL_BUF_FIXED_LVL3;
    }
}

// Full hash-table mask of a level (the table's size minus one).
inline uint32_t level_hash_mask(uint32_t level) { return level >= 2 ? LVL2_HASH_SIZE - 1 : LVL1_HASH_SIZE - 1; }

// Rejects levels above 3 and level buffers below the level's minimum.
int check_level(const vexa_zstream *s)
{
    if (s->level == 0)
        return DEFLATE_OK;
    // The level buffer holds pointers and 64-bit counters at fixed offsets.
    if (s->level_buf == nullptr || reinterpret_cast<uintptr_t>(s->level_buf) % alignof(level_buf) != 0)
        return DEFLATE_BAD_LEVEL_BUF;
    if (s->level > 3 || s->level_buf_size < level_min_buf_size(s->level))
        return DEFLATE_BAD_LEVEL;
    return DEFLATE_OK;
}

// A null buffer is accepted only with a size of 0.
inline bool buffers_valid(const vexa_zstream *s)
{
    return (s->next_in != nullptr || s->avail_in == 0) && (s->next_out != nullptr || s->avail_out == 0);
}

inline uint32_t base_state(uint32_t state)
{
    return state >= ZSTATE_TMP_NEW_HDR ? state - uint32_t{ZSTATE_TMP_OFFSET} : state;
}

// level, level_buf and gzip_flag must stay as they were once compression has
// started. The record cannot tell every change, but it does tell those that
// would make the engine read a level buffer it never set up, code a block
// with another level's records, or write a wrapper header in the middle of
// the stream or leave its trailer out. An ended stream runs nothing.
int check_unchanged_settings(vexa_zstream *s)
{
    const vexa_zstate *st = zstate(s);
    const uint32_t state = base_state(st->state);
    if (state == ZSTATE_END)
        return DEFLATE_OK;
    // Input coded so far: all of total_in but what still waits in buffer.
    const bool coded_input = s->total_in != st->b_bytes_valid - st->b_bytes_processed;
    const bool started = state != ZSTATE_NEW_HDR || coded_input;
    if (s->level == 0) {
        if (st->has_level_buf_init)
            return DEFLATE_BAD_STATE; // a level 1-3 stream
    } else if (!st->has_level_buf_init) {
        if (started)
            return DEFLATE_BAD_STATE; // a level-0 stream
    } else {
        // The block's record area sits right behind this level's tables, in
        // this buffer, and within its current size (the end-of-block record
        // takes the 4 bytes kept free behind the area's count).
        const level_buf *lb = lbuf(s);
        const uint8_t *const area = s->level_buf + level_fixed_size(s->level);
        const uint8_t *const next = reinterpret_cast<const uint8_t *>(lb->icf_buf_next);
        const uint8_t *const end = s->level_buf + s->level_buf_size;
        if (reinterpret_cast<const uint8_t *>(lb->icf_buf_start) != area || next < area || next > end ||
            lb->icf_buf_avail_out > static_cast<uint64_t>(end - next))
            return DEFLATE_BAD_STATE;
        if (s->level == 3) {
            const deflate_icf *const first = lb->hash_map.matches;
            const deflate_icf *const last = first + ICF_MAP_SIZE + ICF_MAP_OVERFLOW;
            // (the walk may stop past the map's end, in its overflow entries)
            if (lb->hash_map.matches_next < first || lb->hash_map.matches_next > last ||
                lb->hash_map.matches_end < first || lb->hash_map.matches_end > last)
                return DEFLATE_BAD_STATE;
        }
    }
    // A written wrapper header needs its trailer; a header the engine is to
    // write can only come first. At levels 1-3 it goes out when the first
    // block is closed, so only the states after that show it missing.
    const bool engine_header = has_engine_header(s);
    if (st->has_wrap_hdr && (s->gzip_flag == WRAPPER_DEFLATE || s->gzip_flag > WRAPPER_ZLIB_NO_HDR))
        return DEFLATE_BAD_STATE;
    if (!st->has_wrap_hdr && engine_header) {
        const bool block_out = state == ZSTATE_NEW_HDR || state == ZSTATE_FLUSH_ICF_BUFFER ||
                               state == ZSTATE_TYPE0_BODY || state == ZSTATE_SYNC_FLUSH || state == ZSTATE_TRL;
        const bool late = s->level == 0 ? (state != ZSTATE_NEW_HDR && state != ZSTATE_HDR) || coded_input
                                        : st->block_next != 0 || (st->has_level_buf_init && block_out);
        if (late)
            return DEFLATE_BAD_STATE;
    }
    return DEFLATE_OK;
}

// hist_bits 0 or above 15 means the full 32 KiB window.
void set_dist_mask(vexa_zstream *s)
{
    if (s->hist_bits == 0 || s->hist_bits > VEXA_DEF_MAX_HIST_BITS)
        s->hist_bits = VEXA_DEF_MAX_HIST_BITS;
    zstate(s)->dist_mask = (1u << s->hist_bits) - 1;
}

uint16_t *level_hash_table(vexa_zstream *s)
{
    if (s->level == 0)
        return zstate(s)->head;
    return lbuf(s)->hash8k.hash_table; // every level's table starts the union
}

// Every entry names `position`, the next byte to be coded: stale entries then
// look like matches at distance 0 and the finders ignore them.
void reset_match_history(vexa_zstream *s, uint32_t position)
{
    vexa_zstate *st = zstate(s);
    std::fill_n(level_hash_table(s), uint64_t{st->hash_mask} + 1, static_cast<uint16_t>(position));
    st->has_hist = HIST_NONE;
}

} // namespace

// ---- container headers and trailers ----

void vexa_gzip_header_init(vexa_gzip_header *gz_hdr)
{
    *gz_hdr = vexa_gzip_header{};
    gz_hdr->os = 255;
}

void vexa_zlib_header_init(vexa_zlib_header *z_hdr) { *z_hdr = vexa_zlib_header{}; }

namespace {

// Bytes of a zero-terminated field, bounded by its buffer. The field always
// goes out with its terminator, also when the text fills its whole buffer:
// without it a reader would take the compressed data for part of the name.
uint32_t gzip_field_text_len(const char *text, uint32_t buf_len)
{
    return static_cast<uint32_t>(strnlen(text, buf_len));
}

// XLEN is a 16-bit field: never write more extra data than it can announce.
uint32_t gzip_extra_len(const vexa_gzip_header *gz_hdr) { return std::min<uint32_t>(gz_hdr->extra_len, 0xFFFF); }

uint8_t *put_gzip_field(uint8_t *out, const char *text, uint32_t text_len)
{
    copy_bytes(out, reinterpret_cast<const uint8_t *>(text), text_len);
    out[text_len] = 0;
    return out + text_len + 1;
}

// CMF and FLG of a zlib header as 256 * CMF + FLG; FCHECK makes it a
// multiple of 31 (a remainder of 0 still adds 31).
constexpr uint32_t zlib_cmf_flg(uint32_t info, uint32_t level, bool fdict)
{
    const uint32_t cmf = 8 | ((info & 0xF) << 4);
    uint32_t flg = ((level & 3) << 6) | (fdict ? ZLIB_FDICT : 0);
    flg += 31 - ((256 * cmf + flg) % 31);
    return 256 * cmf + flg;
}
static_assert(zlib_cmf_flg(7, 0, false) == (zlib_hdr[0] << 8 | zlib_hdr[1]));
static_assert(zlib_cmf_flg(7, 1, false) == 0x785E); // the engine's header at levels 1-3
static_assert(zlib_cmf_flg(7, 2, true) == 0x78BB);

void zlib_header_bytes(uint32_t info, uint32_t level, bool fdict, uint8_t out[2])
{
    const uint32_t v = zlib_cmf_flg(info, level, fdict);
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
}

// The engine's own wrapper header into hdr; returns its size.
uint32_t build_stream_header(const vexa_zstream *s, uint8_t *hdr)
{
    if (s->gzip_flag == WRAPPER_ZLIB) {
        const uint32_t bits = s->hist_bits;
        const uint32_t info = bits == 0 || bits > VEXA_DEF_MAX_HIST_BITS ? 7 : bits <= 8 ? 0 : bits - 8;
        zlib_header_bytes(info, s->level == 0 ? 0 : 1, false, hdr);
        return zlib_hdr_bytes;
    }
    std::memcpy(hdr, gzip_hdr, gzip_hdr_bytes);
    hdr[8] = s->level == 0 ? 4 : 0; // XFL: fastest compression at level 0
    return gzip_hdr_bytes;
}

} // namespace

uint32_t vexa_write_gzip_header(vexa_zstream *stream, const vexa_gzip_header *gz_hdr)
{
    uint32_t flags = gz_hdr->text ? GZIP_FTEXT : 0;
    uint64_t size = gzip_hdr_bytes;
    uint32_t name_len = 0, comment_len = 0;
    if (gz_hdr->extra) {
        flags |= GZIP_FEXTRA;
        size += uint64_t{gzip_extra_len(gz_hdr)} + 2;
    }
    if (gz_hdr->name) {
        flags |= GZIP_FNAME;
        name_len = gzip_field_text_len(gz_hdr->name, gz_hdr->name_buf_len);
        size += uint64_t{name_len} + 1;
    }
    if (gz_hdr->comment) {
        flags |= GZIP_FCOMMENT;
        comment_len = gzip_field_text_len(gz_hdr->comment, gz_hdr->comment_buf_len);
        size += uint64_t{comment_len} + 1;
    }
    if (gz_hdr->hcrc) {
        flags |= GZIP_FHCRC;
        size += 2;
    }
    // A null output counts as no room.
    if (stream->avail_out < size || stream->next_out == nullptr)
        return static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));

    uint8_t *const start = stream->next_out;
    uint8_t *out = start;
    out[0] = 0x1f;
    out[1] = 0x8b;
    out[2] = 0x08;
    out[3] = static_cast<uint8_t>(flags);
    store_le_u32(out + 4, gz_hdr->time);
    out[8] = static_cast<uint8_t>(gz_hdr->xflags);
    out[9] = static_cast<uint8_t>(gz_hdr->os);
    out += gzip_hdr_bytes;
    if (gz_hdr->extra) {
        const uint32_t xlen = gzip_extra_len(gz_hdr);
        store_le_u16(out, static_cast<uint16_t>(xlen));
        copy_bytes(out + 2, gz_hdr->extra, xlen);
        out += 2 + xlen;
    }
    if (gz_hdr->name)
        out = put_gzip_field(out, gz_hdr->name, name_len);
    if (gz_hdr->comment)
        out = put_gzip_field(out, gz_hdr->comment, comment_len);
    if (gz_hdr->hcrc) {
        const uint32_t crc = crc32_gzip_refl(0, start, static_cast<uint64_t>(out - start));
        store_le_u16(out, static_cast<uint16_t>(crc));
        out += 2;
    }
    advance_out(stream, static_cast<uint32_t>(size));
    return 0;
}

uint32_t vexa_write_zlib_header(vexa_zstream *stream, const vexa_zlib_header *z_hdr)
{
    const uint32_t size = z_hdr->dict_flag ? 6 : 2;
    if (stream->avail_out < size || stream->next_out == nullptr)
        return size;
    zlib_header_bytes(z_hdr->info, z_hdr->level, z_hdr->dict_flag != 0, stream->next_out);
    // DICTID goes out least significant byte first; zlib itself reads it most
    // significant first, so a caller targeting zlib passes it byte-swapped.
    if (z_hdr->dict_flag)
        store_le_u32(stream->next_out + 2, z_hdr->dict_id);
    advance_out(stream, size);
    return 0;
}

void tarvo::write_stream_header(vexa_zstream *stream)
{
    vexa_zstate *st = zstate(stream);
    if (st->has_wrap_hdr)
        return;
    uint8_t hdr[gzip_hdr_bytes];
    const uint32_t size = build_stream_header(stream, hdr);
    const uint32_t n = std::min(size - std::min(st->count, size), stream->avail_out);
    copy_bytes(stream->next_out, hdr + st->count, n);
    advance_out(stream, n);
    st->count += n;
    if (st->count >= size) {
        st->count = 0;
        st->has_wrap_hdr = 1;
    }
}

int tarvo::write_stream_header_stateless(vexa_zstream *stream)
{
    vexa_zstate *st = zstate(stream);
    if (st->has_wrap_hdr)
        return DEFLATE_OK;
    uint8_t hdr[gzip_hdr_bytes];
    const uint32_t size = build_stream_header(stream, hdr);
    if (size >= stream->avail_out)
        return DEFLATE_OVERFLOW;
    std::memcpy(stream->next_out, hdr, size);
    advance_out(stream, size);
    st->has_wrap_hdr = 1;
    stream->gzip_flag = stream->gzip_flag == WRAPPER_GZIP ? WRAPPER_GZIP_NO_HDR : WRAPPER_ZLIB_NO_HDR;
    return DEFLATE_OK;
}

void tarvo::write_trailer(vexa_zstream *stream)
{
    vexa_zstate *st = zstate(stream);
    BitBuf2 *bb = &st->bitbuf;

    if (!st->has_eob_hdr) {
        // No block carried BFINAL yet: close with an empty fixed-code block.
        if (stream->avail_out < 8)
            return;
        bits_begin(stream);
        st->has_eob_hdr = 1;
        write_bits(bb, 3, 10);
        bits_commit(stream);
        if (stream->avail_out < 8)
            return;
    }
    if (bb->m_bit_count) {
        if (stream->avail_out < 8)
            return;
        bits_begin(stream);
        flush(bb);
        bits_commit(stream);
    }
    switch (stream->gzip_flag) {
    case WRAPPER_GZIP:
    case WRAPPER_GZIP_NO_HDR:
        if (stream->avail_out >= gzip_trl_bytes) {
            store_le_u32(stream->next_out, st->crc);
            store_le_u32(stream->next_out + 4, stream->total_in);
            advance_out(stream, gzip_trl_bytes);
            st->state = ZSTATE_END;
        }
        break;
    case WRAPPER_ZLIB:
    case WRAPPER_ZLIB_NO_HDR:
        if (stream->avail_out >= zlib_trl_bytes) {
            store_be_u32(stream->next_out, adler_from_am1(st->crc));
            advance_out(stream, zlib_trl_bytes);
            st->state = ZSTATE_END;
        }
        break;
    default:
        st->state = ZSTATE_END;
        break;
    }
}

// ---- level-0 pass ----

void tarvo::write_header(vexa_zstream *stream, const uint8_t *deflate_hdr, uint32_t deflate_hdr_count,
                         uint32_t extra_bits_count, uint32_t next_state, uint32_t toggle_end_of_stream)
{
    vexa_zstate *st = zstate(stream);
    BitBuf2 *bb = &st->bitbuf;
    uint32_t hdr_extra_bits = deflate_hdr[deflate_hdr_count];
    st->state = ZSTATE_HDR;

    if (bb->m_bit_count) {
        if (stream->avail_out < 8)
            return;
        bits_begin(stream);
        flush(bb);
        bits_commit(stream);
    }
    if (has_engine_header(stream)) {
        write_stream_header(stream);
        // The wrapper shares `count` with the header copy below.
        if (!st->has_wrap_hdr)
            return;
    }

    if (deflate_hdr_count > st->count) {
        const uint32_t n = std::min(deflate_hdr_count - st->count, stream->avail_out);
        copy_bytes(stream->next_out, deflate_hdr + st->count, n);
        if (toggle_end_of_stream && st->count == 0 && n > 0) {
            stream->next_out[0] ^= 1; // BFINAL: the stream is not ending with this block
            st->has_eob_hdr ^= 1;
        }
        st->count += n;
        advance_out(stream, n);
    } else if (toggle_end_of_stream && deflate_hdr_count == 0) {
        hdr_extra_bits ^= 1;
        st->has_eob_hdr ^= 1;
    }

    if (st->count >= deflate_hdr_count && stream->avail_out >= 8) {
        bits_begin(stream);
        write_bits(bb, hdr_extra_bits, extra_bits_count);
        bits_commit(stream);
        st->state = static_cast<vexa_zstate_state>(next_state);
        st->count = 0;
    }
}

namespace {

// Stored block header bits 000, padding, LEN 0000, NLEN FFFF: the output
// then ends on a byte boundary. Needs 8 bytes of output.
void write_empty_stored_block(vexa_zstream *stream)
{
    BitBuf2 *bb = &zstate(stream)->bitbuf;
    bits_begin(stream);
    const uint32_t pad = (0u - (bb->m_bit_count + 3)) & 7;
    write_bits(bb, uint64_t{0xFFFF0000u} << (pad + 3), 35 + pad);
    bits_commit(stream);
}

} // namespace

void tarvo::sync_flush(vexa_zstream *stream)
{
    vexa_zstate *st = zstate(stream);
    if (stream->avail_out < 8)
        return;
    write_empty_stored_block(stream);
    st->state = ZSTATE_NEW_HDR;
    st->has_eob = 0;
    if (stream->flush == FLUSH_FULL)
        st->has_hist = HIST_NONE;
}

int vexa_deflate_set_hufftables(vexa_zstream *stream, const vexa_hufftables *hufftables, int type)
{
    if (zstate(stream)->state != ZSTATE_NEW_HDR)
        return DEFLATE_BAD_OPERATION;
    switch (type) {
    case HUFF_SET_CUSTOM:
        if (hufftables == nullptr)
            return DEFLATE_BAD_OPERATION;
        stream->hufftables = hufftables;
        return DEFLATE_OK;
    case HUFF_SET_DEFAULT:
        stream->hufftables = &hufftables_default;
        return DEFLATE_OK;
    case HUFF_SET_STATIC:
        stream->hufftables = &hufftables_static;
        return DEFLATE_OK;
    default:
        return DEFLATE_BAD_OPERATION;
    }
}

namespace {

// Wrappers above WRAPPER_ZLIB_NO_HDR write no trailer, so they keep no check value.
inline void update_check_value(vexa_zstream *s, const uint8_t *start, const uint8_t *end)
{
    if (s->gzip_flag != WRAPPER_DEFLATE && s->gzip_flag <= WRAPPER_ZLIB_NO_HDR && end > start)
        zstate(s)->crc = update_checksum(zstate(s)->crc, s->gzip_flag, start,
                                         static_cast<uint64_t>(end - start));
}

// The end both passes share: the flush marker, the check value over the input
// the pass consumed, and the trailer.
void finish_pass(vexa_zstream *s, const uint8_t *start_in)
{
    if (zstate(s)->state == ZSTATE_SYNC_FLUSH)
        sync_flush(s);
    update_check_value(s, start_in, s->next_in);
    if (zstate(s)->state == ZSTATE_TRL)
        write_trailer(s);
}

// ---- level-0 tables without a code for some literals ----
//
// A set from vexa_create_hufftables_subset codes only the literals of its
// sample. Such a stream is checked before its input is coded: a block ends
// just before the first literal the set cannot code, and the input from
// there on, as far as this call's input and output go, is coded as one
// fixed-code block that ends within the call; then the stream's own set
// takes over again with a new block, once a stretch it can code is long
// enough to repay the set's header. The built-in sets code every literal,
// so the default path pays only the two comparisons.

// A fixed-code block takes matches from this much output room on; below
// it, literals only.
constexpr uint32_t FIXED_BLOCK_ROOMY = 64;
// A stretch the set can code goes into a block of its own (which costs the
// set's header, up to 328 bytes) only from this length on, or when it
// reaches the end of the input; shorter ones join the fixed-code block.
constexpr uint32_t SUBSET_STRETCH_MIN = 1024;

bool lacks_literals(const vexa_hufftables *t)
{
    if (t == &hufftables_default || t == &hufftables_static)
        return false;
    return std::memchr(t->lit_table_sizes, 0, 256) != nullptr;
}

// Bytes at p before the first literal without a code (n when there is none).
uint32_t codable_prefix(const vexa_hufftables *t, const uint8_t *p, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (t->lit_table_sizes[p[i]] == 0)
            return i;
    return n;
}

// The fixed-code block from next_in; false when the output has no room
// yet. Each input byte costs at most 9 bits (a literal; a match of 4 or
// more bytes takes at most 31), so sizing the block by the output lets it
// end, end-of-block code included, within this call: with room to spare
// through the level-0 tail routine (matches and literals), in a small
// window as literals written byte by byte (no slack needed).
bool write_fixed_block(vexa_zstream *s)
{
    vexa_zstate *st = zstate(s);
    BitBuf2 *bb = &st->bitbuf;
    const vexa_hufftables *const fixed = &hufftables_static;
    const bool roomy = s->avail_out >= FIXED_BLOCK_ROOMY;
    // Roomy: 10 bits of pending and header bits, then 9 a byte up to the
    // tail routine's 8 bytes of slack. Small: every bit may be written, up
    // to 7 of them left pending.
    const int64_t budget = roomy ? (int64_t{s->avail_out} - 8) * 8 - 10
                                 : int64_t{s->avail_out} * 8 + 7 - int64_t{bb->m_bit_count} - 3 - 7;
    if (budget < 9)
        return false;
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(s->avail_in, budget / 9));
    const uint32_t rest = s->avail_in - n;
    const bool final_block = s->end_of_stream == 1 && rest == 0;

    if (roomy) {
        bits_begin(s);
        write_bits(bb, final_block ? 3 : 2, 3); // BFINAL, BTYPE 01
        bits_commit(s);
        const vexa_hufftables *const own = s->hufftables;
        const uint16_t end_of_stream = s->end_of_stream;
        s->hufftables = fixed;
        s->avail_in = n;
        s->end_of_stream = final_block;
        st->state = ZSTATE_FLUSH_READ_BUFFER;
        vexa_deflate_finish_base(s);
        s->hufftables = own;
        s->end_of_stream = end_of_stream;
        s->avail_in += rest;
    } else {
        uint64_t acc = bb->m_bits;
        uint32_t cnt = bb->m_bit_count;
        auto put = [&](uint64_t code, uint32_t len) {
            acc |= code << cnt;
            for (cnt += len; cnt >= 8; cnt -= 8, acc >>= 8) {
                s->next_out[0] = static_cast<uint8_t>(acc);
                advance_out(s, 1);
            }
        };
        put(final_block ? 3 : 2, 3);
        for (uint32_t i = 0; i < n; i++)
            put(fixed->lit_table[s->next_in[i]], fixed->lit_table_sizes[s->next_in[i]]);
        put(fixed->lit_table[256], fixed->lit_table_sizes[256]);
        bb->m_bits = acc;
        bb->m_bit_count = cnt;
        s->next_in += n;
        s->avail_in -= n;
        s->total_in += n;
        st->has_eob = 1;
        st->has_hist = HIST_VALID;
    }

    st->has_eob_hdr = final_block;
    if (final_block)
        st->state = ZSTATE_TRL;
    else if (rest == 0 && s->flush != FLUSH_NONE)
        st->state = ZSTATE_SYNC_FLUSH;
    else
        st->state = ZSTATE_NEW_HDR; // bits may be pending: see deflate_pass_lacking
    return true;
}

void deflate_pass_lacking(vexa_zstream *s)
{
    vexa_zstate *st = zstate(s);
    const vexa_hufftables *ht = s->hufftables;
    const uint8_t *const start_in = s->next_in;
    // Waiting for output room between blocks is done in ZSTATE_HDR, which
    // lets the driver serve small output windows from tmp_out_buff.
    auto wait_for_room = [st] {
        st->state = ZSTATE_HDR;
    };
    for (;;) {
        const uint32_t codable = codable_prefix(ht, s->next_in, s->avail_in);
        const bool clean = codable == s->avail_in;
        // No byte of the block header out yet (count counts the wrapper
        // header's bytes while that is incomplete).
        const bool between = st->state == ZSTATE_NEW_HDR ||
                             (st->state == ZSTATE_HDR && (st->count == 0 || (has_engine_header(s) && !st->has_wrap_hdr)));
        if (between && codable < SUBSET_STRETCH_MIN && !clean) {
            if (has_engine_header(s)) {
                write_stream_header(s);
                if (!st->has_wrap_hdr)
                    break;
            }
            if (!write_fixed_block(s)) {
                wait_for_room();
                break;
            }
            if (st->state != ZSTATE_NEW_HDR)
                break;
            continue;
        }
        if (st->state == ZSTATE_NEW_HDR || st->state == ZSTATE_HDR) {
            // The prebuilt header is copied as bytes: after a fixed-code
            // block an empty stored block brings the output to a byte boundary.
            if (between && st->bitbuf.m_bit_count) {
                if (s->avail_out < 8) {
                    wait_for_room();
                    break;
                }
                write_empty_stored_block(s);
            }
            if (st->count == 0)
                st->has_eob_hdr = 1;
            // Not final when a literal without a code lies ahead.
            write_header(s, ht->deflate_hdr, ht->deflate_hdr_count, ht->deflate_hdr_extra_bits, ZSTATE_BODY,
                         s->end_of_stream == 0 || !clean);
            if (st->state != ZSTATE_BODY)
                break;
        }
        if (st->state != ZSTATE_BODY && st->state != ZSTATE_FLUSH_READ_BUFFER)
            break;
        if (clean) {
            if (st->state == ZSTATE_BODY)
                vexa_deflate_body_01(s);
            if (st->state == ZSTATE_FLUSH_READ_BUFFER)
                vexa_deflate_finish_base(s);
            break;
        }
        // Code up to the literal and close the block there, as a flush would.
        const uint32_t rest = s->avail_in - codable;
        const uint16_t flush_req = s->flush, end_of_stream = s->end_of_stream;
        s->avail_in = codable;
        s->flush = FLUSH_SYNC;
        s->end_of_stream = 0;
        if (st->state == ZSTATE_BODY)
            vexa_deflate_body_01(s);
        if (st->state == ZSTATE_FLUSH_READ_BUFFER)
            vexa_deflate_finish_base(s);
        s->avail_in += rest;
        s->flush = flush_req;
        s->end_of_stream = end_of_stream;
        if (st->state != ZSTATE_SYNC_FLUSH)
            break; // the output ran out first
        st->state = ZSTATE_NEW_HDR;
    }
    finish_pass(s, start_in);
}

} // namespace

void tarvo::vexa_deflate_pass(vexa_zstream *stream)
{
    vexa_zstate *st = zstate(stream);
    const uint8_t *const start_in = stream->next_in;
    if (lacks_literals(stream->hufftables))
        return deflate_pass_lacking(stream);

    if (st->state == ZSTATE_NEW_HDR || st->state == ZSTATE_HDR) {
        if (st->count == 0)
            st->has_eob_hdr = 1; // the prebuilt header is a final-block header
        const vexa_hufftables *ht = stream->hufftables;
        write_header(stream, ht->deflate_hdr, ht->deflate_hdr_count, ht->deflate_hdr_extra_bits,
                     ZSTATE_BODY, stream->end_of_stream == 0);
    }
    if (st->state == ZSTATE_BODY)
        vexa_deflate_body_01(stream);
    if (st->state == ZSTATE_FLUSH_READ_BUFFER)
        vexa_deflate_finish_base(stream);
    finish_pass(stream, start_in);
}

// ---- block pass for levels 1-3 ----

namespace {

void init_new_icf_block(vexa_zstream *s)
{
    vexa_zstate *st = zstate(s);
    level_buf *lb = lbuf(s);
    const uint32_t fixed = level_fixed_size(s->level);
    if (s->level == 3 && !st->has_level_buf_init)
        lb->hash_map.matches_next = lb->hash_map.matches_end = lb->hash_map.matches;
    st->has_level_buf_init = 1;
    st->block_next = st->block_end;
    lb->icf_buf_start = lb->icf_buf_next = reinterpret_cast<deflate_icf *>(s->level_buf + fixed);
    lb->icf_buf_avail_out = s->level_buf_size - fixed - sizeof(deflate_icf);
    std::memset(&lb->hist, 0, sizeof(lb->hist));
    st->state = ZSTATE_BODY;
}

// Closes the block: appends the end-of-block record, builds its codes and
// header, and picks stored blocks when coding would not be smaller.
void create_icf_block_hdr(vexa_zstream *s, uint8_t *inbuf_start)
{
    vexa_zstate *st = zstate(s);
    level_buf *lb = lbuf(s);
    BitBuf2 *bb = &st->bitbuf;
    const BitBuf2 saved = *bb;

    const uint32_t block_in_size = st->block_end - st->block_next;
    uint64_t block_size = block_in_size == 0
                              ? STORED_HDR_BYTES
                              : uint64_t{STORED_HDR_BYTES} * ((uint64_t{block_in_size} + MAX_STORED_LEN - 1) / MAX_STORED_LEN) + block_in_size;
    if (bb->m_bit_count >= 6)
        block_size++; // the 3 header bits spill into a second byte

    uint32_t eob_word = ICF_EOB_WORD;
    std::memcpy(lb->icf_buf_next, &eob_word, sizeof eob_word);
    lb->icf_buf_next++;
    lb->hist.ll_hist[256] = 1;

    bool exhausted = s->avail_in == 0;
    if (s->level == 3)
        exhausted = exhausted && lb->hash_map.matches_next >= lb->hash_map.matches_end;
    st->has_eob_hdr = s->end_of_stream != 0 && exhausted;

    const bool staged = s->avail_out < ICF_HDR_DIRECT_MIN;
    if (staged) {
        set_buf(bb, lb->deflate_hdr, VEXA_HUFF_HDR_SIZE);
    } else {
        if (has_engine_header(s))
            write_stream_header_stateless(s); // cannot overflow: 328 bytes are free
        bits_begin(s);
    }
    const uint64_t bit_count = create_hufftables_icf(bb, &lb->encode_tables, &lb->hist, st->has_eob_hdr);

    const uint64_t behind = s->total_in - st->block_next;
    const int64_t keepable = int64_t{s->avail_out} + VEXA_BUFFER_SIZE - int64_t{s->total_in - st->block_end};
    if (bit_count / 8 >= block_size && behind <= static_cast<uint64_t>(s->next_in - inbuf_start) &&
        keepable >= static_cast<int64_t>(block_size)) {
        st->has_eob_hdr = 0;
        *bb = saved;
        st->state = ZSTATE_TYPE0_HDR;
        return;
    }
    if (staged) {
        flush_bits(bb);
        lb->deflate_hdr_count = buffer_used(bb);
        lb->deflate_hdr_extra_bits = bb->m_bit_count;
        lb->deflate_hdr[lb->deflate_hdr_count] = static_cast<uint8_t>(bb->m_bits);
        init(bb); // its pending bits now live in the staged header
        st->state = ZSTATE_HDR;
    } else {
        bits_commit(s);
        st->state = ZSTATE_FLUSH_ICF_BUFFER;
    }
}

void flush_icf_block(vexa_zstream *s)
{
    vexa_zstate *st = zstate(s);
    level_buf *lb = lbuf(s);
    if (s->avail_out < 8)
        return;
    bits_begin(s);
    deflate_icf *const end = lb->icf_buf_next;
    deflate_icf *next = encode_deflate_icf(lb->icf_buf_start + st->count, end, &st->bitbuf, &lb->encode_tables);
    st->count = static_cast<uint32_t>(next - lb->icf_buf_start);
    bits_commit(s);
    if (next == end) {
        st->count = 0;
        if (s->avail_in == 0 && s->end_of_stream)
            st->state = ZSTATE_TRL;
        else if (s->avail_in == 0 && s->flush != FLUSH_NONE)
            st->state = ZSTATE_SYNC_FLUSH;
        else
            st->state = ZSTATE_NEW_HDR;
    }
}

void write_type0_header(vexa_zstream *s)
{
    vexa_zstate *st = zstate(s);
    BitBuf2 *bb = &st->bitbuf;
    uint32_t len = st->block_end - st->block_next;
    uint32_t final_block = 0;
    if (len > MAX_STORED_LEN)
        len = MAX_STORED_LEN;
    else
        final_block = uint64_t{s->total_in} + s->avail_in == st->block_end && s->end_of_stream;
    st->has_eob_hdr = static_cast<uint8_t>(final_block);

    if (bb->m_bit_count == 0 && s->avail_out >= STORED_HDR_BYTES) {
        s->next_out[0] = static_cast<uint8_t>(final_block);
        advance_out(s, 1);
    } else if (s->avail_out >= 8) {
        bits_begin(s);
        write_bits_flush(bb, final_block, 3);
        bits_commit(s);
    } else {
        st->has_eob_hdr = 0;
        return;
    }
    store_le_u16(s->next_out, static_cast<uint16_t>(len));
    store_le_u16(s->next_out + 2, static_cast<uint16_t>(~len));
    advance_out(s, 4);
    st->state = ZSTATE_TYPE0_BODY;
    st->count = len;
}

// Copies the block's raw bytes, which the driver keeps available from
// block_next on, as stored blocks of at most 65535 bytes.
void write_stored_block(vexa_zstream *s)
{
    vexa_zstate *st = zstate(s);
    do {
        if (st->state == ZSTATE_TYPE0_HDR) {
            write_type0_header(s);
            if (st->state == ZSTATE_TYPE0_HDR)
                return;
        }
        const uint32_t behind = s->total_in - st->block_next;
        const uint8_t *src = s->next_in - behind;
        const uint64_t available = uint64_t{behind} + s->avail_in;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({st->count, s->avail_out, available}));
        copy_bytes(s->next_out, src, n);
        advance_out(s, n);
        if (n == st->count) {
            st->count = 0;
            st->state = ZSTATE_TYPE0_HDR;
        } else {
            st->count -= n;
        }
        st->block_next += n;
        if (st->block_next == st->block_end) {
            if (st->has_eob_hdr) {
                st->state = ZSTATE_TRL;
            } else {
                st->state = ZSTATE_NEW_HDR;
                if (s->flush == FLUSH_FULL && s->avail_in == 0)
                    reset_match_history(s, s->total_in);
            }
        }
    } while (st->state == ZSTATE_TYPE0_HDR);
}

} // namespace

void tarvo::vexa_deflate_icf_pass(vexa_zstream *stream, uint8_t *inbuf_start)
{
    vexa_zstate *st = zstate(stream);
    level_buf *lb = lbuf(stream);
    const uint8_t *const start_in = stream->next_in;

    do {
        if (st->state == ZSTATE_NEW_HDR)
            init_new_icf_block(stream);
        if (st->state == ZSTATE_BODY)
            vexa_deflate_icf_body(stream);
        if (st->state == ZSTATE_FLUSH_READ_BUFFER)
            vexa_deflate_icf_finish(stream);
        if (st->state == ZSTATE_CREATE_HDR)
            create_icf_block_hdr(stream, inbuf_start);
        if (st->state == ZSTATE_HDR)
            write_header(stream, lb->deflate_hdr, lb->deflate_hdr_count, lb->deflate_hdr_extra_bits,
                         ZSTATE_FLUSH_ICF_BUFFER, 0);
        if (st->state == ZSTATE_FLUSH_ICF_BUFFER)
            flush_icf_block(stream);
        if (st->state == ZSTATE_TYPE0_HDR || st->state == ZSTATE_TYPE0_BODY) {
            if (has_engine_header(stream))
                write_stream_header(stream);
            write_stored_block(stream);
        }
    } while (st->state == ZSTATE_NEW_HDR);

    finish_pass(stream, start_in);
}

// ---- stateful driver ----

namespace {

void init_engine_state(vexa_zstream *s)
{
    vexa_zstate *st = zstate(s);
    s->total_in = 0;
    s->total_out = 0;
    st->total_in_start = 0;
    st->block_next = 0;
    st->block_end = 0;
    st->count = 0;
    st->tmp_out_start = 0;
    st->tmp_out_end = 0;
    st->b_bytes_valid = 0;
    st->b_bytes_processed = 0;
    st->state = ZSTATE_NEW_HDR;
    init(&st->bitbuf);
    st->crc = 0;
    st->has_wrap_hdr = 0;
    st->has_eob_hdr = 0;
    st->has_eob = 0;
    st->has_hist = HIST_NONE;
    st->has_level_buf_init = 0;
}

void run_pass(vexa_zstream *s, uint8_t *inbuf_start)
{
    if (s->level == 0)
        vexa_deflate_pass(s);
    else
        vexa_deflate_icf_pass(s, inbuf_start);
}

void drain_tmp_out(vexa_zstream *s)
{
    vexa_zstate *st = zstate(s);
    const uint32_t n = std::min(s->avail_out, st->tmp_out_end - st->tmp_out_start);
    copy_bytes(s->next_out, st->tmp_out_buff + st->tmp_out_start, n);
    advance_out(s, n);
    st->tmp_out_start += n;
}

// One pass, with output of 1-7 free bytes routed through tmp_out_buff: the
// passes need 8 free bytes, so they run once more into the 16-byte buffer
// and the caller gets what fits; the rest waits in a shadow state.
void deflate_step(vexa_zstream *s, uint8_t *inbuf_start)
{
    vexa_zstate *st = zstate(s);
    if (st->state >= ZSTATE_TMP_NEW_HDR) {
        drain_tmp_out(s);
        if (st->tmp_out_start == st->tmp_out_end)
            st->state = static_cast<vexa_zstate_state>(uint32_t{st->state} - uint32_t{ZSTATE_TMP_OFFSET});
        if (s->avail_out == 0 || st->state >= ZSTATE_END)
            return;
    }
    run_pass(s, inbuf_start);
    if (s->avail_out >= 1 && s->avail_out <= 7 && st->state != ZSTATE_NEW_HDR) {
        uint8_t *const next_out = s->next_out;
        const uint32_t avail_out = s->avail_out, total_out = s->total_out;
        s->next_out = st->tmp_out_buff;
        s->avail_out = VEXA_TMP_OUT_SIZE;
        s->total_out = 0;
        run_pass(s, inbuf_start);
        st->tmp_out_start = 0;
        st->tmp_out_end = s->total_out;
        s->next_out = next_out;
        s->avail_out = avail_out;
        s->total_out = total_out;
        if (st->tmp_out_end > 0)
            drain_tmp_out(s);
        if (st->tmp_out_start < st->tmp_out_end)
            st->state = static_cast<vexa_zstate_state>(uint32_t{st->state} + uint32_t{ZSTATE_TMP_OFFSET});
    }
}

// How many bytes before next_in must stay available: the window the finders
// may reach into, or a whole stored block still being copied.
uint32_t history_size(vexa_zstream *s, const uint8_t *pass_start, uint32_t buf_hist_start)
{
    vexa_zstate *st = zstate(s);
    const uint32_t buffered_history = st->has_hist ? st->b_bytes_processed - buf_hist_start : 0;
    const uint64_t input_history = static_cast<uint64_t>(s->next_in - pass_start);
    uint64_t size = std::min<uint64_t>(std::max<uint64_t>(buffered_history, input_history), VEXA_HIST_SIZE);
    // Nothing needs to be kept once the end or a full flush has actually gone
    // out. While it is still pending (output ran short) the caller may hand
    // over more input, and the finders would then reach back into history
    // that must still be there.
    const uint32_t state = st->state;
    const uint32_t base_state = state >= ZSTATE_TMP_NEW_HDR ? state - uint32_t{ZSTATE_TMP_OFFSET} : state;
    const bool done = base_state == ZSTATE_TRL || base_state == ZSTATE_END || st->has_hist == HIST_NONE;
    if (is_type0_state(st->state))
        size = std::max<uint64_t>(size, s->total_in - st->block_next);
    else if (s->avail_in + (st->b_bytes_valid - st->b_bytes_processed) == 0 &&
             (s->end_of_stream || s->flush == FLUSH_FULL) && done)
        size = 0;
    return static_cast<uint32_t>(size);
}

void prepare_history(vexa_zstream *s, uint32_t buffered_size, uint32_t *buf_hist_start)
{
    vexa_zstate *st = zstate(s);
    switch (st->has_hist) {
    case HIST_NONE:
        set_dist_mask(s);
        st->hash_mask = level_hash_mask(s->level);
        // A short last piece of input does not pay for clearing the whole table.
        if (st->hash_mask > 2 * uint64_t{s->avail_in} && (s->flush == FLUSH_FULL || s->end_of_stream))
            st->hash_mask = mask_covering(2 * uint64_t{s->avail_in});
        reset_match_history(s, s->total_in - buffered_size);
        *buf_hist_start = st->b_bytes_processed;
        break;
    case HIST_DICT:
        set_dist_mask(s);
        st->hash_mask = level_hash_mask(s->level);
        vexa_deflate_hash(s, st->buffer, st->b_bytes_processed);
        break;
    case HIST_DICT_HASHED:
        set_dist_mask(s);
        st->hash_mask = level_hash_mask(s->level);
        break;
    default:
        break;
    }
}

} // namespace

namespace {

// The caller's settings as both initialisers leave them.
void default_settings(vexa_zstream *stream)
{
    stream->hufftables = &hufftables_default;
    stream->level = 0;
    stream->level_buf_size = 0;
    stream->level_buf = nullptr;
    stream->end_of_stream = 0;
    stream->flush = FLUSH_NONE;
    stream->gzip_flag = WRAPPER_DEFLATE;
    stream->hist_bits = 0;
}

} // namespace

void vexa_deflate_init(vexa_zstream *stream)
{
    default_settings(stream);
    init_engine_state(stream);
}

void vexa_deflate_reset(vexa_zstream *stream) { init_engine_state(stream); }

namespace {
int deflate_call(vexa_zstream *stream);
} // namespace

int vexa_deflate(vexa_zstream *stream)
{
    vexa_zstate *st = zstate(stream);
    if (stream->flush > FLUSH_FULL)
        return DEFLATE_BAD_FLUSH;
    if (const int ret = check_level(stream); ret != DEFLATE_OK)
        return ret;
    if (!buffers_valid(stream))
        return DEFLATE_BAD_PARAM;
    if (const int ret = check_unchanged_settings(stream); ret != DEFLATE_OK)
        return ret;

    // Once all input is compressed (the trailer is going out or is out), new
    // input is not taken: it would be counted, and dropped.
    if (base_state(st->state) >= ZSTATE_TRL) {
        uint8_t *const caller_next_in = stream->next_in;
        const uint32_t caller_avail_in = stream->avail_in;
        stream->avail_in = 0;
        int ret = DEFLATE_OK;
        if (st->state == ZSTATE_TMP_END) {
            drain_tmp_out(stream);
            if (st->tmp_out_start == st->tmp_out_end)
                st->state = ZSTATE_END;
        } else if (st->state != ZSTATE_END) {
            ret = deflate_call(stream);
        }
        stream->next_in = caller_next_in;
        stream->avail_in = caller_avail_in;
        return ret;
    }
    return deflate_call(stream);
}

namespace {

// One call of the driver on validated settings.
int deflate_call(vexa_zstream *stream)
{
    vexa_zstate *st = zstate(stream);

    uint8_t *const start_in = stream->next_in;
    const uint32_t total_start = stream->total_in;
    const uint16_t end_of_stream = stream->end_of_stream;
    const uint16_t flush_req = stream->flush;
    uint32_t buffered_size = st->b_bytes_valid - st->b_bytes_processed;
    uint32_t buf_hist_start = 0;

    uint32_t hist_size = history_size(stream, start_in, buf_hist_start);
    prepare_history(stream, buffered_size, &buf_hist_start);

    uint64_t in_size = uint64_t{stream->avail_in} + buffered_size;
    uint32_t out_size = stream->total_out;
    bool in_place;
    for (;;) {
        in_place = stream->total_in - total_start >= uint64_t{hist_size} + buffered_size;
        uint8_t *pass_start;
        uint8_t *caller_next_in = nullptr;
        uint32_t caller_avail_in = 0;
        if (!in_place) {
            // Gather the input behind the history kept in buffer.
            if (st->b_bytes_processed > hist_size) {
                const uint32_t shift = st->b_bytes_processed - hist_size;
                std::memmove(st->buffer, st->buffer + shift, st->b_bytes_valid - shift);
                st->b_bytes_valid -= shift;
                st->b_bytes_processed -= shift;
                buf_hist_start = buf_hist_start > shift ? buf_hist_start - shift : 0;
            }
            const uint32_t size = std::min<uint32_t>(stream->avail_in, VEXA_BUFFER_SIZE - st->b_bytes_valid);
            copy_bytes(st->buffer + st->b_bytes_valid, stream->next_in, size);
            stream->next_in += size;
            stream->avail_in -= size;
            stream->total_in += size;
            st->b_bytes_valid += size;
            buffered_size += size;

            // Small writes are only collected until a pass is worth running.
            if (stream->avail_in == 0 && buffered_size <= VEXA_HIST_SIZE &&
                stream->total_in - buffered_size - st->block_next <= VEXA_HIST_SIZE &&
                end_of_stream == 0 && flush_req == FLUSH_NONE)
                return DEFLATE_OK;

            // With caller input left over, the pass must neither end nor flush.
            if (stream->avail_in > 0) {
                stream->flush = FLUSH_NONE;
                stream->end_of_stream = 0;
            }
            caller_next_in = stream->next_in;
            caller_avail_in = stream->avail_in;
            stream->next_in = st->buffer + st->b_bytes_processed;
            stream->avail_in = buffered_size;
            stream->total_in -= buffered_size;
            pass_start = st->buffer;
        } else {
            // The buffered bytes are the last ones taken from the caller's buffer.
            if (buffered_size > 0) {
                stream->next_in -= buffered_size;
                stream->avail_in += buffered_size;
                stream->total_in -= buffered_size;
                st->b_bytes_valid = st->b_bytes_processed = 0;
                buffered_size = 0;
            }
            pass_start = start_in;
        }

        const uint8_t *const pass_in = stream->next_in;
        deflate_step(stream, pass_start);
        const uint32_t processed = static_cast<uint32_t>(stream->next_in - pass_in);
        hist_size = history_size(stream, pass_start, buf_hist_start);
        if (in_place)
            break;

        st->b_bytes_processed += processed;
        buffered_size -= processed;
        stream->flush = flush_req;
        stream->end_of_stream = end_of_stream;
        stream->total_in += buffered_size;
        stream->next_in = caller_next_in;
        stream->avail_in = caller_avail_in;
        if (stream->avail_in == 0)
            return DEFLATE_OK;
        const uint64_t in_now = uint64_t{stream->avail_in} + buffered_size;
        if (stream->avail_out == 0 || (in_now == in_size && stream->total_out == out_size))
            break;
        in_size = in_now;
        out_size = stream->total_out;
    }

    if (in_place && st->state != ZSTATE_TRL && st->state != ZSTATE_END &&
        st->state != ZSTATE_TMP_TRL && st->state != ZSTATE_TMP_END) {
        // Keep the window for the next call; never more than the caller's
        // buffer holds or the record can take.
        const uint32_t keep = static_cast<uint32_t>(std::min<uint64_t>(
            {hist_size, static_cast<uint64_t>(stream->next_in - start_in), VEXA_BUFFER_SIZE}));
        copy_bytes(st->buffer, stream->next_in - keep, keep);
        st->b_bytes_valid = st->b_bytes_processed = keep;
    }

    // Take the unprocessed tail (normally the look-ahead) so the caller's
    // buffer is free once the call returns.
    if (stream->avail_in > 0 && (stream->avail_out > 0 || stream->level == 3)) {
        const uint32_t room = VEXA_BUFFER_SIZE - st->b_bytes_valid;
        const uint32_t size = stream->avail_in < room ? stream->avail_in : std::min<uint32_t>(room, VEXA_LOOK_AHEAD);
        copy_bytes(st->buffer + st->b_bytes_valid, stream->next_in, size);
        stream->next_in += size;
        stream->avail_in -= size;
        stream->total_in += size;
        st->b_bytes_valid += size;
    }
    return DEFLATE_OK;
}

} // namespace

// ---- stateless deflate ----

namespace {

// Level 0 block header in one piece, starting on a byte boundary: copied as
// bytes, BFINAL cleared unless the stream ends with this block.
bool write_deflate_header_stateless(vexa_zstream *s, bool final_block)
{
    vexa_zstate *st = zstate(s);
    BitBuf2 *bb = &st->bitbuf;
    const vexa_hufftables *ht = s->hufftables;
    const uint32_t count = ht->deflate_hdr_count;
    if (!(s->avail_out > count + 8))
        return false;
    copy_bytes(s->next_out, ht->deflate_hdr, count);
    uint32_t extra = ht->deflate_hdr[count];
    if (!final_block) {
        if (count)
            s->next_out[0] &= 0xFE; // the stored header has BFINAL set
        else
            extra &= 0xFE;
    } else {
        st->has_eob_hdr = 1;
    }
    advance_out(s, count);
    bits_begin(s);
    write_bits(bb, extra, ht->deflate_hdr_extra_bits);
    bits_commit(s);
    st->state = ZSTATE_BODY;
    return true;
}

// The same header behind pending bits (after a run block): shifted in
// through the bit writer 32 bits at a time.
bool write_deflate_header_unaligned_stateless(vexa_zstream *s, bool final_block)
{
    vexa_zstate *st = zstate(s);
    BitBuf2 *bb = &st->bitbuf;
    const vexa_hufftables *ht = s->hufftables;
    const uint32_t count = ht->deflate_hdr_count;
    if (!(s->avail_out > count + 16))
        return false;
    bits_begin(s);
    const uint32_t total_bits = count * 8 + ht->deflate_hdr_extra_bits;
    for (uint32_t pos = 0; pos < total_bits; pos += 32) {
        const uint32_t n = std::min<uint32_t>(32, total_bits - pos);
        uint64_t word = load_le_u32(ht->deflate_hdr + pos / 8);
        if (n < 32)
            word &= (uint64_t{1} << n) - 1;
        if (pos == 0 && !final_block)
            word &= ~uint64_t{1};
        write_bits(bb, word, n);
    }
    if (final_block)
        st->has_eob_hdr = 1;
    bits_commit(s);
    st->state = ZSTATE_BODY;
    return true;
}

// A run of L equal bytes (0x00 or 0xFF) as one block: the prebuilt header,
// then 2 bits per 258-byte match at distance 1, then the remainder.
void write_constant_compressed_stateless(vexa_zstream *s, uint32_t run)
{
    vexa_zstate *st = zstate(s);
    BitBuf2 *bb = &st->bitbuf;
    const uint32_t rep_bits = 2 * ((run - 1) / 258);
    const uint32_t rep_bytes = rep_bits / 8;
    uint32_t rep_extra = (run - 1) % 258;
    if (uint64_t{s->avail_out} < uint64_t{rep_bytes} + 32)
        return;

    const uint8_t *const start = s->next_in;
    std::memcpy(s->next_out, repeated_char_header[start[0] & 1], REPEATED_CHAR_HDR_BYTES);
    if (run == s->avail_in && s->end_of_stream) {
        s->next_out[0] |= 1;
        st->has_eob_hdr = 1;
        st->has_eob = 1;
        st->state = ZSTATE_TRL;
    } else {
        st->state = ZSTATE_NEW_HDR;
    }
    std::memset(s->next_out + REPEATED_CHAR_HDR_BYTES, 0, rep_bytes);
    advance_out(s, REPEATED_CHAR_HDR_BYTES + rep_bytes);
    bits_begin(s);
    bb->m_bits = 0;
    bb->m_bit_count = rep_bits % 8;

    // Length 10 at distance 1: code 3 in 4 bits. Lengths 115-130 (symbol 280):
    // 4 code bits, 4 extra bits, 1 distance bit.
    auto write_len_280 = [bb](uint32_t len) { write_bits(bb, ((len - 115) << 4) | 0xF, 9); };
    if (rep_extra > 115) {
        while (rep_extra >= 131 && rep_extra <= 229) {
            write_bits(bb, 3, 4);
            rep_extra -= 10;
        }
        if (rep_extra > 130) {
            const uint32_t half = rep_extra / 2;
            write_len_280(half);
            rep_extra -= half;
        }
        write_len_280(rep_extra);
    } else {
        while (rep_extra > 9) {
            write_bits(bb, 3, 4);
            rep_extra -= 10;
        }
        for (; rep_extra > 0; rep_extra--)
            write_bits(bb, 1, 2);
    }
    write_bits(bb, 7, 4); // end of block

    s->next_in += run;
    s->avail_in -= run;
    s->total_in += run;
    st->block_end += run;
    bits_commit(s);
    update_check_value(s, start, start + run);
}

uint32_t leading_run(const uint8_t *p, uint32_t avail)
{
    uint32_t n = 0;
    const uint8_t c = p[0];
    // avail - n, not n + 8: the sum wraps for inputs within 8 bytes of 4 GiB.
    while (avail - n >= 8 && load_le_u64(p + n) == (c ? ~uint64_t{0} : 0))
        n += 8;
    while (n < avail && p[n] == c)
        n++;
    return n;
}

// The compressed attempt; true when it completed within the output given.
bool deflate_stateless_attempt(vexa_zstream *s)
{
    vexa_zstate *st = zstate(s);
    if (has_engine_header(s) && write_stream_header_stateless(s) != DEFLATE_OK)
        return false;

    if (s->avail_in >= 8) {
        const uint64_t first = load_le_u64(s->next_in);
        if (first == 0 || first == ~uint64_t{0}) {
            const uint32_t run = leading_run(s->next_in, s->avail_in);
            if (run == s->avail_in || run >= RUN_SHORTCUT_MIN)
                write_constant_compressed_stateless(s, run);
        }
    }

    if (s->level == 0) {
        if (st->state == ZSTATE_NEW_HDR || st->state == ZSTATE_HDR) {
            // With a literal the table cannot code ahead the block is not
            // final (the pass ends it there), and none is opened when that
            // literal comes soon (the pass starts with a fixed-code block).
            const vexa_hufftables *ht = s->hufftables;
            const uint32_t codable = lacks_literals(ht) ? codable_prefix(ht, s->next_in, s->avail_in) : s->avail_in;
            const bool final_block = s->end_of_stream != 0 && codable == s->avail_in;
            if (codable == s->avail_in || codable >= SUBSET_STRETCH_MIN) {
                const bool written = st->bitbuf.m_bit_count
                                         ? write_deflate_header_unaligned_stateless(s, final_block)
                                         : write_deflate_header_stateless(s, final_block);
                if (!written)
                    return false;
            }
            reset_match_history(s, s->total_in);
        }
        vexa_deflate_pass(s);
    } else {
        if (st->state == ZSTATE_NEW_HDR || st->state == ZSTATE_HDR)
            reset_match_history(s, s->total_in);
        st->count = 0;
        vexa_deflate_icf_pass(s, s->next_in);
    }
    return st->state == ZSTATE_END || (st->state == ZSTATE_NEW_HDR && s->flush == FLUSH_FULL);
}

int deflate_stateless_run(vexa_zstream *s)
{
    vexa_zstate *st = zstate(s);
    uint8_t *const next_in = s->next_in;
    const uint32_t avail_in = s->avail_in, total_in = s->total_in;
    uint8_t *const next_out = s->next_out;
    const uint32_t avail_out = s->avail_out, total_out = s->total_out;
    const uint16_t gzip_flag = s->gzip_flag;
    const uint8_t has_wrap_hdr = st->has_wrap_hdr;

    uint64_t stored_len = avail_in == 0 ? STORED_HDR_BYTES
                                        : uint64_t{avail_in} + STORED_HDR_BYTES * ((uint64_t{avail_in} + MAX_STORED_LEN - 1) / MAX_STORED_LEN);
    switch (gzip_flag) {
    case WRAPPER_GZIP: stored_len += gzip_hdr_bytes + gzip_trl_bytes; break;
    case WRAPPER_GZIP_NO_HDR: stored_len += gzip_trl_bytes; break;
    case WRAPPER_ZLIB: stored_len += zlib_hdr_bytes + zlib_trl_bytes; break;
    case WRAPPER_ZLIB_NO_HDR: stored_len += zlib_trl_bytes; break;
    default: break;
    }

    // A compressed result is never allowed to be larger than the stored one.
    const bool hidden = avail_out >= stored_len;
    if (hidden)
        s->avail_out = static_cast<uint32_t>(stored_len);
    const uint32_t surplus = hidden ? avail_out - static_cast<uint32_t>(stored_len) : 0;

    if (deflate_stateless_attempt(s)) {
        s->avail_out += surplus;
        return DEFLATE_OK;
    }
    s->avail_out += surplus;
    if (s->flush == FLUSH_FULL)
        reset_match_history(s, s->total_in);
    st->has_eob_hdr = 0;
    if (avail_out < stored_len)
        return DEFLATE_OVERFLOW; // the partial output is to be discarded

    // Stored fallback over the whole input. total_in is the input length
    // while the blocks are copied, so block_next 0 addresses its first byte.
    s->next_out = next_out;
    s->avail_out = avail_out;
    s->total_out = total_out;
    s->gzip_flag = gzip_flag;
    st->has_wrap_hdr = has_wrap_hdr;
    init(&st->bitbuf);
    st->count = 0;
    s->next_in = next_in + avail_in;
    s->avail_in = 0;
    s->total_in = avail_in;
    st->block_next = 0;
    st->block_end = avail_in;
    if (has_engine_header(s))
        write_stream_header_stateless(s);
    st->state = ZSTATE_TYPE0_HDR;
    write_stored_block(s);
    s->total_in = total_in + avail_in;
    // Both check values start from 0 here: CRC-32 of nothing, and Adler-32's
    // start value 1 in the A-minus-one form.
    static_assert(adler_to_am1(1) == 0);
    if (s->gzip_flag != WRAPPER_DEFLATE)
        st->crc = update_checksum(0, s->gzip_flag, next_in, avail_in);
    if (s->end_of_stream)
        write_trailer(s);
    return DEFLATE_OK;
}

} // namespace

void vexa_deflate_stateless_init(vexa_zstream *stream)
{
    stream->total_in = 0;
    stream->total_out = 0;
    default_settings(stream);
    stream->internal_state.has_wrap_hdr = 0;
    stream->internal_state.state = ZSTATE_NEW_HDR;
}

int vexa_deflate_stateless(vexa_zstream *stream)
{
    vexa_zstate *st = zstate(stream);
    if (!buffers_valid(stream))
        return DEFLATE_BAD_PARAM;
    st->block_next = st->block_end = stream->total_in;
    st->has_eob_hdr = 0;
    init(&st->bitbuf);
    st->state = ZSTATE_NEW_HDR;
    st->crc = 0;
    st->has_level_buf_init = 0;
    set_dist_mask(stream);

    if (stream->flush == FLUSH_NONE)
        stream->end_of_stream = 1;
    else if (stream->flush != FLUSH_FULL)
        return DEFLATE_BAD_FLUSH;

    // Level 1 without a level buffer borrows the record's own buffer and
    // level-0 table; the caller's fields are put back before returning, so
    // the record never keeps a pointer into itself.
    const bool borrowed = stream->level == 1 && stream->level_buf == nullptr;
    const uint32_t caller_buf_size = stream->level_buf_size;
    if (borrowed) {
        stream->level_buf = st->buffer;
        stream->level_buf_size = STATELESS_LVL1_BUF_SIZE;
    } else if (const int ret = check_level(stream); ret != DEFLATE_OK) {
        return ret;
    }

    st->hash_mask = level_hash_mask(stream->level);
    if (2 * uint64_t{stream->avail_in} < st->hash_mask)
        st->hash_mask = mask_covering(stream->avail_in);

    const int ret = deflate_stateless_run(stream);
    if (borrowed) {
        stream->level_buf = nullptr;
        stream->level_buf_size = caller_buf_size;
    }
    return ret;
}

// ---- preset dictionaries ----

int vexa_deflate_set_dict(vexa_zstream *stream, const uint8_t *dict, uint32_t dict_len)
{
    vexa_zstate *st = zstate(stream);
    if (st->state != ZSTATE_NEW_HDR || st->b_bytes_valid != st->b_bytes_processed)
        return DEFLATE_BAD_STATE;
    if (dict_len == 0)
        return DEFLATE_OK;
    if (dict == nullptr)
        return DEFLATE_BAD_STATE;
    const uint32_t n = std::min<uint32_t>(dict_len, VEXA_HIST_SIZE);
    std::memcpy(st->buffer, dict + (dict_len - n), n);
    st->b_bytes_valid = st->b_bytes_processed = n;
    st->has_hist = HIST_DICT;
    return DEFLATE_OK;
}

int vexa_deflate_process_dict(vexa_zstream *stream, vexa_dict *dict_str, const uint8_t *dict, uint32_t dict_len)
{
    if (dict_str == nullptr || dict_len == 0 || dict == nullptr || dict_str->level > 3)
        return DEFLATE_BAD_STATE;
    const uint32_t n = std::min<uint32_t>(dict_len, VEXA_HIST_SIZE);
    dict = dict + (dict_len - n);
    dict_str->hist_size = n;
    dict_str->level = stream->level;
    std::memcpy(dict_str->history, dict, n);
    std::fill_n(dict_str->hashtable, VEXA_HIST_SIZE, uint16_t{0xFFFF});
    switch (stream->level) {
    case 2:
        dict_str->hash_size = LVL2_HASH_SIZE;
        vexa_deflate_hash_crc_01(dict_str->hashtable, LVL2_HASH_SIZE - 1, 0, dict, n);
        break;
    case 3:
        dict_str->hash_size = LVL3_HASH_SIZE;
        vexa_deflate_hash_mad_base(dict_str->hashtable, LVL3_HASH_SIZE - 1, 0, dict, n);
        break;
    default:
        dict_str->hash_size = LVL1_HASH_SIZE;
        vexa_deflate_hash_crc_01(dict_str->hashtable, LVL1_HASH_SIZE - 1, 0, dict, n);
        break;
    }
    return DEFLATE_OK;
}

int vexa_deflate_reset_dict(vexa_zstream *stream, const vexa_dict *dict_str)
{
    vexa_zstate *st = zstate(stream);
    if (st->state != ZSTATE_NEW_HDR || st->b_bytes_valid != st->b_bytes_processed)
        return DEFLATE_BAD_STATE;
    if (dict_str == nullptr || stream->level != dict_str->level)
        return DEFLATE_BAD_STATE;
    if (dict_str->hist_size == 0 || dict_str->hist_size > VEXA_HIST_SIZE || dict_str->hash_size > VEXA_HIST_SIZE)
        return DEFLATE_BAD_STATE;
    if (const int ret = check_level(stream); ret != DEFLATE_OK)
        return ret;

    std::memcpy(st->buffer, dict_str->history, dict_str->hist_size);
    st->b_bytes_valid = st->b_bytes_processed = dict_str->hist_size;
    st->has_hist = HIST_DICT_HASHED;
    const uint32_t entries = stream->level >= 2 ? LVL2_HASH_SIZE : LVL1_HASH_SIZE;
    std::memcpy(level_hash_table(stream), dict_str->hashtable, entries * sizeof(uint16_t));
    return DEFLATE_OK;
}
