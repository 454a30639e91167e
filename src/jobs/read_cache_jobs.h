#pragma once

// The read cache as the front ends use it: where it is kept, and
// forgetting every read in it.

#include <cstddef>
#include <string>

namespace clipvane {

// Where the window and clipvane-scan keep their reads
// ($XDG_CACHE_HOME/clipvane/reads.sqlite); empty when there is no home.
std::string remembered_reads_file();

// Forgets every read remembered in remembered_reads_file(): how many
// files' reads were forgotten (0 when there were none). Throws a
// std::runtime_error with the reason when the cache cannot be cleared.
std::size_t forget_remembered_reads();

} // namespace clipvane
