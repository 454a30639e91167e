#pragma once

#include "media/media_scan.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace clipvane {

// Paths are bytes as the system gives them.

// The title and comment to write; an absent value leaves the file's own.
struct tag_values {
    std::optional<QString> title;
    std::optional<QString> comment;
};

// What a file looked like when it was scanned: a write is refused when
// either has changed since.
struct file_identity {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
};

struct write_settings {
    std::string reader_program; // path of clipvane-reader
    std::string writer_program; // path of clipvane-writer
    bool keep_backup = true;    // keep the original as <name>.clipvane-orig
    std::chrono::milliseconds timeout{std::chrono::minutes(2)}; // per child
};

struct write_result {
    bool written = false;
    QString reason;          // why not, when not written
    std::string backup_path; // the kept original, when one was kept
};

// clipvane-writer beside the running program or in the install layout;
// empty when it is nowhere to be found.
std::string find_writer_program();

// A value as the media library reports it: each line break (CR LF, LF or
// CR) shown as " / ".
QString library_form(const QString &value);

// The file's size and modification time, without following a link;
// std::nullopt when it cannot be read.
std::optional<file_identity> identify(const std::string &path);

// The size and modification time of every entry of `folder` with a video
// name, by name (bytes); taken before a scan reads the files, so that a
// later write can tell whether a file changed since.
std::map<std::string, file_identity> identify_folder(const std::string &folder);

// True when `shown`, a file name as shown (each byte that is not valid
// UTF-8 as U+FFFD), is the shown form of more than one of `identities`'
// names: no edit made on it can tell which file it meant.
bool shown_name_is_ambiguous(const std::map<std::string, file_identity> &identities, const QString &shown);
// Why a file with such a name is not written.
QString ambiguous_name_reason();

// The temporary copy a write of `path` edits: ".<name>.clipvane-tmp"
// beside it, a name that never ends in a video extension.
std::string temporary_path(const std::string &path);

// Removes the temporary copies a killed write left in `folder`.
void remove_leftovers(const std::string &folder);

// Writes `values` into the video at `path` (MP4, MOV or MKV by its name)
// without ever changing the original in place: a copy beside it is
// edited by the writer program, read back through the reader (the new
// values, every other field of every stream as before), flushed to disk
// and renamed over the original, which keeps its mode, owner, group and
// extended attributes. The original stays as "<name>.clipvane-orig"
// ("-2", "-3", ... when taken) unless backups are off. Refused with a
// reason, and the original untouched with nothing left behind, when the
// file changed since `scanned`, is a symbolic link or has other hard
// links, its name is not valid UTF-8, space is short, or any step fails.
// With `cancel` cancelled, a writer or reader at work is killed and the
// write is rolled back ("cancelled"), unless the copy is already in place.
write_result write_tags(const std::string &path, const tag_values &values,
                        const file_identity &scanned, const write_settings &settings,
                        const scan_cancel *cancel = nullptr);

} // namespace clipvane
