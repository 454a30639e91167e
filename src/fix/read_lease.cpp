/*
 * Takes a read lease through fcntl and later asks whether it still stands; on systems other than
 * Linux no lease is taken and no refusal is given.
 */
#include "fix/read_lease.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>

namespace clipvane {

QString read_lease::take(int fd)
{
#ifdef __linux__
    fd_ = fd;
    // Set before the lease, because the default signal, SIGIO, would end the process.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0)
        return {};
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        held_ = true;
        return {};
    }
    if (errno == EAGAIN)
        return QStringLiteral("another program has it open for writing");
#else
    (void)fd;
#endif
    return {};
}

QString read_lease::broken() const
{
#ifdef __linux__
    // Once a writer's open begins the break, F_GETLEASE gives F_UNLCK, the type the lease must
    // change to.
    if (held_ && ::fcntl(fd_, F_GETLEASE) != F_RDLCK)
        return QStringLiteral("another program opened it for writing");
#endif
    return {};
}

void read_lease::release()
{
#ifdef __linux__
    if (held_)
        ::fcntl(fd_, F_SETLEASE, F_UNLCK);
#endif
    held_ = false;
}

} // namespace clipvane
