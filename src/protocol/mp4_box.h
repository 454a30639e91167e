#pragma once

// The header of an MP4 or QuickTime box, as the reader, the writer and the
// media check each read it: a 32-bit size, the type, and a 64-bit size
// when the first says 1; a size of 0 runs to the end of what holds the
// box. Each caller decides for itself what a box that does not fit means
// (the end of a cut file, a damaged index). Plain C++: the worker programs
// link it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace clipvane::mp4 {

// The number in the `width` bytes (at most 8) at `bytes`, most significant
// first.
std::uint64_t big_endian(const void *bytes, std::size_t width);
// Writes `value` into the `width` bytes at `bytes`, likewise.
void put_big_endian(void *bytes, std::uint64_t value, std::size_t width);

// The most a box header takes: a 32-bit size, the type, a 64-bit size.
inline constexpr std::size_t max_box_header = 16;

struct box_header {
    std::array<char, 4> type{};
    std::uint64_t header_size = 8; // 16 with a 64-bit size
    std::uint64_t size = 0;        // the whole box, header included
    // The size holds at least the header and at most the room the box had.
    bool fits = false;

    std::string_view type_text() const { return {type.data(), type.size()}; }
};

// The header at the front of `head` (the first bytes of a box, up to
// max_box_header of them) of a box that may run for `room` bytes, up to
// the end of its parent or its file; a size of 0 is taken as `room`.
// std::nullopt when `head` holds no whole header: fewer than 8 bytes, or a
// 64-bit size cut off.
std::optional<box_header> read_box_header(std::string_view head, std::uint64_t room);

} // namespace clipvane::mp4
