#pragma once

// Finding the video files a scan reads: the files directly in a folder,
// or in it and every folder beneath it.

#include "base/cancel_token.h"
#include "base/file_stat.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace clipvane {

// A regular file with a video name that gave no record, or a folder
// beneath the scanned one that could not be listed, and why: "cannot
// open it (<system reason>)", "used more than N s of processor time",
// "made no progress for N min", "the media library stopped on this file
// (signal N)", "the media library used more than N MiB of memory", "needs
// N GiB of memory to be read, more than the limit of N GiB", "not a
// video the media library recognises" (no container format: an empty,
// a text or a stray file) or "cannot list this folder (<system reason>)".
struct skipped_file {
    std::string path;
    QString reason;
};

// Where to look, and what to say.
struct walk_options {
    bool subfolders = false;   // also every folder beneath, depth first
    bool cross_mounts = false; // with subfolders: walk folders on other file systems too
    bool quiet = false;        // no line on standard error
    // Called after each folder listed, with the video files found so far.
    std::function<void(std::size_t found)> found;
    const cancel_token *cancel = nullptr;
};

struct walk_result {
    // Names beneath the folder with "/" between parts ("Day 1/take.mov";
    // a bare name for the folder's own files), each a regular file with a
    // video name after following a link: a folder's own files in listing
    // order, then its subfolders', each the same way, in listing order.
    std::vector<std::string> files;
    // By the same index: each file's own facts as the listing looked at
    // them, without following a link (a link's own for a file reached
    // through a link), and whether it was reached through one. A scan
    // keys its remembered reads by them, and a write tells by them
    // whether the file changed since.
    std::vector<file_stat> facts;
    std::vector<bool> linked;
    // Folders beneath that could not be listed, with why: a failure to
    // read, never a silent gap.
    std::vector<skipped_file> unlisted;
    // Entries not read and why, in walk order, as their "Left out" lines
    // say ("a link to a folder", "a FIFO, not a video file", ...).
    std::vector<skipped_file> left_out;
    bool cancelled = false;
};

// True for a folder a walk leaves out by its name: snapshots and the
// system's own (".snapshot", ".zfs", "@eaDir", ".Trash-*", "$RECYCLE.BIN",
// "System Volume Information").
bool is_system_folder_name(const std::string &name);

// Lists the open folder `folder` (`folder_path` names it in messages and
// results), hidden entries included, reading nothing. Entries with a
// video name that are not regular files are left out with one line
// "Left out <path>: <kind>, not a video file"; a name that is not valid
// UTF-8 gets one line too. With subfolders, every folder is opened
// beneath its parent's handle without following a link (never by path),
// and one line "Left out <path>: <why>" is written for each folder not
// walked: "a link to a folder", "a snapshot or system folder", "on
// another file system" (unless cross_mounts), or "the same folder as
// <path> (a loop)" (by device and inode); a folder beneath that cannot
// be listed gets "Cannot list folder <path>: <reason>" and is in
// `unlisted`. Throws std::runtime_error ("Cannot list folder <path>:
// <reason>") when `folder` itself cannot be listed.
walk_result list_video_files(int folder, const std::string &folder_path, const walk_options &options);

} // namespace clipvane
