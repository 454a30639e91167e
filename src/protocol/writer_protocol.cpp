/*
 * Encodes and decodes a title and comment pair, and the verdict of a check. The pair is two frames
 * whose first byte tells an absent value from a present one; a passing check may show tags in the
 * same form, so decode_check_answer leans on decode_writer_values. A refusal is one line of text,
 * which encode_check_reason shapes into what decode_check_answer accepts.
 */
#include "protocol/writer_protocol.h"

#include "base/framing.h"

#include <algorithm>
#include <stdexcept>

namespace clipvane::protocol {

namespace {

std::string encode_value(const std::optional<std::string> &value)
{
    // An empty but present value is the byte 1 alone, so it stays distinct from an absent one.
    std::string body(1, value ? '\1' : '\0');
    if (value)
        body += *value;
    return encode_frame(body);
}

// One value frame off the front of `buffer`; std::nullopt when malformed.
std::optional<std::optional<std::string>> take_value(std::string &buffer)
{
    std::optional<std::string> body;
    try {
        body = take_frame(buffer);
    } catch (const std::runtime_error &) {
        return std::nullopt; // longer than any frame may be
    }
    if (!body || body->empty())
        return std::nullopt;
    // Compared whole: a 0 with bytes after it matches neither case and is malformed.
    if (*body == std::string_view("\0", 1))
        return std::optional<std::string>();
    if ((*body)[0] == '\1')
        return std::optional<std::string>(body->substr(1));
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
    std::string buffer(input);
    const std::optional<std::optional<std::string>> title = take_value(buffer);
    if (!title)
        return std::nullopt;
    const std::optional<std::optional<std::string>> comment = take_value(buffer);
    if (!comment || !buffer.empty())
        return std::nullopt;
    return writer_values{*title, *comment};
}

std::string encode_check_reason(std::string_view reason)
{
    std::string line(reason.substr(0, max_check_reason));
    // Each control character becomes one space, so the length stays within the cut made above and
    // the reason stays on one line.
    std::replace_if(
        line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
    if (line.empty())
        line = "refused";
    return line + '\n';
}

std::optional<check_answer> decode_check_answer(int exit_code, std::string_view errors)
{
    if (exit_code == check_passed) {
        if (errors.empty())
            return check_answer{true, {}, std::nullopt};
        const std::optional<writer_values> shown = decode_writer_values(errors);
        if (!shown)
            return std::nullopt;
        return check_answer{true, {}, shown};
    }
    if (exit_code != check_refused)
        return std::nullopt;
    // Only one line feed is dropped: the first of two stays and fails the control character test
    // below.
    if (!errors.empty() && errors.back() == '\n')
        errors.remove_suffix(1);
    if (errors.empty() || errors.size() > max_check_reason)
        return std::nullopt;
    if (std::any_of(errors.begin(), errors.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return std::nullopt;
    return check_answer{false, std::string(errors), std::nullopt};
}

} // namespace clipvane::protocol
