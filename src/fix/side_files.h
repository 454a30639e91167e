#pragma once

// The files a write makes beside the video: its temporary copy and the
// backup of the original, their names, and sweeping up after a write
// that was killed.

#include <QString>

#include <string>
#include <vector>

struct stat;

namespace clipvane {

// The temporary copy a write of `path` edits: ".<name>.clipvane-tmp"
// beside it, a name that never ends in a video extension. A name too long
// for that keeps its start and gets "~" and a hash of the whole name.
std::string temporary_path(const std::string &path);

// The n-th (from 1) name a backup of `path` may take:
// "<name>.clipvane-orig", then "-2", "-3", ...; shortened like
// temporary_path's when the name would not fit.
std::string backup_path(const std::string &path, int n);

// Where a backup that must be a copy is made before it takes its name:
// hidden, ending like temporary_path's, so that a killed write's part of
// a backup is swept up like its copy.
std::string backup_temporary_path(const std::string &path);

// A folder held open: the steps of a write work relative to `fd` (a
// descriptor the caller keeps), never by path; `path` names it in
// messages, and tells when it was moved (still_at in base/file_system.h).
struct held_folder {
    int fd = -1;
    std::string path;
};

// Tidies `folder` after writes that were killed, and returns a line for
// each file it put back or left for the user. A temporary copy whose
// file is there is removed (unless a live write holds it). Where a
// file's name is missing and its temporary copy is beside it (a swap cut
// short), the newest backup goes back under the name and the copy is
// removed; with no backup, nothing is touched and the line names the copy.
std::vector<QString> remove_leftovers(const held_folder &folder);
// The same for the folder at `path`, opened once.
std::vector<QString> remove_leftovers(const std::string &folder);

// The lines remove_leftovers would give for names left missing in
// `folder`, touching nothing: what a scan says.
std::vector<QString> find_cut_short_writes(const held_folder &folder);
std::vector<QString> find_cut_short_writes(const std::string &folder);

// The newest backup of the file `name` in `folder` (the backup name made
// last, by change time; of two made at once, the higher number): its
// name in the folder, or empty when it has none.
std::string newest_backup(int folder, const std::string &name);
// The same for the file at `path`: the backup's path.
std::string newest_backup(const std::string &path);

struct restore_result {
    std::string backup; // the backup put back (as the file was named); empty when none was
    QString reason;     // why not, when not
};

// Puts the newest backup of the file `name` in `folder` back under its
// name: the backup's name goes, its bytes are the file again. A file
// there is replaced only with `replace_current`; otherwise a taken name
// refuses.
restore_result restore_newest_backup(int folder, const std::string &name, bool replace_current);
// The same for the file at `path`.
restore_result restore_newest_backup(const std::string &path, bool replace_current);

// Removes `name` in `dir` (a descriptor, or AT_FDCWD), a temporary copy,
// unless a live write holds it: a write keeps its copy locked until it
// ends, and the lock goes with the process however it ends. Returns
// false when a live write holds it.
bool remove_unless_held(int dir, const char *name);

// True while `name` in `folder` (a descriptor, or AT_FDCWD) names the
// file `file` (not following a link).
bool names(int folder, const std::string &name, const struct stat &file);
// True while `path` names the file `file` (not following a link).
bool names(const std::string &path, const struct stat &file);

// Removes the backup names of the file `name` in `folder` that are second
// names of `info`, the file itself: left by a write killed between
// keeping the backup and putting its copy in place.
void drop_unfinished_backups(int folder, const std::string &name, const struct stat &info);

} // namespace clipvane
