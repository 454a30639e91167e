/*
 * Turns bodies into length-prefixed frames and back, in memory and over descriptors. split_frame
 * does the parsing for take_frame, which then removes the frame from the buffer, while read_frame
 * fetches the four length bytes and then the body from a descriptor. Either way the length is
 * checked against the limit before the body is taken. The loops at the end carry on after
 * interrupted and partial transfers.
 */
#include "base/framing.h"

#include <cerrno>
#include <stdexcept>
#include <unistd.h>

namespace clipvane {

namespace {

std::uint32_t length_of(const char *bytes)
{
    std::uint32_t value = 0;
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
    // higher bits. The bytes 2c 01 00 00 give 0x2c + (1 << 8) = 300.
    for (int i = 0; i < 4; ++i)
        value |= std::uint32_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return value;
}

} // namespace

std::string encode_frame(std::string_view body)
{
    const auto size = std::uint32_t(body.size());
    std::string frame;
    frame.reserve(body.size() + 4);
    for (int i = 0; i < 4; ++i)
        frame.push_back(char((size >> (8 * i)) & 0xff));
    frame += body;
    return frame;
}

frame_split split_frame(std::string_view bytes, std::uint32_t max_size)
{
    frame_split split;
    if (bytes.size() < 4)
        return split;
    const std::uint32_t size = length_of(bytes.data());
    if (size > max_size) {
        split.found = frame_split::state::too_large;
        return split;
    }
    // At least 4 bytes are present here, so the subtraction cannot wrap, as size + 4 could in 32
    // bits. With 10 bytes and a size of 7, 6 < 7 leaves the frame incomplete.
    if (bytes.size() - 4 < size)
        return split;
    split.found = frame_split::state::whole;
    split.body = bytes.substr(4, size);
    split.size = std::size_t(size) + 4;
    return split;
}

std::optional<std::string> take_frame(std::string &buffer)
{
    const frame_split split = split_frame(buffer);
    if (split.found == frame_split::state::too_large)
        throw std::runtime_error("frame of " + std::to_string(length_of(buffer.data())) + " bytes is too large");
    if (split.found == frame_split::state::incomplete)
        return std::nullopt;
    // split.body is a view into buffer, so it is copied before erase shifts the bytes beneath it.
    std::string body(split.body);
    buffer.erase(0, split.size);
    return body;
}

frame_read read_frame(int fd, std::string &body)
{
    char length[4];
    if (!read_exactly(fd, length, sizeof length))
        return frame_read::end;
    const std::uint32_t size = length_of(length);
    if (size > max_frame_size)
        return frame_read::too_large;
    body.resize(size);
    if (!read_exactly(fd, body.data(), size))
        return frame_read::cut_short;
    return frame_read::frame;
}

bool write_frame(int fd, std::string_view body)
{
    return write_all(fd, encode_frame(body));
}

bool read_exactly(int fd, char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

long long read_at(int fd, std::uint64_t offset, void *data, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, static_cast<char *>(data) + got, size - got, off_t(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // End of file is no error here: the shorter count tells the caller.
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    return static_cast<long long>(got);
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

} // namespace clipvane
