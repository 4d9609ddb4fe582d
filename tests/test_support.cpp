// SPDX-License-Identifier: MIT
// test_support.cpp - see test_support.h.
#include "test_support.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// ---- reference codec (zlib) ----

static int window_of(zwrap wrap)
{
    // These are zlib's windowBits conventions, all for a 32 KiB window: a negative value means raw
    // deflate without header or trailer, 15 the zlib wrapper, and 15 + 16 = 31 the gzip wrapper.
    return wrap == zwrap::raw ? -15 : wrap == zwrap::zlib ? 15 : 31;
}

// One complete stream through zlib's inflate with the given window bits and
// optional preset dictionary (raw streams only).
static bool inflate_with_zlib(const bytes &in, int window_bits, const bytes &dict, bytes *out, size_t *consumed)
{
    // Zeroed allocator fields make zlib use its default allocation functions.
    z_stream zs{};
    if (inflateInit2(&zs, window_bits) != Z_OK)
        return false;
    // Raw inflate takes a dictionary right after initialisation. A zlib-wrapped stream would
    // accept it only once inflate has asked for it.
    if (!dict.empty() && inflateSetDictionary(&zs, dict.data(), static_cast<uInt>(dict.size())) != Z_OK) {
        inflateEnd(&zs);
        return false;
    }
    out->clear();
    zs.next_in = const_cast<Bytef *>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    uint8_t chunk[65536];
    int rc;
    do {
        zs.next_out = chunk;
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        out->insert(out->end(), chunk, chunk + (sizeof chunk - zs.avail_out));
        // No input left and no progress means the stream is cut short. rc then stays Z_BUF_ERROR,
        // so the function returns false while out keeps what was decoded.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0)
            break;
    } while (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_out == 0));
    // inflate stops at the end of the stream and leaves later bytes unread, so this is the offset
    // where a following gzip member begins.
    if (consumed)
        *consumed = in.size() - zs.avail_in;
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

bool zlib_decode(const bytes &in, zwrap wrap, bytes *out, size_t *consumed)
{
    return inflate_with_zlib(in, window_of(wrap), {}, out, consumed);
}

bool zlib_decode_with_dict(const bytes &in, const bytes &dict, bytes *out)
{
    return inflate_with_zlib(in, -15, dict, out, nullptr);
}

// Tells whether a raw stream decodes with a window of 2^bits bytes, for example 512 for bits = 9.
// A match that reaches further back makes inflate fail, and the result is false.
bool decodes_within_window(const bytes &raw, int bits, bytes *out, const bytes &dict)
{
    z_stream zs{};
    if (inflateInit2(&zs, -bits) != Z_OK)
        return false;
    if (!dict.empty() && inflateSetDictionary(&zs, dict.data(), static_cast<uInt>(dict.size())) != Z_OK) {
        inflateEnd(&zs);
        return false;
    }
    out->clear();
    zs.next_in = const_cast<Bytef *>(raw.data());
    zs.avail_in = static_cast<uInt>(raw.size());
    int rc;
    do {
        // The output is one byte per call on purpose. inflate may also copy from output written
        // earlier in the same call, so a large buffer would let distances beyond the window pass;
        // this way matches have to come from the window.
        uint8_t c;
        zs.next_out = &c;
        zs.avail_out = 1;
        rc = inflate(&zs, Z_NO_FLUSH);
        // The last call can reach the end of the stream without producing a byte, so c counts only
        // if its space was used.
        if (zs.avail_out == 0)
            out->push_back(c);
    } while (rc == Z_OK);
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

// Accepts a raw stream that has no final block yet, such as output up to a flush. Success means
// that all input was consumed without a data error, not that the stream is complete.
bool zlib_decode_partial_raw(const bytes &in, bytes *out, const bytes &dict)
{
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK)
        return false;
    if (!dict.empty())
        inflateSetDictionary(&zs, dict.data(), static_cast<uInt>(dict.size()));
    // Decoding is a single call, so the buffer must hold the whole result: 1000 input bytes get
    // 8000 + 1048576. Data that expands beyond this leaves input unread and yields false.
    out->assign(in.size() * 8 + (1 << 20), 0);
    zs.next_in = const_cast<Bytef *>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out->data();
    zs.avail_out = static_cast<uInt>(out->size());
    const int rc = inflate(&zs, Z_SYNC_FLUSH);
    out->resize(out->size() - zs.avail_out);
    // Z_BUF_ERROR is accepted because it only reports that no progress was possible, as with empty
    // input.
    const bool ok = (rc == Z_OK || rc == Z_BUF_ERROR || rc == Z_STREAM_END) && zs.avail_in == 0;
    inflateEnd(&zs);
    return ok;
}

bool zlib_decode_members(const bytes &gz, bytes *out, int *members)
{
    out->clear();
    *members = 0;
    size_t pos = 0;
    // Each round decodes one member from a copy of the remaining bytes and advances by what it
    // consumed. Trailing bytes that are not a gzip member therefore fail the whole call, though
    // out keeps the earlier members.
    while (pos < gz.size()) {
        bytes part, rest(gz.begin() + static_cast<long>(pos), gz.end());
        size_t used = 0;
        if (!zlib_decode(rest, zwrap::gzip, &part, &used))
            return false;
        out->insert(out->end(), part.begin(), part.end());
        pos += used;
        ++*members;
    }
    // Empty input never enters the loop and counts as failure, since it holds no member.
    return *members > 0;
}

// The parameters go straight to deflateInit2, so they must be values it accepts; window_bits
// follows the convention of window_of. zlib takes a preset dictionary for raw and zlib streams but
// not for gzip.
bytes zlib_encode(const bytes &in, int level, int window_bits, int strategy, const bytes &dict)
{
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, strategy);
    if (!dict.empty())
        deflateSetDictionary(&zs, dict.data(), static_cast<uInt>(dict.size()));
    // deflateBound needs the initialised stream, as its answer depends on the settings. With that
    // much room a single Z_FINISH call can complete the stream.
    bytes out(deflateBound(&zs, in.size()) + 64);
    zs.next_in = const_cast<Bytef *>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// ---- inputs ----

uint64_t test_rng::next()
{
    // SplitMix64: the state advances by a fixed step with unsigned wraparound and the shifts and
    // multiplications scramble a copy of it. Equal seeds give equal sequences on every platform,
    // so generated inputs are reproducible.
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bytes random_bytes(size_t n, uint64_t seed)
{
    test_rng r(seed);
    bytes b(n);
    // One generator step per byte, so for the same seed a shorter result is a prefix of a longer
    // one.
    for (auto &x : b)
        x = static_cast<uint8_t>(r.next());
    return b;
}

bytes text_bytes(size_t n, uint64_t seed)
{
    static const char *words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
                                  "compression", "stream", "deflate", "huffman", "match", "literal",
                                  "distance", "window", "history", "block", "of", "and", "a", "to",
                                  "in", "is", "that", "it", "with", "as", "for", "was", "on", "are"};
    test_rng r(seed);
    bytes b;
    // The last word may overrun n before the cut below. The longest has 11 letters plus a
    // separator, so at most n + 11 bytes are held and no reallocation happens.
    b.reserve(n + 16);
    while (b.size() < n) {
        const char *w = words[r.next() % (sizeof words / sizeof *words)];
        b.insert(b.end(), w, w + strlen(w));
        // Of 16 equally likely values one gives a newline, one a comma and the other 14 a space.
        const uint64_t p = r.next() % 16;
        b.push_back(p == 0 ? '\n' : p == 1 ? ',' : ' ');
    }
    b.resize(n);
    return b;
}

// Mixes four kinds of pieces, picked at random, to resemble structured binary data. Some picks add
// nothing, so the loop runs on the size reached rather than on a count of pieces.
bytes binary_bytes(size_t n, uint64_t seed)
{
    test_rng r(seed);
    bytes b;
    b.reserve(n + 16);
    uint32_t counter = 0;
    while (b.size() < n) {
        switch (r.next() % 4) {
        case 0: // little-endian counter
            for (int i = 0; i < 4; i++)
                b.push_back(static_cast<uint8_t>(counter >> (8 * i)));
            // Steps of 0 to 299 change mainly the low bytes, so successive counter values share
            // their high bytes.
            counter += static_cast<uint32_t>(r.next() % 300);
            break;
        case 1: // repeat from the recent past
            if (b.size() > 64) {
                // The distance never exceeds the bytes present, so from stays within the buffer.
                // It can reach 40000, beyond deflate's 32768-byte window, so some repeats are too
                // far back to be coded as matches.
                size_t dist = 1 + r.next() % std::min<size_t>(b.size(), 40000);
                size_t len = 3 + r.next() % 60;
                size_t from = b.size() - dist;
                // Copying byte by byte lets the source run into bytes just added: with dist 1 and
                // len 5 the last byte is repeated five times.
                for (size_t i = 0; i < len; i++)
                    b.push_back(b[from + i]);
            }
            break;
        case 2: // noise
            for (int i = 0, k = static_cast<int>(r.next() % 8); i < k; i++)
                b.push_back(static_cast<uint8_t>(r.next()));
            break;
        default: // zero padding
            b.insert(b.end(), r.next() % 24, 0);
        }
    }
    b.resize(n);
    return b;
}

bytes read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty result, the same as an empty file.
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const bytes &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// ---- files and processes ----

temp_dir::temp_dir()
{
    // mkdtemp fills in the X characters in place, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/tarvo_test_XXXXXX";
    const char *p = mkdtemp(tmpl);
    path = p ? p : "/tmp";
}

temp_dir::~temp_dir()
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// In a forked child: enters cwd and becomes the tool with args.
[[noreturn]] static void exec_tool(const std::vector<std::string> &args, const std::string &cwd)
{
    // Status 127, as shells use for a command that cannot be run, tells the parent that the tool
    // did not start. _exit skips the exit handlers and stdio buffers inherited from the test
    // process, which would otherwise run or be written twice.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
        _exit(127);
    std::vector<char *> argv;
    static std::string tool = TARVO_TOOL_PATH;
    argv.push_back(tool.data());
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    // execv finds the end of the list by this null pointer, and returns only on failure.
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
}

// Runs the tool to its end and collects both outputs. The status is its exit code, or -1 if the
// pipes could not be made or a signal ended the tool.
run_result run_tool(const std::vector<std::string> &args, const std::string &cwd,
                    const std::string &stdin_data)
{
    // A tool that exits without reading its input must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe))
        return {-1, "", "pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The standard descriptors now hold copies. If the child kept the write end of its own
        // input pipe, it would never see end of input.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        // An ignored signal stays ignored across exec, so the tool starts with SIGPIPE ignored
        // here, unlike under start_tool.
        exec_tool(args, cwd);
    }
    // The parent must drop the child's ends: while it held a write end of an output pipe, reading
    // would never report end of file and the loop below would not finish.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Feed stdin and drain both outputs together so no pipe can fill up.
    size_t fed = 0;
    if (stdin_data.empty()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
    } else {
        // poll promises only some room in the pipe. A blocking write of a larger input could stall
        // here while the tool stalls on a full output pipe, and neither would move again.
        fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    }
    run_result r{0, "", ""};
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open)
            fds[n++] = {out_pipe[0], POLLIN, 0};
        if (err_open)
            fds[n++] = {err_pipe[0], POLLIN, 0};
        if (in_pipe[1] >= 0)
            fds[n++] = {in_pipe[1], POLLOUT, 0};
        if (poll(fds, n, -1) < 0)
            break;
        for (int i = 0; i < n; i++) {
            // Any event counts, not just readable data: a hangup must lead to a read that returns
            // 0 and marks the pipe as closed.
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in_pipe[1]) {
                ssize_t w = write(in_pipe[1], stdin_data.data() + fed, stdin_data.size() - fed);
                if (w > 0)
                    fed += static_cast<size_t>(w);
                // Closing after the last byte gives the tool its end of input. A failed write, as
                // when the tool has already exited, ends the feeding too, and -1 keeps the
                // descriptor out of the next poll.
                if (w < 0 || fed == stdin_data.size()) {
                    close(in_pipe[1]);
                    in_pipe[1] = -1;
                }
                continue;
            }
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            std::string &dst = fds[i].fd == out_pipe[0] ? r.out : r.err;
            if (got > 0)
                dst.append(buf, static_cast<size_t>(got));
            else if (fds[i].fd == out_pipe[0])
                out_open = false;
            else
                err_open = false;
        }
    }
    // Still open if the tool closed both outputs before taking all of its input.
    if (in_pipe[1] >= 0)
        close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

run_result run_tool_tty(const std::vector<std::string> &args, const std::string &cwd,
                        const std::string &typed)
{
    signal(SIGPIPE, SIG_IGN);
    // O_NOCTTY keeps the new terminal from becoming the test runner's controlling terminal.
    // grantpt and unlockpt must succeed before the other side can be opened.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return {-1, "", "no pseudo-terminal"};
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    int err_pipe[2];
    if (slave < 0 || pipe(err_pipe) != 0)
        return {-1, "", "no pseudo-terminal"};
    termios t;
    tcgetattr(slave, &t);
    // Raw mode turns off echo, line editing, signal characters and newline translation, so bytes
    // pass unchanged both ways. It is set before the fork so that the tool never sees the default
    // mode.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    const pid_t pid = fork();
    if (pid == 0) {
        // A session of its own detaches the tool from the runner's controlling terminal.
        setsid();
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(err_pipe[1], 2);
        for (int fd : {master, slave, err_pipe[0], err_pipe[1]})
            close(fd);
        exec_tool(args, cwd);
    }
    // While the parent held this side open, the terminal would still have a user and the master
    // would not report the tool's exit.
    close(slave);
    close(err_pipe[1]);
    // The terminal buffers what is typed until the tool reads it.
    if (!typed.empty() && write(master, typed.data(), typed.size()) < 0)
        return {-1, "", "write to terminal failed"};
    run_result r{0, "", ""};
    // The terminal side reports EIO once the tool (its last user) has exited.
    // A tool that waits for terminal input nobody types would hang the test:
    // after 30 quiet seconds it is killed and the run reported as such.
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        pollfd fds[2];
        int n = 0;
        if (out_open)
            fds[n++] = {master, POLLIN, 0};
        if (err_open)
            fds[n++] = {err_pipe[0], POLLIN, 0};
        // The limit applies to each wait, so a long run that keeps producing output is not cut
        // off.
        const int ready = poll(fds, n, 30000);
        if (ready == 0) {
            // The killed tool is still reaped below and gets status -1, since it did not exit by
            // itself.
            kill(pid, SIGKILL);
            r.err += "[killed: waited 30 s on the terminal]";
            break;
        }
        if (ready < 0)
            break;
        for (int i = 0; i < n; i++) {
            if (!fds[i].revents)
                continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            std::string &dst = fds[i].fd == master ? r.out : r.err;
            if (got > 0)
                dst.append(buf, static_cast<size_t>(got));
            else if (fds[i].fd == master)
                out_open = false;
            else
                err_open = false;
        }
    }
    close(master);
    close(err_pipe[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Starts the tool in the background and returns its process id, or -1 if fork failed; the caller
// has to collect it with wait_tool. A negative in_fd and empty output paths stand for /dev/null.
pid_t start_tool(const std::vector<std::string> &args, const std::string &cwd, int in_fd,
                 const std::string &out_path, const std::string &err_path, const std::function<void()> &setup)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const int null_fd = open("/dev/null", O_RDWR);
    const int out_fd = out_path.empty() ? null_fd : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = err_path.empty() ? null_fd : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in_fd >= 0 ? in_fd : null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // A test runner started in the background may ignore some of these.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE})
        signal(sig, SIG_DFL);
    // Blocked signals stay blocked across fork and exec, so without an empty mask a signal the
    // test sends might never take effect.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Runs in the child after redirection and signal reset, so it can override both, and its
    // changes to the process do not touch the test itself.
    if (setup)
        setup();
    exec_tool(args, cwd);
}

// Returns the raw wait status rather than an exit code, so that callers can tell an exit from
// death by a signal. An interrupted wait is repeated.
int wait_tool(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

bool wait_for_path(const std::string &path, double seconds)
{
    struct stat st;
    // Only the sleeps are counted, so the real wait can be somewhat longer: 2 seconds means 400
    // checks 5 ms apart. lstat also finds a symbolic link whose target does not exist.
    for (int waited_ms = 0; waited_ms < seconds * 1000; waited_ms += 5) {
        if (lstat(path.c_str(), &st) == 0)
            return true;
        usleep(5000);
    }
    // Catches a path that appeared during the last sleep, and gives one check when seconds is 0.
    return lstat(path.c_str(), &st) == 0;
}

int shell(const std::string &cmd)
{
    const int st = std::system(cmd.c_str());
    // A shell ended by a signal has no exit code and yields -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// args goes into the command unquoted, so it may hold several options, but they must leave the
// output in f.gz. A failing gzip gives an empty result.
bytes gzip_tool(const bytes &data, const std::string &args)
{
    temp_dir dir;
    write_file(dir / "f", data);
    if (shell("gzip " + args + " " + sh_quote(dir / "f")) != 0)
        return {};
    return read_file(dir / "f.gz");
}

// gzip -t checks the data without writing a file. It exits with 2 on a mere warning, so that
// counts as refusal as well.
bool gzip_accepts(const std::string &path) { return shell("gzip -t '" + path + "' 2>/dev/null") == 0; }

long mtime_of(const std::string &path)
{
    // Zeroed first, so a path that cannot be examined reports time 0.
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mtime;
}

bool set_mtime(const std::string &path, long seconds)
{
    // The first entry is the access time, the second the modification time; both are set to the
    // whole second.
    const timeval tv[2] = {{seconds, 0}, {seconds, 0}};
    return utimes(path.c_str(), tv) == 0;
}

bytes decode_one(const bytes &gz)
{
    bytes out;
    int members = 0;
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a
    // failure the caller still gets whatever was decoded.
    EXPECT_TRUE(zlib_decode_members(gz, &out, &members));
    EXPECT_EQ(members, 1);
    return out;
}
