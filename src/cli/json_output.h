#pragma once

// clipvane-scan --json: what a run came to, as one JSON document for
// scripts.

#include "jobs/apply_job.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

namespace clipvane {

// The document for a run over `folder` (bytes) that ended with `result`
// (absent when it failed before a scan) and, on a failure, `error`, the
// message: the members "schema" (1), "folder" (null when `folder` is
// empty: arguments that named none), "report" (its path, or
// null), "rows" (one object per row in report order: "file_name",
// "title", "comment", "duration_ms", "duration", "file_size_bytes",
// "file_size_gb", "format", "notes"; null for an absent or empty value,
// the two counts as numbers; and "cannot_write", why the read found the
// file unwritable, or null), "skipped" and "left_out" (objects with
// "path" and "reason") and, on a failure, "error". A name or path that
// is not valid UTF-8 is shown with U+FFFD for each invalid byte, and its
// bytes follow in base64 under the same key with "_bytes"
// ("file_name_bytes"). Always valid UTF-8, ending in a line feed.
QByteArray json_document(const std::string &folder, const job_result *result,
                         const std::optional<QString> &error);

} // namespace clipvane
