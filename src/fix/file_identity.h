#pragma once

// What a file looked like when it was scanned, to tell later whether it
// changed since.

#include "base/file_stat.h"

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct stat;

namespace clipvane {

// A write is refused when its size or either time has changed since the
// scan (same_identity). The change time is what catches a program that
// rewrites a file and sets its modification time back. The file's names
// (hard links), as the listing saw them, are not part of what makes it
// the same file.
using file_identity = file_stat;

bool same_identity(const file_identity &a, const file_identity &b);
// The same inode.
bool same_inode(const struct stat &a, const struct stat &b);

// The file's size, modification and change time, without following a
// link; std::nullopt when it cannot be read.
std::optional<file_identity> identify(const std::string &path);

// True when `shown`, a file name as shown (each byte that is not valid
// UTF-8 as U+FFFD), is the shown form of more than one of `identities`'
// names: no edit made on it can tell which file it meant.
bool shown_name_is_ambiguous(const std::map<std::string, file_identity> &identities, const QString &shown);
// Why a file with such a name is not written.
QString ambiguous_name_reason();

} // namespace clipvane
