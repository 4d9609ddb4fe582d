// SPDX-License-Identifier: MIT
// Decompressing and testing with the tool, run as a real process in a
// temporary folder. Inputs come from GNU gzip, or are gzip members put
// together here around zlib's raw DEFLATE output, so these tests never depend
// on our own compressor: suffix rules, -S, -N and stored names (also hostile
// ones), -c, -o, -t, concatenated members, trailing bytes, damaged files and
// time stamps.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <filesystem>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;



// ASSERT_EQ returns from the void function it stands in, so a failed command is reported with its
// text and ends this helper, while the calling test carries on with its next line.
void sh(const std::string &cmd) { ASSERT_EQ(shell(cmd), 0) << cmd; }

// GNU gzip writes `name` from the file `src` in folder d (keeping src).
void gzip_file(const temp_dir &d, const std::string &src, const std::string &name,
               const std::string &flags = "")
{
    // The names are put between single quotes, so spaces are fine but a name must not contain a
    // single quote itself. The flags stay unquoted, so that an empty string adds no argument and
    // several flags split into separate ones.
    sh("cd '" + d.path + "' && gzip -c " + flags + " '" + src + "' > '" + name + "'");
}

void put_le32(bytes &b, uint32_t v)
{
    // Lowest byte first, the order gzip uses for its header and trailer numbers. 1300000000 is
    // 0x4D7C6D00 and is appended as 00 6D 7C 4D.
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A gzip member around zlib's raw DEFLATE data, with an optional stored name.
bytes gzip_member(const bytes &data, const std::string *name = nullptr, uint32_t mtime = 0)
{
    // The gzip magic, method 8 (DEFLATE) and the flag byte. Flag 0x08 announces a stored name, so
    // the decision depends on the pointer: a pointer to an empty string still sets the flag and
    // writes just the terminating zero, which differs from passing no name.
    bytes m = {0x1F, 0x8B, 0x08, static_cast<uint8_t>(name ? 0x08 : 0x00)};
    put_le32(m, mtime);
    // No extra flags, then 3 for Unix as the operating system, which completes the ten fixed
    // header bytes.
    m.push_back(0);
    m.push_back(3);
    if (name) {
        m.insert(m.end(), name->begin(), name->end());
        m.push_back(0);
    }
    // Negative window bits ask zlib for a bare DEFLATE stream. The default zlib wrapper would put
    // its own header and checksum inside the member and make it invalid.
    const bytes body = zlib_encode(data, 6, -15);
    m.insert(m.end(), body.begin(), body.end());
    // The eight trailer bytes: the CRC-32 of the uncompressed data, then its length modulo 2^32.
    // Tests below damage or cut members by counting back from the end, so they rely on this
    // layout.
    put_le32(m, static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
    put_le32(m, static_cast<uint32_t>(data.size()));
    return m;
}

// ---- suffixes and output names ----

TEST(CliDecompress, KnownSuffixesAreStripped)
{
    struct suffix_case {
        std::vector<std::string> args;
        std::string in, out;
    };
    // The suffix given with -S is taken off as plain characters, with no dot required: "z" turns
    // m.gz into m.g, where the default .gz would have left m. The last case shows that one suffix
    // is removed per run, not all of them.
    const suffix_case cases[] = {
        {{"-d"}, "f.gz", "f"},
        {{"-d"}, "f.z", "f"},
        {{"--decompress"}, "g.gz", "g"},
        {{"--uncompress"}, "h.z", "h"},
        {{"-d", "-S", ".bin"}, "f.bin", "f"},
        {{"-d", "-S", ".bin"}, "k.gz", "k"}, // the defaults still apply
        {{"-d", "-S", "z"}, "m.gz", "m.g"},  // -S is tried first
        {{"-d"}, "F.GZ.gz", "F.GZ"},
    };
    for (const auto &c : cases) {
        // A new folder for each case, because several cases write the same output name f, and an
        // existing output would be refused without -f.
        temp_dir d;
        const bytes data = text_bytes(20000, c.in.size());
        write_file(d / "src", data);
        gzip_file(d, "src", c.in);
        std::vector<std::string> args = c.args;
        args.push_back(c.in);
        const run_result r = run_tool(args, d.path);
        EXPECT_EQ(r.status, 0) << c.in << ": " << r.err;
        // Joining both streams checks in one comparison that a successful run prints nothing at
        // all.
        EXPECT_EQ(r.out + r.err, "") << c.in;
        EXPECT_EQ(read_file(d / c.out), data) << c.in;
        EXPECT_TRUE(fs::exists(d / c.in)) << "source kept: " << c.in;
    }
}

TEST(CliDecompress, UnknownSuffixIsRefused)
{
    temp_dir d;
    write_file(d / "src", as_bytes("data"));
    gzip_file(d, "src", "f");
    gzip_file(d, "src", "f.GZ");
    // Suffixes are matched with regard to case, so f.GZ is as unknown as f. Both names appear in
    // the messages, which shows that a refused operand does not stop the ones after it.
    run_result r = run_tool({"-d", "f", "f.GZ"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvo: f: unknown suffix -- ignored\ntarvo: f.GZ: unknown suffix -- ignored\n");
    // -c needs no suffix.
    r = run_tool({"-dc", "f"}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "data");
    // An empty -S matches everything and so names the input itself.
    r = run_tool({"-d", "-S", "", "f"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvo: Error input and output file names must differ\n");
    // Both files were compressed from the same unchanged src, so they hold the same bytes, and
    // f.GZ serves as the reference that f was left alone.
    EXPECT_EQ(read_file(d / "f"), read_file(d / "f.GZ"));
}

TEST(CliDecompress, StdoutAndOutputFile)
{
    temp_dir d;
    const bytes data = binary_bytes(300000, 8);
    write_file(d / "src", data);
    gzip_file(d, "src", "f.gz", "-9");
    // A time well in the past can't be mistaken for the time of the run, so it shows below both
    // that an output inherited it and that the input was not rewritten.
    ASSERT_TRUE(set_mtime(d / "f.gz", 1500000000));

    run_result r = run_tool({"-d", "-c", "f.gz"}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(as_bytes(r.out), data);
    EXPECT_FALSE(fs::exists(d / "f"));

    // With no operand the tool reads standard input and writes to standard output, so no suffix or
    // output name is involved.
    r = run_tool({"-d"}, d.path, as_string(read_file(d / "f.gz")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(as_bytes(r.out), data);

    r = run_tool({"-d", "-o", "out.bin", "f.gz"}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "out.bin"), data);
    EXPECT_EQ(mtime_of(d / "out.bin"), 1500000000);

    // The two spellings differ but name one file, so comparing the strings would not be enough to
    // catch this. The -f matters too: it rules out the refusal that an existing output would get
    // anyway.
    r = run_tool({"-d", "-f", "-o", "./f.gz", "f.gz"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvo: Error input and output file names must differ\n");
    EXPECT_EQ(mtime_of(d / "f.gz"), 1500000000) << "the input was not touched";
}

TEST(CliDecompress, ExistingOutputRefusedWithoutForce)
{
    temp_dir d;
    write_file(d / "src", as_bytes("new"));
    gzip_file(d, "src", "f.gz");
    write_file(d / "f", as_bytes("old"));
    run_result r = run_tool({"-d", "f.gz"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvo: f already exists;       not overwritten\n");
    // The content is checked as well as the status, since an output opened for writing before the
    // refusal would already have lost its old data.
    EXPECT_EQ(as_string(read_file(d / "f")), "old");
    r = run_tool({"-d", "-f", "f.gz"}, d.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(as_string(read_file(d / "f")), "new");
}

// ---- time stamps and stored names ----

TEST(CliDecompress, TimeFromTheInputOrFromTheHeader)
{
    temp_dir d;
    write_file(d / "orig.txt", as_bytes("stamped"));
    // Two different times tell the sources apart: gzip stores 1111111111 from orig.txt in the
    // header, while the compressed file itself is stamped 1222222222 below.
    ASSERT_TRUE(set_mtime(d / "orig.txt", 1111111111));
    gzip_file(d, "orig.txt", "renamed.gz");
    // The original has to go, or -N would later find its output name taken and be refused.
    fs::remove(d / "orig.txt");
    ASSERT_TRUE(set_mtime(d / "renamed.gz", 1222222222));

    ASSERT_EQ(run_tool({"-d", "renamed.gz"}, d.path).status, 0);
    EXPECT_EQ(as_string(read_file(d / "renamed")), "stamped");
    EXPECT_EQ(mtime_of(d / "renamed"), 1222222222);

    const run_result r = run_tool({"-dN", "renamed.gz"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(as_string(read_file(d / "orig.txt")), "stamped");
    EXPECT_EQ(mtime_of(d / "orig.txt"), 1111111111);

    // -n after -N: the stripped name and the input's time again.
    fs::remove(d / "renamed");
    // The orig.txt from the run before is still there. If -N were still in force, this run would
    // aim at that name and fail without -f, so status 0 already shows that the later option wins.
    ASSERT_EQ(run_tool({"-d", "-N", "-n", "renamed.gz"}, d.path).status, 0);
    EXPECT_EQ(mtime_of(d / "renamed"), 1222222222);
}

TEST(CliDecompress, NameOptionWithoutStoredName)
{
    temp_dir d;
    write_file(d / "src", as_bytes("anonymous"));
    gzip_file(d, "src", "g.gz", "-n"); // no name, MTIME 0
    const run_result r = run_tool({"-dN", "g.gz"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(as_string(read_file(d / "g")), "anonymous");
    // Name and time are handled separately. The missing name falls back to the stripped input
    // name, but the zero time is applied as it stands and gives the epoch, not the input's own
    // time.
    EXPECT_EQ(mtime_of(d / "g"), 0);
}

TEST(CliDecompress, StoredNamesStayInTheCurrentFolder)
{
    struct name_case {
        std::string stored, written;
    };
    // What counts is the part after the last slash or backslash. When that part is empty, "." or
    // "..", it can't name a file, and the input name without its suffix is used: "up/.." ends in
    // "..", so in.gz becomes in.
    const name_case cases[] = {
        {"dir/sub/inner.txt", "inner.txt"},
        {"../escape.txt", "escape.txt"},
        {"/tmp/absolute.txt", "absolute.txt"},
        {"dos\\style.txt", "style.txt"},
        {"folder/", "in"},  // nothing left: the stripped input name
        {".", "in"},
        {"..", "in"},
        {"up/..", "in"},
        {"", "in"},
    };
    for (const auto &c : cases) {
        temp_dir d;
        fs::create_directory(d / "work");
        const bytes data = as_bytes("stored as " + c.stored);
        write_file(d / "work/in.gz", gzip_member(data, &c.stored, 1300000000));
        const run_result r = run_tool({"-d", "-N", "in.gz"}, d / "work");
        EXPECT_EQ(r.status, 0) << c.stored << ": " << r.err;
        EXPECT_EQ(read_file(d / ("work/" + c.written)), data) << c.stored;
        // The header's time applies even where the stored name was rejected and the fallback name
        // was used.
        EXPECT_EQ(mtime_of(d / ("work/" + c.written)), 1300000000) << c.stored;
        // Nothing was written anywhere but the two files in the folder.
        size_t entries = 0;
        for (const auto &e : fs::recursive_directory_iterator(d.path))
            entries += e.is_regular_file() ? 1 : 0;
        // These are in.gz and the one output. Directories are not counted, so the work folder adds
        // nothing.
        EXPECT_EQ(entries, 2u) << c.stored;
    }
}

TEST(CliDecompress, StoredNameEqualToTheInput)
{
    temp_dir d;
    const std::string name = "self.gz";
    write_file(d / "self.gz", gzip_member(as_bytes("x"), &name));
    const bytes before = read_file(d / "self.gz");
    // With -N the output would be self.gz, the file being read. The -f would normally permit
    // replacing an existing file, so this shows that the check for equal names holds regardless of
    // it.
    const run_result r = run_tool({"-dNf", "self.gz"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvo: Error input and output file names must differ\n");
    EXPECT_EQ(read_file(d / "self.gz"), before);
}

TEST(CliDecompress, VeryLongStoredName)
{
    temp_dir d;
    const std::string long_name(5000, 'n');
    const bytes data = text_bytes(10000, 1);
    write_file(d / "long.gz", gzip_member(data, &long_name));
    run_result r = run_tool({"-dN", "long.gz"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvo: Error invalid gzip header found for file long.gz\n");
    // Without -N the name is skipped, whatever its length.
    r = run_tool({"-d", "long.gz"}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "long"), data);
    // A long name that fits the 4096-byte buffer is read whole and reduced
    // to its last component.
    const std::string deep = std::string(3000, 'd') + "/" + std::string(1000, 'e') + "/leaf.txt";
    write_file(d / "deep.gz", gzip_member(data, &deep));
    r = run_tool({"-dN", "deep.gz"}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "leaf.txt"), data);
}

// ---- test mode ----

TEST(CliDecompress, TestModeWritesNothing)
{
    temp_dir d;
    write_file(d / "src", text_bytes(100000, 2));
    gzip_file(d, "src", "good.gz");
    gzip_file(d, "src", "noext");
    bytes bad = read_file(d / "good.gz");
    // The middle byte lies in the compressed data, so the header and trailer stay intact and the
    // damage can be noticed only by actually decompressing.
    bad[bad.size() / 2] ^= 0x55;
    write_file(d / "bad.gz", bad);

    // Test mode forms no output name, so noext is accepted here although -d would refuse it for
    // its suffix.
    run_result r = run_tool({"-t", "good.gz", "noext"}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(fs::exists(d / "good"));

    r = run_tool({"--test", "bad.gz"}, d.path);
    EXPECT_EQ(r.status, 1);
    // Only the file name is looked for. Whether the changed byte breaks the DEFLATE stream or just
    // the checksum depends on the data, and the wording may depend on that.
    EXPECT_NE(r.err.find("bad.gz"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(d / "bad"));

    // A test never removes its input: it has written no copy.
    r = run_tool({"-t", "--rm", "good.gz"}, d.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::exists(d / "good.gz"));

    // A test needs no output location, not even with a terminal as standard output.
    r = run_tool_tty({"-t", "good.gz"}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_tool({"-t"}, d.path, as_string(read_file(d / "good.gz")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    r = run_tool({"-t", "-"}, d.path, as_string(bad));
    EXPECT_EQ(r.status, 1);
}

TEST(CliDecompress, RemoveOnlyAfterSuccess)
{
    temp_dir d;
    write_file(d / "src", as_bytes("removable"));
    gzip_file(d, "src", "ok.gz");
    const bytes good = read_file(d / "ok.gz");
    // Three bytes less leaves the data and the CRC whole and cuts into the length field, so the
    // failure shows only at the very end of the file.
    write_file(d / "cut.gz", bytes(good.begin(), good.end() - 3));
    run_result r = run_tool({"-d", "--rm", "ok.gz", "cut.gz"}, d.path);
    // One failed file is enough for status 1, but removal is decided file by file: ok.gz is gone
    // although the run as a whole reports failure.
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(d / "ok.gz"));
    EXPECT_EQ(as_string(read_file(d / "ok")), "removable");
    EXPECT_TRUE(fs::exists(d / "cut.gz"));
}

// ---- several members and trailing bytes ----

TEST(CliDecompress, ConcatenatedMembersAndTrailingBytes)
{
    temp_dir d;
    const bytes a = text_bytes(70000, 21), b = binary_bytes(50000, 22);
    write_file(d / "a", a);
    write_file(d / "b", b);
    gzip_file(d, "a", "a.gz");
    gzip_file(d, "b", "b.gz");
    const bytes ga = read_file(d / "a.gz"), gb = read_file(d / "b.gz");
    bytes both = ga;
    both.insert(both.end(), gb.begin(), gb.end());
    bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());

    struct tail_case {
        const char *name;
        bytes tail;
    };
    // After the last member, bytes that do not start with the pair 1F 8B are ignored. The last
    // case begins with 1F but goes on with 00, so matching the first byte alone would wrongly take
    // it for another member.
    const tail_case tails[] = {
        {"none", {}},
        {"zeros", bytes(1000, 0)},
        {"garbage", as_bytes("this is not gzip")},
        {"magic only once", {0x1F, 0x00, 0x8B}},
    };
    for (const auto &t : tails) {
        bytes file = both;
        file.insert(file.end(), t.tail.begin(), t.tail.end());
        write_file(d / "ab.gz", file);
        const run_result r = run_tool({"-dc", "ab.gz"}, d.path);
        EXPECT_EQ(r.status, 0) << t.name << ": " << r.err;
        // Trailing bytes are dropped silently, without a warning.
        EXPECT_EQ(r.err, "") << t.name;
        EXPECT_EQ(as_bytes(r.out), ab) << t.name;
    }

    // Many small members, crossing the 1 MiB input buffer.
    bytes many, expect;
    // The parts are 4000 to 4299 bytes long, 1244850 in all. Random data hardly shrinks, so the
    // file is longer than 1048576 bytes and reading has to go on from one full buffer into the
    // next.
    for (int i = 0; i < 300; i++) {
        const bytes part = random_bytes(4000 + i, 100 + i);
        const bytes m = gzip_member(part);
        many.insert(many.end(), m.begin(), m.end());
        expect.insert(expect.end(), part.begin(), part.end());
    }
    write_file(d / "many.gz", many);
    ASSERT_EQ(run_tool({"-d", "many.gz"}, d.path).status, 0);
    EXPECT_EQ(read_file(d / "many"), expect);
}

TEST(CliDecompress, DamagedLaterMember)
{
    temp_dir d;
    const bytes first = gzip_member(as_bytes("first member\n"));
    bytes second = gzip_member(as_bytes("second member\n"));
    // The last eight bytes are the CRC and the length, four each, so the sixth from the end is the
    // third byte of the CRC. The data itself still decompresses without an error.
    second[second.size() - 6] ^= 1; // its CRC
    bytes file = first;
    file.insert(file.end(), second.begin(), second.end());
    write_file(d / "two.gz", file);
    run_result r = run_tool({"-d", "two.gz"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvo: Error while decompressing extra concatenatedgzip files on two.gz\n");
    EXPECT_TRUE(fs::exists(d / "two.gz"));

    // A second member cut short.
    file = first;
    const bytes whole = gzip_member(as_bytes("second member\n"));
    // Without its last four bytes the member has its CRC but no length. It gets the message for an
    // incomplete file, not the one for a bad later member, so the two kinds of damage stay
    // distinct.
    file.insert(file.end(), whole.begin(), whole.end() - 4);
    write_file(d / "cut.gz", file);
    r = run_tool({"-dc", "cut.gz"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvo: Error cut.gz does not contain a complete gzip file\n");
}

// ---- damaged files ----

TEST(CliDecompress, DamagedFirstMember)
{
    temp_dir d;
    const bytes data = text_bytes(200000, 31);
    write_file(d / "src", data);
    gzip_file(d, "src", "good.gz");
    const bytes good = read_file(d / "good.gz");

    // Cut in the middle: the output written so far stays.
    write_file(d / "cut.gz", bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)));
    run_result r = run_tool({"-d", "cut.gz"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvo: Error cut.gz does not contain a complete gzip file\n");
    EXPECT_TRUE(fs::exists(d / "cut"));
    const bytes partial = read_file(d / "cut");
    EXPECT_LE(partial.size(), data.size());
    // How much was written before the end of input is left open, but whatever is there must equal
    // the start of the original.
    EXPECT_EQ(partial, bytes(data.begin(), data.begin() + static_cast<long>(partial.size())));

    // A corrupt CRC.
    bytes crc = good;
    // The eighth byte from the end is the first of the CRC. All data is decoded before the
    // mismatch can show, and a first member gets a different message from a later one.
    crc[crc.size() - 8] ^= 0x80;
    write_file(d / "crc.gz", crc);
    r = run_tool({"-d", "crc.gz"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvo: Error encountered while decompressing file crc.gz\n");

    // Not gzip at all, an empty file, a bad method, a header cut short.
    struct header_case {
        const char *name;
        bytes content;
    };
    bytes method = good;
    // Byte 2 is the compression method, where gzip knows just 8, so the header is refused before
    // any data is read.
    method[2] = 7;
    // All four give the same message. An empty file counts as an error and not as empty data, and
    // six bytes end inside the ten-byte fixed header.
    const header_case headers[] = {
        {"text.gz", as_bytes("plain text, not compressed")},
        {"empty.gz", {}},
        {"method.gz", method},
        {"short.gz", bytes(good.begin(), good.begin() + 6)},
    };
    for (const auto &h : headers) {
        write_file(d / h.name, h.content);
        r = run_tool({"-d", h.name}, d.path);
        EXPECT_EQ(r.status, 1) << h.name;
        EXPECT_EQ(r.err, std::string("tarvo: Error invalid gzip header found for file ") + h.name + "\n");
    }
    r = run_tool({"-d"}, d.path, "not gzip");
    EXPECT_EQ(r.status, 1);
    // Standard input has no file name, so the message uses the word stdin in its place.
    EXPECT_EQ(r.err, "tarvo: Error invalid gzip header found for file stdin\n");
}

TEST(CliDecompress, LargeFileAcrossBuffers)
{
    temp_dir d;
    // The random part barely compresses, so big.gz is itself larger than the 1 MiB input buffer.
    // The text that follows should shrink well, so that a little input yields much output.
    bytes data = random_bytes(1500000, 41);
    const bytes text = text_bytes(2500000, 42);
    data.insert(data.end(), text.begin(), text.end());
    write_file(d / "src", data);
    gzip_file(d, "src", "big.gz", "-1");
    const run_result r = run_tool({"-d", "big.gz"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "big"), data);
}

TEST(CliDecompress, RoundTripThroughTheTool)
{
    temp_dir d;
    const bytes data = binary_bytes(400000, 51);
    write_file(d / "f", data);
    // Here the tool makes its own input. --rm takes f away, which lets the second run write f
    // without -f and ensures that the f compared at the end came from decompression.
    ASSERT_EQ(run_tool({"-0", "--rm", "f"}, d.path).status, 0);
    ASSERT_EQ(run_tool({"-d", "--rm", "f.gz"}, d.path).status, 0);
    EXPECT_EQ(read_file(d / "f"), data);
    EXPECT_FALSE(fs::exists(d / "f.gz"));
}

} // namespace
