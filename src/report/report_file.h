#pragma once

#include <QByteArray>

#include <string>

namespace clipvane {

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
// Throws std::runtime_error "Cannot write report <path>: <reason>" with
// the system's reason, leaving no file and no temporary file behind.
std::string write_report_file(const std::string &path, const QByteArray &bytes,
                              publish_method first = publish_method::unnamed_temporary);

} // namespace clipvane
