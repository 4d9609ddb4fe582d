// SPDX-License-Identifier: MIT
// The tool's command line, run as a real process: help and version, the
// option and level errors with their exact messages, -q filtering, option
// forms that must be accepted, and the exit statuses of the whole process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "test_support.h"

namespace {

const std::string help_text =
    "Usage: tarvo [options] [infiles]\n"
    "\n"
    "Options:\n"
    " -h, --help           help, print this message\n"
    " -#                   use compression level # with 0 <= # <= 3\n"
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
    "\n";

const std::string version_line = "tarvo command line interface unknown version\n";



// ---- help and version ----

TEST(CliHelp, HelpGoesToStdoutByteExact)
{
    for (const auto &args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"-q", "-h"}, {"-qq", "-h"},
                                                                   {"-h", "-x"}, {"-9", "--help"}}) {
        const run_result r = run_tool(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, help_text) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
}

TEST(CliHelp, VersionLineActsAtOnce)
{
    // -V acts while parsing: an invalid option before or after it is never reported.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"-V"}, {"--version"}, {"-V", "-x"}, {"-x", "-V"}, {"-9", "-V"}, {"-V", "no_such_file"}}) {
        const run_result r = run_tool(args);
        EXPECT_EQ(r.status, 0) << args[0] << " " << args.size();
        EXPECT_EQ(r.out, version_line);
        EXPECT_EQ(r.err, "");
    }
}

// ---- option errors ----

TEST(CliErrors, InvalidOptionsAndLevels)
{
    struct error_case {
        std::vector<std::string> args;
        std::string message;
    };
    const error_case cases[] = {
        {{"-x"}, "tarvo: invalid option -x\n"},
        {{"--bogus"}, "tarvo: invalid option \n"},
        {{"-T"}, "tarvo: invalid option -T\n"},           // missing argument
        {{"-S"}, "tarvo: invalid option -S\n"},
        {{"--suffix"}, "tarvo: invalid option -S\n"},
        {{"-o"}, "tarvo: invalid option -o\n"},
        {{"--rm=yes"}, "tarvo: invalid option \n"},        // long-only option given an argument
        {{"-x", "-y"}, "tarvo: invalid option -y\n"},     // the last one is reported
        {{"-y", "--bogus"}, "tarvo: invalid option \n"},
        {{"-9", "-x"}, "tarvo: invalid option -x\n"},     // option errors come before level errors
        {{"-9"}, "tarvo: invalid compression level\n"},
        {{"-4"}, "tarvo: invalid compression level\n"},
        {{"-19"}, "tarvo: invalid compression level\n"},  // the 9 marks it although 1 is valid
        {{"-9", "-1"}, "tarvo: invalid compression level\n"},
    };
    for (const auto &c : cases) {
        const run_result r = run_tool(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.message + help_text) << c.args[0];
    }
}

TEST(CliErrors, QuietFiltersErrorsAndHelp)
{
    // One -q drops the help text (a warning) but keeps the error line;
    // two drop everything. The status stays 1.
    run_result r = run_tool({"-q", "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvo: invalid option -x\n");
    r = run_tool({"-qq", "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    r = run_tool({"--quiet", "--quiet", "-9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, "");
}

TEST(CliErrors, OutputFileWithTwoInputsDoesNothing)
{
    temp_dir d;
    write_file(d / "a", as_bytes("aaa"));
    write_file(d / "b", as_bytes("bbb"));
    const run_result r = run_tool({"-o", "out", "a", "b"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvo: An output file may be specified with only one input file\n");
    EXPECT_FALSE(std::filesystem::exists(d / "out"));
    EXPECT_FALSE(std::filesystem::exists(d / "a.gz"));
    EXPECT_EQ(as_string(read_file(d / "a")), "aaa");
}

// ---- accepted forms ----

TEST(CliOptions, ThreadsAndVerboseChangeNothing)
{
    // -n: standard input's MTIME would be the clock, which may tick between runs.
    const std::string data = "threads are accepted but unused\n";
    const run_result plain = run_tool({"-0", "-n"}, "", data);
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"-0", "-T", "4"}, {"-0", "-T4"}, {"-0", "--threads", "8"}, {"-0", "--threads=2"}, {"-0", "-v"},
             {"-0", "-vv", "--verbose"}, {"-0", "-k"}, {"-0", "--keep"}, {"-0", "-z"}, {"-t", "-z", "-0"}}) {
        std::vector<std::string> with_n = args;
        with_n.push_back("-n");
        const run_result r = run_tool(with_n, "", data);
        EXPECT_EQ(r.status, 0) << args[1];
        EXPECT_EQ(r.out, plain.out) << args[1];
        EXPECT_EQ(r.err, "") << args[1];
    }
}

TEST(CliOptions, LevelsAndTheirLongForms)
{
    const std::string data = as_string(text_bytes(200000, 7));
    auto compress = [&](const std::vector<std::string> &args) {
        const run_result r = run_tool(args, "", data);
        EXPECT_EQ(r.status, 0) << args[0] << r.err;
        bytes got;
        EXPECT_TRUE(zlib_decode(as_bytes(r.out), zwrap::gzip, &got)) << args[0];
        EXPECT_EQ(got, as_bytes(data)) << args[0];
        // MTIME of standard input is the clock: compare what follows it.
        return r.out.size() > 8 ? r.out.substr(8) : r.out;
    };
    EXPECT_EQ(compress({"-32"}), compress({"-2"})); // the last digit wins
    EXPECT_EQ(compress({}), compress({"-2"}));      // the default level
    EXPECT_EQ(compress({"--fast"}), compress({"-1"}));
    EXPECT_EQ(compress({"--best"}), compress({"-3"}));
    EXPECT_EQ(compress({"-0"}), compress({"-30"}));
}

TEST(CliOptions, OperandsArePermutedAndDashDashEndsOptions)
{
    temp_dir d;
    write_file(d / "a", as_bytes("first"));
    write_file(d / "-k", as_bytes("a file named like an option"));
    // Options after an operand still apply.
    run_result r = run_tool({"a", "-0", "-n"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes gz = read_file(d / "a.gz");
    ASSERT_GE(gz.size(), 10u);
    EXPECT_EQ(gz[3], 0) << "-n after the operand must take effect";
    // After "--" an operand that looks like an option is a file.
    r = run_tool({"-0", "--", "-k"}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    bytes got;
    EXPECT_TRUE(zlib_decode(read_file(d / "-k.gz"), zwrap::gzip, &got));
    EXPECT_EQ(as_string(got), "a file named like an option");
}

// ---- exit statuses ----

TEST(CliStatus, FailedFileDoesNotStopTheRun)
{
    temp_dir d;
    write_file(d / "a", as_bytes("aaa"));
    write_file(d / "c", as_bytes("ccc"));
    const run_result r = run_tool({"-0", "a", "missing", "c"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvo: Failed to open missing : No such file or directory\n");
    EXPECT_TRUE(std::filesystem::exists(d / "a.gz"));
    EXPECT_TRUE(std::filesystem::exists(d / "c.gz"));
}

TEST(CliStatus, ReadErrorEndsTheProcess)
{
    // A process's own memory opens as a file, but reading it from address 0
    // fails with an I/O error.
    temp_dir d;
    write_file(d / "z", as_bytes("never reached"));
    run_result r = run_tool({"-0", "-c", "/proc/self/mem", "z"}, d.path);
    EXPECT_EQ(r.status, 253); // -3
    EXPECT_EQ(r.err, "tarvo: Error encountered while reading file /proc/self/mem\n");
    EXPECT_EQ(r.out.size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(d / "z.gz"));
    // The output the run created is not left behind cut short.
    r = run_tool({"-0", "-o", "out.gz", "/proc/self/mem"}, d.path);
    EXPECT_EQ(r.status, 253);
    EXPECT_FALSE(std::filesystem::exists(d / "out.gz"));
}

TEST(CliStatus, WriteErrorEndsTheProcess)
{
    temp_dir d;
    write_file(d / "f", random_bytes(3000, 1));
    const run_result r = run_tool({"-0", "-f", "-o", "/dev/full", "f"}, d.path);
    EXPECT_EQ(r.status, 252); // -4
    EXPECT_EQ(r.err, "tarvo: /dev/full already exists;"
                     "tarvo: Error encountered while writing to file /dev/full\n");
}

TEST(CliStatus, NoOutputLocationOnATerminal)
{
    const run_result r = run_tool_tty({"-0"});
    EXPECT_EQ(r.status, 254); // -2
    EXPECT_EQ(r.err, "tarvo: No output location. Use -c to output to terminal\n");
    EXPECT_EQ(r.out, "");
}

// The allocation failure path: the tool runs with so little data space that
// its 1 MiB buffers cannot be had.
TEST(CliStatus, AllocationFailure)
{
#ifdef TARVO_SANITIZE_BUILD
    GTEST_SKIP() << "the sanitizer runtime cannot start under a 1 MiB data limit";
#endif
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(err_pipe[1], 2);
        close(err_pipe[0]);
        close(err_pipe[1]);
        const rlimit lim{1 << 20, 1 << 20};
        setrlimit(RLIMIT_DATA, &lim);
        execl(TARVO_TOOL_PATH, TARVO_TOOL_PATH, "-0", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(err_pipe[1]);
    std::string err;
    char buf[4096];
    for (ssize_t got; (got = read(err_pipe[0], buf, sizeof buf)) > 0;)
        err.append(buf, static_cast<size_t>(got));
    close(err_pipe[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 127 || (WEXITSTATUS(st) != 255 && err.find("tarvo") == std::string::npos))
        GTEST_SKIP() << "the tool could not start under the data limit: " << err;
    EXPECT_EQ(WEXITSTATUS(st), 255); // -1
    EXPECT_EQ(err, "tarvo: Failed to allocate memory\n");
}

} // namespace
