/*
 * Wraps file calls that differ between systems, picking the variant at compile time and reporting
 * failure through errno or an empty path. Opening beneath a root first checks the path's text,
 * then has the kernel resolve it in one call where it can, and otherwise walks it one folder at a
 * time. Finding a folder's path asks the system for a name, then proves that name still leads to
 * the held descriptor.
 */
#include "base/file_system.h"

#include "base/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#ifdef __APPLE__
#include <sys/param.h>
#endif
#include <sys/syscall.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif
#include <unistd.h>

namespace clipvane {

bool is_refusal(int error)
{
    // These errors mean the call itself is not supported here, unlike EEXIST or EACCES, which
    // answer the request. ENOTSUP and EOPNOTSUPP are one number on Linux but two on macOS.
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
    // ENOSYS counts as a refusal in is_refusal, so a caller can tell this from a name already
    // taken.
    errno = ENOSYS;
    return -1;
#endif
}

bool is_plain_relative(const std::string &relative)
{
    if (relative.empty())
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // An empty part covers a leading, doubled or trailing slash: in "a/" the second part
        // starts at 2, past the end, and comes out empty.
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

int open_beneath(int root, const std::string &relative, int flags)
{
    if (!is_plain_relative(relative)) {
        errno = EINVAL;
        return -1;
    }
    flags |= O_CLOEXEC;
#if defined(__linux__) && defined(SYS_openat2)
    open_how how{};
    how.flags = std::uint64_t(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const int fd = int(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
    // Any other error, such as ENOENT, is the kernel's real answer and is returned without trying
    // the walk.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != ENAMETOOLONG))
        return fd;
    // A kernel before 5.6, a sandbox that refuses the call, or a path
    // longer than the system takes in one call (a tree thousands of
    // folders deep): one part at a time.
#endif
    // Owns only folders opened on the way; `root` stays the caller's and is never closed here.
    unique_fd below; // the folder reached so far, once beneath the root
    std::size_t start = 0;
    for (;;) {
        const int folder = below ? below.get() : root;
        const std::size_t slash = relative.find('/', start);
        const bool last = slash == std::string::npos;
        const std::string part = relative.substr(start, last ? std::string::npos : slash - start);
        // O_NOFOLLOW guards only the final name of a lookup, so each part gets its own openat. The
        // caller's flags apply to the last part alone.
        unique_fd fd(::openat(folder, part.c_str(),
                              last ? flags | O_NOFOLLOW : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Kept at once, because the fstatat below and closing `below` may overwrite errno.
        int error = errno;
        struct stat info {};
        if (!fd && error == ENOTDIR && ::fstatat(folder, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISLNK(info.st_mode))
            error = ELOOP; // a link where a folder was asked for
        if (!fd) {
            below.reset();
            errno = error;
            return -1;
        }
        if (last)
            return fd.release();
        // Closes the previous folder only now that the next is open, so depth does not add to the
        // descriptors held.
        below = std::move(fd);
        start = slash + 1;
    }
}

bool still_at(int folder, const std::string &path)
{
    struct stat held {}, named {};
    return ::fstat(folder, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev
        && held.st_ino == named.st_ino;
}

std::string current_path_of(int folder)
{
    std::string path;
#if defined(__linux__)
    // The system's own name for what the descriptor holds; " (deleted)"
    // and names that are no path fail the check below.
    const std::string link = "/proc/self/fd/" + std::to_string(folder);
    std::string target(4096, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n < 0)
            return {};
        // readlink cuts a long target without saying so, hence a completely filled buffer counts
        // as cut: 4096 bytes read means another try with 8192.
        if (std::size_t(n) < target.size()) {
            target.resize(std::size_t(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    path = target;
#elif defined(__APPLE__)
    char target[MAXPATHLEN];
    if (::fcntl(folder, F_GETPATH, target) != 0)
        return {};
    path = target;
#else
    (void)folder;
    return {};
#endif
    if (path.empty() || path.front() != '/' || !still_at(folder, path))
        return {};
    return path;
}

void raise_open_file_limit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max)
        return;
    files.rlim_cur = files.rlim_max;
#ifdef __APPLE__
    // macOS refuses more than OPEN_MAX, whatever the hard limit says.
    files.rlim_cur = std::min<rlim_t>(files.rlim_cur, OPEN_MAX);
#endif
    ::setrlimit(RLIMIT_NOFILE, &files);
}

} // namespace clipvane
