#include "jobs/backups.h"

#include "base/system_text.h"
#include "fix/side_files.h"

#include <QString>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace clipvane {

std::vector<backup_file> backups_of(const std::string &path)
{
    std::vector<backup_file> found;
    for (int n = 1;; ++n) {
        const std::string name = backup_path(path, n);
        struct stat info {};
        if (::lstat(name.c_str(), &info) != 0)
            break;
        if (S_ISREG(info.st_mode))
            found.push_back({name, std::int64_t(info.st_size), info.st_nlink == 1});
    }
    return found;
}

bool has_backup(const std::string &path)
{
    for (int n = 1;; ++n) {
        struct stat info {};
        if (::lstat(backup_path(path, n).c_str(), &info) != 0)
            return false;
        if (S_ISREG(info.st_mode))
            return true;
    }
}

removal_result remove_backups(const std::vector<backup_file> &backups)
{
    removal_result result;
    for (const backup_file &backup : backups) {
        struct stat info {};
        int error = 0;
        if (::lstat(backup.path.c_str(), &info) != 0)
            error = errno;
        else if (!S_ISREG(info.st_mode) || std::int64_t(info.st_size) != backup.bytes)
            error = EEXIST;
        else if (::unlink(backup.path.c_str()) != 0)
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
