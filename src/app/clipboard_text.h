#pragma once

// Table cells as the text a spreadsheet copies and pastes, both ways.

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace clipvane {

// Cells as text a spreadsheet pastes: fields separated by tabs, lines
// ended by a line feed. A field holding a tab, a line break or a double
// quote is put in double quotes, each double quote inside doubled; an
// absent value is an empty field.
QString tab_separated(const std::vector<std::vector<std::optional<QString>>> &lines);

// The lines and fields of pasted text, read as tab_separated writes it
// (and as spreadsheets copy): a quoted field may hold tabs, line breaks
// and doubled quotes; "\r\n" ends a line as "\n" does; a last line
// feed ends the last line, not a new empty one.
std::vector<QStringList> read_tab_separated(const QString &text);

} // namespace clipvane
