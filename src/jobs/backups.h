#pragma once

// The backups writes leave beside the files: finding them, and removing
// them ("Remove Backups…").

#include <cstdint>
#include <string>
#include <vector>

namespace clipvane {

// A backup of a written file: its path, size, and whether removing it
// frees its space (no other name links to its data).
struct backup_file {
    std::string path;
    std::int64_t bytes = 0;
    bool frees_space = true;
};

// The backups of `path`: the regular files under backup_path(path, 1),
// (…, 2) and on, up to the first name that is free (as a write picks
// its backup's name). Links and other entries under those names are not
// backups and are left out.
std::vector<backup_file> backups_of(const std::string &path);

// True when `path` has a backup (backups_of would find one); cheap enough
// to ask as a menu opens: usually one lstat.
bool has_backup(const std::string &path);

// What a removal came to: the backups removed, and one line for each
// that was not ("<path>: <reason>").
struct removal_result {
    std::vector<backup_file> removed;
    std::vector<std::string> failures;
};

// Removes each of `backups` that is still the regular file it was when
// found (same size; never a link or another entry put there since).
removal_result remove_backups(const std::vector<backup_file> &backups);

} // namespace clipvane
