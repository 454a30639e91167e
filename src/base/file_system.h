#pragma once

// File system calls as the program needs them: renaming without
// replacing, opening beneath a folder without following links, where an
// open folder is now, and the open-file limit.

#include <string>

namespace clipvane {

// True for the errors a system gives for a call or flag it does not have
// (an old kernel, a file system that cannot do it).
bool is_refusal(int error);

// Renames `from` to `to`, both in `folder` (a descriptor, or AT_FDCWD),
// never replacing an entry named `to`: -1 with errno EEXIST then. Where
// the system cannot rename without replacing, -1 with a refusal errno.
int rename_no_replace(int folder, const std::string &from, const std::string &to);

// True when `relative` is a path of one or more names separated by single
// "/", none of them empty, "." or "..": a name beneath a folder.
bool is_plain_relative(const std::string &relative);

// Opens `relative` beneath the open folder `root` with `flags` (O_CLOEXEC
// is added), following no link in any part, the last one included:
// openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS where the kernel has
// it, else one part at a time with O_NOFOLLOW. Returns the descriptor, or
// -1 with errno: ELOOP when a part is a link, EINVAL when `relative` is
// not plain (is_plain_relative), the system's reason otherwise.
int open_beneath(int root, const std::string &relative, int flags);

// True while `path` (links followed) leads to the open folder `folder`,
// by device and inode: false once the folder was moved, renamed or
// removed, or another took its name.
bool still_at(int folder, const std::string &path);

// Where the open folder `folder` is now, as an absolute path that leads
// to it (checked as still_at does); empty when that cannot be told (it
// was removed, or the system does not say).
std::string current_path_of(int folder);

// Raises the soft limit on open files to the hard one, where it is lower:
// walking a tree holds a descriptor for each level, and a deep one needs
// more than the 1024 many systems start a program with.
void raise_open_file_limit();

} // namespace clipvane
