#pragma once

// A scanned file's record and its columns: the values read, the texts
// made from them, and the column names that the table and the report
// share.

#include "protocol/reader_protocol.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace clipvane {

// What the scan knows about one video file. Optional fields are absent
// when the library gave no value (an empty value counts as none).
struct metadata_record {
    QString filename;                      // the entry's own name, no folder
    std::optional<QString> title;
    std::optional<QString> comment;
    std::optional<std::int64_t> duration_ms;
    QString duration_hms;                  // format_duration(duration_ms)
    std::optional<std::int64_t> file_size; // bytes
    QString file_size_gb;                  // format_gb(file_size)
    std::optional<QString> format;         // container format name
    QString notes;                         // notes_text(title, comment)
    // What the read learned of the file's container besides its values
    // (see unwritable_reason); in no column and no report.
    protocol::file_facts facts;
};

using metadata_list = std::vector<metadata_record>;

// The columns by position, in the order of `columns` and record_cells:
// the table's, the report's and an edited report's alike.
enum column_id : int {
    filename_column,
    title_column,
    comment_column,
    duration_ms_column,
    duration_hms_column,
    file_size_column,
    file_size_gb_column,
    format_column,
    notes_column,
};
inline constexpr std::size_t column_count = std::size_t(notes_column) + 1;

// The column names, in order: table headings and report header alike.
extern const std::array<QString, column_count> columns;

// One record as nine cells in column order; std::nullopt marks an absent
// value (shown as None in the table, written as an empty report field).
std::array<std::optional<QString>, column_count> record_cells(const metadata_record &record);

// "HH:MM:SS" from milliseconds (remainder dropped, hours not wrapped);
// empty for an absent or zero duration.
QString format_duration(std::optional<std::int64_t> ms);

// Bytes as binary gigabytes with two decimals and " GB", e.g. "1.50 GB";
// exact ties round to even; empty for an absent or zero size.
QString format_gb(std::optional<std::int64_t> bytes_value);

// "✅ All good", or the notes for a missing (absent or empty) title and
// comment, title first, joined by "; ". A title of spaces is present.
QString notes_text(const std::optional<QString> &title, const std::optional<QString> &comment);

// Why the record's file cannot be written as the read found it (no
// index, in fragments, no streams), as the end of "This file cannot be
// written: …"; empty when nothing was found.
QString unwritable_reason(const protocol::file_facts &facts);

// True when the title or the comment is missing (absent or empty).
bool needs_attention(const metadata_record &record);

// Fills in the derived columns from the values read from the file.
metadata_record make_record(QString filename, std::optional<QString> title,
                            std::optional<QString> comment,
                            std::optional<std::int64_t> duration_ms,
                            std::optional<std::int64_t> file_size,
                            std::optional<QString> format);

} // namespace clipvane
