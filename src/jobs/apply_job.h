#pragma once

// The one use case both front ends share: write the titles and comments
// the user edited, then scan the folder again and write its report.

#include "base/cancel_token.h"
#include "base/outcome.h"
#include "engine/media_scan.h"
#include "fix/write_back.h"

#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace clipvane {

// One file to write: its name as the user saw it, its path, its name
// beneath the folder (bytes, "Day 1/take.mov"), the edited values, and
// the file as it was when they were read, or why it is not to be written.
struct file_edit {
    QString name;
    std::string path;
    std::string beneath;
    tag_values values;
    std::optional<file_identity> scanned;
    QString refusal; // when not scanned
};

// What came of one edit: for a written file, also how it is now.
struct edit_outcome {
    const file_edit *file = nullptr;
    write_result result;
    std::optional<file_identity> now;
};

// What a job came to: every write tried, in order, then the scan (with,
// when asked for, its files as they were just before it read them) and
// the report written.
// A cancelled job has scan.cancelled set and may stop before any scan.
struct job_result {
    // What clearing up after killed writes did or left, a line each: a
    // copy removed, with its size; a copy left where its file's name is
    // free.
    std::vector<QString> swept;
    std::vector<edit_outcome> written;
    std::map<std::string, file_identity> identities;
    scan_result scan;
    std::optional<std::string> report_path;
    // Why the report could not be written ("Cannot write report ..."),
    // when it could not: the scan's rows stand all the same.
    std::optional<QString> report_failure;
};

// What the caller asks of a job, and what is called on the job's thread:
// before each write (with the number written so far and the number to
// write), after each write, and as the scan reads files.
struct job_options {
    // Keep the identities of the files scanned, for edits made later.
    bool identify = false;
    // Write the report (every scan that read a file leaves one, unless a
    // caller asks for none).
    bool write_report = true;
    std::function<void(std::size_t done, std::size_t total)> writing;
    std::function<void(const edit_outcome &outcome)> written;
    scan_progress scanning;
    // Said before a scan with no edits, a line each: what killed writes
    // left (the folder is looked at for them only when this is set). A
    // job with edits clears them up and says so in job_result::swept.
    std::function<void(const QString &line)> leftover;
    // Said before any write, a line each: how an edited report is taken
    // when the scan that made it is not on record.
    std::function<void(const QString &line)> notice;
};

// The settings of a write with the helper programs installed beside this
// one (see find_writer_program), the reader's being `reader_program`.
write_settings installed_write_settings(const std::string &reader_program, bool keep_backup);

// Fails early, as check_report_folder does ("Cannot write report into
// <folder>: <reason>", kind report_folder), when the report's folder
// cannot take a report: `export_folder` when set, else `folder` when it
// is a folder (one that is not is the scan's to refuse).
std::optional<failure> check_report_place(const std::string &folder,
                                          const std::optional<std::string> &export_folder);

// Writes `edits` one file at a time, in order (first clearing what killed
// writes left in `folder` and in the edited files' folders; see
// remove_leftovers), then scans `folder` and, when it read any
// file, writes its report into `export_folder` or beside the files, and
// keeps what that scan read in the read cache for the report
// (keep_scan_record), when there is a cache. A
// write that fails costs that file; a cancelled write is rolled back and
// ends the job. Throws std::runtime_error when the scan fails.
// For the jobs here: front ends call the outcome's overloads below.
// All of it goes through the folder's handle: each file's folder is
// opened beneath it with no link followed in any part (a folder swapped
// for a link refuses its files: "a folder in its name is a link (links
// are not followed)"), and the scan, its identities and its report follow
// the folder wherever it has been moved meanwhile: the report then goes
// into the folder where it is now, named after that folder, and the scan
// names it by that path.
job_result apply_edits_and_report(const held_folder &folder, const std::optional<std::string> &export_folder,
                                  const std::vector<file_edit> &edits, const scan_settings &scan,
                                  const write_settings &write, const job_options &options,
                                  const cancel_token *cancel);
// The same for the folder at `folder`, opened once (see open_scan_folder)
// after the report's folder is checked (check_report_place, when a
// report is asked for). With no edits and a `leftover` to tell, first
// names what killed writes left. Fails with
// the check's failure, or kind scan when the folder cannot be opened or
// scanned.
outcome<job_result> apply_edits_and_report(const std::string &folder,
                                           const std::optional<std::string> &export_folder,
                                           const std::vector<file_edit> &edits, const scan_settings &scan,
                                           const write_settings &write, const job_options &options,
                                           const cancel_token *cancel);

} // namespace clipvane
