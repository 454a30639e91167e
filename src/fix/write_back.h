#pragma once

// The write transaction: a title and a comment written into a copy of
// the video, proven, then swapped for the original, with a backup.

#include "base/cancel_token.h"
#include "fix/file_identity.h"
#include "fix/side_files.h"
#include "fix/tag_values.h"
#include "fix/verification.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace clipvane {

// Paths are bytes as the system gives them.

// The longest title or comment written, in UTF-8 bytes.
inline constexpr std::int64_t max_value_bytes = std::int64_t(1) << 20;

struct write_settings {
    std::string reader_program; // path of clipvane-reader
    std::string writer_program; // path of clipvane-writer
    std::string check_program;  // path of clipvane-check
    // Path of clipvane-launch, which runs mkvtoolnix for an MKV; empty:
    // found where our programs are (base/helper_programs.h).
    std::string launch_program;
    bool keep_backup = true;    // keep the original as <name>.clipvane-orig
    // The media check, which reads the whole file, gets this long without
    // progress; the writer (and more for a large file) and each read
    // through the reader get theirs in all. Each is wall-clock time, long
    // enough that a busy machine never makes a healthy program miss it.
    std::chrono::milliseconds timeout{std::chrono::minutes(2)};
    std::chrono::milliseconds writer_timeout{std::chrono::minutes(2)};
    std::chrono::milliseconds reader_timeout{std::chrono::minutes(2)};
    // Swaps two names in the open folder `folder` in one step (renameat2
    // with RENAME_EXCHANGE): 0, or -1 and errno. Empty: the system's.
    // Tests stand in a file system that only says it swapped.
    std::function<int(int folder, const std::string &a, const std::string &b)> exchange;
};

struct write_result {
    bool written = false;
    QString reason;          // why not, when not written
    std::string backup_path; // the kept original, when one was kept
};

// Why a file with `others` names besides its own (hard links) is not
// written: a write puts a new file under its name, and the other names
// would keep the old one.
QString other_names_reason(std::uint64_t others);

// Writes `values` into the video `name` (MP4, MOV or MKV by its name) in
// `folder` without ever changing the original in place: a copy beside it
// is edited by the writer program, then proven: read back through the
// reader (the new values, every other field of every stream as before)
// and compared by the media check (every stream, every packet, seeking,
// and for MP4 and MOV every offset in the index), flushed to disk and
// renamed over the original; the copy keeps the original's owner, group,
// mode and extended attributes, as far as the file system keeps them.
// The original stays as backup_path(name, n) for the first free n (a
// hard link, or a copy where the file system has none) unless backups
// are off. On Linux a read lease on the original, from before the copy to
// after the swap, refuses the file when another program has it open for
// writing and stops the write when one opens it. Refused with a reason,
// and the original untouched with nothing left behind, when the file
// changed since `scanned`, is a symbolic link or has other hard links,
// is a fragmented MP4, its name is not valid UTF-8, a value is over
// max_value_bytes, space is short, or any step fails. With `cancel`
// cancelled, a step at work is stopped and the write is rolled back
// ("cancelled"), unless the copy is already in place.
// Every step works relative to the folder's handle, never by path: the
// programs it runs start in that folder and are given bare names, and
// the copy is removed there however the write ends. A folder no longer
// at its path (moved or renamed, or another put in its place) refuses
// the write, before the copy and at the last look before the swap: "its
// folder was moved or renamed while it was being written".
write_result write_tags(const held_folder &folder, const std::string &name, const tag_values &values,
                        const file_identity &scanned, const write_settings &settings,
                        const cancel_token *cancel = nullptr);

// The writer's part of a write, for the MKV `name` in `folder` (a copy the
// write made), in place: mkvextract takes its tags out and the writer
// sets the comment in them (and for a title drops a TITLE tag),
// mkvpropedit writes the title and the tags, the writer puts the front
// seek index back and flushes it to disk. The
// writer runs no program: the mkvtoolnix ones are started here, each
// through clipvane-launch in a sandbox of its own, in `folder` with the
// bare name; the tags and options pass through helper files
// (base/helper_files.h). Empty when written, or the reason as write_tags
// gives it ("the writer failed: mkvpropedit could not write it: ...").
QString write_mkv_copy(int folder, const std::string &name, const tag_values &values, const write_settings &settings,
                       const cancel_token *cancel = nullptr);

// The same for the video at `path`, its folder opened once.
write_result write_tags(const std::string &path, const tag_values &values,
                        const file_identity &scanned, const write_settings &settings,
                        const cancel_token *cancel = nullptr);

} // namespace clipvane
