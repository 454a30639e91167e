#pragma once

// Putting a finished report in its folder under a name of its own,
// never replacing a file.

#include <QByteArray>

#include <cstddef>
#include <string>

namespace clipvane {

// The longest name a report is meant to have before write_report_file
// adds a number to it: room for the largest, "-9999", within 255 bytes.
// 255 is the limit of the usual file systems: 255 bytes on ext4, XFS,
// Btrfs and APFS, 255 UTF-16 units (never more than 255 bytes of UTF-8)
// on vfat, exFAT and NTFS, whatever pathconf says (1530 on vfat and
// exFAT). The temporary name a report is written under first does not
// grow with it.
constexpr std::size_t longest_report_name = 255 - 5;

// The ways a finished report takes its name, in the order they are tried.
// Each one fails, rather than replaces, when an entry of that name exists;
// a file system that refuses one (EINVAL on NFS and some FUSE mounts,
// EPERM on FAT) moves the write on to the next.
//  - unnamed_temporary: an O_TMPFILE file linked in when complete (Linux)
//  - rename_no_replace: a new hidden temporary file renamed with
//    RENAME_NOREPLACE (Linux) or RENAME_EXCL (macOS)
//  - link_and_unlink: the same temporary file hard-linked, then removed
//  - create_exclusive: the final name itself created with O_EXCL
enum class publish_method { unnamed_temporary, rename_no_replace, link_and_unlink, create_exclusive };

// Writes `bytes` as a new file under `path`, or, when that name is taken
// by any entry (file, folder, link, dangling link), under the next free
// name "<stem>-2<ext>", "-3", ...; returns the path written. Nothing is
// followed, replaced or changed on the way. Mode 0666 less the umask;
// data and folder are synced before it returns. Starts with `first` and
// moves down the list above where the file system refuses a method.
// Where the file system finds a name too long (ENAMETOOLONG), the first
// `cuttable` bytes of the stem are cut shorter, to three quarters each
// time and at a UTF-8 character boundary, and the names tried again.
// Throws std::runtime_error "Cannot write report <path>: <reason>" with
// the system's reason, leaving no file and no temporary file behind.
// With `folder` (an open folder), the report is written there, whatever
// now has the name of `path`'s folder part, which only names it.
std::string write_report_file(const std::string &path, const QByteArray &bytes,
                              publish_method first = publish_method::unnamed_temporary,
                              std::size_t cuttable = 0, int folder = -1);

} // namespace clipvane
