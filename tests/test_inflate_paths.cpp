// SPDX-License-Identifier: MIT
// test_inflate_paths.cpp - the fast decode loop against its careful twin.
//
// The fast loop, in its processor-specific and its portable form, and the
// careful loop run over the same streams with the same slicing, and after every
// call the results, the output and every record field a caller or the next
// call can see must be equal: decoded bytes, counters, input position, bit
// buffer, state, overflow and check value. The streams cover zlib's and our
// own encoders, crafted matches at distances 1-20 across the fast loop's
// limits, output windows of 258-300 bytes and input windows of 8-32 bytes,
// and mutated (hostile) input. Exactly sized heap buffers let the sanitizer
// build catch any read or write past the caller's buffers.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "inflate_private_tables.h"
#include "tarvo_inflate.h"
#include "test_inflate_util.h"

namespace {

// What one call leaves behind, as far as anyone outside can tell.
struct call_trace {
    int ret;
    size_t in_pos;
    uint32_t avail_in, avail_out, total_out, crc;
    uint64_t read_in;
    int32_t read_in_length;
    int block_state;
    int32_t overflow_lits, overflow_len, copy_len, copy_dist, tmp_valid, tmp_processed;
    bool operator==(const call_trace &) const = default;
};

std::ostream &operator<<(std::ostream &os, const call_trace &t)
{
    return os << "ret " << t.ret << " in " << t.in_pos << "/" << t.avail_in << " out " << t.avail_out << " total "
              << t.total_out << " crc " << t.crc << " bits " << t.read_in << "/" << t.read_in_length << " state "
              << t.block_state << " overflow " << t.overflow_lits << "/" << t.overflow_len << " copy " << t.copy_len
              << "/" << t.copy_dist << " tmp " << t.tmp_valid << "/" << t.tmp_processed;
}

call_trace trace_of(const inflate_state &st, int ret, const uint8_t *in_start)
{
    return {ret,
            static_cast<size_t>(st.next_in - in_start),
            st.avail_in,
            st.avail_out,
            st.total_out,
            st.crc,
            st.read_in,
            st.read_in_length,
            static_cast<int>(st.block_state),
            st.write_overflow_lits,
            st.write_overflow_len,
            st.copy_overflow_length,
            st.copy_overflow_distance,
            st.tmp_out_valid,
            st.tmp_out_processed};
}

// The decode loops a run uses: the fast loop in the form chosen for this
// processor or in its portable form (each with the careful loop for the
// rest), or the careful loop alone.
using decode_loops = const decode_fast_loops *;
const kernel_table portable_kernels = kernels_for(CPU_PORTABLE);
const decode_loops FAST = kernels().decode_fast;
const decode_loops FAST_PORTABLE = portable_kernels.decode_fast;
// The BMI2 form without AVX2 (its loop of long calls and table build are
// another compilation), where the processor has BMI2; else the fast form.
const decode_loops FAST_BMI2 = cpu_has(CPU_SSE42_BMI2) ? kernels_for(CPU_SSE42_BMI2).decode_fast : FAST;
const decode_loops CAREFUL = nullptr;

struct run_record {
    std::vector<call_trace> calls;
    bytes out;
};

// Input and output windows per call: [lo, hi] bytes, drawn from rng.
struct windows {
    size_t in_lo, in_hi, out_lo, out_hi;
};

// vexa_inflate's loop on the chosen path. Each call gets freshly allocated,
// exactly sized input and output copies, so an access past either is caught
// under AddressSanitizer.
run_record run_stateful(const bytes &in, uint32_t crc_flag, uint32_t hist_bits, decode_loops path, windows w,
                        uint64_t seed, size_t out_limit = size_t{1} << 24, const bytes *dict = nullptr)
{
    run_record r;
    auto st = new_inflate(crc_flag);
    st->hist_bits = hist_bits;
    if (dict != nullptr) {
        EXPECT_EQ(vexa_inflate_set_dict(st.get(), dict->data(), static_cast<uint32_t>(dict->size())), INFLATE_OK);
    }
    test_rng rng(seed);
    size_t pos = 0;
    for (int idle = 0; idle < 8 && r.calls.size() < 200000 && r.out.size() < out_limit;) {
        const size_t nin = std::min(in.size() - pos, static_cast<size_t>(rng.range(w.in_lo, w.in_hi)));
        const size_t nout = static_cast<size_t>(rng.range(w.out_lo, w.out_hi));
        std::unique_ptr<uint8_t[]> ibuf(new uint8_t[nin + 1]);
        std::unique_ptr<uint8_t[]> obuf(new uint8_t[nout + 1]);
        if (nin != 0)
            std::memcpy(ibuf.get(), in.data() + pos, nin);
        st->next_in = ibuf.get();
        st->avail_in = static_cast<uint32_t>(nin);
        st->next_out = obuf.get();
        st->avail_out = static_cast<uint32_t>(nout);
        const int ret = inflate_stateful(st.get(), path);
        const size_t used = nin - st->avail_in;
        const size_t made = nout - st->avail_out;
        r.calls.push_back(trace_of(*st, ret, ibuf.get()));
        r.out.insert(r.out.end(), obuf.get(), obuf.get() + made);
        pos += used;
        if (ret < 0 || ret == INFLATE_DICT_NEEDED || st->block_state == VEXA_BLOCK_FINISH)
            break;
        idle = used == 0 && made == 0 ? idle + 1 : 0;
    }
    return r;
}

// vexa_inflate_stateless on the chosen path, into an exactly sized buffer.
run_record run_stateless(const bytes &in, uint32_t crc_flag, decode_loops path, size_t out_size)
{
    run_record r;
    auto st = new_inflate(crc_flag);
    std::unique_ptr<uint8_t[]> ibuf(new uint8_t[in.size() + 1]);
    std::unique_ptr<uint8_t[]> obuf(new uint8_t[out_size + 1]);
    if (!in.empty())
        std::memcpy(ibuf.get(), in.data(), in.size());
    st->next_in = ibuf.get();
    st->avail_in = static_cast<uint32_t>(in.size());
    st->next_out = obuf.get();
    st->avail_out = static_cast<uint32_t>(out_size);
    const int ret = inflate_stateless(st.get(), path);
    r.calls.push_back(trace_of(*st, ret, ibuf.get()));
    r.out.assign(obuf.get(), st->next_out);
    return r;
}

// The fast paths (processor-specific where there is one, and portable)
// against the careful one over the same stream and windows; returns the
// fast run.
run_record expect_paths_agree(const bytes &in, uint32_t crc_flag, windows w, uint64_t seed,
                              const std::string &what, uint32_t hist_bits = 0, const bytes *dict = nullptr)
{
    const size_t out_limit = size_t{1} << 24;
    const run_record careful = run_stateful(in, crc_flag, hist_bits, CAREFUL, w, seed, out_limit, dict);
    run_record fast;
    const std::pair<const char *, decode_loops> paths[] = {{"fast", FAST}, {"portable", FAST_PORTABLE}, {"bmi2", FAST_BMI2}};
    for (size_t p = 0; p < std::size(paths); p++) {
        const auto &[name, path] = paths[p];
        if (p == 2 && FAST_BMI2 == FAST)
            continue;
        const run_record r = run_stateful(in, crc_flag, hist_bits, path, w, seed, out_limit, dict);
        EXPECT_EQ(r.out, careful.out) << what << " " << name;
        EXPECT_EQ(r.calls.size(), careful.calls.size()) << what << " " << name;
        for (size_t i = 0; i < std::min(r.calls.size(), careful.calls.size()); i++)
            if (!(r.calls[i] == careful.calls[i])) {
                ADD_FAILURE() << what << ": call " << i << "\n " << name << " " << r.calls[i] << "\n careful "
                              << careful.calls[i];
                break;
            }
        if (p == 0)
            fast = r;
    }
    return fast;
}

void expect_stateless_agree(const bytes &in, uint32_t crc_flag, size_t out_size, const std::string &what)
{
    const run_record careful = run_stateless(in, crc_flag, CAREFUL, out_size);
    for (decode_loops path : {FAST, FAST_PORTABLE, FAST_BMI2}) {
        const run_record r = run_stateless(in, crc_flag, path, out_size);
        EXPECT_EQ(r.out, careful.out) << what;
        EXPECT_EQ(r.calls[0], careful.calls[0]) << what;
    }
}

bytes tarvo_encode(const bytes &data, uint32_t level, uint16_t wrapper)
{
    static const uint32_t level_buf_size[4] = {0, 282624, 331776, 348160};
    auto zs = std::make_unique<vexa_zstream>();
    std::vector<uint8_t> level_buf(level_buf_size[level]);
    vexa_deflate_stateless_init(zs.get());
    zs->level = level;
    zs->level_buf = level != 0 ? level_buf.data() : nullptr;
    zs->level_buf_size = level_buf_size[level];
    zs->gzip_flag = wrapper;
    bytes z(data.size() + data.size() / 8 + 1024);
    zs->next_in = const_cast<uint8_t *>(data.data());
    zs->avail_in = static_cast<uint32_t>(data.size());
    zs->next_out = z.data();
    zs->avail_out = static_cast<uint32_t>(z.size());
    if (vexa_deflate_stateless(zs.get()) != DEFLATE_OK)
        return {};
    z.resize(zs->total_out);
    return z;
}

// Matches at distances 1-20 (and a few long ones) of lengths around the
// chunk sizes and up to 258, each behind a few literals, in a fixed-code
// block; the expected output is built by a byte-by-byte copy.
bytes crafted_matches(bytes *expected)
{
    bit_writer w;
    w.put(1, 1);
    w.put(1, 2);
    bytes &x = *expected;
    x.clear();
    test_rng rng(4242);
    auto lit = [&](uint8_t c) {
        put_fixed_lit(w, c);
        x.push_back(c);
    };
    for (int i = 0; i < 40; i++)
        lit(static_cast<uint8_t>(rng.range('a', 'z')));
    const uint32_t lengths[] = {3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 255, 256, 257, 258};
    for (int round = 0; round < 3; round++)
        for (uint32_t dist = 1; dist <= 24; dist++)
            for (uint32_t len : lengths) {
                for (uint64_t k = rng.range(0, 3); k--;)
                    lit(static_cast<uint8_t>(rng.range(0, 255)));
                const uint32_t d = dist <= 20 ? dist : static_cast<uint32_t>(rng.range(21, std::min<size_t>(x.size(), 32768)));
                put_fixed_match(w, len, d);
                for (uint32_t i = 0; i < len; i++)
                    x.push_back(x[x.size() - d]);
            }
    put_fixed_lit(w, 256);
    return w.finish();
}

// The widest groups the fast loop meets, 48 bits each: a 15-bit length code
// with 5 extra bits and a 15-bit distance code with 13 extra bits, in a
// dynamic block behind a fixed block that makes the history. The first
// `shift` history literals take 9 bits instead of 8, and the first `singles`
// zero lengths of the dynamic header are sent one by one, the rest in runs
// (code-length symbol 17), so that the header ends at another point between
// the header reader's refills and the block starts with another number of
// bits buffered (up to 64).
bytes widest_groups(uint32_t shift, uint32_t singles, bytes *expected)
{
    bit_writer w;
    bytes &x = *expected;
    x.clear();
    test_rng rng(77 + shift);
    w.put(0, 1);
    w.put(1, 2);
    for (uint32_t i = 0; i < 32768 + shift; i++) {
        const uint8_t c = i < shift ? 200 : static_cast<uint8_t>(rng.range('a', 'z'));
        put_fixed_lit(w, c);
        x.push_back(c);
    }
    put_fixed_lit(w, 256);

    // Literals of 8 and 12 bits, so that a decoder that looks at too few
    // bits after a group mostly takes one 12-bit literal for another.
    std::vector<uint8_t> lit(257 + 28, 0);
    for (uint32_t i = 0; i < 256; i++)
        lit[i] = i < 128 ? 8 : 12;
    lit[256] = 9;
    lit[284] = 15; // lengths 227-258, 5 extra bits
    std::vector<uint8_t> dist(30, 0);
    dist[0] = 1;
    dist[29] = 15; // distances 24577-32768, 13 extra bits
    // Code-length code: 8 and 12 -> 2 bits, 0 -> 3, 1, 9, 15 and 17 -> 4.
    uint8_t cl_len[19] = {};
    cl_len[8] = 2;
    cl_len[12] = 2;
    cl_len[0] = 3;
    cl_len[1] = 4;
    cl_len[9] = 4;
    cl_len[15] = 4;
    cl_len[17] = 4;
    const std::vector<uint32_t> cl = msb_codes(std::vector<uint8_t>(cl_len, cl_len + 19));
    w.put(1, 1);
    w.put(2, 2);
    w.put(lit.size() - 257, 5);
    w.put(dist.size() - 1, 5);
    w.put(15, 4);
    for (uint8_t s : tcl_order)
        w.put(cl_len[s], 3);
    std::vector<uint8_t> all(lit);
    all.insert(all.end(), dist.begin(), dist.end());
    uint32_t zeros_seen = 0;
    for (size_t i = 0; i < all.size();) {
        size_t run = 0;
        while (i + run < all.size() && all[i + run] == 0 && run < 10)
            run++;
        if (all[i] == 0 && zeros_seen >= singles && run >= 3) {
            w.put_code(cl[17], cl_len[17]);
            w.put(run - 3, 3);
            i += run;
            zeros_seen += static_cast<uint32_t>(run);
            continue;
        }
        zeros_seen += all[i] == 0;
        w.put_code(cl[all[i]], cl_len[all[i]]);
        i++;
    }

    const std::vector<uint32_t> lc = msb_codes(lit), dc = msb_codes(dist);
    for (int g = 0; g < 200; g++) {
        for (uint64_t k = g == 0 ? 0 : rng.range(0, 2); k--;) {
            const uint8_t c = static_cast<uint8_t>(rng.range(0, 255));
            w.put_code(lc[c], lit[c]);
            x.push_back(c);
        }
        const uint32_t len = 227 + static_cast<uint32_t>(rng.range(0, 30));
        const uint32_t d = 24577 + static_cast<uint32_t>(rng.range(0, 8191));
        w.put_code(lc[284], 15);
        w.put(len - 227, 5);
        w.put_code(dc[29], 15);
        w.put(d - 24577, 13);
        for (uint32_t i = 0; i < len; i++)
            x.push_back(x[x.size() - d]);
    }
    w.put_code(lc[256], 9);
    return w.finish();
}

struct sample {
    std::string name;
    bytes z;
    uint32_t crc_flag;
    bytes plain;
};

// Many short blocks of every kind, as degenerate streams have them: runs of
// empty fixed-code and empty stored blocks (which the fast paths pass over
// without the block loop), fixed-code blocks of a few symbols (which the
// fast loop decodes one after another with the prebuilt tables), stored
// blocks of a few bytes, tiny dynamic blocks, and an empty stored block
// right before the last block.
bytes short_blocks(bytes *expected)
{
    bit_writer w;
    bytes &x = *expected;
    x.clear();
    test_rng rng(5150);
    auto empty_fixed = [&] {
        w.put(0, 1);
        w.put(1, 2);
        put_fixed_lit(w, 256);
    };
    auto empty_stored = [&] {
        w.put(0, 3);
        w.align();
        w.put(0, 16);
        w.put(0xFFFF, 16);
    };
    std::vector<uint8_t> lit(257, 0), dist(1, 1);
    for (int c = 'a'; c <= 'g'; c++)
        lit[c] = 3;
    lit[256] = 3;
    const std::vector<uint32_t> lc = msb_codes(lit);
    for (int round = 0; round < 400; round++) {
        switch (rng.range(0, 4)) {
        case 0:
            for (uint64_t k = rng.range(1, 40); k--;)
                empty_fixed();
            break;
        case 1:
            for (uint64_t k = rng.range(1, 40); k--;)
                empty_stored();
            break;
        case 2:
            for (uint64_t k = rng.range(1, 30); k--;) {
                w.put(0, 1);
                w.put(1, 2);
                for (uint64_t n = rng.range(0, 3); n--;) {
                    const uint8_t c = static_cast<uint8_t>(rng.range(0, 255));
                    put_fixed_lit(w, c);
                    x.push_back(c);
                }
                if (x.size() > 10 && rng.range(0, 1)) {
                    const uint32_t len = static_cast<uint32_t>(rng.range(3, 40));
                    const uint32_t d = static_cast<uint32_t>(rng.range(1, 10));
                    put_fixed_match(w, len, d);
                    for (uint32_t i = 0; i < len; i++)
                        x.push_back(x[x.size() - d]);
                }
                put_fixed_lit(w, 256);
            }
            break;
        case 3: {
            w.put(0, 3);
            w.align();
            const uint32_t n = static_cast<uint32_t>(rng.range(1, 5));
            w.put(n, 16);
            w.put(n ^ 0xFFFF, 16);
            for (uint32_t i = 0; i < n; i++) {
                const uint8_t c = static_cast<uint8_t>(rng.range(0, 255));
                w.put(c, 8);
                x.push_back(c);
            }
            break;
        }
        default:
            put_dynamic_header(w, false, lit, dist);
            for (uint64_t n = rng.range(0, 6); n--;) {
                const uint8_t c = static_cast<uint8_t>(rng.range('a', 'g'));
                w.put_code(lc[c], 3);
                x.push_back(c);
            }
            w.put_code(lc[256], 3);
        }
    }
    empty_stored();
    w.put(1, 1);
    w.put(1, 2);
    put_fixed_lit(w, 'z');
    x.push_back('z');
    put_fixed_lit(w, 256);
    return w.finish();
}

// zlib -6 with a sync flush after each of the given lengths in turn (then
// the rest): long blocks next to short ones, so that a long call meets a
// short block right after a long one, which it starts in the loop with
// tables of its own, and a long block after short ones.
bytes zlib_flushed(const bytes &in, std::initializer_list<size_t> lengths)
{
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    bytes out(deflateBound(&zs, in.size()) + 64 * lengths.size() + 64);
    zs.next_in = const_cast<Bytef *>(in.data());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    size_t at = 0;
    for (size_t n : lengths) {
        zs.avail_in = static_cast<uInt>(std::min(n, in.size() - at));
        at += zs.avail_in;
        deflate(&zs, Z_SYNC_FLUSH);
    }
    zs.avail_in = static_cast<uInt>(in.size() - at);
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::vector<sample> samples()
{
    std::vector<sample> v;
    const bytes text = text_bytes(120000, 21), bin = binary_bytes(80000, 22), rnd = random_bytes(20000, 23);
    bytes runs;
    test_rng rng(24);
    while (runs.size() < 60000)
        runs.insert(runs.end(), rng.range(1, 300), static_cast<uint8_t>(rng.range(0, 2)));
    // Stretches of random bytes (long runs of literals) between text: the
    // loop of long calls hands the former to its form with a branch on
    // literals and takes the latter back, inside one block.
    bytes mixed;
    for (int i = 0; mixed.size() < 150000; i++) {
        const bytes part = i % 2 ? text_bytes(rng.range(2000, 9000), 25 + i) : random_bytes(rng.range(2000, 9000), 25 + i);
        mixed.insert(mixed.end(), part.begin(), part.end());
    }
    const std::pair<const char *, const bytes *> inputs[] = {
        {"text", &text}, {"binary", &bin}, {"random", &rnd}, {"runs", &runs}, {"mixed", &mixed}};
    for (const auto &[name, data] : inputs) {
        for (int level : {1, 6, 9})
            v.push_back({std::string(name) + " zlib -" + std::to_string(level), zlib_encode(*data, level, 31),
                         WRAPPER_GZIP, *data});
        v.push_back({std::string(name) + " zlib fixed", zlib_encode(*data, 6, -15, Z_FIXED), WRAPPER_DEFLATE, *data});
        for (uint32_t level = 0; level <= 3; level++) {
            bytes z = tarvo_encode(*data, level, WRAPPER_ZLIB);
            if (!z.empty())
                v.push_back({std::string(name) + " tarvo -" + std::to_string(level), z, WRAPPER_ZLIB, *data});
        }
    }
    v.push_back({"text zlib -6, flushed",
                 zlib_flushed(text, {30000, 600, 20000, 900, 300, 5000, 1500, 4100, 700, 25000, 2000}), WRAPPER_GZIP,
                 text});
    bytes expected;
    bytes crafted = crafted_matches(&expected);
    v.push_back({"crafted matches", crafted, WRAPPER_DEFLATE, expected});
    const bytes shorts = short_blocks(&expected);
    v.push_back({"short blocks", shorts, WRAPPER_DEFLATE, expected});
    return v;
}

} // namespace

// ---- whole streams ----

TEST(InflatePaths, SameResultsOnEveryStream)
{
    const windows cases[] = {
        {size_t{1} << 20, size_t{1} << 20, size_t{1} << 20, size_t{1} << 20}, // the tool's buffers
        {1, 64, 1, 64},                                                         // careful loop only
        {8, 32, 258, 300},                                                      // around the fast loop's limits
        {8, 32, 20000, 70000},
        {5000, 20000, 258, 300},
        {1, 40000, 1, 70000},
        {4094, 4098, 16382, 16386}, // around the fast loop's limits for its distance table
        {4096, 40000, 16384, 70000}, // long calls only: the loop with tables of its own, cut anywhere
    };
    const uint64_t seed = 9001;
    std::printf("slicing seed %llu\n", static_cast<unsigned long long>(seed));
    for (const sample &s : samples()) {
        for (size_t c = 0; c < std::size(cases); c++) {
            const run_record r = expect_paths_agree(s.z, s.crc_flag, cases[c], seed + c, s.name);
            ASSERT_EQ(r.out, s.plain) << s.name << " windows " << c;
            ASSERT_EQ(r.calls.back().block_state, VEXA_BLOCK_FINISH) << s.name << " windows " << c;
            ASSERT_EQ(r.calls.back().ret, INFLATE_OK) << s.name << " windows " << c;
        }
        for (size_t extra : {0, 1, 15, 16, 300})
            expect_stateless_agree(s.z, s.crc_flag, s.plain.size() + extra, s.name + " one-shot");
        expect_stateless_agree(s.z, s.crc_flag, s.plain.size() / 2, s.name + " one-shot, output short");
        bytes cut(s.z.begin(), s.z.begin() + static_cast<long>(s.z.size() * 2 / 3));
        expect_stateless_agree(cut, s.crc_flag, s.plain.size(), s.name + " one-shot, input short");
    }
}

TEST(InflatePaths, CraftedMatchesDecodeExactly)
{
    // Every output window from 8 to 300 bytes, so each match meets the
    // fast loop's output limit, and the end of the output in its near-end
    // form, at another offset.
    bytes expected;
    const bytes z = crafted_matches(&expected);
    for (size_t out = 8; out <= 300; out++) {
        const run_record r = expect_paths_agree(z, WRAPPER_DEFLATE, {8, 32, out, out}, out, "crafted");
        ASSERT_EQ(r.out, expected) << "output window " << out;
    }
    for (decode_loops path : {FAST, FAST_PORTABLE}) {
        const run_record one = run_stateless(z, WRAPPER_DEFLATE, path, expected.size());
        ASSERT_EQ(one.calls[0].ret, INFLATE_OK);
        ASSERT_EQ(one.out, expected);
    }
}

TEST(InflatePaths, WidestGroupsWhereverTheHeaderEnds)
{
    // The fast loop decodes a group's successor from the bits left before
    // its refill; with 48-bit groups that holds only if the block started
    // with a full buffer of stream bits, whatever the header left.
    for (uint32_t singles = 0; singles < 40; singles++)
        for (uint32_t shift = 0; shift < 8; shift++) {
            bytes expected;
            const bytes z = widest_groups(shift, singles, &expected);
            const std::string what = "singles " + std::to_string(singles) + " shift " + std::to_string(shift);
            for (decode_loops path : {FAST, FAST_PORTABLE}) {
                const run_record one = run_stateless(z, WRAPPER_DEFLATE, path, expected.size());
                ASSERT_EQ(one.calls[0].ret, INFLATE_OK) << what;
                ASSERT_EQ(one.out, expected) << what;
            }
            const run_record r = expect_paths_agree(z, WRAPPER_DEFLATE, {8, 64, 258, 600}, shift, what);
            ASSERT_EQ(r.out, expected) << what;
        }
}

TEST(InflatePaths, WritesStayInsideTheCallersSpace)
{
    // The fast loop writes whole chunks past the end of a group; none may
    // land past avail_out. Canaries behind the caller's space must survive.
    const bytes data = text_bytes(50000, 31);
    const bytes z = zlib_encode(data, 6, -15);
    // Every room up to 400 bytes: the near-end form of the loop meets the
    // end with each kind of group.
    std::vector<size_t> rooms;
    for (size_t room = 0; room <= 400; room++)
        rooms.push_back(room);
    for (size_t room : {size_t{4096}, data.size(), data.size() + 1})
        rooms.push_back(room);
    for (size_t room : rooms) {
        auto st = new_inflate(WRAPPER_DEFLATE);
        bytes buf(room + 64, 0xA5);
        st->next_in = const_cast<uint8_t *>(z.data());
        st->avail_in = static_cast<uint32_t>(z.size());
        st->next_out = buf.data();
        st->avail_out = static_cast<uint32_t>(room);
        vexa_inflate_stateless(st.get());
        for (size_t i = room; i < buf.size(); i++)
            ASSERT_EQ(buf[i], 0xA5) << "room " << room << " byte " << i;
        const size_t n = std::min(room, data.size());
        ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<long>(n), data.begin())) << room;
    }
}

TEST(InflatePaths, LargeOutputIsCheckedInSteps)
{
    // Output beyond a step in one call is decoded and checked in steps; a
    // step's end may fall inside a group, a match or a stored block, and
    // what did not fit must go out as if there were no step. Rooms around
    // the step size and its margin, and short ones that really end the
    // output, on coded and stored blocks, one-shot and streaming.
    const size_t step = INFLATE_CHECK_STEP;
    const bytes data = text_bytes(2 * step + 200000, 51);
    const struct {
        const char *name;
        bytes z;
        uint32_t crc_flag;
    } streams[] = {
        {"zlib -6", zlib_encode(data, 6, 31), WRAPPER_GZIP},
        {"zlib stored", zlib_encode(data, 0, 31), WRAPPER_GZIP},
        {"tarvo -0", tarvo_encode(data, 0, WRAPPER_ZLIB), WRAPPER_ZLIB},
        {"tarvo -2", tarvo_encode(data, 2, WRAPPER_GZIP), WRAPPER_GZIP},
    };
    const size_t rooms[] = {data.size(), data.size() + 1, data.size() + 777, step + 1, step + 100, step + 511,
                            step + 512,  step + 513,      2 * step + 600,    300001,   12345};
    for (const auto &st : streams) {
        ASSERT_FALSE(st.z.empty()) << st.name;
        const size_t big = size_t{1} << 20;
        // The tool's buffers; just over a step; several steps per call.
        const windows calls[] = {{big, big, big, big},
                                 {big, big, step + 100, step + 700},
                                 {big, 4 * big, 2 * step + 1, 3 * step},
                                 {4096, big, 1, big}};
        for (size_t c = 0; c < std::size(calls); c++) {
            const run_record r = expect_paths_agree(st.z, st.crc_flag, calls[c], 61 + c, st.name);
            ASSERT_EQ(r.out, data) << st.name << " windows " << c;
            ASSERT_EQ(r.calls.back().block_state, VEXA_BLOCK_FINISH) << st.name << " windows " << c;
            ASSERT_EQ(r.calls.back().ret, INFLATE_OK) << st.name << " windows " << c; // the trailer matched
        }
        for (size_t room : rooms) {
            const std::string what = std::string(st.name) + " room " + std::to_string(room);
            expect_stateless_agree(st.z, st.crc_flag, room, what);
            const run_record r = run_stateless(st.z, st.crc_flag, FAST, room);
            const call_trace &t = r.calls[0];
            if (room >= data.size()) {
                ASSERT_EQ(t.ret, INFLATE_OK) << what;
                ASSERT_EQ(r.out, data) << what;
                continue;
            }
            // Short output: the bytes delivered, then what waits in the
            // overflow fields, are the data's next bytes.
            ASSERT_EQ(t.ret, INFLATE_OUTPUT_FULL) << what;
            ASSERT_EQ(t.avail_out, 0u) << what;
            ASSERT_EQ(r.out.size(), room) << what;
            ASSERT_TRUE(std::equal(r.out.begin(), r.out.end(), data.begin())) << what;
            ASSERT_EQ(t.total_out, room) << what;
            uint32_t lits = static_cast<uint32_t>(t.overflow_lits);
            for (int32_t i = 0; i < t.overflow_len; i++, lits >>= 8)
                ASSERT_EQ(static_cast<uint8_t>(lits), data[room + static_cast<size_t>(i)]) << what;
            const size_t after = room + static_cast<size_t>(t.overflow_len);
            for (int32_t i = 0; i < t.copy_len; i++)
                ASSERT_EQ(data[after + static_cast<size_t>(i)],
                          data[after + static_cast<size_t>(i) - static_cast<size_t>(t.copy_dist)])
                    << what;
        }
    }
}

TEST(InflatePaths, DictionaryMatchesOnEveryPath)
{
    // With a preset dictionary the internal pass decodes from the record's
    // buffer, where matches reach into the dictionary and the loop of long
    // calls must test every distance against the start of it.
    const bytes dict = text_bytes(32768, 91);
    bytes data(dict.begin() + 1000, dict.begin() + 9000);
    const bytes more = text_bytes(150000, 92);
    data.insert(data.end(), more.begin(), more.end());
    const bytes z = zlib_encode(data, 6, -15, Z_DEFAULT_STRATEGY, dict);
    const size_t big = size_t{1} << 20;
    const windows cases[] = {{big, big, big, big}, {4096, 40000, 16384, 70000}, {8, 32, 258, 300}};
    for (size_t c = 0; c < std::size(cases); c++) {
        const run_record r = expect_paths_agree(z, WRAPPER_DEFLATE, cases[c], 95 + c, "dictionary", 0, &dict);
        ASSERT_EQ(r.out, data) << "windows " << c;
        ASSERT_EQ(r.calls.back().block_state, VEXA_BLOCK_FINISH) << "windows " << c;
    }
    // The same stream without the dictionary reaches before the history.
    const run_record bad = run_stateful(z, WRAPPER_DEFLATE, 0, FAST, cases[0], 95);
    EXPECT_EQ(bad.calls.back().ret, INFLATE_BAD_LOOKBACK);
    EXPECT_EQ(run_stateful(z, WRAPPER_DEFLATE, 0, CAREFUL, cases[0], 95).out, bad.out);
}

// ---- the tables of long calls ----

// What a record entry decodes to: up to three literals and then, maybe,
// a match length; anything else (a longer code, the end of block, no code)
// has no private entry.
struct decoded_entry {
    uint32_t bits, nlits, lits, length;
    bool operator==(const decoded_entry &) const = default;
};

bool decode_record_entry(uint32_t r, decoded_entry *d)
{
    if (r & LIT_LONG_FLAG)
        return false;
    const uint32_t n = (r >> LIT_SYM_COUNT_SHIFT) & 3, bits = r >> LIT_LEN_SHIFT;
    if (n == 0 || bits == 0)
        return false;
    // All but the last are literals of 8 bits; the last takes the rest.
    uint32_t syms[3] = {r & 0xFF, (r >> 8) & 0xFF, (r >> 16) & 0x1FF};
    syms[n - 1] = (r & 0x1FFFFFF) >> (8 * (n - 1));
    *d = {bits, 0, 0, 0};
    for (uint32_t i = 0; i < n; i++) {
        if (syms[i] < 256) {
            d->lits |= syms[i] << (8 * d->nlits++);
            continue;
        }
        if (i != n - 1 || syms[i] == 256 || syms[i] > 512)
            return false;
        d->length = syms[i] - 254;
    }
    return true;
}

decoded_entry decode_private_entry(uint32_t e)
{
    const uint32_t nlits = (e >> 6) & 3, payload = e >> 8;
    return {e & PRIVATE_USED_MASK, nlits, payload & ((1u << (8 * nlits)) - 1), payload >> (8 * nlits)};
}

// The tables of a stream's first block, read by the header reader.
bool first_block_tables(const bytes &raw, inflate_state *st)
{
    vexa_inflate_init(st);
    st->next_in = const_cast<uint8_t *>(raw.data());
    st->avail_in = static_cast<uint32_t>(raw.size());
    return read_header(st) == INFLATE_OK && st->block_state == VEXA_BLOCK_CODED;
}

TEST(InflatePaths, PrivateTablesMeanWhatTheRecordTablesMean)
{
    // Every first-level pattern of the fixed code, the default header and
    // dynamic codes of several shapes (short literal codes that pack three
    // to an entry, long ones, distances with second levels) decodes to the
    // same literals, length and bit count in both shapes, or is left to the
    // record's table; the table build's forms agree entry for entry.
    std::vector<std::pair<std::string, std::unique_ptr<inflate_state>>> sets;
    auto add = [&](const std::string &name, const inflate_huff_code_large &lit, const inflate_huff_code_small &dist) {
        auto st = std::make_unique<inflate_state>();
        st->lit_huff_code = lit;
        st->dist_huff_code = dist;
        sets.push_back({name, std::move(st)});
    };
    add("fixed", static_lit_huff_code, static_dist_huff_code);
    add("default header", pregen_lit_huff_code, pregen_dist_huff_code);
    bytes runs;
    test_rng rng(31);
    while (runs.size() < 40000)
        runs.insert(runs.end(), rng.range(1, 5), static_cast<uint8_t>(rng.range(0, 3)));
    const std::pair<const char *, bytes> inputs[] = {
        {"text", text_bytes(60000, 32)}, {"binary", binary_bytes(60000, 33)}, {"runs", runs}};
    for (const auto &[name, data] : inputs) {
        auto st = std::make_unique<inflate_state>();
        const bytes z = zlib_encode(data, 9, -15);
        ASSERT_TRUE(first_block_tables(z, st.get())) << name;
        sets.push_back({name, std::move(st)});
    }
    bytes expected;
    auto wide = std::make_unique<inflate_state>();
    ASSERT_TRUE(first_block_tables(widest_groups(0, 0, &expected), wide.get()));
    ASSERT_EQ(wide->block_state, VEXA_BLOCK_CODED);
    sets.push_back({"widest groups (fixed block first)", std::move(wide)});

    const kernel_table avx2 = kernels_for(CPU_AVX2);
    const bool have_avx2 = cpu_has(CPU_AVX2);
    const kernel_table avx512 = kernels_for(CPU_AVX512);
    const bool have_avx512 = cpu_has(CPU_AVX512);
    for (const auto &[name, st] : sets) {
        auto pt = std::make_unique<private_decode_tables>();
        build_private_tables_portable(pt.get(), &st->lit_huff_code, &st->dist_huff_code);
        uint32_t packed = 0;
        for (uint32_t i = 0; i < VEXA_INFLATE_LIT_SHORT; i++) {
            const uint32_t r = st->lit_huff_code.short_code_lookup[i], e = pt->lit(i), c = pt->lit_ctrl(i);
            decoded_entry want;
            if (!decode_record_entry(r, &want) || (want.nlits == 2 && want.length > 255)) {
                ASSERT_EQ(e & PRIVATE_USED_MASK, 0u) << name << " entry " << i;
                ASSERT_EQ(c, 0u) << name << " entry " << i;
                continue;
            }
            ASSERT_EQ(decode_private_entry(e), want) << name << " entry " << i;
            // The control: the bits taken, then the width of the lookup
            // after them (a distance after a match length).
            ASSERT_EQ(c, want.bits | (want.length != 0 ? SMALL_SHORT_BITS : LIT_SHORT_BITS) << 8)
                << name << " entry " << i;
            packed += want.nlits + (want.length != 0) > 1;
        }
        for (uint32_t i = 0; i < VEXA_INFLATE_DIST_SHORT; i++) {
            const uint16_t r = st->dist_huff_code.short_code_lookup[i];
            const uint32_t d = pt->dist(i), c = pt->dist_ctrl(i), l = r >> SMALL_LEN_SHIFT, sym = r & 0x1F;
            if ((r & SMALL_LONG_FLAG) != 0 || l == 0 || sym > 29) {
                ASSERT_EQ(d, 0u) << name << " distance entry " << i;
                ASSERT_EQ(c, 0u) << name << " distance entry " << i;
                continue;
            }
            const uint32_t extra = (r >> 5) & 0x1F;
            ASSERT_EQ(c, (l + extra) | LIT_SHORT_BITS << 8) << name << " distance entry " << i;
            ASSERT_EQ(d & 0xFF, l) << name << " distance entry " << i;
            ASSERT_EQ(d >> 8, rfc_lookup_table.dist_start[sym]) << name << " distance entry " << i;
        }
        if (name == "runs" || name == "fixed") {
            EXPECT_EQ(packed != 0, name == "runs") << name; // the short codes pack
        }
        const std::pair<bool, const kernel_table *> forms[] = {{have_avx2, &avx2}, {have_avx512, &avx512}};
        for (const auto &[have, k] : forms) {
            if (!have)
                continue;
            auto pv = std::make_unique<private_decode_tables>();
            std::memset(pv.get(), 0xA5, sizeof *pv); // every byte written
            k->decode_fast->build(pv.get(), &st->lit_huff_code, &st->dist_huff_code);
            EXPECT_EQ(std::memcmp(pv.get(), pt.get(), sizeof *pt), 0) << name << (k == &avx2 ? " (AVX2)" : " (AVX-512)");
        }
    }
    if (!have_avx512)
        GTEST_SKIP() << (have_avx2 ? "no AVX-512" : "no AVX2") << ": a vectorized table build is not compared";
}

// ---- hostile input ----

// ---- runs of tiny dynamic blocks ----

namespace {

// The codes a run of tiny dynamic blocks draws from: complete ones (which
// the fast paths may decode from their lengths, before any table exists)
// and others (whose tables are always built first).
struct tiny_code {
    const char *name;
    std::vector<uint8_t> lit, dist;
    bool zlib_accepts = true; // zlib takes only complete codes and a single 1-bit distance code
};

// Lengths b - 1 and b for the listed symbols, so that the code is complete.
std::vector<uint8_t> complete_code(size_t n, const std::vector<uint32_t> &syms)
{
    std::vector<uint8_t> lens(n, 0);
    uint32_t b = 1;
    while ((size_t{1} << b) < syms.size())
        b++;
    const size_t shorter = (size_t{1} << b) - syms.size();
    for (size_t i = 0; i < syms.size(); i++)
        lens[syms[i]] = static_cast<uint8_t>(i < shorter ? b - 1 : b);
    return lens;
}

std::vector<tiny_code> tiny_codes()
{
    std::vector<tiny_code> v;
    v.push_back({"one literal", complete_code(257, {'a', 256}), {1}});
    std::vector<uint32_t> syms;
    for (uint32_t c = 'a'; c < 'a' + 20; c++)
        syms.push_back(c);
    for (uint32_t l : {256u, 257u, 258u, 265u, 270u, 280u, 284u, 285u})
        syms.push_back(l);
    v.push_back({"literals and matches", complete_code(286, syms), complete_code(30, {0, 1, 3, 4, 9, 16, 25, 29})});
    v.push_back({"one distance code", complete_code(286, syms), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15}, false});
    std::vector<uint8_t> longest(286, 0); // 1 to 15 bits, the end of block and a length code at 15
    for (uint32_t i = 0; i < 14; i++)
        longest['a' + i] = static_cast<uint8_t>(i + 1);
    longest[256] = 15;
    longest[284] = 15;
    v.push_back({"15-bit codes", longest, complete_code(30, {0, 3})});
    std::vector<uint8_t> all(286, 8); // every symbol
    std::fill(all.begin() + 226, all.end(), 9);
    std::vector<uint8_t> all_dist(30, 5);
    all_dist[0] = all_dist[1] = 4;
    v.push_back({"every symbol", all, all_dist});
    std::vector<uint8_t> incomplete(257, 0);
    incomplete['a'] = incomplete['b'] = incomplete[256] = 2;
    v.push_back({"incomplete literal code", incomplete, {1}, false});
    v.push_back({"incomplete distance code", complete_code(286, syms), {2, 2, 0, 2}, false});
    return v;
}

// A dynamic block of code c with n random literals and matches (matches
// once 300 bytes are out) and its end of block; x receives what it decodes to.
void put_code_block(bit_writer &w, bool final, const tiny_code &c, uint64_t n, test_rng *rng, bytes *expected)
{
    bytes &x = *expected;
    put_dynamic_header(w, final, c.lit, c.dist);
    code_writer cw(w, c.lit, c.dist);
    std::vector<uint32_t> lits, lens, dists;
    for (uint32_t s = 0; s < 256; s++)
        if (c.lit[s] != 0)
            lits.push_back(s);
    for (uint32_t s = 257; s < c.lit.size(); s++)
        if (c.lit[s] != 0)
            lens.push_back(s);
    for (uint32_t d = 0; d < c.dist.size(); d++)
        if (c.dist[d] != 0)
            dists.push_back(d);
    for (uint64_t k = 0; k < n; k++) {
        if (!lens.empty() && !dists.empty() && x.size() > 300 && rng->range(0, 2) == 0) {
            const uint32_t lc = lens[rng->range(0, lens.size() - 1)];
            const uint32_t dc = dists[rng->range(0, dists.size() - 1)];
            const uint32_t len = tlen_base[lc - 257] + static_cast<uint32_t>(rng->range(0, (1u << tlen_extra[lc - 257]) - 1));
            const uint32_t dmax = std::min<uint32_t>(static_cast<uint32_t>(x.size()),
                                                     tdist_base[dc] + (1u << tdist_extra[dc]) - 1);
            if (tdist_base[dc] <= dmax && (lc != 284 || len != 258)) {
                const uint32_t d = static_cast<uint32_t>(rng->range(tdist_base[dc], dmax));
                cw.symbol(lc);
                w.put(len - tlen_base[lc - 257], tlen_extra[lc - 257]);
                w.put_code(cw.dist[dc], c.dist[dc]);
                w.put(d - tdist_base[dc], tdist_extra[dc]);
                for (uint32_t i = 0; i < len; i++)
                    x.push_back(x[x.size() - d]);
                continue;
            }
        }
        const uint32_t s = lits[rng->range(0, lits.size() - 1)];
        cw.symbol(s);
        x.push_back(static_cast<uint8_t>(s));
    }
    cw.symbol(256);
}

// A run of dynamic blocks from those codes, each with up to 20 symbols
// (the fast paths decode at most 16 before building the tables), now and
// then a longer block or a fixed-code one between them.
bytes tiny_dynamic_blocks(uint64_t seed, size_t blocks, bool only_zlib_codes, bytes *expected)
{
    std::vector<tiny_code> codes = tiny_codes();
    if (only_zlib_codes)
        std::erase_if(codes, [](const tiny_code &c) { return !c.zlib_accepts; });
    bit_writer w;
    bytes &x = *expected;
    x.clear();
    test_rng rng(seed);
    for (size_t b = 0; b < blocks; b++) {
        const bool final = b + 1 == blocks;
        if (rng.range(0, 15) == 0) {
            w.put(final ? 1 : 0, 1);
            w.put(1, 2);
            put_fixed_lit(w, 'z');
            x.push_back('z');
            put_fixed_lit(w, 256);
            continue;
        }
        const tiny_code &c = codes[rng.range(0, codes.size() - 1)];
        const uint64_t n = rng.range(0, 3) == 0 ? rng.range(17, 60) : rng.range(0, 20);
        put_code_block(w, final, c, n, &rng, &x);
    }
    return w.finish();
}

} // namespace

TEST(InflatePaths, TinyDynamicBlocksDecodeAsWithTheirTables)
{
    // The fast paths decode runs of tiny blocks from their code lengths;
    // the careful path builds every table. Both must leave every call as
    // the other does, whatever the slicing, down to a byte per call.
    const uint64_t seed = 2718;
    std::printf("tiny blocks seed %llu\n", static_cast<unsigned long long>(seed));
    const size_t big = size_t{1} << 20;
    const windows cases[] = {{big, big, big, big}, {1, 1, 1, 1}, {1, 64, 1, 64}, {8, 32, 258, 300}, {1, 2000, 1, 40}};
    for (uint64_t k = 0; k < 6; k++) {
        bytes expected;
        const bool only_zlib_codes = k % 2 == 0;
        const bytes z = tiny_dynamic_blocks(seed + k, 300, only_zlib_codes, &expected);
        const std::string what = "tiny blocks " + std::to_string(seed + k);
        bytes by_zlib;
        if (only_zlib_codes) {
            ASSERT_TRUE(zlib_decode(z, zwrap::raw, &by_zlib) && by_zlib == expected) << what;
        }
        for (size_t c = 0; c < std::size(cases); c++) {
            const run_record r = expect_paths_agree(z, WRAPPER_DEFLATE, cases[c], seed + k + c, what);
            ASSERT_EQ(r.out, expected) << what << " windows " << c;
            ASSERT_EQ(r.calls.back().block_state, VEXA_BLOCK_FINISH) << what << " windows " << c;
        }
        for (size_t extra : {0, 1, 300})
            expect_stateless_agree(z, WRAPPER_DEFLATE, expected.size() + extra, what + " one-shot");
        expect_stateless_agree(z, WRAPPER_DEFLATE, expected.size() / 2, what + " one-shot, output short");
        // A window too small for the longer distance codes turns their
        // blocks into errors, which both paths must report alike.
        expect_paths_agree(z, WRAPPER_DEFLATE, {big, big, big, big}, k, what + " hist_bits 3", 3);
        expect_paths_agree(z, WRAPPER_DEFLATE, {1, 16, 1, 16}, k, what + " hist_bits 3, sliced", 3);
        // Cut short, and with a damaged byte, at many places.
        test_rng rng(seed + k);
        for (int i = 0; i < 20; i++) {
            bytes m(z.begin(), z.begin() + static_cast<long>(rng.range(1, z.size() - 1)));
            expect_stateless_agree(m, WRAPPER_DEFLATE, expected.size(), what + " cut");
            m = z;
            m[rng.range(0, m.size() - 1)] ^= static_cast<uint8_t>(1u << rng.range(0, 7));
            expect_paths_agree(m, WRAPPER_DEFLATE, {big, big, big, big}, i, what + " damaged");
            expect_paths_agree(m, WRAPPER_DEFLATE, {1, 64, 1, 64}, i, what + " damaged, sliced");
            expect_stateless_agree(m, WRAPPER_DEFLATE, expected.size() + 300, what + " damaged one-shot");
        }
    }
}

namespace {

// A dynamic block whose code lengths are sent as the given code-length
// items (symbol, extra value), through a complete code-length code of 4
// and 5 bits; the body is literal/length symbols and (length, distance)
// pairs written with the canonical codes of the lengths the items give.
struct cl_item {
    uint32_t sym, extra;
};

bytes block_from_items(uint32_t hlit, uint32_t hdist, const std::vector<cl_item> &items,
                       const std::vector<uint8_t> &lit, const std::vector<uint8_t> &dist,
                       const std::vector<std::pair<uint32_t, uint32_t>> &body)
{
    std::vector<uint8_t> cl_len(19);
    for (uint32_t s = 0; s < 19; s++)
        cl_len[s] = s < 13 ? 4 : 5;
    const std::vector<uint32_t> cl = msb_codes(cl_len);
    bit_writer w;
    w.put(1, 1);
    w.put(2, 2);
    w.put(hlit, 5);
    w.put(hdist, 5);
    w.put(15, 4);
    for (uint8_t s : tcl_order)
        w.put(cl_len[s], 3);
    for (const cl_item &it : items) {
        w.put_code(cl[it.sym], cl_len[it.sym]);
        if (it.sym >= 16)
            w.put(it.extra, it.sym == 16 ? 2 : it.sym == 17 ? 3 : 7);
    }
    code_writer cw(w, lit, dist);
    for (const auto &[sym, d] : body) {
        if (sym <= 256)
            cw.symbol(sym);
        else
            cw.match(sym - 254, d); // sym stands for the length sym - 254
    }
    return w.finish();
}

} // namespace

TEST(InflatePaths, CodeLengthRepeatsAcrossTheTwoParts)
{
    // The header reader writes several lengths per step and counts both
    // parts in one pass; the repeats that straddle the literal/length and
    // distance parts, or run exactly to the end, must land as RFC 1951 says.
    struct header_case {
        const char *name;
        uint32_t hlit, hdist;
        std::vector<cl_item> items;
        std::vector<uint8_t> lit, dist; // what the items describe
        std::vector<std::pair<uint32_t, uint32_t>> body;
        const char *out;
    };
    std::vector<uint8_t> litA(267, 0), litB(258, 0), litC(257, 0), litD(257, 0);
    litA['a'] = litA['b'] = litA[256] = litA[257] = 2;
    litB['a'] = litB['b'] = litB[256] = litB[257] = 2;
    litC['a'] = litC[256] = 1;
    litD['a'] = litD[256] = 1;
    std::vector<uint8_t> distD(30, 0);
    distD[0] = 1;
    const header_case cases[] = {
        {"zero run 18 across the parts", 10, 5,
         {{18, 86}, {2, 0}, {2, 0}, {18, 127}, {18, 8}, {2, 0}, {2, 0}, {18, 0}, {1, 0}, {1, 0}, {0, 0}, {0, 0}},
         litA, {0, 0, 1, 1, 0, 0}, {{'a', 0}, {'b', 0}, {'a', 0}, {257, 3}, {256, 0}}, "abaaba"},
        {"16 repeats the last literal/length length into the distances", 1, 3,
         {{18, 86}, {2, 0}, {2, 0}, {18, 127}, {18, 8}, {2, 0}, {2, 0}, {16, 0}, {2, 0}},
         litB, {2, 2, 2, 2}, {{'a', 0}, {'b', 0}, {257, 2}, {256, 0}}, "ababa"},
        {"16 after a zero run repeats zeros", 0, 0,
         {{18, 86}, {1, 0}, {18, 127}, {17, 0}, {16, 3}, {16, 3}, {16, 2}, {1, 0}, {1, 0}},
         litC, {1}, {{'a', 0}, {'a', 0}, {256, 0}}, "aa"},
        {"18 ends exactly at the last distance length", 0, 29,
         {{18, 86}, {1, 0}, {18, 127}, {18, 9}, {1, 0}, {1, 0}, {18, 18}},
         litD, distD, {{'a', 0}, {256, 0}}, "a"},
    };
    for (const header_case &c : cases) {
        ASSERT_EQ(c.lit.size(), 257 + c.hlit) << c.name;
        ASSERT_EQ(c.dist.size(), 1 + c.hdist) << c.name;
        const bytes z = block_from_items(c.hlit, c.hdist, c.items, c.lit, c.dist, c.body);
        const bytes want(c.out, c.out + std::strlen(c.out));
        bytes by_zlib;
        ASSERT_TRUE(zlib_decode(z, zwrap::raw, &by_zlib)) << c.name;
        ASSERT_EQ(by_zlib, want) << c.name;
        for (const windows &w : {windows{1, 1, 1, 1}, windows{1 << 20, 1 << 20, 1 << 20, 1 << 20}}) {
            const run_record r = expect_paths_agree(z, WRAPPER_DEFLATE, w, 7, c.name);
            EXPECT_EQ(r.out, want) << c.name;
            EXPECT_EQ(r.calls.back().block_state, VEXA_BLOCK_FINISH) << c.name;
        }
        expect_stateless_agree(z, WRAPPER_DEFLATE, want.size(), c.name);
    }
}

TEST(InflatePaths, SameResultsOnMutatedStreams)
{
    const uint64_t seed = 4711;
    std::printf("mutation seed %llu\n", static_cast<unsigned long long>(seed));
    test_rng rng(seed);
    std::vector<std::pair<bytes, uint32_t>> base;
    const bytes text = text_bytes(30000, 41), bin = binary_bytes(20000, 42);
    for (int level : {1, 6})
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED})
            base.push_back({zlib_encode(level == 1 ? text : bin, level, 31, strategy), WRAPPER_GZIP});
    for (uint32_t level : {0u, 2u}) {
        bytes z = tarvo_encode(text, level, WRAPPER_DEFLATE);
        if (!z.empty())
            base.push_back({z, WRAPPER_DEFLATE});
    }
    for (int iter = 0; iter < 300; iter++) {
        const auto &[src, flag] = base[rng.range(0, base.size() - 1)];
        bytes m = src;
        if (rng.range(0, 1)) {
            for (uint64_t k = rng.range(1, 3); k--;)
                m[rng.range(0, m.size() - 1)] ^= static_cast<uint8_t>(1u << rng.range(0, 7));
        } else {
            for (size_t i = rng.range(0, m.size() - 1), e = std::min(m.size(), i + rng.range(1, 20)); i < e; i++)
                m[i] = static_cast<uint8_t>(rng.next());
        }
        const std::string what = "mutation " + std::to_string(iter);
        const uint32_t hist_bits = static_cast<uint32_t>(rng.range(0, 15));
        const size_t big = size_t{1} << 20;
        expect_paths_agree(m, flag, {big, big, big, big}, iter, what, hist_bits);
        expect_paths_agree(m, flag, {8, 32, 258, 300}, iter, what + " small windows", hist_bits);
        expect_stateless_agree(m, flag, 70000, what + " one-shot");
    }
}

// ---- small members ----

TEST(InflatePaths, SmallMembersAgreeWithTheCarefulLoop)
{
    // Short members have short last blocks, whose tables hold one symbol
    // per entry (or two), and most of their output goes through the loop's
    // near-end form: one-shot with exact, roomy and short output, cut and
    // corrupted, and streamed under slicing down to one byte.
    const uint64_t seed = 1603;
    std::printf("small members seed %llu\n", static_cast<unsigned long long>(seed));
    test_rng rng(seed);
    const bytes text = text_bytes(40000, 61), bin = binary_bytes(40000, 62);
    const size_t big = size_t{1} << 20;
    int n = 0;
    for (const bytes *src : {&text, &bin})
        for (size_t size : {37, 200, 1024, 2000, 4096}) {
            const size_t at = rng.range(0, src->size() - size);
            const bytes plain(src->begin() + static_cast<long>(at), src->begin() + static_cast<long>(at + size));
            const std::pair<std::string, bytes> members[] = {
                {"zlib -6", zlib_encode(plain, 6, 31)},
                {"zlib -1", zlib_encode(plain, 1, 31)},
                {"tarvo -1", tarvo_encode(plain, 1, WRAPPER_GZIP)},
                {"tarvo -2", tarvo_encode(plain, 2, WRAPPER_GZIP)},
            };
            for (const auto &[enc, z] : members) {
                ASSERT_FALSE(z.empty());
                const std::string what = enc + " " + std::to_string(size) + (src == &text ? " text" : " binary");
                for (size_t out : {size, size + 64, size - 1, size / 2})
                    expect_stateless_agree(z, WRAPPER_GZIP, out, what + " one-shot, room " + std::to_string(out));
                for (size_t cut : {z.size() - 1, z.size() - 9, z.size() * 2 / 3, z.size() / 3}) {
                    const bytes c(z.begin(), z.begin() + static_cast<long>(cut));
                    expect_stateless_agree(c, WRAPPER_GZIP, size + 64, what + " cut at " + std::to_string(cut));
                }
                for (int k = 0; k < 8; k++) {
                    bytes m = z;
                    m[rng.range(10, m.size() - 9)] ^= static_cast<uint8_t>(1u << rng.range(0, 7));
                    expect_stateless_agree(m, WRAPPER_GZIP, size + 64, what + " corrupt " + std::to_string(k));
                }
                // All input at once with short outputs: a short last block
                // stops inside and the next call resumes from the record.
                const windows cases[] = {{big, big, big, big}, {1, 4, 1, 4}, {1, 64, 1, 300}, {8, 40, 8, 600},
                                         {big, big, 1, 300}};
                for (const windows &w : cases) {
                    const run_record r = expect_paths_agree(z, WRAPPER_GZIP, w, seed + n++, what + " streamed");
                    ASSERT_EQ(r.out, plain) << what;
                }
            }
            // Raw members against a preset dictionary: matches reach into it.
            const bytes dict(src->begin() + static_cast<long>(at / 2), src->begin() + static_cast<long>(at / 2 + 3000));
            bytes joined(dict.begin() + 500, dict.begin() + 1500);
            joined.insert(joined.end(), plain.begin(), plain.end());
            const bytes z = zlib_encode(joined, 6, -15, Z_DEFAULT_STRATEGY, dict);
            for (const windows &w : {windows{big, big, big, big}, windows{1, 16, 1, 32}}) {
                const run_record r = expect_paths_agree(z, WRAPPER_DEFLATE, w, seed + n++, "dictionary", 0, &dict);
                ASSERT_EQ(r.out, joined) << "dictionary " << size;
            }
        }
}

TEST(InflatePaths, ShortLastBlocksWithLongCodes)
{
    // A short last block decodes with tables of the call's own, whose first
    // levels are shorter than the record's: literal/length codes of 11-15
    // bits (and lengths with extra bits up to 20) and distance codes of
    // 9-15 bits are in their second levels, and a code whose second level
    // would not fit there decodes with the record's tables instead. Every
    // path must leave every call alike.
    const uint64_t seed = 4099;
    std::printf("short last blocks seed %llu\n", static_cast<unsigned long long>(seed));
    std::vector<tiny_code> codes;
    for (const tiny_code &c : tiny_codes())
        if (c.zlib_accepts && c.lit.size() == 286)
            codes.push_back(c); // the 15-bit codes (a group of 1024 entries), 8-9 bits, ...
    // Many 11-15-bit codes over 59 symbols: 1070 second-level entries on a
    // 10-bit first level (312 on the record's 12 bits).
    const std::pair<uint32_t, uint8_t> wide[] = {
        {4, 9},    {13, 15},  {14, 6},   {15, 2},   {24, 9},   {31, 11},  {34, 14},  {37, 15},  {42, 14},  {48, 6},
        {49, 8},   {57, 15},  {60, 4},   {70, 11},  {79, 14},  {84, 13},  {89, 10},  {90, 15},  {93, 8},   {94, 9},
        {97, 15},  {98, 9},   {103, 2},  {105, 13}, {106, 8},  {109, 15}, {111, 9},  {113, 9},  {117, 8},  {119, 15},
        {121, 12}, {124, 5},  {129, 15}, {133, 6},  {142, 15}, {144, 4},  {165, 14}, {168, 14}, {172, 14}, {183, 8},
        {190, 15}, {194, 15}, {196, 8},  {197, 10}, {204, 15}, {210, 13}, {213, 15}, {218, 12}, {220, 2},  {245, 15},
        {253, 12}, {256, 9},  {259, 12}, {261, 11}, {262, 13}, {266, 15}, {269, 13}, {282, 15}, {283, 8}};
    tiny_code overflow{"second level over 1024", std::vector<uint8_t>(286, 0), complete_code(30, {0, 3, 7, 12})};
    for (const auto &[sym, len] : wide)
        overflow.lit[sym] = len;
    codes.push_back(overflow);
    // Distance codes of 1-15 bits: codes over 8 bits are in the second
    // level of the call's own distance table.
    tiny_code long_dist{"15-bit distance codes", codes[0].lit, std::vector<uint8_t>(30, 0)};
    for (uint32_t d = 0; d < 16; d++)
        long_dist.dist[d] = static_cast<uint8_t>(d < 15 ? d + 1 : 15);
    for (const tiny_code &c : tiny_codes())
        if (std::string(c.name) == "literals and matches")
            long_dist.lit = c.lit;
    codes.push_back(long_dist);
    const size_t big = size_t{1} << 20;
    const windows cases[] = {{big, big, big, big}, {big, big, 1, 300}, {1, 64, 1, 300}, {32, 80, 8, 600}};
    int n = 0;
    for (const tiny_code &c : codes)
        for (uint64_t symbols : {300, 900}) {
            test_rng rng(seed + n);
            bit_writer w;
            bytes expected;
            put_code_block(w, true, c, symbols, &rng, &expected);
            const bytes z = w.finish();
            const std::string what = std::string(c.name) + ", " + std::to_string(symbols) + " symbols";
            ASSERT_LE(z.size(), 2048u) << what; // short enough for one symbol per entry
            bytes by_zlib;
            ASSERT_TRUE(zlib_decode(z, zwrap::raw, &by_zlib) && by_zlib == expected) << what;
            for (size_t out : {expected.size(), expected.size() + 64, expected.size() - 1, expected.size() / 2})
                expect_stateless_agree(z, WRAPPER_DEFLATE, out, what + " one-shot, room " + std::to_string(out));
            for (const windows &win : cases) {
                const run_record r = expect_paths_agree(z, WRAPPER_DEFLATE, win, seed + n++, what);
                ASSERT_EQ(r.out, expected) << what;
            }
            // A window of 16 bytes refuses distance codes from 8 on: a
            // bits-needed entry in the call's own table, an error (or, cut
            // inside the code, the end of input) on every path alike.
            expect_paths_agree(z, WRAPPER_DEFLATE, {big, big, big, big}, seed + n++, what + " hist_bits 4", 4);
            expect_paths_agree(z, WRAPPER_DEFLATE, {1, 64, 1, 300}, seed + n++, what + " hist_bits 4, sliced", 4);
            for (int k = 0; k < 8; k++) {
                bytes m(z.begin(), z.begin() + static_cast<long>(rng.range(1, z.size() - 1)));
                expect_stateless_agree(m, WRAPPER_DEFLATE, expected.size(), what + " cut");
                m = z;
                m[rng.range(0, m.size() - 1)] ^= static_cast<uint8_t>(1u << rng.range(0, 7));
                expect_stateless_agree(m, WRAPPER_DEFLATE, expected.size() + 64, what + " damaged");
                expect_paths_agree(m, WRAPPER_DEFLATE, {big, big, 1, 300}, k, what + " damaged, sliced");
            }
        }

    // Length 258 also comes as code 284 with its five extra bits all set,
    // which zlib never writes: the call's own tables take a length code's
    // base and extra bits, the record's an expanded code per length, and
    // both give 258.
    {
        const std::vector<uint8_t> lit = complete_code(286, {'a', 'b', 256, 283, 284}), dist = complete_code(30, {0, 1});
        test_rng rng(seed);
        bit_writer w;
        put_dynamic_header(w, true, lit, dist);
        code_writer cw(w, lit, dist);
        bytes expected;
        for (int k = 0; k < 240; k++) {
            const uint32_t s = k % 12 == 11 ? 283 + static_cast<uint32_t>(rng.range(0, 1)) : 'a' + static_cast<uint32_t>(rng.range(0, 1));
            cw.symbol(s);
            if (s < 256) {
                expected.push_back(static_cast<uint8_t>(s));
                continue;
            }
            const uint32_t extra = s == 284 ? 31 : static_cast<uint32_t>(rng.range(0, 31));
            w.put(extra, 5);
            w.put_code(cw.dist[1], dist[1]); // distance 2
            for (uint32_t i = 0; i < (s == 284 ? 227u : 195u) + extra; i++)
                expected.push_back(expected[expected.size() - 2]);
        }
        cw.symbol(256);
        const bytes z = w.finish();
        const std::string what = "length 258 as code 284";
        for (size_t out : {expected.size(), expected.size() + 64, expected.size() - 1})
            expect_stateless_agree(z, WRAPPER_DEFLATE, out, what + ", room " + std::to_string(out));
        const run_record r = expect_paths_agree(z, WRAPPER_DEFLATE, {1, 64, 1, 300}, seed, what);
        ASSERT_EQ(r.out, expected) << what;
    }
}
