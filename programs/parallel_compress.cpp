// SPDX-License-Identifier: MIT
// parallel_compress.cpp - one gzip member compressed by several threads.
//
// The input is cut into chunks whose size depends on the level alone, never
// on the thread count, so every count from 2 up writes the same bytes. Each
// chunk is compressed on its own stream record with the previous chunk's last
// 32 KiB as preset dictionary (matches still reach back across the cut) and
// ends with a sync flush on a byte boundary, so the pieces simply follow one
// another; the last chunk ends the stream. The trailer's CRC-32 is joined
// from the chunks' CRCs, ISIZE is the total length.
//
// Threads: the caller's thread reads, the workers compress, one writer writes
// in input order. Chunk k lives in slot k mod (2 x workers) of a ring; the
// reader waits until the writer has released that slot, so memory is bounded
// by the ring, not by the file. A slot holds the chunk behind room for its
// dictionary, then its compressed form; each worker owns its stream record
// and level buffer. Everything sits in one mapping whose pages are touched
// only when used. Idle workers fault in the input pages of slots nobody has
// used yet, ahead of the reader: the reader is the one thread every chunk
// passes through, and a first touch costs it more than copying the chunk.
//
// Failures: the first one is recorded and every thread checks it whenever it
// waits, so all stop soon after. The trailer is written only after every
// chunk was, so a failed run never leaves a member that looks complete.
//
// An input that fits in one chunk is compressed on the caller's thread
// without starting any thread; its bytes are the same either way.
#include "parallel_compress.h"

#include <sys/mman.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "crc.h"
#include "unaligned.h"

namespace {

constexpr size_t dict_room = VEXA_HIST_SIZE;

// One size for every level. Each cut ends a block, which made the corpus
// output 0.1% smaller than one thread's, not larger; against 1 MiB chunks
// the workers start sooner, share the last chunks better and fault in half
// the memory (7% less processor time with 6 threads at levels 0-2).
constexpr size_t chunk_size(int /*level*/) { return size_t{512} << 10; }

// Room for a chunk's compressed form. Levels 1-3 never write much more than
// the stored form (5 bytes per 65535); level 0 has no stored fallback and
// writes up to about 1.25 bytes per byte of random data. A chunk that still
// outgrows its room moves to a spill buffer.
constexpr size_t out_room(int level)
{
    const size_t chunk = chunk_size(level);
    return level == 0 ? chunk + chunk / 4 + 4096 : chunk + chunk / 64 + 4096;
}

constexpr size_t align64(size_t n) { return (n + 63) & ~size_t{63}; }
constexpr size_t slot_size(int level) { return align64(dict_room + chunk_size(level) + out_room(level)); }

// ---- memory ----

// Anonymous memory in small pages, kept for the life of the process: the
// next file reuses pages already faulted in, and the exit frees them
// without the unmap that took 1 ms after each file (with 6 threads).
// Huge pages would spare the faults, but where memory is fragmented the
// kernel compacts it first, which measured 8 ms per 2 MiB page here.
struct arena {
    void *base = MAP_FAILED;
    size_t size = 0;
};
arena memory; // the options are the same for every file, so is the size

uint8_t *map_arena(size_t size)
{
    if (memory.base != MAP_FAILED && memory.size < size) {
        munmap(memory.base, memory.size);
        memory.base = MAP_FAILED;
    }
    if (memory.base == MAP_FAILED) {
        memory.base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        memory.size = memory.base == MAP_FAILED ? 0 : size;
    }
    return memory.base == MAP_FAILED ? nullptr : static_cast<uint8_t *>(memory.base);
}

// Faults pages in by writing a byte to each. madvise(MADV_POPULATE_WRITE)
// would not write, but it holds the lock of the address space that
// starting a thread needs too: 7 threads took 14 ms to start beside a
// 32 MiB prefault, 0.3 ms without; page faults do not hold it.
void touch_pages(uint8_t *p, size_t len)
{
    for (size_t i = 0; i < len; i += 4096)
        static_cast<volatile uint8_t *>(p)[i] = 0;
}

struct free_deleter {
    void operator()(void *p) const { free(p); }
};

// ---- chunks ----

enum class slot_state {
    fresh,   // never used: its input pages are not faulted in yet
    warming, // a worker is faulting them in; the slot is its alone
    free,    // for the reader
    filling, // the reader reads a chunk into it
    ready,   // waits for a worker
    busy,    // being compressed
    done     // waits for the writer
};

struct slot {
    uint8_t *in = nullptr;  // dict_room bytes for the dictionary, then the chunk
    uint8_t *out = nullptr; // the chunk's compressed form (in the slot or the spill)
    size_t out_cap = 0;
    std::unique_ptr<uint8_t, free_deleter> spill; // for a chunk that outgrew the slot
    size_t len = 0;      // chunk bytes
    size_t dict_len = 0; // dictionary bytes right before the chunk
    size_t out_len = 0;
    uint32_t crc = 0; // CRC-32 of the chunk alone
    bool last = false;
    slot_state state = slot_state::fresh;

    uint8_t *data() const { return in + dict_room; }
};

// A worker's own engine record and level buffer.
struct engine {
    vexa_zstream *stream = nullptr;
    uint8_t *level_buf = nullptr;
};

// Doubles the output room of a chunk whose compressed form outgrew it,
// keeping what was written. The spill stays with the slot for later chunks.
bool grow_output(slot *sl, size_t used)
{
    const size_t cap = sl->out_cap * 2;
    auto *bigger = static_cast<uint8_t *>(malloc(cap));
    if (bigger == nullptr)
        return false;
    memcpy(bigger, sl->out, used);
    sl->spill.reset(bigger);
    sl->out = bigger;
    sl->out_cap = cap;
    return true;
}

// Compresses one chunk into its slot: raw DEFLATE that ends on a byte
// boundary after a sync flush, or ends the stream for the last chunk.
parallel_status compress_chunk(const engine &e, slot *sl, const parallel_settings &set)
{
    vexa_zstream *s = e.stream;
    vexa_deflate_init(s);
    s->level = static_cast<uint32_t>(set.level);
    s->level_buf = e.level_buf;
    s->level_buf_size = set.level == 0 ? 0 : set.level_buf_size;
    s->gzip_flag = WRAPPER_DEFLATE;
    if (sl->dict_len > 0 &&
        vexa_deflate_set_dict(s, sl->data() - sl->dict_len, static_cast<uint32_t>(sl->dict_len)) != DEFLATE_OK)
        return PARALLEL_COMPRESS_ERROR;
    s->next_in = sl->data();
    s->avail_in = static_cast<uint32_t>(sl->len);
    s->end_of_stream = sl->last ? 1 : 0;
    s->flush = sl->last ? FLUSH_NONE : FLUSH_SYNC;
    s->next_out = sl->out;
    s->avail_out = static_cast<uint32_t>(sl->out_cap);

    const vexa_zstate &st = s->internal_state;
    for (int idle = 0;;) {
        const uint32_t in_before = s->total_in, out_before = s->total_out;
        if (vexa_deflate(s) != DEFLATE_OK)
            return PARALLEL_COMPRESS_ERROR;
        // A sync flush is out once all input is taken, none is left in the
        // record and a new block would start.
        const bool all_in = s->total_in == sl->len && st.b_bytes_valid == st.b_bytes_processed;
        if (sl->last ? st.state == ZSTATE_END : all_in && st.state == ZSTATE_NEW_HDR)
            break;
        if (s->avail_out == 0) {
            if (!grow_output(sl, s->total_out))
                return PARALLEL_NO_MEMORY;
            s->next_out = sl->out + s->total_out;
            s->avail_out = static_cast<uint32_t>(sl->out_cap - s->total_out);
        } else if (s->total_in == in_before && s->total_out == out_before && ++idle > 2) {
            return PARALLEL_COMPRESS_ERROR; // no progress with input and room: never expected
        }
    }
    sl->out_len = s->total_out;
    sl->crc = crc32_gzip_refl(0, sl->data(), sl->len);
    return PARALLEL_OK;
}

// ---- the shared run ----

class run {
public:
    run(const parallel_io &io, const parallel_settings &set)
        : io_(io), set_(set), chunk_(chunk_size(set.level)), slots_(2 * static_cast<size_t>(set.threads)),
          engines_(static_cast<size_t>(set.threads))
    {
    }

    parallel_status compress(const vexa_gzip_header &gz_hdr);

private:
    bool allocate();
    void make_header(const vexa_gzip_header &gz_hdr);
    parallel_status write_header();
    parallel_status write_chunk(const slot &sl);
    parallel_status write_trailer();
    parallel_status fill(slot *sl, const slot *prev);
    parallel_status compress_alone(const vexa_gzip_header &gz_hdr, slot *sl);
    parallel_status start_threads();
    void stop(parallel_status why);
    parallel_status finish(parallel_status reader_status);

    slot &slot_of(uint64_t k) { return slots_[k % slots_.size()]; }
    bool wait_free(uint64_t k);
    void submit(uint64_t k);
    void warm(uint64_t i);
    void worker(size_t index);
    void writer();

    const parallel_io &io_;
    const parallel_settings &set_;
    const size_t chunk_;
    std::vector<slot> slots_;
    std::vector<engine> engines_;
    std::vector<uint8_t> header_;
    std::vector<std::thread> threads_;

    // The reader's byte read ahead to learn whether a full chunk was the last.
    uint8_t peeked_ = 0;
    bool has_peeked_ = false;

    // The writer's running totals.
    uint32_t crc_ = 0;
    uint64_t total_ = 0;

    std::mutex m_;
    std::condition_variable reader_cv_, worker_cv_, writer_cv_;
    uint64_t submitted_ = 0;  // chunks handed to the workers
    uint64_t taken_ = 0;      // chunks a worker has started
    bool input_done_ = false; // the last chunk has been submitted
    parallel_status failure_ = PARALLEL_OK;
};

// Lays out the slots, then the engines, in one mapping.
bool run::allocate()
{
    const size_t stream_room = align64(sizeof(vexa_zstream));
    const size_t engine_room = stream_room + (set_.level == 0 ? 0 : align64(set_.level_buf_size));
    const size_t stride = slot_size(set_.level);
    const size_t slots_room = slots_.size() * stride;
    uint8_t *const base = map_arena(slots_room + engines_.size() * engine_room);
    if (base == nullptr)
        return false;
    for (size_t i = 0; i < slots_.size(); i++) {
        slot &sl = slots_[i];
        sl.in = base + i * stride;
        sl.out = sl.in + dict_room + chunk_;
        sl.out_cap = out_room(set_.level);
    }
    for (size_t i = 0; i < engines_.size(); i++) {
        uint8_t *p = base + slots_room + i * engine_room;
        engines_[i].stream = reinterpret_cast<vexa_zstream *>(p);
        engines_[i].level_buf = set_.level == 0 ? nullptr : p + stream_room;
    }
    return true;
}

void run::make_header(const vexa_gzip_header &gz_hdr)
{
    // The header writer works on a stream's output fields; any record does.
    vexa_zstream *s = engines_[0].stream;
    header_.resize(64 + gz_hdr.name_buf_len + gz_hdr.comment_buf_len + gz_hdr.extra_len);
    for (;;) {
        vexa_deflate_init(s);
        s->next_out = header_.data();
        s->avail_out = static_cast<uint32_t>(header_.size());
        const uint32_t need = vexa_write_gzip_header(s, &gz_hdr);
        if (need == 0)
            break;
        header_.resize(need);
    }
    header_.resize(s->total_out);
}

parallel_status run::write_header()
{
    return io_.write(io_.out, header_.data(), header_.size()) ? PARALLEL_OK : PARALLEL_WRITE_ERROR;
}

parallel_status run::write_chunk(const slot &sl)
{
    if (!io_.write(io_.out, sl.out, sl.out_len))
        return PARALLEL_WRITE_ERROR;
    crc_ = crc32_gzip_refl_combine(crc_, sl.crc, sl.len);
    total_ += sl.len;
    return PARALLEL_OK;
}

parallel_status run::write_trailer()
{
    uint8_t trl[8];
    store_le_u32(trl, crc_);
    store_le_u32(trl + 4, static_cast<uint32_t>(total_)); // ISIZE: the length modulo 2^32
    return io_.write(io_.out, trl, sizeof trl) ? PARALLEL_OK : PARALLEL_WRITE_ERROR;
}

// Reads the next chunk into sl, behind the last 32 KiB of prev (a whole
// chunk, unchanged: only the reader writes into a slot's input). A full
// chunk is the last one when not even one more byte follows; that byte, when
// there is one, starts the next chunk.
parallel_status run::fill(slot *sl, const slot *prev)
{
    sl->dict_len = 0;
    if (prev != nullptr) {
        sl->dict_len = dict_room;
        memcpy(sl->data() - dict_room, prev->data() + prev->len - dict_room, dict_room);
    }
    size_t have = 0;
    if (has_peeked_) {
        sl->data()[0] = peeked_;
        have = 1;
        has_peeked_ = false;
    }
    const long got = io_.read(io_.in, sl->data() + have, chunk_ - have);
    if (got < 0)
        return PARALLEL_READ_ERROR;
    sl->len = have + static_cast<size_t>(got);
    sl->last = sl->len < chunk_;
    if (!sl->last) {
        const long more = io_.read(io_.in, &peeked_, 1);
        if (more < 0)
            return PARALLEL_READ_ERROR;
        has_peeked_ = more == 1;
        sl->last = !has_peeked_;
    }
    return PARALLEL_OK;
}

parallel_status run::compress_alone(const vexa_gzip_header &gz_hdr, slot *sl)
{
    make_header(gz_hdr);
    parallel_status r = write_header();
    if (r == PARALLEL_OK)
        r = compress_chunk(engines_[0], sl, set_);
    if (r == PARALLEL_OK)
        r = write_chunk(*sl);
    return r == PARALLEL_OK ? write_trailer() : r;
}

// ---- threads ----

void run::stop(parallel_status why)
{
    std::lock_guard<std::mutex> lock(m_);
    if (failure_ == PARALLEL_OK)
        failure_ = why;
    reader_cv_.notify_all();
    worker_cv_.notify_all();
    writer_cv_.notify_all();
}

// Waits until chunk k's slot is the reader's; false after a failure.
bool run::wait_free(uint64_t k)
{
    slot &sl = slot_of(k);
    std::unique_lock<std::mutex> lock(m_);
    reader_cv_.wait(lock, [&] {
        return failure_ != PARALLEL_OK || sl.state == slot_state::free || sl.state == slot_state::fresh;
    });
    sl.state = slot_state::filling;
    return failure_ == PARALLEL_OK;
}

void run::submit(uint64_t k)
{
    std::lock_guard<std::mutex> lock(m_);
    slot_of(k).state = slot_state::ready;
    submitted_ = k + 1;
    input_done_ = slot_of(k).last;
    if (input_done_)
        worker_cv_.notify_all();
    else
        worker_cv_.notify_one();
}

// Faults in the input pages of slot i, if there is such a slot and nobody
// has used it yet.
void run::warm(uint64_t i)
{
    if (i >= slots_.size())
        return;
    slot &sl = slots_[i];
    {
        std::lock_guard<std::mutex> lock(m_);
        if (sl.state != slot_state::fresh)
            return;
        sl.state = slot_state::warming;
    }
    touch_pages(sl.in, dict_room + chunk_);
    std::lock_guard<std::mutex> lock(m_);
    sl.state = slot_state::free;
    reader_cv_.notify_one();
}

void run::worker(size_t index)
{
    // Worker i warms slot i + 1 at its start unless a chunk already waits,
    // and slot k + n + 1 when it takes chunk k: well before the reader
    // first fills them.
    const size_t n = engines_.size();
    std::unique_lock<std::mutex> lock(m_);
    if (taken_ == submitted_) {
        lock.unlock();
        warm(index + 1);
        lock.lock();
    }
    for (;;) {
        worker_cv_.wait(lock, [&] { return failure_ != PARALLEL_OK || taken_ < submitted_ || input_done_; });
        if (failure_ != PARALLEL_OK || taken_ == submitted_)
            return; // failed, or every chunk is taken and no more will come
        const uint64_t k = taken_++;
        slot &sl = slot_of(k);
        sl.state = slot_state::busy;
        lock.unlock();
        warm(k + n + 1);
        const parallel_status r = compress_chunk(engines_[index], &sl, set_);
        if (r != PARALLEL_OK) {
            stop(r);
            return;
        }
        lock.lock();
        sl.state = slot_state::done;
        writer_cv_.notify_one();
    }
}

void run::writer()
{
    if (const parallel_status r = write_header(); r != PARALLEL_OK) {
        stop(r);
        return;
    }
    for (uint64_t k = 0;; k++) {
        slot &sl = slot_of(k);
        {
            std::unique_lock<std::mutex> lock(m_);
            writer_cv_.wait(lock, [&] { return failure_ != PARALLEL_OK || sl.state == slot_state::done; });
            if (failure_ != PARALLEL_OK)
                return;
        }
        if (const parallel_status r = write_chunk(sl); r != PARALLEL_OK) {
            stop(r);
            return;
        }
        const bool last = sl.last;
        {
            std::lock_guard<std::mutex> lock(m_);
            sl.state = slot_state::free;
            reader_cv_.notify_one();
        }
        if (last)
            break;
    }
    if (const parallel_status r = write_trailer(); r != PARALLEL_OK)
        stop(r);
}

parallel_status run::start_threads()
{
    try {
        // The writer has nothing to do before a chunk is done: it starts last.
        threads_.reserve(engines_.size() + 1);
        for (size_t i = 0; i < engines_.size(); i++)
            threads_.emplace_back([this, i] { worker(i); });
        threads_.emplace_back([this] { writer(); });
    } catch (const std::system_error &) {
        return PARALLEL_NO_THREADS;
    }
    return PARALLEL_OK;
}

// Ends the run from the reader's side: a reader failure stops the others;
// then every thread is joined and the first failure is the result.
parallel_status run::finish(parallel_status reader_status)
{
    if (reader_status != PARALLEL_OK)
        stop(reader_status);
    for (std::thread &t : threads_)
        t.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(m_);
    return failure_;
}

// ---- the reader: the caller's thread ----

parallel_status run::compress(const vexa_gzip_header &gz_hdr)
{
    if (!allocate())
        return PARALLEL_NO_MEMORY;
    slot *first = &slot_of(0);
    wait_free(0); // no thread yet: it is fresh
    if (const parallel_status r = fill(first, nullptr); r != PARALLEL_OK)
        return r;
    if (first->last)
        return compress_alone(gz_hdr, first);

    make_header(gz_hdr); // the writer thread writes it
    submit(0); // the first worker to start takes it
    if (const parallel_status r = start_threads(); r != PARALLEL_OK)
        return finish(r);
    for (uint64_t k = 1; !slot_of(k - 1).last; k++) {
        if (!wait_free(k))
            break;
        if (const parallel_status r = fill(&slot_of(k), &slot_of(k - 1)); r != PARALLEL_OK)
            return finish(r);
        submit(k);
    }
    return finish(PARALLEL_OK);
}

} // namespace

parallel_status parallel_compress(const parallel_io &io, const vexa_gzip_header &gz_hdr,
                                  const parallel_settings &settings)
{
    run r(io, settings);
    return r.compress(gz_hdr);
}
