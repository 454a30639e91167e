#pragma once

// One job of the window (a scan, or writes and then a scan) as its
// thread and the window share it.

#include "jobs/apply_job.h"

#include <QString>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace clipvane {

// One scan, or writes followed by a scan: what to write, read and where
// to report, and, once its thread has ended, what came of it.
struct scan_job {
    std::string folder;
    bool subfolders = false; // for writes: the table's rows are named beneath the folder
    std::optional<std::string> export_folder;
    scan_settings settings;
    std::string writer_program;
    std::string check_program;
    std::vector<file_edit> writes;
    cancel_token cancel;
    std::vector<QString> swept;        // what killed writes left: removed, or named
    std::vector<edit_outcome> written; // every write tried, in order
    std::map<std::string, file_identity> identities;
    scan_result result;
    std::optional<std::string> report_path;
    std::optional<QString> failure;
    bool export_failed = false; // the export folder could not take the report
};

} // namespace clipvane
