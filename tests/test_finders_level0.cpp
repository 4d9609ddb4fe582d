// SPDX-License-Identifier: MIT
// Level-0 kernels driven directly on a hand-set stream: round trips through
// zlib, the decisions of single steps, long runs, output-full stops and the
// tail, each with both CRC-32C forms.
#include <gtest/gtest.h>

#include <memory>

#include "bitbuf2.h"
#include "tarvo_base.h"
#include "test_finders_util.h"
#include "test_support.h"

namespace {

// A stream as the engine leaves it at the start of the level-0 body: history
// reset at position pos0, the block header already in the output.
std::unique_ptr<vexa_zstream> make_stream(const vexa_hufftables *t, uint32_t pos0,
                                          uint32_t dist_mask = 32767, uint32_t hash_mask = 8191)
{
    auto s = std::make_unique<vexa_zstream>();   // zeroed
    s->hufftables = t;
    s->total_in = pos0;
    vexa_zstate *st = &s->internal_state;
    st->dist_mask = dist_mask;
    st->hash_mask = hash_mask;
    for (uint16_t &e : st->head)
        e = static_cast<uint16_t>(pos0);
    st->has_hist = HIST_NONE;
    st->state = ZSTATE_BODY;
    return s;
}

struct drive_opts {
    const vexa_hufftables *tables = &hufftables_default;
    cpu_features path = CPU_PORTABLE;
    uint64_t slice_seed = 0;     // 0: all input and output at once
    uint32_t max_out = 40;       // largest output window when slicing
    uint32_t dist_mask = 32767;
    uint32_t pos0 = 0;
};

struct drive_result {
    bytes out;                   // complete raw DEFLATE stream (one final block)
    std::vector<uint32_t> full_stops;   // total_in after body calls that stopped for output
};

// Runs body and tail as the level-0 pass would until the end-of-block code is
// out; input and output windows sliced at random when a seed is given.
drive_result drive(const bytes &in, const drive_opts &o)
{
    auto s = make_stream(o.tables, o.pos0, o.dist_mask);
    drive_result r;
    r.out.assign(in.size() * 2 + 2000, 0);
    const vexa_hufftables *t = o.tables;
    std::memcpy(r.out.data(), t->deflate_hdr, t->deflate_hdr_count);
    size_t out_pos = t->deflate_hdr_count;
    s->internal_state.bitbuf.m_bits = t->deflate_hdr[t->deflate_hdr_count];
    s->internal_state.bitbuf.m_bit_count = t->deflate_hdr_extra_bits;
    test_rng rng(o.slice_seed);
    s->next_in = const_cast<uint8_t *>(in.data());
    s->avail_in = 0;
    for (int guard = 0; s->internal_state.state != ZSTATE_TRL; guard++) {
        EXPECT_LT(guard, 10000000) << "no progress";
        if (guard >= 10000000)
            break;
        const size_t given = (s->next_in - in.data()) + s->avail_in;
        size_t more = in.size() - given;
        if (o.slice_seed && more)
            more = rng.range(0, std::min<size_t>(more, 3000));
        s->avail_in += static_cast<uint32_t>(more);
        s->end_of_stream = (given + more == in.size()) ? 1 : 0;
        s->next_out = r.out.data() + out_pos;
        const size_t room = r.out.size() - out_pos;
        s->avail_out = static_cast<uint32_t>(o.slice_seed ? rng.range(0, std::min<size_t>(room, o.max_out)) : room);
        const int state = s->internal_state.state;
        if (state == ZSTATE_BODY) {
            const uint32_t before = s->avail_out;
            kernels_for(o.path).body_01(s.get());
            if (s->internal_state.state == ZSTATE_BODY && s->avail_in > VEXA_LOOK_AHEAD &&
                before >= 8)
                r.full_stops.push_back(s->total_in);
        } else if (state == ZSTATE_FLUSH_READ_BUFFER) {
            kernels_for(o.path).finish_01(s.get());
        } else {
            ADD_FAILURE() << "unexpected state " << state;
            break;
        }
        EXPECT_LE(s->internal_state.bitbuf.m_bit_count, 7u);
        out_pos = s->next_out - r.out.data();
    }
    EXPECT_EQ(s->internal_state.has_eob, 1);
    EXPECT_EQ(s->total_in, static_cast<uint32_t>(o.pos0 + in.size()));
    EXPECT_EQ(s->total_out, out_pos - t->deflate_hdr_count);
    if (s->internal_state.bitbuf.m_bit_count)
        r.out[out_pos++] = static_cast<uint8_t>(s->internal_state.bitbuf.m_bits);
    r.out.resize(out_pos);
    return r;
}

std::vector<token> tokens_of(const bytes &stream, const bytes &expect_data)
{
    std::vector<token> toks;
    bytes data;
    EXPECT_TRUE(read_tokens(stream, &toks, &data));
    EXPECT_EQ(data, expect_data);
    return toks;
}

// ---- round trips ----

TEST(Level0, RoundTripsThroughZlibWithBothPathsAlike)
{
    forms_here(crc_forms); // the comparisons below want the SSE4.2 and BMI2 forms
    const struct {
        const char *name;
        bytes data;
    } inputs[] = {
        {"text", text_bytes(150000, 11)},
        {"binary", binary_bytes(100000, 12)},
        {"random", random_bytes(70000, 13)},
        {"one byte value", bytes(50000, 'z')},
        {"tiny", bytes{1, 2, 3}},
        {"look-ahead", text_bytes(288, 14)},
    };
    for (const auto &in : inputs) {
        for (const vexa_hufftables *t : {&hufftables_default, &hufftables_static}) {
            SCOPED_TRACE(in.name);
            drive_opts o;
            o.tables = t;
            o.path = CPU_PORTABLE;
            const bytes a = drive(in.data, o).out;
            o.path = CPU_SSE42;
            const bytes b = drive(in.data, o).out;
            EXPECT_EQ(a, b) << "the two CRC-32C forms gave different streams";
            o.path = CPU_SSE42_BMI2;
            EXPECT_EQ(a, drive(in.data, o).out) << "the BMI2 form gave a different stream";
            bytes dec;
            ASSERT_TRUE(zlib_decode(a, zwrap::raw, &dec));
            EXPECT_EQ(dec, in.data);
        }
    }
}

TEST(Level0, RandomSlicingOfInputAndOutput)
{
    const bytes data = text_bytes(60000, 21);
    const bytes runs = [] {
        bytes b = binary_bytes(20000, 22);
        b.insert(b.begin() + 5000, 9000, 'q');
        return b;
    }();
    for (uint64_t seed : {1u, 2u, 3u}) {
        for (const bytes *in : {&data, &runs}) {
            for (cpu_features p : forms_here(crc_forms)) {
                SCOPED_TRACE(testing::Message() << "seed " << seed << " " << form_name(p));
                drive_opts o;
                o.path = p;
                o.slice_seed = seed;
                o.max_out = seed == 1 ? 12 : 300;
                bytes dec;
                ASSERT_TRUE(zlib_decode(drive(*in, o).out, zwrap::raw, &dec));
                EXPECT_EQ(dec, *in);
            }
        }
    }
}

TEST(Level0, SmallWindowKeepsDistancesInside)
{
    const bytes data = text_bytes(40000, 31);
    drive_opts o;
    o.dist_mask = 255;
    const auto toks = tokens_of(drive(data, o).out, data);
    size_t matches = 0;
    for (const auto &t : toks) {
        if (t.len) {
            matches++;
            ASSERT_LE(t.dist, 256u) << "at " << t.pos;
            if (t.pos + 16 >= data.size()) {   // the tail stays one below the window
                ASSERT_LE(t.dist, 255u);
            }
        }
    }
    EXPECT_GT(matches, 100u);
    // The kernels have a second form for masks other than the usual ones;
    // its fast builds agree with the portable one too.
    for (cpu_features p : forms_here({CPU_SSE42, CPU_SSE42_BMI2})) {
        drive_opts f = o;
        f.path = p;
        EXPECT_EQ(drive(data, f).out, drive(data, o).out) << form_name(p);
    }
}

TEST(Level0, PositionsWrapAt16Bits)
{
    const bytes data = text_bytes(30000, 32);
    drive_opts o;
    o.pos0 = 0xFFFFF000u;   // total_in runs through 2^32 and every 16-bit wrap
    bytes dec;
    ASSERT_TRUE(zlib_decode(drive(data, o).out, zwrap::raw, &dec));
    EXPECT_EQ(dec, data);
}

// Literal runs code four literals with one store only while their codes take
// at most 56 bits (with 7 pending bits they then fit into 64); longer ones
// take two stores. Tables whose longest literal code is 13, 14 and 15 bits
// code data made of their longest-coded literals (the four codes summing to
// every value near the bound), in one call large enough for the gathered
// tables and in slices small enough for the direct ones; every form gives the
// same stream and zlib inflates it.
TEST(Level0, LiteralRunsWithTheLongestLiteralCodes)
{
    std::vector<uint64_t> fib{1, 1};
    while (fib.size() < 48)
        fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
    std::vector<uint32_t> found;
    for (uint32_t k = 2; k < 40; k++) {
        // k literals with Fibonacci counts, the others rare: the deeper the
        // tree, the longer the rare literals' codes.
        vexa_huff_histogram h{};
        for (uint32_t b = 0; b < 256; b++)
            h.lit_len_histogram[b] = b < k ? fib[k - b] * 16 : 16;
        h.lit_len_histogram[256] = 1;
        for (uint32_t s = 257; s < 286; s++)
            h.lit_len_histogram[s] = 1000;
        for (uint64_t &c : h.dist_histogram)
            c = 1000;
        auto t = std::make_unique<vexa_hufftables>();
        ASSERT_EQ(vexa_create_hufftables(t.get(), &h), 0);
        uint32_t longest = 0;
        for (uint32_t b = 0; b < 256; b++)
            longest = std::max<uint32_t>(longest, t->lit_table_sizes[b]);
        if (longest < 13 || std::find(found.begin(), found.end(), longest) != found.end())
            continue;
        found.push_back(longest);
        SCOPED_TRACE(testing::Message() << "longest literal code " << longest);
        bytes longest_lits;
        for (uint32_t b = 0; b < 256; b++)
            if (t->lit_table_sizes[b] + 3u >= longest)
                longest_lits.push_back(static_cast<uint8_t>(b));
        // Mostly literal steps, with chance matches between them.
        test_rng rng(0x4C00 + longest);
        bytes data(70000);
        for (uint8_t &x : data)
            x = longest_lits[rng.range(0, longest_lits.size() - 1)];
        drive_opts o;
        o.tables = t.get();
        const bytes whole = drive(data, o).out;
        bytes dec;
        ASSERT_TRUE(zlib_decode(whole, zwrap::raw, &dec));
        EXPECT_EQ(dec, data);
        for (cpu_features p : forms_here({CPU_SSE42, CPU_SSE42_BMI2})) {
            o.path = p;
            EXPECT_EQ(drive(data, o).out, whole) << form_name(p);
        }
        for (cpu_features p : forms_here(crc_forms)) {
            o.path = p;
            o.slice_seed = 0x51 + longest;
            o.max_out = 3000;
            ASSERT_TRUE(zlib_decode(drive(data, o).out, zwrap::raw, &dec)) << form_name(p);
            EXPECT_EQ(dec, data);
        }
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<uint32_t>{13, 14, 15}));
}

// Large calls work on a copy of the hash table; after a call the stream's
// table holds stream positions again: every entry a step wrote names a
// position whose 4 bytes hash to the entry's slot. Checked from a position
// far from zero, for one large call and for calls too small for the copy.
TEST(Level0, TableHoldsStreamPositionsAfterACall)
{
    const bytes data = text_bytes(50000, 0x7AB);
    const uint32_t pos0 = 0xABCD1234u;
    for (uint32_t piece : {50000u, 9000u}) {
        for (cpu_features p : forms_here(crc_forms)) {
            SCOPED_TRACE(testing::Message() << "piece " << piece << " " << form_name(p));
            auto s = make_stream(&hufftables_default, pos0);
            bytes out(data.size() * 2);
            s->next_in = const_cast<uint8_t *>(data.data());
            s->next_out = out.data();
            s->avail_out = static_cast<uint32_t>(out.size());
            while (s->next_in + s->avail_in < data.data() + data.size()) {
                s->avail_in += std::min<uint32_t>(piece, static_cast<uint32_t>(data.data() + data.size() - (s->next_in + s->avail_in)));
                kernels_for(p).body_01(s.get());
            }
            const uint32_t done = s->total_in - pos0;
            ASSERT_GT(done, 40000u);
            uint32_t entered;
            expect_table_holds_positions(s->internal_state.head, VEXA_HASH_LEVEL0_SIZE, pos0, done, data, &entered);
            EXPECT_GT(entered, 1000u);
        }
    }
}

// ---- decisions ----

// The rules of a step, from the table the level-1/2 finder is checked with.
TEST(Level0, StepDecisions)
{
    for (cpu_features p : forms_here(crc_forms)) {
        SCOPED_TRACE(form_name(p));
        drive_opts o;
        o.path = p;
        for (const step_case &c : step_cases()) {
            SCOPED_TRACE(c.name);
            const bytes d = step_case_data(c);
            expect_step_outcome(c, tokens_of(drive(d, o).out, d));
        }
    }
}

TEST(Level0, LongRunIsOneLiteralThen258PiecesPerMeasuredStretch)
{
    const bytes d(10000, 'a');
    for (cpu_features p : forms_here(crc_forms)) {
        drive_opts o;
        o.path = p;
        const auto toks = tokens_of(drive(d, o).out, d);
        // 1 + 16*258 + 16*258 = 8257; the last stretch is 1743 = 6*258 + 195.
        ASSERT_EQ(toks.size(), 1u + 38 + 1);
        EXPECT_EQ(toks[0].len, 0u);
        for (size_t i = 1; i < toks.size(); i++) {
            EXPECT_EQ(toks[i].dist, 1u);
            EXPECT_EQ(toks[i].len, i + 1 < toks.size() ? 258u : 195u);
        }
    }
}

TEST(Level0, OutputFullInALongMatchStopsAfterAPiece)
{
    bytes d = random_bytes(300, 51);
    d.insert(d.end(), 20000, 'b');
    const bytes tail = random_bytes(500, 52);
    d.insert(d.end(), tail.begin(), tail.end());
    for (cpu_features p : forms_here(crc_forms)) {
        drive_opts o;
        o.path = p;
        o.slice_seed = 7;
        o.max_out = 24;
        const auto r = drive(d, o);
        bytes dec;
        ASSERT_TRUE(zlib_decode(r.out, zwrap::raw, &dec));
        EXPECT_EQ(dec, d);
        size_t in_run = 0;
        for (uint32_t pos : r.full_stops) {
            // Within the run every stop lies on a piece boundary of a run
            // stretch that starts at 301.
            if (pos > 310 && pos < 300 + 20000 - 300) {
                in_run++;
                EXPECT_EQ((pos - 301) % 258, 0u) << pos;
            }
        }
        EXPECT_GT(in_run, 10u);
    }
}

// ---- edge calls ----

TEST(Level0, EmptyAndShortCalls)
{
    const bytes d = text_bytes(5000, 61);
    for (cpu_features p : forms_here(crc_forms)) {
        SCOPED_TRACE(form_name(p));
        // No input: the body only sets the state.
        for (uint16_t eos : {0, 1}) {
            auto s = make_stream(&hufftables_default, 0);
            uint8_t out[64];
            s->next_out = out;
            s->avail_out = sizeof out;
            kernels_for(p).body_01(s.get());
            EXPECT_EQ(s->avail_out, sizeof out);
            s->end_of_stream = eos;
            kernels_for(p).body_01(s.get());
            EXPECT_EQ(s->internal_state.state, eos ? ZSTATE_FLUSH_READ_BUFFER : ZSTATE_BODY);
            EXPECT_EQ(s->avail_out, sizeof out);
        }
        // Input within the look-ahead: the body codes nothing.
        {
            auto s = make_stream(&hufftables_default, 0);
            uint8_t out[64];
            s->next_in = const_cast<uint8_t *>(d.data());
            s->avail_in = VEXA_LOOK_AHEAD;
            s->next_out = out;
            s->avail_out = sizeof out;
            kernels_for(p).body_01(s.get());
            EXPECT_EQ(s->avail_in, uint32_t(VEXA_LOOK_AHEAD));
            EXPECT_EQ(s->total_out, 0u);
            EXPECT_EQ(s->internal_state.state, ZSTATE_BODY);
        }
        // Fewer than 8 free bytes: nothing written, nothing consumed, with
        // and without history, in the body and in the tail.
        for (uint8_t hist : {HIST_NONE, HIST_VALID}) {
            for (uint32_t avail : {0u, 1u, 7u}) {
                auto s = make_stream(&hufftables_default, 0);
                uint8_t out[16];
                std::memset(out, 0xA5, sizeof out);
                s->internal_state.has_hist = hist;
                s->next_in = const_cast<uint8_t *>(d.data());
                s->avail_in = 2000;
                s->next_out = out;
                s->avail_out = avail;
                kernels_for(p).body_01(s.get());
                EXPECT_EQ(s->avail_in, 2000u);
                EXPECT_EQ(s->avail_out, avail);
                s->internal_state.state = ZSTATE_FLUSH_READ_BUFFER;
                s->avail_in = 10;
                kernels_for(p).finish_01(s.get());
                EXPECT_EQ(s->avail_in, 10u);
                EXPECT_EQ(s->internal_state.state, ZSTATE_FLUSH_READ_BUFFER);
                EXPECT_EQ(s->internal_state.has_eob, 0);
                for (uint8_t b : out)
                    ASSERT_EQ(b, 0xA5) << "byte written with " << avail << " free";
            }
        }
        // The tail with no input writes only the end-of-block code; without
        // the end of stream it leaves the sync flush to come.
        for (uint16_t eos : {0, 1}) {
            auto s = make_stream(&hufftables_static, 0);
            s->internal_state.state = ZSTATE_FLUSH_READ_BUFFER;
            s->end_of_stream = eos;
            s->flush = eos ? 0 : FLUSH_SYNC;
            uint8_t out[16] = {};
            s->next_out = out;
            s->avail_out = sizeof out;
            kernels_for(p).finish_01(s.get());
            EXPECT_EQ(s->internal_state.has_eob, 1);
            EXPECT_EQ(s->internal_state.state, eos ? ZSTATE_TRL : ZSTATE_SYNC_FLUSH);
            EXPECT_EQ(s->internal_state.bitbuf.m_bit_count, 7u);   // 7-bit fixed end of block
            EXPECT_EQ(s->internal_state.bitbuf.m_bits, 0u);
            EXPECT_EQ(s->total_out, 0u);
        }
    }
}

TEST(Level0, TailNeverUsesTheFullWindowDistance)
{
    // History of 32768 bytes before the tail's input; the input repeats the
    // bytes exactly 32768 back and, in a second run, 32767 back.
    bytes d = random_bytes(32768 + 40, 71);
    for (uint32_t back : {32768u, 32767u}) {
        std::copy(d.begin() + (32768 - back), d.begin() + (32768 - back) + 20, d.begin() + 32768);
        auto s = make_stream(&hufftables_default, 0);
        const uint32_t pos = 32768;
        s->next_in = d.data() + pos;
        s->avail_in = 20;
        s->total_in = pos;
        s->internal_state.has_hist = HIST_VALID;
        s->internal_state.state = ZSTATE_FLUSH_READ_BUFFER;
        s->end_of_stream = 1;
        const uint32_t h = compute_hash_crc(load_le_u32(&d[pos])) & 8191;
        s->internal_state.head[h] = static_cast<uint16_t>(pos - back);
        bytes out(200, 0);
        const vexa_hufftables *t = &hufftables_default;
        std::memcpy(out.data(), t->deflate_hdr, t->deflate_hdr_count);
        s->internal_state.bitbuf.m_bits = t->deflate_hdr[t->deflate_hdr_count];
        s->internal_state.bitbuf.m_bit_count = t->deflate_hdr_extra_bits;
        s->next_out = out.data() + t->deflate_hdr_count;
        s->avail_out = static_cast<uint32_t>(out.size() - t->deflate_hdr_count);
        vexa_deflate_finish_base(s.get());
        ASSERT_EQ(s->internal_state.state, ZSTATE_TRL);
        size_t n = s->next_out - out.data();
        if (s->internal_state.bitbuf.m_bit_count)
            out[n++] = static_cast<uint8_t>(s->internal_state.bitbuf.m_bits);
        out.resize(n);
        std::vector<token> toks;
        bytes data;
        const bytes history(d.begin(), d.begin() + pos);
        ASSERT_TRUE(read_tokens(out, &toks, &data, history));
        EXPECT_EQ(data, bytes(d.begin() + pos, d.begin() + pos + 20));
        if (back == 32768) {
            EXPECT_EQ(toks[0].len, 0u) << "distance 32768 taken by the tail";
        } else {
            EXPECT_EQ(toks[0].len, 20u);
            EXPECT_EQ(toks[0].dist, 32767u);
        }
    }
}

// ---- where an output-limited body call stops ----

struct stop_seen {
    uint32_t room;       // avail_out of the call
    uint32_t consumed;   // input bytes coded
    uint32_t written;    // whole output bytes
    bool at_limit;       // fewer than a look-ahead's worth of input left
};

// One body call from a fresh stream over d with avail_out = room; checks that
// nothing lands beyond the window and that the bytes are a prefix of want.
stop_seen body_call(const bytes &d, uint32_t room, cpu_features path, const bytes &want)
{
    auto s = make_stream(&hufftables_default, 0);
    bytes out(room + 64, 0xA5);
    s->next_in = const_cast<uint8_t *>(d.data());
    s->avail_in = static_cast<uint32_t>(d.size());
    s->next_out = out.data();
    s->avail_out = room;
    kernels_for(path).body_01(s.get());
    const stop_seen r{room, s->total_in, s->total_out, s->avail_in <= VEXA_LOOK_AHEAD};
    for (size_t i = room; i < out.size(); i++)
        EXPECT_EQ(out[i], 0xA5) << "byte " << i << " beyond a window of " << room;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + r.written, want.begin())) << room;
    return r;
}

// Text, runs and noise, so that steps of every kind meet the end of the
// output; scale 1 makes a small call, 5 a large one (large calls gather
// their code tables first).
bytes mixed_input(int scale)
{
    bytes d;
    for (int k = 0; k < scale; k++) {
        const bytes text = text_bytes(3000, 61 + k);
        const bytes noise = random_bytes(1500, 71 + k);
        const bytes more = text_bytes(1500, 81 + k);
        d.insert(d.end(), text.begin(), text.end());
        d.insert(d.end(), noise.begin(), noise.end());
        d.insert(d.end(), 1200, static_cast<uint8_t>('z' - k));
        d.insert(d.end(), more.begin(), more.end());
    }
    return d;
}

TEST(Level0Stops, OutputFullEndsTheCallAfterTheFirstStepThatFillsIt)
{
    for (const int scale : {1, 5})
    for (cpu_features p : forms_here(crc_forms)) {
        SCOPED_TRACE(std::string(form_name(p)) + " scale " + std::to_string(scale));
        const bytes d = mixed_input(scale);
        const uint32_t big = static_cast<uint32_t>(2 * d.size() + 64);
        bytes want(big + 64, 0);
        {
            auto s = make_stream(&hufftables_default, 0);
            s->next_in = const_cast<uint8_t *>(d.data());
            s->avail_in = static_cast<uint32_t>(d.size());
            s->next_out = want.data();
            s->avail_out = big;
            kernels_for(p).body_01(s.get());
            ASSERT_LE(s->avail_in, VEXA_LOOK_AHEAD);
        }
        std::vector<stop_seen> seen;
        // Every room for the small call, every seventh for the large one.
        for (uint32_t room = 0; room < big; room += scale == 1 ? 1 : 7) {
            seen.push_back(body_call(d, room, p, want));
            const stop_seen &r = seen.back();
            if (room < 8) {
                EXPECT_EQ(r.consumed, 0u) << room;
            }
            if (r.written + 1 < room && r.at_limit)
                break;
            // A call that stops short of the limit has filled its output.
            if (!r.at_limit) {
                EXPECT_GT(r.written + 8, room) << room;
            }
            EXPECT_LT(r.written, std::max<uint32_t>(room, 1)) << room;
        }
        // Every stop is a step boundary; a call with room R stops at the first
        // boundary whose output passes R - 8, so no earlier boundary seen by
        // any call may have passed it. Stops grow with the room, so the
        // earlier boundaries of room R are those of the smaller rooms.
        uint32_t before = 0;   // most output at a boundary before the current one
        bool any_before = false;
        for (size_t a = 1; a < seen.size(); a++) {
            EXPECT_GE(seen[a].consumed, seen[a - 1].consumed) << a;
            if (seen[a].consumed != seen[a - 1].consumed) {
                before = std::max(before, seen[a - 1].written);
                any_before = true;
            }
            if (any_before && seen[a].room >= 8) {
                EXPECT_LE(before + 8, seen[a].room) << "room " << seen[a].room << " ran past an earlier stop";
            }
        }
    }
}

// The match length of the level-0 to level-2 finders, past the 8 bytes they
// have already seen equal, against a byte-by-byte count: every first
// difference and none, for limits on both sides of the 40 bytes compared at
// once. The strings are exactly max bytes long, so a read beyond the limit is
// seen by the sanitizer build.
TEST(FindersLevel0, MatchLengthPastEightBytesStopsAtFirstDifferenceOrLimit)
{
    test_rng rng(0x8E);
    for (const uint32_t max : {8u, 9u, 23u, 24u, 39u, 40u, 41u, 47u, 56u, 72u, 100u, 300u}) {
        for (uint32_t diff = 8; diff <= max; diff++) {
            std::vector<uint8_t> a(max), b;
            for (auto &x : a)
                x = uint8_t(rng.range(0, 255));
            b = a;
            if (diff < max)
                b[diff] ^= uint8_t(rng.range(1, 255));
            uint32_t want = 0;
            while (want < max && a[want] == b[want])
                want++;
            EXPECT_EQ(count_equal_bytes_past_8(a.data(), b.data(), max), want) << "max " << max << " diff " << diff;
        }
    }
}

} // namespace
