#pragma once

// What an edited report asks to write: `clipvane-scan --apply`.

#include "base/cancel_token.h"
#include "base/outcome.h"
#include "engine/metadata_record.h"
#include "fix/file_identity.h"
#include "jobs/apply_job.h"
#include "report/report_reader.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace clipvane {

// The edits the rows of a report ask for in `folder`, in row order: each
// row with a non-empty Title or Comment that differs from the file's own
// (`current`, read just now, compared as the library shows values), with
// the file as it was before that read (`identities`), or why it is not
// written: "not a file directly in the folder" (with `subfolders`, a
// name with "/" is taken as a file beneath `folder`, refused as "not a
// file beneath the folder (...)" when it is absolute or has an empty, "."
// or ".." part, and as "a folder in its name is a link (links are not
// followed)"), "its name is not valid
// UTF-8", "no readable video file of that name in the folder", "the
// report lists it more than once" (once, for its first row), the
// ambiguous name's reason, or "it changed since the report was made" (its
// File Size (bytes), when a whole number, is not the file's). Rows that
// ask for nothing new are left out. With `opened` (the folder, open), names
// are looked at beneath that handle, not by the folder's path.
std::vector<file_edit> edits_from_report(const std::vector<report_row> &rows, const std::string &folder,
                                         const std::map<std::string, file_identity> &identities,
                                         const metadata_list &current, bool subfolders = false, int opened = -1);

// The apply: the report at `report_path` read (read_report_file), what
// killed writes left in `folder` put back (each line to
// `options.leftover`), each file's identity taken and the folder scanned
// as it is now, the edits the report asks for (edits_from_report), then
// those written and the folder scanned and reported as
// apply_edits_and_report does, through one handle of the folder opened
// after the report's folder is checked. The scan after the writes names
// nothing the first one left out. Fails as that job does, or with kind
// edited_report ("<report path>: not a Clipvane report: ...", or "Cannot
// read <path>: <reason>"), or cancelled while waiting for a pipe's writer.
outcome<job_result> apply_edited_report(const std::string &folder, const std::string &report_path,
                                        const std::optional<std::string> &export_folder, scan_settings scan,
                                        const write_settings &write, const job_options &options,
                                        const cancel_token *cancel);

} // namespace clipvane
