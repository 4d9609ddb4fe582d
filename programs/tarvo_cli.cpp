// SPDX-License-Identifier: MIT
// tarvo_cli.cpp - the tarvo command-line tool: gzip compression,
// decompression and integrity tests of files or standard streams.
//
// The tool is a thin driver around the library. main() parses the command
// line into the one options record, allocates three buffers that every file
// shares (1 MiB in, 1 MiB out, the level buffer), and hands each operand to
// compress_file() or decompress_file(). Every message goes through
// log_print() so that -q filters them all in one place. Per-file failures
// return 1 and the run goes on; allocation, terminal, read and write errors
// end the process at once with -1, -2, -3 or -4.
//
// Names taken from a gzip header are reduced to their last component before
// use, so a stored name can never place the output outside the current
// folder, and an output is never opened over its own input. How files are
// created, finished and removed (exclusively, never through a link, removed
// again on failure or signal) lives in tarvo_files.cpp.
#include "tarvo_files.h"
#include "tarvo_lib.h"
#ifdef TARVO_THREADS
#include "parallel_compress.h"
#endif

#include <getopt.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- options record ----

enum compression_modes { COMPRESS_MODE = 0, DECOMPRESS_MODE = 1 };
enum log_types { INFORM = 0, WARN = 1, ERROR = 2, VERBOSE = 3 };
enum long_only_opt_val { RM = 0 };

struct cli_options {
    char *infile_name;
    size_t infile_name_len;
    char *outfile_name;
    size_t outfile_name_len;
    char *suffix;
    size_t suffix_len;
    int level;
    int mode;
    int use_stdout;
    int remove;
    int force;
    int quiet_level;
    int verbose_level;
    int name; // 0: neither -n nor -N, 1: -n, 2: -N
    int test;
    int threads;
    uint8_t *in_buf;
    uint8_t *out_buf;
    uint8_t *level_buf;
    size_t in_buf_size;
    size_t out_buf_size;
    size_t level_buf_size;
};

static cli_options global_options;

enum { NO_NAME = 1, YES_NAME = 2 };

static constexpr int max_level = 3;
static constexpr size_t buf_size = 1 << 20;
// Level-buffer sizes the tool allocates; above the engine's minimum so the
// surplus holds the intermediate records.
static constexpr int level_size_buf[10] = {0, 0x45000, 0x51000, 0x55000, 0, 0, 0, 0, 0, 0};
static_assert(level_size_buf[1] >= VEXA_DEF_LVL1_MIN && level_size_buf[2] >= VEXA_DEF_LVL2_MIN &&
              level_size_buf[3] >= VEXA_DEF_LVL3_MIN);

static const char *const default_suffixes[] = {".gz", ".z"};
static const size_t default_suffixes_lens[] = {3, 2};
static const char stdin_file_name[] = "-";
static const size_t stdin_file_name_len = 1;

// Names used in messages when a stream has no file name.
static const char stdin_label[] = "stdin";
static const char stdout_label[] = "stdout";

// A derived output name gets at least this much room; it is also the size of
// the buffer that receives a stored name from the gzip header.
static constexpr size_t name_buf_size = 4096;

// ---- messages, allocation, help ----

static void log_print(int log_type, const char *format, ...) __attribute__((format(printf, 2, 3)));

static void log_print(int log_type, const char *format, ...)
{
    FILE *stream;
    switch (log_type) {
    case INFORM:
        stream = stdout;
        break;
    case WARN:
        if (global_options.quiet_level > 0)
            return;
        stream = stderr;
        break;
    case ERROR:
        if (global_options.quiet_level > 1)
            return;
        stream = stderr;
        break;
    case VERBOSE:
        if (global_options.verbose_level < 1)
            return;
        stream = stderr;
        break;
    default:
        return;
    }
    va_list args;
    va_start(args, format);
    vfprintf(stream, format, args);
    va_end(args);
}

// A fatal error never leaves a truncated output under its real name.
[[noreturn]] static void fatal_exit(int code)
{
    discard_pending_output();
    exit(code);
}

static void *malloc_safe(size_t size)
{
    if (size == 0)
        return nullptr;
    void *p = malloc(size);
    if (p == nullptr) {
        log_print(ERROR, "tarvo: Failed to allocate memory\n");
        fatal_exit(-1);
    }
    return p;
}

// The input and output buffers share one 2 MiB mapping aligned to 2 MiB, so
// the kernel can back it with a single huge page: otherwise first touches of
// their 512 small pages cost more system time than reading the file.
static uint8_t *alloc_io_buffers()
{
    constexpr size_t size = 2 * buf_size;
    // Map twice the size so an aligned 2 MiB window fits, then trim the rest.
    void *raw = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        log_print(ERROR, "tarvo: Failed to allocate memory\n");
        fatal_exit(-1);
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + size - 1) & ~static_cast<uintptr_t>(size - 1);
    if (aligned > start)
        munmap(raw, aligned - start);
    if (aligned + size < start + 2 * size)
        munmap(reinterpret_cast<void *>(aligned + size), start + 2 * size - (aligned + size));
    auto *bufs = reinterpret_cast<uint8_t *>(aligned);
    madvise(bufs, size, MADV_HUGEPAGE);  // only a hint: small pages work too
    return bufs;
}

[[noreturn]] static void usage(int exit_code)
{
    const int log_type = exit_code == 0 ? INFORM : WARN;
    log_print(log_type,
              "Usage: tarvo [options] [infiles]\n"
              "\n"
              "Options:\n"
              " -h, --help           help, print this message\n"
              " -#                   use compression level # with 0 <= # <= %d\n"
              " -o  <file>           output file\n"
              " -c, --stdout         write to stdout\n"
              " -d, --decompress     decompress file\n"
              " -z, --compress       compress file (default)\n"
              " -f, --force          overwrite output without prompting\n"
              "     --rm             remove source files after successful (de)compression\n"
              " -k, --keep           keep source files (default)\n"
              " -S, --suffix <.suf>  suffix to use while (de)compressing\n"
              " -V, --version        show version number\n"
              " -v, --verbose        verbose mode\n"
              " -N, --name           save/use file name and timestamp in compress/decompress\n"
              " -n, --no-name        do not save/use file name and timestamp in compress/decompress\n"
              " -t, --test           test compressed file integrity\n"
              " -T, --threads <n>    use n threads to compress if enabled\n"
              " -q, --quiet          suppress warnings\n"
              "\n"
              "with no infile, or when infile is - , read standard input\n"
              "\n",
              max_level);
    exit(exit_code);
}

static void print_version()
{
    log_print(INFORM, "tarvo command line interface %s\n", "unknown version");
}

// ---- files, prompts and time stamps ----

static bool is_interactive()
{
    return global_options.force == 0 && global_options.quiet_level == 0 && isatty(fileno(stdin));
}

// Asks on the terminal; only a first character of y or Y is a yes, and the
// rest of the line is consumed so it cannot answer the next question.
static bool ask_overwrite()
{
    log_print(WARN, " do you wish to overwrite (y/n)?");
    const int c = getchar();
    if (c == '\n' || c == EOF)
        return false;
    for (int rest = c; rest != '\n' && rest != EOF;)
        rest = getchar();
    return c == 'y' || c == 'Y';
}

static void report_open_failure(const char *file_name, int err)
{
    log_print(ERROR, "tarvo: Failed to open %s : %s\n", file_name, strerror(err));
}

// Opens a named input; a directory is refused here, before any output exists.
static FILE *fopen_safe(const char *file_name, struct stat *st)
{
    FILE *file = open_input_file(file_name, st);
    if (file == nullptr)
        report_open_failure(file_name, errno);
    return file;
}

// Creates a named output. An existing name (a dangling link counts) is only
// replaced when the user agrees or -f is set; a name that appears after that
// decision belongs to another run and is refused like any existing output.
static bool fcreate_safe(out_file *out, const char *file_name)
{
    struct stat st;
    const bool exists = lstat(file_name, &st) == 0;
    const bool asked = exists && is_interactive();
    if (exists) {
        log_print(WARN, "tarvo: %s already exists;", file_name);
        const bool yes = asked ? ask_overwrite() : global_options.force != 0;
        if (!yes) {
            log_print(WARN, "       not overwritten\n");
            return false;
        }
    }
    const int err = open_output_file(out, file_name, exists);
    if (err == EEXIST) {
        if (!exists || asked)
            log_print(WARN, "tarvo: %s already exists;", file_name);
        log_print(WARN, "       not overwritten\n");
        return false;
    }
    if (err != 0) {
        report_open_failure(file_name, err);
        return false;
    }
    return true;
}

// *st receives the input's status (standard input's too).
static void open_in_file(FILE **in, const char *infile_name, struct stat *st)
{
    if (infile_name != nullptr) {
        *in = fopen_safe(infile_name, st);
    } else {
        *in = stdin;
        if (fstat(fileno(stdin), st) != 0)
            *st = {};
    }
}

// out->stream is null when the output is not to be (or cannot be) written.
static void open_out_file(out_file *out, const char *outfile_name)
{
    *out = out_file{};
    if (global_options.use_stdout) {
        out->stream = stdout;
    } else if (outfile_name != nullptr) {
        fcreate_safe(out, outfile_name);
    } else if (isatty(fileno(stdout)) && global_options.force == 0) {
        log_print(WARN, "tarvo: No output location. Use -c to output to terminal\n");
        exit(-2);
    } else {
        out->stream = stdout;
    }
}

static size_t fread_safe(void *buf, size_t word_size, size_t buf_size, FILE *in, const char *file_name)
{
    const size_t got = fread(buf, word_size, buf_size, in);
    if (ferror(in)) {
        log_print(ERROR, "tarvo: Error encountered while reading file %s\n", file_name);
        fatal_exit(-3);
    }
    return got;
}

static size_t fwrite_safe(const void *buf, size_t word_size, size_t buf_size, FILE *out, const char *file_name)
{
    const size_t put = fwrite(buf, word_size, buf_size, out);
    if (ferror(out)) {
        log_print(ERROR, "tarvo: Error encountered while writing to file %s\n", file_name);
        fatal_exit(-4);
    }
    return put;
}

// Attributes for the output of a named input: a regular source passes on its
// permission bits, owner and group; anything else gets those of a new file.
static out_attrs output_attrs(const char *infile_name, const struct stat &in_st)
{
    out_attrs attrs{};
    if (infile_name != nullptr && S_ISREG(in_st.st_mode)) {
        attrs.mode = in_st.st_mode & 07777;
        attrs.set_owner = true;
        attrs.uid = in_st.st_uid;
        attrs.gid = in_st.st_gid;
    } else {
        attrs.mode = default_file_mode();
    }
    return attrs;
}

// Closes the output; attrs is null when the file failed and its partial
// output stays. Data still buffered is part of the write: a failure to flush
// or close is a write error like any other, so the source is never removed
// after it. Returns 1 when the output name was taken over meanwhile.
static int close_out_file(out_file *out, const char *file_name, const out_attrs *attrs)
{
    switch (finish_output_file(out, attrs)) {
    case finish_result::write_failed:
        log_print(ERROR, "tarvo: Error encountered while writing to file %s\n", file_name);
        fatal_exit(-4);
    case finish_result::replaced:
        if (attrs != nullptr)
            log_print(ERROR, "tarvo: %s was removed or replaced while being written\n", file_name);
        return 1;
    case finish_result::done:
        break;
    }
    return 0;
}

static void close_in_file(FILE *in)
{
    if (in != stdin)
        fclose(in);
}

// --rm: only the regular file that was read is removed, and a symbolic link
// (never its target); special files stay. Returns 1 when the system refused.
static int remove_source(const char *infile_name, const struct stat &read_st)
{
    switch (remove_source_file(infile_name, read_st)) {
    case removal_result::removed:
        break;
    case removal_result::not_regular:
        log_print(WARN, "tarvo: %s: not a regular file -- not removed\n", infile_name);
        break;
    case removal_result::changed:
        log_print(WARN, "tarvo: %s: changed while being read -- not removed\n", infile_name);
        break;
    case removal_result::failed:
        log_print(ERROR, "tarvo: Failed to remove %s : %s\n", infile_name, strerror(errno));
        return 1;
    }
    return 0;
}

static int get_posix_filetime(FILE *fp, uint32_t *time)
{
    struct stat st;
    const int ret = fstat(fileno(fp), &st);
    if (ret == 0 && time != nullptr)
        *time = static_cast<uint32_t>(st.st_mtime);
    return ret;
}

// An output that exists and is the very file being read would be truncated
// before it is read; names that differ only in spelling ("./f" and "f") must
// not get past the name comparison that way.
static bool same_file(FILE *in, const char *outfile_name)
{
    struct stat in_st, out_st;
    if (in == nullptr || outfile_name == nullptr || fstat(fileno(in), &in_st) != 0 ||
        stat(outfile_name, &out_st) != 0)
        return false;
    return S_ISREG(in_st.st_mode) && S_ISREG(out_st.st_mode) && in_st.st_dev == out_st.st_dev &&
           in_st.st_ino == out_st.st_ino;
}

static bool names_equal(const char *a, size_t a_len, const char *b)
{
    return b != nullptr && strlen(b) == a_len && memcmp(a, b, a_len) == 0;
}

// ---- compressing with threads (-T n, TARVO_THREADS) ----

#ifdef TARVO_THREADS
// The threads never end the process themselves: read and write errors come
// back here once every thread has stopped, and are reported as the
// single-threaded loop reports them.
static long parallel_read(void *in, uint8_t *buf, size_t len)
{
    FILE *f = static_cast<FILE *>(in);
    const size_t got = fread(buf, 1, len, f);
    return ferror(f) ? -1 : static_cast<long>(got);
}

static bool parallel_write(void *out, const uint8_t *buf, size_t len)
{
    FILE *f = static_cast<FILE *>(out);
    return fwrite(buf, 1, len, f) == len && !ferror(f);
}

// Returns 0 or 1 like compress_file; ends the process on read, write,
// allocation and thread errors.
static int compress_in_parallel(FILE *in, FILE *out, const vexa_gzip_header *gz_hdr, const char *in_label,
                                const char *out_label)
{
    const parallel_io io{in, parallel_read, out, parallel_write};
    const parallel_settings settings{global_options.level, static_cast<uint32_t>(global_options.level_buf_size),
                                     global_options.threads};
    switch (parallel_compress(io, *gz_hdr, settings)) {
    case PARALLEL_OK:
        return 0;
    case PARALLEL_READ_ERROR:
        log_print(ERROR, "tarvo: Error encountered while reading file %s\n", in_label);
        fatal_exit(-3);
    case PARALLEL_WRITE_ERROR:
        log_print(ERROR, "tarvo: Error encountered while writing to file %s\n", out_label);
        fatal_exit(-4);
    case PARALLEL_NO_MEMORY:
        log_print(ERROR, "tarvo: Failed to allocate memory\n");
        fatal_exit(-1);
    case PARALLEL_NO_THREADS:
        log_print(ERROR, "tarvo: Failed to start %d threads\n", global_options.threads);
        fatal_exit(-1);
    case PARALLEL_COMPRESS_ERROR:
        break;
    }
    log_print(ERROR, "tarvo: Error encountered while compressing file %s\n", in_label);
    return 1;
}

// A thread count is a plain decimal number from 1 to parallel_max_threads.
static bool parse_threads(const char *arg, int *threads)
{
    int n = 0;
    for (const char *p = arg; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + (*p - '0');
        if (n > parallel_max_threads)
            return false;
    }
    if (arg[0] == 0 || n < 1)
        return false;
    *threads = n;
    return true;
}
#endif

// ---- compressing one file ----

static int compress_file()
{
    const char *suffix = global_options.suffix ? global_options.suffix : default_suffixes[0];
    const size_t suffix_len = global_options.suffix ? global_options.suffix_len : default_suffixes_lens[0];
    char *infile_name = global_options.infile_name;
    size_t infile_name_len = global_options.infile_name_len;
    char *built_name = nullptr;
    const char *outfile_name = nullptr;
    FILE *in = nullptr;
    struct stat in_st{};
    out_file out;
    bool named_input_opened = false;

    if (infile_name != nullptr && infile_name_len == stdin_file_name_len &&
        infile_name[0] == stdin_file_name[0]) {
        infile_name = nullptr;
        infile_name_len = 0;
    }

    if (global_options.outfile_name != nullptr) {
        open_in_file(&in, infile_name, &in_st);
        if (in == nullptr)
            return 1;
        outfile_name = global_options.outfile_name;
        named_input_opened = infile_name != nullptr;
    } else if (infile_name == nullptr) {
        open_in_file(&in, nullptr, &in_st);
    } else if (global_options.use_stdout) {
        open_in_file(&in, infile_name, &in_st);
        if (in == nullptr)
            return 1;
    } else {
        built_name = static_cast<char *>(malloc_safe(infile_name_len + suffix_len + 1));
        memcpy(built_name, infile_name, infile_name_len);
        memcpy(built_name + infile_name_len, suffix, suffix_len);
        built_name[infile_name_len + suffix_len] = 0;
        outfile_name = built_name;
        open_in_file(&in, infile_name, &in_st);
        if (in == nullptr) {
            free(built_name);
            return 1;
        }
        named_input_opened = true;
    }

    if (named_input_opened && infile_name_len > 0 &&
        (names_equal(infile_name, infile_name_len, outfile_name) || same_file(in, outfile_name))) {
        log_print(ERROR, "tarvo: Error input and output file names must differ\n");
        close_in_file(in);
        free(built_name);
        return 1;
    }

    open_out_file(&out, outfile_name);
    if (out.stream == nullptr) {
        close_in_file(in);
        free(built_name);
        return 1;
    }
    const char *in_label = infile_name ? infile_name : stdin_label;
    const char *out_label = out.stream == stdout ? stdout_label : outfile_name;

    int failed = 0;
    vexa_gzip_header gz_hdr;
    vexa_gzip_header_init(&gz_hdr);
    if (global_options.name != NO_NAME) {
        uint32_t mtime = 0;
        if (get_posix_filetime(in, &mtime) != 0)
            failed = 1;
        gz_hdr.time = mtime;
        gz_hdr.name = infile_name;
    }
    gz_hdr.os = 3;
    gz_hdr.name_buf_len = static_cast<uint32_t>(infile_name_len + 1);

#ifdef TARVO_THREADS
    if (!failed && global_options.threads > 1)
        failed = compress_in_parallel(in, out.stream, &gz_hdr, in_label, out_label);
    else
#endif
    if (!failed) {
        // The stream record carries a 64 KiB internal buffer: keep it off the stack.
        auto *stream = static_cast<vexa_zstream *>(malloc_safe(sizeof(vexa_zstream)));
        vexa_deflate_init(stream);
        stream->avail_in = 0;
        stream->flush = FLUSH_NONE;
        stream->gzip_flag = WRAPPER_GZIP_NO_HDR;
        stream->level = static_cast<uint32_t>(global_options.level);
        stream->level_buf = global_options.level_buf;
        stream->level_buf_size = static_cast<uint32_t>(global_options.level_buf_size);
        stream->next_out = global_options.out_buf;
        stream->avail_out = static_cast<uint32_t>(global_options.out_buf_size);
        vexa_write_gzip_header(stream, &gz_hdr);

        do {
            if (stream->avail_in == 0) {
                stream->next_in = global_options.in_buf;
                stream->avail_in = static_cast<uint32_t>(
                    fread_safe(global_options.in_buf, 1, global_options.in_buf_size, in, in_label));
                stream->end_of_stream = feof(in) ? 1 : 0;
            }
            if (stream->next_out == nullptr) {
                stream->next_out = global_options.out_buf;
                stream->avail_out = static_cast<uint32_t>(global_options.out_buf_size);
            }
            if (vexa_deflate(stream) != DEFLATE_OK) {
                log_print(ERROR, "tarvo: Error encountered while compressing file %s\n", in_label);
                failed = 1;
                break;
            }
            fwrite_safe(global_options.out_buf, 1, static_cast<size_t>(stream->next_out - global_options.out_buf),
                        out.stream, out_label);
            stream->next_out = nullptr;
        } while (!feof(in) || stream->avail_out == 0);

        // An engine that stopped short of the trailer must not pass for a
        // complete member.
        if (!failed && stream->internal_state.state != ZSTATE_END) {
            log_print(ERROR, "tarvo: Error encountered while compressing file %s\n", in_label);
            failed = 1;
        }
        free(stream);
    }

    // Compression never passes the input's times on: the output keeps its own.
    const out_attrs attrs = output_attrs(infile_name, in_st);
    failed |= close_out_file(&out, out_label, failed ? nullptr : &attrs);
    close_in_file(in);
    if (!failed && global_options.remove && infile_name != nullptr)
        failed = remove_source(infile_name, in_st);
    free(built_name);
    return failed;
}

// ---- decompressing and testing one file ----

enum output_kinds { OUT_TERMINAL = 0, OUT_IMPLICIT = 1, OUT_STRIPPED = 2 };

// Length of the known suffix that name ends with, or -1. The -S suffix is
// tried first so that it wins over the defaults.
static long find_suffix(const char *name, size_t name_len)
{
    const char *candidates[3];
    size_t lens[3];
    int n = 0;
    if (global_options.suffix != nullptr) {
        candidates[n] = global_options.suffix;
        lens[n++] = global_options.suffix_len;
    }
    for (int i = 0; i < 2; i++) {
        candidates[n] = default_suffixes[i];
        lens[n++] = default_suffixes_lens[i];
    }
    for (int i = 0; i < n; i++)
        if (name_len >= lens[i] && memcmp(name + name_len - lens[i], candidates[i], lens[i]) == 0)
            return static_cast<long>(lens[i]);
    return -1;
}

// Reduces a stored name in place to its last path component. Slashes and
// backslashes both count, since a member may come from a system that uses
// either. Returns false when nothing usable remains ("", "." or "..").
static bool reduce_stored_name(char *name)
{
    const char *base = name;
    for (const char *p = name; *p; p++)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    memmove(name, base, strlen(base) + 1);
    return !(name[0] == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0);
}

static bool at_gzip_magic(const inflate_state *state)
{
    if (state->avail_in == 0 || state->next_in[0] != 0x1F)
        return false;
    return state->avail_in < 2 || state->next_in[1] == 0x8B;
}

static void refill(inflate_state *state, FILE *in, const char *in_label)
{
    state->next_in = global_options.in_buf;
    state->avail_in =
        static_cast<uint32_t>(fread_safe(global_options.in_buf, 1, global_options.in_buf_size, in, in_label));
}

// Inflates until the member ends, the input ends or an error; returns the
// first result that was not INFLATE_OK, or INFLATE_OK.
static int inflate_member(inflate_state *state, FILE *in, FILE *out, const char *in_label, const char *out_label,
                          bool refill_at_eof)
{
    do {
        if (state->avail_in == 0 && (refill_at_eof || !feof(in)))
            refill(state, in, in_label);
        state->next_out = global_options.out_buf;
        state->avail_out = static_cast<uint32_t>(global_options.out_buf_size);
        const int ret = vexa_inflate(state);
        if (ret != INFLATE_OK)
            return ret;
        if (out != nullptr)
            fwrite_safe(global_options.out_buf, 1, static_cast<size_t>(state->next_out - global_options.out_buf),
                        out, out_label);
    } while (state->block_state != VEXA_BLOCK_FINISH && (!feof(in) || state->avail_out == 0));
    return INFLATE_OK;
}

static int decompress_file()
{
    char *infile_name = global_options.infile_name;
    size_t infile_name_len = global_options.infile_name_len;
    const bool testing = global_options.test != 0;
    int kind = OUT_TERMINAL;
    char *stripped_name = nullptr; // input name without its suffix
    char *stored_name = nullptr;   // buffer for the header's FNAME (implicit kind)
    const char *outfile_name = nullptr;

    if (infile_name != nullptr && infile_name_len == stdin_file_name_len &&
        infile_name[0] == stdin_file_name[0]) {
        infile_name = nullptr;
        infile_name_len = 0;
    }

    if (global_options.outfile_name == nullptr && !global_options.use_stdout) {
        long suffix_len = -1;
        if (infile_name != nullptr) {
            suffix_len = find_suffix(infile_name, infile_name_len);
            if (suffix_len < 0 && !testing) {
                log_print(ERROR, "tarvo: %s: unknown suffix -- ignored\n", infile_name);
                return 1;
            }
        }
        // A test writes nothing, so it needs no output name.
        if (!testing) {
            if (infile_name != nullptr) {
                const size_t len = infile_name_len - static_cast<size_t>(suffix_len);
                stripped_name = static_cast<char *>(malloc_safe(len + 1 > name_buf_size ? len + 1 : name_buf_size));
                memcpy(stripped_name, infile_name, len);
                stripped_name[len] = 0;
            }
            if (global_options.name == YES_NAME) {
                kind = OUT_IMPLICIT;
                stored_name = static_cast<char *>(malloc_safe(name_buf_size));
                stored_name[0] = 0;
            } else if (infile_name != nullptr) {
                kind = OUT_STRIPPED;
            }
        }
    } else {
        outfile_name = global_options.use_stdout ? nullptr : global_options.outfile_name;
    }

    FILE *in = nullptr;
    struct stat in_st{};
    out_file out;
    const char *in_label = infile_name ? infile_name : stdin_label;
    open_in_file(&in, infile_name, &in_st);
    uint32_t file_time = 0;
    int failed = 0;
    inflate_state *state = nullptr;
    if (in == nullptr || get_posix_filetime(in, &file_time) != 0) {
        failed = 1;
        goto done;
    }

    {
        vexa_gzip_header gz_hdr;
        vexa_gzip_header_init(&gz_hdr);
        if (kind == OUT_IMPLICIT) {
            gz_hdr.name = stored_name;
            gz_hdr.name_buf_len = name_buf_size;
        }

        // The record holds 64 KiB of history and the decode tables: keep it off the stack.
        state = static_cast<inflate_state *>(malloc_safe(sizeof(inflate_state)));
        vexa_inflate_init(state);
        state->crc_flag = WRAPPER_GZIP_TRAILER_CHECK;
        refill(state, in, in_label);
        if (vexa_read_gzip_header(state, &gz_hdr) != INFLATE_OK) {
            log_print(ERROR, "tarvo: Error invalid gzip header found for file %s\n", in_label);
            failed = 1;
            goto done;
        }

        if (kind == OUT_IMPLICIT) {
            file_time = gz_hdr.time;
            stored_name[name_buf_size - 1] = 0;
            if (reduce_stored_name(stored_name))
                outfile_name = stored_name;
            else
                outfile_name = infile_name != nullptr ? stripped_name : "";
        } else if (kind == OUT_STRIPPED) {
            outfile_name = stripped_name;
        }
    }

    if (!testing && infile_name != nullptr &&
        (names_equal(infile_name, infile_name_len, outfile_name) || same_file(in, outfile_name))) {
        log_print(ERROR, "tarvo: Error input and output file names must differ\n");
        failed = 1;
        goto done;
    }

    if (!testing) {
        open_out_file(&out, outfile_name);
        if (out.stream == nullptr) {
            failed = 1;
            goto done;
        }
    }

    {
        const char *out_label = out.stream == stdout || out.stream == nullptr ? stdout_label : outfile_name;
        if (inflate_member(state, in, out.stream, in_label, out_label, true) != INFLATE_OK) {
            log_print(ERROR, "tarvo: Error encountered while decompressing file %s\n", in_label);
            failed = 1;
        }
        // Members that follow directly are part of the same file; anything
        // else after the first member is ignored.
        while (!failed && state->block_state == VEXA_BLOCK_FINISH) {
            if (!feof(in) && state->avail_in == 0)
                refill(state, in, in_label);
            if (!at_gzip_magic(state))
                break;
            vexa_inflate_reset(state);
            state->crc_flag = WRAPPER_GZIP;
            if (inflate_member(state, in, out.stream, in_label, out_label, false) != INFLATE_OK) {
                log_print(ERROR, "tarvo: Error while decompressing extra concatenatedgzip files on %s\n",
                          in_label);
                failed = 1;
            }
        }
        if (!failed && state->block_state != VEXA_BLOCK_FINISH) {
            log_print(ERROR, "tarvo: Error %s does not contain a complete gzip file\n", in_label);
            failed = 1;
        }

        if (out.stream != nullptr) {
            // A complete output gets the input's mode and owner and the file
            // time; a failed one keeps the current time.
            out_attrs attrs = output_attrs(infile_name, in_st);
            attrs.set_times = true;
            attrs.time = file_time;
            failed |= close_out_file(&out, out_label, failed ? nullptr : &attrs);
        }
    }

done:
    if (in != nullptr)
        close_in_file(in);
    // A test has written nothing, so the source is the only copy: keep it.
    if (!failed && !testing && global_options.remove && infile_name != nullptr)
        failed = remove_source(infile_name, in_st);
    free(state);
    free(stored_name);
    free(stripped_name);
    return failed;
}

// ---- command line and run loop ----

int main(int argc, char *argv[])
{
    global_options = cli_options{};
    global_options.level = 2;
    global_options.mode = COMPRESS_MODE;
    global_options.threads = 1;

    static const char short_opts[] = "hcdz0123456789o:S:kfqVvNntT:";
    int long_only_flag = -1;
    const option long_opts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"stdout", no_argument, nullptr, 'c'},
        {"to-stdout", no_argument, nullptr, 'c'},
        {"compress", no_argument, nullptr, 'z'},
        {"decompress", no_argument, nullptr, 'd'},
        {"uncompress", no_argument, nullptr, 'd'},
        {"keep", no_argument, nullptr, 'k'},
        {"rm", no_argument, &long_only_flag, RM},
        {"suffix", required_argument, nullptr, 'S'},
        {"fast", no_argument, nullptr, '1'},
        {"best", no_argument, nullptr, '3'},
        {"force", no_argument, nullptr, 'f'},
        {"quiet", no_argument, nullptr, 'q'},
        {"version", no_argument, nullptr, 'V'},
        {"verbose", no_argument, nullptr, 'v'},
        {"no-name", no_argument, nullptr, 'n'},
        {"name", no_argument, nullptr, 'N'},
        {"test", no_argument, nullptr, 't'},
        {"threads", required_argument, nullptr, 'T'},
        {nullptr, 0, nullptr, 0},
    };

    opterr = 0;
    bool invalid_option = false, invalid_level = false;
#ifdef TARVO_THREADS
    bool invalid_threads = false;
#endif
    int bad_option_char = 0;
    int c;
    while ((c = getopt_long(argc, argv, short_opts, long_opts, nullptr)) != -1) {
        switch (c) {
        case 0:
            if (long_only_flag == RM) {
                global_options.remove = 1;
            } else {
                invalid_option = true;
                bad_option_char = 0;
            }
            long_only_flag = -1;
            break;
        case 'h':
            usage(0);
        case 'c':
            global_options.use_stdout = 1;
            break;
        case 'd':
            global_options.mode = DECOMPRESS_MODE;
            break;
        case 'z':
            global_options.mode = COMPRESS_MODE;
            break;
        case '0':
        case '1':
        case '2':
        case '3':
            global_options.level = c - '0';
            break;
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            invalid_level = true;
            break;
        case 'o':
            global_options.outfile_name = optarg;
            global_options.outfile_name_len = strlen(optarg);
            break;
        case 'S':
            global_options.suffix = optarg;
            global_options.suffix_len = strlen(optarg);
            break;
        case 'k':
            global_options.remove = 0;
            break;
        case 'f':
            global_options.force = 1;
            break;
        case 'q':
            global_options.quiet_level++;
            break;
        case 'V':
            print_version();
            return 0;
        case 'v':
            global_options.verbose_level++;
            break;
        case 'N':
            global_options.name = YES_NAME;
            break;
        case 'n':
            global_options.name = NO_NAME;
            break;
        case 't':
            global_options.test = 1;
            global_options.mode = DECOMPRESS_MODE;
            break;
        case 'T':
#ifdef TARVO_THREADS
            if (!parse_threads(optarg, &global_options.threads))
                invalid_threads = true;
#else
            // Accepted for compatibility; this build always runs one thread.
#endif
            break;
        default:
            invalid_option = true;
            bad_option_char = optopt;
            break;
        }
    }

    if (invalid_option) {
        log_print(ERROR, "tarvo: invalid option ");
        if (bad_option_char != 0)
            log_print(ERROR, "-%c\n", bad_option_char);
        else
            log_print(ERROR, "\n");
        usage(1);
    }
    if (invalid_level) {
        log_print(ERROR, "tarvo: invalid compression level\n");
        usage(1);
    }
#ifdef TARVO_THREADS
    if (invalid_threads) {
        log_print(ERROR, "tarvo: invalid number of threads, use 1 to %d\n", parallel_max_threads);
        usage(1);
    }
#endif
    if (global_options.outfile_name != nullptr && optind < argc - 1) {
        // Nothing was done, so this must not look like success.
        log_print(ERROR, "tarvo: An output file may be specified with only one input file\n");
        return 1;
    }

    global_options.in_buf_size = buf_size;
    global_options.out_buf_size = buf_size;
    uint8_t *io_bufs = alloc_io_buffers();
    global_options.in_buf = io_bufs;
    global_options.out_buf = io_bufs + buf_size;
    global_options.level_buf_size = static_cast<size_t>(level_size_buf[global_options.level]);
    global_options.level_buf = static_cast<uint8_t *>(malloc_safe(global_options.level_buf_size));

    install_output_cleanup();
    int (*const process_file)() = global_options.mode == COMPRESS_MODE ? compress_file : decompress_file;
    int result = 0;
    if (optind >= argc) {
        global_options.infile_name = nullptr;
        global_options.infile_name_len = 0;
        result |= process_file();
    } else {
        for (int i = optind; i < argc; i++) {
            global_options.infile_name = argv[i];
            global_options.infile_name_len = strlen(argv[i]);
            result |= process_file();
        }
    }

    munmap(io_bufs, 2 * buf_size);
    free(global_options.level_buf);
    return result;
}
