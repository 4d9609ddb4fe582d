// SPDX-License-Identifier: MIT
// test_golden.cpp - the compressed bytes are the contract: CRC-32 and length
// of the output of every level in every mode (streamed, sliced, flushed,
// small windows, one-shot, byte-per-call, minimum level buffers,
// dictionaries, custom tables, all three wrappers) on fixed inputs, compared
// with the sums recorded in golden_sums.txt. A speed or structure change must
// leave every line unchanged; a change that alters bytes on purpose
// regenerates the file (TARVO_GOLDEN_UPDATE=1) in a commit that says why.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tarvo_lib.h"
#include "test_deflate_util.h"
#include "test_support.h"

namespace {

// The name ends up as the last part of a case name, so it must hold no space: the comparison cuts
// each line at its first space to get the key.
struct golden_input {
    std::string name;
    bytes data;
};

bytes zeros(size_t n) { return bytes(n, 0); }

// A block of noise repeated with a few changed bytes per copy: long matches
// at distances near the block size.
bytes near_repeats(size_t n, size_t block, uint64_t seed)
{
    // The base block is never altered; each copy starts from it afresh, so changes do not pile up
    // and two neighbouring copies differ in at most eight bytes.
    const bytes base = random_bytes(block, seed);
    test_rng rng(seed + 1);
    bytes out;
    while (out.size() < n) {
        bytes copy = base;
        // XOR with a value from 1 to 255 always changes the byte it hits, though two of the four
        // rounds may pick the same position.
        for (int i = 0; i < 4; i++)
            copy[rng.range(0, block - 1)] ^= static_cast<uint8_t>(rng.range(1, 255));
        out.insert(out.end(), copy.begin(), copy.end());
    }
    // The loop adds whole blocks and may overshoot n, so the tail is cut to the exact size; 250000
    // bytes of 5000-byte blocks fit evenly as 50 copies.
    out.resize(n);
    return out;
}

bytes small_alphabet(size_t n, uint64_t seed)
{
    test_rng rng(seed);
    bytes out(n);
    for (auto &b : out)
        b = "ACGT"[rng.range(0, 3)];
    return out;
}

// Long runs and long periodic repeats: matches far beyond 258 bytes.
bytes runs_and_periods(size_t n, uint64_t seed)
{
    test_rng rng(seed);
    bytes out;
    while (out.size() < n) {
        // Even the shortest run, 300 bytes, is longer than the 258 bytes one deflate match can
        // cover.
        const size_t run = rng.range(300, 5000);
        if (rng.range(0, 1)) {
            out.insert(out.end(), run, static_cast<uint8_t>(rng.range(0, 255)));
        } else {
            // Seed first, then length: the order the recorded sums were made
            // with, fixed here because argument order is up to the compiler.
            const uint64_t period_seed = rng.next();
            const bytes period = random_bytes(rng.range(2, 40), period_seed);
            for (size_t i = 0; i < run; i++)
                out.push_back(period[i % period.size()]);
        }
        const uint64_t noise_seed = rng.next();
        // Up to 200 random bytes separate one run from the next; their seed is also drawn before
        // their length, to keep the recorded order.
        const bytes noise = random_bytes(rng.range(1, 200), noise_seed);
        out.insert(out.end(), noise.begin(), noise.end());
    }
    out.resize(n);
    return out;
}

const std::vector<golden_input> &large_inputs()
{
    // Sizes and seeds are part of the recorded sums, so altering one changes every line of that
    // input. Each input must also stay longer than 40000 bytes, because the dictionary cases split
    // it there.
    static const std::vector<golden_input> in = {
        {"text", text_bytes(300000, 11)},
        {"binary", binary_bytes(300000, 12)},
        {"random", random_bytes(100000, 13)},
        {"zeros", zeros(200000)},
        {"nearrep", near_repeats(250000, 5000, 14)},
        {"acgt", small_alphabet(200000, 15)},
        {"runs", runs_and_periods(300000, 16)},
    };
    return in;
}

const std::vector<golden_input> &small_inputs()
{
    // The sizes sit on and around powers of two, such as 255, 256, 257 and 65535, 65536, 65537,
    // plus the empty input. The seed is 100 + n, so 4096 uses seed 4196 and each size gets a seed
    // of its own.
    static const std::vector<golden_input> in = [] {
        std::vector<golden_input> v;
        for (size_t n : {0, 1, 2, 3, 7, 15, 16, 17, 31, 255, 256, 257, 1000, 4095, 4096, 65535, 65536,
                         65537, 70000})
            v.push_back({"text" + std::to_string(n), text_bytes(n, 100 + n)});
        return v;
    }();
    return in;
}

// These strings are part of the case names, so changing one leaves the recorded lines without a
// partner.
const char *wrapper_name(uint16_t w)
{
    switch (w) {
    case WRAPPER_GZIP: return "gzip";
    case WRAPPER_ZLIB: return "zlib";
    default: return "raw";
    }
}

void check_decodes(const std::string &name, const bytes &out, uint16_t wrapper, const bytes &in)
{
    // Decoding with zlib shows that the bytes are a valid stream for the input, which a matching
    // sum alone would not. A failed ASSERT leaves only this function; the caller still records the
    // line.
    bytes back;
    ASSERT_TRUE(zlib_decode(out, zwrap_of(wrapper), &back)) << name;
    ASSERT_TRUE(back == in) << name;
}

std::string sum_line(const std::string &name, const bytes &out)
{
    const uLong c = crc32(0L, out.data(), static_cast<uInt>(out.size()));
    // The longest text is a space, 8 hex digits, a space, up to 20 digits of a 64-bit size and the
    // terminator, 31 bytes in all, so 64 is enough.
    char buf[64];
    snprintf(buf, sizeof buf, " %08lx %zu", c, out.size());
    return name + buf;
}

bytes oneshot(uint32_t level, uint16_t wrapper, const bytes &in)
{
    std::unique_ptr<vexa_zstream> s(new vexa_zstream());
    vexa_deflate_stateless_init(s.get());
    s->level = level;
    s->gzip_flag = wrapper;
    // Level 0 runs without a level buffer. For the other levels the stream holds only a pointer
    // into this vector, so it has to live until the call below returns.
    bytes level_buf(level > 0 ? tool_level_buf_size(level) : 0);
    if (level > 0) {
        s->level_buf = level_buf.data();
        s->level_buf_size = static_cast<uint32_t>(level_buf.size());
    }
    bytes ibuf = in;
    // Room for output that grows: an empty input still gets 1024 bytes, and 100000 random bytes
    // get 113524, since the whole stream must fit in one call.
    bytes out(in.size() + in.size() / 8 + 1024);
    s->next_in = ibuf.empty() ? nullptr : ibuf.data();
    s->avail_in = static_cast<uint32_t>(ibuf.size());
    s->next_out = out.data();
    s->avail_out = static_cast<uint32_t>(out.size());
    EXPECT_EQ(vexa_deflate_stateless(s.get()), DEFLATE_OK);
    // Cut to the bytes really written; otherwise the unused tail would enter both the checksum and
    // the length.
    out.resize(s->total_out);
    return out;
}

bytes with_dict(uint32_t level, const bytes &dict, const bytes &in)
{
    test_stream ts({level, WRAPPER_DEFLATE, 0, 0});
    // The dictionary has to be in place before the first input byte is compressed, as matches may
    // reach back into it from the start.
    EXPECT_EQ(vexa_deflate_set_dict(ts.get(), dict.data(), static_cast<uint32_t>(dict.size())), DEFLATE_OK);
    bytes out;
    deflate_sliced(ts.get(), in, {}, &out);
    return out;
}

bytes custom_tables(const bytes &sample, const bytes &in, bool subset)
{
    static vexa_huff_histogram hist;
    static vexa_hufftables tables;
    // Both objects are static and reused by every call, so counts from the previous input must be
    // cleared or they would shape the next tables.
    memset(&hist, 0, sizeof hist);
    vexa_update_histogram(sample.data(), static_cast<int>(sample.size()), &hist);
    if (subset)
        vexa_create_hufftables_subset(&tables, &hist);
    else
        vexa_create_hufftables(&tables, &hist);
    test_stream ts({0, WRAPPER_DEFLATE, 0, 0});
    // The stream is given the address of the tables, which stay valid through the compression
    // below because they are static.
    EXPECT_EQ(vexa_deflate_set_hufftables(ts.get(), &tables, HUFF_SET_CUSTOM), DEFLATE_OK);
    bytes out;
    deflate_sliced(ts.get(), in, {}, &out);
    return out;
}

// Every case, in a fixed order; each line is "name crc32 length".
std::vector<std::string> all_sums()
{
    std::vector<std::string> lines;
    // Each output is decoded before its sum is taken, so an update run checks the streams too.
    auto add = [&](const std::string &name, const bytes &out, uint16_t wrapper, const bytes &in) {
        check_decodes(name, out, wrapper, in);
        lines.push_back(sum_line(name, out));
    };
    // Dictionary streams need the same dictionary to decode, hence a separate check; the
    // comparison runs only if decoding succeeded.
    auto add_dict = [&](const std::string &name, const bytes &out, const bytes &dict, const bytes &in) {
        bytes back;
        EXPECT_TRUE(zlib_decode_with_dict(out, dict, &back) && back == in) << name;
        lines.push_back(sum_line(name, out));
    };
    // Case names must be unique across all loops: the recorded lines go into a map, where a
    // repeated name would leave one entry and break the final size check.
    for (uint32_t level = 0; level <= 3; level++) {
        const std::string L = "L" + std::to_string(level) + "/";
        for (const auto &in : large_inputs()) {
            for (uint16_t w : {WRAPPER_DEFLATE, WRAPPER_GZIP, WRAPPER_ZLIB})
                add(L + "stream/" + wrapper_name(w) + "/" + in.name,
                    deflate_all({level, w, 0, 0}, in.data), w, in.data);
            add(L + "slices4099x1777/" + in.name,
                deflate_all({level, WRAPPER_GZIP, 0, 0}, in.data, {4099, 1777, false, 1}), WRAPPER_GZIP,
                in.data);
            add(L + "random-slices/" + in.name,
                deflate_all({level, WRAPPER_DEFLATE, 0, 0}, in.data, {70000, 70000, true, 7}), WRAPPER_DEFLATE,
                in.data);
            for (uint16_t flush : {FLUSH_SYNC, FLUSH_FULL}) {
                test_stream ts({level, WRAPPER_ZLIB, 0, 0});
                bytes out;
                // The flush mode goes to deflate_sliced with 10007-byte slices, so a 300000-byte
                // input is fed in 30 pieces.
                deflate_sliced(ts.get(), in.data, {10007, 1u << 30, false, 1}, &out, flush);
                add(L + (flush == FLUSH_SYNC ? "sync/" : "full/") + in.name, out, WRAPPER_ZLIB, in.data);
            }
            for (uint16_t hb : {9, 12})
                add(L + "hist" + std::to_string(hb) + "/" + in.name,
                    deflate_all({level, WRAPPER_DEFLATE, hb, 0}, in.data), WRAPPER_DEFLATE, in.data);
            if (level > 0)
                add(L + "minbuf/" + in.name,
                    deflate_all({level, WRAPPER_DEFLATE, 0, min_level_buf_size(level)}, in.data), WRAPPER_DEFLATE,
                    in.data);
            for (uint16_t w : {WRAPPER_DEFLATE, WRAPPER_GZIP})
                add(L + "oneshot/" + wrapper_name(w) + "/" + in.name, oneshot(level, w, in.data), w, in.data);
            // 40000 bytes is more than deflate's 32768-byte window, so only the end of the
            // dictionary can be reached by matches. The remaining bytes are the input proper.
            const bytes dict(in.data.begin(), in.data.begin() + 40000);
            const bytes rest(in.data.begin() + 40000, in.data.end());
            add_dict(L + "dict/" + in.name, with_dict(level, dict, rest), dict, rest);
        }
        for (const auto &in : small_inputs()) {
            for (uint16_t w : {WRAPPER_DEFLATE, WRAPPER_GZIP})
                add(L + "stream/" + wrapper_name(w) + "/" + in.name,
                    deflate_all({level, w, 0, 0}, in.data), w, in.data);
            add(L + "oneshot/" + in.name, oneshot(level, WRAPPER_ZLIB, in.data), WRAPPER_ZLIB, in.data);
            // One byte per call makes the number of calls grow with the size, so the inputs from
            // 65535 bytes up are left out.
            if (in.data.size() <= 4096)
                add(L + "bytewise/" + in.name,
                    deflate_all({level, WRAPPER_GZIP, 0, 0}, in.data, {1, 1, false, 1}), WRAPPER_GZIP, in.data);
        }
    }
    // Tables from a sample of the data itself, so the subset set codes every literal.
    for (const auto &in : large_inputs()) {
        add("L0/custom/" + in.name, custom_tables(in.data, in.data, false), WRAPPER_DEFLATE, in.data);
        add("L0/custom-subset/" + in.name, custom_tables(in.data, in.data, true), WRAPPER_DEFLATE, in.data);
    }
    return lines;
}

} // namespace

TEST(GoldenSums, OutputBytesAreUnchanged)
{
    const std::string path = std::string(TARVO_TEST_SOURCE_DIR) + "/golden_sums.txt";
    const std::vector<std::string> now = all_sums();
    // Only the presence of the variable counts: an empty value or 0 also rewrites the file. The
    // skip then ends the test before any comparison.
    if (getenv("TARVO_GOLDEN_UPDATE")) {
        std::ofstream f(path);
        for (const auto &l : now)
            f << l << "\n";
        GTEST_SKIP() << "wrote " << now.size() << " sums to " << path;
    }
    std::ifstream f(path);
    ASSERT_TRUE(f) << "missing " << path;
    std::map<std::string, std::string> want;
    std::string line;
    // Keyed by the text before the first space, with the whole line as value:
    // "L1/stream/gzip/text" finds its line whatever checksum and length follow.
    while (std::getline(f, line))
        want[line.substr(0, line.find(' '))] = line;
    size_t differ = 0;
    for (const auto &l : now) {
        const auto it = want.find(l.substr(0, l.find(' ')));
        if (it == want.end()) {
            ADD_FAILURE() << "no golden sum for: " << l;
            differ++;
        } else if (it->second != l) {
            // Every difference is counted, but changed lines are printed only while the count is
            // at most 40, so a broad change does not flood the log.
            if (++differ <= 40)
                ADD_FAILURE() << "changed: " << it->second << " -> " << l;
        }
    }
    EXPECT_EQ(differ, 0u) << "cases whose output bytes changed";
    // The loop above looks up only cases made now, so a recorded line whose case is gone shows up
    // just in this count.
    EXPECT_EQ(now.size(), want.size()) << "golden_sums.txt holds cases this test no longer makes";
}
