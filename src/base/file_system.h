#pragma once

#include <string>

namespace clipvane {

// True for the errors a system gives for a call or flag it does not have
// (an old kernel, a file system that cannot do it).
bool is_refusal(int error);

// Renames `from` to `to`, both in `folder` (a descriptor, or AT_FDCWD),
// never replacing an entry named `to`: -1 with errno EEXIST then. Where
// the system cannot rename without replacing, -1 with a refusal errno.
int rename_no_replace(int folder, const std::string &from, const std::string &to);

} // namespace clipvane
