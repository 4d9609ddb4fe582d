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
// only when used. The workers fault in the slots' input pages ahead of the
// reader, which is the one thread every chunk passes through: a first
// touch costs it more than copying the chunk in.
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

// The cuts cost well under 0.1% of the output at this size, and 2 x 6 slots
// stay within 32 MiB.
constexpr size_t chunk_size(int /*level*/) { return size_t{1} << 20; }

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

// Anonymous memory in small pages. Huge pages would spare the faults, but
// where memory is fragmented the kernel compacts it first, which measured
// 8 ms per 2 MiB page here.
class mapping {
public:
    ~mapping()
    {
        if (base_ != MAP_FAILED)
            munmap(base_, size_);
    }
    bool map(size_t size)
    {
        size_ = size;
        base_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return base_ != MAP_FAILED;
    }
    uint8_t *at(size_t offset) const { return static_cast<uint8_t *>(base_) + offset; }

private:
    void *base_ = MAP_FAILED;
    size_t size_ = 0;
};

// Faults in pages for writing without changing them, so it may run while
// another thread fills them. Only a hint: without it the first write faults.
void prefault(uint8_t *p, size_t len)
{
#ifdef MADV_POPULATE_WRITE
    madvise(p, len, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)len;
#endif
}

struct free_deleter {
    void operator()(void *p) const { free(p); }
};

// ---- chunks ----

enum class slot_state { free, ready, busy, done };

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
    slot_state state = slot_state::free;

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
    parallel_status write_header(const vexa_gzip_header &gz_hdr);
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
    void prefault_input(uint64_t i);
    void worker(size_t index);
    void writer();

    const parallel_io &io_;
    const parallel_settings &set_;
    const size_t chunk_;
    mapping memory_;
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
    if (!memory_.map(slots_room + engines_.size() * engine_room))
        return false;
    for (size_t i = 0; i < slots_.size(); i++) {
        slot &sl = slots_[i];
        sl.in = memory_.at(i * stride);
        sl.out = sl.in + dict_room + chunk_;
        sl.out_cap = out_room(set_.level);
    }
    for (size_t i = 0; i < engines_.size(); i++) {
        uint8_t *p = memory_.at(slots_room + i * engine_room);
        engines_[i].stream = reinterpret_cast<vexa_zstream *>(p);
        engines_[i].level_buf = set_.level == 0 ? nullptr : p + stream_room;
    }
    return true;
}

parallel_status run::write_header(const vexa_gzip_header &gz_hdr)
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
    parallel_status r = write_header(gz_hdr);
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

// Waits until chunk k's slot is free; false after a failure.
bool run::wait_free(uint64_t k)
{
    std::unique_lock<std::mutex> lock(m_);
    reader_cv_.wait(lock, [&] { return failure_ != PARALLEL_OK || slot_of(k).state == slot_state::free; });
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

// Faults in the input pages of slot i unless the ring has no such slot.
void run::prefault_input(uint64_t i)
{
    if (i < slots_.size())
        prefault(slots_[i].in, dict_room + chunk_);
}

void run::worker(size_t index)
{
    // Worker i readies slot i + 1 at its start, and slot k + n + 1 when it
    // takes chunk k: each slot once, well before the reader first fills it.
    const size_t n = engines_.size();
    prefault_input(index + 1);
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        worker_cv_.wait(lock, [&] { return failure_ != PARALLEL_OK || taken_ < submitted_ || input_done_; });
        if (failure_ != PARALLEL_OK || taken_ == submitted_)
            return; // failed, or every chunk is taken and no more will come
        const uint64_t k = taken_++;
        slot &sl = slot_of(k);
        sl.state = slot_state::busy;
        lock.unlock();
        prefault_input(k + n + 1);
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
        threads_.reserve(engines_.size() + 1);
        threads_.emplace_back([this] { writer(); });
        for (size_t i = 0; i < engines_.size(); i++)
            threads_.emplace_back([this, i] { worker(i); });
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
    if (const parallel_status r = fill(first, nullptr); r != PARALLEL_OK)
        return r;
    if (first->last)
        return compress_alone(gz_hdr, first);

    if (const parallel_status r = write_header(gz_hdr); r != PARALLEL_OK)
        return r;
    if (const parallel_status r = start_threads(); r != PARALLEL_OK)
        return finish(r);
    submit(0);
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
