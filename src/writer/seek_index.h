#pragma once

// Putting a Matroska file's full seek index back at its start after
// mkvpropedit moved it.

#include <string>

namespace clipvane {

// A Matroska file's seek index (SeekHead) says where its tags, cues and
// tracks are. Muxers reserve only a little room for it at the start of the
// file; when new tags land beyond 16 MiB, their position no longer fits
// there, and mkvpropedit leaves at the start a one-entry index that points
// to a full index at the end of the file. The media library does not
// follow that link in a large file, so it never sees the new tags.
//
// Puts the full index back at the start of `path` (in place) when it fits
// in the room the file has there (the old index and the void after it),
// padding the rest with a void element. Returns true when it did; false,
// with the file unchanged, when the start holds no such link, the index
// does not fit, or the file is not laid out as expected. Throws
// std::runtime_error when the file cannot be read or written.
bool restore_front_seek_index(const std::string &path);

} // namespace clipvane
