// SPDX-License-Identifier: MIT
// tarvo_bench.cpp - speed and size figures of tarvo next to zlib, libdeflate
// and zlib-ng, measured in one run on the same bytes.
//
// Sections (all by default; --only picks some):
//   compress    levels 0-3 in memory, streamed (1 MiB pieces) and one-shot,
//               against each peer's level 1 (and level 6 for the sizes)
//   inflate     vexa_inflate (1 MiB pieces) and vexa_inflate_stateless on
//               zlib -6, tarvo -0 and tarvo -2 members, against each peer
//   checksums   crc32_gzip_refl and vexa_adler32 on 1 MiB buffers
//   small       one-shot compression (levels 0-3) and inflate of 64 distinct
//               messages per size (200 B to 64 KiB) cut from the corpus's
//               text files, one codec state reused as a server would
//   degenerate  valid members made of millions of empty fixed-code blocks,
//               and of dynamic blocks that carry next to no data
//   tool        the tools as whole processes: wall time and peak RSS
// and a closing summary of tarvo / peer time ratios against the speed goals.
//
// Every figure is a median of --runs timings taken round-robin over all the
// codecs of one comparison, so a change in the machine's load falls on all
// of them alike. Calls shorter than --min-ms are repeated within one timing.
// Ratios are tarvo / peer: below 1 is faster (time) or smaller (size).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_codecs.h"
#include "bench_degenerate.h"
#include "bench_process.h"
#include "crc.h"

namespace {

using namespace bench;

// Runs the chosen sections over a corpus and prints tables of speed, size and memory, then
// compares tarvo with the peers against fixed targets. Each section builds a list of jobs or
// commands, has time_jobs or run_processes measure them in turn, and stores the medians through
// put. The tables and section_summary read them back through get by the same strings, so a name
// changed in one place must change in the others. The degenerate section leaves files that the
// tool section decodes, so it has to run first.
struct options {
    int runs = 5;
    // Shortest length of one timing, in seconds; --min-ms sets it in milliseconds, so 20 becomes
    // 0.02. time_jobs repeats quicker jobs to reach it.
    double min_seconds = 0.02;
    std::string tool = "./tarvo";
    // Sections named with --only; empty means all of them.
    std::set<std::string> sections;
    // Target size of the compressed member, not of the data it decodes to.
    size_t degenerate_bytes = 10'000'000;
    int per_file = -1; // -1: only for corpora of at most 12 files
    std::vector<std::string> inputs;
};
options g_opt;
// Set by time_jobs and run_processes on a failure and not cleared again; it turns the exit status
// into 1 while the other measurements go on.
bool g_failed = false;

const char *const section_names[] = {"compress", "inflate", "checksums", "small", "degenerate", "tool"};

// Also asked by section_summary, so a section that was not run prints no goal lines.
bool wanted(const std::string &section)
{
    return g_opt.sections.empty() || g_opt.sections.count(section);
}

// Keeps the order of all_peers: libdeflate, zlib-ng, zlib. Headers and rows both walk this list,
// which is what keeps the ratio columns under their titles.
std::vector<peer> built_peers()
{
    std::vector<peer> v;
    for (peer p : all_peers)
        if (peer_built(p))
            v.push_back(p);
    return v;
}

// ---- results, kept for the summary ----

std::map<std::string, double> g_seconds;

// Joins the parts with a control character that is not expected in file or codec names, so names
// with spaces, slashes or the | used inside some keys stay apart.
std::string key(const std::string &section, const std::string &file, const std::string &name)
{
    return section + '\x1f' + file + '\x1f' + name;
}

// A second value under the same three parts replaces the first.
void put(const std::string &section, const std::string &file, const std::string &name, double s)
{
    g_seconds[key(section, file, name)] = s;
}

std::optional<double> get(const std::string &section, const std::string &file, const std::string &name)
{
    const auto it = g_seconds.find(key(section, file, name));
    // A stored 0 marks a failed job and is treated like a missing one, so it prints as - and takes
    // no part in ratios or goals.
    if (it == g_seconds.end() || !(it->second > 0))
        return std::nullopt;
    return it->second;
}

// ---- timing ----

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // The upper middle for an even count: of 4 sorted values it takes the third. An empty list
    // gives 0, which get later reads as missing. The vector is a copy, so sorting leaves the
    // caller's order alone.
    return v.empty() ? 0 : v[v.size() / 2];
}

double now()
{
    // Seconds on a clock that does not jump with the time of day; only the difference between two
    // calls has a meaning.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One thing to time. The callables hold references and pointers to the buffers and codecs of the
// section that built them, so those must outlive the time_jobs call.
struct job {
    std::string name;
    std::function<bool()> run;             // the timed work; false on failure
    std::function<bool()> check = nullptr; // untimed, right after the first run
};

// One untimed-for-the-result first run of every job (it warms caches, checks
// the result and sets how often a short call repeats within one timing),
// then `rounds` rounds over all jobs. Returns each job's median seconds per
// run; 0 for a job that failed.
std::vector<double> time_jobs(const std::vector<job> &jobs, int rounds)
{
    std::vector<long> reps(jobs.size(), 1);
    std::vector<bool> ok(jobs.size(), true);
    for (size_t i = 0; i < jobs.size(); i++) {
        const double t0 = now();
        ok[i] = jobs[i].run();
        const double t = now() - t0;
        // The check has to run before the next job, because the jobs of one section share an
        // output buffer and the next one overwrites it. Its own time is not part of t.
        if (ok[i] && jobs[i].check)
            ok[i] = jobs[i].check();
        if (!ok[i]) {
            printf("  !! %s: wrong result\n", jobs[i].name.c_str());
            g_failed = true;
        }
        // With 0.02 s wanted and a first run of 0.003 s, 0.02 / 0.003 is 6.7, so the job repeats 7
        // times per timing. The floor of 1e-7 s avoids dividing by zero, and the cap keeps a very
        // short job from running on and on. With a minimum of 0 every job runs once.
        if (t < g_opt.min_seconds)
            reps[i] = std::min<long>(1'000'000, static_cast<long>(std::ceil(g_opt.min_seconds / std::max(t, 1e-7))));
    }
    std::vector<std::vector<double>> t(jobs.size());
    // The rounds are the outer loop, so each job is timed once before any is timed again; swapping
    // the loops would let a burst of load hit one codec alone.
    for (int r = 0; r < rounds; r++)
        for (size_t i = 0; i < jobs.size(); i++) {
            // A job that failed its first run is left out of all rounds, which leaves its list
            // empty.
            if (!ok[i])
                continue;
            const double t0 = now();
            for (long k = 0; k < reps[i]; k++)
                jobs[i].run();
            // Divides by the repeats, so short and long jobs are both stored as seconds per run.
            t[i].push_back((now() - t0) / static_cast<double>(reps[i]));
        }
    std::vector<double> med;
    for (size_t i = 0; i < jobs.size(); i++)
        med.push_back(ok[i] ? median(t[i]) : 0);
    return med;
}

// Cheap figures (checksums, small messages) get at least 11 rounds, except
// in a quick look (fewer than 3 runs).
int cheap_rounds()
{
    // 5 runs become 11 and 15 stay 15, while 1 or 2 are kept as they are.
    return g_opt.runs < 3 ? g_opt.runs : std::max(g_opt.runs, 11);
}

// ---- formatting ----

std::string ratio(std::optional<double> a, std::optional<double> b)
{
    // A dash stands for a figure that is missing or a divisor that is not positive, so a table
    // stays aligned when a peer failed or was not built.
    if (!a || !b || *b <= 0)
        return "-";
    char s[32];
    snprintf(s, sizeof s, "%.3f", *a / *b);
    return s;
}

std::string size_label(size_t n)
{
    char s[32];
    // 200 gives "200 B" and 1024 gives "1 KiB". The text is also the file part of the keys for
    // small messages, so section_small and section_summary must both build it here.
    if (n >= 1024 && n % 1024 == 0)
        snprintf(s, sizeof s, "%zu KiB", n / 1024);
    else
        snprintf(s, sizeof s, "%zu B", n);
    return s;
}

// ---- corpus ----

struct corpus_file {
    std::string name; // as shown: the file name, or the path below the given folder
    // Handed to the tools as their standard input, while the sections in memory work on data.
    std::string path;
    bytes data;
};

bytes read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    // Gives an empty vector when the file cannot be opened; load_corpus notices by comparing the
    // length with the size on disk.
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool write_all(const std::string &path, const bytes &b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(f);
}

// Files are taken as given; a folder stands for every regular file in it
// and below, in name order.
std::vector<corpus_file> load_corpus(const std::vector<std::string> &inputs)
{
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, std::string>> paths; // path, shown name
    for (const auto &in : inputs) {
        // The error_code forms of the filesystem calls are used throughout, so an unreadable entry
        // does not end the benchmark with an exception.
        std::error_code ec;
        if (fs::is_directory(in, ec)) {
            std::vector<std::pair<std::string, std::string>> found;
            for (auto it = fs::recursive_directory_iterator(in, fs::directory_options::skip_permission_denied, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
                if (it->is_regular_file(ec))
                    found.emplace_back(it->path().string(), fs::relative(it->path(), in, ec).string());
            // Directory order differs between systems, so each folder is sorted by path. Only the
            // files of this folder are sorted; the arguments themselves keep the order they were
            // given in.
            std::sort(found.begin(), found.end());
            paths.insert(paths.end(), found.begin(), found.end());
        } else if (fs::is_regular_file(in, ec)) {
            paths.emplace_back(in, fs::path(in).filename().string());
        } else {
            printf("%s: not a file or folder, skipped\n", in.c_str());
        }
    }
    std::vector<corpus_file> files;
    for (const auto &[path, name] : paths) {
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        // ec is tested first, because the size means nothing after an error. Empty files are
        // dropped here, which lets later code divide by the corpus size.
        if (ec || size == 0) {
            printf("%s: empty or unreadable, skipped\n", path.c_str());
            continue;
        }
        if (size >= (1ull << 31)) {
            printf("%s: 2 GiB or more, skipped (one-shot calls take 32-bit sizes)\n", path.c_str());
            continue;
        }
        bytes data = read_all(path);
        // Catches a file that could not be opened, was read in part or changed its size in
        // between.
        if (data.size() != size) {
            printf("%s: cannot read, skipped\n", path.c_str());
            continue;
        }
        files.push_back({name, path, std::move(data)});
    }
    return files;
}

bool show_per_file(const std::vector<corpus_file> &files)
{
    // 1 forces the tables per file, 0 turns them off, and -1 shows them for up to 12 files.
    // section_summary uses the same answer to choose between all files and the worst one.
    return g_opt.per_file == 1 || (g_opt.per_file == -1 && files.size() <= 12);
}

// Output room for any of the codecs on n bytes (stored blocks at worst).
size_t out_cap(size_t n)
{
    // For 200 bytes this is 200 + 25 + 4096 = 4321. The constant part leaves tiny inputs room for
    // the gzip header, trailer and block headers.
    return n + n / 8 + 4096;
}

// ---- compression in memory ----

struct comp_row {
    std::string name;
    // Written by the job itself on each run, while seconds is filled in after time_jobs returns; 0
    // seconds marks a failed codec.
    size_t size = 0;
    double seconds = 0;
};

void print_comp_table(const std::string &title, double in_bytes, const std::vector<comp_row> &rows)
{
    const std::vector<peer> peers = built_peers();
    printf("%s (%.0f bytes)\n", title.c_str(), in_bytes);
    printf("  %-22s %11s %7s %9s", "codec", "size", "out/in", "MB/s");
    for (peer p : peers)
        printf(" %9s", (std::string("t/") + peer_short(p) + "-1").c_str());
    for (peer p : peers)
        printf(" %9s", (std::string("s/") + peer_short(p) + "-1").c_str());
    printf("\n");
    // Looks a row up by its full name and gives nullptr when the peer has no such row, in which
    // case the ratio cells stay blank.
    const auto find = [&](const std::string &name) -> const comp_row * {
        for (auto &r : rows)
            if (r.name == name)
                return &r;
        return nullptr;
    };
    for (auto &r : rows) {
        printf("  %-22s %11zu %7.3f %9.1f", r.name.c_str(), r.size, static_cast<double>(r.size) / in_bytes,
               r.seconds > 0 ? in_bytes / r.seconds / 1e6 : 0.0);
        // Ratios are printed for the tarvo rows alone, recognised by the start of the name; a
        // peer's row leaves the cells blank but keeps their width.
        const bool ours = r.name.rfind("tarvo", 0) == 0;
        for (peer p : peers) {
            // The baseline is the peer's level 1 row, so the name built here must match the one
            // section_compress gives it.
            const comp_row *b = find(std::string(peer_name(p)) + " -1");
            printf(" %9s", ours && b ? ratio(r.seconds, b->seconds).c_str() : "");
        }
        for (peer p : peers) {
            const comp_row *b = find(std::string(peer_name(p)) + " -1");
            printf(" %9s", ours && b ? ratio(static_cast<double>(r.size), static_cast<double>(b->size)).c_str() : "");
        }
        printf("\n");
    }
}

void section_compress(const std::vector<corpus_file> &files)
{
    printf("== compression in memory: gzip members; tarvo stream = vexa_deflate in 1 MiB pieces, "
           "1shot = vexa_deflate_stateless; peers one-shot ==\n");
    const bool per_file = show_per_file(files);
    std::vector<comp_row> total;
    double total_in = 0;
    for (const auto &f : files) {
        // One buffer for all codecs of this file. It is allocated outside the timed calls, so no
        // codec pays for it.
        bytes out(out_cap(f.data.size()));
        std::vector<std::unique_ptr<compressor>> codecs;
        std::vector<comp_row> rows;
        std::vector<job> jobs;
        const auto add = [&](const std::string &name, std::unique_ptr<compressor> c, bool verify) {
            // The job keeps the index and not a pointer to the row, because rows still grows and
            // may move its elements. The raw codec pointer is fine to keep: moving a unique_ptr
            // into codecs does not move the object it owns.
            const size_t i = rows.size();
            rows.push_back({name});
            compressor *cp = c.get();
            codecs.push_back(std::move(c));
            job j{name, [&, cp, i] { return (rows[i].size = cp->compress(f.data.data(), f.data.size(), out.data(), out.size())) > 0; }};
            // Decodes what the first run left in out, using the size that run stored in the row.
            // It is asked for on the tarvo rows; the peers' output is not decoded.
            if (verify)
                j.check = [&, i] { return zlib_decodes_to(out.data(), rows[i].size, f.data.data(), f.data.size()); };
            jobs.push_back(std::move(j));
        };
        for (int level = 0; level <= 3; level++) {
            const std::string l = std::to_string(level);
            add("tarvo stream -" + l, make_tarvo_compressor(tarvo_form::stream, level), true);
            add("tarvo 1shot -" + l, make_tarvo_compressor(tarvo_form::oneshot, level), true);
        }
        // Level 1 is the baseline of the ratio columns; level 6 is there to compare sizes and
        // speeds in its own row.
        for (peer p : built_peers())
            for (int level : {1, 6})
                add(std::string(peer_name(p)) + " -" + std::to_string(level), make_peer_compressor(p, level), false);
        const std::vector<double> t = time_jobs(jobs, g_opt.runs);
        for (size_t i = 0; i < rows.size(); i++) {
            rows[i].seconds = t[i];
            put("compress", f.name, rows[i].name, t[i]);
        }
        if (per_file)
            print_comp_table(f.name, static_cast<double>(f.data.size()), rows);
        total_in += static_cast<double>(f.data.size());
        // Rows are added up by position, which works because every file adds the same codecs in
        // the same order. The first file creates the rows of total.
        for (size_t i = 0; i < rows.size(); i++) {
            if (total.size() <= i)
                total.push_back({rows[i].name});
            total[i].size += rows[i].size;
            total[i].seconds += rows[i].seconds;
        }
    }
    // The total time is the sum of the medians per file, so large files weigh more than small
    // ones, unlike in a mean of ratios.
    for (auto &r : total)
        put("compress", "TOTAL", r.name, r.seconds);
    print_comp_table("TOTAL", total_in, total);
}

// ---- inflate in memory ----

const char *const stream_kinds[] = {"zlib -6", "tarvo -0", "tarvo -2"};

// A gzip member of `in` as each stream kind names it.
bytes make_stream(const std::string &kind, const uint8_t *in, size_t n)
{
    // Only two names are tested: anything other than "zlib -6" and "tarvo -0" is made with tarvo
    // level 2. A new entry in stream_kinds needs its own case here.
    std::unique_ptr<compressor> c = kind == "zlib -6" ? make_peer_compressor(peer::zlib, 6)
                                                      : make_tarvo_compressor(tarvo_form::stream, kind == "tarvo -0" ? 0 : 2);
    bytes out(out_cap(n));
    // Shrinks the buffer to the member's size. A failed compression returns 0 and leaves an empty
    // member, which the decoders then report as a failure.
    out.resize(c->compress(in, n, out.data(), out.size()));
    return out;
}

// A decoder with the name that forms the second half of its result key, as in "zlib -6|tarvo
// stream".
struct decoder_entry {
    std::string name;
    std::unique_ptr<decompressor> d;
};

// tarvo stream, tarvo 1shot, then every built peer.
std::vector<decoder_entry> all_decoders(bool with_stream)
{
    std::vector<decoder_entry> v;
    // Small messages skip the streaming decoder and compare the one-shot call alone.
    if (with_stream)
        v.push_back({"tarvo stream", make_tarvo_decompressor(tarvo_form::stream)});
    v.push_back({"tarvo 1shot", make_tarvo_decompressor(tarvo_form::oneshot)});
    for (peer p : built_peers())
        v.push_back({peer_name(p), make_peer_decompressor(p)});
    return v;
}

void print_inflate_header(const char *first)
{
    printf("  %-10s %-14s %9s", first, "decoder", "MB/s");
    for (peer p : built_peers())
        printf(" %7s", (std::string("t/") + peer_short(p)).c_str());
    printf("\n");
}

// One block of rows: the decoders of one stream kind; MB/s of output.
void print_inflate_rows(const std::string &section, const std::string &file, const std::string &kind, double out_bytes,
                        const std::vector<std::string> &decoders)
{
    for (size_t i = 0; i < decoders.size(); i++) {
        // The key is the stream kind, a bar and the decoder's name, exactly as the sections store
        // it.
        const auto t = get(section, file, kind + "|" + decoders[i]);
        // The kind is printed on the first row of its block; the rows below leave that column
        // blank.
        printf("  %-10s %-14s %9.1f", i ? "" : kind.c_str(), decoders[i].c_str(), t ? out_bytes / *t / 1e6 : 0.0);
        for (peer p : built_peers())
            printf(" %7s", decoders[i].rfind("tarvo", 0) == 0 ? ratio(t, get(section, file, kind + "|" + peer_name(p))).c_str() : "");
        printf("\n");
    }
}

void section_inflate(const std::vector<corpus_file> &files)
{
    printf("== inflate in memory (MB/s of output): tarvo stream = vexa_inflate in 1 MiB pieces, "
           "1shot = vexa_inflate_stateless ==\n");
    const bool per_file = show_per_file(files);
    std::vector<std::string> names;
    std::map<std::string, double> total;
    double total_out = 0;
    for (const auto &f : files) {
        std::vector<decoder_entry> decoders = all_decoders(true);
        names.clear();
        for (auto &d : decoders)
            names.push_back(d.name);
        std::vector<bytes> streams;
        // The members are made once, before any timing, and every decoder reads the same bytes.
        for (const char *kind : stream_kinds)
            streams.push_back(make_stream(kind, f.data.data(), f.data.size()));
        // The spare bytes let a decoder that writes more than expected run past the right length,
        // so that it fails the size comparison.
        bytes back(f.data.size() + 64);
        std::vector<job> jobs;
        std::vector<std::string> keys;
        for (size_t k = 0; k < streams.size(); k++)
            for (auto &d : decoders) {
                // Pointers into streams and decoders stay valid because neither vector changes
                // after this point and both live until the end of this file's pass.
                const bytes *s = &streams[k];
                decompressor *dp = d.d.get();
                // decompress itself compares the length, so the check afterwards needs only to
                // compare the bytes, while back still holds this decoder's output.
                jobs.push_back({d.name + " (" + stream_kinds[k] + ")",
                                [&, s, dp] { return dp->decompress(s->data(), s->size(), back.data(), back.size(), f.data.size()); },
                                [&] { return std::memcmp(back.data(), f.data.data(), f.data.size()) == 0; }});
                keys.push_back(std::string(stream_kinds[k]) + "|" + d.name);
            }
        const std::vector<double> t = time_jobs(jobs, g_opt.runs);
        for (size_t i = 0; i < jobs.size(); i++) {
            put("inflate", f.name, keys[i], t[i]);
            // keys runs parallel to jobs, so the same index finds the time and the key it belongs
            // to.
            total[keys[i]] += t[i];
        }
        total_out += static_cast<double>(f.data.size());
        if (per_file) {
            printf("%s (%zu bytes)\n", f.name.c_str(), f.data.size());
            print_inflate_header("stream");
            for (const char *kind : stream_kinds)
                print_inflate_rows("inflate", f.name, kind, static_cast<double>(f.data.size()), names);
        }
    }
    for (auto &[k, s] : total)
        put("inflate", "TOTAL", k, s);
    printf("TOTAL (%.0f bytes)\n", total_out);
    print_inflate_header("stream");
    // names still holds the decoders of the last file, which are the same for every file.
    for (const char *kind : stream_kinds)
        print_inflate_rows("inflate", "TOTAL", kind, total_out, names);
}

// ---- checksums ----

void section_checksums()
{
    printf("== checksums on a 1 MiB buffer ==\n");
    bytes buf(1 << 20);
    // A pattern computed from the index, the same on every run: byte 0 is 0, and byte 1 is
    // 2654435761 >> 13 = 324027, whose low 8 bits are 187.
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    // Results go through a volatile store so no call is optimised away.
    volatile uint32_t sink = 0;
    const auto keep = [&sink](uint32_t v) {
        sink = v;
        return v;
    };
    std::vector<job> jobs;
    std::vector<std::string> keys;
    // zlib is the reference, as it is always built in. CRC-32 starts from 0 and Adler-32 from 1,
    // the starting values zlib defines, and every job must use the same seed to match.
    const uint32_t want_crc = peer_crc32(peer::zlib, 0, buf.data(), buf.size());
    const uint32_t want_adler = peer_adler32(peer::zlib, 1, buf.data(), buf.size());
    // Each job compares its checksum with the reference and returns the outcome, so a wrong value
    // fails the job in its first run.
    jobs.push_back({"crc32_gzip_refl", [&] { return keep(crc32_gzip_refl(0, buf.data(), buf.size())) == want_crc; }});
    keys.push_back("crc32|tarvo");
    for (peer p : built_peers()) {
        jobs.push_back({std::string(peer_name(p)) + " crc32", [&, p] { return keep(peer_crc32(p, 0, buf.data(), buf.size())) == want_crc; }});
        keys.push_back(std::string("crc32|") + peer_name(p));
    }
    jobs.push_back({"vexa_adler32", [&] { return keep(vexa_adler32(1, buf.data(), buf.size())) == want_adler; }});
    keys.push_back("adler32|tarvo");
    for (peer p : built_peers()) {
        jobs.push_back({std::string(peer_name(p)) + " adler32", [&, p] { return keep(peer_adler32(p, 1, buf.data(), buf.size())) == want_adler; }});
        keys.push_back(std::string("adler32|") + peer_name(p));
    }
    const std::vector<double> t = time_jobs(jobs, cheap_rounds());
    for (size_t i = 0; i < jobs.size(); i++)
        put("checksums", "", keys[i], t[i]);
    printf("  %-18s %9s", "function", "MB/s");
    for (peer p : built_peers())
        printf(" %7s", (std::string("t/") + peer_short(p)).c_str());
    printf("\n");
    // The jobs were stored function by function, so each pass prints the rows of one checksum and
    // skips the other by its key prefix.
    for (const char *sum : {"crc32", "adler32"})
        for (size_t i = 0; i < jobs.size(); i++) {
            if (keys[i].rfind(std::string(sum) + "|", 0) != 0)
                continue;
            printf("  %-18s %9.0f", jobs[i].name.c_str(), t[i] > 0 ? static_cast<double>(buf.size()) / t[i] / 1e6 : 0.0);
            const bool ours = keys[i].find("|tarvo") != std::string::npos;
            for (peer p : built_peers())
                printf(" %7s", ours ? ratio(t[i], get("checksums", "", std::string(sum) + "|" + peer_name(p))).c_str() : "");
            printf("\n");
        }
}

// ---- small messages ----

const size_t small_sizes[] = {200, 1024, 4096, 16384, 65536};
// Doubles as the divisor that turns the time of a whole set into time per message, and as the
// extra length a file needs in pick_messages.
constexpr int messages_per_size = 64;

// A view into the data of a corpus_file, with no ownership; the corpus must stay loaded and
// unmoved while messages are in use.
struct message {
    const uint8_t *p;
    size_t n;
};

// Text such as source code and man pages: few control bytes; the NULs of
// tar headers are allowed.
bool looks_like_text(const bytes &d)
{
    size_t ctrl = 0, nul = 0, seen = 0;
    // Samples large files: 10 MiB gives a step of 10 and about a million bytes looked at. Below 2
    // MiB the step is 1 and every byte counts.
    const size_t step = std::max<size_t>(1, d.size() / (1 << 20));
    for (size_t i = 0; i < d.size(); i += step, seen++) {
        const uint8_t c = d[i];
        if (c == 0)
            nul++;
        else if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') || c == 0x7f)
            ctrl++;
    }
    // Allows control bytes up to 1 in 200 and NULs up to 1 in 5: of 10000 bytes seen, at most 50
    // and 2000.
    return ctrl * 200 <= seen && nul * 5 <= seen;
}

// 64 distinct slices of `size` bytes, spread evenly over the text files (and
// over every file when there is no text); slices that are mostly NUL (tar
// padding) move on. Empty when no file is long enough.
std::vector<message> pick_messages(const std::vector<const corpus_file *> &sources, size_t size)
{
    std::vector<const corpus_file *> fit;
    for (auto *f : sources)
        if (f->data.size() >= size + messages_per_size)
            fit.push_back(f);
    std::vector<message> out;
    if (fit.empty())
        return out;
    for (int i = 0; i < messages_per_size; i++) {
        const corpus_file &f = *fit[static_cast<size_t>(i) % fit.size()];
        // Slices are dealt out in turn, and this counts how many land on f. With 3 files the
        // counts are 63/3+1 = 22, 62/3+1 = 21 and 61/3+1 = 21, together 64. With more than 64
        // files each one used gives a single slice.
        const size_t m = (messages_per_size - 1 - static_cast<size_t>(i) % fit.size()) / fit.size() + 1; // slices of f
        const size_t j = static_cast<size_t>(i) / fit.size();
        const size_t span = f.data.size() - size;
        // The middle of the j-th of m equal stretches: with a span of 1000 and m = 4 the offsets
        // are 125, 375, 625 and 875. This avoids the very start of the file, where headers and
        // licence texts tend to sit.
        size_t off = span * (2 * j + 1) / (2 * m);
        for (int tries = 0; tries < 8; tries++) {
            const size_t zeros = static_cast<size_t>(std::count(f.data.begin() + static_cast<long>(off),
                                                                f.data.begin() + static_cast<long>(off + size), 0));
            // Accepts a slice with at most a tenth NULs. It also stops when the next step would
            // run past the end of the file, and after eight steps it takes what it has, so the
            // result can still hold more NULs.
            if (zeros * 10 <= size || off + 2 * size > f.data.size())
                break;
            off += size;
        }
        out.push_back({f.data.data() + off, size});
    }
    return out;
}

void section_small(const std::vector<corpus_file> &files)
{
    printf("== small messages: %d distinct slices per size of the corpus's text files; one-shot gzip; "
           "one codec state reused; ns per message ==\n", messages_per_size);
    std::vector<const corpus_file *> text, all;
    for (auto &f : files) {
        all.push_back(&f);
        if (looks_like_text(f.data))
            text.push_back(&f);
    }
    if (text.empty())
        printf("  no text files in the corpus: slices of every file\n");
    else {
        printf("  from:");
        for (auto *f : text)
            printf(" %s", f->name.c_str());
        printf("\n");
    }
    // Both operands are vectors of the same type, so this binds to one of them without copying.
    const std::vector<const corpus_file *> &sources = text.empty() ? all : text;
    const std::vector<peer> peers = built_peers();

    // A size that no file is long enough for gets no entry here; its figures are then missing and
    // the summary shows them as -.
    std::vector<std::pair<size_t, std::vector<message>>> sets;
    for (size_t size : small_sizes) {
        std::vector<message> msgs = pick_messages(sources, size);
        if (msgs.empty())
            printf("  %s: no file of at least %zu bytes, skipped\n", size_label(size).c_str(), size + messages_per_size);
        else
            sets.emplace_back(size, std::move(msgs));
    }

    // Compression: tarvo one-shot at each level against each peer's level 1.
    printf(" compression (tarvo 1shot -L vs peer -1)\n  %-7s %-7s %9s", "level", "size", "tarvo ns");
    for (peer p : peers)
        printf(" %9s", (std::string(peer_short(p)) + "-1 ns").c_str());
    for (peer p : peers)
        printf(" %8s", (std::string("t/") + peer_short(p) + "-1").c_str());
    for (peer p : peers)
        printf(" %8s", (std::string("s/") + peer_short(p) + "-1").c_str());
    printf("\n");
    for (auto &set : sets) {
        const size_t size = set.first;
        const std::vector<message> &msgs = set.second;
        const std::string sl = size_label(size);
        bytes out(out_cap(size));
        std::vector<std::unique_ptr<compressor>> codecs;
        std::vector<std::string> names;
        std::vector<size_t> total_size;
        std::vector<job> jobs;
        const auto add = [&](const std::string &name, std::unique_ptr<compressor> c, bool verify) {
            compressor *cp = c.get();
            codecs.push_back(std::move(c));
            names.push_back(name);
            total_size.push_back(0);
            const size_t i = names.size() - 1;
            // One run compresses the whole set of 64 messages, so the timing covers varied input
            // and a call is long enough to measure. It gives up at the first message that fails.
            job j{name + " " + sl, [&, cp, i] {
                      size_t sum = 0;
                      for (const message &m : msgs) {
                          const size_t n = cp->compress(m.p, m.n, out.data(), out.size());
                          if (n == 0)
                              return false;
                          sum += n;
                      }
                      // Stored once the whole set has succeeded, by index because total_size still
                      // grows while jobs are being added.
                      total_size[i] = sum;
                      return true;
                  }};
            if (verify)
                j.check = [&, cp] {
                    for (const message &m : msgs) {
                        const size_t n = cp->compress(m.p, m.n, out.data(), out.size());
                        if (!zlib_decodes_to(out.data(), n, m.p, m.n))
                            return false;
                    }
                    return true;
                };
            jobs.push_back(std::move(j));
        };
        // These names carry no form, unlike the "tarvo 1shot -1" of section_compress; the summary
        // looks them up under "small-compress" by this shorter form.
        for (int level = 0; level <= 3; level++)
            add("tarvo -" + std::to_string(level), make_tarvo_compressor(tarvo_form::oneshot, level), true);
        for (peer p : peers)
            add(std::string(peer_name(p)) + " -1", make_peer_compressor(p, 1), false);
        const std::vector<double> t = time_jobs(jobs, cheap_rounds());
        std::map<std::string, size_t> size_of;
        for (size_t i = 0; i < jobs.size(); i++) {
            // The job's time covers 64 messages, so 6.4 ms for the set is stored as 0.1 ms per
            // message.
            put("small-compress", sl, names[i], t[i] / messages_per_size);
            size_of[names[i]] = total_size[i];
        }
        for (int level = 0; level <= 3; level++) {
            const std::string name = "tarvo -" + std::to_string(level);
            const auto tt = get("small-compress", sl, name);
            printf("  %-7d %-7s %9.0f", level, sl.c_str(), tt ? *tt * 1e9 : 0.0);
            for (peer p : peers) {
                const auto tp = get("small-compress", sl, std::string(peer_name(p)) + " -1");
                printf(" %9.0f", tp ? *tp * 1e9 : 0.0);
            }
            for (peer p : peers)
                printf(" %8s", ratio(tt, get("small-compress", sl, std::string(peer_name(p)) + " -1")).c_str());
            for (peer p : peers)
                printf(" %8s", ratio(static_cast<double>(size_of[name]),
                                     static_cast<double>(size_of[std::string(peer_name(p)) + " -1"])).c_str());
            printf("\n");
        }
    }

    // Inflate: vexa_inflate_stateless against each peer on the same members.
    printf(" inflate (tarvo 1shot vs peers, the same members)\n  %-9s %-7s %9s", "stream", "size", "tarvo ns");
    for (peer p : peers)
        printf(" %9s", (std::string(peer_short(p)) + " ns").c_str());
    for (peer p : peers)
        printf(" %7s", (std::string("t/") + peer_short(p)).c_str());
    printf("\n");
    for (auto &set : sets) {
        const size_t size = set.first;
        const std::vector<message> &msgs = set.second;
        const std::string sl = size_label(size);
        std::vector<decoder_entry> decoders = all_decoders(false);
        std::vector<std::vector<bytes>> members; // [kind][message]
        for (const char *kind : stream_kinds) {
            members.emplace_back();
            for (const message &m : msgs)
                members.back().push_back(make_stream(kind, m.p, m.n));
        }
        bytes back(size + 64);
        std::vector<job> jobs;
        std::vector<std::string> keys;
        for (size_t k = 0; k < members.size(); k++)
            for (auto &d : decoders) {
                decompressor *dp = d.d.get();
                const std::vector<bytes> *ms = &members[k];
                jobs.push_back({d.name + " (" + stream_kinds[k] + ") " + sl, [&, dp, ms] {
                                    bool ok = true;
                                    for (const bytes &s : *ms)
                                        ok &= dp->decompress(s.data(), s.size(), back.data(), back.size(), size);
                                    return ok;
                                },
                                [&, dp, ms] {
                                    // Decodes each member again and compares at once, because back
                                    // holds one message at a time and the run above keeps just the
                                    // last.
                                    for (size_t i = 0; i < msgs.size(); i++)
                                        if (!dp->decompress((*ms)[i].data(), (*ms)[i].size(), back.data(), back.size(), size) ||
                                            std::memcmp(back.data(), msgs[i].p, size) != 0)
                                            return false;
                                    return true;
                                }});
                keys.push_back(std::string(stream_kinds[k]) + "|" + d.name);
            }
        const std::vector<double> t = time_jobs(jobs, cheap_rounds());
        for (size_t i = 0; i < jobs.size(); i++)
            put("small-inflate", sl, keys[i], t[i] / messages_per_size);
        for (const char *kind : stream_kinds) {
            // Looked up by name and not by job index, so the order in which jobs were added does
            // not matter to the table.
            const auto tt = get("small-inflate", sl, std::string(kind) + "|tarvo 1shot");
            printf("  %-9s %-7s %9.0f", kind, sl.c_str(), tt ? *tt * 1e9 : 0.0);
            for (peer p : peers) {
                const auto tp = get("small-inflate", sl, std::string(kind) + "|" + peer_name(p));
                printf(" %9.0f", tp ? *tp * 1e9 : 0.0);
            }
            for (peer p : peers)
                printf(" %7s", ratio(tt, get("small-inflate", sl, std::string(kind) + "|" + peer_name(p))).c_str());
            printf("\n");
        }
    }
}

// ---- degenerate streams ----

// A valid gzip member of about `body` bytes made of empty fixed-code blocks
// (10 bits each: BFINAL, BTYPE 01, end-of-block code 0000000) and a final
// one; it decodes to nothing.
bytes empty_fixed_blocks_member(size_t body)
{
    bytes m = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    // Ten bits per block: 10,000,000 bytes give 8,000,000 blocks. At least one block is made,
    // since a DEFLATE stream needs a final one.
    const size_t blocks = std::max<size_t>(1, body * 8 / 10);
    uint64_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < blocks; i++) {
        // Bits go in lowest first: 2 is a 0 for BFINAL and then type 01, and 3 has BFINAL set. The
        // seven zero bits of the end-of-block code need no write, as adding 10 to bits skips over
        // them.
        acc |= static_cast<uint64_t>(i + 1 == blocks ? 3 : 2) << bits;
        bits += 10;
        // At most 7 bits stay behind, so the next block brings the total to 17 and the accumulator
        // cannot overflow.
        while (bits >= 8) {
            m.push_back(static_cast<uint8_t>(acc));
            acc >>= 8;
            bits -= 8;
        }
    }
    // The unused high bits are 0, which pads the last byte. Four blocks are exactly 5 bytes and
    // need no padding.
    if (bits)
        m.push_back(static_cast<uint8_t>(acc));
    m.insert(m.end(), 8, 0); // CRC-32 and ISIZE of no data
    return m;
}

// The members the tool section decodes too: label, file.
std::vector<std::pair<std::string, std::string>> g_degenerate_files;

// Times every decoder on one member; figures go under ("degenerate", label).
void time_degenerate(const std::string &label, const bytes &member, size_t out_size)
{
    std::vector<decoder_entry> decoders = all_decoders(true);
    // Room for 64 bytes even when the member decodes to nothing, so the decoders get a real
    // buffer.
    bytes back(out_size + 64);
    std::vector<job> jobs;
    for (auto &d : decoders) {
        decompressor *dp = d.d.get();
        jobs.push_back({d.name + " (" + label + ")",
                        [&, dp] { return dp->decompress(member.data(), member.size(), back.data(), back.size(), out_size); }});
    }
    const std::vector<double> t = time_jobs(jobs, g_opt.runs);
    for (size_t i = 0; i < decoders.size(); i++)
        put("degenerate", label == "empty blocks" ? "" : label, decoders[i].name, t[i]);
    for (size_t i = 0; i < decoders.size(); i++) {
        printf("  %-14s %-14s %9.4f", label.c_str(), decoders[i].name.c_str(), t[i]);
        for (peer p : built_peers())
            printf(" %7s", decoders[i].name.rfind("tarvo", 0) == 0
                               ? ratio(t[i], get("degenerate", label == "empty blocks" ? "" : label, peer_name(p))).c_str()
                               : "");
        printf("\n");
    }
    // The tool section decodes the same member.
    char path[] = "/tmp/tarvo_bench_degenerate_XXXXXX.gz";
    // Fills in the XXXXXX and creates the file; 3 is the length of the .gz ending that must stay.
    const int fd = mkstemps(path, 3);
    if (fd >= 0) {
        // write_all opens the file by name, so the descriptor is not needed any more.
        close(fd);
        // A file written in full is listed for the tool section and removed by main at the end.
        // Otherwise it is removed here, and the tool section goes without it.
        if (write_all(path, member))
            g_degenerate_files.push_back({label, path});
        else
            unlink(path);
    }
}

void section_degenerate()
{
    printf("== degenerate valid streams of about %zu bytes (seconds): empty fixed-code blocks (decode to nothing); "
           "dynamic blocks of one literal with a short header (tiny dynamic), with every length sent alone "
           "(full headers), with codes of up to 15 bits (15-bit codes) ==\n", g_opt.degenerate_bytes);
    printf("  %-14s %-14s %9s", "member", "decoder", "seconds");
    for (peer p : built_peers())
        printf(" %7s", (std::string("t/") + peer_short(p)).c_str());
    printf("\n");
    const bytes member = empty_fixed_blocks_member(g_opt.degenerate_bytes);
    // This label is matched as text in time_degenerate and in section_summary.
    time_degenerate("empty blocks", member, 0);
    for (degenerate_kind kind : degenerate_kinds) {
        const degenerate_member m = make_degenerate_member(kind, g_opt.degenerate_bytes);
        time_degenerate(degenerate_label(kind), m.member, m.out_size);
    }
}

// ---- the tools as whole processes ----

struct command {
    // Serves as the printed row name, the result key and, through its "tarvo" prefix, the mark of
    // a row that gets ratios.
    std::string name;
    std::vector<std::string> args;
    std::string in_path;
};

// Median wall time and peak RSS of each command, round-robin.
std::vector<proc_figure> run_processes(const std::vector<command> &cmds)
{
    std::vector<std::vector<double>> t(cmds.size());
    std::vector<proc_figure> out(cmds.size(), proc_figure{0, 0, 0});
    for (int r = 0; r < g_opt.runs; r++)
        for (size_t i = 0; i < cmds.size(); i++) {
            const proc_figure f = spawn_once(cmds[i].args, cmds[i].in_path);
            // Covers a tool that could not start, ended by a signal or returned an error. The run
            // gives no time, but the remaining rounds and commands continue.
            if (f.seconds < 0 || f.status != 0) {
                // The status is still 0 before the first failure, so the message appears once per
                // command and not once per round.
                if (out[i].status == 0)
                    printf("  !! %s: failed (exit status %d)\n", cmds[i].name.c_str(), f.status);
                out[i].status = f.status ? f.status : -1;
                g_failed = true;
                continue;
            }
            t[i].push_back(f.seconds);
            // Takes the largest peak of all runs, while the time is a median.
            out[i].max_rss_kb = std::max(out[i].max_rss_kb, f.max_rss_kb);
        }
    for (size_t i = 0; i < cmds.size(); i++)
        out[i].seconds = median(t[i]);
    return out;
}

struct tool_peer {
    std::string tag, name;            // column tag, program
    std::vector<std::string> options; // before the level or -d
};

std::vector<tool_peer> g_tool_peers;

void find_tool_peers()
{
    // pigz is held to one thread, to match the single-threaded figures of the others.
    const tool_peer cand[] = {{"gzip", "gzip", {}}, {"ldf", "libdeflate-gzip", {}}, {"pigz", "pigz", {"-p", "1"}}};
    for (const auto &c : cand) {
        if (on_path(c.name))
            g_tool_peers.push_back(c);
        else
            printf("%s: not installed, its tool rows are skipped%s\n", c.name.c_str(),
                   c.name == "libdeflate-gzip" ? " (apt-get install libdeflate-tools)"
                   : c.name == "pigz"          ? " (apt-get install pigz)"
                                               : "");
    }
}

// Puts the program, its options and the action together, as in "pigz -p 1 -d". section_summary
// spells out "pigz -p 1" and "libdeflate-gzip" by hand, so a change to the options must be made
// there too.
std::string tool_label(const tool_peer &p, const std::string &what)
{
    std::string s = p.name;
    for (auto &o : p.options)
        s += " " + o;
    return s + " " + what;
}

// Rows of one table of processes: name, MB/s, peak RSS, ratios to each
// peer's row of the same kind (ref(tag) gives its name).
void print_proc_rows(const std::string &section, const std::string &file, double bytes_in, const std::vector<std::string> &names,
                     const std::function<std::string(const tool_peer &)> &ref)
{
    printf("  %-34s %9s %8s", "command", "MB/s", "maxRSS");
    for (auto &p : g_tool_peers)
        printf(" %7s", ("t/" + p.tag).c_str());
    printf("\n");
    for (const auto &n : names) {
        const auto t = get(section, file, n);
        // Memory shares the store for times under a section name ending in -rss. It is kept in KiB
        // and divided by 1024 for printing.
        const auto rss = get(section + "-rss", file, n);
        printf("  %-34s %9.1f %7.0fM", n.c_str(), t ? bytes_in / *t / 1e6 : 0.0, rss ? *rss / 1024 : 0.0);
        for (auto &p : g_tool_peers)
            printf(" %7s", n.rfind("tarvo", 0) == 0 ? ratio(t, get(section, file, ref(p))).c_str() : "");
        printf("\n");
    }
}

void section_tool(const std::vector<corpus_file> &files)
{
    printf("== the tools as whole processes (stdin to /dev/null; MB/s of uncompressed bytes; peak RSS) ==\n");
    const bool per_file = show_per_file(files);
    // Two compressed files, one per entry of d_kinds, rewritten for each corpus file, so the disk
    // holds one pair at a time.
    std::string tmp_gz[2];
    // These names go to make_stream and also appear in the row names, where the tables for TOTAL
    // look for them.
    const char *const d_kinds[] = {"zlib -6", "tarvo -2"};
    for (auto &name : tmp_gz) {
        char t[] = "/tmp/tarvo_bench_XXXXXX.gz";
        const int fd = mkstemps(t, 3);
        if (fd < 0) {
            perror("mkstemps");
            exit(1);
        }
        close(fd);
        name = t;
    }
    std::vector<std::string> comp_names, decomp_names;
    std::map<std::string, double> total, total_rss;
    double total_in = 0;
    for (size_t fi = 0; fi < files.size(); fi++) {
        const corpus_file &f = files[fi];
        std::vector<command> cmds;
        for (int level = 0; level <= 3; level++)
            cmds.push_back({"tarvo -" + std::to_string(level), {g_opt.tool, "-" + std::to_string(level), "-c"}, f.path});
        for (const auto &p : g_tool_peers)
            for (const char *l : {"-1", "-6"}) {
                std::vector<std::string> args = {p.name};
                args.insert(args.end(), p.options.begin(), p.options.end());
                args.insert(args.end(), {l, "-c"});
                cmds.push_back({tool_label(p, l), args, f.path});
            }
        // Commands before this index compress and the rest decompress; the split decides which
        // table a row goes to.
        const size_t n_comp = cmds.size();
        for (int k = 0; k < 2; k++) {
            // Has to be written before run_processes, since the commands below only carry its
            // path.
            write_all(tmp_gz[k], make_stream(d_kinds[k], f.data.data(), f.data.size()));
            const std::string tag = std::string(" (") + d_kinds[k] + ")";
            cmds.push_back({"tarvo -d" + tag, {g_opt.tool, "-d", "-c"}, tmp_gz[k]});
            for (const auto &p : g_tool_peers) {
                std::vector<std::string> args = {p.name};
                args.insert(args.end(), p.options.begin(), p.options.end());
                args.insert(args.end(), {"-d", "-c"});
                cmds.push_back({tool_label(p, "-d") + tag, args, tmp_gz[k]});
            }
        }
        const std::vector<proc_figure> pf = run_processes(cmds);
        comp_names.clear();
        decomp_names.clear();
        for (size_t i = 0; i < cmds.size(); i++) {
            (i < n_comp ? comp_names : decomp_names).push_back(cmds[i].name);
            put("tool", f.name, cmds[i].name, pf[i].seconds);
            put("tool-rss", f.name, cmds[i].name, static_cast<double>(pf[i].max_rss_kb));
            total[cmds[i].name] += pf[i].seconds;
            // Times add up over the files, but memory does not: the total row shows the highest
            // peak on any file.
            total_rss[cmds[i].name] = std::max(total_rss[cmds[i].name], static_cast<double>(pf[i].max_rss_kb));
        }
        total_in += static_cast<double>(f.data.size());
        if (per_file) {
            printf("%s (%zu bytes)\n", f.name.c_str(), f.data.size());
            print_proc_rows("tool", f.name, static_cast<double>(f.data.size()), comp_names,
                            [](const tool_peer &p) { return tool_label(p, "-1"); });
            // In the tables per file both tarvo -d rows are set against the peers on the zlib -6
            // member. The TOTAL tables below compare like with like.
            print_proc_rows("tool", f.name, static_cast<double>(f.data.size()), decomp_names, [&](const tool_peer &p) {
                return tool_label(p, "-d") + " (" + d_kinds[0] + ")";
            });
        }
    }
    for (auto &name : tmp_gz)
        unlink(name.c_str());
    for (auto &[n, s] : total) {
        put("tool", "TOTAL", n, s);
        put("tool-rss", "TOTAL", n, total_rss[n]);
    }
    printf("TOTAL (%.0f bytes)\n", total_in);
    print_proc_rows("tool", "TOTAL", total_in, comp_names, [](const tool_peer &p) { return tool_label(p, "-1"); });
    // Each tarvo -d row against the peers on the same stream kind.
    for (const char *kind : d_kinds) {
        std::vector<std::string> names;
        // Picks the rows of one stream kind by the bracketed tag in their names, so that ref can
        // name the peer's row on the same member.
        for (auto &n : decomp_names)
            if (n.find(std::string("(") + kind + ")") != std::string::npos)
                names.push_back(n);
        print_proc_rows("tool", "TOTAL", total_in, names,
                        [&](const tool_peer &p) { return tool_label(p, "-d") + " (" + kind + ")"; });
    }

    if (!g_degenerate_files.empty()) {
        // Without gzip: it takes tens of seconds on the empty blocks.
        std::vector<command> cmds;
        for (auto &[label, path] : g_degenerate_files) {
            cmds.push_back({"tarvo -d (" + label + ")", {g_opt.tool, "-d", "-c"}, path});
            for (const auto &p : g_tool_peers) {
                if (p.name == "gzip")
                    continue;
                std::vector<std::string> args = {p.name};
                args.insert(args.end(), p.options.begin(), p.options.end());
                args.insert(args.end(), {"-d", "-c"});
                cmds.push_back({tool_label(p, "-d") + " (" + label + ")", args, path});
            }
        }
        const std::vector<proc_figure> pf = run_processes(cmds);
        printf(" the degenerate members (seconds; gzip left out: it takes tens of seconds)\n  %-40s %9s %8s", "command",
               "seconds", "maxRSS");
        for (auto &p : g_tool_peers)
            if (p.name != "gzip")
                printf(" %7s", ("t/" + p.tag).c_str());
        printf("\n");
        // All figures are stored before the first row is printed, because a tarvo row comes ahead
        // of the peers it is compared with.
        for (size_t i = 0; i < cmds.size(); i++)
            put("degenerate-tool", "", cmds[i].name, pf[i].seconds);
        for (size_t i = 0; i < cmds.size(); i++) {
            printf("  %-40s %9.4f %7ldM", cmds[i].name.c_str(), pf[i].seconds, pf[i].max_rss_kb / 1024);
            const bool ours = cmds[i].name.rfind("tarvo -d", 0) == 0;
            // The tag from the bracket on: "tarvo -d (empty blocks)" gives " (empty blocks)",
            // which is appended to the peer's label to find its figure.
            const std::string kind = cmds[i].name.substr(cmds[i].name.find(" ("));
            for (auto &p : g_tool_peers)
                if (p.name != "gzip")
                    printf(" %7s", ours ? ratio(pf[i].seconds, get("degenerate-tool", "", tool_label(p, "-d") + kind)).c_str() : "");
            printf("\n");
        }
    }
}

// ---- summary against the speed goals ----

using figures = std::vector<std::pair<std::string, std::optional<double>>>;

// "label ratio, label ratio, ..." ("-" where a figure is missing).
std::string join_figures(const figures &fig)
{
    std::string s;
    for (auto &[label, r] : fig) {
        char b[32];
        // With the "-" format the extra argument is ignored, so one call serves both present and
        // missing figures.
        snprintf(b, sizeof b, r ? "%.3f" : "-", r ? *r : 0.0);
        s += (s.empty() ? "" : ", ") + label + (label.empty() ? "" : " ") + b;
    }
    return s;
}

// Per-file figures (TOTAL last) as printed: all of them, or for a large
// corpus the worst file and TOTAL.
figures shown(const figures &fig, bool every_file)
{
    // TOTAL must be the last entry. A list of one has nothing to shorten.
    if (every_file || fig.size() < 2)
        return fig;
    figures out = {{"worst", std::nullopt}};
    // Stops before the last entry, so TOTAL cannot be picked as the worst file. With a 0.5, b 0.7
    // and TOTAL 0.6 the result is "worst b 0.700, TOTAL 0.600". Missing figures are passed over,
    // and if all are missing the label stays plain "worst".
    for (size_t i = 0; i + 1 < fig.size(); i++)
        if (fig[i].second && (!out[0].second || *fig[i].second > *out[0].second))
            out[0] = {"worst " + fig[i].first, fig[i].second};
    out.push_back(fig.back());
    return out;
}

void figure_line(const std::string &what, const figures &fig)
{
    printf("  %-34s %s\n", what.c_str(), join_figures(fig).c_str());
}

// A line of figures and whether all of them meet the target.
void goal_line(const std::string &what, const figures &fig, double target)
{
    bool all = true, any = false;
    for (auto &f : fig)
        if (f.second) {
            any = true;
            all &= *f.second <= target;
        }
    printf("  %-34s %s  [target <= %.2f: %s]\n", what.c_str(), join_figures(fig).c_str(), target,
           !any ? "not measured" : all ? "met" : "NOT met");
}

std::optional<double> div(std::optional<double> a, std::optional<double> b)
{
    // The counterpart of ratio that keeps the number, so results can still be compared and ranked.
    if (!a || !b || *b <= 0)
        return std::nullopt;
    return *a / *b;
}

std::optional<double> worst(std::initializer_list<std::optional<double>> v)
{
    // The largest ratio present, which is the slower form for tarvo. Missing entries are skipped,
    // so the result is empty only when all are.
    std::optional<double> w;
    for (auto &x : v)
        if (x && (!w || *x > *w))
            w = x;
    return w;
}

void section_summary(const std::vector<corpus_file> &files)
{
    printf("== speed goals: tarvo time / peer time (below 1: tarvo faster) ==\n");
    for (peer p : all_peers)
        if (!peer_built(p))
            printf("  (%s not built in: its ratios show as -)\n", peer_name(p));
    // These must equal peer_name for the two peers, since they become part of the keys.
    const std::string ldf = "libdeflate", zng = "zlib-ng";
    const bool every_file = show_per_file(files);

    if (wanted("compress")) {
        printf(" bulk compression in memory, worse of stream and 1shot, per file and TOTAL:\n");
        std::vector<std::string> names;
        for (auto &f : files)
            names.push_back(f.name);
        names.push_back("TOTAL");
        // Goals for levels 0 and 3 against libdeflate -1; the rest for context.
        for (int level = 0; level <= 3; level++) {
            const std::string l = "-" + std::to_string(level);
            for (const std::string &peer_lib : {ldf, zng}) {
                figures fig;
                std::vector<double> per_file;
                for (auto &n : names) {
                    const auto pt = get("compress", n, peer_lib + " -1");
                    // Both forms are divided by the same peer time and the slower one is kept, so
                    // a goal is met only if streaming and one-shot both reach it.
                    const auto w = worst({div(get("compress", n, "tarvo stream " + l), pt), div(get("compress", n, "tarvo 1shot " + l), pt)});
                    fig.push_back({n, w});
                    // TOTAL is left out here, so the median below is over files, each with the
                    // same weight.
                    if (w && n != "TOTAL")
                        per_file.push_back(*w);
                }
                const std::string what = "level " + std::to_string(level) + " vs " + peer_lib + " -1";
                // Two of these lines carry a target: level 0 at 0.33 and level 3 at 0.7, both
                // against libdeflate. The others are printed without a verdict.
                if (peer_lib == ldf && (level == 0 || level == 3))
                    goal_line(what, shown(fig, every_file), level == 0 ? 0.33 : 0.7);
                else
                    figure_line(what, shown(fig, every_file));
                if (peer_lib == ldf && level == 0 && !per_file.empty())
                    printf("  %-34s %.3f\n", "level 0 vs libdeflate -1, median", median(per_file));
            }
        }
    }

    if (wanted("small")) {
        printf(" small messages, one-shot gzip compression:\n");
        // A subset of small_sizes; a size not listed there would have no figures.
        for (size_t size : {200, 1024, 4096}) {
            const std::string sl = size_label(size);
            const auto t1 = get("small-compress", sl, "tarvo -1");
            goal_line("level 1, " + sl + ", vs libdeflate -1", {{"", div(t1, get("small-compress", sl, ldf + " -1"))}}, 0.8);
            goal_line("level 1, " + sl + ", vs zlib-ng -1", {{"", div(t1, get("small-compress", sl, zng + " -1"))}}, 1.0);
            for (int level : {2, 3})
                goal_line("level " + std::to_string(level) + ", " + sl + ", vs libdeflate -1",
                          {{"", div(get("small-compress", sl, "tarvo -" + std::to_string(level)), get("small-compress", sl, ldf + " -1"))}}, 1.0);
        }
        printf(" small messages, one-shot inflate (zlib -6 / tarvo -0 / tarvo -2 members):\n");
        for (size_t size : {200, 1024, 4096})
            for (const std::string &peer_lib : {ldf, zng}) {
                const std::string sl = size_label(size);
                figures fig;
                // One line holds a figure for each of the stream kinds, and every one present must
                // be at or below 0.8 for the goal to be met.
                for (const char *kind : stream_kinds)
                    fig.push_back({kind, div(get("small-inflate", sl, std::string(kind) + "|tarvo 1shot"),
                                             get("small-inflate", sl, std::string(kind) + "|" + peer_lib))});
                goal_line(sl + " vs " + peer_lib, fig, 0.8);
            }
    }

    if (wanted("inflate")) {
        printf(" whole-file inflate, worse of vexa_inflate (1 MiB pieces) and vexa_inflate_stateless:\n");
        std::vector<std::string> names;
        for (auto &f : files)
            names.push_back(f.name);
        names.push_back("TOTAL");
        for (const std::string &peer_lib : {ldf, zng})
            for (const char *kind : stream_kinds) {
                figures fig;
                for (auto &n : names) {
                    const auto pt = get("inflate", n, std::string(kind) + "|" + peer_lib);
                    fig.push_back({n, worst({div(get("inflate", n, std::string(kind) + "|tarvo stream"), pt),
                                             div(get("inflate", n, std::string(kind) + "|tarvo 1shot"), pt)})});
                }
                // The target applies to libdeflate; the zlib-ng lines are for information.
                if (peer_lib == ldf)
                    goal_line(std::string(kind) + " vs " + peer_lib, shown(fig, every_file), 0.8);
                else
                    figure_line(std::string(kind) + " vs " + peer_lib, shown(fig, every_file));
            }
    }

    if (wanted("checksums")) {
        printf(" checksums, 1 MiB buffers:\n");
        const auto ta = get("checksums", "", "adler32|tarvo");
        goal_line("vexa_adler32 vs zlib-ng", {{"", div(ta, get("checksums", "", "adler32|" + zng))}}, 1.0);
        printf("  %-34s libdeflate %s, zlib %s\n", "vexa_adler32 vs", ratio(ta, get("checksums", "", "adler32|" + ldf)).c_str(),
               ratio(ta, get("checksums", "", "adler32|zlib")).c_str());
        const auto tc = get("checksums", "", "crc32|tarvo");
        printf("  %-34s zlib-ng %s, libdeflate %s, zlib %s\n", "crc32_gzip_refl vs", ratio(tc, get("checksums", "", "crc32|" + zng)).c_str(),
               ratio(tc, get("checksums", "", "crc32|" + ldf)).c_str(), ratio(tc, get("checksums", "", "crc32|zlib")).c_str());
    }

    if (wanted("degenerate")) {
        std::vector<std::string> labels = {"empty blocks"};
        for (degenerate_kind kind : degenerate_kinds)
            labels.push_back(degenerate_label(kind));
        for (const std::string &label : labels) {
            // Same rule as in time_degenerate: the empty blocks are filed under an empty name.
            const std::string key = label == "empty blocks" ? "" : label;
            printf(" degenerate member, %s:\n", label.c_str());
            for (const std::string &peer_lib : {ldf, zng})
                goal_line("in memory vs " + peer_lib,
                          {{"stream", div(get("degenerate", key, "tarvo stream"), get("degenerate", key, peer_lib))},
                           {"1shot", div(get("degenerate", key, "tarvo 1shot"), get("degenerate", key, peer_lib))}},
                          1.0);
            // These figures come from the tool section, so without it there is nothing to compare.
            if (wanted("tool"))
                for (const char *prog : {"pigz -p 1", "libdeflate-gzip"})
                    goal_line(std::string("tarvo -d vs ") + prog + " -d",
                              {{"", div(get("degenerate-tool", "", "tarvo -d (" + label + ")"),
                                        get("degenerate-tool", "", std::string(prog) + " -d (" + label + ")"))}},
                              1.0);
        }
    }
}

void usage()
{
    printf("usage: tarvo_bench [--runs N] [--tool PATH] [--only SECTIONS] [--min-ms MS] [--degenerate-size BYTES]\n"
           "                   [--per-file|--no-per-file] FILE|FOLDER...\n"
           "  SECTIONS: comma-separated of compress,inflate,checksums,small,degenerate,tool\n");
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before everything else, while the process is still small, so the forked helper does
    // not carry the corpus in its memory.
    start_spawner();
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // An option that lacks its value fails this test, falls through to the check for leading
        // dashes below and is reported as unknown.
        const bool has_value = i + 1 < argc;
        if (a == "--runs" && has_value)
            g_opt.runs = std::max(1, atoi(argv[++i]));
        else if (a == "--tool" && has_value)
            g_opt.tool = argv[++i];
        else if (a == "--min-ms" && has_value)
            g_opt.min_seconds = std::max(0.0, atof(argv[++i])) / 1000;
        else if (a == "--degenerate-size" && has_value)
            g_opt.degenerate_bytes = static_cast<size_t>(std::max(16.0, atof(argv[++i])));
        else if (a == "--per-file")
            g_opt.per_file = 1;
        else if (a == "--no-per-file")
            g_opt.per_file = 0;
        else if (a == "--only" && has_value) {
            std::string list = argv[++i];
            // For "compress,tool" q is 8 and then the end at 13, and p becomes 14, which ends the
            // loop. Using <= means an empty list or a trailing comma yields an empty name, which
            // is refused as unknown.
            for (size_t p = 0; p <= list.size();) {
                size_t q = list.find(',', p);
                if (q == std::string::npos)
                    q = list.size();
                const std::string s = list.substr(p, q - p);
                if (std::find(std::begin(section_names), std::end(section_names), s) == std::end(section_names)) {
                    fprintf(stderr, "tarvo_bench: unknown section '%s'\n", s.c_str());
                    usage();
                    return 2;
                }
                g_opt.sections.insert(s);
                p = q + 1;
            }
        } else if (a == "--help") {
            usage();
            return 0;
        } else if (a.rfind("--", 0) == 0) {
            fprintf(stderr, "tarvo_bench: unknown option %s\n", a.c_str());
            usage();
            return 2;
        } else
            g_opt.inputs.push_back(a);
    }
    // Line buffering even into a file or pipe, so progress can be followed during a long run. It
    // has to be set before the first output.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    printf("tarvo benchmark: median of %d runs, single thread; ratios are tarvo / peer "
           "(t/ = time, s/ = size; below 1: tarvo faster or smaller)\n", g_opt.runs);
    for (peer p : all_peers)
        if (!peer_built(p))
            printf("%s\n", peer_missing_note(p).c_str());
    const bool need_files = wanted("compress") || wanted("inflate") || wanted("small") || wanted("tool");
    // Checksums and the degenerate member need no corpus.
    const std::vector<corpus_file> files = need_files ? load_corpus(g_opt.inputs) : std::vector<corpus_file>{};
    // Inputs are required only when a chosen section works on files; otherwise they are not even
    // loaded.
    if (need_files && files.empty()) {
        fprintf(stderr, "tarvo_bench: no input files\n");
        return 2;
    }
    if (need_files) {
        double sum = 0;
        for (auto &f : files)
            sum += static_cast<double>(f.data.size());
        printf("corpus: %zu files, %.0f bytes\n", files.size(), sum);
    }
    // Fills g_tool_peers, which the tool section uses both for its commands and for its columns.
    if (wanted("tool"))
        find_tool_peers();
    printf("\n");

    const double t0 = now();
    // Each section says how long it took, to help choose --only.
    const auto section = [](const char *name, const std::function<void()> &fn) {
        if (!wanted(name))
            return;
        const double ts = now();
        fn();
        printf("(%s took %.0f s)\n\n", name, now() - ts);
    };
    section("compress", [&] { section_compress(files); });
    section("inflate", [&] { section_inflate(files); });
    section("checksums", [] { section_checksums(); });
    section("small", [&] { section_small(files); });
    // Must stay ahead of the tool section, which decodes the files this one writes.
    section("degenerate", [] { section_degenerate(); });
    section("tool", [&] { section_tool(files); });
    // Removed once the tool section is done with them, and also when that section was not asked
    // for.
    for (auto &f : g_degenerate_files)
        unlink(f.second.c_str());
    section_summary(files);
    printf("\nbenchmark took %.0f s%s\n", now() - t0, g_failed ? "; SOME CODECS FAILED (lines with !!)" : "");
    // 1 reports a codec or tool that failed or gave a wrong result; slow figures and missed goals
    // still end with 0.
    return g_failed ? 1 : 0;
}
