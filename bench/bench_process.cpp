// SPDX-License-Identifier: MIT
// bench_process.cpp - the spawner process of the benchmark: it is forked
// while this process is still small and starts every tool on request, so a
// tool's peak RSS is its own and not that of the loaded corpus.
#include "bench_process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts tools in a small helper process and reports their wall time, peak memory and exit status.
// start_spawner makes two pipes and forks; from then on spawn_once writes one request line and
// blocks until the helper has run the tool and written back one proc_figure. The protocol has no
// request numbers, so calls must come one at a time, and after start_spawner.
extern char **environ;

namespace bench {

namespace {

// The parent's pipe ends, -1 until start_spawner has run.
int g_spawn_req = -1, g_spawn_resp = -1;

// Serves requests until the pipe closes: args joined by \x01, then \x02 and
// the input path, one request a line.
[[noreturn]] void spawner_loop(int req, int resp)
{
    FILE *in = fdopen(req, "r");
    char *line = nullptr;
    size_t cap = 0;
    while (in && getline(&line, &cap, in) > 0) {
        std::string l(line);
        l.pop_back();
        const size_t sep = l.find('\x02');
        const std::string path = l.substr(sep + 1);
        std::vector<std::string> args;
        size_t a = 0;
        // Splits at \x01 up to sep: gzip\x01-d\x02/tmp/a gives gzip and -d, with /tmp/a as the
        // path.
        for (size_t b; (b = l.find('\x01', a)) < sep; a = b + 1)
            args.push_back(l.substr(a, b - a));
        args.push_back(l.substr(a, sep - a));
        std::vector<char *> argv;
        for (auto &x : args)
            argv.push_back(const_cast<char *>(x.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, path.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        // Taken before the spawn, so the time covers process start as well as the tool's work.
        const auto t0 = std::chrono::steady_clock::now();
        pid_t pid;
        proc_figure f{-1, 0, -1};
        rusage ru{};
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
            int st = 0;
            // wait4 gives the usage of this one child, where getrusage would mix in earlier ones.
            wait4(pid, &st, 0, &ru);
            f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            f.max_rss_kb = ru.ru_maxrss;
            f.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        if (write(resp, &f, sizeof f) != sizeof f)
            break;
    }
    free(line);
    // _exit skips the exit handlers and stdio buffers inherited from the parent.
    _exit(0);
}

} // namespace

void start_spawner()
{
    int req[2], resp[2];
    if (pipe(req) || pipe(resp)) {
        perror("pipe");
        exit(1);
    }
    if (fork() == 0) {
        // The child must drop its copy of the write end, or getline would never see the end of
        // input once the parent is gone.
        close(req[1]);
        close(resp[0]);
        spawner_loop(req[0], resp[1]);
    }
    close(req[0]);
    close(resp[1]);
    g_spawn_req = req[1];
    g_spawn_resp = resp[0];
}

proc_figure spawn_once(const std::vector<std::string> &args, const std::string &in_path)
{
    // Arguments must not hold \x01, \x02 or a newline, and neither may the path hold a newline:
    // they are the separators.
    std::string msg;
    for (size_t i = 0; i < args.size(); i++)
        msg += (i ? "\x01" : "") + args[i];
    msg += "\x02" + in_path + "\n";
    proc_figure f{-1, 0, -1};
    if (write(g_spawn_req, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()) ||
        read(g_spawn_resp, &f, sizeof f) != sizeof f)
        return proc_figure{-1, 0, -1};
    return f;
}

bool on_path(const std::string &name)
{
    const auto exe = [](const std::string &p) {
        struct stat sb;
        return stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos)
        return exe(name);
    const char *path = getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(ss, dir, ':');)
        if (exe((dir.empty() ? "." : dir) + "/" + name))
            return true;
    return false;
}

} // namespace bench
