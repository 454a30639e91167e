#pragma once

#include "media/metadata_record.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace clipvane {

using metadata_list = std::vector<metadata_record>;

// How the library is asked to parse a file. `fast` gives the same five
// values as the library's own defaults at a fraction of the cost; the
// defaults stay available so that tests can prove it.
enum class parse_options { fast, library_defaults };

// The whole part of a number as the library reports it ("1000",
// "1234.567" -> 1234); std::nullopt when the text is not a number.
std::optional<std::int64_t> whole_part(const QString &text);

// True when the name, in lower case, ends in .mp4, .mov or .mkv.
bool is_video_name(const QString &name);

// Reads one file's first General stream. std::nullopt when the library
// reports no General stream or cannot open the path at all. Throws
// std::runtime_error when a value cannot be read as a whole number.
std::optional<metadata_record> extract_metadata(const QString &filepath,
                                                parse_options options = parse_options::fast);

// Lists `folder_path` (not recursively, hidden entries included, in the
// order the file system gives them), reads every entry with a video name
// and returns the records in that order. Entries the library cannot open
// (a sub-folder, an unreadable file) are left out with one line on
// standard error. `jobs` > 1 reads that many files at once; the order of
// the result does not change. Throws std::runtime_error when the folder
// cannot be listed or a value cannot be read; no partial list is returned.
// `progress`, when given, is called after each file with the number of
// files read so far and the number to read; with jobs > 1 it is called
// from the reading threads, one call at a time.
using scan_progress = std::function<void(std::size_t done, std::size_t total)>;
metadata_list scan_folder(const QString &folder_path, int jobs = 1,
                          parse_options options = parse_options::fast,
                          const scan_progress &progress = {});

// Makes sure the C library converts file names as UTF-8, whatever locale
// the program was started under (the library hands paths to the C
// library's multibyte conversion). Called by the two functions above.
void use_utf8_file_names();

} // namespace clipvane
