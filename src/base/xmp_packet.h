#pragma once

// The title and description an XMP packet keeps (dc:title, dc:description),
// rewritten in place: the packet keeps its length, every other property
// and every byte outside the values, and what the values gain or lose
// comes out of, or goes into, the padding at the packet's end, which XMP
// keeps for that. The writer rewrites the packet; the check before a
// write learns from the same rules whether it can. Plain C++; the packet
// comes from an untrusted file and is only searched, never trusted.

#include <optional>
#include <string>

namespace clipvane::xmp {

// The type and UUID of the box an MP4 or MOV file keeps its XMP packet in
// at its top level.
inline constexpr char box_type[] = "uuid";
inline constexpr char box_uuid[] = "\xBE\x7A\xCF\xCB\x97\xA9\x42\xE8\x9C\x71\x99\x94\x91\xE3\xAF\xAC";

struct rewritten {
    std::string packet;  // the new packet, as long as the old one
    std::string refusal; // when it cannot be: why ("its title is also kept
                         // in an XMP packet too small to rewrite in place")
    bool changed = false; // the packet holds a value that was rewritten
};

// `packet` with the text of every language of dc:title set to `title` and
// of dc:description to `description` (UTF-8; absent: left as it is).
// A field the packet does not have is not added.
rewritten rewrite_packet(const std::string &packet, const std::optional<std::string> &title,
                         const std::optional<std::string> &description);

// The first value of dc:title (`field` "title") or dc:description in
// `packet`, its characters unescaped; std::nullopt when it has none.
std::optional<std::string> packet_value(const std::string &packet, const std::string &field);

} // namespace clipvane::xmp
