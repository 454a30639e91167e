#include "writer/matroska_tags.h"

#include "base/framing.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <sys/stat.h>

namespace clipvane {

namespace {

constexpr std::uint64_t ebml_header = 0x1A45DFA3, segment = 0x18538067, tags = 0x1254C367, tag = 0x7373,
                        targets = 0x63C0, simple_tag = 0x67C8, tag_name = 0x45A3;
// The UIDs in Targets that make a tag one of a track, an edition, a
// chapter or an attachment, not the file's.
constexpr std::uint64_t target_uids[] = {0x63C5, 0x63C9, 0x63C4, 0x63C6};

struct element {
    std::uint64_t id = 0;
    std::uint64_t size = 0;
    bool unknown = false;
    std::uint64_t body = 0; // where its data starts
    std::uint64_t end() const { return body + size; }
};

// The element header at `at` of `bytes` (ending at `limit`); false when
// there is none or it runs past the limit.
bool parse(const unsigned char *bytes, std::uint64_t at, std::uint64_t limit, element &e)
{
    if (at >= limit)
        return false;
    int id_width = 1;
    while (id_width <= 4 && !(bytes[at] & (0x80 >> (id_width - 1))))
        ++id_width;
    if (id_width > 4 || at + std::uint64_t(id_width) >= limit)
        return false;
    e.id = 0;
    for (int i = 0; i < id_width; ++i)
        e.id = (e.id << 8) | bytes[at + std::uint64_t(i)];
    const std::uint64_t size_at = at + std::uint64_t(id_width);
    int width = 1;
    while (width <= 8 && !(bytes[size_at] & (0x80 >> (width - 1))))
        ++width;
    if (width > 8 || size_at + std::uint64_t(width) > limit)
        return false;
    std::uint64_t value = bytes[size_at] & (0xFF >> width);
    bool all_ones = value == (0xFFu >> width);
    for (int i = 1; i < width; ++i) {
        value = (value << 8) | bytes[size_at + std::uint64_t(i)];
        all_ones = all_ones && bytes[size_at + std::uint64_t(i)] == 0xFF;
    }
    e.size = value;
    e.unknown = all_ones;
    e.body = size_at + std::uint64_t(width);
    return true;
}

// The header at `at` in the file.
bool header_at(int fd, std::uint64_t at, std::uint64_t file_size, element &e)
{
    unsigned char h[12] = {};
    const long long got = read_at(fd, at, h, sizeof h);
    if (got < 0)
        throw std::runtime_error(std::string("cannot read the copy (") + std::strerror(errno) + ")");
    if (!parse(h, 0, std::uint64_t(got), e))
        return false;
    e.body += at;
    return e.unknown || (e.end() >= e.body && e.end() <= file_size);
}

// Whether a Tags element's data (`bytes`, `size` long) holds a global
// SimpleTag named TITLE.
bool title_in(const unsigned char *bytes, std::uint64_t size)
{
    element t;
    for (std::uint64_t at = 0; parse(bytes, at, size, t) && !t.unknown && t.end() <= size; at = t.end()) {
        if (t.id != tag)
            continue;
        bool global = true, titled = false;
        element part;
        for (std::uint64_t p = t.body; parse(bytes, p, t.end(), part) && !part.unknown && part.end() <= t.end();
             p = part.end()) {
            element inner;
            for (std::uint64_t i = part.body; parse(bytes, i, part.end(), inner) && !inner.unknown
                 && inner.end() <= part.end();
                 i = inner.end()) {
                if (part.id == targets) {
                    for (const std::uint64_t uid : target_uids)
                        global = global && inner.id != uid;
                } else if (part.id == simple_tag && inner.id == tag_name && inner.size == 5) {
                    titled = titled || strncasecmp(reinterpret_cast<const char *>(bytes + inner.body), "TITLE", 5) == 0;
                }
            }
        }
        if (global && titled)
            return true;
    }
    return false;
}

} // namespace

bool has_global_title_tag(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw std::runtime_error(std::string("cannot read the copy (") + std::strerror(errno) + ")");
    const std::uint64_t file_size = std::uint64_t(info.st_size);
    element e;
    if (!header_at(fd, 0, file_size, e) || e.id != ebml_header || e.unknown)
        return false;
    if (!header_at(fd, e.end(), file_size, e) || e.id != segment)
        return false;
    const std::uint64_t end = e.unknown ? file_size : e.end();
    // The segment's top level: one header per cluster, whatever its size.
    for (std::uint64_t at = e.body, count = 0; at < end && count < (std::uint64_t(1) << 20); ++count) {
        if (!header_at(fd, at, file_size, e) || e.unknown)
            return false;
        // Tags of more than 16 MiB are no tags a muxer writes.
        if (e.id == tags && e.size <= (std::uint64_t(16) << 20)) {
            std::string bytes(std::size_t(e.size), '\0');
            if (read_at(fd, e.body, bytes.data(), bytes.size()) != static_cast<long long>(bytes.size()))
                throw std::runtime_error(std::string("cannot read the copy (") + std::strerror(errno ? errno : EIO) + ")");
            if (title_in(reinterpret_cast<const unsigned char *>(bytes.data()), e.size))
                return true;
        }
        at = e.end();
    }
    return false;
}

} // namespace clipvane
