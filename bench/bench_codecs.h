// SPDX-License-Identifier: MIT
// bench_codecs.h - the codecs the benchmark times, behind one interface:
// tarvo (streaming in 1 MiB pieces and one-shot) and the peers zlib,
// libdeflate and zlib-ng, each producing or reading gzip members.
//
// Every codec object keeps its state across calls, as a server reusing one
// compressor or decompressor would; whole-file figures pay that set-up once
// per file, small-message figures once per run. libdeflate and zlib-ng are
// optional at build time (HAVE_LIBDEFLATE, HAVE_ZLIB_NG); make_* returns
// nullptr for a peer that was not built in.
#ifndef TARVO_BENCH_CODECS_H
#define TARVO_BENCH_CODECS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

using bytes = std::vector<uint8_t>;

enum class peer { zlib, libdeflate, zlib_ng };
constexpr peer all_peers[] = {peer::libdeflate, peer::zlib_ng, peer::zlib};

const char *peer_name(peer p);  // "zlib", "libdeflate", "zlib-ng"
const char *peer_short(peer p); // column tags: "zlib", "ldf", "zng"
bool peer_built(peer p);
// Why a peer is missing, with how to add it (one line).
std::string peer_missing_note(peer p);

class compressor {
  public:
    virtual ~compressor() = default;
    // Compresses in[0..n) into one gzip member; returns its size, 0 on failure.
    virtual size_t compress(const uint8_t *in, size_t n, uint8_t *out, size_t cap) = 0;
};

class decompressor {
  public:
    virtual ~decompressor() = default;
    // Decodes one gzip member; true when complete, checked and of size expect.
    virtual bool decompress(const uint8_t *in, size_t n, uint8_t *out, size_t cap, size_t expect) = 0;
};

enum class tarvo_form { stream, oneshot };

std::unique_ptr<compressor> make_tarvo_compressor(tarvo_form form, int level);
std::unique_ptr<decompressor> make_tarvo_decompressor(tarvo_form form);
std::unique_ptr<compressor> make_peer_compressor(peer p, int level);
std::unique_ptr<decompressor> make_peer_decompressor(peer p);

// Checksums continued from seed over buf[0..n) (n below 4 GiB).
uint32_t peer_crc32(peer p, uint32_t seed, const uint8_t *buf, size_t n);
uint32_t peer_adler32(peer p, uint32_t seed, const uint8_t *buf, size_t n);

// Reference decoding of a gzip member with zlib, to check tarvo's output.
bool zlib_decodes_to(const uint8_t *gz, size_t n, const uint8_t *expect, size_t expect_n);

} // namespace bench

#endif
