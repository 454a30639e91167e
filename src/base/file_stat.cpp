/*
 * Boils a stat record down to plain integers, so that two looks at a file can be compared field by
 * field to tell whether it changed in between.
 */
#include "base/file_stat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

namespace clipvane {

std::int64_t nanoseconds(const struct timespec &time)
{
    // The seconds are widened before multiplying, so a 32-bit time_t cannot overflow: 2 s and 5 ns
    // give 2000000005.
    return std::int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

file_stat file_stat_of(const struct stat &info)
{
    file_stat facts;
    facts.size = std::int64_t(info.st_size);
#ifdef __APPLE__
    facts.modified_ns = nanoseconds(info.st_mtimespec);
    facts.changed_ns = nanoseconds(info.st_ctimespec);
#else
    facts.modified_ns = nanoseconds(info.st_mtim);
    facts.changed_ns = nanoseconds(info.st_ctim);
#endif
    facts.links = std::uint64_t(info.st_nlink);
    facts.device = std::uint64_t(info.st_dev);
    facts.inode = std::uint64_t(info.st_ino);
    return facts;
}

std::optional<file_stat> file_stat_at(int folder, const std::string &name)
{
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return file_stat_of(info);
}

bool same_file(const file_stat &a, const file_stat &b)
{
    // The change time catches an edit that kept the size and had its modification time put back.
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified_ns == b.modified_ns
        && a.changed_ns == b.changed_ns;
}

} // namespace clipvane
