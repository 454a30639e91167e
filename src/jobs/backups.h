#pragma once

// The backups writes leave beside the files: finding them, and removing
// them ("Remove Backups…").

#include <cstdint>
#include <string>
#include <vector>

namespace clipvane {

// A backup of a written file: its path, size, whether removing it frees
// its space (no other name links to its data), and the file found there.
struct backup_file {
    std::string path;
    std::int64_t bytes = 0;
    bool frees_space = true;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The backups of `path`, oldest first (by their numbers, the writes'
// order): the regular files under any backup_path(path, n), gaps in the
// numbers notwithstanding, found through its folder opened once. Links
// and other entries under those names, and names that are the file
// itself, are not backups and are left out.
std::vector<backup_file> backups_of(const std::string &path);
// The same for each of `paths`, each folder listed once.
std::vector<std::vector<backup_file>> backups_of(const std::vector<std::string> &paths);

// True when `path` has a backup (backups_of would find one); cheap enough
// to ask as a menu opens: usually two looks, else one listing of its
// folder.
bool has_backup(const std::string &path);

// What a removal came to: the backups removed, and one line for each
// that was not ("<path>: <reason>").
struct removal_result {
    std::vector<backup_file> removed;
    std::vector<std::string> failures;
};

// Removes each of `backups` that is still the regular file it was when
// found (same inode and size; never a link or another entry put there
// since), through its folder opened once.
removal_result remove_backups(const std::vector<backup_file> &backups);

} // namespace clipvane
