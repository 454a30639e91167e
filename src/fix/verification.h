#pragma once

// Telling whether a written copy says what was asked and nothing else
// changed, from every field the media library reads in both files.

#include "fix/tag_values.h"
#include "protocol/field_dump.h"

#include <QString>

namespace clipvane {

// A value as the media library reports it: line breaks at its end left
// out, each other line break (CR LF, LF or CR) shown as " / ".
QString library_form(const QString &value);

// Every field of every stream of one file, as "<kind>#<n>/<name>" ->
// value, from what `clipvane-reader --all` writes (protocol/field_dump.h).
using protocol::field_map;

// Why the written copy (`after`) is not what was asked of the original
// (`before`): a written value that does not read back, or another field
// that changed ("writing changed another field (General#0/Performer)");
// empty when it is what was asked.
QString verify(const field_map &before, const field_map &after, const tag_values &values);

} // namespace clipvane
