#pragma once

// Whether a Matroska file keeps a TITLE tag among its global tags, beside
// the segment's title: a title written into such a file must take the
// tags out too (mkvextract), and one written into any other file need
// not. Read from the element headers of the segment's top level and the
// Tags elements alone; every size comes from an untrusted file and is
// checked.

namespace clipvane {

// True when the Matroska file open on `fd` has a global tag named TITLE.
// False for any other file, or one whose elements cannot be followed.
// Throws std::runtime_error when it cannot be read.
bool has_global_title_tag(int fd);

} // namespace clipvane
