#pragma once

#include <QString>

#include <cstdio>

namespace clipvane {

// Writes `text` and a line feed to `stream` as UTF-8, whatever the
// user's locale, and flushes it; false when the line could not be
// written whole.
bool write_line(std::FILE *stream, const QString &text);

// Tells write_line that a progress line ("\rReading …") may stand on the
// terminal behind standard error: each line to stderr then clears it first.
void set_progress_line_on_stderr(bool on);

} // namespace clipvane
