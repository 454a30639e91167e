#include "engine/reader_pool.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <locale.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace clipvane {

namespace {

using clock = std::chrono::steady_clock;

// One reader process and the file it is reading.
struct reader {
    pid_t pid = -1;
    int to_reader = -1;   // its standard input
    int from_reader = -1; // its standard output
    std::optional<std::size_t> busy; // index of the file it is reading
    clock::time_point deadline;
    std::string received;
};

void close_fd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

[[noreturn]] void fail(const QString &what, int error_number)
{
    throw std::runtime_error(
        (what + QStringLiteral(": ") + system_reason(error_number)).toStdString());
}

void make_pipe(int fds[2])
{
#ifdef __linux__
    if (::pipe2(fds, O_CLOEXEC) != 0)
        fail(QStringLiteral("Cannot start a reader"), errno);
#else
    if (::pipe(fds) != 0)
        fail(QStringLiteral("Cannot start a reader"), errno);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
}

// Waits up to `grace` for a killed reader to be gone. One stuck in the
// kernel (a dead network share) is left behind rather than waited for.
// Returns the wait status, or std::nullopt when it was abandoned.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds grace)
{
    const auto give_up = clock::now() + grace;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (clock::now() >= give_up)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void stop(reader &r)
{
    close_fd(r.to_reader);
    close_fd(r.from_reader);
    if (r.pid > 0) {
        ::kill(r.pid, SIGKILL);
        reap(r.pid, std::chrono::seconds(1));
    }
    r = reader{};
}

reader start_reader(const scan_settings &settings)
{
    int in[2], out[2];
    make_pipe(in);
    try {
        make_pipe(out);
    } catch (...) {
        ::close(in[0]);
        ::close(in[1]);
        throw;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    // macOS: nothing but the two pipes and standard error is inherited.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT);
#endif
    const std::string parent = std::to_string(::getpid());
    std::vector<std::string> arguments = {settings.reader_program, "--parent", parent};
    if (settings.library_defaults)
        arguments.push_back("--library-defaults");
    std::vector<char *> argv;
    for (std::string &a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, settings.reader_program.c_str(), &actions, &attributes,
                                    argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    if (error != 0) {
        ::close(in[1]);
        ::close(out[0]);
        fail(QStringLiteral("Cannot start the reader %1").arg(display_path(settings.reader_program)),
             error);
    }
    reader r;
    r.pid = pid;
    r.to_reader = in[1];
    r.from_reader = out[0];
    return r;
}

// True when a reply is waiting to be read: a reply that arrived in time
// is never taken for one over its time.
bool has_data(int fd)
{
    pollfd check{fd, POLLIN, 0};
    return ::poll(&check, 1, 0) > 0 && (check.revents & POLLIN);
}

// How many readers the open-file limit leaves room for: each takes two
// descriptors here, and the program needs some of its own.
int reader_limit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return 1024;
    return int(std::max<rlim_t>(1, (std::min<rlim_t>(files.rlim_cur, 4096) - 32) / 2));
}

// The memory cap a reader really gets: 1 GiB, or less when this process
// was started with a lower limit (which a reader cannot raise).
QString memory_cap_text()
{
    rlimit memory{};
    if (::getrlimit(RLIMIT_AS, &memory) == 0 && memory.rlim_cur != RLIM_INFINITY
        && memory.rlim_cur < protocol::memory_cap_bytes)
        return QStringLiteral("%1 MiB").arg(memory.rlim_cur >> 20);
    return QStringLiteral("1 GiB");
}

QString seconds_text(std::chrono::milliseconds budget)
{
    const auto ms = budget.count();
    if (ms % 1000 == 0)
        return QString::number(ms / 1000);
    return QString::number(double(ms) / 1000.0, 'f', 3);
}

// Why a reader that was reading a file is gone.
QString death_reason(std::optional<int> status)
{
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == protocol::out_of_memory_status)
        return QStringLiteral("the media library used more than %1 of memory").arg(memory_cap_text());
    if (status && WIFSIGNALED(*status))
        return QStringLiteral("the media library stopped on this file (signal %1)").arg(WTERMSIG(*status));
    if (status && WIFEXITED(*status))
        return QStringLiteral("the media library stopped on this file (exit status %1)")
            .arg(WEXITSTATUS(*status));
    return QStringLiteral("the media library stopped on this file");
}

} // namespace

void ignore_sigpipe()
{
    // A reader that dies leaves a pipe without a reader; the write that
    // finds out must fail, not end this process.
    static std::once_flag once;
    std::call_once(once, [] {
        std::signal(SIGPIPE, SIG_IGN);
        // Started with SIGCHLD ignored (which survives exec), the system
        // would reap readers itself and their end would tell us nothing.
        struct sigaction current {};
        if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            std::signal(SIGCHLD, SIG_DFL);
    });
}

bool read_files(const std::vector<std::string> &paths, const scan_settings &settings,
                const std::function<void(std::size_t, read_outcome)> &done,
                const cancel_token *cancel)
{
    ignore_sigpipe();
    int jobs = settings.jobs;
    if (jobs <= 0)
        jobs = int(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<reader> readers(std::min<std::size_t>(std::size_t(std::min(jobs, reader_limit())), paths.size()));
    // A file whose reader was killed by a signal is tried once more on a
    // fresh reader: the signal may have come from outside (the OOM killer,
    // a user's kill) rather than from the library.
    std::vector<unsigned char> attempts(paths.size(), 0);
    std::size_t next = 0;
    std::size_t finished = 0;
    // Files to hand out again: their reader died before it got them.
    std::deque<std::size_t> retry;

    struct cleanup {
        std::vector<reader> &readers;
        ~cleanup()
        {
            for (reader &r : readers) {
                if (r.pid > 0)
                    ::kill(r.pid, SIGKILL);
            }
            const auto give_up = clock::now() + std::chrono::seconds(1);
            for (reader &r : readers) {
                close_fd(r.to_reader);
                close_fd(r.from_reader);
                if (r.pid > 0)
                    reap(r.pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::max(give_up - clock::now(), clock::duration::zero())));
            }
        }
    } guard{readers};

    const auto finish = [&](reader &r, read_outcome outcome) {
        const std::size_t index = *r.busy;
        r.busy.reset();
        ++finished;
        done(index, std::move(outcome));
    };

    while (finished < paths.size()) {
        if (cancel && cancel->cancelled())
            return false;
        // Hand out work to idle readers, starting them as needed.
        for (reader &r : readers) {
            if (r.busy)
                continue;
            std::size_t index;
            if (!retry.empty()) {
                index = retry.front();
                retry.pop_front();
            } else if (next < paths.size()) {
                index = next++;
            } else {
                break;
            }
            if (r.pid <= 0) {
                try {
                    r = start_reader(settings);
                } catch (const std::exception &) {
                    // Go on with the readers that run (a process limit
                    // reached); fail only when there are none.
                    const bool others = std::any_of(readers.begin(), readers.end(),
                                                    [](const reader &o) { return o.pid > 0; });
                    if (!others)
                        throw;
                    retry.push_front(index);
                    continue;
                }
            }
            if (!protocol::write_all(r.to_reader, protocol::encode_request(paths[index]))) {
                // It died between two files: the file was never read.
                stop(r);
                retry.push_back(index);
                continue;
            }
            r.busy = index;
            r.received.clear();
            r.deadline = clock::now() + settings.file_timeout;
        }

        std::vector<pollfd> watched;
        std::vector<reader *> owners;
        auto nearest = clock::time_point::max();
        for (reader &r : readers) {
            if (!r.busy)
                continue;
            watched.push_back({r.from_reader, POLLIN, 0});
            owners.push_back(&r);
            nearest = std::min(nearest, r.deadline);
        }
        if (cancel)
            watched.push_back({cancel->wait_fd(), POLLIN, 0});
        if (owners.empty())
            continue; // every hand-out failed; start fresh readers
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - clock::now());
        const int timeout = int(std::clamp<std::int64_t>(wait.count() + 1, 0, 60000));
        const auto wake_due = clock::now() + std::chrono::milliseconds(timeout);
        const int ready = ::poll(watched.data(), nfds_t(watched.size()), timeout);
        if (ready < 0 && errno != EINTR)
            fail(QStringLiteral("Cannot wait for the readers"), errno);
        // Woken far later than asked: this process was stopped (Ctrl-Z,
        // SIGSTOP) or starved, and its readers with it. That time is not
        // the files' fault.
        const auto late = clock::now() - wake_due;
        if (late > std::chrono::milliseconds(250)) {
            for (reader &r : readers)
                r.deadline += late;
        }
        if (cancel && cancel->cancelled())
            return false;

        for (std::size_t i = 0; i < owners.size(); ++i) {
            reader &r = *owners[i];
            if (ready > 0 && (watched[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[65536];
                const ssize_t n = ::read(r.from_reader, buffer, sizeof buffer);
                if (n < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                if (n > 0) {
                    r.received.append(buffer, std::size_t(n));
                    std::optional<std::string> body;
                    try {
                        body = protocol::take_frame(r.received);
                    } catch (const std::exception &) {
                        stop(r);
                        throw std::runtime_error("A reader sent a reply that is too large");
                    }
                    if (!body)
                        continue;
                    std::optional<protocol::reply> reply = protocol::decode_reply(*body);
                    if (!reply || !r.received.empty()) {
                        stop(r);
                        throw std::runtime_error("A reader sent a reply that cannot be read");
                    }
                    finish(r, {std::move(reply), {}});
                    continue;
                }
                // End of its output: it died while reading this file.
                close_fd(r.to_reader);
                close_fd(r.from_reader);
                const std::optional<int> status = reap(r.pid, std::chrono::seconds(1));
                r.pid = -1;
                if (status && WIFEXITED(*status) && WEXITSTATUS(*status) != protocol::out_of_memory_status) {
                    // Not the library: the reader itself cannot run (a
                    // missing library, a loader failure).
                    throw std::runtime_error(QStringLiteral("Cannot start the reader %1: it exited with status %2")
                                                 .arg(display_path(settings.reader_program))
                                                 .arg(WEXITSTATUS(*status))
                                                 .toStdString());
                }
                if (status && WIFSIGNALED(*status) && attempts[*r.busy]++ == 0) {
                    retry.push_back(*r.busy);
                    r.busy.reset();
                    continue;
                }
                finish(r, {std::nullopt, death_reason(status)});
                continue;
            }
            if (clock::now() >= r.deadline && !has_data(r.from_reader)) {
                const std::size_t index = *r.busy;
                stop(r);
                ++finished;
                done(index, {std::nullopt, QStringLiteral("did not finish within %1 s")
                                               .arg(seconds_text(settings.file_timeout))});
            }
        }
    }
    return true;
}

} // namespace clipvane
