#pragma once

// The one way a folder is listed.

#include <functional>
#include <string>

namespace clipvane {

// Calls `each` with the name and kind (the listing's d_type: DT_REG,
// DT_DIR, DT_LNK, …, or DT_UNKNOWN where the file system does not say)
// of every entry of the open folder `folder` but "." and "..", in the
// order the listing gives them. The listing reads a handle of its own:
// readdir moves the offset of the descriptor it reads, and a folder's
// handle may be shared (with the readers, or by a caller's own reads).
// True when every entry was given; false with errno when the folder
// cannot be listed, or the listing failed part way (the entries before
// it were given).
bool list_folder(int folder, const std::function<void(const std::string &name, unsigned char type)> &each);

} // namespace clipvane
