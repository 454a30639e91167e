/*
 * Writes one key and value as a frame, with a NUL between them, and reads a run of such frames
 * back into a map, giving nothing at all when a part is malformed.
 */
#include "engine/field_dump.h"

#include "base/framing.h"

namespace clipvane::protocol {

std::string encode_field(std::string_view key, std::string_view value)
{
    std::string body(key);
    body.push_back('\0');
    body += value;
    return encode_frame(body);
}

std::optional<field_map> decode_field_dump(std::string_view dump)
{
    if (dump.size() > max_field_dump_size)
        return std::nullopt;
    field_map fields;
    while (!dump.empty()) {
        if (dump.size() < 4)
            return std::nullopt;
        std::uint32_t size = 0;
        // Little-endian: bytes 5, 1, 0, 0 give 261. The unsigned cast keeps bytes from 0x80 up
        // from being sign-extended.
        for (int i = 0; i < 4; ++i)
            size |= std::uint32_t(static_cast<unsigned char>(dump[std::size_t(i)])) << (8 * i);
        dump.remove_prefix(4);
        if (dump.size() < size)
            return std::nullopt;
        const std::string_view body = dump.substr(0, size);
        dump.remove_prefix(size);
        // The first NUL ends the key, so a value may be empty or hold NULs itself.
        const std::size_t nul = body.find('\0');
        if (nul == std::string_view::npos || nul == 0)
            return std::nullopt;
        // A name the library gives twice in one stream: the last value, as
        // it reports the field.
        fields[std::string(body.substr(0, nul))] = std::string(body.substr(nul + 1));
    }
    return fields;
}

} // namespace clipvane::protocol
