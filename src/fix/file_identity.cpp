#include "fix/file_identity.h"

#include "base/folder_listing.h"
#include "base/system_text.h"
#include "base/unique_fd.h"
#include "base/video_names.h"
#include "engine/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace clipvane {

bool same_identity(const file_identity &a, const file_identity &b)
{
    return a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<file_identity> identify(const std::string &path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return file_stat_of(info);
}

std::map<std::string, file_identity> identify_folder(const std::string &folder, bool subfolders, bool cross_mounts)
{
    const unique_fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return {};
    return identify_folder(root.get(), folder, subfolders, cross_mounts);
}

std::map<std::string, file_identity> identify_folder(int folder, const std::string &folder_path, bool subfolders,
                                                     bool cross_mounts)
{
    std::map<std::string, file_identity> identities;
    if (subfolders) {
        walk_options options;
        options.subfolders = true;
        options.cross_mounts = cross_mounts;
        options.quiet = true;
        try {
            for (const std::string &name : list_video_files(folder, folder_path, options).files)
                if (const std::optional<file_identity> identity = file_stat_at(folder, name))
                    identities.emplace(name, *identity);
        } catch (const std::exception &) {
            // Unlistable: no identities, so no write; the scan says why.
        }
        return identities;
    }
    list_folder(folder, [folder, &identities](const std::string &name, unsigned char) {
        if (!is_video_name(name))
            return;
        if (const std::optional<file_identity> identity = file_stat_at(folder, name))
            identities.emplace(name, *identity);
    });
    return identities;
}

bool shown_name_is_ambiguous(const std::map<std::string, file_identity> &identities, const QString &shown)
{
    if (!shown.contains(QChar::ReplacementCharacter))
        return false;
    int alike = 0;
    for (const auto &entry : identities)
        alike += display_path(entry.first) == shown;
    return alike > 1;
}

QString ambiguous_name_reason()
{
    return QStringLiteral("its name looks the same as another file's that is not valid UTF-8");
}

} // namespace clipvane
