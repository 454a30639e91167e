#pragma once

// What the window's edited table asks to write: "Write Changes".

#include "fix/file_identity.h"
#include "jobs/apply_job.h"

#include <QString>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace clipvane {

// One edited row of the table: the file's name as the table shows it (a
// file in a subfolder by its path beneath the folder) and its edits.
struct row_edit {
    QString name;
    std::optional<QString> title;
    std::optional<QString> comment;
};

// The writes `rows` ask for in `folder`, in their order, each with the
// file as it was just before the scan read it (`identities`, by name), or
// why it is not written: the ambiguous name's reason, "its name is not
// valid UTF-8", or "it changed since it was scanned" (no file of that
// name was scanned).
std::vector<file_edit> edits_from_table(const std::vector<row_edit> &rows, const std::string &folder,
                                        const std::map<std::string, file_identity> &identities);

} // namespace clipvane
