/* SPDX-License-Identifier: MIT */
/* A C99 caller: the installed headers compile as C, the library links, and
 * the library's version is the headers' version. */
#include <stdio.h>
#include <string.h>

#include "crc.h"
#include "tarvo_lib.h"

/* Checks run in order and the first failure returns 1, so a later check is reached only when the
   earlier ones held. */
int main(void)
{
    static vexa_zstream stream;
    static inflate_state state;
    const uint8_t text[] = "123456789";
    /* Length 9 leaves out the string's terminating zero; the expected value is the standard CRC-32
       check value for these digits. */
    if (crc32_gzip_refl(0, text, 9) != 0xCBF43926u) {
        puts("crc32 mismatch");
        return 1;
    }
    /* Adler-32 starts from 1, not 0: the low half is 1 + 477, the sum of the nine character codes,
       which gives 0x01DE. */
    if (vexa_adler32(1, text, 9) != 0x091E01DEu) {
        puts("adler32 mismatch");
        return 1;
    }
    char version[32];
    snprintf(version, sizeof version, "%d.%d.%d", TARVO_VERSION_MAJOR, TARVO_VERSION_MINOR, TARVO_VERSION_PATCH);
    /* The first comparison sets the headers' macros against each other, the second sets the linked
       library against the headers. */
    if (strcmp(version, TARVO_VERSION_STRING) != 0 || strcmp(vexa_version(), TARVO_VERSION_STRING) != 0) {
        printf("version mismatch: macros %s, string %s, library %s\n", version, TARVO_VERSION_STRING, vexa_version());
        return 1;
    }
    /* "1234" joined with "56789" */
    if (crc32_gzip_refl_combine(crc32_gzip_refl(0, text, 4), crc32_gzip_refl(0, text + 4, 5), 5) != 0xCBF43926u ||
        vexa_adler32_combine(vexa_adler32(1, text, 4), vexa_adler32(1, text + 4, 5), 5) != 0x091E01DEu) {
        puts("combine mismatch");
        return 1;
    }
    vexa_deflate_init(&stream);
    vexa_inflate_init(&state);
    /* Naming hufftables_default also makes the link resolve a data symbol from C; a failure here
       shows only in the exit status. */
    if (stream.hufftables != &hufftables_default || state.block_state != VEXA_BLOCK_NEW_HDR)
        return 1;
    return 0;
}
