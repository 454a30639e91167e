#pragma once

// The CSV report of a scan: its path, the check of its folder before a
// scan, and writing it.

#include "engine/media_scan.h"
#include "report/report_reader.h"

#include <QDateTime>
#include <QString>

#include <array>
#include <optional>
#include <vector>
#include <string>

namespace clipvane {

// Paths are bytes as the system gives them; they need not be valid UTF-8.

// Full path of a scan's report: "<folder name>_metadata_<yyyyMMdd-HHmmss>.csv"
// in `export_folder` when it is set and not empty, else in the scanned
// folder exactly as given. The folder name is the scanned path's last
// component after trailing "/" are removed ("root" for the root folder);
// when that is "." or "..", the last component of the folder's real path.
// It is cut at a UTF-8 character boundary so that the report's name fits
// longest_report_name. Throws std::runtime_error when that real path
// cannot be found.
std::string build_csv_path(const std::string &folder_path,
                           const std::optional<std::string> &export_folder,
                           const QDateTime &local_time);

// Fails early, with std::runtime_error "Cannot write report into <folder>:
// <reason>", when `folder` is missing, not a folder, or not writable (a
// read-only disk included); a check before a long scan, not a promise.
void check_report_folder(const std::string &folder);

// One CSV field: quoted, with inner quotes doubled, only when it holds a
// comma, a double quote, a line feed or a carriage return.
QString csv_field(const QString &value);

// The whole report: header line, then one line per record; UTF-8 without
// BOM, LF line ends, absent values as empty fields.
QByteArray csv_bytes(const metadata_list &records);

// Writes the report as a new file under `path`, or, when any entry has
// that name, under the next free name "<stem>-2.csv", "-3", ...; returns
// the path really written. Where the file system finds the name too long,
// the folder name in a name of build_csv_path's shape is cut shorter (see
// write_report_file). Never follows, replaces or changes an existing
// entry. On failure throws std::runtime_error "Cannot write report
// <path>: <system's reason>" and leaves no report and no temporary file.
// With `folder`, in that open folder (see write_report_file).
std::string write_csv(const std::string &path, const metadata_list &records, int folder = -1);

} // namespace clipvane
