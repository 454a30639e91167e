#include "base/file_system.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace clipvane {

bool is_refusal(int error)
{
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

int rename_no_replace(int folder, const std::string &from, const std::string &to)
{
#if defined(__APPLE__)
    return ::renameatx_np(folder, from.c_str(), folder, to.c_str(), RENAME_EXCL);
#elif defined(__linux__) && defined(__GLIBC__) \
    && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
    return ::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE);
#elif defined(__linux__) && defined(SYS_renameat2)
    constexpr unsigned no_replace = 1; // RENAME_NOREPLACE
    return int(::syscall(SYS_renameat2, folder, from.c_str(), folder, to.c_str(), no_replace));
#else
    (void)folder, (void)from, (void)to;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace clipvane
