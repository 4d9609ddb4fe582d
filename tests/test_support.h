// SPDX-License-Identifier: MIT
// test_support.h - helpers shared by all tests: zlib as the reference
// codec, deterministic test inputs, temporary folders, and running the tool
// and GNU gzip as real processes. The tests' own DEFLATE reader and bit
// writer are in test_support_deflate.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Tests reach the library's internals (tables, kernels, records) by their
// plain names.
namespace tarvo {}
using namespace tarvo;

using bytes = std::vector<uint8_t>;

// ---- reference codec (zlib) ----

// Window bits as zlib takes them: -15 raw, 15 zlib, 31 gzip.
enum class zwrap { raw, zlib, gzip };

// Decodes one complete stream with zlib; false when zlib reports an error or
// the stream is incomplete. *consumed (when given) is the input zlib used.
bool zlib_decode(const bytes &in, zwrap wrap, bytes *out, size_t *consumed = nullptr);
// Raw DEFLATE through zlib with a window of 2^bits and one output byte per
// call, so that every distance must lie within the window zlib keeps.
bool decodes_within_window(const bytes &raw, int bits, bytes *out, const bytes &dict = {});
// Decodes one complete raw DEFLATE stream that may refer to a preset dictionary.
bool zlib_decode_with_dict(const bytes &in, const bytes &dict, bytes *out);
// Decodes a raw DEFLATE prefix that ends at a flush point (no final block),
// with an optional preset dictionary.
bool zlib_decode_partial_raw(const bytes &in, bytes *out, const bytes &dict = {});
// Decodes every gzip member of gz one after the other; *members counts them.
bool zlib_decode_members(const bytes &gz, bytes *out, int *members);
// The data of a gzip file that must hold exactly one member (a test failure otherwise).
bytes decode_one(const bytes &gz);
// Encodes with zlib's deflate (level, window bits, memLevel 8, strategy,
// optional preset dictionary).
bytes zlib_encode(const bytes &in, int level, int window_bits, int strategy = 0, const bytes &dict = {});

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

// Starts the tool in folder cwd without waiting for it. Standard input is
// in_fd (-1: /dev/null); standard output and error go to the files out_path
// and err_path (empty: /dev/null). The child starts with the default action
// for every signal the tool handles and nothing blocked; `setup` then runs in
// the child just before exec (limits, signals, another user).
pid_t start_tool(const std::vector<std::string> &args, const std::string &cwd, int in_fd = -1,
                 const std::string &out_path = "", const std::string &err_path = "",
                 const std::function<void()> &setup = {});
// Waits for a started tool; its raw wait status (WIFEXITED, WTERMSIG...).
int wait_tool(pid_t pid);
// Waits up to `seconds` for a path to exist (a link counts); false on timeout.
bool wait_for_path(const std::string &path, double seconds = 20);

// Runs a command line with /bin/sh; its exit status, or -1 after a signal.
int shell(const std::string &cmd);
// A word for such a command line (test paths hold no single quote).
inline std::string sh_quote(const std::string &s) { return "'" + s + "'"; }
// Runs GNU gzip with args on data (through a temporary file); its output,
// empty when gzip fails.
bytes gzip_tool(const bytes &data, const std::string &args);
// GNU gzip's verdict on a whole file (all members).
bool gzip_accepts(const std::string &path);
// Modification time of a path, and setting it (access time too).
long mtime_of(const std::string &path);
bool set_mtime(const std::string &path, long seconds);
