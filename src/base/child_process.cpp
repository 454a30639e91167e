#include "base/child_process.h"

#include "base/framing.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <system_error>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace clipvane {

namespace {

using clock = std::chrono::steady_clock;

// A pipe whose both ends are close-on-exec; 0 or the errno value.
int make_pipe(unique_fd &read_end, unique_fd &write_end)
{
    int fds[2];
#ifdef __linux__
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return errno;
#else
    if (::pipe(fds) != 0)
        return errno;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
}

// The file actions and attributes of one posix_spawn, freed with it.
class spawn_plan {
public:
    spawn_plan()
    {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
        // macOS: the child gets only the descriptors named below.
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_CLOEXEC_DEFAULT);
#endif
    }
    ~spawn_plan()
    {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    spawn_plan(const spawn_plan &) = delete;
    spawn_plan &operator=(const spawn_plan &) = delete;

    // Joins the child's stream `number` as `how`; `child_end` is its end
    // of a pipe.
    void stream(int number, child_stream how, const unique_fd &child_end)
    {
        if (how == child_stream::pipe) {
            posix_spawn_file_actions_adddup2(&actions_, child_end.get(), number);
        } else if (how == child_stream::null) {
            posix_spawn_file_actions_addopen(&actions_, number, "/dev/null",
                                             number == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        } else {
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
            posix_spawn_file_actions_addinherit_np(&actions_, number);
#endif
        }
    }

    // Gives the child our `ours` as its `its`. A descriptor kept at its
    // own number goes through a copy: not every system clears the
    // close-on-exec flag of a descriptor dup2'd onto itself.
    void hand_down(int ours, int its)
    {
        if (ours == its) {
            copies_.emplace_back(::fcntl(ours, F_DUPFD_CLOEXEC, 3));
            if (copies_.back())
                ours = copies_.back().get();
        }
        posix_spawn_file_actions_adddup2(&actions_, ours, its);
    }

    // Starts it in the open folder `folder`; 0 or the errno value.
    int start_in(int folder)
    {
#if (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))) || defined(__APPLE__)
        return posix_spawn_file_actions_addfchdir_np(&actions_, folder);
#else
        (void)folder;
        return ENOSYS;
#endif
    }

    // 0 or the errno value.
    int spawn(pid_t &pid, const char *program, char *const argv[], char *const envp[])
    {
        return ::posix_spawn(&pid, program, &actions_, &attributes_, argv, envp);
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    std::vector<unique_fd> copies_;
};

// Pointers to the strings, ended by a null pointer, as exec takes them.
std::vector<char *> c_strings(const std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string &s : strings)
        pointers.push_back(const_cast<char *>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// One wait of up to 50 ms on a child's pipes: feeds it what is left of
// `input`, collects its output and errors in `result` and closes each
// pipe that ended. 1 when it wrote to its standard output, 0 when not, -1
// when waiting failed (errno says why).
int exchange(unique_fd &in, unique_fd &out, unique_fd &err, std::string_view &input, child_run &result)
{
    pollfd fds[3];
    nfds_t count = 0;
    for (const unique_fd *fd : {&out, &err})
        if (*fd)
            fds[count++] = {fd->get(), POLLIN, 0};
    if (in)
        fds[count++] = {in.get(), POLLOUT, 0};
    const int ready = ::poll(fds, count, 50);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    int heard = 0;
    char buffer[65536];
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
        if (fds[i].revents == 0)
            continue;
        if (in && fds[i].fd == in.get()) {
            const ssize_t n = ::write(in.get(), input.data(), input.size());
            if (n > 0)
                input.remove_prefix(std::size_t(n));
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty())
                in.reset(); // done, or the child stopped reading
            continue;
        }
        unique_fd &source = fds[i].fd == out.get() ? out : err;
        std::string &sink = &source == &out ? result.out : result.err;
        const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
        if (n > 0) {
            // What a program of ours says is small; a runaway one is cut.
            if (sink.size() < max_frame_size)
                sink.append(buffer, std::size_t(n));
            if (&source == &out)
                heard = 1;
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            source.reset();
        }
    }
    return heard;
}

// Waits in a thread of its own for a child that outlived its grace, for as
// long as it takes: a child never reaped stays a zombie for the life of a
// long-running window. By its pid only: waitpid(-1) would take the status
// of a child that someone else started (the desktop opener's).
void wait_in_background(pid_t pid)
{
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error &) {
        // No thread to be had: wait here, rather than leave it behind.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace

child_process::~child_process()
{
    if (running()) {
        kill();
        reap(std::chrono::seconds(1));
    }
}

child_process::child_process(child_process &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), in_(std::move(other.in_)), out_(std::move(other.out_)),
      err_(std::move(other.err_))
{
}

child_process &child_process::operator=(child_process &&other) noexcept
{
    if (this != &other) {
        if (running()) {
            kill();
            reap(std::chrono::seconds(1));
        }
        pid_ = std::exchange(other.pid_, -1);
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

std::optional<start_failure> child_process::start(const child_setup &setup)
{
    ignore_sigpipe();
    // Our end and the child's end of each pipe asked for.
    unique_fd theirs[3];
    unique_fd *ours[3] = {&in_, &out_, &err_};
    const child_stream how[3] = {setup.in, setup.out, setup.err};
    for (int number = 0; number < 3; ++number) {
        if (how[number] != child_stream::pipe)
            continue;
        const int error = number == STDIN_FILENO ? make_pipe(theirs[number], *ours[number])
                                                 : make_pipe(*ours[number], theirs[number]);
        if (error != 0) {
            close_pipes();
            return start_failure{true, error};
        }
    }
    spawn_plan plan;
    // First, before any descriptor is moved onto the folder's number.
    if (setup.working_folder >= 0) {
        if (const int error = plan.start_in(setup.working_folder); error != 0) {
            close_pipes();
            return start_failure{false, error};
        }
    }
    for (int number = 0; number < 3; ++number)
        plan.stream(number, how[number], theirs[number]);
    for (const auto &[from, to] : setup.hand_down)
        plan.hand_down(from, to);
    const std::vector<char *> argv = c_strings(setup.argv);
    std::vector<char *> envp;
    if (setup.environment)
        envp = c_strings(*setup.environment);
    const char *program = setup.program.empty() ? setup.argv.at(0).c_str() : setup.program.c_str();
    const int error = plan.spawn(pid_, setup.pinned_program ? setup.pinned_program : program, argv.data(),
                                 setup.environment ? envp.data() : environ);
    if (error != 0) {
        pid_ = -1;
        close_pipes();
        return start_failure{false, error};
    }
    return std::nullopt;
}

void child_process::close_pipes()
{
    in_.reset();
    out_.reset();
    err_.reset();
}

void child_process::kill()
{
    close_pipes();
    if (pid_ > 0)
        ::kill(pid_, SIGKILL);
}

std::optional<int> child_process::reap(std::chrono::milliseconds grace)
{
    const pid_t pid = std::exchange(pid_, -1);
    if (pid <= 0)
        return std::nullopt;
    const auto give_up = clock::now() + grace;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return std::nullopt; // not ours to wait for (ECHILD)
        if (clock::now() >= give_up) {
            wait_in_background(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::optional<int> child_process::wait()
{
    if (pid_ <= 0) {
        errno = ECHILD;
        return std::nullopt;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR)
            return std::nullopt;
    }
    pid_ = -1;
    return status;
}

child_run child_process::run_to_end(std::string_view input, const child_watch &watch)
{
    child_run result;
    if (in_)
        ::fcntl(in_.get(), F_SETFL, O_NONBLOCK);
    if (input.empty())
        in_.reset();
    auto give_up = clock::now() + watch.timeout;
    bool killed = false;
    while (out_ || err_) {
        const int heard = exchange(in_, out_, err_, input, result);
        if (heard < 0) {
            result.wait_error = errno;
            ::kill(pid_, SIGKILL);
            killed = true;
            break;
        }
        if (heard > 0 && watch.output_is_progress)
            give_up = clock::now() + watch.timeout;
        if (killed)
            continue; // until it is gone and its pipes end
        if (watch.cancel && watch.cancel->cancelled())
            result.killed = child_kill::cancelled;
        else if (watch.output_cap != 0 && result.out.size() > watch.output_cap)
            result.killed = child_kill::over_output_cap;
        else if (watch.stop && watch.stop())
            result.killed = child_kill::stopped;
        else if (clock::now() >= give_up)
            result.killed = child_kill::over_time;
        if (result.killed != child_kill::none) {
            ::kill(pid_, SIGKILL);
            killed = true;
            in_.reset();
        }
    }
    close_pipes();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (!killed)
        result.status = status;
    return result;
}

void ignore_sigpipe()
{
    // A child that dies leaves a pipe without a reader; the write that
    // finds out must fail, not end this process.
    static std::once_flag once;
    std::call_once(once, [] {
        std::signal(SIGPIPE, SIG_IGN);
        // Started with SIGCHLD ignored (which survives exec), the system
        // would reap children itself and their end would tell us nothing.
        struct sigaction current {};
        if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            std::signal(SIGCHLD, SIG_DFL);
    });
}

std::string ending_text(int status)
{
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

std::string seconds_text(std::chrono::milliseconds budget)
{
    const auto ms = budget.count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000);
    std::string fraction = std::to_string(ms % 1000);
    return std::to_string(ms / 1000) + '.' + std::string(3 - fraction.size(), '0') + fraction;
}

std::string over_time_text(std::chrono::milliseconds budget)
{
    return "did not finish within " + seconds_text(budget) + " s";
}

} // namespace clipvane
