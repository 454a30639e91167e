/*
 * Converts big-endian numbers and uses them to decode a box's header from its first bytes and the
 * room it has.
 */
#include "protocol/mp4_box.h"

#include <algorithm>

namespace clipvane::mp4 {

std::uint64_t big_endian(const void *bytes, std::size_t width)
{
    const auto *p = static_cast<const unsigned char *>(bytes);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | p[i];
    return value;
}

void put_big_endian(void *bytes, std::uint64_t value, std::size_t width)
{
    auto *p = static_cast<unsigned char *>(bytes);
    // Fills from the last byte back; bits of the value beyond width bytes are dropped.
    for (std::size_t i = width; i-- > 0; value >>= 8)
        p[i] = static_cast<unsigned char>(value & 0xFF);
}

std::optional<box_header> read_box_header(std::string_view head, std::uint64_t room)
{
    if (head.size() < 8)
        return std::nullopt;
    box_header box;
    std::copy_n(head.data() + 4, 4, box.type.begin());
    box.size = big_endian(head.data(), 4);
    if (box.size == 1) {
        if (head.size() < 16)
            return std::nullopt;
        box.size = big_endian(head.data() + 8, 8);
        box.header_size = 16;
    } else if (box.size == 0) {
        box.size = room;
    }
    // A size of 5 cannot hold the 8-byte header, and 200 in a room of 100 runs past it: both still
    // return a header, with fits false.
    box.fits = box.size >= box.header_size && box.size <= room;
    return box;
}

} // namespace clipvane::mp4
