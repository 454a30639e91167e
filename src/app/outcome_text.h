#pragma once

// What the window says of a job: the status bar's line and the message
// box after a scan or a write, as texts and values, no widgets.

#include "app/desktop.h"
#include "base/system_text.h" // size_text
#include "jobs/apply_job.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace clipvane {

// "1 file", or "N files" for any other count.
QString files_text(std::size_t count);

// The status bar's text for a scan that gave rows: "8 files · 3 need
// attention", then " · N skipped" when files could not be read.
QString status_text(const scan_result &result);

// One file a job tried to write: its name as the table shows it, and
// whether it was written, or why not.
struct write_attempt {
    QString name;
    bool written = false;
    QString reason;
};

// The writes a job was asked for (none: it only scanned), and what came
// of each one it tried, in order; a cancel leaves the rest untried.
struct job_writes {
    std::size_t asked = 0;
    std::vector<write_attempt> tried;
    // What clearing up after killed writes did or left, a line each.
    std::vector<QString> swept = {};
};

enum class box_kind { information, warning, error };

struct outcome_box {
    box_kind kind;
    box_message message;
};

// What the window shows once a job has ended.
struct job_outcome {
    // The table is filled with the scan's rows.
    bool refill = false;
    // The status bar's new text, before its count of edits; absent when
    // it stays as it was.
    std::optional<QString> status;
    // The boxes to show, in order. An error box is also a line on
    // standard error (see report_failure).
    std::vector<outcome_box> boxes;
};

// The outcome of a job that wrote `writes` (if any), then scanned with
// `scan`, and ended with `failure` (if any) and the report at `report`
// (if one was written).
job_outcome outcome_of(const scan_result &scan, const job_writes &writes, const std::optional<QString> &failure,
                       const std::optional<QString> &report);

} // namespace clipvane
