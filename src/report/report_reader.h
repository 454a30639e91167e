#pragma once

// Reading an edited report of ours back into its rows, refusing
// anything else.

#include "base/cancel_token.h"
#include "engine/metadata_record.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace clipvane {

// One row of a report, its nine fields in column order.
using report_row = std::array<QString, column_count>;

// The most of a report that is read: the whole file, and one record (a
// line with the line breaks of its quoted fields). A title and a comment
// may each be 1 MiB of UTF-8, and quoting can double that.
struct report_limits {
    std::int64_t max_size = std::int64_t(256) << 20;
    std::int64_t max_record = std::int64_t(16) << 20;
};

// Thrown for bytes that are not a report of ours; what() is "not a
// Clipvane report: <reason>", naming the first fault found.
class not_a_report : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a report of ours back: the exact header line, UTF-8 with or
// without a byte-order mark, LF or CRLF line ends, fields quoted as
// csv_field quotes them (doubled quotes, line breaks inside quotes), nine
// fields on every row. Throws not_a_report for anything else, for more
// than the limits and when memory runs out; lines are counted from 1,
// the header's.
std::vector<report_row> read_report(const QByteArray &bytes, const report_limits &limits = {});

// The same from the file at `path` (a pipe or a device too), read in
// pieces: reading stops as soon as a limit is passed, and only the rows
// and one record are held. A FIFO with no writer reads as empty. Throws
// std::runtime_error "Cannot read <path>: <reason>" when it cannot be
// opened or read, and "cancelled" when `cancel` is cancelled while it
// waits for a pipe's writer.
std::vector<report_row> read_report_file(const std::string &path, const report_limits &limits = {},
                                         const cancel_token *cancel = nullptr);

} // namespace clipvane
