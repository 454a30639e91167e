#include "fix/side_files.h"

#include "base/system_text.h"
#include "fix/file_identity.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace clipvane {

namespace {

const char temporary_suffix[] = ".clipvane-tmp";
const char backup_suffix[] = ".clipvane-orig";
// The longest name a folder entry may have on the file systems we write
// to (ext4, XFS, APFS, exFAT and FAT count 255 bytes or UTF-16 units).
constexpr std::size_t name_max = 255;

// `name` in the folder of `path`.
std::string beside(const std::string &path, const std::string &name)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

// `prefix` + `name` + `suffix` when that fits a folder entry; otherwise
// the name's start, cut at a character boundary, "~" and 16 hex digits
// of a hash of the whole name, so that two long names stay apart.
std::string fitted_name(const std::string &prefix, const std::string &name, const std::string &suffix)
{
    if (prefix.size() + name.size() + suffix.size() <= name_max)
        return prefix + name + suffix;
    const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(name), QCryptographicHash::Sha256)
                                .toHex()
                                .left(16);
    std::size_t keep = name_max - prefix.size() - suffix.size() - 1 - std::size_t(hash.size());
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep; // not inside a UTF-8 character
    return prefix + name.substr(0, keep) + '~' + hash.toStdString() + suffix;
}

std::string backup_suffix_for(int n)
{
    return n == 1 ? std::string(backup_suffix) : std::string(backup_suffix) + '-' + std::to_string(n);
}

} // namespace

std::string temporary_path(const std::string &path)
{
    return beside(path, fitted_name(".", name_of(path), temporary_suffix));
}

std::string backup_temporary_path(const std::string &path)
{
    return beside(path, fitted_name(".", name_of(path), std::string(backup_suffix) + temporary_suffix));
}

std::string backup_path(const std::string &path, int n)
{
    return beside(path, fitted_name({}, name_of(path), backup_suffix_for(n)));
}

void remove_leftovers(const std::string &folder)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const std::string suffix = temporary_suffix;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > suffix.size() + 1 && name[0] == '.'
            && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            remove_unless_held(::dirfd(dir), name.c_str());
    }
    ::closedir(dir);
}

bool remove_unless_held(int dir, const char *name)
{
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP) // a link under our name is nobody's copy
            ::unlinkat(dir, name, 0);
        return true;
    }
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held) {
        // Only the file locked here: another write may have replaced it.
        struct stat locked {}, named {};
        if (::fstat(fd, &locked) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0
            && same_inode(locked, named))
            ::unlinkat(dir, name, 0);
    }
    ::close(fd);
    return !held;
}

bool names(const std::string &path, const struct stat &file)
{
    struct stat named {};
    return ::lstat(path.c_str(), &named) == 0 && same_inode(named, file);
}

void drop_unfinished_backups(const std::string &path, const struct stat &info)
{
    auto links = info.st_nlink;
    for (int n = 1; n <= 9999 && links > 1; ++n) {
        const std::string candidate = backup_path(path, n);
        struct stat other {};
        if (::lstat(candidate.c_str(), &other) == 0 && same_inode(other, info) && ::unlink(candidate.c_str()) == 0)
            --links;
    }
}

} // namespace clipvane
