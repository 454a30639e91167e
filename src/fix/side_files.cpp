#include "fix/side_files.h"

#include "base/file_system.h"
#include "base/folder_listing.h"
#include "base/system_text.h"
#include "base/unique_fd.h"
#include "fix/file_identity.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <map>

#include <cerrno>
#include <cstdlib>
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

namespace {

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The names in the open folder `folder`; empty when it cannot be listed.
std::vector<std::string> entries_of(int folder)
{
    std::vector<std::string> names;
    list_folder(folder, [&names](const std::string &name, unsigned char) { names.push_back(name); });
    return names;
}

// The file name whose temporary copy is named `copy`, among `names`
// (the folder's); empty when none is there. A name too long to be read
// back from its copy's is found by trying each of the folder's.
std::string file_of_copy(const std::string &copy, const std::vector<std::string> &names)
{
    const std::string suffix = temporary_suffix;
    const std::string plain = copy.substr(1, copy.size() - 1 - suffix.size());
    if (fitted_name(".", plain, suffix) == copy)
        return plain;
    for (const std::string &name : names)
        if (fitted_name(".", name, suffix) == copy)
            return name;
    return {};
}

// Sweeps `folder` (see remove_leftovers); with `repair` false, only says
// what it would remove.
std::vector<QString> sweep(const held_folder &folder, bool repair)
{
    std::vector<QString> lines;
    const int dir = folder.fd;
    const std::vector<std::string> names = entries_of(dir);
    const std::string suffix = temporary_suffix;
    for (const std::string &copy : names) {
        if (copy.size() <= suffix.size() + 1 || copy[0] != '.' || !ends_with(copy, suffix))
            continue;
        struct stat copy_info {};
        if (::fstatat(dir, copy.c_str(), &copy_info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(copy_info.st_mode)) {
            if (repair) // a link under our name is nobody's copy
                ::unlinkat(dir, copy.c_str(), 0);
            continue;
        }
        if (!S_ISREG(copy_info.st_mode) || is_held(dir, copy))
            continue; // not ours, or a live write's: it ends the way it ends
        const QString copy_shown = display_path(join_path(folder.path, copy));
        const QString size = size_text(std::int64_t(copy_info.st_size));
        const std::string file = file_of_copy(copy, names);
        struct stat info {};
        // A part of a backup, or a copy whose file is there: what a killed
        // write left, and nothing else has.
        if (ends_with(copy, std::string(backup_suffix) + temporary_suffix)
            || (!file.empty() && ::fstatat(dir, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)) {
            if (!repair)
                lines.push_back(QStringLiteral("found a copy left by an interrupted write: %1, %2; it is removed at "
                                               "the next write")
                                    .arg(copy_shown, size));
            else if (remove_unless_held(dir, copy.c_str()) && !clipvane::names(dir, copy, copy_info))
                lines.push_back(
                    QStringLiteral("removed a copy left by an interrupted write: %1, %2").arg(copy_shown, size));
            continue;
        }
        if (file.empty()) {
            lines.push_back(QStringLiteral("A write was cut short and left %1, %2; the name of its file is not "
                                           "known, so it is left as it is.")
                                .arg(copy_shown, size));
            continue;
        }
        // The file's name is free: renamed or removed by the user, as far
        // as anything here can tell. A swap of ours never leaves it free
        // (the write that swaps puts a whole file back itself), so nothing
        // takes the name, and the copy, which may be the only written
        // version, stays.
        const std::string backup = newest_backup(dir, file);
        const QString path_shown = display_path(join_path(folder.path, file));
        lines.push_back(QStringLiteral("%1 is missing; a copy left by an interrupted write of it is beside it: %2, "
                                       "%3. Nothing is put back or removed; %4")
                            .arg(path_shown, copy_shown, size,
                                 backup.empty() ? QStringLiteral("it has no backup.")
                                                : QStringLiteral("its newest backup is %1.")
                                                      .arg(display_path(join_path(folder.path, backup)))));
    }
    return lines;
}

// Sweeps the folder at `path`, opened once; nothing when it cannot be.
std::vector<QString> sweep(const std::string &path, bool repair)
{
    const unique_fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return {};
    return sweep(held_folder{dir.get(), path}, repair);
}

// The number n for which `name` is backup_path(file, n), or 0.
int backup_number(const std::string &name, const std::string &file)
{
    // "<name>.clipvane-orig" is the first, "<name>.clipvane-orig-<n>" the n-th.
    const std::string suffix = backup_suffix;
    const std::size_t at = name.rfind(suffix);
    if (at == std::string::npos)
        return 0;
    const std::string rest = name.substr(at + suffix.size());
    int n = 1;
    if (!rest.empty()) {
        if (rest.size() < 2 || rest.size() > 10 || rest[0] != '-' || rest[1] == '0'
            || rest.find_first_not_of("0123456789", 1) != std::string::npos)
            return 0;
        n = int(std::strtol(rest.c_str() + 1, nullptr, 10));
    }
    return n >= 1 && backup_path(file, n) == name ? n : 0;
}

} // namespace

std::vector<QString> remove_leftovers(const held_folder &folder)
{
    return sweep(folder, true);
}

std::vector<QString> remove_leftovers(const std::string &folder)
{
    return sweep(folder, true);
}

std::vector<QString> find_cut_short_writes(const held_folder &folder)
{
    return sweep(folder, false);
}

std::vector<QString> find_cut_short_writes(const std::string &folder)
{
    return sweep(folder, false);
}

namespace {

// The entries under the backup names of each of `files` in `folder`, by
// number, from one listing of the folder.
std::vector<std::vector<backup_name>> backup_names_of(int folder, const std::vector<std::string> &files)
{
    std::vector<std::vector<backup_name>> found(files.size());
    const std::string suffix = backup_suffix;
    // A backup's name is its file's and the suffix, unless that would be
    // too long: those few files are tried one by one.
    std::map<std::string, std::size_t> plain;
    std::vector<std::size_t> long_names;
    for (std::size_t i = 0; i < files.size(); ++i) {
        plain.emplace(files[i], i);
        if (backup_path(files[i], 1) != files[i] + suffix)
            long_names.push_back(i);
    }
    list_folder(folder, [&](const std::string &name, unsigned char) {
        const std::size_t at = name.rfind(suffix);
        if (at == std::string::npos)
            return;
        const auto add = [&](std::size_t i) {
            backup_name entry;
            entry.number = backup_number(name, files[i]);
            if (entry.number == 0 || ::fstatat(folder, name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0)
                return false;
            entry.name = name;
            found[i].push_back(std::move(entry));
            return true;
        };
        if (const auto file = plain.find(name.substr(0, at)); file != plain.end() && add(file->second))
            return;
        for (const std::size_t i : long_names)
            if (add(i))
                return;
    });
    for (std::vector<backup_name> &names : found)
        std::sort(names.begin(), names.end(),
                  [](const backup_name &a, const backup_name &b) { return a.number < b.number; });
    return found;
}

} // namespace

std::vector<backup_name> backup_names(int folder, const std::string &file)
{
    return std::move(backup_names_of(folder, {file}).front());
}

std::vector<std::vector<backup_name>> backups_in(int folder, const std::vector<std::string> &files)
{
    std::vector<std::vector<backup_name>> found = backup_names_of(folder, files);
    for (std::size_t i = 0; i < files.size(); ++i) {
        struct stat current {};
        const bool there = ::fstatat(folder, files[i].c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0;
        found[i].erase(std::remove_if(found[i].begin(), found[i].end(),
                                      [&](const backup_name &b) {
                                          return !S_ISREG(b.info.st_mode) || (there && same_inode(b.info, current));
                                      }),
                       found[i].end());
    }
    return found;
}

std::vector<backup_name> backups_in(int folder, const std::string &file)
{
    return std::move(backups_in(folder, std::vector<std::string>{file}).front());
}

std::string newest_backup(int folder, const std::string &file)
{
    const std::vector<backup_name> found = backups_in(folder, file);
    return found.empty() ? std::string() : found.back().name;
}

std::string newest_backup(const std::string &path)
{
    const unique_fd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return {};
    const std::string name = newest_backup(dir.get(), name_of(path));
    return name.empty() ? name : join_path(folder_of(path), name);
}

restore_result restore_newest_backup(int folder, const std::string &name, bool replace_current)
{
    restore_result result;
    const std::vector<backup_name> found = backups_in(folder, name);
    if (found.empty()) {
        result.reason = QStringLiteral("it has no backup");
        return result;
    }
    const backup_name &newest = found.back();
    const std::string &backup = newest.name;
    int moved = replace_current ? ::renameat(folder, backup.c_str(), folder, name.c_str())
                                : rename_no_replace(folder, backup, name);
    if (moved != 0 && !replace_current && is_refusal(errno)) {
        // Where the system cannot refuse to replace, a look first.
        struct stat taken {};
        if (::fstatat(folder, name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
            errno = EEXIST;
        else
            moved = ::renameat(folder, backup.c_str(), folder, name.c_str());
    }
    if (moved != 0) {
        result.reason = errno == EEXIST ? QStringLiteral("a file has taken its name")
                                        : QStringLiteral("cannot rename the backup (%1)").arg(system_reason(errno));
        return result;
    }
    // Put back only when the name now holds the backup and the backup's
    // name is gone: a rename between two names of one file does nothing.
    if (!names(folder, name, newest.info) || names(folder, backup, newest.info)) {
        result.reason = QStringLiteral("the file system did not rename the backup");
        return result;
    }
    ::fsync(folder);
    result.backup = backup;
    return result;
}

restore_result restore_newest_backup(const std::string &path, bool replace_current)
{
    const unique_fd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return {{}, QStringLiteral("it has no backup")};
    restore_result result = restore_newest_backup(dir.get(), name_of(path), replace_current);
    if (!result.backup.empty())
        result.backup = join_path(folder_of(path), result.backup);
    return result;
}

bool is_held(int dir, const std::string &name)
{
    const unique_fd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool remove_unless_held(int dir, const char *name)
{
    const unique_fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ELOOP) // a link under our name is nobody's copy
            ::unlinkat(dir, name, 0);
        return true;
    }
    bool held = ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held) {
        // Only the file locked here: another write may have replaced it.
        struct stat locked {}, named {};
        if (::fstat(fd.get(), &locked) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0
            && same_inode(locked, named))
            ::unlinkat(dir, name, 0);
    }
    return !held;
}

bool names(int folder, const std::string &name, const struct stat &file)
{
    struct stat named {};
    return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(named, file);
}

bool names(const std::string &path, const struct stat &file)
{
    return names(AT_FDCWD, path, file);
}

std::uint64_t unfinished_backups(int folder, const std::string &name, const struct stat &info)
{
    std::uint64_t found = 0;
    if (info.st_nlink > 1)
        for (const backup_name &backup : backup_names(folder, name))
            found += same_inode(backup.info, info);
    return found;
}

void drop_unfinished_backups(int folder, const std::string &name, const struct stat &info)
{
    if (info.st_nlink <= 1)
        return;
    for (const backup_name &backup : backup_names(folder, name))
        if (same_inode(backup.info, info) && names(folder, backup.name, info))
            ::unlinkat(folder, backup.name.c_str(), 0);
}

} // namespace clipvane
