// tarvo_bench.cpp - compression and decompression figures of tarvo next to
// zlib and libdeflate, measured in the same run on the same bytes.
//
// What is timed: the library in memory (input already loaded, output buffers
// preallocated; tarvo streaming with 1 MiB input and output pieces like the
// tool, tarvo one-shot on the whole file, zlib and libdeflate one-shot on the
// whole file, all gzip-wrapped), and the tools as whole processes
// (`tool -L -c < file > /dev/null`, wall time and peak RSS). Every figure is the
// median of --runs timings, taken round-robin over all codecs (or all
// commands) so that changes in the machine's load fall on every figure alike.
// Ratios are tarvo / baseline: below 1 is faster (time) or smaller (size).
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "crc.h"
#include "tarvo_lib.h"

extern char **environ;

namespace {

using bytes = std::vector<uint8_t>;
int g_runs = 5;

// ---- timing ----

// Medians of several figures timed round-robin: every round runs each once,
// so that a change in the machine's load during the run falls on all of them
// alike and their ratios stay fair.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<double> round_robin_medians(const std::vector<std::function<void()>> &fns, int rounds)
{
    std::vector<std::vector<double>> t(fns.size());
    for (int r = 0; r < rounds; r++)
        for (size_t i = 0; i < fns.size(); i++) {
            const auto start = std::chrono::steady_clock::now();
            fns[i]();
            t[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    std::vector<double> med;
    for (auto &v : t)
        med.push_back(median(v));
    return med;
}

struct proc_figure {
    double seconds;
    long max_rss_kb;
};

// Processes are started by a small spawner forked before the corpus is
// loaded: a child's peak RSS includes the memory of whoever started it (the
// kernel keeps the pre-exec high-water mark), so spawning from this process
// would charge the loaded corpus to every tool.
int g_spawn_req = -1, g_spawn_resp = -1;

// Runs one request: args joined by \x01, then \x02 and the input path.
void spawner_loop(int req, int resp)
{
    FILE *in = fdopen(req, "r");
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, in) > 0) {
        std::string l(line);
        l.pop_back();
        const size_t sep = l.find('\x02');
        const std::string path = l.substr(sep + 1);
        std::vector<std::string> args;
        size_t a = 0;
        for (size_t b; (b = l.find('\x01', a)) < sep; a = b + 1)
            args.push_back(l.substr(a, b - a));
        args.push_back(l.substr(a, sep - a));
        std::vector<char *> argv;
        for (auto &x : args)
            argv.push_back(const_cast<char *>(x.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, path.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        const auto t0 = std::chrono::steady_clock::now();
        pid_t pid;
        double secs = -1;
        rusage ru{};
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
            int st;
            wait4(pid, &st, 0, &ru);
            secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        posix_spawn_file_actions_destroy(&fa);
        const proc_figure f{secs, ru.ru_maxrss};
        if (write(resp, &f, sizeof f) != sizeof f)
            break;
    }
    _exit(0);
}

void start_spawner()
{
    int req[2], resp[2];
    if (pipe(req) || pipe(resp))
        exit(1);
    if (fork() == 0) {
        close(req[1]);
        close(resp[0]);
        spawner_loop(req[0], resp[1]);
    }
    close(req[0]);
    close(resp[1]);
    g_spawn_req = req[1];
    g_spawn_resp = resp[0];
}

// Runs args once with stdin from in_path and stdout to /dev/null.
proc_figure spawn_once(const std::vector<std::string> &args, const std::string &in_path)
{
    std::string msg;
    for (size_t i = 0; i < args.size(); i++)
        msg += (i ? "\x01" : "") + args[i];
    msg += "\x02" + in_path + "\n";
    proc_figure f{};
    if (write(g_spawn_req, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()) ||
        read(g_spawn_resp, &f, sizeof f) != sizeof f || f.seconds < 0) {
        fprintf(stderr, "cannot run %s\n", args[0].c_str());
        exit(1);
    }
    return f;
}

struct command {
    std::string name;
    std::vector<std::string> args;
    std::string in_path;
    bool decompressing = false;
    double size = 0; // of tarvo's output, for the size columns
};

// Median wall time and peak RSS of each command, run round-robin like the
// figures in memory.
std::vector<proc_figure> run_processes(const std::vector<command> &cmds)
{
    std::vector<std::vector<double>> t(cmds.size());
    std::vector<proc_figure> out(cmds.size(), proc_figure{0, 0});
    for (int r = 0; r < g_runs; r++)
        for (size_t i = 0; i < cmds.size(); i++) {
            const proc_figure f = spawn_once(cmds[i].args, cmds[i].in_path);
            t[i].push_back(f.seconds);
            out[i].max_rss_kb = std::max(out[i].max_rss_kb, f.max_rss_kb);
        }
    for (size_t i = 0; i < cmds.size(); i++)
        out[i].seconds = median(t[i]);
    return out;
}

// ---- codecs in memory ----

const uint32_t level_buf_sizes[4] = {0, 282624, 331776, 348160}; // the tool's sizes

size_t tarvo_compress_stream(const bytes &in, bytes &out, int level, bytes &level_buf)
{
    static vexa_zstream s;
    vexa_deflate_init(&s);
    s.level = static_cast<uint32_t>(level);
    s.level_buf = level ? level_buf.data() : nullptr;
    s.level_buf_size = level_buf_sizes[level];
    s.gzip_flag = WRAPPER_GZIP;
    const size_t piece = 1 << 20;
    size_t pos = 0;
    s.next_out = out.data();
    do {
        if (s.avail_in == 0) {
            const size_t n = std::min(piece, in.size() - pos);
            s.next_in = const_cast<uint8_t *>(in.data() + pos);
            s.avail_in = static_cast<uint32_t>(n);
            pos += n;
            s.end_of_stream = pos == in.size();
        }
        s.avail_out = static_cast<uint32_t>(std::min(piece, out.size() - s.total_out));
        if (vexa_deflate(&s) != DEFLATE_OK)
            return 0;
    } while (s.internal_state.state != ZSTATE_END);
    return s.total_out;
}

size_t tarvo_compress_oneshot(const bytes &in, bytes &out, int level, bytes &level_buf)
{
    static vexa_zstream s;
    vexa_deflate_stateless_init(&s);
    s.level = static_cast<uint32_t>(level);
    s.level_buf = level ? level_buf.data() : nullptr;
    s.level_buf_size = level_buf_sizes[level];
    s.gzip_flag = WRAPPER_GZIP;
    s.next_in = const_cast<uint8_t *>(in.data());
    s.avail_in = static_cast<uint32_t>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uint32_t>(out.size());
    return vexa_deflate_stateless(&s) == DEFLATE_OK ? s.total_out : 0;
}

size_t zlib_compress(const bytes &in, bytes &out, int level)
{
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = const_cast<Bytef *>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    const size_t n = zs.total_out;
    deflateEnd(&zs);
    return n;
}

size_t libdeflate_compress(const bytes &in, bytes &out, int level)
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(level);
    const size_t n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    return n;
}

bool tarvo_inflate_stream(const bytes &in, bytes &out)
{
    static inflate_state st;
    vexa_inflate_init(&st);
    st.crc_flag = WRAPPER_GZIP;
    const size_t piece = 1 << 20;
    size_t pos = 0, out_pos = 0;
    while (st.block_state != VEXA_BLOCK_FINISH) {
        if (st.avail_in == 0) {
            if (pos == in.size())
                return false;
            const size_t n = std::min(piece, in.size() - pos);
            st.next_in = const_cast<uint8_t *>(in.data() + pos);
            st.avail_in = static_cast<uint32_t>(n);
            pos += n;
        }
        out_pos = st.total_out;
        st.next_out = out.data() + out_pos;
        st.avail_out = static_cast<uint32_t>(std::min(piece, out.size() - out_pos));
        if (vexa_inflate(&st) < 0)
            return false;
    }
    return true;
}

bool tarvo_inflate_oneshot(const bytes &in, bytes &out)
{
    static inflate_state st;
    vexa_inflate_init(&st);
    st.crc_flag = WRAPPER_GZIP;
    st.next_in = const_cast<uint8_t *>(in.data());
    st.avail_in = static_cast<uint32_t>(in.size());
    st.next_out = out.data();
    st.avail_out = static_cast<uint32_t>(out.size());
    return vexa_inflate_stateless(&st) == INFLATE_OK;
}

bool zlib_inflate(const bytes &in, bytes &out)
{
    z_stream zs{};
    inflateInit2(&zs, 31);
    zs.next_in = const_cast<Bytef *>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

bool libdeflate_inflate(const bytes &in, bytes &out)
{
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    size_t got = 0;
    const auto rc = libdeflate_gzip_decompress(d, in.data(), in.size(), out.data(), out.size(), &got);
    libdeflate_free_decompressor(d);
    return rc == LIBDEFLATE_SUCCESS;
}

// ---- reporting ----

struct row {
    std::string name;
    double size = 0;    // compressed bytes (compression rows)
    double seconds = 0; // summed over files
    long rss_kb = 0;
};

void print_rows(const char *title, double input_bytes, const std::vector<row> &rows,
                const std::map<std::string, std::string> &baseline_of)
{
    printf("  %-28s %12s %7s %9s %9s %10s %9s\n", title, "size", "ratio", "MB/s", "t/base", "size/base",
           "maxRSS");
    std::map<std::string, const row *> by_name;
    for (auto &r : rows)
        by_name[r.name] = &r;
    for (auto &r : rows) {
        char tb[32] = "", sb[32] = "", rss[32] = "";
        auto it = baseline_of.find(r.name);
        if (it != baseline_of.end() && by_name.count(it->second)) {
            const row *b = by_name[it->second];
            snprintf(tb, sizeof tb, "%.3f", r.seconds / b->seconds);
            if (r.size > 0 && b->size > 0)
                snprintf(sb, sizeof sb, "%.3f", r.size / b->size);
        }
        if (r.rss_kb)
            snprintf(rss, sizeof rss, "%ldM", r.rss_kb / 1024);
        char sz[32] = "";
        char ratio[32] = "";
        if (r.size > 0) {
            snprintf(sz, sizeof sz, "%.0f", r.size);
            snprintf(ratio, sizeof ratio, "%.3f", r.size / input_bytes);
        }
        printf("  %-28s %12s %7s %9.1f %9s %10s %9s\n", r.name.c_str(), sz, ratio,
               input_bytes / r.seconds / 1e6, tb, sb, rss);
    }
}

// One file's (or the total's) tables: compression and decompression rows of
// the library and the tool, each against zlib and against libdeflate.
void print_report(double input_bytes, const std::vector<row> &comp, const std::vector<row> &tool,
                  const std::vector<row> &decomp, const std::vector<row> &tool_d,
                  const std::map<std::string, std::string> &vs_zlib, const std::map<std::string, std::string> &vs_ldf)
{
    printf(" compression, vs zlib:\n");
    print_rows("library", input_bytes, comp, vs_zlib);
    print_rows("tool", input_bytes, tool, vs_zlib);
    printf(" compression, vs libdeflate:\n");
    print_rows("library", input_bytes, comp, vs_ldf);
    print_rows("tool", input_bytes, tool, vs_ldf);
    printf(" decompression (MB/s of output), vs zlib and vs libdeflate:\n");
    print_rows("library", input_bytes, decomp, vs_zlib);
    print_rows("library", input_bytes, decomp, vs_ldf);
    print_rows("tool", input_bytes, tool_d, vs_zlib);
    print_rows("tool", input_bytes, tool_d, vs_ldf);
}

void add(std::vector<row> &rows, const std::string &name, double size, double seconds, long rss = 0)
{
    for (auto &r : rows)
        if (r.name == name) {
            r.size += size;
            r.seconds += seconds;
            r.rss_kb = std::max(r.rss_kb, rss);
            return;
        }
    rows.push_back({name, size, seconds, rss});
}

bytes read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_all(const std::string &path, const uint8_t *p, size_t n)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(p), static_cast<std::streamsize>(n));
}

} // namespace

int main(int argc, char **argv)
{
    start_spawner();
    std::string tool = "./tarvo";
    std::vector<std::string> files;
    bool only_decompress = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--runs") && i + 1 < argc)
            g_runs = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--tool") && i + 1 < argc)
            tool = argv[++i];
        else if (!strcmp(argv[i], "--only-decompress"))
            only_decompress = true; // compression timed once, tool compression skipped
        else
            files.push_back(argv[i]);
    }
    printf("tarvo benchmark: median of %d runs, single thread; ratios are tarvo / baseline\n", g_runs);
    printf("  lib: in memory, gzip wrapper; stream = 1 MiB pieces in and out; tool: whole process, output to /dev/null\n\n");

    // Each tarvo row is compared with the baseline it should beat.
    std::map<std::string, std::string> vs_zlib, vs_ldf;
    std::vector<row> comp_total, decomp_total, tool_total, tool_d_total;
    double total_in = 0;
    bytes level_buf(level_buf_sizes[3]);
    // Scratch files of this run (one per stream the tools decompress), so
    // benchmarks running side by side keep apart.
    const char *const tool_d_sources[] = {"zlib -6", "tarvo -2"};
    std::string tmp_gz[2];
    for (auto &name : tmp_gz) {
        char t[] = "/tmp/tarvo_bench_XXXXXX.gz";
        const int fd = mkstemps(t, 3);
        if (fd < 0) {
            perror("mkstemps");
            return 1;
        }
        close(fd);
        name = t;
    }

    for (const auto &path : files) {
        const bytes in = read_all(path);
        total_in += static_cast<double>(in.size());
        bytes out(in.size() + in.size() / 8 + (1 << 20));
        std::vector<row> comp, decomp, tl, tld;
        printf("%s (%zu bytes)\n", path.c_str(), in.size());

        // Compression in memory: every codec and level in one round-robin.
        // Every level is held against the fastest baselines (the speed
        // targets); the -6 rows are printed for the sizes.
        struct comp_job {
            std::string name;
            std::function<size_t()> run;
            size_t size = 0;
        };
        std::vector<comp_job> cj;
        for (int level = 0; level <= 3; level++) {
            const std::string l = std::to_string(level);
            cj.push_back({"tarvo lib stream -" + l, [&, level] { return tarvo_compress_stream(in, out, level, level_buf); }});
            cj.push_back({"tarvo lib 1shot -" + l, [&, level] { return tarvo_compress_oneshot(in, out, level, level_buf); }});
            for (const char *form : {"tarvo lib stream -", "tarvo lib 1shot -"}) {
                vs_zlib[form + l] = "zlib -1";
                vs_ldf[form + l] = "libdeflate -1";
            }
        }
        for (int level : {1, 6}) {
            const std::string l = std::to_string(level);
            cj.push_back({"zlib -" + l, [&, level] { return zlib_compress(in, out, level); }});
            cj.push_back({"libdeflate -" + l, [&, level] { return libdeflate_compress(in, out, level); }});
        }
        std::vector<std::function<void()>> fns;
        for (auto &j : cj)
            fns.push_back([&j] { j.size = j.run(); });
        const std::vector<double> ct = round_robin_medians(fns, only_decompress ? 1 : g_runs);
        std::map<std::string, size_t> size_of;
        for (size_t i = 0; i < cj.size(); i++) {
            add(comp, cj[i].name, static_cast<double>(cj[i].size), ct[i]);
            size_of[cj[i].name] = cj[i].size;
        }

        // The streams to decompress, made once more now that `out` is free.
        std::map<std::string, bytes> streams;
        const auto keep = [&](const std::string &src, size_t n) {
            streams[src] = bytes(out.begin(), out.begin() + static_cast<long>(n));
        };
        keep("tarvo -0", tarvo_compress_stream(in, out, 0, level_buf));
        keep("tarvo -2", tarvo_compress_stream(in, out, 2, level_buf));
        keep("zlib -6", zlib_compress(in, out, 6));

        // Decompression in memory: each decoder checked once, then all timed
        // in one round-robin.
        bytes back(in.size() + 64);
        struct decomp_job {
            std::string name;
            std::function<bool()> run;
        };
        std::vector<decomp_job> dj;
        for (const auto &[src, s] : streams) {
            const std::string tag = " (" + src + ")";
            const bytes *sp = &s;
            dj.push_back({"tarvo lib stream" + tag, [&, sp] { return tarvo_inflate_stream(*sp, back); }});
            dj.push_back({"tarvo lib 1shot" + tag, [&, sp] { return tarvo_inflate_oneshot(*sp, back); }});
            dj.push_back({"zlib" + tag, [&, sp] { return zlib_inflate(*sp, back); }});
            dj.push_back({"libdeflate" + tag, [&, sp] { return libdeflate_inflate(*sp, back); }});
            for (const char *k : {"tarvo lib stream", "tarvo lib 1shot"}) {
                vs_zlib[k + tag] = "zlib" + tag;
                vs_ldf[k + tag] = "libdeflate" + tag;
            }
        }
        fns.clear();
        for (auto &j : dj) {
            std::fill(back.begin(), back.end(), 0);
            if (!j.run() || memcmp(back.data(), in.data(), in.size()) != 0)
                printf("  !! %s failed\n", j.name.c_str());
            fns.push_back([&j] { j.run(); });
        }
        const std::vector<double> dt = round_robin_medians(fns, g_runs);
        for (size_t i = 0; i < dj.size(); i++)
            add(decomp, dj[i].name, 0, dt[i]);

        // The tools as whole processes.
        std::vector<command> tc;
        for (int level = 0; level <= 3 && !only_decompress; level++) {
            const std::string name = "tarvo -" + std::to_string(level);
            tc.push_back({name, {tool, "-" + std::to_string(level), "-c"}, path, false,
                          static_cast<double>(size_of["tarvo lib stream -" + std::to_string(level)])});
            vs_zlib[name] = "gzip -1";
            vs_ldf[name] = "libdeflate-gzip -1";
        }
        for (int level : {1, 6}) {
            if (only_decompress)
                break;
            const std::string l = "-" + std::to_string(level);
            tc.push_back({"gzip " + l, {"gzip", l, "-c"}, path});
            tc.push_back({"libdeflate-gzip " + l, {"libdeflate-gzip", l, "-c"}, path});
        }
        for (int k = 0; k < 2; k++) {
            const bytes &s = streams[tool_d_sources[k]];
            write_all(tmp_gz[k], s.data(), s.size());
            const std::string tag = std::string(" (") + tool_d_sources[k] + ")";
            tc.push_back({"tarvo -d" + tag, {tool, "-d", "-c"}, tmp_gz[k], true});
            tc.push_back({"gzip -d" + tag, {"gzip", "-d", "-c"}, tmp_gz[k], true});
            tc.push_back({"libdeflate-gzip -d" + tag, {"libdeflate-gzip", "-d", "-c"}, tmp_gz[k], true});
            vs_zlib["tarvo -d" + tag] = "gzip -d" + tag;
            vs_ldf["tarvo -d" + tag] = "libdeflate-gzip -d" + tag;
        }
        const std::vector<proc_figure> pf = run_processes(tc);
        for (size_t i = 0; i < tc.size(); i++)
            add(tc[i].decompressing ? tld : tl, tc[i].name, tc[i].size, pf[i].seconds, pf[i].max_rss_kb);

        print_report(static_cast<double>(in.size()), comp, tl, decomp, tld, vs_zlib, vs_ldf);
        printf("\n");
        for (auto &r : comp)
            add(comp_total, r.name, r.size, r.seconds);
        for (auto &r : decomp)
            add(decomp_total, r.name, r.size, r.seconds);
        for (auto &r : tl)
            add(tool_total, r.name, r.size, r.seconds, r.rss_kb);
        for (auto &r : tld)
            add(tool_d_total, r.name, r.size, r.seconds, r.rss_kb);
    }

    for (const auto &name : tmp_gz)
        unlink(name.c_str());

    printf("TOTAL (%.0f bytes)\n", total_in);
    print_report(total_in, comp_total, tool_total, decomp_total, tool_d_total, vs_zlib, vs_ldf);

    // Checksums on a 1 MiB buffer.
    bytes buf(1 << 20);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    const int reps = 200;
    volatile uint32_t sink = 0;
    // Each checksum in alternation with zlib's; cheap figures get at least
    // 11 rounds.
    const int rounds = std::max(g_runs, 11);
    const std::vector<double> ck = round_robin_medians(
        {[&] { for (int i = 0; i < reps; i++) sink = sink + crc32_gzip_refl(sink, buf.data(), buf.size()); },
         [&] { for (int i = 0; i < reps; i++) sink = sink + static_cast<uint32_t>(crc32(sink, buf.data(), static_cast<uInt>(buf.size()))); },
         [&] { for (int i = 0; i < reps; i++) sink = sink + vexa_adler32(sink, buf.data(), buf.size()); },
         [&] { for (int i = 0; i < reps; i++) sink = sink + static_cast<uint32_t>(adler32(sink, buf.data(), static_cast<uInt>(buf.size()))); }},
        rounds);
    const double tc = ck[0], zc = ck[1], ta = ck[2], za = ck[3];
    const double mb = reps * static_cast<double>(buf.size()) / 1e6;
    printf("\nchecksums on 1 MiB buffers: crc32_gzip_refl %.0f MB/s, zlib crc32 %.0f MB/s, ratio %.3f; "
           "vexa_adler32 %.0f MB/s, zlib adler32 %.0f MB/s, ratio %.3f\n",
           mb / tc, mb / zc, tc / zc, mb / ta, mb / za, ta / za);
    return 0;
}
