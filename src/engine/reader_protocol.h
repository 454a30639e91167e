#pragma once

// What the scan and its reader processes say to each other over a pipe.
// Every message is a frame (base/framing.h). Paths travel as the system's
// bytes and values as the library's UTF-8, each with its length, so any
// byte (a newline, a NUL) arrives unchanged. Plain C++ only: the reader
// program links nothing else.

#include "base/framing.h"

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
    // Not read: reading it may take `memory_bytes`, more than the reader
    // may have.
    needs_memory = 3,
    // The library went over the `memory_bytes` the file was allowed; the
    // reader ends after this reply.
    out_of_memory = 4,
};

struct reply {
    reply_kind kind = reply_kind::record;
    int error_number = 0;
    // The reader's own processor time, in nanoseconds, as it sent this
    // reply: where its next file's time starts.
    std::uint64_t processor_ns = 0;
    std::uint64_t memory_bytes = 0;
    // Absent when the library gave no value or an empty one.
    std::array<std::optional<std::string>, field_count> fields;
};

// What a reader's values depend on besides the file: the version of how
// it reads. Raise it whenever the reader's values for one file and one
// library could change (remembered reads made before are then not used).
inline constexpr int read_format_version = 1;

// The first frame a serving reader sends, before any reply: the media
// library it reads with ("MediaInfoLib - v23.04"), whose version makes
// its values too.
struct hello {
    std::string library_version;
};

// The whole frame (length included) of a hello.
std::string encode_hello(const hello &h);
// Reads a hello's body; std::nullopt when it is none.
std::optional<hello> decode_hello(std::string_view body);

// A reader that runs out of memory exits with this status.
inline constexpr int out_of_memory_status = 99;

// The whole frame (length included) of a request to read `path`.
std::string encode_request(std::string_view path);
// The whole frame (length included) of a reply.
std::string encode_reply(const reply &r);

// Reads a reply's body; std::nullopt when it is malformed.
std::optional<reply> decode_reply(std::string_view body);

} // namespace clipvane::protocol
