// SPDX-License-Identifier: MIT
// Levels 1-3: the record-building finders driven directly on a hand-set
// stream and level buffer. Every closed block is replayed against the input
// and its histogram recounted; record-buffer-full stops, literal runs, long
// runs and the level-3 map rules are checked on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tarvo_base.h"
#include "test_deflate_util.h"
#include "test_finders_util.h"
#include "test_support.h"

namespace {

size_t fixed_part(uint32_t level)
{
    return level == 1 ? LEVEL_BUF_FIXED_LVL1 : level == 2 ? LEVEL_BUF_FIXED_LVL2 : LEVEL_BUF_FIXED_LVL3;
}

// A stream and level buffer as the block pass leaves them when a block starts.
struct icf_stream {
    uint32_t level;
    std::vector<uint8_t> mem;
    std::unique_ptr<vexa_zstream> s = std::make_unique<vexa_zstream>();
    level_buf *lb;

    icf_stream(uint32_t lvl, size_t area, uint32_t pos0 = 0, uint32_t dist_mask = 32767)
        : level(lvl), mem(fixed_part(lvl) + area + 4, 0xEE)
    {
        lb = reinterpret_cast<level_buf *>(mem.data());
        s->level = lvl;
        s->level_buf = mem.data();
        s->level_buf_size = static_cast<uint32_t>(mem.size());
        s->total_in = pos0;
        vexa_zstate *st = &s->internal_state;
        st->dist_mask = dist_mask;
        st->hash_mask = lvl == 1 ? 8191 : 32767;
        st->block_end = pos0;
        for (uint32_t i = 0; i <= st->hash_mask; i++)
            lb->hash_hist.hash_table[i] = static_cast<uint16_t>(pos0);
        if (lvl == 3)
            lb->hash_map.matches_next = lb->hash_map.matches_end = lb->hash_map.matches;
        new_block();
    }
    void new_block()
    {
        vexa_zstate *st = &s->internal_state;
        st->block_next = st->block_end;
        lb->icf_buf_start = lb->icf_buf_next = reinterpret_cast<deflate_icf *>(mem.data() + fixed_part(level));
        lb->icf_buf_avail_out = mem.size() - fixed_part(level) - 4;
        std::memset(&lb->hist, 0, sizeof lb->hist);
        st->state = ZSTATE_BODY;
    }
};

struct block_seen {
    uint32_t start, end;
    std::vector<deflate_icf> recs;
};

struct drive_opts {
    cpu_features path = CPU_PORTABLE;
    uint64_t slice_seed = 0;
    size_t area = 1 << 16;
    uint32_t dist_mask = 32767;
    uint32_t pos0 = 0;
};

// Runs body, tail and block closing as the block pass would; checks every
// block as it closes and returns them.
std::vector<block_seen> drive(uint32_t level, const bytes &in, const drive_opts &o)
{
    icf_stream x(level, o.area, o.pos0, o.dist_mask);
    vexa_zstream *s = x.s.get();
    std::vector<block_seen> blocks;
    test_rng rng(o.slice_seed);
    s->next_in = const_cast<uint8_t *>(in.data());
    uint32_t covered = 0;   // input offset up to which blocks replayed
    for (int guard = 0;; guard++) {
        if (guard > 1000000) {
            ADD_FAILURE() << "no progress";
            break;
        }
        const size_t given = (s->next_in - in.data()) + s->avail_in;
        size_t more = in.size() - given;
        if (o.slice_seed && more)
            more = rng.range(0, std::min<size_t>(more, 5000));
        s->avail_in += static_cast<uint32_t>(more);
        s->end_of_stream = given + more == in.size();
        const int state = s->internal_state.state;
        if (state == ZSTATE_BODY) {
            if (level == 3)
                vexa_deflate_icf_body(s);
            else
                kernels_for(o.path).icf_body_01(s);
        } else if (state == ZSTATE_FLUSH_READ_BUFFER) {
            if (level == 3)
                vexa_deflate_icf_finish(s);
            else
                kernels_for(o.path).icf_finish_01(s);
        } else if (state == ZSTATE_CREATE_HDR) {
            block_seen b;
            b.start = s->internal_state.block_next - o.pos0;
            b.end = s->internal_state.block_end - o.pos0;
            b.recs.assign(x.lb->icf_buf_start, x.lb->icf_buf_next);
            EXPECT_EQ(b.start, covered);
            EXPECT_LE(b.recs.size() * 4, o.area) << "records beyond the area";
            // Free bytes left plus bytes used never exceed the area (level 3
            // drops the odd remainder below a whole record).
            EXPECT_LE(b.recs.size() * 4 + x.lb->icf_buf_avail_out, o.area);
            bytes out;
            std::string why;
            EXPECT_TRUE(replay_records(b.recs.data(), b.recs.size(), in.data(), b.start, &out, &why)) << why;
            EXPECT_EQ(out.size(), b.end - b.start);
            if (out.size() == b.end - b.start && b.end <= in.size()) {
                EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin() + b.start))
                    << "block at " << b.start << " does not replay to the input";
            }
            vexa_mod_hist h;
            count_records(b.recs.data(), b.recs.size(), &h);
            EXPECT_EQ(std::memcmp(&h, &x.lb->hist, sizeof h), 0) << "histogram differs from the records";
            EXPECT_EQ(x.lb->hist.ll_hist[256], 0u);
            for (const auto &r : b.recs) {
                if (r.lit_len > 256) {
                    EXPECT_LE(tdist_base[r.lit_dist] + r.dist_extra, o.dist_mask + 1);
                }
            }
            covered = b.end;
            blocks.push_back(std::move(b));
            const bool drained = level != 3 || x.lb->hash_map.matches_next >= x.lb->hash_map.matches_end;
            if (s->avail_in == 0 && s->end_of_stream && drained &&
                s->next_in == in.data() + in.size())
                break;
            x.new_block();
        } else {
            ADD_FAILURE() << "unexpected state " << state;
            break;
        }
    }
    EXPECT_EQ(covered, in.size());
    EXPECT_EQ(s->total_in, static_cast<uint32_t>(o.pos0 + in.size()));
    return blocks;
}

bool same_records(const std::vector<block_seen> &a, const std::vector<block_seen> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].recs.size() != b[i].recs.size() ||
            (!a[i].recs.empty() &&
             std::memcmp(a[i].recs.data(), b[i].recs.data(), a[i].recs.size() * 4) != 0))
            return false;
    return true;
}

size_t record_count(const std::vector<block_seen> &blocks)
{
    size_t n = 0;
    for (const auto &b : blocks)
        n += b.recs.size();
    return n;
}

struct named_input {
    const char *name;
    bytes data;
};

std::vector<named_input> inputs()
{
    bytes runs = binary_bytes(30000, 2);
    runs.insert(runs.begin() + 7000, 9000, 'q');
    runs.insert(runs.begin() + 100, 1000, 'r');
    return {{"text", text_bytes(120000, 1)},
            {"binary with runs", runs},
            {"random", random_bytes(40000, 3)},
            {"tiny", bytes{7, 7, 7, 7, 7}},
            {"empty", bytes{}}};
}

// ---- all levels ----

TEST(FindersIcf, BlocksReplayToTheInput)
{
    forms_here(crc_forms); // the comparisons below want the SSE4.2 and BMI2 forms
    for (uint32_t level : {1u, 2u, 3u}) {
        for (const auto &in : inputs()) {
            for (uint64_t seed : {0u, 5u}) {
                for (size_t area : {size_t(1) << 16, size_t(403), size_t(84)}) {
                    SCOPED_TRACE(testing::Message() << "level " << level << " " << in.name << " seed "
                                                    << seed << " area " << area);
                    drive_opts o;
                    o.slice_seed = seed;
                    o.area = area;
                    const auto a = drive(level, in.data, o);
                    if (level != 3) {
                        o.path = CPU_SSE42;
                        EXPECT_TRUE(same_records(a, drive(level, in.data, o)))
                            << "the two CRC-32C forms gave different records";
                        o.path = CPU_SSE42_BMI2;
                        EXPECT_TRUE(same_records(a, drive(level, in.data, o)))
                            << "the BMI2 form gave different records";
                    }
                }
            }
        }
    }
}

TEST(FindersIcf, SmallWindowAndWrappingPositions)
{
    const bytes d = text_bytes(50000, 9);
    for (uint32_t level : {1u, 2u, 3u}) {
        SCOPED_TRACE(level);
        drive_opts o;
        o.dist_mask = 1023;
        o.pos0 = 0xFFFF8000u;
        const auto a = drive(level, d, o);   // distances checked against dist_mask + 1 in drive
        if (level != 3) {
            // The form for masks other than the usual ones, in its fast builds.
            for (cpu_features p : forms_here({CPU_SSE42, CPU_SSE42_BMI2})) {
                o.path = p;
                EXPECT_TRUE(same_records(a, drive(level, d, o))) << form_name(p);
            }
        }
    }
}

// ---- levels 1 and 2 ----

TEST(FindersIcf12, NoInputOnlySetsTheState)
{
    for (uint16_t eos : {0, 1}) {
        icf_stream x(1, 1000);
        x.s->end_of_stream = eos;
        vexa_deflate_icf_body_hash_hist_01(x.s.get());
        EXPECT_EQ(x.s->internal_state.state, eos ? ZSTATE_CREATE_HDR : ZSTATE_BODY);
        EXPECT_EQ(x.lb->icf_buf_next, x.lb->icf_buf_start);
    }
}

// One coded item of a block: a literal (len 0) or a match, at its position;
// rec is where its record starts (a pair's second literal is one on).
struct item {
    uint32_t pos, len, dist, rec;
};

std::vector<item> items_of(const std::vector<block_seen> &blocks)
{
    std::vector<item> v;
    for (const auto &b : blocks) {
        uint32_t pos = b.start;
        for (const auto &r : b.recs) {
            const uint32_t rec = pos;
            if (r.lit_len > 256) {
                v.push_back({pos, r.lit_len - 254u, static_cast<uint32_t>(tdist_base[r.lit_dist] + r.dist_extra), rec});
                pos += r.lit_len - 254;
            } else {
                v.push_back({pos++, 0, 0, rec});
                if (r.lit_dist >= 31)
                    v.push_back({pos++, 0, 0, rec});
            }
        }
    }
    return v;
}

// The rules of a step, from the table level 0 is checked with; the step is
// also seen to be one (the two bytes before it are one record).
TEST(FindersIcf12, StepRulesApplyInTheirOrder)
{
    for (const step_case &c : step_cases()) {
        const bytes d = step_case_data(c);
        for (uint32_t level : {1u, 2u})
            for (cpu_features p : forms_here({CPU_PORTABLE, CPU_SSE42, CPU_SSE42_BMI2})) {
                SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
                drive_opts o;
                o.path = p;
                const auto v = items_of(drive(level, d, o));
                const item *before = entry_at(v, c.at - 1);
                ASSERT_NE(before, nullptr);
                ASSERT_EQ(before->rec, c.at - 2) << c.at << " is not a step";
                expect_step_outcome(c, v);
            }
    }
}

TEST(FindersIcf12, RandomDataIsAboutOneRecordPerTwoBytes)
{
    const bytes d = random_bytes(100000, 21);
    drive_opts o;
    const auto blocks = drive(1, d, o);
    EXPECT_LE(record_count(blocks), d.size() / 2 + 20);
}

TEST(FindersIcf12, LongRunIs258RecordsAtDistanceOne)
{
    bytes d = random_bytes(600, 22);
    const size_t at = 301;
    d.insert(d.begin() + at, 1000, 'x');
    d[at - 1] = 'y';
    for (cpu_features p : forms_here({CPU_PORTABLE, CPU_SSE42, CPU_SSE42_BMI2})) {
        drive_opts o;
        o.path = p;
        const auto blocks = drive(2, d, o);
        ASSERT_EQ(blocks.size(), 1u);
        // Find the run: a literal 'x', then 258, 258, 258 and 225 at distance 1.
        std::vector<uint32_t> lens;
        uint32_t pos = 0;
        for (const auto &r : blocks[0].recs) {
            if (r.lit_len > 256 && pos > at - 2 && pos < at + 1000) {
                EXPECT_EQ(r.lit_dist, 0u);
                lens.push_back(r.lit_len - 254);
            }
            pos += r.lit_len > 256 ? r.lit_len - 254 : (r.lit_dist >= 31 ? 2 : 1);
        }
        EXPECT_EQ(lens, (std::vector<uint32_t>{258, 258, 258, 225}));
    }
}

TEST(FindersIcf12, MatchesKeepSearchingAfterLiteralRuns)
{
    // Random data long enough for the runs to reach 128 bytes, then text:
    // matches return as soon as a hashed step meets them.
    bytes d = random_bytes(60000, 23);
    const bytes t = text_bytes(30000, 24);
    d.insert(d.end(), t.begin(), t.end());
    drive_opts o;
    const auto blocks = drive(1, d, o);
    size_t late_matches = 0;
    uint32_t pos = 0;
    for (const auto &b : blocks)
        for (const auto &r : b.recs) {
            if (r.lit_len > 256 && pos > 62000)
                late_matches++;
            pos += r.lit_len > 256 ? r.lit_len - 254 : (r.lit_dist >= 31 ? 2 : 1);
        }
    EXPECT_GT(late_matches, 1000u);
}

// Large calls work on a copy of the hash table; after a call the level
// buffer's table holds stream positions again. Text (no literal runs, no
// match near a call's end longer than the look-ahead) gives the same records
// in one large call as in pieces too small for the copy, so both forms must
// leave the same table, and every entry a step wrote names a position whose
// 4 bytes hash to the entry's slot. From a position far from zero, so that
// positions and addresses differ in their low bits.
TEST(FindersIcf12, TableHoldsStreamPositionsAfterLargeAndSmallCalls)
{
    const bytes d = text_bytes(60000, 0x51AB);
    const uint32_t pos0 = 0xABCD1234u;
    for (uint32_t level : {1u, 2u}) {
        const uint32_t entries = level == 1 ? 8192 : 32768;
        std::vector<uint16_t> first_table;
        std::vector<deflate_icf> first_recs;
        uint32_t first_done = 0;
        for (uint32_t piece : {60000u, 9000u, 1000u}) {
            for (cpu_features p : forms_here({CPU_PORTABLE, CPU_SSE42, CPU_SSE42_BMI2})) {
                SCOPED_TRACE(testing::Message() << "level " << level << " piece " << piece << " path " << form_name(p));
                icf_stream x(level, 1 << 18, pos0);
                vexa_zstream *s = x.s.get();
                s->next_in = const_cast<uint8_t *>(d.data());
                while (s->next_in + s->avail_in < d.data() + d.size()) {
                    const size_t left = d.data() + d.size() - (s->next_in + s->avail_in);
                    s->avail_in += static_cast<uint32_t>(std::min<size_t>(piece, left));
                    kernels_for(p).icf_body_01(s);
                    ASSERT_EQ(s->internal_state.state, ZSTATE_BODY);
                }
                const uint32_t done = s->total_in - pos0;
                ASSERT_GE(done, d.size() - VEXA_LOOK_AHEAD);
                const uint16_t *t = x.lb->hash_hist.hash_table;
                uint32_t entered;
                expect_table_holds_positions(t, entries, pos0, done, d, &entered);
                EXPECT_GT(entered, 1000u);
                const std::vector<uint16_t> table(t, t + entries);
                const std::vector<deflate_icf> recs(x.lb->icf_buf_start, x.lb->icf_buf_next);
                if (first_table.empty()) {
                    first_table = table;
                    first_recs = recs;
                    first_done = done;
                    continue;
                }
                EXPECT_EQ(done, first_done);
                EXPECT_TRUE(table == first_table) << "the table differs from the one large call's";
                ASSERT_EQ(recs.size(), first_recs.size());
                EXPECT_EQ(std::memcmp(recs.data(), first_recs.data(), recs.size() * 4), 0);
            }
        }
    }
}

TEST(FindersIcf12, TailTestsTheBufferBeforeHashing)
{
    const bytes d = text_bytes(100, 25);
    for (uint32_t level : {1u, 2u, 3u}) {
        icf_stream x(level, 1000);
        x.s->next_in = const_cast<uint8_t *>(d.data());
        x.s->avail_in = 10;
        x.s->end_of_stream = 1;
        x.s->internal_state.state = ZSTATE_FLUSH_READ_BUFFER;
        x.lb->icf_buf_avail_out = 3;   // less than one record
        const size_t entries = level == 1 ? 8192 : 32768;
        const uint16_t *t = x.lb->hash_hist.hash_table;
        const std::vector<uint16_t> before(t, t + entries);
        vexa_deflate_icf_finish(x.s.get());
        EXPECT_EQ(x.s->internal_state.state, ZSTATE_CREATE_HDR);
        EXPECT_EQ(x.s->avail_in, 10u);
        EXPECT_EQ(x.lb->icf_buf_avail_out, 3u);
        EXPECT_EQ(std::vector<uint16_t>(t, t + entries), before)
            << "level " << level << ": a position was entered without a record";
    }
}

// ---- level 3 ----

struct map_fixture {
    icf_stream x{3, 1 << 16};
    bytes data;
    explicit map_fixture(bytes d) : data(std::move(d))
    {
        x.s->next_in = data.data();
        x.s->avail_in = static_cast<uint32_t>(data.size());
    }
    deflate_icf *map() { return x.lb->hash_map.matches; }
    uint64_t gen(uint64_t size) { return gen_icf_map_lh1_04(x.s.get(), map(), size); }
};

uint32_t mad_at(const bytes &d, size_t i) { return compute_hash_mad(load_le_u32(&d[i])) & 32767; }

TEST(FindersIcf3, ChunkOf289BytesMapsEightEntries)
{
    const struct {
        uint64_t size, entries;
    } cases[] = {{289, 8}, {296, 8}, {297, 16}, {4096, 3808}};
    for (const auto &c : cases) {
        map_fixture f(random_bytes(c.size, 31));
        EXPECT_EQ(f.gen(c.size), c.entries);
    }
}

TEST(FindersIcf3, LazyRuleAndExactEightByteTails)
{
    // At 101 a 5-byte match, at 102 an 8-byte one: 101 becomes a literal.
    // At 201 a 6-byte match, at 202 another 6-byte one: 201 keeps its match.
    bytes d = random_bytes(600, 32);
    auto plant = [&](size_t to, size_t from, size_t len) {
        std::copy(d.begin() + from, d.begin() + from + len, d.begin() + to);
        d[to + len] = d[from + len] ^ 1;
    };
    plant(30, 101, 5);
    plant(50, 102, 8);
    plant(10, 201, 6);
    plant(70, 202, 6);
    // An exact 8-byte repeat at 301 followed by literals.
    plant(150, 301, 8);
    map_fixture f(d);
    const uint64_t n = f.gen(d.size());
    set_long_icf_fg_04(f.data.data(), n, d.size(), f.map());
    const deflate_icf *m = f.map();
    EXPECT_LT(m[101].lit_len, 256u);
    EXPECT_EQ(m[102].lit_len, 8u + 254);
    EXPECT_EQ(m[201].lit_len, 6u + 254);
    EXPECT_EQ(tdist_base[m[201].lit_dist] + m[201].dist_extra, 201u - 10);
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_EQ(m[301 + i].lit_len, 8u - i + 254) << i;
    EXPECT_LT(m[307].lit_len, 256u);
}

TEST(FindersIcf3, GroupsDoNotSeeThemselves)
{
    // Positions 1 and 5 (one group) hold the same 4 bytes; 9 (next group)
    // too. 5 must not find 1; 9 finds 5, the last lane written.
    bytes d = random_bytes(400, 33);
    const uint8_t w[4] = {'W', 'X', 'Y', 'Z'};
    for (size_t at : {1, 5, 9})
        std::copy(w, w + 4, d.begin() + at);
    map_fixture f(d);
    f.gen(d.size());
    EXPECT_LT(f.map()[5].lit_len, 256u);
    ASSERT_GT(f.map()[9].lit_len, 256u);
    EXPECT_EQ(tdist_base[f.map()[9].lit_dist] + f.map()[9].dist_extra, 4u);
}

TEST(FindersIcf3, ThirtyTwoBitTableUpdate)
{
    // Find 4-byte words whose hashes are neighbours, and one hashing to the
    // table's last entry.
    uint32_t w_lo = 0, w_hi = 0, w_last = 0;
    bool have_pair = false, have_last = false;
    test_rng rng(34);
    std::vector<int64_t> seen(32768, -1);   // a word per hash value
    while (!have_pair || !have_last) {
        const uint32_t w = static_cast<uint32_t>(rng.next());
        const uint32_t h = compute_hash_mad(w) & 32767;
        if (h == 32767 && !have_last) {
            w_last = w;
            have_last = true;
        }
        if (!have_pair && h > 0 && seen[h - 1] >= 0) {
            w_lo = static_cast<uint32_t>(seen[h - 1]);
            w_hi = w;
            have_pair = true;
        }
        if (h < 32767 && !have_pair && seen[h + 1] >= 0) {
            w_lo = w;
            w_hi = static_cast<uint32_t>(seen[h + 1]);
            have_pair = true;
        }
        seen[h] = w;
    }
    bytes d = random_bytes(400, 35);
    store_le_u32(&d[1], w_hi);    // lane 0 writes entry h+1 ...
    store_le_u32(&d[5], w_lo);    // ... lane 4 writes h and puts h+1 back
    store_le_u32(&d[17], w_last); // a lane at the table's last entry
    map_fixture f(d);
    uint16_t *t = f.x.lb->hash_map.hash_table;
    const uint32_t h = mad_at(d, 5);
    ASSERT_EQ(mad_at(d, 1), h + 1);
    // The table starts out holding position 0 everywhere (a reset table).
    deflate_icf *const sentinel = f.map() + 1234;
    f.x.lb->hash_map.matches_next = sentinel;
    f.gen(d.size());
    EXPECT_EQ(t[h], 5u);
    EXPECT_EQ(t[h + 1], 0u) << "a later lane puts back the entry behind its own";
    EXPECT_EQ(t[32767], 17u);
    EXPECT_EQ(f.x.lb->hash_map.matches_next, sentinel) << "memory behind the table was written";
}

TEST(FindersIcf3, TableUpdateOfAGroupWithALaneAtTheLastEntry)
{
    // Group 1 (positions 9-16): positions 10 and 13 (bytes 10-13 and 13-16)
    // hash to neighbouring entries, position 16 (bytes 16-19) to the
    // table's last entry. The lane at the last entry writes 16 bits only;
    // the others write 32 bits in position order, whichever way round the
    // neighbours lie.
    uint32_t w_last = 0;
    for (test_rng rng(36);;) {
        w_last = static_cast<uint32_t>(rng.next());
        if ((compute_hash_mad(w_last) & 32767) == 32767)
            break;
    }
    const uint32_t w_b = (w_last & 0xFF) << 24 | 0x1d2e4fu; // shares byte 16 with w_last
    const uint32_t h_b = compute_hash_mad(w_b) & 32767;
    const struct {
        const char *name;
        int32_t behind;      // h(13) - h(10)
        uint16_t t_lo, t_hi; // expected t[lo], t[lo + 1], lo the lower of the two
    } cases[] = {
        {"later lane on the entry behind", 1, 10, 13},
        {"later lane before, putting the entry back", -1, 13, 0},
    };
    for (const auto &c : cases) {
        uint32_t w_a = 0;
        for (uint32_t up = 0;; up++) {
            w_a = (w_b & 0xFF) << 24 | up; // shares byte 13 with w_b
            if ((compute_hash_mad(w_a) & 32767) + c.behind == h_b)
                break;
        }
        bytes d = random_bytes(400, 37);
        store_le_u32(&d[10], w_a);
        store_le_u32(&d[13], w_b);
        store_le_u32(&d[16], w_last);
        ASSERT_EQ(mad_at(d, 13), h_b);
        ASSERT_EQ(mad_at(d, 16), 32767u);
        const uint32_t lo = std::min<uint32_t>(h_b, h_b - c.behind);
        for (cpu_features path : forms_here({CPU_PORTABLE, CPU_AVX2, CPU_AVX512})) {
            map_fixture f(d);
            const uint16_t *t = f.x.lb->hash_map.hash_table;
            deflate_icf *const sentinel = f.map() + 1234;
            f.x.lb->hash_map.matches_next = sentinel;
            gen_icf_map_lh1_04(f.x.s.get(), f.map(), d.size(), kernels_for(path).map_groups);
            const std::string form = std::string(" (") + form_name(path) + ")";
            EXPECT_EQ(t[32767], 16u) << c.name << form;
            EXPECT_EQ(t[lo], c.t_lo) << c.name << form;
            EXPECT_EQ(t[lo + 1], c.t_hi) << c.name << form;
            EXPECT_EQ(f.x.lb->hash_map.matches_next, sentinel) << "memory behind the table was written";
        }
    }
}

TEST(FindersIcf3, RunInsideAChunkAndMatchesPastTheMap)
{
    // A 1000-byte run inside a chunk, and a long repeat that starts in the
    // map's last entries and runs past it.
    bytes d = random_bytes(4400, 36);
    std::fill(d.begin() + 500, d.begin() + 1500, 'k');
    std::copy(d.begin() + 2000, d.begin() + 2400, d.begin() + 3790);
    icf_stream x(3, 1 << 16);
    x.s->next_in = d.data();
    x.s->avail_in = static_cast<uint32_t>(d.size());
    vexa_deflate_icf_body(x.s.get());
    // Map of 3808 entries; the repeat ends at 4190, so the next chunk
    // starts there.
    EXPECT_EQ(x.s->total_in, 4190u);
    EXPECT_EQ(x.s->internal_state.block_end, 4190u);
    std::vector<uint32_t> run;
    uint32_t pos = 0;
    for (deflate_icf *r = x.lb->icf_buf_start; r < x.lb->icf_buf_next; r++) {
        if (r->lit_len > 256 && pos >= 500 && pos < 1500) {
            EXPECT_EQ(r->lit_dist, 0u);
            run.push_back(r->lit_len - 254);
        }
        pos += r->lit_len > 256 ? r->lit_len - 254 : (r->lit_dist >= 31 ? 2 : 1);
    }
    // The run's first bytes 500-504 share a group (497-504) and cannot see
    // each other; from 505 on the run is one match at distance 1.
    EXPECT_EQ(run, (std::vector<uint32_t>{258, 258, 258, 221}));
    bytes out;
    std::string why;
    const size_t nrec = x.lb->icf_buf_next - x.lb->icf_buf_start;
    ASSERT_TRUE(replay_records(x.lb->icf_buf_start, nrec, d.data(), 0, &out, &why)) << why;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), d.begin()));
    EXPECT_EQ(out.size(), 4190u);
}

TEST(FindersIcf3, MapSurvivesAFullRecordBuffer)
{
    const bytes d = text_bytes(20000, 37);
    icf_stream x(3, 403);
    x.s->next_in = const_cast<uint8_t *>(d.data());
    x.s->avail_in = static_cast<uint32_t>(d.size());
    vexa_deflate_icf_body(x.s.get());
    EXPECT_EQ(x.s->internal_state.state, ZSTATE_CREATE_HDR);
    EXPECT_EQ(x.lb->icf_buf_avail_out, 0u);
    hash_map_buf *hm = &x.lb->hash_map;
    EXPECT_LT(hm->matches_next, hm->matches_end) << "the map was not left for the next block";
    const uint32_t mapped_to = x.s->total_in;
    x.new_block();
    vexa_deflate_icf_body(x.s.get());
    EXPECT_EQ(x.s->total_in, mapped_to) << "new input mapped before the old map was used";
}

// The greedy walk as first written, one case per branch, on a copy of a map.
struct walk_result {
    std::vector<uint32_t> recs;
    vexa_mod_hist hist{};
    ptrdiff_t consumed;
};
walk_result walk_by_cases(const std::vector<uint32_t> &map, size_t room)
{
    walk_result r;
    size_t p = 0;
    auto count = [&](uint32_t w) {
        r.hist.ll_hist[w & 0x3FF]++;
        if ((w & 0x3FF) > 256)
            r.hist.d_hist[(w >> 10) & 0x1FF]++;
    };
    auto step = [](uint32_t w) -> size_t { return (w & 0x3FF) > 256 ? (w & 0x3FF) - 254 : 1; };
    while (p + 1 < map.size() && r.recs.size() + 1 < room) {
        const uint32_t w0 = map[p], w1 = map[p + 1];
        if ((w0 & 0x3FF) > 256) {
            r.recs.push_back(w0);
            count(w0);
            p += step(w0);
        } else if ((w1 & 0x3FF) > 256) {
            r.recs.push_back(w0);
            r.recs.push_back(w1);
            count(w0);
            count(w1);
            p += 1 + step(w1);
        } else {
            r.recs.push_back(icf_word(w0 & 0x3FF, (w1 & 0x3FF) + 31, 0));
            r.hist.ll_hist[w0 & 0x3FF]++;
            r.hist.ll_hist[w1 & 0x3FF]++;
            p += 2;
        }
    }
    while (p < map.size() && r.recs.size() < room) {
        r.recs.push_back(map[p]);
        count(map[p]);
        p += step(map[p]);
    }
    r.consumed = static_cast<ptrdiff_t>(p);
    return r;
}

TEST(FindersIcf3, GreedyWalkMakesTheRecordsOfEachCase)
{
    // Maps of literals and matches in every order (runs of one kind and
    // mixes), walked into record buffers large and small; the last match
    // may run past the map. Rooms of every residue mod 4 make a run of
    // literals meet the buffer's end at each point of its two-literal
    // records.
    for (uint64_t seed = 0; seed < 12; seed++) {
        test_rng r(60 + seed);
        const uint32_t match_share = static_cast<uint32_t>(seed % 4);   // out of 4
        std::vector<uint32_t> map(600);
        for (auto &w : map)
            w = r.next() % 4 < match_share
                    ? icf_word(257 + static_cast<uint32_t>(r.next() % (seed < 6 ? 8 : 256)),
                               static_cast<uint32_t>(r.next() % 30), static_cast<uint32_t>(r.next() % 8192))
                    : ICF_LIT_WORD_BASE + static_cast<uint32_t>(r.next() % 256);
        for (size_t room : {size_t{1000}, size_t{37}, size_t{36}, size_t{35}, size_t{34}, size_t{2}, size_t{1}}) {
            icf_stream x(3, room * 4);
            hash_map_buf *hm = &x.lb->hash_map;
            for (size_t i = 0; i < map.size(); i++)
                store_icf(hm->matches + i, map[i]);
            std::vector<uint8_t> input(1000);
            x.s->next_in = input.data();
            x.s->avail_in = 1000;
            const deflate_icf *end = compress_icf_map_g(x.s.get(), hm->matches, hm->matches + map.size());
            const walk_result want = walk_by_cases(map, room);
            std::vector<uint32_t> got;
            for (deflate_icf *q = x.lb->icf_buf_start; q < x.lb->icf_buf_next; q++)
                got.push_back(load_icf(q));
            ASSERT_EQ(got, want.recs) << "seed " << seed << ", room " << room;
            EXPECT_EQ(end - hm->matches, want.consumed);
            EXPECT_EQ(std::memcmp(&x.lb->hist, &want.hist, sizeof want.hist), 0);
            EXPECT_EQ(x.s->internal_state.block_end, static_cast<uint32_t>(want.consumed));
            const uint32_t over = want.consumed > 600 ? static_cast<uint32_t>(want.consumed - 600) : 0;
            EXPECT_EQ(x.s->total_in, over);
            EXPECT_EQ(x.s->avail_in, 1000 - over);
        }
    }
}

// ---- level 3: AVX2 kernels against their portable twins ----

// A chunk behind 32 KiB of history, with a table of arbitrary old values:
// every candidate either form finds lies inside the buffer.
struct map_twin {
    icf_stream x;
    bytes buf;
    static constexpr size_t HIST = 32768;
    map_twin(const bytes &chunk, uint32_t pos0, uint32_t dist_mask, uint64_t table_seed, bool history)
        : x(3, 1 << 16, pos0, dist_mask), buf(random_bytes(HIST, table_seed ^ 77))
    {
        buf.insert(buf.end(), chunk.begin(), chunk.end());
        x.s->next_in = buf.data() + HIST;
        x.s->avail_in = static_cast<uint32_t>(chunk.size());
        x.s->internal_state.has_hist = history ? HIST_VALID : HIST_NONE;
        test_rng rng(table_seed);
        for (uint32_t i = 0; i < LVL3_HASH_SIZE; i++)
            x.lb->hash_map.hash_table[i] = static_cast<uint16_t>(rng.next());
        // A fill may write up to 258 entries past the map; give both forms
        // the same old contents there.
        for (uint32_t i = 0; i < ICF_MAP_SIZE; i++)
            store_icf(x.lb->hash_map.matches + i, static_cast<uint32_t>(rng.next()) & 0xFFFFFFF);
    }
};

// The AVX2 and AVX-512 map builders (and the AVX2 long-match pass, which
// both forms run) against the portable ones.
TEST(FindersIcf3, VectorMapsEqualPortable)
{
    const std::vector<cpu_features> forms = forms_here({CPU_AVX2, CPU_AVX512});
    bytes runs(4096, 'a');
    for (size_t i = 0; i < runs.size(); i += 37)
        runs[i] = static_cast<uint8_t>(i / 37);
    bytes near(4096);   // short distances and lengths 1-9 everywhere
    test_rng r(5);
    for (size_t i = 0; i < near.size(); i++)
        near[i] = i < 8 || r.next() % 3 == 0 ? static_cast<uint8_t>(r.next()) : near[i - 1 - r.next() % 8];
    // Copies of 9 to 400 bytes from up to 2000 back between short random
    // stretches: fills of every length, some running past the map's end.
    bytes repeats = random_bytes(300, 48);
    while (repeats.size() < 4096) {
        const size_t lit = 1 + r.next() % 12, len = 9 + r.next() % 392;
        for (size_t i = 0; i < lit; i++)
            repeats.push_back(static_cast<uint8_t>(r.next()));
        const size_t from = repeats.size() - 1 - r.next() % std::min<size_t>(repeats.size() - 1, 2000);
        for (size_t i = 0; i < len; i++)
            repeats.push_back(repeats[from + i]);
    }
    repeats.resize(4096);
    // Random bytes again at 3750: one match past the map's end (3808).
    std::copy(repeats.begin(), repeats.begin() + 300, repeats.begin() + 3750);
    const struct {
        const char *name;
        bytes chunk;
        uint32_t pos0, dist_mask;
        bool history;
    } cases[] = {
        {"random", random_bytes(4096, 40), 0, 32767, true},
        {"text", text_bytes(4096, 41), 0xFFFFF123u, 32767, true},
        {"binary", binary_bytes(4096, 42), 777, 4095, true},
        {"runs", runs, 65530, 32767, false},
        {"near", near, 12345, 255, true},
        {"short text", text_bytes(289, 43), 3, 32767, true},
        {"two groups", text_bytes(300, 46), 40000, 32767, true},
        {"three groups", text_bytes(310, 47), 9, 32767, true},
        {"odd size", text_bytes(1000, 44), 0x7FFFFFFFu, 1023, false},
        {"long repeats", repeats, 5000, 32767, true},
    };
    for (const cpu_features &form : forms)
    for (const auto &c : cases) {
        const std::string name = std::string(c.name) + " (" + form_name(form) + ")";
        for (uint64_t seed : {1, 2}) {
            map_twin a(c.chunk, c.pos0, c.dist_mask, seed, c.history);
            map_twin b(c.chunk, c.pos0, c.dist_mask, seed, c.history);
            const uint64_t size = c.chunk.size();
            const uint64_t na = gen_icf_map_lh1_04(a.x.s.get(), a.x.lb->hash_map.matches, size, kernels_for(CPU_PORTABLE).map_groups);
            const uint64_t nb = gen_icf_map_lh1_04(b.x.s.get(), b.x.lb->hash_map.matches, size, kernels_for(form).map_groups);
            ASSERT_EQ(na, nb) << name;
            const uint16_t *ta = a.x.lb->hash_map.hash_table, *tb = b.x.lb->hash_map.hash_table;
            EXPECT_TRUE(std::equal(ta, ta + LVL3_HASH_SIZE, tb)) << name << ": hash tables differ";
            EXPECT_EQ(a.x.s->internal_state.has_hist, b.x.s->internal_state.has_hist);
            auto words = [](const deflate_icf *m, size_t n) {
                std::vector<uint32_t> w(n);
                for (size_t i = 0; i < n; i++)
                    w[i] = load_icf(m + i);
                return w;
            };
            const deflate_icf *ma = a.x.lb->hash_map.matches, *mb = b.x.lb->hash_map.matches;
            ASSERT_EQ(words(ma, na), words(mb, na)) << name << ": maps differ";
            kernels_for(CPU_PORTABLE).set_long(a.x.s->next_in, na, size, a.x.lb->hash_map.matches);
            kernels_for(form).set_long(b.x.s->next_in, nb, size, b.x.lb->hash_map.matches);
            EXPECT_EQ(words(ma, ICF_MAP_SIZE), words(mb, ICF_MAP_SIZE)) << name << ": long fills differ";
        }
    }
}

// The long-match pass as first written: each group of eight tested for a
// mark as the scan reaches it, and every fill entry tested one by one.
void long_pass_by_groups(const uint8_t *in, int64_t n, int64_t size, deflate_icf *m)
{
    const int64_t bound = std::min<int64_t>(size, n + 258);
    auto extend = [&](int64_t k) {
        const uint32_t sym = m[k].lit_dist, extra = m[k].dist_extra;
        const uint32_t dist = tdist_base[sym] + extra;
        int64_t len = 8;
        while (k + len < bound && in[k + len] == in[k + len - dist])
            len++;
        for (int64_t i = 0;; i += 8) {
            bool wrote = false;
            for (int64_t j = i; j < i + 8 && k + j < n; j++) {
                const int64_t f = len - j + 254;
                if (f > 256 && f > m[k + j].lit_len) {
                    store_icf(m + k + j, icf_word(static_cast<uint32_t>(std::min<int64_t>(f, 512)), sym, extra));
                    wrote = true;
                }
            }
            if (!wrote || k + i + 8 >= n)
                break;
        }
        return len;
    };
    int64_t c = 0;
    while (c < n - 7) {
        int64_t j = 0;
        while (j < 8 && m[c + j].lit_len <= 261)
            j++;
        if (j == 8) {
            c += 8;
            continue;
        }
        const int64_t k = c + j;
        c = k + std::min(extend(k), (n - 7) - k);
    }
    while (c < n)
        c = m[c].lit_len > 261 ? c + std::min(extend(c), n - c) : c + 1;
}

TEST(FindersIcf3, LongPassTakesTheMatchesOfAGroupScan)
{
    // Runs of every length around the fill's group edges, a run over the
    // whole chunk, and repeats that start in the map's last entries (where
    // entries are scanned one by one, possibly inside an earlier fill).
    bytes runs(4096);
    test_rng r(46);
    for (size_t i = 0; i < runs.size();) {
        const size_t len = 1 + r.next() % 40;
        const uint8_t b = static_cast<uint8_t>(r.next());
        for (size_t j = 0; j < len && i < runs.size(); j++)
            runs[i++] = b;
    }
    bytes tail_repeats = random_bytes(4096, 47);
    for (size_t at = 3780; at < 3808; at += 9)
        std::copy(tail_repeats.begin() + 100, tail_repeats.begin() + 100 + (4096 - at), tail_repeats.begin() + at);
    const struct {
        const char *name;
        bytes chunk;
    } cases[] = {
        {"runs", runs},
        {"one run", bytes(4096, 'z')},
        {"tail repeats", tail_repeats},
        {"text", text_bytes(4096, 48)},
        {"binary", binary_bytes(4096, 49)},
        {"short", text_bytes(300, 50)},
    };
    for (const auto &c : cases) {
        map_twin ref(c.chunk, 1000, 32767, 3, true);
        const uint64_t size = c.chunk.size();
        const uint64_t n = gen_icf_map_lh1_04(ref.x.s.get(), ref.x.lb->hash_map.matches, size, kernels_for(CPU_PORTABLE).map_groups);
        // The pass may read and write past the map, into its overflow area.
        // Through a plain pointer, as the passes see it: the map array's
        // own type would make the end past it an out-of-bounds index.
        const size_t area = ICF_MAP_SIZE + std::size(ref.x.lb->hash_map.overflow);
        const deflate_icf *map = ref.x.lb->hash_map.matches;
        std::vector<deflate_icf> built(map, map + area);
        long_pass_by_groups(ref.x.s->next_in, static_cast<int64_t>(n), static_cast<int64_t>(size),
                            ref.x.lb->hash_map.matches);
        const deflate_icf *want = ref.x.lb->hash_map.matches;
        for (cpu_features path : forms_here({CPU_PORTABLE, CPU_AVX2, CPU_AVX512})) {
            std::vector<deflate_icf> got = built;
            kernels_for(path).set_long(ref.x.s->next_in, n, size, got.data());
            for (size_t i = 0; i < ICF_MAP_SIZE; i++)
                ASSERT_EQ(load_icf(&got[i]), load_icf(want + i))
                    << c.name << " (" << form_name(path) << "): entry " << i;
        }
    }
}

TEST(FindersIcf3, Avx2BodyWritesTheSameRecords)
{
    if (!cpu_has(CPU_AVX2))
        GTEST_SKIP() << "no AVX2 on this processor (or in TARVO_CPU_FEATURES)";
    // Whole level-3 bodies: the automatic form (AVX2 here) against records
    // rebuilt from portable maps chunk by chunk.
    const bytes d = text_bytes(60000, 45);
    icf_stream x(3, 1 << 18);
    x.s->next_in = const_cast<uint8_t *>(d.data());
    x.s->avail_in = static_cast<uint32_t>(d.size());
    vexa_deflate_icf_body(x.s.get());
    const size_t nrec = x.lb->icf_buf_next - x.lb->icf_buf_start;

    icf_stream y(3, 1 << 18);
    y.s->next_in = const_cast<uint8_t *>(d.data());
    y.s->avail_in = static_cast<uint32_t>(d.size());
    hash_map_buf *hm = &y.lb->hash_map;
    deflate_icf *p = compress_icf_map_g(y.s.get(), hm->matches_next, hm->matches_end);
    while (p >= hm->matches_end && y.s->avail_in > VEXA_LOOK_AHEAD) {
        const uint32_t size = std::min<uint32_t>(y.s->avail_in, ICF_MAP_SIZE);
        const uint64_t n = gen_icf_map_lh1_04(y.s.get(), hm->matches, size, kernels_for(CPU_PORTABLE).map_groups);
        kernels_for(CPU_PORTABLE).set_long(y.s->next_in, n, size, hm->matches);
        y.s->next_in += n;
        y.s->total_in += static_cast<uint32_t>(n);
        y.s->avail_in -= static_cast<uint32_t>(n);
        hm->matches_end = hm->matches + n;
        p = compress_icf_map_g(y.s.get(), hm->matches, hm->matches_end);
    }
    ASSERT_EQ(y.lb->icf_buf_next - y.lb->icf_buf_start, static_cast<ptrdiff_t>(nrec));
    EXPECT_EQ(std::memcmp(x.lb->icf_buf_start, y.lb->icf_buf_start, nrec * 4), 0);
    EXPECT_EQ(std::memcmp(&x.lb->hist, &y.lb->hist, sizeof x.lb->hist), 0);
    EXPECT_EQ(x.s->total_in, y.s->total_in);
}

// ---- levels 1-2: where a call with a small record area stops ----

struct area_stop {
    uint32_t consumed;   // input bytes in records
    size_t records;
    bool at_limit;       // fewer than a look-ahead's worth of input left
};

// One body call from a fresh block over d with a record area of area bytes;
// checks that nothing lands beyond the area and that the records are a
// prefix of want.
area_stop body_call(uint32_t level, const bytes &d, size_t area, cpu_features path,
                    const std::vector<deflate_icf> &want)
{
    icf_stream x(level, area);
    vexa_zstream *s = x.s.get();
    s->next_in = const_cast<uint8_t *>(d.data());
    s->avail_in = static_cast<uint32_t>(d.size());
    kernels_for(path).icf_body_01(s);
    const area_stop r{s->total_in, static_cast<size_t>(x.lb->icf_buf_next - x.lb->icf_buf_start),
                      s->avail_in <= VEXA_LOOK_AHEAD};
    const uint8_t *const area_end = x.mem.data() + fixed_part(level) + area;
    const uint8_t *const mem_end = x.mem.data() + x.mem.size();
    EXPECT_TRUE(std::all_of(area_end, mem_end, [](uint8_t b) { return b == 0xEE; }))
        << "bytes beyond an area of " << area;
    EXPECT_LE(r.records, want.size());
    if (r.records <= want.size()) {
        EXPECT_EQ(std::memcmp(x.lb->icf_buf_start, want.data(), r.records * 4), 0) << area;
    }
    if (!r.at_limit) {
        EXPECT_EQ(s->internal_state.state, ZSTATE_CREATE_HDR) << area;
    }
    return r;
}

TEST(FindersIcf12Stops, FullAreaEndsTheCallAtTheFirstStepThatFillsIt)
{
    // Text, a long run and noise long enough for literal runs, so that steps,
    // long matches and runs all meet the end of the area.
    bytes d = text_bytes(3000, 71);
    d.insert(d.end(), 1500, 'y');
    const bytes noise = random_bytes(6000, 72);
    d.insert(d.end(), noise.begin(), noise.end());
    const bytes more = text_bytes(1500, 73);
    d.insert(d.end(), more.begin(), more.end());
    for (uint32_t level : {1u, 2u}) {
        for (cpu_features p : forms_here({CPU_PORTABLE, CPU_SSE42, CPU_SSE42_BMI2})) {
            SCOPED_TRACE(std::to_string(level) + (p == CPU_PORTABLE ? " portable" : " sse42"));
            std::vector<deflate_icf> want;
            {
                icf_stream x(level, 4 * d.size() + 64);
                x.s->next_in = const_cast<uint8_t *>(d.data());
                x.s->avail_in = static_cast<uint32_t>(d.size());
                kernels_for(p).icf_body_01(x.s.get());
                ASSERT_LE(x.s->avail_in, VEXA_LOOK_AHEAD);
                want.assign(x.lb->icf_buf_start, x.lb->icf_buf_next);
            }
            // Areas 8 + 4k: the full mark moves by one record from one to the next.
            std::vector<area_stop> seen;
            for (size_t area = 8;; area += 4) {
                seen.push_back(body_call(level, d, area, p, want));
                if (seen.back().at_limit && seen.back().records * 4 + 8 < area)
                    break;
            }
            // Every stop is a step boundary; a call stops at the first one
            // whose records fill its area (more than (area - 8) / 4 of them),
            // so no earlier boundary seen by any call may have filled it.
            for (size_t a = 0; a < seen.size(); a++) {
                const size_t full_after = a;   // (area - 8) / 4 records fit
                if (a > 0) {
                    EXPECT_GE(seen[a].consumed, seen[a - 1].consumed) << a;
                }
                if (!seen[a].at_limit) {
                    EXPECT_GT(seen[a].records, full_after) << "area " << 8 + 4 * a;
                }
                for (size_t b = 0; b < seen.size(); b++) {
                    if (seen[b].consumed < seen[a].consumed) {
                        EXPECT_LE(seen[b].records, full_after)
                            << "area " << 8 + 4 * a << " ran past the stop at " << seen[b].consumed;
                    }
                }
            }
        }
    }
}


// ---- levels 1-2: a full buffer inside a long match ----

// Where one body call over d with a large area puts each record.
struct record_walk {
    std::vector<deflate_icf> recs;
    std::vector<uint32_t> pos;   // input offset of each record
};

record_walk whole_call(uint32_t level, const bytes &d, cpu_features path)
{
    icf_stream x(level, 4 * d.size() + 64);
    x.s->next_in = const_cast<uint8_t *>(d.data());
    x.s->avail_in = static_cast<uint32_t>(d.size());
    kernels_for(path).icf_body_01(x.s.get());
    record_walk w;
    w.recs.assign(x.lb->icf_buf_start, x.lb->icf_buf_next);
    uint32_t at = 0;
    for (const auto &r : w.recs) {
        w.pos.push_back(at);
        at += r.lit_len > 256 ? r.lit_len - 254 : (r.lit_dist >= 31 ? 2 : 1);
    }
    return w;
}

// The step that began the long match of which record k is a 258-byte record
// written while more than 263 bytes remained, or -1 when k is not such a record.
int64_t long_match_step(const record_walk &w, size_t k)
{
    auto len = [&](size_t i) { return w.recs[i].lit_len > 256 ? w.recs[i].lit_len - 254u : 0u; };
    auto same = [&](size_t i) { return len(i) && w.recs[i].lit_dist == w.recs[k].lit_dist &&
                                       w.recs[i].dist_extra == w.recs[k].dist_extra; };
    if (k + 1 >= w.recs.size() || len(k) != 258)
        return -1;
    size_t c = k;
    while (c > 0 && same(c - 1) && len(c - 1) == 258)
        c--;
    size_t e = k;
    while (e + 1 < w.recs.size() && same(e + 1) && len(e) == 258)
        e++;
    const uint32_t match_end = w.pos[e] + len(e);
    if (match_end - w.pos[k] <= 263)
        return -1;
    // A one-literal record before the match is the step's first byte.
    const bool lit_first = c > 0 && w.recs[c - 1].lit_len < 256 && w.recs[c - 1].lit_dist == 30;
    return w.pos[c] - (lit_first ? 1 : 0);
}

// The record buffer fills at a 258-byte record inside a long match (a run,
// and a repeat at distance 2322) at the record areas of the minimum level
// buffers and of level 1 with 30000 bytes: the call ends right there, and
// neither the step's p+2 and p+3 nor the four positions before the cut are
// in the table, which the next block inherits. The stream then decodes.
TEST(FindersIcf12Stops, FullBufferInsideALongMatchLeavesItsTableWritesOut)
{
    // A period of 2322 bytes that costs few records on its first showing.
    bytes rnd = random_bytes(400, 81);
    rnd.insert(rnd.end(), 2322 - rnd.size(), 0x02);
    bytes repeat = rnd;
    repeat.insert(repeat.end(), rnd.begin(), rnd.end());
    repeat.insert(repeat.end(), rnd.begin(), rnd.begin() + 1700);
    const std::vector<std::pair<const char *, bytes>> planted = {{"run", bytes(4000, 0x01)},
                                                                 {"repeat", repeat}};
    struct setting {
        uint32_t level, level_buf_size;
    };
    for (const setting cfg : {setting{1, VEXA_DEF_LVL1_MIN}, setting{2, VEXA_DEF_LVL2_MIN}, setting{1, 30000}}) {
        const size_t area = cfg.level_buf_size - fixed_part(cfg.level) - 4;
        const size_t k = (area - 8) / 4;   // the record after which the area is full
        for (const auto &[name, plant] : planted) {
            for (size_t suffix : {1000u, 14000u}) {   // small calls, and calls on a table copy
                for (cpu_features p : forms_here({CPU_PORTABLE, CPU_SSE42, CPU_SSE42_BMI2})) {
                    SCOPED_TRACE(testing::Message() << "level " << cfg.level << " buffer " << cfg.level_buf_size
                                                    << " " << name << " suffix " << suffix << " path " << form_name(p));
                    // Grow a text prefix until the full mark falls inside the match.
                    bytes d;
                    record_walk w;
                    int64_t step = -1;
                    for (size_t n = 300; step < 0 && n < 40000; n += 10) {
                        d = text_bytes(n, 82);
                        d.insert(d.end(), plant.begin(), plant.end());
                        const bytes tail = text_bytes(suffix, 83);
                        d.insert(d.end(), tail.begin(), tail.end());
                        w = whole_call(cfg.level, d, p);
                        if (w.recs.size() > k)
                            step = long_match_step(w, k);
                    }
                    ASSERT_GE(step, 0) << "no prefix puts the full mark inside the match";

                    icf_stream x(cfg.level, area);
                    vexa_zstream *s = x.s.get();
                    s->next_in = d.data();
                    s->avail_in = static_cast<uint32_t>(d.size());
                    kernels_for(p).icf_body_01(s);
                    EXPECT_EQ(s->internal_state.state, ZSTATE_CREATE_HDR);
                    ASSERT_EQ(static_cast<size_t>(x.lb->icf_buf_next - x.lb->icf_buf_start), k + 1);
                    EXPECT_EQ(std::memcmp(x.lb->icf_buf_start, w.recs.data(), (k + 1) * 4), 0);
                    EXPECT_EQ(s->total_in, w.pos[k] + 258);
                    // Nothing after the step's own two positions was entered.
                    const uint32_t entries = cfg.level == 1 ? 8192 : 32768;
                    uint32_t entered;
                    expect_table_holds_positions(x.lb->hash_hist.hash_table, entries, 0, step + 2, d, &entered);
                    EXPECT_GT(entered, 100u);

                    // Every block replays, and the whole stream decodes, in
                    // one call and in random slices.
                    drive_opts o;
                    o.path = p;
                    o.area = area;
                    EXPECT_GT(drive(cfg.level, d, o).size(), 1u);
                    if (p == CPU_PORTABLE) {
                        for (bool sliced : {false, true}) {
                            deflate_cfg dc;
                            dc.level = cfg.level;
                            dc.level_buf_size = cfg.level_buf_size;
                            slicing sl;
                            sl.random = sliced;
                            sl.seed = 84;
                            sl.max_in = sliced ? 5000 : sl.max_in;
                            const bytes z = deflate_all(dc, d, sl);
                            bytes back;
                            EXPECT_TRUE(zlib_decode(z, zwrap::raw, &back));
                            EXPECT_TRUE(back == d);
                        }
                    }
                }
            }
        }
    }
}

} // namespace
