/*
 * Finds, tests for and removes the backups of files, with each look made by name through an open
 * handle on the containing folder. The finding functions record each backup's size, device and
 * inode, and remove_backups compares these with what is there before it unlinks anything, so its
 * input should come from backups_of. Nothing here throws for a folder that cannot be opened:
 * finding reports no backups, while removing reports a failure line for each backup in it.
 */
#include "jobs/backups.h"

#include "base/system_text.h"
#include "base/unique_fd.h"
#include "fix/file_identity.h"
#include "fix/side_files.h"

#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace clipvane {

namespace {

unique_fd open_folder(const std::string &path)
{
    return unique_fd(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

std::vector<std::vector<backup_file>> backups_of(const std::vector<std::string> &paths)
{
    // One slot per path, in the caller's order; a path whose folder cannot be opened keeps an
    // empty list.
    std::vector<std::vector<backup_file>> found(paths.size());
    // The files by folder, each folder opened and listed once.
    std::map<std::string, std::vector<std::size_t>> by_folder;
    for (std::size_t i = 0; i < paths.size(); ++i)
        by_folder[folder_of(paths[i])].push_back(i);
    for (const auto &[folder_path, indexes] : by_folder) {
        const unique_fd folder = open_folder(paths[indexes.front()]);
        if (!folder)
            continue;
        std::vector<std::string> names;
        for (const std::size_t i : indexes)
            names.push_back(name_of(paths[i]));
        // backups[k] belongs to names[k], and so to paths[indexes[k]]. For a/x, b/y, a/z, folder a
        // has indexes 0 and 2, and its backups[1] goes to found[2].
        const std::vector<std::vector<backup_name>> backups = backups_in(folder.get(), names);
        for (std::size_t k = 0; k < indexes.size(); ++k)
            for (const backup_name &backup : backups[k])
                found[indexes[k]].push_back({join_path(folder_path, backup.name), std::int64_t(backup.info.st_size),
                                             backup.info.st_nlink == 1, std::uint64_t(backup.info.st_dev),
                                             std::uint64_t(backup.info.st_ino)});
    }
    return found;
}

std::vector<backup_file> backups_of(const std::string &path)
{
    // One path gives one slot even when its folder cannot be opened, so front() is valid.
    return std::move(backups_of(std::vector<std::string>{path}).front());
}

bool has_backup(const std::string &path)
{
    const unique_fd folder = open_folder(path);
    if (!folder)
        return false;
    // Usually the first backup name is one: two looks, and no listing.
    const std::string name = name_of(path);
    // A first backup name that is the file itself does not count, hence the inode comparison; if
    // the file is gone, the backup still counts. Anything else, such as only number 2 being left,
    // falls through to the listing.
    struct stat first {}, file {};
    if (::fstatat(folder.get(), backup_path(name, 1).c_str(), &first, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(first.st_mode)
        && !(::fstatat(folder.get(), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(first, file)))
        return true;
    return !backups_in(folder.get(), name).empty();
}

removal_result remove_backups(const std::vector<backup_file> &backups)
{
    removal_result result;
    // Each folder opened once: every look and removal goes through it.
    struct opened {
        unique_fd fd;
        int error = 0;
    };
    std::map<std::string, opened> folders;
    for (const backup_file &backup : backups) {
        auto folder = folders.find(folder_of(backup.path));
        if (folder == folders.end()) {
            unique_fd fd = open_folder(backup.path);
            // Kept with the folder, so later backups in it report the same reason without another
            // open.
            const int error = fd ? 0 : errno;
            folder = folders.emplace(folder_of(backup.path), opened{std::move(fd), error}).first;
        }
        const std::string name = name_of(backup.path);
        struct stat info {};
        const int dir = folder->second.fd.get();
        // The first error ends the chain, so unlinkat runs only after type, size, device and inode
        // all matched. EEXIST marks a mismatch here and gets its own wording below; a vanished
        // backup gets the system's reason.
        int error = folder->second.error;
        if (error == 0 && ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            error = errno;
        else if (error == 0
                 && (!S_ISREG(info.st_mode) || std::int64_t(info.st_size) != backup.bytes
                     || std::uint64_t(info.st_dev) != backup.device || std::uint64_t(info.st_ino) != backup.inode))
            error = EEXIST;
        else if (error == 0 && ::unlinkat(dir, name.c_str(), 0) != 0)
            error = errno;
        if (error == 0)
            result.removed.push_back(backup);
        else if (error == EEXIST)
            result.failures.push_back(display_path(backup.path).toStdString() + ": it changed since it was found");
        else
            result.failures.push_back(display_path(backup.path).toStdString() + ": " + system_reason(error).toStdString());
    }
    return result;
}

} // namespace clipvane
