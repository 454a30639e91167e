#pragma once

// The files we read and write, told by their names' bytes alike by the
// scan, the reader and a write: ".mp4", ".mov" or ".mkv" at the end, in
// either case of ASCII letters.

#include <string>

namespace clipvane {

// The extension of a video's name in lower case ("mp4", "mov", "mkv");
// empty when `name` ends in none of them.
std::string video_extension(const std::string &name);

// True when `name` ends in a video's extension.
bool is_video_name(const std::string &name);

// True for an MKV's name; the others (MP4, MOV) are one container family
// to the writer.
bool is_matroska_name(const std::string &name);

} // namespace clipvane
