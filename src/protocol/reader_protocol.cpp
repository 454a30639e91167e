/*
 * Turns hellos, requests and replies into frames and back. The encoders return a whole frame,
 * while the decoders take a body already out of its frame and give nothing back when it is
 * malformed. Numbers go through the same little-endian helpers in both directions. The order in
 * which reply_body writes its parts is the order in which decode_reply reads them, so the two must
 * change together.
 */
#include "protocol/reader_protocol.h"

#include <algorithm>

namespace clipvane::protocol {

namespace {

void put_u32(std::string &out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char((value >> (8 * i)) & 0xff));
}

// Needs at least 4 bytes, which the callers check first. The cast to unsigned char keeps a byte
// such as 0xff from being sign-extended over the higher bits.
std::uint32_t get_u32(std::string_view in)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= std::uint32_t(static_cast<unsigned char>(in[std::size_t(i)])) << (8 * i);
    return value;
}

void put_u64(std::string &out, std::uint64_t value)
{
    put_u32(out, std::uint32_t(value));
    put_u32(out, std::uint32_t(value >> 32));
}

std::uint64_t get_u64(std::string_view in)
{
    return std::uint64_t(get_u32(in)) | (std::uint64_t(get_u32(in.substr(4))) << 32);
}

// sequence, kind, error number, memory, facts
constexpr std::size_t head_size = 4 + 1 + 4 + 8 + 1;

// These bits travel in the reply, so both ends have to agree on them: no index and fragmented
// together make 3.
constexpr std::uint8_t no_index_bit = 1;
constexpr std::uint8_t fragmented_bit = 2;
constexpr std::uint8_t no_streams_bit = 4;
constexpr std::uint8_t unsized_clusters_bit = 8;

// The length is spelled out so that the closing NUL counts as part of the mark.
constexpr std::string_view hello_mark{"clipvane-reader hello\0", 22};
constexpr std::string_view request_mark{"read", 4};

std::string reply_body(const reply &r)
{
    std::string body;
    put_u32(body, r.sequence);
    body.push_back(char(r.kind));
    put_u32(body, std::uint32_t(r.error_number));
    put_u64(body, r.memory_bytes);
    body.push_back(char(encode_facts(r.facts)));
    for (const std::optional<std::string> &field : r.fields) {
        body.push_back(field ? '\1' : '\0');
        if (field) {
            // A size past 32 bits would be cut here, but encode_reply then drops the whole body as
            // too long.
            put_u32(body, std::uint32_t(field->size()));
            body += *field;
        }
    }
    return body;
}

} // namespace

std::uint8_t encode_facts(const file_facts &facts)
{
    return std::uint8_t((facts.no_index ? no_index_bit : 0) | (facts.fragmented ? fragmented_bit : 0)
                        | (facts.no_streams ? no_streams_bit : 0) | (facts.unsized_clusters ? unsized_clusters_bit : 0));
}

std::optional<file_facts> decode_facts(std::uint8_t bits)
{
    // A bit beyond the four known ones, such as 16, makes the byte malformed rather than being
    // ignored.
    if ((bits & ~(no_index_bit | fragmented_bit | no_streams_bit | unsized_clusters_bit)) != 0)
        return std::nullopt;
    file_facts facts;
    facts.no_index = (bits & no_index_bit) != 0;
    facts.fragmented = (bits & fragmented_bit) != 0;
    facts.no_streams = (bits & no_streams_bit) != 0;
    facts.unsized_clusters = (bits & unsized_clusters_bit) != 0;
    return facts;
}

std::string encode_hello(const hello &h)
{
    return encode_frame(std::string(hello_mark) + h.library_version);
}

std::optional<hello> decode_hello(std::string_view body)
{
    if (body.substr(0, hello_mark.size()) != hello_mark)
        return std::nullopt;
    return hello{std::string(body.substr(hello_mark.size()))};
}

std::string encode_request(const request &r)
{
    std::string body(request_mark);
    put_u32(body, r.sequence);
    body += r.path;
    return encode_frame(body);
}

std::optional<request> decode_request(std::string_view body)
{
    if (body.size() < request_mark.size() + 4 || body.substr(0, request_mark.size()) != request_mark)
        return std::nullopt;
    body.remove_prefix(request_mark.size());
    request r;
    r.sequence = get_u32(body);
    r.path = std::string(body.substr(4));
    // A NUL would end the path early once it is used as a C string, and so name another file.
    if (r.path.empty() || r.path.find('\0') != std::string::npos)
        return std::nullopt;
    return r;
}

std::string encode_reply(const reply &r)
{
    std::string body = reply_body(r);
    // The replacement keeps only the sequence and says too_large; with its five fields absent it
    // takes 23 bytes.
    if (body.size() > max_reply_size) {
        reply instead;
        instead.sequence = r.sequence;
        instead.kind = reply_kind::too_large;
        body = reply_body(instead);
    }
    return encode_frame(body);
}

std::optional<reply> decode_reply(std::string_view body)
{
    // The length test must come first: the kind at byte 4 and the fixed offsets below (5, 9 and
    // 17) rely on the 18 bytes of the head.
    if (body.size() < head_size || body.size() > max_reply_size
        || static_cast<unsigned char>(body[4]) > std::uint8_t(reply_kind::too_large))
        return std::nullopt;
    reply r;
    r.sequence = get_u32(body);
    r.kind = reply_kind(body[4]);
    r.error_number = int(get_u32(body.substr(5)));
    r.memory_bytes = get_u64(body.substr(9));
    const std::optional<file_facts> facts = decode_facts(static_cast<unsigned char>(body[17]));
    if (!facts)
        return std::nullopt;
    r.facts = *facts;
    body.remove_prefix(head_size);
    for (std::optional<std::string> &field : r.fields) {
        if (body.empty())
            return std::nullopt;
        const char present = body[0];
        body.remove_prefix(1);
        if (present == '\0')
            continue;
        if (present != '\1' || body.size() < 4)
            return std::nullopt;
        const std::uint32_t size = get_u32(body);
        body.remove_prefix(4);
        // The size is the sender's claim, so it is compared with what is left before any bytes are
        // taken.
        if (body.size() < size)
            return std::nullopt;
        field = std::string(body.substr(0, size));
        body.remove_prefix(size);
    }
    // Bytes left after the last field make the whole reply malformed.
    if (!body.empty())
        return std::nullopt;
    // Only a record carries values and facts.
    if (r.kind != reply_kind::record
        && (r.facts.any() || std::any_of(r.fields.begin(), r.fields.end(), [](const auto &f) { return f.has_value(); })))
        return std::nullopt;
    return r;
}

} // namespace clipvane::protocol
