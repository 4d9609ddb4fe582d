// SPDX-License-Identifier: MIT
// How the tool treats the file system, run as a real process in a scratch
// folder: outputs that are symbolic links, two runs racing for one output
// name, the permissions and owner an output gets, what --rm may remove and
// how a refused removal is reported, directory operands, a full file system,
// and terminating signals in the middle of a run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

bytes decode_one(const bytes &gz)
{
    bytes out;
    EXPECT_TRUE(zlib_decode(gz, zwrap::gzip, &out)) << "not a complete gzip member";
    return out;
}

bool is_symlink(const std::string &path) { return fs::is_symlink(fs::symlink_status(path)); }

mode_t mode_of(const std::string &path)
{
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

mode_t current_umask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The compressed form of data as the tool writes it for a file named `name`
// (so that -N restores that name).
bytes compressed(const temp_dir &d, const std::string &name, const bytes &data)
{
    write_file(d / name, data);
    const run_result r = run_tool({"-1", "-c", name}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    fs::remove(d / name);
    return as_bytes(r.out);
}

// A pipe whose ends do not leak into the tools started meanwhile.
struct test_pipe {
    int rd = -1, wr = -1;
    test_pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            rd = fds[0];
            wr = fds[1];
        }
    }
    ~test_pipe()
    {
        close_rd();
        close_wr();
    }
    void close_rd()
    {
        if (rd >= 0)
            close(rd);
        rd = -1;
    }
    void close_wr()
    {
        if (wr >= 0)
            close(wr);
        wr = -1;
    }
    bool put(const bytes &b) const
    {
        for (size_t done = 0; done < b.size();) {
            const ssize_t n = write(wr, b.data() + done, b.size() - done);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
};

// ---- outputs that are symbolic links ----

// With -f the link itself is replaced by the new file; what it pointed to
// stays as it was.
TEST(CliFiles, SymlinkOutputIsReplacedNotFollowed)
{
    temp_dir d;
    const bytes data = text_bytes(20000, 1);
    write_file(d / "f", data);
    write_file(d / "target", as_bytes("the link's target"));
    fs::create_symlink("target", d / "f.gz");
    run_result r = run_tool({"-1", "-f", "f"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tarvo: f.gz already exists;");
    EXPECT_FALSE(is_symlink(d / "f.gz"));
    EXPECT_EQ(decode_one(read_file(d / "f.gz")), data);
    EXPECT_EQ(as_string(read_file(d / "target")), "the link's target");

    // Decompressing onto a link, and -o naming one.
    fs::remove(d / "f");
    fs::create_symlink("target", d / "f");
    r = run_tool({"-d", "-f", "f.gz"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(is_symlink(d / "f"));
    EXPECT_EQ(read_file(d / "f"), data);
    fs::create_symlink("target", d / "out");
    ASSERT_EQ(run_tool({"-d", "-f", "-o", "out", "f.gz"}, d.path).status, 0);
    EXPECT_FALSE(is_symlink(d / "out"));
    EXPECT_EQ(read_file(d / "out"), data);
    EXPECT_EQ(as_string(read_file(d / "target")), "the link's target");
}

// A link that points nowhere is an existing name like any other: refused
// without -f, and never followed to create its target.
TEST(CliFiles, DanglingSymlinkOutputIsRefused)
{
    temp_dir d;
    const bytes data = text_bytes(3000, 2);
    write_file(d / "f", data);
    fs::create_symlink("nowhere", d / "f.gz");
    run_result r = run_tool({"-1", "f"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvo: f.gz already exists;       not overwritten\n");
    EXPECT_TRUE(is_symlink(d / "f.gz"));
    EXPECT_FALSE(fs::exists(d / "nowhere"));

    write_file(d / "g.gz", compressed(d, "g", data));
    fs::create_symlink("nowhere", d / "g");
    r = run_tool({"-d", "g.gz"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvo: g already exists;       not overwritten\n");
    EXPECT_FALSE(fs::exists(d / "nowhere"));

    // With -f the link goes and still nothing is created where it pointed.
    r = run_tool({"-1", "-f", "f"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(is_symlink(d / "f.gz"));
    EXPECT_EQ(decode_one(read_file(d / "f.gz")), data);
    EXPECT_FALSE(fs::exists(d / "nowhere"));
}

// ---- two runs, one output name ----

struct race_outcome {
    int status[2];
};

// Starts two tools at the same moment (both wait on one pipe before exec)
// and returns their exit statuses (-1 after a signal).
race_outcome race(const std::string &cwd, const std::vector<std::string> &a, const std::vector<std::string> &b)
{
    test_pipe barrier;
    auto wait_for_start = [&barrier] {
        close(barrier.wr);
        char c;
        while (read(barrier.rd, &c, 1) < 0 && errno == EINTR) {
        }
    };
    const pid_t pa = start_tool(a, cwd, -1, "", "", wait_for_start);
    const pid_t pb = start_tool(b, cwd, -1, "", "", wait_for_start);
    barrier.close_wr();
    race_outcome o{};
    const pid_t pids[2] = {pa, pb};
    for (int i = 0; i < 2; i++) {
        const int st = wait_tool(pids[i]);
        o.status[i] = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return o;
}

// The output is created exclusively, so of two runs that want one name at
// most one succeeds, the survivor's data is intact, and the loser's source
// is kept. Fixed inputs; the order of the two runs is left to the system,
// so each case runs many trials.
TEST(CliFiles, ConcurrentRunsOnOneOutputName)
{
    constexpr int trials = 60;
    temp_dir d;
    const bytes data[2] = {binary_bytes(400000, 3), text_bytes(400000, 4)};
    // Both members store the name "x": -N sends both to one output.
    const bytes gz[2] = {compressed(d, "x", data[0]), compressed(d, "x", data[1])};
    const char *const src[2] = {"a.gz", "b.gz"};
    const char *const plain[2] = {"p", "q"};
    int both_failed = 0;
    for (int t = 0; t < trials; t++) {
        // -d -N --rm: the output x.
        temp_dir w;
        for (int i = 0; i < 2; i++)
            write_file(w / src[i], gz[i]);
        race_outcome o = race(w.path, {"-d", "-N", "--rm", src[0]}, {"-d", "-N", "--rm", src[1]});
        ASSERT_FALSE(o.status[0] == 0 && o.status[1] == 0) << "trial " << t << ": both runs succeeded";
        for (int i = 0; i < 2; i++) {
            if (o.status[i] == 0) {
                EXPECT_EQ(read_file(w / "x"), data[i]) << "trial " << t;
                EXPECT_FALSE(fs::exists(w / src[i])) << "trial " << t;
            } else {
                EXPECT_EQ(o.status[i], 1) << "trial " << t;
                EXPECT_EQ(read_file(w / src[i]), gz[i]) << "trial " << t << ": the loser's source";
            }
        }
        both_failed += o.status[0] != 0 && o.status[1] != 0;

        // -o out.gz --rm: two sources into one named output.
        for (int i = 0; i < 2; i++)
            write_file(w / plain[i], data[i]);
        o = race(w.path, {"-1", "--rm", "-o", "out.gz", plain[0]}, {"-1", "--rm", "-o", "out.gz", plain[1]});
        ASSERT_FALSE(o.status[0] == 0 && o.status[1] == 0) << "trial " << t << ": both runs succeeded";
        for (int i = 0; i < 2; i++) {
            if (o.status[i] == 0) {
                EXPECT_EQ(decode_one(read_file(w / "out.gz")), data[i]) << "trial " << t;
                EXPECT_FALSE(fs::exists(w / plain[i])) << "trial " << t;
            } else {
                EXPECT_EQ(read_file(w / plain[i]), data[i]) << "trial " << t << ": the loser's source";
            }
        }
        both_failed += o.status[0] != 0 && o.status[1] != 0;

        // With -f each may replace what the other wrote, but a run whose
        // output was taken over does not count as a success: the file left
        // is complete and belongs to a run that succeeded, and a source is
        // only gone when its run succeeded.
        fs::remove(w / "out.gz");
        for (int i = 0; i < 2; i++)
            write_file(w / plain[i], data[i]);
        o = race(w.path, {"-1", "-f", "--rm", "-o", "out.gz", plain[0]},
                 {"-1", "-f", "--rm", "-o", "out.gz", plain[1]});
        ASSERT_TRUE(o.status[0] == 0 || o.status[1] == 0) << "trial " << t;
        const bytes left = decode_one(read_file(w / "out.gz"));
        ASSERT_TRUE(left == data[0] || left == data[1]) << "trial " << t;
        EXPECT_EQ(o.status[left == data[0] ? 0 : 1], 0) << "trial " << t;
        for (int i = 0; i < 2; i++) {
            if (o.status[i] != 0) {
                EXPECT_EQ(read_file(w / plain[i]), data[i]) << "trial " << t;
            }
        }
    }
    // A run may lose only to another run's output, never to nothing.
    EXPECT_EQ(both_failed, 0);
}

// A run that finds its output name taken over by another file while it is
// writing (another run with -f) fails, and leaves that other file alone,
// also when a signal ends it afterwards.
TEST(CliFiles, OutputTakenOverWhileWritten)
{
    temp_dir d;
    for (const int sig : {0, SIGTERM}) {
        SCOPED_TRACE(sig);
        fs::remove(d / "out.gz");
        test_pipe in;
        const pid_t pid = start_tool({"-1", "-o", "out.gz"}, d.path, in.rd, "", d / "err");
        in.close_rd();
        ASSERT_TRUE(in.put(text_bytes(5000, 5)));
        ASSERT_TRUE(wait_for_path(d / "out.gz"));
        fs::remove(d / "out.gz");
        write_file(d / "out.gz", as_bytes("another run's output"));
        int st;
        if (sig != 0) {
            kill(pid, sig);
            st = wait_tool(pid);
            ASSERT_TRUE(WIFSIGNALED(st));
            EXPECT_EQ(WTERMSIG(st), sig);
        } else {
            in.close_wr();
            st = wait_tool(pid);
            ASSERT_TRUE(WIFEXITED(st));
            EXPECT_EQ(WEXITSTATUS(st), 1);
            EXPECT_EQ(as_string(read_file(d / "err")), "tarvo: out.gz was removed or replaced while being written\n");
        }
        EXPECT_EQ(as_string(read_file(d / "out.gz")), "another run's output");
    }
}

// ---- permissions and owner ----

TEST(CliFiles, OutputGetsTheInputsPermissions)
{
    temp_dir d;
    const bytes data = text_bytes(5000, 6);
    for (const mode_t mode : {0600, 0640, 0604, 0755, 0444}) {
        SCOPED_TRACE(mode);
        write_file(d / "f", data);
        ASSERT_EQ(chmod((d / "f").c_str(), mode), 0);
        ASSERT_EQ(run_tool({"-1", "-f", "--rm", "f"}, d.path).status, 0);
        EXPECT_EQ(mode_of(d / "f.gz"), mode);
        // Back again, from a .gz whose mode differs.
        const mode_t gz_mode = mode ^ 0040;
        ASSERT_EQ(chmod((d / "f.gz").c_str(), gz_mode), 0);
        ASSERT_EQ(run_tool({"-d", "-f", "--rm", "f.gz"}, d.path).status, 0);
        EXPECT_EQ(mode_of(d / "f"), gz_mode);
        EXPECT_EQ(read_file(d / "f"), data);
        chmod((d / "f").c_str(), 0600);
    }
    // Standard input has no mode to pass on: a new file's mode.
    ASSERT_EQ(run_tool({"-1", "-o", "s.gz"}, d.path, "piped").status, 0);
    EXPECT_EQ(mode_of(d / "s.gz"), 0666 & ~current_umask());
}

// Until it is complete an output is readable by its owner only; it gets its
// final mode at the end.
TEST(CliFiles, OutputIsOwnerOnlyWhileWritten)
{
    temp_dir d;
    const bytes data = text_bytes(5000, 7);
    write_file(d / "f", data);
    chmod((d / "f").c_str(), 0644);
    write_file(d / "f.gz", compressed(d, "f", data));
    chmod((d / "f.gz").c_str(), 0644);
    // Each run reads a pipe that stays open, so the output can be seen
    // while it is being written.
    struct direction {
        std::vector<std::string> args;
        bytes feed;
        std::string out;
    };
    const bytes gz = compressed(d, "g", random_bytes(1500000, 8));
    const direction cases[] = {
        {{"-1", "-o", "c.gz"}, data, "c.gz"},
        // Decompression opens its output after the first 1 MiB read.
        {{"-d", "-o", "u"}, bytes(gz.begin(), gz.begin() + 1200000), "u"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        test_pipe in;
        const pid_t pid = start_tool(c.args, d.path, in.rd);
        in.close_rd();
        ASSERT_TRUE(in.put(c.feed));
        ASSERT_TRUE(wait_for_path(d / c.out));
        EXPECT_EQ(mode_of(d / c.out), 0600u);
        if (c.out == "u") {
            ASSERT_TRUE(in.put(bytes(gz.begin() + 1200000, gz.end())));
        }
        in.close_wr();
        const int st = wait_tool(pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
        EXPECT_EQ(mode_of(d / c.out), 0666 & ~current_umask());
    }
}

TEST(CliFiles, OwnerAndGroupPassOnAsRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file another owner";
    temp_dir d;
    const bytes data = text_bytes(5000, 9);
    write_file(d / "f", data);
    ASSERT_EQ(chown((d / "f").c_str(), 65534, 65533), 0);
    chmod((d / "f").c_str(), 0640);
    ASSERT_EQ(run_tool({"-1", "--rm", "f"}, d.path).status, 0);
    struct stat st{};
    ASSERT_EQ(stat((d / "f.gz").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(chown((d / "f.gz").c_str(), 65532, 65531), 0);
    ASSERT_EQ(run_tool({"-d", "f.gz"}, d.path).status, 0);
    ASSERT_EQ(stat((d / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65532u);
    EXPECT_EQ(st.st_gid, 65531u);
    EXPECT_EQ(read_file(d / "f"), data);
}

// ---- what --rm removes ----

// Only a regular file that was read goes, and a symbolic link (never its
// target). A FIFO or device is compressed as usual and kept, with a warning.
TEST(CliFiles, RmLeavesSpecialFilesAndLinkTargets)
{
    temp_dir d;
    const bytes data = text_bytes(5000, 10);

    ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0644), 0);
    const pid_t pid = start_tool({"-1", "--rm", "pipe"}, d.path, -1, "", d / "err");
    {
        const int fd = open((d / "pipe").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
    }
    int st = wait_tool(pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(as_string(read_file(d / "err")), "tarvo: pipe: not a regular file -- not removed\n");
    EXPECT_TRUE(fs::is_fifo(d / "pipe"));
    EXPECT_EQ(decode_one(read_file(d / "pipe.gz")), data);

    // A link goes, its target stays, in both directions.
    write_file(d / "data", data);
    fs::create_symlink("data", d / "l");
    run_result r = run_tool({"-1", "--rm", "l"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "l")));
    EXPECT_EQ(read_file(d / "data"), data);
    fs::rename(d / "l.gz", d / "real.gz");
    fs::create_symlink("real.gz", d / "m.gz");
    r = run_tool({"-d", "--rm", "m.gz"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / "m"), data);
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "m.gz")));
    EXPECT_TRUE(fs::exists(d / "real.gz"));

    // -c --rm still removes a regular source.
    write_file(d / "c", data);
    r = run_tool({"-1", "-c", "--rm", "c"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decode_one(as_bytes(r.out)), data);
    EXPECT_FALSE(fs::exists(d / "c"));
}

TEST(CliFiles, RmKeepsADeviceNode)
{
    temp_dir d;
    // The null device under a name of its own.
    if (mknod((d / "nulldev").c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0)
        GTEST_SKIP() << "no device node can be made here: " << strerror(errno);
    const run_result r = run_tool({"-1", "--rm", "nulldev"}, d.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "tarvo: nulldev: not a regular file -- not removed\n");
    EXPECT_TRUE(fs::is_character_file(d / "nulldev"));
    EXPECT_EQ(decode_one(read_file(d / "nulldev.gz")), bytes{});
}

// A name that refers to another file by the time --rm comes is not the
// source any more: it stays.
TEST(CliFiles, RmKeepsAFileThatReplacedTheSource)
{
    temp_dir d;
    ASSERT_EQ(mkfifo((d / "p").c_str(), 0644), 0);
    const pid_t pid = start_tool({"-1", "--rm", "p"}, d.path, -1, "", d / "err");
    const int fd = open((d / "p").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const bytes data = text_bytes(5000, 11);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_TRUE(wait_for_path(d / "p.gz"));
    write_file(d / "new", as_bytes("a new file under the old name"));
    fs::rename(d / "new", d / "p");
    close(fd);
    const int st = wait_tool(pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(as_string(read_file(d / "err")), "tarvo: p: changed while being read -- not removed\n");
    EXPECT_EQ(as_string(read_file(d / "p")), "a new file under the old name");
    EXPECT_EQ(decode_one(read_file(d / "p.gz")), data);
}

// A removal the system refuses is reported with the file's name and the
// reason and fails that file; the other files of the run go on.
TEST(CliFiles, RmRefusedByTheSystem)
{
    temp_dir d;
    const bytes data = text_bytes(5000, 12);
    std::function<void()> as_user;
    std::string folder, reason;
    if (geteuid() == 0) {
        // A sticky folder, files of root, the tool run as nobody.
        chmod(d.path.c_str(), 0755);
        folder = d / "sticky";
        fs::create_directory(folder);
        chmod(folder.c_str(), 01777);
        write_file(folder + "/f", data);
        write_file(folder + "/g", data);
        write_file(folder + "/h.gz", compressed(d, "h", data));
        for (const char *n : {"/f", "/h.gz"})
            chmod((folder + n).c_str(), 0644);
        chown((folder + "/g").c_str(), 65534, 65534);
        as_user = [] {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(126);
        };
        reason = "Operation not permitted";
    } else {
        // Root ignores folder permissions; others are held by a read-only folder.
        folder = d / "ro";
        fs::create_directory(folder);
        write_file(folder + "/f", data);
        write_file(folder + "/h.gz", compressed(d, "h", data));
        reason = "Permission denied";
    }
    const bool root = geteuid() == 0;
    const std::vector<std::string> c_args =
        root ? std::vector<std::string>{"-1", "--rm", "f", "g"}
             : std::vector<std::string>{"-1", "--rm", "-o", d / "f.gz", "f"};
    if (!root)
        chmod(folder.c_str(), 0555);
    int st = wait_tool(start_tool(c_args, folder, -1, "", d / "err", as_user));
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 126 || WEXITSTATUS(st) == 127)
        GTEST_SKIP() << "the tool could not run as another user here";
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(as_string(read_file(d / "err")), "tarvo: Failed to remove f : " + reason + "\n");
    EXPECT_EQ(read_file(folder + "/f"), data);
    EXPECT_EQ(decode_one(read_file(root ? folder + "/f.gz" : d / "f.gz")), data);
    if (root) {
        EXPECT_FALSE(fs::exists(folder + "/g")) << "nobody's own file goes";
        EXPECT_TRUE(fs::exists(folder + "/g.gz"));
    }

    const std::vector<std::string> d_args =
        root ? std::vector<std::string>{"-d", "--rm", "h.gz"}
             : std::vector<std::string>{"-d", "--rm", "-o", d / "h", "h.gz"};
    st = wait_tool(start_tool(d_args, folder, -1, "", d / "err", as_user));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(as_string(read_file(d / "err")), "tarvo: Failed to remove h.gz : " + reason + "\n");
    EXPECT_TRUE(fs::exists(folder + "/h.gz"));
    EXPECT_EQ(read_file(root ? folder + "/h" : d / "h"), data);
    chmod(folder.c_str(), 0755);
}

// ---- directory operands ----

TEST(CliFiles, DirectoryOperandIsRefusedWhenOpened)
{
    temp_dir d;
    fs::create_directory(d / "dir");
    fs::create_directory(d / "folder.gz");
    const bytes data = text_bytes(3000, 13);
    const bytes gz = compressed(d, "z", data);
    struct dir_case {
        std::vector<std::string> args;
        std::string message, later_output;
    };
    const dir_case cases[] = {
        {{"-1", "dir", "z"}, "tarvo: Failed to open dir : Is a directory\n", "z.gz"},
        {{"-1", "--rm", "-c", "dir"}, "tarvo: Failed to open dir : Is a directory\n", ""},
        {{"-1", "-o", "out.gz", "dir"}, "tarvo: Failed to open dir : Is a directory\n", ""},
        {{"-d", "folder.gz", "z.gz"}, "tarvo: Failed to open folder.gz : Is a directory\n", "z"},
        {{"-t", "folder.gz", "z.gz"}, "tarvo: Failed to open folder.gz : Is a directory\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        fs::remove(d / "z");
        fs::remove(d / "z.gz");
        write_file(d / "z", data);
        write_file(d / "z.gz", gz);
        if (!c.later_output.empty())
            fs::remove(d / c.later_output);
        const run_result r = run_tool(c.args, d.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(d / "dir.gz"));
        EXPECT_FALSE(fs::exists(d / "folder"));
        EXPECT_FALSE(fs::exists(d / "out.gz"));
        EXPECT_TRUE(fs::is_directory(d / "dir"));
        EXPECT_TRUE(fs::is_directory(d / "folder.gz"));
        if (c.later_output == "z.gz") {
            EXPECT_EQ(decode_one(read_file(d / "z.gz")), data);
        } else if (c.later_output == "z") {
            EXPECT_EQ(read_file(d / "z"), data);
        }
    }
    EXPECT_TRUE(fs::is_empty(d / "dir"));
}

// ---- a full file system ----

// The file-size limit makes writes fail with EFBIG on a real file, as a full
// file system would: the output this run created goes, the source stays and
// the status is that of a write error. Without SIGXFSZ ignored the signal
// ends the run, and the output goes as well.
TEST(CliFiles, FullFileSystemLeavesNoOutput)
{
    temp_dir d;
    const bytes data = random_bytes(1500000, 14);
    write_file(d / "f", data);
    write_file(d / "g.gz", compressed(d, "g", data));
    const bytes gz = read_file(d / "g.gz");
    struct full_case {
        std::vector<std::string> args;
        std::string output;
        bool ignore_signal;
    };
    const full_case cases[] = {
        {{"-0", "--rm", "f"}, "f.gz", true},
        {{"-d", "--rm", "g.gz"}, "g", true},
        {{"-0", "-o", "named.gz", "f"}, "named.gz", true},
        {{"-0", "--rm", "f"}, "f.gz", false},
        {{"-d", "--rm", "g.gz"}, "g", false},
#ifdef TARVO_THREADS_BUILD
        {{"-0", "-T", "4", "--rm", "f"}, "f.gz", true},
        {{"-0", "-T", "4", "--rm", "f"}, "f.gz", false},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output + (c.ignore_signal ? " EFBIG" : " SIGXFSZ"));
        const bool ignore = c.ignore_signal;
        const int st = wait_tool(start_tool(c.args, d.path, -1, "", d / "err", [ignore] {
            const rlimit lim{256 * 1024, 256 * 1024};
            setrlimit(RLIMIT_FSIZE, &lim);
            if (ignore)
                signal(SIGXFSZ, SIG_IGN);
        }));
        if (ignore) {
            ASSERT_TRUE(WIFEXITED(st));
            EXPECT_EQ(WEXITSTATUS(st), 252);
            EXPECT_EQ(as_string(read_file(d / "err")),
                      "tarvo: Error encountered while writing to file " + c.output + "\n");
        } else {
            ASSERT_TRUE(WIFSIGNALED(st));
            EXPECT_EQ(WTERMSIG(st), SIGXFSZ);
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(d / c.output)));
        EXPECT_EQ(read_file(d / "f"), data);
        EXPECT_EQ(read_file(d / "g.gz"), gz);
    }

    // A full device is not a file this run created: it is written to,
    // reported, and never removed.
    const run_result r = run_tool({"-0", "-f", "-o", "/dev/full", "f"}, d.path);
    EXPECT_EQ(r.status, 252);
    EXPECT_EQ(r.err, "tarvo: /dev/full already exists;tarvo: Error encountered while writing to file /dev/full\n");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// ---- terminating signals ----

// A run blocked on a pipe that stays open is ended by a signal: the output
// it created goes, and the tool dies of that same signal so the caller sees
// the cause (a shell shows 128 + the signal number).
TEST(CliFiles, SignalRemovesTheOutputAndIsPassedOn)
{
    temp_dir d;
    const bytes gz = compressed(d, "g", random_bytes(1500000, 15));
    struct signal_case {
        int sig;
        std::vector<std::string> args;
    };
    const std::vector<std::string> compress = {"-1", "-o", "c.gz"}, decompress = {"-d", "-o", "u"};
    const signal_case cases[] = {
        {SIGINT, compress},   {SIGTERM, compress},   {SIGHUP, compress},
        {SIGINT, decompress}, {SIGTERM, decompress}, {SIGHUP, decompress},
#ifdef TARVO_THREADS_BUILD
        {SIGINT, {"-1", "-T", "4", "-o", "c.gz"}},   {SIGTERM, {"-1", "-T", "4", "-o", "c.gz"}},
#endif
    };
    for (const auto &c : cases) {
        const bool decompressing = c.args[0] == "-d";
        SCOPED_TRACE(std::string(strsignal(c.sig)) + " " + c.args[1]);
        const std::string out = c.args.back();
        test_pipe in;
        const pid_t pid = start_tool(c.args, d.path, in.rd);
        in.close_rd();
        // Decompression opens its output after its first 1 MiB read.
        ASSERT_TRUE(in.put(decompressing ? bytes(gz.begin(), gz.begin() + 1200000) : text_bytes(5000, 16)));
        ASSERT_TRUE(wait_for_path(d / out));
        kill(pid, c.sig);
        const int st = wait_tool(pid);
        ASSERT_TRUE(WIFSIGNALED(st)) << "exit status " << WEXITSTATUS(st);
        EXPECT_EQ(WTERMSIG(st), c.sig);
        EXPECT_FALSE(fs::exists(fs::symlink_status(d / out)));
    }
}

// A signal that was ignored when the run started (nohup) stays ignored.
TEST(CliFiles, IgnoredSignalStaysIgnored)
{
    temp_dir d;
    test_pipe in;
    const pid_t pid = start_tool({"-1", "-o", "c.gz"}, d.path, in.rd, "", "", [] { signal(SIGHUP, SIG_IGN); });
    in.close_rd();
    const bytes data = text_bytes(5000, 17);
    ASSERT_TRUE(in.put(data));
    ASSERT_TRUE(wait_for_path(d / "c.gz"));
    kill(pid, SIGHUP);
    usleep(50000);
    ASSERT_TRUE(in.put(data));
    in.close_wr();
    const int st = wait_tool(pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    bytes both = data;
    both.insert(both.end(), data.begin(), data.end());
    EXPECT_EQ(decode_one(read_file(d / "c.gz")), both);
}

} // namespace
