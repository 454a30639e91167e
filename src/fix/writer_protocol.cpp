/*
 * Carries a title and comment as two length-prefixed frames, and a check's verdict as an exit code
 * plus one line of text. The frames have no names, so both sides rely on title coming before
 * comment. Decoders return std::nullopt for malformed input, which callers must keep apart from an
 * absent value or a refusal.
 */
#include "fix/writer_protocol.h"

#include "base/framing.h"

#include <algorithm>
#include <cstdint>

namespace clipvane::protocol {

namespace {

std::string encode_value(const std::optional<std::string> &value)
{
    // The flag byte keeps an absent value distinct from an empty one: absent is "\0", empty is
    // "\1", and "ab" is "\1ab".
    std::string body(1, value ? '\1' : '\0');
    if (value)
        body += *value;
    return encode_frame(body);
}

// One value frame off the front of `input`; std::nullopt when malformed.
std::optional<std::optional<std::string>> take_value(std::string_view &input)
{
    if (input.size() < 4)
        return std::nullopt;
    std::uint32_t size = 0;
    // Lowest byte first: 3, 1, 0, 0 gives 259. Without the unsigned cast, a byte of 0x80 or more
    // could sign-extend over the higher bits.
    for (int i = 0; i < 4; ++i)
        size |= std::uint32_t(static_cast<unsigned char>(input[std::size_t(i)])) << (8 * i);
    input.remove_prefix(4);
    // A zero size is refused because body[0] below needs a flag byte.
    if (size == 0 || input.size() < size)
        return std::nullopt;
    const std::string_view body = input.substr(0, size);
    input.remove_prefix(size);
    if (body[0] == '\0' && body.size() == 1)
        return std::optional<std::string>();
    if (body[0] == '\1')
        return std::optional<std::string>(std::string(body.substr(1)));
    return std::nullopt;
}

} // namespace

std::string encode_writer_values(const writer_values &values)
{
    return encode_value(values.title) + encode_value(values.comment);
}

std::optional<writer_values> decode_writer_values(std::string_view input)
{
    if (input.size() > max_writer_input)
        return std::nullopt;
    const std::optional<std::optional<std::string>> title = take_value(input);
    if (!title)
        return std::nullopt;
    const std::optional<std::optional<std::string>> comment = take_value(input);
    if (!comment || !input.empty())
        return std::nullopt;
    return writer_values{*title, *comment};
}

std::string encode_check_reason(std::string_view reason)
{
    std::string line(reason.substr(0, max_check_reason));
    // decode_check_answer refuses control characters, so they become spaces here.
    std::replace_if(
        line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
    if (line.empty())
        line = "refused";
    return line + '\n';
}

std::optional<check_answer> decode_check_answer(int exit_code, std::string_view errors)
{
    if (exit_code == check_passed)
        return check_answer{true, {}};
    if (exit_code != check_refused)
        return std::nullopt;
    if (!errors.empty() && errors.back() == '\n')
        errors.remove_suffix(1);
    // Measured after the newline is dropped, so a reason of exactly max_check_reason bytes still
    // passes.
    if (errors.empty() || errors.size() > max_check_reason)
        return std::nullopt;
    if (std::any_of(errors.begin(), errors.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return std::nullopt;
    return check_answer{false, std::string(errors)};
}

} // namespace clipvane::protocol
