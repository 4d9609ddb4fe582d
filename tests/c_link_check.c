/* SPDX-License-Identifier: MIT */
/* c_link_check.c - a C caller that defines globals named like tables and
 * helpers the library keeps to itself, then uses the library: the library's
 * internals must never bind to the caller's names (nor the link clash).
 * First, several threads make the process's first library calls at once, so
 * the one-time CPU detection is raced. Exit status 0 when all is well. */
#define _POSIX_C_SOURCE 200112L /* pthread barriers under -std=c99 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crc.h"
#include "tarvo_lib.h"

/* Caller globals with the names of the library's internal tables, filled
 * with junk before any library call. */
#define CALLER_TABLES(X) \
    X(rfc_lookup_table) X(rfc_dist_base) X(rfc_dist_extra) X(rfc_length_base) X(rfc_length_extra) \
    X(bitrev8_data) X(code_length_code_order) X(crc32c_table) X(crc32_table_gzip_refl) \
    X(static_hufftables) X(static_lit_huff_code) X(static_dist_huff_code) X(pregen_lit_huff_code) \
    X(pregen_dist_huff_code)
#define DEFINE_TABLE(name) unsigned char name[1 << 16];
CALLER_TABLES(DEFINE_TABLE)

/* And caller functions named like internal helpers. */
int read_header(void) { return -1; }
int write_header(void) { return -1; }
int flatten_ll(void) { return -1; }
int sync_flush(void) { return -1; }
int build_heap(void) { return -1; }
int cpu_features_get(void) { return -1; }
int inflate_in_load(void) { return -1; }

enum { N = 200000, THREADS = 8 };
static unsigned char data[N];
static unsigned char packed[N + N / 8 + 1024];
static unsigned char unpacked[N];
static unsigned char level_buf[400000];
static uint32_t want_crc, want_adler;
static pthread_barrier_t start_line;

static uint32_t bitwise_crc32(const unsigned char *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

static uint32_t plain_adler32(const unsigned char *p, size_t n)
{
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; i++) {
        a = (a + p[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

static void *first_calls(void *arg)
{
    (void)arg;
    pthread_barrier_wait(&start_line);
    int ok = crc32_gzip_refl(0, data, N) == want_crc && vexa_adler32(1, data, N) == want_adler;
    return ok ? data : NULL;
}

static int round_trip(int level, int wrapper)
{
    vexa_zstream s;
    vexa_deflate_stateless_init(&s);
    s.level = (uint32_t)level;
    s.level_buf = level_buf;
    s.level_buf_size = sizeof level_buf;
    s.gzip_flag = (uint16_t)wrapper;
    s.next_in = data;
    s.avail_in = N;
    s.next_out = packed;
    s.avail_out = sizeof packed;
    if (vexa_deflate_stateless(&s) != DEFLATE_OK)
        return 0;
    inflate_state st;
    vexa_inflate_init(&st);
    st.crc_flag = (uint32_t)wrapper;
    st.next_in = packed;
    st.avail_in = s.total_out;
    st.next_out = unpacked;
    st.avail_out = sizeof unpacked;
    return vexa_inflate_stateless(&st) == INFLATE_OK && st.total_out == N && memcmp(unpacked, data, N) == 0;
}

int main(void)
{
#define FILL_TABLE(name) memset(name, 0xA5, sizeof name);
    CALLER_TABLES(FILL_TABLE)
    for (int i = 0; i < N; i++) /* compressible, with every byte value */
        data[i] = (unsigned char)((i % 251) ^ (i / 977));
    want_crc = bitwise_crc32(data, N);
    want_adler = plain_adler32(data, N);

    pthread_t t[THREADS];
    pthread_barrier_init(&start_line, NULL, THREADS);
    for (int i = 0; i < THREADS; i++)
        if (pthread_create(&t[i], NULL, first_calls, NULL) != 0)
            return 3;
    int failed = 0;
    for (int i = 0; i < THREADS; i++) {
        void *r;
        pthread_join(t[i], &r);
        failed |= r == NULL;
    }
    if (failed) {
        fprintf(stderr, "c_link_check: wrong checksum on a first call from several threads\n");
        return 1;
    }
    static const int wrappers[] = {WRAPPER_DEFLATE, WRAPPER_GZIP, WRAPPER_ZLIB};
    for (int level = 0; level <= 3; level++)
        for (int w = 0; w < 3; w++) {
            const int wrapper = wrappers[w];
            if (!round_trip(level, wrapper)) {
                fprintf(stderr, "c_link_check: round trip failed at level %d, wrapper %d\n", level, wrapper);
                return 1;
            }
        }
    if (read_header() != -1 || flatten_ll() != -1 || write_header() != -1 || sync_flush() != -1 ||
        build_heap() != -1 || cpu_features_get() != -1 || inflate_in_load() != -1)
        return 2;
    puts("c_link_check: ok");
    return 0;
}
