#pragma once

// The files a write makes beside the video: its temporary copy and the
// backup of the original, their names, and sweeping up after a write
// that was killed.

#include <QString>

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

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
// each thing it removed or left for the user. A hidden copy (or part of a
// backup) that no live write holds is removed when its file is there,
// and named with its size. A name left free beside a copy is never
// filled: a swap of ours never leaves it free, so the user renamed or
// removed the file; the copy stays, named with the file's newest backup.
// Nothing of a live write (its copy, its backup, the original it holds
// under its copy's name) is touched.
std::vector<QString> remove_leftovers(const held_folder &folder);
// The same for the folder at `path`, opened once.
std::vector<QString> remove_leftovers(const std::string &folder);

// The lines remove_leftovers would give, touching nothing: what a scan
// says ("found a copy left by an interrupted write: …; it is removed at
// the next write").
std::vector<QString> find_cut_short_writes(const held_folder &folder);
std::vector<QString> find_cut_short_writes(const std::string &folder);

// An entry under a backup name of a file: backup_path(file, number).
struct backup_name {
    int number = 0;
    std::string name; // in the folder
    struct stat info {}; // not following a link
};

// Every entry under a backup name of the file `file` in `folder`, whatever
// it is, by number; none is missed for a gap in the numbers.
std::vector<backup_name> backup_names(int folder, const std::string &file);

// The backups of `file` in `folder`, by number, the newest last: the
// regular files under its backup names that are not another name of the
// file itself (a write killed between keeping its backup and its swap
// leaves one).
std::vector<backup_name> backups_in(int folder, const std::string &file);
// The same for each of `files` in `folder`, from one listing of it.
std::vector<std::vector<backup_name>> backups_in(int folder, const std::vector<std::string> &files);

// The newest backup of the file `name` in `folder` (the highest number
// of backups_in: the writes' own order, whatever the times say): its name
// in the folder, or empty when it has none.
std::string newest_backup(int folder, const std::string &name);
// The same for the file at `path`: the backup's path.
std::string newest_backup(const std::string &path);

struct restore_result {
    std::string backup; // the backup put back (as the file was named); empty when none was
    QString reason;     // why not, when not
};

// Puts the newest backup of the file `name` in `folder` back under its
// name: the backup's name goes, its bytes are the file again; put back
// only when the name then holds the backup and the backup's name is gone.
// A file there is replaced only with `replace_current`; otherwise a taken
// name refuses.
restore_result restore_newest_backup(int folder, const std::string &name, bool replace_current);
// The same for the file at `path`.
restore_result restore_newest_backup(const std::string &path, bool replace_current);

// Removes `name` in `dir` (a descriptor, or AT_FDCWD), a temporary copy,
// unless a live write holds it: a write keeps its copy locked until it
// ends, and the lock goes with the process however it ends. Returns
// false when a live write holds it.
bool remove_unless_held(int dir, const char *name);
// True while a live write holds `name` in `dir` (its copy, or the original
// it swapped out under its copy's name).
bool is_held(int dir, const std::string &name);

// True while `name` in `folder` (a descriptor, or AT_FDCWD) names the
// file `file` (not following a link).
bool names(int folder, const std::string &name, const struct stat &file);
// True while `path` names the file `file` (not following a link).
bool names(const std::string &path, const struct stat &file);

// How many of the backup names of the file `name` in `folder` are second
// names of `info`, the file itself: left by a write killed between
// keeping the backup and putting its copy in place.
std::uint64_t unfinished_backups(int folder, const std::string &name, const struct stat &info);
// Removes those names. Only for a write that holds its copy's lock: a
// live write of the file holds its own, and its backup is such a name.
void drop_unfinished_backups(int folder, const std::string &name, const struct stat &info);

} // namespace clipvane
