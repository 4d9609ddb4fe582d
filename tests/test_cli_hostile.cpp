// SPDX-License-Identifier: MIT
// The tool under hostile conditions, run as a real process: a full device,
// a FIFO and names that look like options (members over 4 GiB: test_cli_large).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_support.h"

namespace {

TEST(CliHostile, FullDeviceKeepsTheSourceEvenWithRm)
{
    temp_dir d;
    const bytes data = text_bytes(300000, 1);
    write_file(d / "f", data);
    const std::string tool = sh_quote(TARVO_TOOL_PATH);
    // Standard output on /dev/full: a write error, the source stays.
    EXPECT_EQ(shell("cd " + sh_quote(d.path) + " && " + tool + " -c --rm f > /dev/full 2> err"), 252);
    EXPECT_EQ(read_file(d / "f"), data);
    const bytes err = read_file(d / "err");
    EXPECT_EQ(std::string(err.begin(), err.end()), "tarvo: Error encountered while writing to file stdout\n");
    // Decompressing onto /dev/full likewise keeps the compressed input.
    ASSERT_EQ(run_tool({"-k", "f"}, d.path).status, 0);
    const bytes gz = read_file(d / "f.gz");
    EXPECT_EQ(shell("cd " + sh_quote(d.path) + " && " + tool + " -dc --rm f.gz > /dev/full 2>/dev/null"), 252);
    EXPECT_EQ(read_file(d / "f.gz"), gz);
}

TEST(CliHostile, FifoAsInput)
{
    temp_dir d;
    const std::string fifo = d / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const bytes data = binary_bytes(1500000, 2);
    std::thread writer([&] {
        std::ofstream f(fifo, std::ios::binary);
        f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    });
    const run_result r = run_tool({"-1", "pipe"}, d.path);
    writer.join();
    ASSERT_EQ(r.status, 0) << r.err;
    bytes back;
    ASSERT_TRUE(zlib_decode(read_file(d / "pipe.gz"), zwrap::gzip, &back));
    EXPECT_EQ(back, data);
}

TEST(CliHostile, NamesWithSpacesAndLeadingDashesAfterDoubleDash)
{
    temp_dir d;
    const bytes data = text_bytes(5000, 3);
    const std::string names[] = {"-my file", "--rm", "-d x", " lead space"};
    for (const auto &n : names)
        write_file(d / n, data);
    ASSERT_EQ(run_tool({"-2", "--", names[0], names[1], names[2], names[3]}, d.path).status, 0);
    for (const auto &n : names) {
        ASSERT_TRUE(std::filesystem::exists(d / (n + ".gz"))) << n;
        EXPECT_EQ(read_file(d / n), data) << n << ": the source stays";
        std::filesystem::remove(d / n);
    }
    ASSERT_EQ(run_tool({"-d", "--", names[0] + ".gz", names[1] + ".gz", names[2] + ".gz", names[3] + ".gz"}, d.path)
                  .status,
              0);
    for (const auto &n : names)
        EXPECT_EQ(read_file(d / n), data) << n;
}

TEST(CliHostile, VeryLongNames)
{
    temp_dir d;
    // The longest name the file system takes, and one that its suffix pushes
    // past the limit.
    const std::string longest(255, 'n'), too_long_with_suffix(253, 'm');
    write_file(d / longest, text_bytes(100, 4));
    write_file(d / too_long_with_suffix, text_bytes(100, 5));
    const run_result a = run_tool({"-0", "-c", longest}, d.path);
    EXPECT_EQ(a.status, 0);
    bytes back;
    EXPECT_TRUE(zlib_decode(bytes(a.out.begin(), a.out.end()), zwrap::gzip, &back));
    // f.gz cannot be created: the file fails, the run reports it, nothing is lost.
    const run_result b = run_tool({"-0", too_long_with_suffix}, d.path);
    EXPECT_EQ(b.status, 1);
    EXPECT_NE(b.err.find("Failed to open"), std::string::npos) << b.err;
    EXPECT_TRUE(std::filesystem::exists(d / too_long_with_suffix));
}

} // namespace
