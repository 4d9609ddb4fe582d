// SPDX-License-Identifier: MIT
// tarvo_files.cpp - see tarvo_files.h: exclusive creation of outputs, their
// removal on failure or signal, their final attributes, and source removal.
//
// The one unfinished output of the run is also recorded in a few globals
// (name, device, inode) that the signal handler reads: the handler may only
// call async-signal-safe functions, so it unlinks a name stored in advance,
// and only while that name still refers to the file this run created.
#include "tarvo_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

// ---- inputs ----

FILE *open_input_file(const char *name, struct stat *st)
{
    const int fd = open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    int err = 0;
    if (fstat(fd, st) != 0)
        err = errno;
    else if (S_ISDIR(st->st_mode))
        err = EISDIR; // a folder opens, but only fails on the first read
    FILE *in = err ? nullptr : fdopen(fd, "rb");
    if (in == nullptr) {
        if (err == 0)
            err = errno;
        close(fd);
        errno = err;
    }
    return in;
}

// ---- the unfinished output, as the signal handler sees it ----

static_assert(std::atomic<const char *>::is_always_lock_free);
static std::atomic<const char *> pending_name{nullptr};
static dev_t pending_dev; // written before pending_name is set
static ino_t pending_ino;

static const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

void discard_pending_output()
{
    const char *name = pending_name.exchange(nullptr);
    struct stat st;
    if (name != nullptr && lstat(name, &st) == 0 && st.st_dev == pending_dev && st.st_ino == pending_ino)
        unlink(name);
}

extern "C" void on_terminating_signal(int sig)
{
    discard_pending_output();
    // The signal stays blocked until the handler returns; then it arrives
    // again with its default action, so the parent sees the real cause.
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_output_cleanup()
{
    struct sigaction action{};
    action.sa_handler = on_terminating_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : cleanup_signals)
        sigaddset(&action.sa_mask, sig);
    for (int sig : cleanup_signals) {
        struct sigaction old{};
        // A run started with a signal ignored (nohup, a background job) keeps ignoring it.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
    }
}

mode_t default_file_mode()
{
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// ---- outputs ----

// Unlinks the created output unless another file has taken its name since.
// The handler keeps the name until the file is gone, so a signal in between
// cannot leave it behind.
static void remove_created(out_file *out)
{
    if (!out->created)
        return;
    struct stat st;
    if (lstat(out->name, &st) == 0 && st.st_dev == out->dev && st.st_ino == out->ino)
        unlink(out->name);
    pending_name.store(nullptr);
    out->created = false;
}

static void block_cleanup_signals(sigset_t *old)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanup_signals)
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, old);
}

int open_output_file(out_file *out, const char *name, bool replace)
{
    *out = out_file{};
    out->name = name;
    if (replace) {
        struct stat st;
        if (lstat(name, &st) == 0) {
            if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
                // A device or FIFO is where the user wants the data to go;
                // removing it (as root, /dev/null) would do harm.
                const int fd = open(name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
                if (fd < 0)
                    return errno;
                out->stream = fdopen(fd, "wb");
                if (out->stream == nullptr) {
                    const int err = errno;
                    close(fd);
                    return err;
                }
                return 0;
            }
            if (unlink(name) != 0 && errno != ENOENT)
                return errno;
        } else if (errno != ENOENT) {
            return errno;
        }
    }

    // No signal may come between creating the file and recording it.
    sigset_t old_mask;
    block_cleanup_signals(&old_mask);
    int err = 0;
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0) {
        err = errno;
    } else if (fstat(fd, &st) != 0 || (out->stream = fdopen(fd, "wb")) == nullptr) {
        err = errno;
        unlink(name);
        close(fd);
    } else {
        out->created = true;
        out->dev = st.st_dev;
        out->ino = st.st_ino;
        pending_dev = st.st_dev;
        pending_ino = st.st_ino;
        pending_name.store(name);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return err;
}

finish_result finish_output_file(out_file *out, const out_attrs *attrs)
{
    FILE *f = out->stream;
    out->stream = nullptr;
    if (f == stdout)
        return fflush(f) != 0 || ferror(f) ? finish_result::write_failed : finish_result::done;

    // Buffered data is part of the write: its failure is a write error like any other.
    if (fflush(f) != 0 || ferror(f)) {
        const int err = errno;
        fclose(f);
        remove_created(out);
        errno = err;
        return finish_result::write_failed;
    }
    if (out->created) {
        struct stat st;
        if (lstat(out->name, &st) != 0 || st.st_dev != out->dev || st.st_ino != out->ino) {
            // Another run removed or replaced it: what is there is not ours.
            pending_name.store(nullptr);
            out->created = false;
            fclose(f);
            return finish_result::replaced;
        }
        if (attrs != nullptr) {
            const int fd = fileno(f);
            // The owner first: changing it clears set-user-ID bits.
            if (attrs->set_owner && fchown(fd, attrs->uid, attrs->gid) != 0) {
                // Only root may give a file away; others keep their own.
            }
            fchmod(fd, attrs->mode);
            if (attrs->set_times) {
                struct timespec times[2];
                times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(attrs->time);
                times[0].tv_nsec = times[1].tv_nsec = 0;
                futimens(fd, times);
            }
        }
    }
    if (fclose(f) != 0) {
        const int err = errno;
        remove_created(out);
        errno = err;
        return finish_result::write_failed;
    }
    if (out->created) {
        pending_name.store(nullptr);
        out->created = false;
    }
    return finish_result::done;
}

// ---- removing the source ----

removal_result remove_source_file(const char *name, const struct stat &read_st)
{
    struct stat st;
    if (lstat(name, &st) != 0)
        return removal_result::failed;
    if (!S_ISLNK(st.st_mode)) {
        if (!S_ISREG(st.st_mode))
            return removal_result::not_regular;
        if (st.st_dev != read_st.st_dev || st.st_ino != read_st.st_ino)
            return removal_result::changed;
    }
    return unlink(name) == 0 ? removal_result::removed : removal_result::failed;
}
