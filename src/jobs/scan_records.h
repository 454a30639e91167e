#pragma once

// What a scan that wrote a report read, kept in the read cache, and found
// again for an edited copy of that report: which of its cells the user
// changed, and whether the files still hold what the report showed.

#include "engine/media_scan.h"
#include "fix/file_identity.h"
#include "report/report_reader.h"

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace clipvane {

// One file as the scan that made a report read it: the file as its
// listing took it, its title and comment as read, and its Duration (ms),
// File Size (bytes) and Format cells as the report shows them.
struct recorded_file {
    file_identity identity;
    std::optional<QString> title;
    std::optional<QString> comment;
    QString duration_ms;
    QString file_size;
    QString format;
};

// The scan that made a report: the report's name and each file's record,
// by its name beneath the folder (bytes).
struct scan_record {
    std::string report_name;
    std::map<std::string, recorded_file> files;
};

// Keeps, in the read cache at `cache_file`, what `scan` read of the open
// folder `folder` for its report at `report_path`. Nothing is kept
// without a cache file; a cache that refuses costs one line on standard
// error ("Not keeping a record of the report: <reason>").
void keep_scan_record(const std::string &cache_file, int folder, const std::string &report_path,
                      const scan_result &scan);

// The record of the scan that made the report `report_name` (its file
// name) with these `rows`, kept of the open folder `folder` in the cache
// at `cache_file`; std::nullopt when none fits. A record fits when each
// row of a file it holds has that file's Duration (ms), File Size (bytes)
// and Format, or leaves them empty. The record of the report of that name,
// then of the time in that name, is taken first; failing those, of all
// that fit, the one that most of the rows' titles and comments equal, and
// the newest of those.
std::optional<scan_record> find_scan_record(const std::string &cache_file, int folder,
                                            const std::string &report_name, const std::vector<report_row> &rows);

// The time in a report's name ("…_metadata_20261218-124300.csv", local
// time), as nanoseconds since 1970: the earliest instant it can mean (the
// first of two in an hour the clocks go back); std::nullopt when the name
// holds no such time.
std::optional<std::int64_t> report_name_time(const std::string &report_name);

} // namespace clipvane
