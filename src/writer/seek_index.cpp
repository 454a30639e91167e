#include "writer/seek_index.h"

#include "base/framing.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace clipvane {

namespace {

constexpr std::uint32_t ebml_id = 0x1A45DFA3;
constexpr std::uint32_t segment_id = 0x18538067;
constexpr std::uint32_t seek_head_id = 0x114D9B74;
constexpr std::uint32_t seek_id = 0x4DBB;
constexpr std::uint32_t seek_id_id = 0x53AB;
constexpr std::uint32_t seek_position_id = 0x53AC;
constexpr std::uint32_t void_id = 0xEC;
constexpr std::uint32_t cluster_id = 0x1F43B675;

using bytes = std::vector<unsigned char>;

// One element header as read: its ID (marker bits kept), where its data
// starts and how long it is (absent for "unknown size").
struct element {
    std::uint32_t id = 0;
    std::size_t start = 0;
    std::size_t data = 0;
    std::optional<std::uint64_t> size;
    std::size_t end() const { return data + std::size_t(*size); }
};

// A variable-length integer at `at`: its length (1..8) from the first
// byte's leading zeros; std::nullopt when it runs past `buffer`.
std::optional<std::size_t> vint_length(const bytes &buffer, std::size_t at)
{
    if (at >= buffer.size() || buffer[at] == 0)
        return std::nullopt;
    std::size_t length = 1;
    for (unsigned char mask = 0x80; !(buffer[at] & mask); mask >>= 1)
        ++length;
    if (at + length > buffer.size())
        return std::nullopt;
    return length;
}

std::optional<element> read_element(const bytes &buffer, std::size_t at)
{
    const auto id_length = vint_length(buffer, at);
    if (!id_length || *id_length > 4)
        return std::nullopt;
    element e;
    e.start = at;
    for (std::size_t i = 0; i < *id_length; ++i)
        e.id = (e.id << 8) | buffer[at + i];
    at += *id_length;
    const auto size_length = vint_length(buffer, at);
    if (!size_length)
        return std::nullopt;
    std::uint64_t size = buffer[at] & (0xFF >> *size_length);
    bool all_ones = size == (0xFFu >> *size_length);
    for (std::size_t i = 1; i < *size_length; ++i) {
        size = (size << 8) | buffer[at + i];
        all_ones = all_ones && buffer[at + i] == 0xFF;
    }
    e.data = at + *size_length;
    if (!all_ones)
        e.size = size;
    return e;
}

struct seek_entry {
    bytes target; // the ID of the element it points to, as stored
    std::uint64_t position = 0; // from the start of the segment's data
};

// The entries of the seek index whose header is `head` in `buffer`.
std::optional<std::vector<seek_entry>> read_entries(const bytes &buffer, const element &head)
{
    if (!head.size || head.end() > buffer.size())
        return std::nullopt;
    std::vector<seek_entry> entries;
    for (std::size_t at = head.data; at < head.end();) {
        const auto seek = read_element(buffer, at);
        if (!seek || !seek->size || seek->end() > head.end())
            return std::nullopt;
        if (seek->id == seek_id) {
            seek_entry entry;
            bool has_target = false, has_position = false;
            for (std::size_t in = seek->data; in < seek->end();) {
                const auto field = read_element(buffer, in);
                if (!field || !field->size || field->end() > seek->end() || *field->size > 8)
                    return std::nullopt;
                if (field->id == seek_id_id) {
                    entry.target.assign(buffer.begin() + std::ptrdiff_t(field->data),
                                        buffer.begin() + std::ptrdiff_t(field->end()));
                    has_target = true;
                } else if (field->id == seek_position_id) {
                    for (std::size_t i = field->data; i < field->end(); ++i)
                        entry.position = (entry.position << 8) | buffer[i];
                    has_position = true;
                }
                in = field->end();
            }
            if (!has_target || !has_position)
                return std::nullopt;
            entries.push_back(std::move(entry));
        }
        at = seek->end();
    }
    return entries;
}

bytes id_bytes(std::uint32_t id)
{
    bytes out;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (!out.empty() || (id >> shift) & 0xFF)
            out.push_back(static_cast<unsigned char>((id >> shift) & 0xFF));
    return out;
}

// An element with the smallest size field (one or two bytes) that fits.
bytes encode(std::uint32_t id, const bytes &data)
{
    bytes out = id_bytes(id);
    if (data.size() < 0x7F) {
        out.push_back(static_cast<unsigned char>(0x80 | data.size()));
    } else {
        out.push_back(static_cast<unsigned char>(0x40 | (data.size() >> 8)));
        out.push_back(static_cast<unsigned char>(data.size() & 0xFF));
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bool is_target(const seek_entry &entry, std::uint32_t id)
{
    return entry.target == id_bytes(id);
}

bytes pread_some(int fd, std::uint64_t offset, std::size_t length)
{
    bytes buffer(length);
    const long long got = read_at(fd, offset, buffer.data(), length);
    if (got < 0)
        throw std::runtime_error(std::string("cannot read the written copy: ") + std::strerror(errno));
    buffer.resize(std::size_t(got));
    return buffer;
}

// The index at the start of the segment and the room it may take: itself
// and the voids right after it.
struct front_index {
    element index;
    std::size_t room_end = 0;
    std::size_t segment_data = 0;
};

std::optional<front_index> find_front_index(const bytes &head)
{
    const auto header = read_element(head, 0);
    if (!header || header->id != ebml_id || !header->size)
        return std::nullopt;
    const auto segment = read_element(head, header->end());
    if (!segment || segment->id != segment_id)
        return std::nullopt;
    std::optional<element> index;
    std::size_t room_end = 0;
    for (std::size_t at = segment->data; at < head.size();) {
        const auto e = read_element(head, at);
        if (!e || !e->size || e->id == cluster_id)
            break;
        if (!index && e->id == seek_head_id) {
            index = e;
            room_end = e->end();
        } else if (index && e->id == void_id && e->start == room_end) {
            room_end = e->end();
        } else if (index) {
            break;
        }
        at = e->end();
    }
    if (!index || room_end > head.size())
        return std::nullopt;
    return front_index{*index, room_end, segment->data};
}

// The entries of the start's index with its link to a full index replaced
// by that index's entries; std::nullopt when the start holds no such link.
std::optional<std::vector<seek_entry>> merged_entries(int fd, const bytes &head, const front_index &front)
{
    const auto entries = read_entries(head, front.index);
    if (!entries)
        return std::nullopt;
    std::vector<seek_entry> merged;
    std::optional<std::uint64_t> link;
    for (const seek_entry &entry : *entries) {
        if (is_target(entry, seek_head_id))
            link = entry.position;
        else
            merged.push_back(entry);
    }
    if (!link)
        return std::nullopt;
    const bytes far = pread_some(fd, front.segment_data + *link, 64 * 1024);
    const auto far_index = read_element(far, 0);
    if (!far_index || far_index->id != seek_head_id)
        return std::nullopt;
    const auto far_entries = read_entries(far, *far_index);
    if (!far_entries)
        return std::nullopt;
    for (const seek_entry &entry : *far_entries) {
        if (is_target(entry, seek_head_id))
            return std::nullopt; // a chain of links: left as it is
        // The far index is the newer: it replaces what the start said.
        for (auto it = merged.begin(); it != merged.end();)
            it = it->target == entry.target ? merged.erase(it) : it + 1;
        merged.push_back(entry);
    }
    return merged;
}

// An index of `entries` padded with a void to exactly `room` bytes;
// std::nullopt when it does not fit.
std::optional<bytes> encode_index(const std::vector<seek_entry> &entries, std::size_t room)
{
    bytes body;
    for (const seek_entry &entry : entries) {
        bytes position;
        for (std::uint64_t p = entry.position; p != 0 || position.empty(); p >>= 8)
            position.insert(position.begin(), static_cast<unsigned char>(p & 0xFF));
        bytes seek = encode(seek_id_id, entry.target);
        const bytes encoded_position = encode(seek_position_id, position);
        seek.insert(seek.end(), encoded_position.begin(), encoded_position.end());
        const bytes encoded_seek = encode(seek_id, seek);
        body.insert(body.end(), encoded_seek.begin(), encoded_seek.end());
    }
    bytes replacement = encode(seek_head_id, body);
    if (replacement.size() > room)
        return std::nullopt;
    const std::size_t rest = room - replacement.size();
    if (rest == 1)
        return std::nullopt; // no element is one byte long
    if (rest >= 2 && rest < 9) {
        replacement.push_back(void_id);
        replacement.push_back(static_cast<unsigned char>(0x80 | (rest - 2)));
        replacement.resize(room, 0);
    } else if (rest >= 9) {
        // A void with an eight-byte size: room for any padding.
        replacement.push_back(void_id);
        replacement.push_back(0x01);
        const std::uint64_t size = rest - 9;
        for (int shift = 48; shift >= 0; shift -= 8)
            replacement.push_back(static_cast<unsigned char>((size >> shift) & 0xFF));
        replacement.resize(room, 0);
    }
    return replacement;
}

void write_at(int fd, std::uint64_t offset, const bytes &data)
{
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::pwrite(fd, data.data() + written, data.size() - written, off_t(offset + written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(std::string("cannot write the written copy: ") + std::strerror(errno));
        written += std::size_t(n);
    }
}

} // namespace

bool restore_front_seek_index(const std::string &path)
{
    const unique_fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        throw std::runtime_error(std::string("cannot open the written copy: ") + std::strerror(errno));
    // The index sits before the first cluster, in the first few KiB.
    const bytes head = pread_some(fd.get(), 0, 64 * 1024);
    const std::optional<front_index> front = find_front_index(head);
    if (!front)
        return false;
    const std::optional<std::vector<seek_entry>> merged = merged_entries(fd.get(), head, *front);
    if (!merged)
        return false;
    const std::optional<bytes> replacement = encode_index(*merged, front->room_end - front->index.start);
    if (!replacement)
        return false;
    write_at(fd.get(), front->index.start, *replacement);
    return true;
}

} // namespace clipvane
