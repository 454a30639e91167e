#pragma once

// What the scan and its reader processes say to each other over a pipe,
// both sides of it: each message's encoder beside its decoder. Every
// message is a frame (base/framing.h). Paths travel as the system's bytes
// and values as the library's UTF-8, each with its length, so any byte (a
// newline, a NUL) arrives unchanged. Plain C++ only: the reader program
// links nothing else.
//
// A reader is untrusted: the library in it may be hijacked by the file it
// reads. So every request carries a sequence number that its reply must
// echo, the scan takes the processor time a file cost from the reader's
// clock itself (a reply says nothing of time), and a reply's length is
// checked against max_reply_size before any of its body is read.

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
// Each value's place in field_names and in a reply's fields.
enum field_id : std::size_t { title_field, comment_field, duration_field, file_size_field, format_field };
static_assert(format_field + 1 == field_count);

// The most a reply's body (or the hello's) may hold: five values and a
// few numbers need far less. A longer frame is refused by its length
// alone.
inline constexpr std::uint32_t max_reply_size = std::uint32_t(16) << 20;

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

// A request to read `path`. The scan numbers its requests to each reader
// 1, 2, 3, …; the reply to one carries its number.
struct request {
    std::uint32_t sequence = 0;
    std::string path;
};

// The whole frame (length included) of a request.
std::string encode_request(const request &r);
// Reads a request's body; std::nullopt when it is malformed.
std::optional<request> decode_request(std::string_view body);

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
    // The library's values would make a reply longer than max_reply_size.
    too_large = 5,
};

// What a read learns of a file's container besides the library's values:
// what tells a damaged or unusual file, which cannot be written as it is,
// from a healthy video. Only a record carries facts.
struct file_facts {
    // An MP4 or QuickTime file without its index (no top-level moov
    // box): a recording cut short, or a copy that stopped early.
    bool no_index = false;
    // An MP4 or QuickTime file in fragments (moov/mvex, a moof or an
    // mfra box), as live recorders and streaming tools write them.
    bool fragmented = false;
    // The library found no stream in it besides its General one: no
    // video, audio, text or anything else.
    bool no_streams = false;
    // A Matroska file whose clusters have no sizes, as live recorders
    // write them.
    bool unsized_clusters = false;

    bool any() const { return no_index || fragmented || no_streams || unsized_clusters; }
    bool operator==(const file_facts &other) const
    {
        return no_index == other.no_index && fragmented == other.fragmented && no_streams == other.no_streams
            && unsized_clusters == other.unsized_clusters;
    }
    bool operator!=(const file_facts &other) const { return !(*this == other); }
};

// The facts as one byte, one bit each; and back, std::nullopt when the
// byte holds a bit that is none of them.
std::uint8_t encode_facts(const file_facts &facts);
std::optional<file_facts> decode_facts(std::uint8_t bits);

struct reply {
    std::uint32_t sequence = 0; // the request's
    reply_kind kind = reply_kind::record;
    int error_number = 0;
    std::uint64_t memory_bytes = 0;
    file_facts facts;
    // Absent when the library gave no value or an empty one.
    std::array<std::optional<std::string>, field_count> fields;
};

// The whole frame (length included) of a reply; a reply whose body would
// be longer than max_reply_size goes as a too_large reply of its sequence.
std::string encode_reply(const reply &r);
// Reads a reply's body; std::nullopt when it is malformed.
std::optional<reply> decode_reply(std::string_view body);

// What a reader's values depend on besides the file: the version of how
// it reads. Raise it whenever the reader's values or facts for one file
// and one library could change, or a reply carries more (remembered reads
// made before are then not used). 2: the file's facts. 3: Matroska
// clusters without sizes.
inline constexpr int read_format_version = 3;

// A reader that runs out of memory exits with this status.
inline constexpr int out_of_memory_status = 99;

} // namespace clipvane::protocol
