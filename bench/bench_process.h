// SPDX-License-Identifier: MIT
// bench_process.h - runs tools as whole processes for the benchmark: wall
// time and peak RSS of `tool args < in > /dev/null`.
#ifndef TARVO_BENCH_PROCESS_H
#define TARVO_BENCH_PROCESS_H

#include <string>
#include <vector>

namespace bench {

struct proc_figure {
    double seconds;
    long max_rss_kb;
    int status; // exit status, -1 when it could not start or ended by a signal
};

// Forks the process that starts every tool. Call before loading the corpus:
// a child's peak RSS includes what its parent held before exec.
void start_spawner();

// Runs args once with stdin from in_path and stdout to /dev/null.
proc_figure spawn_once(const std::vector<std::string> &args, const std::string &in_path);

// Whether name is an executable file on PATH (or a path to one).
bool on_path(const std::string &name);

} // namespace bench

#endif
