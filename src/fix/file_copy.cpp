/*
 * Copies a file's bytes and its properties between open descriptors. copy_contents goes from the
 * cheapest way to the plainest, and a way that is not supported falls through to the next;
 * copy_attributes stops at the first property it cannot give. Both work on descriptors, so a
 * rename of either file meanwhile makes no difference.
 */
#include "fix/file_copy.h"

#include "base/system_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

namespace clipvane {

namespace {

constexpr std::int64_t copy_chunk = std::int64_t(64) << 20;

} // namespace

int copy_contents(int from, int to, std::int64_t size, const std::function<bool()> &stop)
{
#ifdef __linux__
    if (::ioctl(to, FICLONE, from) == 0)
        return 0;
    loff_t in_at = 0, out_at = 0;
    // The kernel advances the offsets passed in and leaves the descriptors' own positions alone.
    while (in_at < size) {
        if (stop())
            return ECANCELED;
        const ssize_t n = ::copy_file_range(from, &in_at, to, &out_at,
                                            std::size_t(std::min(size - in_at, copy_chunk)), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A full disk, a spent quota or an I/O error is final. Any other error, or a 0 because
            // the source ended before `size`, leads to the plain copy.
            if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EIO))
                return errno;
            break; // not supported here: fall back to a plain copy
        }
    }
    if (in_at == size)
        return 0;
    // The plain copy starts again at 0 and never shortens the file, so what was copied so far must
    // go first.
    if (::ftruncate(to, 0) != 0)
        return errno;
#endif
    std::vector<char> buffer(1 << 20);
    for (off_t at = 0;;) {
        if (at % copy_chunk == 0 && stop())
            return ECANCELED;
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(to, buffer.data() + done, std::size_t(n - done), at + done);
            if (w < 0 && errno == EINTR)
                continue;
            // A write of 0 bytes sets no errno and could repeat for ever, so it counts as EIO.
            if (w <= 0)
                return w < 0 ? errno : EIO;
            done += w;
        }
        at += n;
    }
}

QString copy_attributes(int from, int to, const struct stat &info)
{
    struct stat copy {};
    if (::fstat(to, &copy) != 0)
        return QStringLiteral("cannot read its copy (%1)").arg(system_reason(errno));
    // An id of -1 leaves that one unchanged. An id that is already right is not set again, so a
    // file system that refuses chown passes when the ids match.
    if (copy.st_uid != info.st_uid && ::fchown(to, info.st_uid, gid_t(-1)) != 0)
        return QStringLiteral("cannot keep its owner (%1)").arg(system_reason(errno));
    if (copy.st_gid != info.st_gid && ::fchown(to, uid_t(-1), info.st_gid) != 0)
        return QStringLiteral("cannot keep its group (%1)").arg(system_reason(errno));
    // After the owner: a change of owner clears the set-id bits.
    if (::fchmod(to, info.st_mode & 07777) != 0
        && !(not_kept_here(errno) && ::fstat(to, &copy) == 0 && (copy.st_mode & 07777) == (info.st_mode & 07777)))
        return QStringLiteral("cannot keep its mode (%1)").arg(system_reason(errno));
#ifdef __linux__
    std::vector<char> names(65536);
    const ssize_t length = ::flistxattr(from, names.data(), names.size());
    // Where the source's file system has no extended attributes there are none to lose, so ENOTSUP
    // counts as success.
    if (length < 0)
        return errno == ENOTSUP ? QString() : QStringLiteral("cannot read its extended attributes (%1)").arg(system_reason(errno));
    // The names lie one after another, each ended by a NUL: for "user.a" and "user.b" `length` is
    // 14 and the second starts at 7.
    for (const char *name = names.data(); name < names.data() + length; name += std::strlen(name) + 1) {
        std::vector<char> value(65536);
        const ssize_t n = ::fgetxattr(from, name, value.data(), value.size());
        if (n < 0)
            return QStringLiteral("cannot read its extended attributes (%1)").arg(system_reason(errno));
        if (::fsetxattr(to, name, value.data(), std::size_t(n), 0) != 0)
            return QStringLiteral("cannot keep its extended attributes (%1)").arg(system_reason(errno));
    }
#endif
    return {};
}

bool not_kept_here(int error)
{
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

std::optional<std::uint64_t> free_space(int folder)
{
    struct statvfs space {};
    if (::fstatvfs(folder, &space) != 0)
        return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000.
    return std::uint64_t(space.f_bavail) * space.f_frsize;
}

} // namespace clipvane
