/* SPDX-License-Identifier: MIT */
/* consumer.c - a C program of another project: it compresses and
 * decompresses a buffer with the library it was linked with, and checks that
 * the library is the version its headers announce. */
#include <stdio.h>
#include <string.h>

#include "tarvo_lib.h"

int main(void)
{
    static vexa_zstream stream;
    static inflate_state state;
    static uint8_t in[100000], packed[110000], out[100000];
    for (size_t i = 0; i < sizeof in; i++)
        in[i] = (uint8_t)("a stream of words, a stream of bytes "[i % 37] ^ (i / 4099));

    if (strcmp(vexa_version(), TARVO_VERSION_STRING) != 0) {
        printf("consumer: library %s, headers %s\n", vexa_version(), TARVO_VERSION_STRING);
        return 1;
    }
    vexa_deflate_stateless_init(&stream);
    stream.level = 1;
    stream.gzip_flag = WRAPPER_GZIP;
    stream.next_in = in;
    stream.avail_in = sizeof in;
    stream.next_out = packed;
    stream.avail_out = sizeof packed;
    if (vexa_deflate_stateless(&stream) != DEFLATE_OK)
        return 1;

    vexa_inflate_init(&state);
    state.crc_flag = WRAPPER_GZIP;
    state.next_in = packed;
    state.avail_in = stream.total_out;
    state.next_out = out;
    state.avail_out = sizeof out;
    if (vexa_inflate_stateless(&state) != INFLATE_OK || state.total_out != sizeof in ||
        memcmp(in, out, sizeof in) != 0)
        return 1;
    printf("consumer: ok (%u -> %u bytes, tarvo %s)\n", (unsigned)sizeof in, (unsigned)stream.total_out,
           vexa_version());
    return 0;
}
