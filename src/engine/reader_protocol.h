#pragma once

// What the scan and its reader processes say to each other over a pipe.
// Every message is a frame: a 32-bit little-endian length, then that many
// bytes. Paths travel as the system's bytes and values as the library's
// UTF-8, each with its length, so any byte (a newline, a NUL) arrives
// unchanged. Plain C++ only: the reader program links nothing else.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace clipvane::protocol {

// The five General values, in this order.
inline constexpr std::size_t field_count = 5;
inline constexpr std::array<const char *, field_count> field_names = {
    "Title", "Comment", "Duration", "FileSize", "Format"};

enum class reply_kind : std::uint8_t {
    record = 0,            // `fields` hold what the library reported
    no_general_stream = 1, // the library opened the file but found nothing
    cannot_open = 2,       // `error_number` says why (errno; 0: the library refused it)
};

struct reply {
    reply_kind kind = reply_kind::record;
    int error_number = 0;
    // Absent when the library gave no value or an empty one.
    std::array<std::optional<std::string>, field_count> fields;
};

// A reader that runs out of memory exits with this status.
inline constexpr int out_of_memory_status = 99;
// The reader's address-space cap, and how it is named to the user.
inline constexpr std::uint64_t memory_cap_bytes = std::uint64_t(1) << 30;

// Largest frame either side accepts (a value can be long, not this long).
inline constexpr std::uint32_t max_frame_size = std::uint32_t(1) << 28;

// The whole frame (length included) of a request to read `path`.
std::string encode_request(std::string_view path);
// The whole frame (length included) of a reply.
std::string encode_reply(const reply &r);

// Takes one complete frame's body off the front of `buffer`; std::nullopt
// while the frame is incomplete. Throws std::runtime_error when the length
// is over max_frame_size.
std::optional<std::string> take_frame(std::string &buffer);

// Reads a reply's body; std::nullopt when it is malformed.
std::optional<reply> decode_reply(std::string_view body);

// Reads exactly `size` bytes from `fd`, retrying interrupted and short
// reads; false at end of input or on an error.
bool read_exactly(int fd, char *data, std::size_t size);
// Writes all of `bytes` to `fd`, likewise; false on an error.
bool write_all(int fd, std::string_view bytes);

} // namespace clipvane::protocol
