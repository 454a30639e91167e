/*
 * Turns hellos, requests and replies into bytes and back. The encoders return whole frames, while
 * the decoders take a body already out of its frame and give std::nullopt for one that does not
 * fit. Integers go lowest byte first through the put and get helpers, so a change of field order
 * or width must be made in both directions.
 */
#include "engine/reader_protocol.h"

namespace clipvane::protocol {

namespace {

void put_u32(std::string &out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char((value >> (8 * i)) & 0xff));
}

// `in` must hold at least 4 bytes, as indexing a string_view is unchecked. The cast to unsigned
// char keeps a byte such as 0xff from being sign-extended over the higher bits.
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

// kind, error number, processor time, memory
constexpr std::size_t head_size = 1 + 4 + 8 + 8;

// The length is given because the literal ends in a NUL of its own, which counting up to the first
// NUL would lose: 21 characters and the NUL make 22.
constexpr std::string_view hello_mark{"clipvane-reader hello\0", 22};

} // namespace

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

std::string encode_request(std::string_view path)
{
    return encode_frame(path);
}

std::string encode_reply(const reply &r)
{
    std::string body;
    body.push_back(char(r.kind));
    put_u32(body, std::uint32_t(r.error_number));
    put_u64(body, r.processor_ns);
    put_u64(body, r.memory_bytes);
    // An absent field is the single byte 0; a present one is 1, its length and its bytes, so "ab"
    // travels as 1, 2 0 0 0, a, b.
    for (const std::optional<std::string> &field : r.fields) {
        body.push_back(field ? '\1' : '\0');
        if (field) {
            put_u32(body, std::uint32_t(field->size()));
            body += *field;
        }
    }
    return encode_frame(body);
}

std::optional<reply> decode_reply(std::string_view body)
{
    if (body.size() < head_size || static_cast<unsigned char>(body[0]) > 4)
        return std::nullopt;
    reply r;
    r.kind = reply_kind(body[0]);
    r.error_number = int(get_u32(body.substr(1)));
    r.processor_ns = get_u64(body.substr(5));
    r.memory_bytes = get_u64(body.substr(13));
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
        if (body.size() < size)
            return std::nullopt;
        field = std::string(body.substr(0, size));
        body.remove_prefix(size);
    }
    if (!body.empty())
        return std::nullopt;
    return r;
}

} // namespace clipvane::protocol
