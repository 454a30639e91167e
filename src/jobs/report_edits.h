#pragma once

// What an edited report asks to write: `clipvane-scan --apply`.

#include "base/cancel_token.h"
#include "base/outcome.h"
#include "engine/metadata_record.h"
#include "fix/file_identity.h"
#include "jobs/apply_job.h"
#include "jobs/scan_records.h"
#include "report/report_reader.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace clipvane {

// What an edited report is compared with: the record of the scan that
// made it, or else the time in its name.
struct report_basis {
    const scan_record *record = nullptr;
    // Without a record: the earliest instant the time in the report's
    // name can mean (report_name_time), in nanoseconds since 1970.
    std::optional<std::int64_t> made_ns;
};

// The edits the rows of a report ask for in `folder`, in row order, with
// the file as it was before the read just now (`identities`), or why it
// is not written. A Title or Comment cell is the user's edit when it is
// not empty and, with a record (`basis.record`), differs from the value
// that scan read; without one, differs from the file's own (`current`,
// read just now). Values are compared as the library shows them, so that
// an unedited row, line breaks and all, is never written, and a cell
// equal to the record is left alone whatever the file holds now. An edit
// the file already holds is no edit; rows that ask for nothing new are
// left out.
//
// An edit is refused: "not a file directly in the folder" (with
// `subfolders`, a name with "/" is taken as a file beneath `folder`,
// refused as "not a file beneath the folder (...)" when it is absolute
// or has an empty, "." or ".." part, and as "a folder in its name is a
// link (links are not followed)"), "its name is not valid UTF-8", "no
// readable video file of that name in the folder", "the report lists it
// more than once" (once, for its first row), the ambiguous name's reason,
// the read's reason why the file cannot be written; when the row's
// Duration (ms), File Size (bytes) or Format (or the record's) is not the
// file's now ("it changed since the report was made: its File Size
// (bytes) was 2000, now 1000; scan again"); with a record, when the file
// no longer holds the recorded value of an edited cell ("its title
// changed to "Othr T" since the report was made; scan again (the edit was
// "New T")"), or is no longer the recorded file (another inode, another
// size), or was not in that scan; without one, when the file changed
// after `basis.made_ns`, and when there is no such time either. With
// `opened` (the folder, open), names are looked at beneath that handle,
// not by the folder's path.
std::vector<file_edit> edits_from_report(const std::vector<report_row> &rows, const std::string &folder,
                                         const std::map<std::string, file_identity> &identities,
                                         const metadata_list &current, const report_basis &basis,
                                         bool subfolders = false, int opened = -1);

// Why the rows seem to come from a report saved again in another character
// set or by a spreadsheet in its own format, or empty: a Notes cell this
// program never writes, a Format cell that is not plain ASCII, a Duration
// (ms) or File Size (bytes) that is not plain digits, a Title or Comment
// that reads as UTF-8 taken for Windows-1252 ("CafÃ©"). A cell equal to
// the record's (`record`) or the file's own (`current`) value is never
// suspect: a file's own title may read so.
QString resaved_report_reason(const std::vector<report_row> &rows, const metadata_list &current,
                              const scan_record *record);

// The apply: the report at `report_path` read (read_report_file), what
// killed writes left in `folder` put back (each line to
// `options.leftover`), each file's identity taken and the folder scanned
// as it is now, the record of the scan that made the report found
// (find_scan_record; without one, one line to `options.notice` and the
// time in the report's name), the edits the report asks for
// (edits_from_report), then
// those written and the folder scanned and reported as
// apply_edits_and_report does, through one handle of the folder opened
// after the report's folder is checked. The scan after the writes names
// nothing the first one left out. Fails as that job does, or with kind
// edited_report ("<report path>: not a Clipvane report: ...", "Cannot
// read <path>: <reason>", "<report path>: the report seems to have been
// saved in another character set; …" (resaved_report_reason), or
// "<report path>: no record of the scan that made it is kept here, and
// its name holds no time; …"), or cancelled while waiting for a pipe's
// writer. Nothing is written then.
outcome<job_result> apply_edited_report(const std::string &folder, const std::string &report_path,
                                        const std::optional<std::string> &export_folder, scan_settings scan,
                                        const write_settings &write, const job_options &options,
                                        const cancel_token *cancel);

} // namespace clipvane
