#pragma once

// Copying a file's contents and properties, as far as the file system
// keeps them.

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct stat;

namespace clipvane {

// Copies all of `from` into the empty `to`: shared extents where the file
// system can (a reflink costs no space), else copy_file_range, else plain
// reads and writes, a chunk at a time; `stop` is asked between chunks.
// Returns 0, an errno value, or ECANCELED when stopped.
int copy_contents(int from, int to, std::int64_t size, const std::function<bool()> &stop);

// Gives `to`, a new copy, the original's owner, group, mode and extended
// attributes; what the file system of `to` cannot keep is skipped when the
// copy has it anyway (a FAT drive gives every file one owner). Returns
// the reason it cannot ("cannot keep its group (...)"), or empty.
QString copy_attributes(int from, int to, const struct stat &info);

// True for the errors a file system gives for what it does not keep at
// all (owners on FAT, hard links on exFAT, attributes on some shares).
bool not_kept_here(int error);

// Free bytes in the file system of the open folder `folder`;
// std::nullopt when unknown.
std::optional<std::uint64_t> free_space(int folder);

} // namespace clipvane
