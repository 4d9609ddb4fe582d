// SPDX-License-Identifier: MIT
// Compressing with the tool, run as a real process in a temporary folder:
// header fields, output naming (-c, -o, -S), overwrite refusal and the
// terminal prompt, --rm, and large or empty inputs. Everything the tool writes
// is checked with zlib and GNU gzip, never with our own inflater.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;






// ---- header fields ----

TEST(CliCompress, FileGetsNameTimeAndOs)
{
    temp_dir d;
    const bytes data = text_bytes(50000, 3);
    write_file(d / "f", data);
    // A fixed time makes the header predictable: 1234567890 is 0x499602D2, stored low byte first
    // as D2 02 96 49.
    ASSERT_TRUE(set_mtime(d / "f", 1234567890));
    const run_result r = run_tool({"-0", "f"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    const bytes gz = read_file(d / "f.gz");
    // After the two magic bytes and method 8 comes flag 8, which says a name follows. The time is
    // next, then a zero byte, 3 for Unix, and the name with its closing zero.
    const bytes head = {0x1F, 0x8B, 0x08, 0x08, 0xD2, 0x02, 0x96, 0x49, 0x00, 0x03, 'f', 0};
    // Must stop the test here on short output, or the range of 12 bytes below would run past the
    // end.
    ASSERT_GE(gz.size(), head.size());
    EXPECT_EQ(bytes(gz.begin(), gz.begin() + 12), head);
    EXPECT_EQ(decode_one(gz), data);
    EXPECT_TRUE(gzip_accepts(d / "f.gz"));
    EXPECT_EQ(read_file(d / "f"), data) << "the source stays without --rm";
}

TEST(CliCompress, NameIsStoredAsGivenWithItsDirectory)
{
    temp_dir d;
    fs::create_directory(d / "sub");
    write_file(d / "sub/f", as_bytes("in a folder"));
    ASSERT_EQ(run_tool({"-0", "sub/f"}, d.path).status, 0);
    const bytes gz = read_file(d / "sub/f.gz");
    // Ten fixed header bytes, five for "sub/f" and its closing zero make 16.
    ASSERT_GE(gz.size(), 16u);
    // The string is built from the byte after the fixed header and ends at the zero that closes
    // the stored name.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(gz.data()) + 10), "sub/f");
}

TEST(CliCompress, NoNameGivesTheBareHeader)
{
    temp_dir d;
    write_file(d / "f", as_bytes("no name, no time"));
    // With a time other than zero on the file, zero time bytes in the header show that -n dropped
    // it.
    ASSERT_TRUE(set_mtime(d / "f", 1234567890));
    // -n wins when it comes last, -N when it comes last.
    ASSERT_EQ(run_tool({"-0", "-N", "-n", "f"}, d.path).status, 0);
    const bytes gz = read_file(d / "f.gz");
    const bytes head = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
    ASSERT_GE(gz.size(), head.size());
    EXPECT_EQ(bytes(gz.begin(), gz.begin() + 10), head);
    EXPECT_EQ(as_string(decode_one(gz)), "no name, no time");
    // -f is needed because the first run left f.gz behind; without it this run would be refused
    // with status 1.
    ASSERT_EQ(run_tool({"-0", "-f", "-n", "-N", "f"}, d.path).status, 0);
    EXPECT_EQ(read_file(d / "f.gz")[3], 0x08);
}

// ---- standard streams ----

TEST(CliCompress, StdinToStdout)
{
    const bytes data = binary_bytes(100000, 5);
    for (const auto &args : std::vector<std::vector<std::string>>{{"-0"}, {"-0", "-"}, {"-0", "-c"}}) {
        const run_result r = run_tool(args, "", as_string(data));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const bytes gz = as_bytes(r.out);
        ASSERT_GE(gz.size(), 10u);
        EXPECT_EQ(gz[3], 0) << "standard input has no name to store";
        EXPECT_EQ(gz[9], 3);
        EXPECT_EQ(decode_one(gz), data);
    }
}

TEST(CliCompress, DefaultLevelFromStdin)
{
    const bytes data = text_bytes(300000, 11);
    const run_result r = run_tool({}, "", as_string(data));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decode_one(as_bytes(r.out)), data);
    // The round trip alone would also pass for data stored without compression, so the default
    // level must also bring 300000 bytes below 150000.
    EXPECT_LT(r.out.size(), data.size() / 2);
}

TEST(CliCompress, StdoutGetsOneMemberPerFile)
{
    temp_dir d;
    write_file(d / "a", as_bytes("first file\n"));
    write_file(d / "b", as_bytes("second file\n"));
    const run_result r = run_tool({"-0", "-c", "a", "b"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    bytes out;
    int members = 0;
    // Decodes member after member into one buffer and counts them, so both the boundaries and the
    // order of the files are checked.
    ASSERT_TRUE(zlib_decode_members(as_bytes(r.out), &out, &members));
    EXPECT_EQ(members, 2);
    EXPECT_EQ(as_string(out), "first file\nsecond file\n");
    EXPECT_FALSE(fs::exists(d / "a.gz"));
    // gzip_accepts works on a path, so the captured output is saved first.
    write_file(d / "all.gz", as_bytes(r.out));
    EXPECT_TRUE(gzip_accepts(d / "all.gz"));
}

TEST(CliCompress, CopyToATerminalWithDashC)
{
    temp_dir d;
    const bytes data = text_bytes(5000, 2);
    write_file(d / "f", data);
    // Standard output is a terminal here. Without -c or a file to name the output after, the tool
    // refuses to write to one and exits with 254.
    const run_result r = run_tool_tty({"-0", "-c", "f"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(decode_one(as_bytes(r.out)), data);
}

// ---- output names ----

TEST(CliCompress, OutputFileAndSuffix)
{
    temp_dir d;
    write_file(d / "f", as_bytes("named output"));
    ASSERT_EQ(run_tool({"-0", "-o", "other.bin", "f"}, d.path).status, 0);
    EXPECT_EQ(as_string(decode_one(read_file(d / "other.bin"))), "named output");
    // -o replaces the derived name rather than adding a second output.
    EXPECT_FALSE(fs::exists(d / "f.gz"));
    // -o with standard input as the source.
    ASSERT_EQ(run_tool({"-0", "-o", "piped.gz"}, d.path, "from a pipe").status, 0);
    EXPECT_EQ(as_string(decode_one(read_file(d / "piped.gz"))), "from a pipe");

    // The suffix is appended exactly as given, dot included. The f.z made here is also the input
    // of the last run in this test, so the order matters.
    ASSERT_EQ(run_tool({"-0", "-S", ".z", "f"}, d.path).status, 0);
    EXPECT_EQ(as_string(decode_one(read_file(d / "f.z"))), "named output");
    ASSERT_EQ(run_tool({"-0", "--suffix=.tvo", "f"}, d.path).status, 0);
    EXPECT_TRUE(fs::exists(d / "f.tvo"));
    // An existing suffix is not looked at.
    ASSERT_EQ(run_tool({"-0", "f.z"}, d.path).status, 0);
    EXPECT_TRUE(fs::exists(d / "f.z.gz"));
}

TEST(CliCompress, OutputMustNotBeTheInput)
{
    temp_dir d;
    const bytes data = as_bytes("precious");
    write_file(d / "f", data);
    // Two of the cases add -f, which may override an existing output but never this check. The
    // last one cannot be caught by comparing the names as text.
    const std::vector<std::vector<std::string>> cases = {
        {"-0", "-S", "", "f"},
        {"-0", "-o", "f", "f"},
        {"-0", "-f", "-S", "", "f"},
        {"-0", "-f", "-o", "./f", "f"}, // the same file under another spelling
    };
    for (const auto &args : cases) {
        const run_result r = run_tool(args, d.path);
        EXPECT_EQ(r.status, 1) << args[2];
        EXPECT_EQ(r.err, "tarvo: Error input and output file names must differ\n") << args[2];
        // Opening the output for writing would cut the source to nothing before it was read, so
        // the refusal has to come before that.
        EXPECT_EQ(read_file(d / "f"), data);
    }
}

// ---- overwriting ----

TEST(CliCompress, ExistingOutputRefusedWithoutForce)
{
    temp_dir d;
    write_file(d / "f", as_bytes("new data"));
    write_file(d / "f.gz", as_bytes("old"));
    run_result r = run_tool({"-0", "f"}, d.path);
    EXPECT_EQ(r.status, 1);
    // The line is built from two parts: the notice that the file exists, then the verdict. The
    // forced run below prints only the first part, with no line end.
    EXPECT_EQ(r.err, "tarvo: f.gz already exists;       not overwritten\n");
    EXPECT_EQ(as_string(read_file(d / "f.gz")), "old");
    EXPECT_EQ(as_string(read_file(d / "f")), "new data");

    // Silence does not mean success: the status still reports the file that was not written.
    r = run_tool({"-0", "-q", "f"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "") << "-q refuses silently";
    EXPECT_EQ(as_string(read_file(d / "f.gz")), "old");

    r = run_tool({"-0", "--force", "f"}, d.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "tarvo: f.gz already exists;");
    EXPECT_EQ(as_string(decode_one(read_file(d / "f.gz"))), "new data");
}

TEST(CliCompress, PromptOnATerminal)
{
    // typed holds the whole line the user enters, with its line end.
    struct answer_case {
        std::string typed;
        bool overwrite;
    };
    // The first character decides, in either case, so "yes please" agrees. An empty line counts as
    // a refusal.
    const answer_case cases[] = {
        {"y\n", true}, {"Y\n", true}, {"yes please\n", true}, {"n\n", false},
        {"\n", false}, {"x\n", false}, {"no\n", false},
    };
    for (const auto &c : cases) {
        // A new folder for each answer, so that an overwritten f.gz cannot carry over into the
        // next case.
        temp_dir d;
        write_file(d / "f", as_bytes("fresh"));
        write_file(d / "f.gz", as_bytes("stale"));
        const run_result r = run_tool_tty({"-0", "f"}, d.path, c.typed);
        EXPECT_EQ(r.status, c.overwrite ? 0 : 1) << c.typed;
        // The question itself goes to standard error and ends without a line break. Agreement adds
        // nothing to it; refusal adds the same verdict as without a terminal.
        EXPECT_EQ(r.err, std::string("tarvo: f.gz already exists; do you wish to overwrite (y/n)?") +
                             (c.overwrite ? "" : "       not overwritten\n"))
            << c.typed;
        if (c.overwrite)
            EXPECT_EQ(as_string(decode_one(read_file(d / "f.gz"))), "fresh");
        else
            EXPECT_EQ(as_string(read_file(d / "f.gz")), "stale");
    }
}

TEST(CliCompress, EachPromptReadsItsOwnLine)
{
    temp_dir d;
    for (const char *n : {"a", "b", "c"}) {
        write_file(d / n, as_bytes(n));
        write_file(d / (std::string(n) + ".gz"), as_bytes("stale"));
    }
    // All the answers are supplied together, so each prompt must consume its line to the end. If a
    // prompt took only one character, a would get "y", b "e" and c "s", and c.gz would stay stale.
    const run_result r = run_tool_tty({"-0", "a", "b", "c"}, d.path, "yes\nnope\ny\n");
    // One refusal sets the status for the whole run, although a and c are written.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(as_string(decode_one(read_file(d / "a.gz"))), "a");
    EXPECT_EQ(as_string(read_file(d / "b.gz")), "stale");
    EXPECT_EQ(as_string(decode_one(read_file(d / "c.gz"))), "c");
}

TEST(CliCompress, QuietOrForceNeverPrompts)
{
    temp_dir d;
    write_file(d / "f", as_bytes("fresh"));
    write_file(d / "f.gz", as_bytes("stale"));
    // Nothing is typed: a prompt would wait for ever, so these must not ask.
    run_result r = run_tool_tty({"-0", "-q", "f"}, d.path);
    // With -q the existing file is refused without a question, which leaves f.gz stale for the -f
    // run to meet.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(as_string(read_file(d / "f.gz")), "stale");
    r = run_tool_tty({"-0", "-f", "f"}, d.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(as_string(decode_one(read_file(d / "f.gz"))), "fresh");
}

// ---- removing the source ----

TEST(CliCompress, RemoveOnlyAfterSuccess)
{
    temp_dir d;
    write_file(d / "f", as_bytes("goes away"));
    run_result r = run_tool({"-0", "--rm", "f"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(d / "f"));
    // The source is gone by now, so the output must hold the complete data.
    EXPECT_EQ(as_string(decode_one(read_file(d / "f.gz"))), "goes away");

    // -k after --rm keeps the source.
    write_file(d / "g", as_bytes("stays"));
    // As with -n and -N, the later of two opposing options wins.
    ASSERT_EQ(run_tool({"-0", "--rm", "-k", "g"}, d.path).status, 0);
    EXPECT_TRUE(fs::exists(d / "g"));

    // A refused output keeps the source.
    write_file(d / "h", as_bytes("stays too"));
    write_file(d / "h.gz", as_bytes("old"));
    // Removal depends on this file having been written, not just on --rm being given.
    r = run_tool({"-0", "--rm", "h"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::exists(d / "h"));

    // A write error keeps the source (the data never reached the output).
    write_file(d / "w", as_bytes("short enough to sit in a buffer until the close"));
    // /dev/full opens normally but fails each write for lack of space. It already exists, so -f is
    // needed to get as far as writing.
    r = run_tool({"-0", "--rm", "-f", "-o", "/dev/full", "w"}, d.path);
    // The tool's -4 as an exit status, which keeps only the low 8 bits: 256 - 4 = 252.
    EXPECT_EQ(r.status, 252);
    // The source may be removed only once the output has been flushed and closed without error,
    // because a short file can fail as late as that.
    EXPECT_TRUE(fs::exists(d / "w"));

    // Standard input has nothing to remove.
    r = run_tool({"-0", "--rm", "-o", "s.gz"}, d.path, "piped");
    // -o supplies the output name that standard input lacks, and --rm must not turn the run into a
    // failure.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(as_string(decode_one(read_file(d / "s.gz"))), "piped");
}

TEST(CliCompress, WriteErrorOnStandardOutput)
{
    // Small output sits in the stream buffer until the end; losing it there
    // must still be reported.
    temp_dir d;
    write_file(d / "f", as_bytes("tiny"));
    // The shell redirects standard output to /dev/full and standard error to a file, and passes
    // the tool's exit status back.
    EXPECT_EQ(shell("cd " + sh_quote(d.path) + " && " + sh_quote(TARVO_TOOL_PATH) + " -0 -c f > /dev/full 2> err.txt"),
              252);
    EXPECT_EQ(as_string(read_file(d / "err.txt")), "tarvo: Error encountered while writing to file stdout\n");
}

// ---- sizes ----

TEST(CliCompress, EmptyAndLargeInputs)
{
    temp_dir d;
    write_file(d / "empty", {});
    ASSERT_EQ(run_tool({"-0", "empty"}, d.path).status, 0);
    const bytes gz = read_file(d / "empty.gz");
    EXPECT_TRUE(decode_one(gz).empty());
    EXPECT_TRUE(gzip_accepts(d / "empty.gz"));
    // Guards the step back of 8 bytes from the end, where the gzip trailer lies.
    ASSERT_GE(gz.size(), 8u);
    EXPECT_EQ(bytes(gz.end() - 8, gz.end()), bytes(8, 0)) << "CRC 0 and ISIZE 0";

    // Crosses the 1 MiB read and write buffers several times.
    bytes big = text_bytes(2 << 20, 9);
    // Together with the text this makes 2097152 + 1060921 = 3158073 bytes: three full buffers and
    // a last one of 12345. Random bytes hardly shrink, so the output outgrows its buffer as well.
    const bytes noise = random_bytes((1 << 20) + 12345, 10);
    big.insert(big.end(), noise.begin(), noise.end());
    write_file(d / "big", big);
    ASSERT_EQ(run_tool({"-0", "big"}, d.path).status, 0);
    EXPECT_EQ(decode_one(read_file(d / "big.gz")), big);
    EXPECT_TRUE(gzip_accepts(d / "big.gz"));
}

TEST(CliCompress, OutputKeepsItsOwnTime)
{
    temp_dir d;
    write_file(d / "f", as_bytes("old file"));
    ASSERT_TRUE(set_mtime(d / "f", 1000000000));
    ASSERT_EQ(run_tool({"-0", "f"}, d.path).status, 0);
    // A time copied from the source would be equal and fail here. The source's time belongs in the
    // gzip header, not on the new file.
    EXPECT_GT(mtime_of(d / "f.gz"), 1000000000);
}

TEST(CliCompress, AllLevelsDecode)
{
    temp_dir d;
    bytes data = text_bytes(1500000, 4);
    const bytes bin = binary_bytes(700000, 6);
    // Text followed by binary data gives each level two kinds of input in one stream, 2200000
    // bytes in all, which is more than two 1 MiB buffers.
    data.insert(data.end(), bin.begin(), bin.end());
    write_file(d / "f", data);
    for (const char *level : {"-0", "-1", "-2", "-3"}) {
        // From the second level on, f.gz already exists, hence -f. The status must be asserted
        // before decoding, because a failed run could leave the previous level's valid file in
        // place and the checks below would pass on it.
        ASSERT_EQ(run_tool({level, "-f", "f"}, d.path).status, 0) << level;
        EXPECT_EQ(decode_one(read_file(d / "f.gz")), data) << level;
        EXPECT_TRUE(gzip_accepts(d / "f.gz")) << level;
    }
}

} // namespace
