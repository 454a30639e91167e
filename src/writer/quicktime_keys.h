#pragma once

// Titles and comments of MP4 and MOV files whose tags are QuickTime keys:
// a metadata box with the handler "mdta" (in moov, as phones write it, or
// in moov/udta, as editors and ffmpeg do), its "keys" naming each item of
// its "ilst" by number; or whose item list named by four letters is in
// moov itself, as some encoders and editors write it. TagLib knows only
// the item list named by four letters in moov/udta/meta; on such a file
// it would add "©nam" to the keyed list, where it means nothing, or a
// second list that players read before or after the old one. These files
// are written here instead, in the copy's moov: the title and comment
// keys the file has ("com.apple.quicktime.title", "title", and the same
// for comments) get the new values, every other key is kept; every item
// list by name gets "©nam" and "©cmt"; and moov/udta, unless an item list
// there holds them, gets the QuickTime text boxes "©nam" and "©cmt",
// which the media library and FFmpeg both show as the file's title and
// comment. Every size and count comes from an untrusted file and is
// checked.

#include <cstdint>
#include <optional>
#include <string>

namespace clipvane::quicktime {

struct text_values {
    std::optional<std::string> title;   // UTF-8; absent: left as it is
    std::optional<std::string> comment;
};

// The longest value a QuickTime text box holds, in bytes.
inline constexpr std::size_t max_text_bytes = 0xFFFF;

// The start of every refusal of a layout this writer does not write.
inline constexpr const char *layout_refusal = "its tags are in a layout not written yet: ";

// True when the MP4 or MOV file open on `fd` keeps its tags in QuickTime
// keys or in an item list in moov itself: it is written here, not by
// TagLib. Throws std::runtime_error when it cannot be read.
bool written_here(int fd);

// Writes `values` into the file open on `fd` (read and write), which is
// written_here: moov rewritten in place, in the free space after it, or with
// the rest of the file moved and every chunk offset with it. Throws
// std::runtime_error with the reason when it cannot, layout_refusal first
// where the tags are laid out in a way this does not write.
void write_keyed_tags(int fd, const text_values &values);

// Rewrites the title and description of the XMP packet the file open on
// `fd` keeps in a top-level box (base/xmp_packet.h), in place, and reads
// them back: FFmpeg and the media library do not read them, other players
// do. Nothing when it has no such packet or the packet no such values.
// Throws std::runtime_error with the reason when they cannot be rewritten
// or do not read back.
void rewrite_xmp(int fd, const text_values &values);

// The new moov for `moov` (the whole box, header included) holding
// `values`; exposed for tests. Throws as write_keyed_tags does.
std::string rewrite_moov(const std::string &moov, const text_values &values);

// Adds `delta` to every chunk offset in `moov` (stco and co64 of every
// track) at or after `from`. Throws when one would not fit its table.
void shift_chunk_offsets(std::string &moov, std::uint64_t from, std::int64_t delta);

} // namespace clipvane::quicktime
