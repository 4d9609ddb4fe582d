// SPDX-License-Identifier: MIT
// parallel_compress.h - compression of one input into one gzip member by
// several threads (the tool's -T n, built with TARVO_THREADS).
//
// The caller keeps the files: it passes a reader and a writer, and gets back
// which kind of failure ended the run, after every thread has stopped, so it
// can report read and write errors exactly as the single-threaded loop does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarvo_lib.h"

// Highest thread count the tool accepts.
constexpr int parallel_max_threads = 256;

// Where the input comes from and the member goes. read is only ever called
// from the caller's thread, and write from one thread (the caller's when
// the input fits in one chunk).
struct parallel_io {
    void *in;
    // Fills buf with len bytes; fewer only at the end of the input. Returns
    // the count, or -1 on a read error.
    long (*read)(void *in, uint8_t *buf, size_t len);
    void *out;
    // Writes all len bytes; false on a write error.
    bool (*write)(void *out, const uint8_t *buf, size_t len);
};

struct parallel_settings {
    int level;               // 0-3
    uint32_t level_buf_size; // level buffer of each worker (unused at level 0)
    int threads;             // compressing threads, 2 to parallel_max_threads
};

enum parallel_status {
    PARALLEL_OK = 0,
    PARALLEL_READ_ERROR,     // read returned -1
    PARALLEL_WRITE_ERROR,    // write returned false
    PARALLEL_COMPRESS_ERROR, // the library refused a chunk
    PARALLEL_NO_MEMORY,      // a buffer could not be allocated
    PARALLEL_NO_THREADS      // a thread could not be started
};

// Compresses everything read into one gzip member with the header fields of
// gz_hdr. The member's bytes depend on the input, the level and the header
// only, not on the thread count. On any failure every thread stops and no
// trailer is written, so what was written never passes for a whole member.
parallel_status parallel_compress(const parallel_io &io, const vexa_gzip_header &gz_hdr,
                                  const parallel_settings &settings);
