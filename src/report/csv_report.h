#pragma once

#include "media/media_scan.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace clipvane {

// Full path of a scan's report: "<folder name>_metadata_<yyyyMMdd-HHmmss>.csv"
// in `export_folder` when it is set and not empty, else in the scanned
// folder. The folder name is the scanned path's last component after
// trailing "/" are removed (empty for the root folder).
std::string build_csv_path(const std::string &folder_path, const std::optional<std::string> &export_folder,
                           const QDateTime &local_time);

// One CSV field: quoted, with inner quotes doubled, only when it holds a
// comma, a double quote, a line feed or a carriage return.
QString csv_field(const QString &value);

// The whole report: header line, then one line per record; UTF-8 without
// BOM, LF line ends, absent values as empty fields.
QByteArray csv_bytes(const metadata_list &records);

// Writes the report to `path`, replacing any file there. The write is
// atomic: on failure it throws std::runtime_error naming the path and the
// system's reason, and leaves neither a partial report nor a temporary
// file behind; a report already at the path stays as it was.
std::string write_csv(const std::string &path, const metadata_list &records);

} // namespace clipvane
