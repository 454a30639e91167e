#pragma once

// The scan: listing a folder (or a tree) and reading every video in it
// through reader processes, into records and the files skipped.

#include "base/cancel_token.h"
#include "base/system_text.h"
#include "base/unique_fd.h"
#include "engine/folder_walk.h"
#include "engine/metadata_record.h"
#include "engine/scan_settings.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace clipvane {

struct scan_result {
    metadata_list records;              // in listing order
    // Files in listing order; with subfolders, folders that could not be
    // listed first.
    std::vector<skipped_file> skipped;
    std::size_t video_files = 0;        // regular files with a video name
    bool cancelled = false;             // nothing else is meaningful then
    std::vector<std::string> names;     // each record's name beneath the folder, as bytes
    std::vector<skipped_file> left_out; // entries not read, as their "Left out" lines say
    std::string folder;                 // the folder scanned, as given
    // With scan_settings::identify: each regular file with a video name
    // (after following a link), by its name beneath the folder (bytes),
    // with its own facts (a link's own) as the listing took them, before
    // any was read.
    std::map<std::string, file_stat> identities;
};

// The whole part of a number as the library reports it ("1000",
// "1234.567" -> 1234); std::nullopt when the text is not a whole number
// from 0 to 2^63-1.
std::optional<std::int64_t> whole_part(const QString &text);

// Lists `folder_path` (bytes, used as given; hidden entries included; in
// the order the file system gives them), with every folder beneath when
// settings.subfolders (see list_video_files), and reads every regular file
// with a video name through reader processes. The folder is opened once
// and everything goes through that handle: a folder renamed, or swapped
// for another under its name, while it is scanned is still the one listed
// and read. Each skipped file gets one line "Skipped <path>: <reason>".
// A value that is not a whole number (negative, too large, not a number)
// is left absent with one line on standard error. With a cache file, a
// file whose read is remembered there is not read again (its row is the
// same); a cache that cannot be used costs one line on standard error.
// `progress`, when given, is called on the calling thread with the number
// of files done and the number to read: once with 0 as soon as the files
// to read are known, then after each file. With subfolders it is also
// called while the folders are listed, after each one, with the number
// of video files found so far and a total of 0.
// Throws std::runtime_error when the folder cannot be listed, a reader
// cannot be started, or the system runs out of file handles; no partial
// list is returned. With `cancel` cancelled, every reader is killed at
// once and the result says `cancelled`.
using scan_progress = std::function<void(std::size_t done, std::size_t total)>;
scan_result scan_folder(const std::string &folder_path, const scan_settings &settings,
                        const scan_progress &progress = {}, const cancel_token *cancel = nullptr);
// The same for the open folder `folder`, named `folder_path` in messages
// and the result.
scan_result scan_folder(int folder, const std::string &folder_path, const scan_settings &settings,
                        const scan_progress &progress = {}, const cancel_token *cancel = nullptr);

// Opens the folder a scan reads, as scan_folder does; throws
// std::runtime_error ("Cannot list folder <path>: <reason>") when it
// cannot.
unique_fd open_scan_folder(const std::string &folder_path);

} // namespace clipvane
