#pragma once

// Telling whether a written copy says what was asked and nothing else
// changed, from every field the media library reads in both files.

#include "fix/tag_values.h"
#include "protocol/field_dump.h"
#include "protocol/writer_protocol.h"

#include <QString>

namespace clipvane {

// Every field of every stream of one file, as "<kind>#<n>/<name>" ->
// value, from what `clipvane-reader --all` writes (protocol/field_dump.h).
using protocol::field_map;

// Why the written copy (`after`) is not what was asked of the original
// (`before`): a written value that does not read back, or another field
// that changed ("writing changed another field (General#0/Performer)");
// empty when it is what was asked.
QString verify(const field_map &before, const field_map &after, const tag_values &values);

// Why players built on FFmpeg would not show what was asked: the title or
// comment FFmpeg reads in the written copy (`shown`, from the media
// check) is not the value written ("the written title reads back as
// "New" in the media library but as "Old" in FFmpeg"); empty when both
// are. `after` is what the media library read in the copy.
QString verify_shown(const field_map &after, const tag_values &values, const protocol::writer_values &shown);

} // namespace clipvane
