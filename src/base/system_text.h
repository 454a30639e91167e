#pragma once

// Text about the system's things, the same whatever the user's locale:
// errno values, path bytes, lines on the standard streams.

#include <QString>

#include <cstdint>
#include <cstdio>
#include <string>

namespace clipvane {

// Text of an errno value in English, whatever the user's locale.
QString system_reason(int error_number);

// A path's bytes shown as text: UTF-8, with U+FFFD for each invalid byte.
QString display_path(const std::string &path);

// `text` with each control character (U+0000 to U+001F, U+007F to U+009F)
// written as \n, \r, \t or \xNN, and nothing else changed: a name or a
// file's text put into a message can then neither start a line of its
// own nor steer a terminal.
QString escaped(const QString &text);

// True when `bytes` are valid UTF-8.
bool is_valid_utf8(const std::string &bytes);

// The longest start of `bytes` of at most `limit` bytes that does not
// end inside a UTF-8 character.
std::string cut_at_character(const std::string &bytes, std::size_t limit);

// A number of bytes as people read it, in decimal units and whatever the
// locale: "512 bytes", "1.5 kB", "12.4 MB", "3.0 GB".
QString size_text(std::int64_t bytes);

// `name` in `folder`, with one "/" between them.
std::string join_path(const std::string &folder, const std::string &name);
// The folder part of a path ("." for a bare name, "/" for the root's
// entries) and its last part.
std::string folder_of(const std::string &path);
std::string name_of(const std::string &path);

// Writes `text` and a line feed to `stream` as UTF-8, whatever the
// user's locale, and flushes it; false when the line could not be
// written whole.
bool write_line(std::FILE *stream, const QString &text);

// Makes the process's character type UTF-8 through the environment when
// the user's locale is not (no LANG at all, LANG=C, an 8-bit locale),
// keeping every other category as the user set it. Call it before the
// application object: Qt switches to UTF-8 by itself in that case, but
// says so on standard error in front of the program's own output.
void prefer_utf8_character_type();

// Tells write_line that a progress line ("\rReading …") may stand on the
// terminal behind standard error: each line to stderr then clears it first.
void set_progress_line_on_stderr(bool on);

} // namespace clipvane
