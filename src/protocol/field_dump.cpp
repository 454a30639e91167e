#include "protocol/field_dump.h"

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
        // (A frame longer than the cap cannot be whole in a dump within it.)
        const frame_split frame = split_frame(dump, std::uint32_t(max_field_dump_size));
        if (frame.found != frame_split::state::whole)
            return std::nullopt;
        const std::string_view body = frame.body;
        dump.remove_prefix(frame.size);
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
