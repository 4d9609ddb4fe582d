// SPDX-License-Identifier: MIT
// tarvo_files.h - how the tool opens, creates, finishes and removes files.
//
// The rules keep a run from writing through a link, from sharing an output
// with another run, from leaving a half-written output under the real name,
// and from removing anything but the source it read:
//   - an output is created exclusively and never through a symbolic link; an
//     old file of that name is removed first only when overwriting is allowed;
//   - while it is written it is readable by its owner only; a complete output
//     gets its attributes (mode, owner, times) at the very end;
//   - the output this run created is removed on a fatal error or a
//     terminating signal, and a run whose output name was taken over by
//     another file does not count as a success;
//   - --rm removes only regular files (the very one that was read) and
//     symbolic links (never their targets).
// Nothing here prints: callers turn the results into the tool's messages.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>

// Opens a named input for reading and fills *st with its status. A directory
// is refused here, before any output exists (errno EISDIR). Null with errno
// set on failure.
FILE *open_input_file(const char *name, struct stat *st);

// ---- outputs ----

struct out_file {
    FILE *stream = nullptr;     // the open output; stdout for standard output
    const char *name = nullptr; // file name; null for standard output
    bool created = false;       // this run created the file and it is not finished yet
    dev_t dev = 0;              // identity of the created file, so that a file
    ino_t ino = 0;              // that later took the name is never touched
};

// Attributes a complete output receives.
struct out_attrs {
    mode_t mode;     // permission bits
    bool set_owner;  // also give it this owner and group (failures ignored)
    uid_t uid;
    gid_t gid;
    bool set_times;  // also set access and modification time to `time`
    uint32_t time;
};

// Installs the handlers that remove an unfinished output when SIGINT,
// SIGTERM, SIGHUP or SIGXFSZ ends the run; the process then dies of that same
// signal. Signals that were ignored at start stay ignored.
void install_output_cleanup();

// Opens `name` as the run's output. When `replace` is set, an old regular file
// or symbolic link of that name is removed first; another existing object
// (a device such as /dev/null, a FIFO) is opened for writing as it is and
// never removed or changed. Otherwise, and after the removal, the file is
// created exclusively with mode 0600. Returns 0, or an errno value: EEXIST
// when the name exists and is not to be replaced, or was taken by someone
// else after the removal.
int open_output_file(out_file *out, const char *name, bool replace);

enum class finish_result {
    done,         // complete and closed
    write_failed, // flushing or closing failed (errno); the created output is gone
    replaced,     // the name no longer refers to this output (errno not set)
};

// Flushes and closes the output. With attrs (the output is complete) a file
// this run created gets them first; without (a failed file whose partial
// output stays) it keeps its owner-only mode. Standard output is only
// flushed.
finish_result finish_output_file(out_file *out, const out_attrs *attrs);

// Removes the unfinished output this run created, if any. Called before a
// fatal exit; async-signal-safe.
void discard_pending_output();

// Permission bits of a new file whose source has none (standard input).
mode_t default_file_mode();

// ---- removing the source ----

enum class removal_result {
    removed,
    not_regular, // a FIFO, device or other special file: kept
    changed,     // the name now refers to another file than the one read: kept
    failed,      // the system refused (errno)
};

// Removes the source `name` after a successful run; `read_st` is the status
// of the file that was read.
removal_result remove_source_file(const char *name, const struct stat &read_st);
