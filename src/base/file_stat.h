#pragma once

// What the system says of a file, as the read cache keys its reads and a
// write tells whether a file changed since it was scanned.

#include <cstdint>
#include <optional>
#include <string>

struct stat;
struct timespec;

namespace clipvane {

// A file's size, times and names, and where it is. The change time is set
// by the system on every change and no tool can set it back.
struct file_stat {
    std::int64_t size = 0;
    std::int64_t modified_ns = 0; // since 1970
    std::int64_t changed_ns = 0;  // since 1970
    std::uint64_t links = 1;      // its names (hard links)
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// A time as nanoseconds since 1970.
std::int64_t nanoseconds(const struct timespec &time);

// The facts of `info`.
file_stat file_stat_of(const struct stat &info);

// The facts of `name` in the open folder `folder`, without following a
// link (a link's own); std::nullopt with errno when it cannot be looked at.
std::optional<file_stat> file_stat_at(int folder, const std::string &name);

// The same inode, with the same size and times: the same file, unchanged.
// The names are not compared.
bool same_file(const file_stat &a, const file_stat &b);

} // namespace clipvane
