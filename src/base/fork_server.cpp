#include "base/fork_server.h"

#include "base/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace clipvane {

namespace {

// In the child, before anything else: killed with its parent (a fork
// clears the parent-death signal), and without its parent's pipes.
void tie_to(pid_t parent)
{
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
#endif
    // Gone before the signal was set: nobody waits for this child.
    if (::getppid() != parent)
        ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0)
        ::_exit(1);
    if (null > STDOUT_FILENO)
        ::close(null);
}

} // namespace

std::optional<child_answer> run_in_child(const std::function<int(int answer_fd)> &work, std::size_t max_bytes,
                                         const std::function<bool(const std::string &bytes)> &whole,
                                         std::chrono::milliseconds grace)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::nullopt;
    unique_fd from_child(ends[0]), to_us(ends[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        from_child.reset();
        tie_to(parent);
        ::_exit(work(to_us.get()));
    }
    to_us.reset();
    child_answer answer;
    char buffer[65536];
    std::optional<std::chrono::steady_clock::time_point> give_up;
    for (;;) {
        if (!give_up && whole(answer.bytes))
            give_up = std::chrono::steady_clock::now() + grace;
        if (give_up) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *give_up - std::chrono::steady_clock::now());
            pollfd more{from_child.get(), POLLIN, 0};
            const int ready = ::poll(&more, 1, int(std::max<std::int64_t>(left.count(), 0)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                ::kill(pid, SIGKILL);
                break;
            }
        }
        const ssize_t n = ::read(from_child.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (answer.bytes.size() + std::size_t(n) > max_bytes) {
            answer.bytes.append(buffer, max_bytes - answer.bytes.size());
            answer.over = true;
            ::kill(pid, SIGKILL);
            break;
        }
        answer.bytes.append(buffer, std::size_t(n));
    }
    from_child.reset();
    // A child that closed its pipe but goes on is waited for: the scan's
    // limits end this process, and the child with it, if it never ends.
    while (::waitpid(pid, &answer.status, 0) < 0) {
        if (errno != EINTR) {
            answer.status = 0;
            break;
        }
    }
    return answer;
}

void end_as(int status)
{
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        struct sigaction deflt {};
        deflt.sa_handler = SIG_DFL;
        sigemptyset(&deflt.sa_mask);
        ::sigaction(signal, &deflt, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signal);
        ::_exit(128 + signal); // a signal that does not end a process
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

} // namespace clipvane
