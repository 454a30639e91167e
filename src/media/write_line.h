#pragma once

#include <QString>

#include <cstdio>

namespace clipvane {

// Writes `text` and a line feed to `stream` as UTF-8, whatever the
// user's locale, and flushes it; false when the line could not be
// written whole.
bool write_line(std::FILE *stream, const QString &text);

} // namespace clipvane
