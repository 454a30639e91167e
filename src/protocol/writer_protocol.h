#pragma once

// What the caller tells clipvane-writer on its standard input, and what
// clipvane-check answers. Both sides of each: the caller encodes a
// request and decodes an answer, the worker the other way round. Plain
// C++ only: the worker programs link nothing else.

#include <optional>
#include <string>
#include <string_view>

namespace clipvane::protocol {

// The writer's input: the title, then the comment, each one frame
// (base/framing.h) holding a byte 1 and the UTF-8 value (write it) or a
// byte 0 alone (leave it as it is).
struct writer_values {
    std::optional<std::string> title;
    std::optional<std::string> comment;
    bool operator==(const writer_values &other) const
    {
        return title == other.title && comment == other.comment;
    }
};

// The most the writer reads: two frames of the largest size.
inline constexpr std::size_t max_writer_input = 2 * ((std::size_t(1) << 28) + 4);

std::string encode_writer_values(const writer_values &values);

// The values from the writer's whole input; std::nullopt when it is
// malformed: not exactly two whole frames, an empty frame, a first byte
// other than 0 or 1, or bytes after a 0.
std::optional<writer_values> decode_writer_values(std::string_view input);

// clipvane-check's answer is its exit status and, when it refuses, one
// line on standard error: 0 passed; 1 refused, with the reason; anything
// else is not an answer (a crash, a kill, a usage error). Asked to show
// the copy's tags (--show-tags), a check that passes writes on standard
// error the title and the comment FFmpeg reads in the copy, in the
// writer's form (absent: FFmpeg shows none).
inline constexpr int check_passed = 0;
inline constexpr int check_refused = 1;
inline constexpr int check_usage = 2;
// The longest reason the caller takes from the check.
inline constexpr std::size_t max_check_reason = 4096;

struct check_answer {
    bool passed = false;
    std::string reason; // when refused: the check's line, without its line feed
    // When it passed and was asked: the title and comment FFmpeg shows.
    std::optional<writer_values> shown;
};

// What the check writes to standard error when it refuses.
std::string encode_check_reason(std::string_view reason);

// The answer in an exit status (the code of a process that exited) and
// what the check wrote to standard error; std::nullopt when it is not one:
// a status other than 0 or 1, a refusal without a reason, a reason of
// more than one line, longer than max_check_reason, or with control
// characters, or a pass with anything but the tags it shows.
std::optional<check_answer> decode_check_answer(int exit_code, std::string_view errors);

} // namespace clipvane::protocol
