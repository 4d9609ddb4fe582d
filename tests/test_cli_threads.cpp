// SPDX-License-Identifier: MIT
// Parallel compression (-T n), with the tool run as a real process in a
// temporary folder. A build with threads must write one gzip member that
// zlib, GNU gzip, pigz and the tool itself decode, with the same bytes for
// every thread count from 2 up, the single-threaded bytes for -T 1, and the
// single-threaded handling of names, streams, errors and --rm. A build
// without threads accepts -T with any value and changes nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "crc.h"
#include "tarvo_lib.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string tool = TARVO_TOOL_PATH;

// -n: the MTIME of standard input would be the clock.
bytes compress_stdin(const bytes &data, std::vector<std::string> args)
{
    args.push_back("-n");
    const run_result r = run_tool(args, "", as_string(data));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return as_bytes(r.out);
}

#ifdef TARVO_THREADS_BUILD

// The tool's chunk size at every level.
constexpr size_t chunk = size_t{512} << 10;

// Pieces of text, structured binary and noise, so that chunks differ and
// some do not compress at all.
bytes mixed_bytes(size_t n, uint64_t seed)
{
    bytes out;
    for (uint64_t i = 0; out.size() < n; i++) {
        const size_t piece = std::min<size_t>(n - out.size(), 200000 + (seed + i) % 7 * 50000);
        const bytes b = i % 3 == 0 ? text_bytes(piece, seed + i)
                        : i % 3 == 1 ? binary_bytes(piece, seed + i)
                                     : random_bytes(piece, seed + i);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

uint32_t le32_at(const bytes &b, size_t pos)
{
    return static_cast<uint32_t>(b[pos]) | static_cast<uint32_t>(b[pos + 1]) << 8 |
           static_cast<uint32_t>(b[pos + 2]) << 16 | static_cast<uint32_t>(b[pos + 3]) << 24;
}

// ---- the member and its readers ----

TEST(CliThreads, EveryLevelDecodesWithZlibGzipAndTheTool)
{
    temp_dir d;
    const bytes data = mixed_bytes(3 * chunk + chunk / 2, 1);
    write_file(d / "f", data);
    for (int level = 0; level <= 3; level++) {
        const std::string L = "-" + std::to_string(level);
        fs::remove(d / "f.gz");
        const run_result r = run_tool({L, "-T", "4", "f"}, d.path);
        ASSERT_EQ(r.status, 0) << L << r.err;
        EXPECT_EQ(r.out + r.err, "") << L;
        const bytes gz = read_file(d / "f.gz");
        EXPECT_EQ(decode_one(gz), data) << L;
        EXPECT_TRUE(gzip_accepts(d / "f.gz")) << L;
        const run_result back = run_tool({"-dc", "f.gz"}, d.path);
        ASSERT_EQ(back.status, 0) << L << back.err;
        EXPECT_EQ(as_bytes(back.out), data) << L;
    }
}

TEST(CliThreads, PigzDecodesIt)
{
    if (shell("command -v pigz >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "pigz is not installed";
    temp_dir d;
    write_file(d / "f", mixed_bytes(2 * chunk + 12345, 2));
    ASSERT_EQ(run_tool({"-3", "-T", "3", "f"}, d.path).status, 0);
    EXPECT_EQ(shell("cd '" + d.path + "' && pigz -dc f.gz | cmp -s - f"), 0);
}

TEST(CliThreads, SameBytesForEveryThreadCount)
{
    const bytes data = mixed_bytes(4 * chunk + 777, 3);
    for (int level = 0; level <= 3; level++) {
        const std::string L = "-" + std::to_string(level);
        const bytes two = compress_stdin(data, {L, "-T", "2"});
        EXPECT_EQ(compress_stdin(data, {L, "-T", "3"}), two) << L;
        EXPECT_EQ(compress_stdin(data, {L, "-T", "16"}), two) << L;
        EXPECT_EQ(compress_stdin(data, {L, "--threads=7"}), two) << L;
        EXPECT_EQ(decode_one(two), data) << L;
    }
}

TEST(CliThreads, OneThreadIsTheSingleThreadedTool)
{
    const bytes data = mixed_bytes(2 * chunk + 99, 4);
    for (const char *level : {"-0", "-2"}) {
        const bytes single = compress_stdin(data, {level, "-n"});
        EXPECT_EQ(compress_stdin(data, {level, "-n", "-T", "1"}), single) << level;
        EXPECT_EQ(compress_stdin(data, {level, "-n", "-T1", "-T", "1"}), single) << level;
        // More than one thread really takes the other way: the cuts show.
        EXPECT_NE(compress_stdin(data, {level, "-n", "-T", "2"}), single) << level;
    }
}

TEST(CliThreads, ChunkBoundariesAndEmptyInput)
{
    // Around each cut: a full chunk is the last only when nothing follows.
    const bytes all = mixed_bytes(3 * chunk + 1, 5);
    for (const size_t n : {size_t{0}, size_t{1}, size_t{1000}, chunk - 1, chunk, chunk + 1, 2 * chunk,
                           2 * chunk + 1, 3 * chunk, 3 * chunk + 1}) {
        const bytes data(all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
        const bytes gz = compress_stdin(data, {"-1", "-T", "2"});
        EXPECT_EQ(compress_stdin(data, {"-1", "-T", "16"}), gz) << n;
        EXPECT_EQ(decode_one(gz), data) << n;
        ASSERT_GE(gz.size(), 18u);
        EXPECT_EQ(le32_at(gz, gz.size() - 8), crc32_gzip_refl(0, data.data(), data.size())) << n;
        EXPECT_EQ(le32_at(gz, gz.size() - 4), n) << n;
        // Nothing follows the trailer.
        size_t used = 0;
        bytes out;
        EXPECT_TRUE(zlib_decode(gz, zwrap::gzip, &out, &used)) << n;
        EXPECT_EQ(used, gz.size()) << n;
    }
    // Empty input: the header, one empty final block, CRC 0 and ISIZE 0.
    const bytes empty = compress_stdin({}, {"-2", "-T", "4"});
    ASSERT_GE(empty.size(), 20u);
    EXPECT_EQ(bytes(empty.end() - 8, empty.end()), bytes(8, 0));
}

TEST(CliThreads, LevelZeroOutgrowingItsRoom)
{
    // Random bytes among the literals with the longest codes of level 0's
    // table (11 bits) grow by more than a third: more than the room a
    // chunk's output has at first.
    bytes longest;
    uint8_t most = 0;
    for (int i = 0; i < 256; i++)
        most = std::max(most, hufftables_default.lit_table_sizes[i]);
    for (int i = 0; i < 256; i++)
        if (hufftables_default.lit_table_sizes[i] == most)
            longest.push_back(static_cast<uint8_t>(i));
    ASSERT_GE(longest.size(), 64u);
    test_rng r(6);
    bytes data(2 * chunk + 5000);
    for (auto &b : data)
        b = longest[r.range(0, longest.size() - 1)];
    const bytes gz = compress_stdin(data, {"-0", "-T", "2"});
    EXPECT_GT(gz.size(), data.size() * 13 / 10);
    EXPECT_EQ(compress_stdin(data, {"-0", "-T", "5"}), gz);
    EXPECT_EQ(decode_one(gz), data);
}

// ---- names, streams and operands as with one thread ----

TEST(CliThreads, HeaderAndStandardInputAsWithOneThread)
{
    temp_dir d;
    const bytes data = mixed_bytes(chunk * 5 / 2, 7);
    write_file(d / "f", data);
    ASSERT_TRUE(set_mtime(d / "f", 1234567890));
    ASSERT_EQ(run_tool({"-T", "3", "f"}, d.path).status, 0);
    const bytes gz = read_file(d / "f.gz");
    const bytes head = {0x1F, 0x8B, 0x08, 0x08, 0xD2, 0x02, 0x96, 0x49, 0x00, 0x03, 'f', 0};
    ASSERT_GE(gz.size(), head.size());
    EXPECT_EQ(bytes(gz.begin(), gz.begin() + 12), head);
    EXPECT_EQ(decode_one(gz), data);
    // From a pipe (short reads) the same bytes as from the file, name aside.
    ASSERT_EQ(run_tool({"-T", "3", "-n", "-c", "f"}, d.path).out, as_string(compress_stdin(data, {"-T", "3", "-n"})));
}

TEST(CliThreads, SeveralOperandsOutputFileAndRemoval)
{
    temp_dir d;
    const bytes a = mixed_bytes(chunk * 3 / 2, 8), b = mixed_bytes(chunk + 1, 9);
    write_file(d / "a", a);
    write_file(d / "b", b);
    run_result r = run_tool({"-T", "4", "-c", "a", "b"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    bytes out;
    int members = 0;
    ASSERT_TRUE(zlib_decode_members(as_bytes(r.out), &out, &members));
    EXPECT_EQ(members, 2);
    bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    EXPECT_EQ(out, ab);

    r = run_tool({"-T", "4", "-o", "out.gz", "a"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decode_one(read_file(d / "out.gz")), a);

    r = run_tool({"-T", "4", "--rm", "a", "b"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(d / "a"));
    EXPECT_FALSE(fs::exists(d / "b"));
    EXPECT_EQ(decode_one(read_file(d / "a.gz")), a);
    EXPECT_EQ(decode_one(read_file(d / "b.gz")), b);
    // Decompression ignores the thread count.
    r = run_tool({"-T", "4", "-d", "a.gz"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "a"), a);
}

// ---- errors ----

TEST(CliThreads, WriteErrorsStopTheRunAndKeepTheSource)
{
    temp_dir d;
    const bytes data = mixed_bytes(16 * chunk, 10);
    write_file(d / "f", data);
    const std::string run = "cd '" + d.path + "' && ";
    // A full device: the first chunk's write already fails.
    EXPECT_EQ(shell(run + "'" + tool + "' -T 4 -c f > /dev/full 2> err"), 252);
    EXPECT_EQ(as_string(read_file(d / "err")), "tarvo: Error encountered while writing to file stdout\n");

    // A file size limit in the middle of the member (SIGXFSZ ignored, so the
    // write fails with EFBIG): the cut output is removed and the source stays
    // in spite of --rm.
    // The limit is 2 or 4 MiB (blocks of 512 or 1024 bytes, by shell); the
    // whole member would be about 5 MiB.
    EXPECT_EQ(shell(run + "trap '' XFSZ; ulimit -f 4096; '" + tool + "' -1 -T 4 --rm f 2> err"), 252);
    EXPECT_EQ(as_string(read_file(d / "err")), "tarvo: Error encountered while writing to file f.gz\n");
    EXPECT_EQ(read_file(d / "f"), data);
    // The output this run created is not left behind cut short.
    EXPECT_FALSE(fs::exists(d / "f.gz"));
}

TEST(CliThreads, ReadErrorIsReported)
{
    // A process's own memory opens as a file, but reading it from address 0
    // fails with an I/O error.
    temp_dir d;
    const run_result r = run_tool({"-T", "4", "-o", "out.gz", "/proc/self/mem"}, d.path);
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(r.err, "tarvo: Error encountered while reading file /proc/self/mem\n");
    EXPECT_FALSE(fs::exists(d / "out.gz"));
}

TEST(CliThreads, AllocationFailureEndsTheProcess)
{
#ifdef TARVO_SANITIZE_BUILD
    GTEST_SKIP() << "the sanitizer runtime cannot start under a small address space limit";
#endif
    // 256 threads reserve 512 slots of about 1 MiB: far beyond 300 MB of
    // address space, while the tool alone starts well within it.
    temp_dir d;
    write_file(d / "f", mixed_bytes(2 * chunk, 12));
    const std::string run = "cd '" + d.path + "' && ulimit -v 300000 && '" + tool + "' ";
    EXPECT_EQ(shell(run + "-T 256 -c f > out 2> err"), 255);
    EXPECT_EQ(as_string(read_file(d / "err")), "tarvo: Failed to allocate memory\n");
    EXPECT_EQ(fs::file_size(d / "out"), 0u) << "nothing is written before the memory is there";
    EXPECT_EQ(shell(run + "-T 2 -c f > out 2> err"), 0) << as_string(read_file(d / "err"));
}

TEST(CliThreads, InvalidThreadCountsAreRefused)
{
    const std::string help = run_tool({"-h"}).out;
    const std::string message = "tarvo: invalid number of threads, use 1 to 256\n";
    const std::vector<std::vector<std::string>> refused = {
        {"-T", "0"},   {"-T", "257"}, {"-T", "-1"},       {"-T", "abc"}, {"-T", "4x"},
        {"-T", ""},    {"-T", " 4"},  {"-T", "+4"},       {"--threads=1000000000000000000000"},
        {"-T", "0x4"}, {"-T", "1.5"}, {"-T", "0", "-T", "4"}, // a later valid count does not cancel it
    };
    for (const auto &args : refused) {
        const run_result r = run_tool(args, "", "data");
        EXPECT_EQ(r.status, 1) << args.back();
        EXPECT_EQ(r.out, "") << args.back();
        EXPECT_EQ(r.err, message + help) << args.back();
    }
    // Option errors come first; -q keeps only the message.
    EXPECT_EQ(run_tool({"-x", "-T", "0"}).err, "tarvo: invalid option -x\n" + help);
    EXPECT_EQ(run_tool({"-q", "-T", "0"}).err, message);
    for (const char *n : {"1", "256", "02"})
        EXPECT_EQ(run_tool({"-T", n, "-n"}, "", "data").status, 0) << n;
}

#else // without threads

TEST(CliThreads, AnyCountIsAcceptedAndChangesNothing)
{
    const bytes data = text_bytes(3 << 20, 11);
    const bytes single = compress_stdin(data, {"-1", "-n"});
    for (const char *n : {"4", "0", "257", "abc", ""})
        EXPECT_EQ(compress_stdin(data, {"-1", "-n", "-T", n}), single) << n;
}

#endif

} // namespace
