#include "jobs/backups.h"

#include "base/system_text.h"
#include "base/unique_fd.h"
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

std::vector<backup_file> backups_of(const std::string &path)
{
    std::vector<backup_file> found;
    const unique_fd folder = open_folder(path);
    if (!folder)
        return found;
    for (const backup_name &backup : backups_in(folder.get(), name_of(path)))
        found.push_back({join_path(folder_of(path), backup.name), std::int64_t(backup.info.st_size),
                         backup.info.st_nlink == 1, std::uint64_t(backup.info.st_dev),
                         std::uint64_t(backup.info.st_ino)});
    return found;
}

bool has_backup(const std::string &path)
{
    const unique_fd folder = open_folder(path);
    return folder && !backups_in(folder.get(), name_of(path)).empty();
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
            const int error = fd ? 0 : errno;
            folder = folders.emplace(folder_of(backup.path), opened{std::move(fd), error}).first;
        }
        const std::string name = name_of(backup.path);
        struct stat info {};
        const int dir = folder->second.fd.get();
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
