// test_support.h - helpers shared by all tests: zlib as the reference
// codec, deterministic test inputs, temporary folders and running the tool
// as a real process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// ---- reference codec (zlib) ----

// Window bits as zlib takes them: -15 raw, 15 zlib, 31 gzip.
enum class zwrap { raw, zlib, gzip };

// Decodes one complete stream with zlib; false when zlib reports an error or
// the stream is incomplete. *consumed (when given) is the input zlib used.
bool zlib_decode(const bytes &in, zwrap wrap, bytes *out, size_t *consumed = nullptr);
// Decodes every gzip member of gz one after the other; *members counts them.
bool zlib_decode_members(const bytes &gz, bytes *out, int *members);
// Encodes with zlib's deflate (level, window bits, memLevel 8, strategy).
bytes zlib_encode(const bytes &in, int level, int window_bits, int strategy = 0);

// ---- inputs (fixed seeds so failures replay) ----

bytes random_bytes(size_t n, uint64_t seed);
// English-like text with a small vocabulary: compressible, with matches.
bytes text_bytes(size_t n, uint64_t seed);
// Binary with structure: little-endian counters, short repeats and noise.
bytes binary_bytes(size_t n, uint64_t seed);
bytes read_file(const std::string &path);
inline std::string as_string(const bytes &b) { return std::string(b.begin(), b.end()); }
inline bytes as_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }
void write_file(const std::string &path, const bytes &data);

// A small deterministic PRNG (splitmix64) for slicing and mutation.
struct test_rng {
    uint64_t s;
    explicit test_rng(uint64_t seed) : s(seed) {}
    uint64_t next();
    // uniform in [lo, hi]
    uint64_t range(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }
};

// ---- files and processes ----

// A fresh folder under /tmp, removed with everything in it on destruction.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

struct run_result {
    int status;          // exit status (0-255), or -1 when killed by a signal
    std::string out;     // standard output
    std::string err;     // standard error
};

// Runs the tool with args in folder cwd (empty: current), feeding stdin_data
// on standard input (which is then a pipe, never a terminal).
run_result run_tool(const std::vector<std::string> &args, const std::string &cwd = "",
                    const std::string &stdin_data = "");

// Runs the tool with standard input and standard output on a terminal (a
// pseudo-terminal in raw mode, so bytes pass unchanged) and standard error on
// a pipe. `typed` is what the user types; `out` is what the terminal shows.
run_result run_tool_tty(const std::vector<std::string> &args, const std::string &cwd = "",
                        const std::string &typed = "");

// Runs a command line with /bin/sh; its exit status, or -1 after a signal.
int shell(const std::string &cmd);
// A word for such a command line (test paths hold no single quote).
inline std::string sh_quote(const std::string &s) { return "'" + s + "'"; }
// GNU gzip's verdict on a whole file (all members).
bool gzip_accepts(const std::string &path);
// Modification time of a path, and setting it (access time too).
long mtime_of(const std::string &path);
bool set_mtime(const std::string &path, long seconds);
