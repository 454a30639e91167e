#pragma once

// What an edited report asks to write: `clipvane-scan --apply`.

#include "engine/metadata_record.h"
#include "fix/file_identity.h"
#include "jobs/apply_job.h"
#include "report/report_reader.h"

#include <map>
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

} // namespace clipvane
