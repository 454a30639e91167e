#pragma once

// What `clipvane-reader --all` says of one file, for checking a written
// copy: every field of every stream, one frame each, "<kind>#<n>/<name>",
// a NUL, then the value. Both sides: the reader encodes, the write's
// verification decodes. Plain C++ only: the reader program links nothing
// else.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace clipvane::protocol {

// The most a whole field dump may hold: every field of a file with many
// streams and a cover picture is far less. The caller stops a reader
// that sends more and reads nothing more of it.
inline constexpr std::size_t max_field_dump_size = std::size_t(64) << 20;

// "<kind>#<n>/<name>" -> value.
using field_map = std::map<std::string, std::string>;

// The whole frame (length included) of one field.
std::string encode_field(std::string_view key, std::string_view value);

// Reads a whole dump; std::nullopt when it is malformed: a frame cut
// short or without its NUL, an empty key, or more than
// max_field_dump_size bytes.
std::optional<field_map> decode_field_dump(std::string_view dump);

} // namespace clipvane::protocol
