#pragma once

// Frames: a 32-bit little-endian length, then that many bytes. Our
// programs speak them over pipes, so that any bytes (a newline, a NUL)
// arrive unchanged. Plain C++: every program of ours links it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace clipvane {

// Largest frame any side accepts (a value can be long, not this long).
inline constexpr std::uint32_t max_frame_size = std::uint32_t(1) << 28;

// The whole frame (length included) holding `body`.
std::string encode_frame(std::string_view body);

// The frame at the front of bytes that arrive a piece at a time.
struct frame_split {
    enum class state {
        whole,      // `body` is the frame's, `size` the bytes it takes
        incomplete, // its length or its body has not all come yet
        too_large,  // its length is over the limit: nothing of it is read
    };
    state found = state::incomplete;
    std::string_view body;
    std::size_t size = 0; // the whole frame's, length included
};

// Looks at the frame at the front of `bytes` without taking it off; a
// length over `max_size` is refused before any of the body has come.
// Every reader of frames that arrive in pieces goes by it.
frame_split split_frame(std::string_view bytes, std::uint32_t max_size = max_frame_size);

// Takes one complete frame's body off the front of `buffer`; std::nullopt
// while the frame is incomplete. Throws std::runtime_error when the length
// is over max_frame_size.
std::optional<std::string> take_frame(std::string &buffer);

// How reading one frame from a descriptor went.
enum class frame_read {
    frame,     // the body is read
    end,       // no whole length came: the input ended (or failed) before
               // or within it, as when the other side is gone
    too_large, // the length is over max_frame_size; nothing more was read
    cut_short, // the input ended (or failed) within the body
};

// Reads one frame's body from `fd` into `body`, retrying interrupted and
// short reads.
frame_read read_frame(int fd, std::string &body);
// Writes `body` to `fd` as one frame; false on an error.
bool write_frame(int fd, std::string_view body);

// Reads exactly `size` bytes from `fd`, retrying interrupted and short
// reads; false at end of input or on an error.
bool read_exactly(int fd, char *data, std::size_t size);
// Reads up to `size` bytes at `offset` of `fd` into `data`, retrying
// interrupted and short reads: the count read, less than `size` only at
// the end of the file; -1 with errno set on an error.
long long read_at(int fd, std::uint64_t offset, void *data, std::size_t size);
// Writes all of `bytes` to `fd`, likewise; false on an error.
bool write_all(int fd, std::string_view bytes);

} // namespace clipvane
