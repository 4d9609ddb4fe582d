// SPDX-License-Identifier: MIT
// huff_codes.cpp - length-limited canonical Huffman codes from symbol counts,
// the dynamic block header, and the per-block code tables of levels 1-3.
//
// Codes are built without sorting or allocation: a binary heap of
// (count << 16 | index) words in one fixed work area, a tree that grows down
// from the top of the same area, one ascending pass for the depths, and a
// counting pass for length limiting. Whole-word comparisons break every tie
// by index, so the same counts always give the same bits.
#include "huff_codes.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "flatten_ll.h"
#include "huffman.h"
#include "tarvo_base.h"

// The C entry points (vexa_*) stay global and share the helpers below.
using namespace tarvo;

namespace tarvo {

// ---- heap ----

namespace {

constexpr uint64_t HEAP_SENTINEL = ~uint64_t{0};

constexpr uint64_t heap_entry(uint64_t count, uint64_t index) { return (count << 16) | index; }

// Sift heap[i] down within heap[1..n]; heap[n + 1] must hold the sentinel.
inline void heapify(uint64_t *heap, uint64_t n, uint64_t i)
{
    while (2 * i <= n) {
        uint64_t child = 2 * i;
        if (heap[child + 1] < heap[child])
            child++;
        if (heap[child] >= heap[i])
            break;
        std::swap(heap[child], heap[i]);
        i = child;
    }
}

// Clears the area, appends the chosen symbols and completes a heap of at least 2.
template <typename Count, typename Keep>
uint32_t fill_heap(heap_tree *heap_space, const Count *histogram, uint64_t hist_size, Keep keep)
{
    std::memset(heap_space, 0, sizeof *heap_space);
    uint64_t *heap = heap_space->heap;
    uint32_t n = 0;
    for (uint64_t i = 0; i < hist_size; i++)
        if (keep(i, histogram[i]))
            heap[++n] = heap_entry(histogram[i], i);
    if (n == 0) {
        heap[1] = heap_entry(1, 0);
        heap[2] = heap_entry(1, 1);
        n = 2;
    } else if (n == 1) {
        heap[2] = heap_entry(1, (heap[1] & 0xFFFF) == 0 ? 1 : 0);
        n = 2;
    }
    build_heap(heap, n);
    return n;
}

} // namespace

void build_heap(uint64_t *heap, uint64_t heap_size)
{
    heap[heap_size + 1] = HEAP_SENTINEL;
    for (uint64_t i = heap_size / 2; i > 0; i--)
        heapify(heap, heap_size, i);
}

uint32_t init_heap32(heap_tree *heap_space, const uint32_t *histogram, uint32_t hist_size)
{
    return fill_heap(heap_space, histogram, hist_size, [](uint64_t, uint32_t c) { return c != 0; });
}

uint32_t init_heap64(heap_tree *heap_space, const uint64_t *histogram, uint64_t hist_size)
{
    return fill_heap(heap_space, histogram, hist_size, [](uint64_t, uint64_t c) { return c != 0; });
}

uint32_t init_heap64_complete(heap_tree *heap_space, const uint64_t *histogram, uint64_t hist_size)
{
    return fill_heap(heap_space, histogram, hist_size, [](uint64_t, uint64_t) { return true; });
}

uint32_t init_heap64_semi_complete(heap_tree *heap_space, const uint64_t *histogram, uint64_t hist_size,
                                   uint64_t complete_start)
{
    return fill_heap(heap_space, histogram, hist_size,
                     [complete_start](uint64_t i, uint64_t c) { return i >= complete_start || c != 0; });
}

// ---- tree and depths ----

// Pops two entries, records them as the children of a new node in the next
// two free slots from the top, and pushes the node. Among equal counts the
// lower index leaves first: leaves before nodes, later nodes before earlier.
uint32_t build_huff_tree(heap_tree *heap_space, uint64_t heap_size, uint64_t node_ptr)
{
    uint64_t *heap = heap_space->heap;
    tree_node *tree = heap_space->tree;
    uint64_t n = heap_size;
    uint64_t slot = node_ptr;
    for (;;) {
        const uint64_t first = heap[1];
        heap[1] = heap[n];
        heap[n] = HEAP_SENTINEL;
        n--;
        if (n > 1)
            heapify(heap, n, 1);
        const uint64_t second = heap[1];
        tree[slot].child = static_cast<uint32_t>(first & 0xFFFF);
        tree[slot - 1].child = static_cast<uint32_t>(second & 0xFFFF);
        heap[1] = ((first + second) & ~uint64_t{0xFFFF}) | slot;
        slot -= 2;
        if (n <= 1)
            break;
        heapify(heap, n, 1);
    }
    tree[slot].child = static_cast<uint32_t>(slot + 2);
    return static_cast<uint32_t>(slot);
}

// Counts of codes per length (code_len_count[1..max_depth]) cut down to
// max_code_len: two leaves leave the deepest level d, one reappears at d - 1,
// and a leaf at the deepest length k below the limit moves to k + 1 with the
// other, so the count of codes and the Kraft sum stay the same.
static void limit_code_len_counts(uint64_t *code_len_count, uint32_t max_depth, uint32_t max_code_len)
{
    uint32_t d = max_depth;
    for (;;) {
        assert(code_len_count[d] > 1);
        uint32_t k = max_code_len - 1;
        while (k != 0 && code_len_count[k] == 0)
            k--;
        assert(k != 0);
        code_len_count[k] -= 1;
        code_len_count[k + 1] += 2;
        code_len_count[d - 1] += 1;
        code_len_count[d] -= 2;
        if (code_len_count[d] == 0) {
            if (d == max_code_len + 1)
                break;
            d--;
        }
    }
}

uint32_t fix_code_lens(heap_tree *heap_space, uint32_t root_node, uint32_t *bl_count, uint32_t max_code_len)
{
    tree_node *tree = heap_space->tree;
    // Leaf counts per depth live in slot d of the area for every depth d that
    // occurs (up to 285 before limiting); those slots are free once the heap
    // is spent and lie below the tree, which starts at slot 288.
    uint64_t *code_len_count = heap_space->heap;

    // Depth walk: every node sits in a higher slot than its parent, so one
    // ascending pass sees each depth final before it reads it.
    tree[root_node].depth = 0;
    uint32_t max_depth = 0;
    uint32_t end = root_node;
    code_len_count[0] = 0;
    for (uint32_t i = root_node; i < HEAP_TREE_SIZE; i++) {
        const uint32_t child = tree[i].child;
        const uint32_t depth = tree[i].depth;
        if (child > VEXA_LIT_LEN_SYMS) {
            tree[child].depth = depth + 1;
            tree[child - 1].depth = depth + 1;
            continue;
        }
        tree[end].child = child;
        tree[end].depth = depth;
        end++;
        while (max_depth < depth)
            code_len_count[++max_depth] = 0;
        code_len_count[depth]++;
    }

    if (max_depth > max_code_len) {
        limit_code_len_counts(code_len_count, max_depth, max_code_len);
        // Deal the lengths out again in leaf-list order.
        uint32_t slot = root_node;
        for (uint32_t len = 1; len <= max_code_len; len++)
            for (uint64_t k = code_len_count[len]; k > 0; k--)
                tree[slot++].depth = len;
        max_depth = max_code_len;
    }

    bl_count[0] = 0;
    for (uint32_t l = 1; l <= MAX_HUFF_TREE_DEPTH; l++)
        bl_count[l] = l <= max_depth ? static_cast<uint32_t>(code_len_count[l]) : 0;
    return end;
}

void gen_huff_code_lens(heap_tree *heap_space, uint32_t heap_size, uint32_t *bl_count, huff_code *codes,
                        uint32_t codes_count, uint32_t max_code_len)
{
    const uint32_t root = build_huff_tree(heap_space, heap_size, HEAP_TREE_NODE_START);
    const uint32_t end = fix_code_lens(heap_space, root, bl_count, max_code_len);
    std::memset(codes, 0, codes_count * sizeof *codes);
    for (uint32_t i = root; i < end; i++)
        codes[heap_space->tree[i].child].length = heap_space->tree[i].depth;
}

// ---- code lengths without the heap ----

namespace {

// Ascending sort of n <= 286 keys by bottom-up merging through a buffer of
// the caller's: written here so that no template of the C++ library is
// instantiated with external linkage in the library.
void sort_keys(uint64_t *key, uint32_t n, uint64_t *buf)
{
    uint64_t *from = key, *to = buf;
    for (uint32_t width = 1; width < n; width *= 2) {
        for (uint32_t lo = 0; lo < n; lo += 2 * width) {
            const uint32_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            uint32_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi)
                to[k++] = from[j] < from[i] ? from[j++] : from[i++];
            while (i < mid)
                to[k++] = from[i++];
            while (j < hi)
                to[k++] = from[j++];
        }
        std::swap(from, to);
    }
    if (from != key)
        std::memcpy(key, from, n * sizeof *key);
}

// The heap pops the least (count << 16 | index) entry; leaves have their
// symbol as index, the node made at step t the slot 858 - 2t. So the pops
// are a merge of the leaves sorted by (count, symbol) and the nodes, which
// are made with counts that never decrease; a leaf goes before a node of
// equal count, and among nodes of equal count the one made last goes first.
// Such a run of equal nodes is complete once its first member is taken (a
// node made from a member is larger), so it is taken from its end down.
// The j-th entry popped sits in slot 858 - j of the tree, which puts the
// leaf list (ascending slots) in the reverse order of the pops.
template <typename Count>
uint32_t sparse_code_lens_impl(const Count *histogram, uint32_t hist_size, uint32_t max_code_len,
                               huff_code *codes, uint32_t *bl_count, uint16_t *used)
{
    constexpr uint32_t MAX_SYMS = VEXA_LIT_LEN_SYMS;
    // The used symbols in symbol order with their counts. Each count of a
    // group with one in use is written and kept only when used (the n-th
    // used symbol is at or behind symbol n, so used[] has room).
    uint64_t count[MAX_SYMS];
    uint32_t n = 0;
    uint64_t max_count = 0;
    const auto gather = [&](uint32_t k) {
        const uint64_t c = histogram[k];
        used[n] = static_cast<uint16_t>(k);
        count[n] = c;
        n += c != 0;
        max_count = c > max_count ? c : max_count;
    };
    // Four counts at a time while they are all zero: short blocks use few
    // of the 286 symbols.
    uint32_t i = 0;
    for (; i + 4 <= hist_size; i += 4) {
        if ((histogram[i] | histogram[i + 1] | histogram[i + 2] | histogram[i + 3]) == 0)
            continue;
        gather(i);
        gather(i + 1);
        gather(i + 2);
        gather(i + 3);
    }
    for (; i < hist_size; i++)
        gather(i);
    // Fewer than two symbols: partners with count 1, as the heap filling adds.
    if (n < 2) {
        const uint16_t s = n == 0 ? 0 : used[0];
        const uint16_t partner = s == 0 ? 1 : 0;
        const uint64_t c = n == 0 ? 1 : count[0];
        used[0] = std::min(s, partner);
        used[1] = std::max(s, partner);
        count[0] = s < partner ? c : 1;
        count[1] = s < partner ? 1 : c;
        max_count = std::max<uint64_t>(c, 1);
        n = 2;
    }

    // The leaves sorted by count, then symbol (leaf_count ends in a count
    // no entry reaches). Short blocks have small counts: those are sorted
    // by counting, which keeps the symbol order; larger ones by comparison.
    // The two halves of the leaves are counted and placed apart, the first
    // half's leaves first within each count, so that leaves of equal count
    // in a row do not wait on each other's update.
    constexpr uint64_t NONE = ~uint64_t{0};
    constexpr uint32_t SMALL_COUNTS = 256;
    uint16_t leaf_sym[MAX_SYMS];
    uint64_t leaf_count[MAX_SYMS + 1];
    if (max_count < SMALL_COUNTS) {
        const uint32_t half = n / 2;
        uint16_t start_a[SMALL_COUNTS + 1], start_b[SMALL_COUNTS + 1];
        std::memset(start_a, 0, (max_count + 2) * sizeof *start_a);
        std::memset(start_b, 0, (max_count + 2) * sizeof *start_b);
        for (uint32_t k = 0; k < half; k++) {
            start_a[count[k] + 1]++;
            start_b[count[half + k] + 1]++;
        }
        if (n % 2)
            start_b[count[n - 1] + 1]++;
        uint32_t before = 0;
        for (uint32_t c = 0; c <= max_count; c++) {
            const uint32_t in_a = start_a[c + 1], in_b = start_b[c + 1];
            start_a[c] = static_cast<uint16_t>(before);
            start_b[c] = static_cast<uint16_t>(before + in_a);
            before += in_a + in_b;
        }
        const auto place = [&](uint16_t *start, uint32_t k) {
            const uint32_t at = start[count[k]]++;
            leaf_sym[at] = used[k];
            leaf_count[at] = count[k];
        };
        for (uint32_t k = 0; k < half; k++) {
            place(start_a, k);
            place(start_b, half + k);
        }
        if (n % 2)
            place(start_b, n - 1);
    } else {
        uint64_t key[MAX_SYMS], buf[MAX_SYMS];
        for (uint32_t k = 0; k < n; k++)
            key[k] = heap_entry(count[k], used[k]);
        sort_keys(key, n, buf);
        for (uint32_t k = 0; k < n; k++) {
            leaf_sym[k] = static_cast<uint16_t>(key[k] & 0xFFFF);
            leaf_count[k] = key[k] >> 16;
        }
    }
    leaf_count[n] = NONE;

    // parent[e]: the step (the node made) that took entry e, a leaf in
    // sorted order or a node in the order made; the j-th entry taken is
    // taken by step j / 2. Both queues end in a count no entry reaches, so
    // that neither needs a test for being empty.
    uint16_t leaf_parent[MAX_SYMS];
    uint16_t node_parent[MAX_SYMS];
    uint64_t node_count[MAX_SYMS + 1];
    node_count[0] = NONE;
    uint32_t nodes = 0, head = 0, next_leaf = 0, j = 0;
    // A run of equal nodes being taken from its end: [run_lo, top).
    uint32_t run_lo = 0, run_hi = 0, top = 0;
    auto take = [&]() -> uint64_t {
        if (top == run_lo) { // no run under way
            if (leaf_count[next_leaf] <= node_count[head]) {
                leaf_parent[next_leaf] = static_cast<uint16_t>(j++ / 2);
                return leaf_count[next_leaf++];
            }
            run_lo = head;
            run_hi = head + 1;
            while (node_count[run_hi] == node_count[head])
                run_hi++;
            top = run_hi;
        } else if (leaf_count[next_leaf] <= node_count[run_lo]) {
            leaf_parent[next_leaf] = static_cast<uint16_t>(j++ / 2);
            return leaf_count[next_leaf++];
        }
        const uint32_t k = --top;
        if (top == run_lo)
            head = run_hi;
        node_parent[k] = static_cast<uint16_t>(j++ / 2);
        return node_count[k];
    };
    for (uint32_t t = 0; t + 1 < n; t++) {
        const uint64_t a = take();
        const uint64_t b = take();
        node_count[nodes++] = a + b;
        node_count[nodes] = NONE;
    }

    // Depths from the root (the last node made) down: a node is made after
    // its children, so its depth is known before theirs, and no branch asks
    // what kind an entry is. The deepest leaf hangs from the deepest node.
    uint16_t node_depth[MAX_SYMS];
    uint16_t leaf_depth[MAX_SYMS];
    node_depth[nodes - 1] = 0;
    uint32_t max_node_depth = 0;
    for (uint32_t x = nodes - 1; x-- > 0;) {
        const uint32_t d = node_depth[node_parent[x]] + 1u;
        node_depth[x] = static_cast<uint16_t>(d);
        max_node_depth = d > max_node_depth ? d : max_node_depth;
    }
    uint32_t max_depth = max_node_depth + 1;
    // Two sets of counts, so that equal neighbours do not wait on each other.
    uint64_t code_len_count[MAX_SYMS + 1];
    uint32_t count_b[MAX_SYMS + 1];
    std::memset(code_len_count, 0, (max_depth + 1) * sizeof *code_len_count);
    std::memset(count_b, 0, (max_depth + 1) * sizeof *count_b);
    uint32_t k = 0;
    for (; k + 2 <= n; k += 2) {
        const uint32_t d0 = node_depth[leaf_parent[k]] + 1u, d1 = node_depth[leaf_parent[k + 1]] + 1u;
        leaf_depth[k] = static_cast<uint16_t>(d0);
        leaf_depth[k + 1] = static_cast<uint16_t>(d1);
        code_len_count[d0]++;
        count_b[d1]++;
    }
    if (k < n) {
        const uint32_t d0 = node_depth[leaf_parent[k]] + 1u;
        leaf_depth[k] = static_cast<uint16_t>(d0);
        code_len_count[d0]++;
    }
    for (uint32_t d = 1; d <= max_depth; d++)
        code_len_count[d] += count_b[d];

    if (max_depth > max_code_len) {
        // The lengths are dealt out again in leaf-list order, the reverse
        // of the pops: the sorted leaves from the last.
        limit_code_len_counts(code_len_count, max_depth, max_code_len);
        uint32_t q = n;
        for (uint32_t len = 1; len <= max_code_len; len++)
            for (uint64_t c = code_len_count[len]; c > 0; c--)
                leaf_depth[--q] = static_cast<uint16_t>(len);
        max_depth = max_code_len;
    }
    bl_count[0] = 0;
    for (uint32_t l = 1; l <= MAX_HUFF_TREE_DEPTH; l++)
        bl_count[l] = l <= max_depth ? static_cast<uint32_t>(code_len_count[l]) : 0;
    std::memset(codes, 0, hist_size * sizeof *codes);
    for (uint32_t q = 0; q < n; q++)
        codes[leaf_sym[q]].length = static_cast<uint8_t>(leaf_depth[q]);
    return n;
}

} // namespace

uint32_t sparse_code_lens(const uint32_t *histogram, uint32_t hist_size, uint32_t max_code_len, huff_code *codes,
                          uint32_t *bl_count, uint16_t *used)
{
    return sparse_code_lens_impl(histogram, hist_size, max_code_len, codes, bl_count, used);
}

uint32_t sparse_code_lens(const uint64_t *histogram, uint32_t hist_size, uint32_t max_code_len, huff_code *codes,
                          uint32_t *bl_count, uint16_t *used)
{
    return sparse_code_lens_impl(histogram, hist_size, max_code_len, codes, bl_count, used);
}

// The codes of each length are dealt from both ends at once, the lowest
// symbols upwards from the first code and the highest downwards from the
// last, so that symbols of equal length in a row form two chains of
// updates instead of one.
uint32_t set_used_huff_codes(huff_code *codes, const uint16_t *used, uint32_t n_used, const uint32_t *bl_count)
{
    uint32_t low[16], high[16];
    canonical_first_codes(bl_count, low);
    for (uint32_t l = 0; l < 16; l++)
        high[l] = low[l] + (l ? bl_count[l] : 0);
    uint32_t i = 0, j = n_used;
    for (; i + 1 < j; i++) {
        huff_code &a = codes[used[i]];
        huff_code &b = codes[used[--j]];
        a.code = bit_reverse(static_cast<uint16_t>(low[a.length]++), a.length);
        b.code = bit_reverse(static_cast<uint16_t>(--high[b.length]), b.length);
    }
    if (i < j) {
        huff_code &a = codes[used[i]];
        a.code = bit_reverse(static_cast<uint16_t>(low[a.length]++), a.length);
    }
    return used[n_used - 1];
}

// ---- canonical codes ----

uint32_t set_huff_codes(huff_code *huff_code_table, int table_length, const uint32_t *count)
{
    uint32_t next_code[16];
    canonical_first_codes(count, next_code);
    uint32_t max_symbol = 0;
    for (int i = 0; i < table_length; i++) {
        const uint32_t l = huff_code_table[i].length;
        if (l == 0)
            continue;
        huff_code_table[i].code = bit_reverse(static_cast<uint16_t>(next_code[l]++), l);
        max_symbol = static_cast<uint32_t>(i);
    }
    return max_symbol;
}

uint32_t set_dist_huff_codes(huff_code *codes, const uint32_t *bl_count)
{
    const uint32_t max_code = set_huff_codes(codes, VEXA_DIST_SYMS, bl_count);
    for (uint32_t i = 0; i < VEXA_DIST_SYMS; i++)
        codes[i].extra_bit_count = rfc_dist_extra[i];
    return max_code;
}

// ---- dynamic block header ----

rl_code *write_rl(rl_code *pout, uint16_t last_len, uint32_t run_len, uint64_t *counts)
{
    auto put = [&](uint8_t code, uint8_t extra) {
        *pout++ = rl_code{code, extra};
        counts[code]++;
    };
    if (last_len == 0) {
        for (; run_len > 138; run_len -= 138)
            put(18, 127);
        if (run_len >= 11) {
            put(18, static_cast<uint8_t>(run_len - 11));
        } else if (run_len >= 3) {
            put(17, static_cast<uint8_t>(run_len - 3));
        } else if (run_len == 1) {
            put(0, 0);
        } else {
            assert(run_len == 2);
            put(0, 0);
            put(0, 0);
        }
        return pout;
    }
    // The first length always goes out by itself, repeats follow.
    const uint8_t len = static_cast<uint8_t>(last_len);
    put(len, 0);
    uint32_t r = run_len - 1;
    for (; r > 6; r -= 6)
        put(16, 3);
    if (r >= 3)
        put(16, static_cast<uint8_t>(r - 3));
    else
        for (; r > 0; r--)
            put(len, 0);
    return pout;
}

namespace {

// The tokens of a zero run of every length the sequence can hold, at most
// four (278 = 138 + 138 + 2), packed as four rl_codes in one word, and how
// many there are: write_rl's choices, made once at compile time.
struct zero_run_tokens {
    uint64_t word[MAX_HDR_CODES + 1];
    uint8_t count[MAX_HDR_CODES + 1];
};

constexpr zero_run_tokens make_zero_run_tokens()
{
    zero_run_tokens t{};
    for (uint32_t g = 1; g <= MAX_HDR_CODES; g++) {
        uint64_t w = 0;
        uint32_t n = 0;
        const auto put = [&](uint32_t code, uint32_t extra) { w |= uint64_t{code | extra << 8} << (16 * n++); };
        uint32_t r = g;
        for (; r > 138; r -= 138)
            put(18, 127);
        if (r >= 11)
            put(18, r - 11);
        else if (r >= 3)
            put(17, r - 3);
        else
            for (; r > 0; r--)
                put(0, 0);
        t.word[g] = w;
        t.count[g] = static_cast<uint8_t>(n);
    }
    return t;
}

constexpr zero_run_tokens zero_runs = make_zero_run_tokens();
static_assert(zero_runs.count[0] == 0 && zero_runs.count[2] == 2 && zero_runs.count[278] == 4);
static_assert(zero_runs.word[139] == (18u | 127u << 8 | uint64_t{0} << 16));
static_assert(zero_runs.word[149] == (18u | 127u << 8 | uint64_t{18} << 16));

// After the first length of a run of equal non-zero lengths, the rest r
// goes out as floor((r - 1) / 6) tokens 16(3) and a tail t = r - 6 *
// floor((r - 1) / 6) in 1..6: one or two more lengths for t = 1 or 2, else
// 16(t - 3). The tail's token count by t (0: no rest).
constexpr uint8_t run_tail_count[7] = {0, 1, 2, 1, 1, 1, 1};

} // namespace

// One step per non-zero position and no branch on the data: the zero run
// before it comes from the table, and a run of equal lengths is rewritten
// in place as it grows (its first length, the 16(3) tokens so far, and its
// tail, which the next equal length replaces). Tokens may be written up to
// RL_TOKEN_SLACK entries past the last one.
uint32_t rl_encode_sparse(const uint16_t *codes, const uint32_t *nonzero, uint32_t n_nonzero, uint32_t num_codes,
                          uint64_t *counts, rl_code *out)
{
    uint8_t *const start = reinterpret_cast<uint8_t *>(out);
    uint8_t *o = start;          // the end of the tokens, 2 bytes a token
    uint8_t *run = start;        // the first length of the current run
    uint32_t pos = 0, last_len = 0, tail = 0, sixes = 0;
    for (uint32_t k = 0; k < n_nonzero; k++) {
        const uint32_t at = nonzero[k];
        const uint32_t len = codes[at];
        const uint32_t gap = at - pos;
        store_le_u64(o, zero_runs.word[gap]);
        o += 2 * zero_runs.count[gap];
        // The run goes on when the position follows without a gap and
        // the length is the same.
        const uint32_t same = (gap == 0) & (len == last_len);
        const uint32_t m = 0 - same;
        const uint32_t wrap = tail == 6;
        sixes = (sixes + wrap) & m;
        tail = (tail + 1 - 6 * wrap) & m;
        run = same ? run : o;
        store_le_u16(run, static_cast<uint16_t>(len));
        uint8_t *const t = run + 2 + 2 * sixes;
        const uint32_t tail_word = tail >= 3 ? 16u | (tail - 3) << 8 : len * 0x10001u;
        store_le_u32(t, tail_word);
        o = t + 2 * run_tail_count[tail];
        last_len = len;
        pos = at + 1;
    }
    const uint32_t gap = num_codes > pos ? num_codes - pos : 0;
    store_le_u64(o, zero_runs.word[gap]);
    o += 2 * zero_runs.count[gap];

    const uint32_t n = static_cast<uint32_t>(o - start) / 2;
    // Two sets of counts, so that equal neighbours do not wait on each other.
    uint32_t c0[19] = {}, c1[19] = {};
    uint32_t k = 0;
    for (; k + 2 <= n; k += 2) {
        c0[out[k].code]++;
        c1[out[k + 1].code]++;
    }
    if (k < n)
        c0[out[k].code]++;
    for (uint32_t c = 0; c < 19; c++)
        counts[c] += c0[c] + c1[c];
    return n;
}

uint32_t rl_encode(const uint16_t *codes, uint32_t num_codes, uint64_t *counts, rl_code *out)
{
    rl_code *const start = out;
    uint16_t last_len = codes[0];
    uint32_t run_len = 1;
    for (uint32_t i = 1; i < num_codes; i++) {
        if (codes[i] == last_len) {
            run_len++;
            continue;
        }
        out = write_rl(out, last_len, run_len, counts);
        last_len = codes[i];
        run_len = 1;
    }
    out = write_rl(out, last_len, run_len, counts);
    return static_cast<uint32_t>(out - start);
}

int create_huffman_header(BitBuf2 *header_bitbuf, const huff_code *lookup_table, const rl_code *huffman_rep,
                          uint16_t huffman_rep_length, uint32_t end_of_block, uint32_t hclen, uint32_t hlit,
                          uint32_t hdist)
{
    static constexpr uint8_t token_extra_bits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
    const uint32_t bits_before = buffer_bits_used(header_bitbuf);
    const uint32_t h = hclen + 3;

    uint64_t first = (end_of_block ? 1u : 0u) | (2u << 1) | (hlit << 3) | (hdist << 8) | (hclen << 13) |
                     (uint64_t{lookup_table[code_length_code_order[0]].length} << 17);
    write_bits(header_bitbuf, first, 20);

    uint64_t cl_lengths = 0;
    for (uint32_t p = 1; p <= h; p++)
        cl_lengths |= uint64_t{lookup_table[code_length_code_order[p]].length} << (3 * (p - 1));
    write_bits(header_bitbuf, cl_lengths, 3 * h);

    // The tokens with the writer in locals, as the record encoder does: a
    // token is at most 7 + 7 bits, and each pair is followed by one 8-byte
    // store.
    // Tokens below 16 carry the extra value 0, so every token is coded the
    // same way, without a branch on its kind.
    uint8_t *o = header_bitbuf->m_out_buf;
    uint64_t acc = header_bitbuf->m_bits;
    uint32_t cnt = header_bitbuf->m_bit_count;
    // Two tokens (at most 28 bits) are joined before they meet the pending
    // bits, which halves the chain through the bit count.
    const auto token = [&](uint32_t i, uint32_t &bits) -> uint64_t {
        const uint32_t sym = huffman_rep[i].code;
        const huff_code c = lookup_table[sym];
        bits = c.length + token_extra_bits[sym];
        return c.code | uint64_t{huffman_rep[i].extra_bits} << c.length;
    };
    const auto put = [&](uint64_t word, uint32_t bits) {
        const uint32_t n = cnt + bits;
        acc |= word << cnt;
        store_le_u64(o, acc);
        o += n / 8;
        acc >>= n & ~7u;
        cnt = n & 7;
    };
    uint32_t i = 0;
    for (; i + 2 <= huffman_rep_length; i += 2) {
        uint32_t n0, n1;
        const uint64_t w0 = token(i, n0);
        const uint64_t w1 = token(i + 1, n1);
        put(w0 | w1 << n0, n0 + n1);
    }
    if (i < huffman_rep_length) {
        uint32_t n0;
        const uint64_t w0 = token(i, n0);
        put(w0, n0);
    }
    header_bitbuf->m_out_buf = o;
    header_bitbuf->m_bits = acc;
    header_bitbuf->m_bit_count = cnt;
    return static_cast<int>(buffer_bits_used(header_bitbuf) - bits_before);
}

int create_header(BitBuf2 *header_bitbuf, const rl_code *huffman_rep, uint32_t length,
                  const uint64_t *histogram, uint32_t hlit, uint32_t hdist, uint32_t end_of_block)
{
    huff_code lookup_table[19];
    uint32_t bl_count[MAX_HUFF_TREE_DEPTH + 1];
    uint16_t used[19];
    const uint32_t n_used = sparse_code_lens(histogram, 19, MAX_BL_CODE_LEN, lookup_table, bl_count, used);
    set_used_huff_codes(lookup_table, used, n_used, bl_count);

    // Trailing zero code-length code lengths (in send order) are not sent,
    // but at least four are.
    uint32_t h = 3;
    for (uint32_t p = 4; p < 19; p++)
        if (lookup_table[code_length_code_order[p]].length != 0)
            h = p;
    return create_huffman_header(header_bitbuf, lookup_table, huffman_rep, static_cast<uint16_t>(length),
                                 end_of_block, h - 3, hlit, hdist);
}

// ---- per-block tables of levels 1-3 ----

namespace {

constexpr uint32_t ICF_WORDS = sizeof(hufftables_icf) / 4;
constexpr uint32_t ICF_DIST_ENTRIES = 31; // dist_table, the lit_len_table follows

struct icf_words {
    uint32_t v[ICF_WORDS];
};

constexpr uint32_t code_word(uint32_t code, uint32_t extra_bit_count, uint32_t length)
{
    return code | (extra_bit_count << 16) | (length << 24);
}

// The fixed code in the by-symbol view: dist_table then lit_len_table.
constexpr icf_words make_static_icf_words()
{
    icf_words w{};
    uint16_t codes[288] = {};
    canonical_codes(static_code_lengths.dist, 30, codes);
    for (uint32_t d = 0; d < 30; d++)
        w.v[d] = code_word(codes[d], rfc_dist_extra[d], static_code_lengths.dist[d]);
    canonical_codes(static_code_lengths.lit_len, 288, codes);
    for (uint32_t s = 0; s < 288; s++)
        w.v[ICF_DIST_ENTRIES + s] = code_word(codes[s], 0, static_code_lengths.lit_len[s]);
    return w;
}

constexpr icf_words static_icf_words = make_static_icf_words();
static_assert(static_icf_words.v[0] == code_word(0, 0, 5) && static_icf_words.v[29] == code_word(0x17, 13, 5));
static_assert(static_icf_words.v[ICF_DIST_ENTRIES + 256] == code_word(0, 0, 7));
static_assert(static_icf_words.v[ICF_DIST_ENTRIES + 0] == code_word(0x0C, 0, 8));

// The storage starts with the by-record view (dist_lit_table, len_table), which
// covers the same 544 words in the same order.
template <size_t... A, size_t... B>
constexpr hufftables_icf icf_from_words(std::index_sequence<A...>, std::index_sequence<B...>)
{
    return hufftables_icf{{{{huff_code{.code_and_length = static_icf_words.v[A]}...},
                            {huff_code{.code_and_length = static_icf_words.v[288 + B]}...}}}};
}

constexpr hufftables_icf static_hufftables_data =
    icf_from_words(std::make_index_sequence<288>{}, std::make_index_sequence<256>{});

} // namespace

const hufftables_icf static_hufftables = static_hufftables_data;

namespace {

// 2^E entries of one length code with E extra bits: the code, then each
// extra value one step above the code's bits (constant trip counts, so the
// compiler unrolls or vectorises them).
template <uint32_t E>
[[gnu::always_inline]] inline void expand_code(huff_code *out, huff_code code)
{
    const uint32_t step = 1u << code.length;
    const uint32_t word = code.code | ((uint32_t{code.length} + E) << 24);
    for (uint32_t v = 0; v < (1u << E); v++)
        out[v].code_and_length = word + v * step;
}

template <uint32_t E>
[[gnu::always_inline]] inline void expand_group(huff_code *&out, const huff_code *saved)
{
    for (uint32_t c = 0; c < 4; c++, out += 1u << E)
        expand_code<E>(out, saved[4 * (E - 1) + c]);
}

} // namespace

void expand_hufftables_icf(hufftables_icf *hufftables)
{
    huff_code *const table = hufftables->lit_len_table;
    huff_code saved[21];
    std::memcpy(saved, table + 265, sizeof saved);
    // Length codes 265-284 by extra-bit count, written consecutively from
    // entry 265 (to 512).
    huff_code *out = table + 265;
    expand_group<1>(out, saved);
    expand_group<2>(out, saved);
    expand_group<3>(out, saved);
    expand_group<4>(out, saved);
    expand_group<5>(out, saved);
    // Length 258 is code 285 alone, never code 284 with extra value 31.
    table[512] = saved[20];
}

uint64_t create_hufftables_icf(BitBuf2 *bb, hufftables_icf *hufftables, vexa_mod_hist *hist,
                               uint32_t end_of_block)
{
    const BitBuf2 saved_bb = *bb;
    uint32_t *const ll_hist = hist->ll_hist;
    const uint32_t *const d_hist = hist->d_hist;
    huff_code *const ll_codes = hufftables->lit_len_table;
    huff_code *const d_codes = hufftables->dist_table;

    flatten_ll(ll_hist);
    if (ll_hist[256] == 0)
        ll_hist[256] = 1;

    // Work in proportion to the symbols used: a short block uses few of
    // the 286 (the codes are those of the heap, see sparse_code_lens).
    uint32_t bl_count[MAX_HUFF_TREE_DEPTH + 1];
    uint16_t ll_used[VEXA_LIT_LEN_SYMS];
    uint16_t d_used[VEXA_DIST_SYMS];
    const uint32_t n_ll = sparse_code_lens(ll_hist, VEXA_LIT_LEN_SYMS, MAX_HUFF_TREE_DEPTH, ll_codes, bl_count, ll_used);
    const uint32_t max_ll_code = set_used_huff_codes(ll_codes, ll_used, n_ll, bl_count);
    const uint32_t n_d = sparse_code_lens(d_hist, VEXA_DIST_SYMS, MAX_HUFF_TREE_DEPTH, d_codes, bl_count, d_used);
    const uint32_t max_d_code = set_used_huff_codes(d_codes, d_used, n_d, bl_count);
    for (uint32_t d = 0; d < VEXA_DIST_SYMS; d++)
        d_codes[d].extra_bit_count = rfc_dist_extra[d];

    assert(max_ll_code >= 256);
    assert(max_d_code != 0);

    // Both costs over the symbols used (the others count 0); the combined
    // length sequence is gathered on the way.
    const huff_code *const fixed_ll = static_hufftables.lit_len_table;
    uint16_t combined[MAX_HDR_CODES]; // only the used positions are read
    uint64_t static_size = 3;
    uint64_t dynamic_size = 0;
    for (uint32_t k = 0; k < n_ll; k++) {
        const uint32_t s = ll_used[k];
        const uint32_t extra = s > 256 ? rfc_length_extra[s - 257] : 0;
        static_size += uint64_t{ll_hist[s]} * (fixed_ll[s].length + extra);
        dynamic_size += uint64_t{ll_hist[s]} * (ll_codes[s].length + extra);
        combined[s] = static_cast<uint16_t>(ll_codes[s].length);
    }
    for (uint32_t k = 0; k < n_d; k++) {
        const uint32_t d = d_used[k];
        static_size += uint64_t{d_hist[d]} * (5u + rfc_dist_extra[d]);
        dynamic_size += uint64_t{d_hist[d]} * (d_codes[d].length + rfc_dist_extra[d]);
        combined[max_ll_code + 1 + d] = static_cast<uint16_t>(d_codes[d].length);
    }

    uint64_t result = static_size;
    bool dynamic = false;
    if (dynamic_size < static_size) {
        uint64_t counts[19] = {};
        rl_code tokens[MAX_HDR_CODES + RL_TOKEN_SLACK];
        // The sequence is mostly zeros: run-length code it from the
        // positions of its codes (the same tokens as rl_encode).
        uint32_t nonzero[MAX_HDR_CODES];
        for (uint32_t k = 0; k < n_ll; k++)
            nonzero[k] = ll_used[k];
        for (uint32_t k = 0; k < n_d; k++)
            nonzero[n_ll + k] = max_ll_code + 1 + d_used[k];
        const uint32_t n =
            rl_encode_sparse(combined, nonzero, n_ll + n_d, max_ll_code + max_d_code + 2, counts, tokens);
        create_header(bb, tokens, n, counts, max_ll_code - 256, max_d_code, end_of_block);
        // The header plus the previous block's bits still pending in bb.
        dynamic_size += 8 * uint64_t(bb->m_out_buf - bb->m_out_start) + bb->m_bit_count;
        if (dynamic_size < static_size) {
            dynamic = true;
            result = dynamic_size;
        }
    }
    if (!dynamic) {
        *hufftables = static_hufftables;
        *bb = saved_bb;
        write_bits(bb, end_of_block ? 3 : 2, 3);
    }

    expand_hufftables_icf(hufftables);
    hufftables->dist_table[30].code_and_length = 0;
    return result;
}

// ---- level-0 sets from caller histograms ----

namespace {

constexpr uint32_t HIST_HASH_MASK = VEXA_HUFF_HISTOGRAM_HASH_SIZE - 1;
constexpr uint32_t HIST_MAX_DIST = 32767;
constexpr uint32_t MAX_MATCH = 258;

// The sampling model's own multiplicative hash (not the finders' hashes).
constexpr uint32_t compute_hash(uint32_t w)
{
    constexpr uint64_t mult = 0xB2D06057;
    uint64_t h = uint64_t{w} * mult;
    h >>= 16;
    h *= mult;
    return static_cast<uint32_t>(h >> 16);
}

// One code of a level-0 set: fills heap, builds lengths and canonical codes.
enum class heap_fill { complete, semi_complete };

uint32_t make_code(heap_tree *ht, const uint64_t *counts, uint32_t n, heap_fill fill, uint32_t limit,
                   huff_code *codes)
{
    uint32_t bl_count[MAX_HUFF_TREE_DEPTH + 1];
    const uint32_t heap_size = fill == heap_fill::complete ? init_heap64_complete(ht, counts, n)
                                                           : init_heap64_semi_complete(ht, counts, n, 257);
    gen_huff_code_lens(ht, heap_size, bl_count, codes, n, limit);
    return set_huff_codes(codes, static_cast<int>(n), bl_count);
}

constexpr uint32_t LVL0_RETRY_LIT_LEN_LIMIT = 13;
constexpr uint32_t LVL0_RETRY_DIST_LIMIT = 12;

int create_level0_set(vexa_hufftables *hufftables, const vexa_huff_histogram *histogram, heap_fill ll_fill)
{
    std::memset(hufftables, 0, sizeof *hufftables);
    uint64_t ll_counts[VEXA_LIT_LEN_SYMS];
    std::memcpy(ll_counts, histogram->lit_len_histogram, sizeof ll_counts);
    // End of block closes every level-0 block, so it needs a code even when
    // the caller's counts miss it (a subset set would otherwise lack one).
    if (ll_counts[256] == 0 && ll_fill == heap_fill::semi_complete)
        ll_counts[256] = 1;

    heap_tree ht;
    huff_code ll[VEXA_LIT_LEN_SYMS];
    huff_code d[VEXA_DIST_SYMS];
    uint32_t max_ll = make_code(&ht, ll_counts, VEXA_LIT_LEN_SYMS, ll_fill, MAX_HUFF_TREE_DEPTH, ll);
    uint32_t max_d = make_code(&ht, histogram->dist_histogram, VEXA_DIST_SYMS, heap_fill::complete,
                               MAX_HUFF_TREE_DEPTH, d);
    if (are_hufftables_useable(ll, d)) {
        // 13 + (13 + 5) + (12 + 13) = 56: the retry always fits.
        max_ll = make_code(&ht, ll_counts, VEXA_LIT_LEN_SYMS, heap_fill::complete, LVL0_RETRY_LIT_LEN_LIMIT, ll);
        max_d = make_code(&ht, histogram->dist_histogram, VEXA_DIST_SYMS, heap_fill::complete,
                          LVL0_RETRY_DIST_LIMIT, d);
    }

    create_code_tables(hufftables->lit_table, hufftables->lit_table_sizes, TARVO_LIT_TABLE_SIZE, ll);
    create_code_tables(hufftables->dcodes, hufftables->dcodes_sizes, VEXA_DIST_SYMS, d);
    create_packed_len_table(hufftables->len_table, ll);
    create_packed_dist_table(hufftables->dist_table, TARVO_DIST_TABLE_SIZE, d);

    uint16_t combined[MAX_HDR_CODES];
    uint32_t n = 0;
    for (uint32_t s = 0; s <= max_ll; s++)
        combined[n++] = static_cast<uint16_t>(ll[s].length);
    for (uint32_t s = 0; s <= max_d; s++)
        combined[n++] = static_cast<uint16_t>(d[s].length);
    uint64_t counts[19] = {};
    rl_code tokens[MAX_HDR_CODES];
    const uint32_t token_count = rl_encode(combined, n, counts, tokens);

    BitBuf2 bb;
    init(&bb);
    set_buf(&bb, hufftables->deflate_hdr, VEXA_HUFF_HDR_SIZE);
    const int bits = create_header(&bb, tokens, token_count, counts, max_ll - 256, max_d, 1);
    flush(&bb);
    hufftables->deflate_hdr_count = static_cast<uint32_t>(bits) / 8;
    hufftables->deflate_hdr_extra_bits = static_cast<uint32_t>(bits) % 8;
    return 0;
}

} // namespace

} // namespace tarvo

void vexa_update_histogram(const uint8_t *start_stream, int length, vexa_huff_histogram *histogram)
{
    if (length <= 0 || start_stream == nullptr)
        return;
    uint64_t *const lit_len = histogram->lit_len_histogram;
    uint64_t *const dist_hist = histogram->dist_histogram;
    uint16_t *const table = histogram->hash_table;
    std::memset(table, 0, sizeof histogram->hash_table);

    const uint8_t *current = start_stream;
    const uint8_t *const end = start_stream + length;
    auto offset = [start_stream](const uint8_t *p) { return static_cast<uint32_t>(p - start_stream); };
    auto slot = [](const uint8_t *p) { return compute_hash(load_le_u32(p)) & HIST_HASH_MASK; };

    // Each step reads the 4 bytes at current, so it runs while 4 remain.
    while (end - current > 3) {
        const uint32_t h = slot(current);
        const uint32_t candidate = table[h];
        table[h] = static_cast<uint16_t>(offset(current));
        const uint32_t dist = (offset(current) - candidate) & 0xFFFF;
        uint32_t len = 0;
        if (dist >= 1 && dist <= HIST_MAX_DIST) {
            assert(start_stream <= current - dist);
            const uint32_t remaining = static_cast<uint32_t>(end - current);
            len = count_equal_bytes(current, current - dist, remaining < MAX_MATCH ? remaining : MAX_MATCH);
        }
        if (len >= 4) {
            for (uint32_t k = 1; k <= 2; k++)
                if (end - (current + k) > 3)
                    table[slot(current + k)] = static_cast<uint16_t>(offset(current + k));
            assert(len > 2 && len < 259);
            dist_hist[get_dist_code(dist).sym]++;
            lit_len[rfc_length_code(len)]++;
            current += len;
        } else {
            lit_len[*current++]++;
        }
    }
    while (current < end)
        lit_len[*current++]++;
    lit_len[256]++;
}

namespace tarvo {

int are_hufftables_useable(const huff_code *lit_len_hufftable, const huff_code *dist_hufftable)
{
    uint32_t max_lit = 0, max_len = 0, max_dist = 0;
    for (uint32_t s = 0; s < VEXA_LIT_LEN_SYMS; s++)
        max_lit = lit_len_hufftable[s].length > max_lit ? lit_len_hufftable[s].length : max_lit;
    for (uint32_t k = 0; k < 28; k++) {
        const uint32_t bits = lit_len_hufftable[257 + k].length + rfc_length_extra[k];
        max_len = bits > max_len ? bits : max_len;
    }
    for (uint32_t s = 0; s < VEXA_DIST_SYMS; s++) {
        const uint32_t bits = dist_hufftable[s].length + rfc_dist_extra[s];
        max_dist = bits > max_dist ? bits : max_dist;
    }
    return max_lit + max_len + max_dist > 56 ? 1 : 0;
}

void create_code_tables(uint16_t *code_table, uint8_t *code_length_table, uint32_t length,
                        const huff_code *hufftable)
{
    for (uint32_t i = 0; i < length; i++) {
        code_table[i] = static_cast<uint16_t>(hufftable[i].code);
        code_length_table[i] = static_cast<uint8_t>(hufftable[i].length);
    }
}

void create_packed_len_table(uint32_t *packed_table, const huff_code *lit_len_hufftable)
{
    uint32_t n = 0;
    for (uint32_t k = 0; k < 28; k++) {
        const huff_code c = lit_len_hufftable[257 + k];
        const uint32_t e = rfc_length_extra[k];
        // Code 284 stops after 31 values: length 258 is code 285.
        for (uint32_t v = 0; v < (1u << e) && n < TARVO_LEN_TABLE_SIZE - 1; v++)
            packed_table[n++] = packed_entry(c.code, c.length, v, e);
    }
    const huff_code c285 = lit_len_hufftable[285];
    packed_table[TARVO_LEN_TABLE_SIZE - 1] = packed_entry(c285.code, c285.length, 0, 0);
}

void create_packed_dist_table(uint32_t *packed_table, uint32_t length, const huff_code *dist_hufftable)
{
    uint32_t n = 0;
    for (uint32_t s = 0; s < VEXA_DIST_SYMS && n < length; s++) {
        const uint32_t e = rfc_dist_extra[s];
        for (uint32_t v = 0; v < (1u << e) && n < length; v++)
            packed_table[n++] = packed_entry(dist_hufftable[s].code, dist_hufftable[s].length, v, e);
    }
}

} // namespace tarvo

int vexa_create_hufftables(vexa_hufftables *hufftables, vexa_huff_histogram *histogram)
{
    return create_level0_set(hufftables, histogram, heap_fill::complete);
}

int vexa_create_hufftables_subset(vexa_hufftables *hufftables, vexa_huff_histogram *histogram)
{
    return create_level0_set(hufftables, histogram, heap_fill::semi_complete);
}
