#include "fix/file_identity.h"

#include "base/system_text.h"
#include "base/unique_fd.h"
#include "engine/folder_walk.h"
#include "engine/media_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace clipvane {

namespace {

std::int64_t nanoseconds(const struct timespec &t)
{
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

file_identity identity_of(const struct stat &info)
{
#ifdef __APPLE__
    return {std::int64_t(info.st_size), nanoseconds(info.st_mtimespec), nanoseconds(info.st_ctimespec),
            std::uint64_t(info.st_nlink)};
#else
    return {std::int64_t(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim),
            std::uint64_t(info.st_nlink)};
#endif
}

bool same_identity(const file_identity &a, const file_identity &b)
{
    return a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The same file, unchanged: same inode, size, modification and change time.
bool same_file(const struct stat &a, const struct stat &b)
{
    return same_inode(a, b) && same_identity(identity_of(a), identity_of(b));
}

std::optional<file_identity> identify(const std::string &path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return identity_of(info);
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
            for (const std::string &name : list_video_files(folder, folder_path, options).files) {
                struct stat info {};
                if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
                    identities.emplace(name, identity_of(info));
            }
        } catch (const std::exception &) {
            // Unlistable: no identities, so no write; the scan says why.
        }
        return identities;
    }
    // A handle of its own for the listing: readdir moves the offset of
    // the descriptor it reads.
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!dir) {
        if (listing >= 0)
            ::close(listing);
        return identities;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat info {};
        if (is_video_name(display_path(name)) && ::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            identities.emplace(name, identity_of(info));
    }
    ::closedir(dir);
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
