#include "base/cancel_token.h"

#include <fcntl.h>
#include <unistd.h>

namespace clipvane {

cancel_token::cancel_token()
{
    int fds[2];
#ifdef __linux__
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
#else
    if (::pipe(fds) == 0) {
        for (int fd : fds) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
        }
#endif
        fds_[0].reset(fds[0]);
        fds_[1].reset(fds[1]);
    }
}

cancel_token::~cancel_token() = default;

void cancel_token::cancel()
{
    flag_.store(true);
    if (fds_[1]) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(fds_[1].get(), &byte, 1);
    }
}

bool cancel_token::cancelled() const
{
    return flag_.load();
}

int cancel_token::wait_fd() const
{
    return fds_[0].get();
}

} // namespace clipvane
