// SPDX-License-Identifier: MIT
// The tool on a member longer than 4 GiB whose ISIZE wraps (streamed
// through pipes, nothing written to disk), with one thread and, in a build
// with threads, with four. About half a minute: labelled
// "slow", so `ctest -LE slow` leaves it out.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

// Compresses n zero bytes streamed through a pipe with the given options and
// checks the member: ISIZE is n modulo 2^32, and our decoder (which checks
// CRC-32 and the wrapped ISIZE) and gzip accept it. Returns the member.
bytes check_big_member(const temp_dir &d, unsigned long long n, const std::string &options)
{
    const std::string tool = sh_quote(TARVO_TOOL_PATH);
    EXPECT_EQ(shell("head -c " + std::to_string(n) + " /dev/zero | " + tool + " " + options + " -c > " +
                    sh_quote(d / "big.gz")),
              0);
    const bytes gz = read_file(d / "big.gz");
    if (gz.size() < 8) {
        ADD_FAILURE() << "no member";
        return gz;
    }
    const uint32_t isize = static_cast<uint32_t>(gz[gz.size() - 4]) | static_cast<uint32_t>(gz[gz.size() - 3]) << 8 |
                           static_cast<uint32_t>(gz[gz.size() - 2]) << 16 |
                           static_cast<uint32_t>(gz[gz.size() - 1]) << 24;
    EXPECT_EQ(isize, static_cast<uint32_t>(n));
    EXPECT_EQ(shell(tool + " -t " + sh_quote(d / "big.gz")), 0);
    EXPECT_EQ(shell("gzip -t " + sh_quote(d / "big.gz")), 0);
    return gz;
}

// ISIZE is the input size modulo 2^32: a member just over 4 GiB round trips
// through pipes, and the decoder checks the wrapped size.
TEST(CliHostile, MembersOverFourGibibytes)
{
#ifdef TARVO_SANITIZE_BUILD
    GTEST_SKIP() << "4 GiB through the sanitizers takes too long";
#endif
    temp_dir d;
    bytes bad = check_big_member(d, (1ull << 32) + 1234567, "-0");
    ASSERT_GE(bad.size(), 8u);
    // A wrong wrapped ISIZE is caught.
    bad[bad.size() - 1] ^= 1;
    write_file(d / "bad.gz", bad);
    EXPECT_NE(shell(sh_quote(TARVO_TOOL_PATH) + " -t " + sh_quote(d / "bad.gz") + " 2>/dev/null"), 0);
}

#ifdef TARVO_THREADS_BUILD
// The same with threads: 8192 chunks whose CRCs are joined, ISIZE wrapped.
TEST(CliHostile, ThreadedMembersOverFourGibibytes)
{
#ifdef TARVO_SANITIZE_BUILD
    GTEST_SKIP() << "4 GiB through the sanitizers takes too long";
#endif
    temp_dir d;
    check_big_member(d, (1ull << 32) + 7654321, "-T 4 -1");
}
#endif

} // namespace
