/*
 * Walks the first elements of a Matroska file to learn whether its first cluster has an unknown
 * size. read_header decodes one element's ID and size at an offset; has_unsized_clusters then adds
 * that size to the body's start to reach the next element. A failed read or an element that cannot
 * be stepped over ends the walk with false.
 */
#include "base/matroska_clusters.h"

#include "base/framing.h"

#include <cstdint>

namespace clipvane {

namespace {

constexpr std::uint64_t ebml_header = 0x1A45DFA3, segment = 0x18538067, cluster = 0x1F43B675;

// One element's header: its ID, its size (`unknown` when every bit of it
// is set) and where its body starts.
struct element_header {
    std::uint64_t id = 0;
    std::uint64_t size = 0;
    bool unknown = false;
    std::uint64_t body = 0;
};

bool read_header(int fd, std::uint64_t at, element_header &h)
{
    unsigned char bytes[12];
    const long long got = read_at(fd, at, bytes, sizeof bytes);
    if (got < 2)
        return false;
    // The first set bit gives the width: 0x1A is 0001 1010, so that ID takes 4 bytes. The ID keeps
    // this marker bit; the size below drops it.
    int id_width = 1;
    while (id_width <= 4 && !(bytes[0] & (0x80 >> (id_width - 1))))
        ++id_width;
    if (id_width > 4 || got < id_width + 1)
        return false;
    h.id = 0;
    for (int i = 0; i < id_width; ++i)
        h.id = (h.id << 8) | bytes[i];
    const unsigned char first = bytes[id_width];
    int width = 1;
    while (width <= 8 && !(first & (0x80 >> (width - 1))))
        ++width;
    if (width > 8 || got < id_width + width)
        return false;
    std::uint64_t value = first & (0xFF >> width);
    // At width 8 the first byte holds no value bits, so both sides are 0 and the seven bytes after
    // it decide.
    bool all_ones = value == (0xFFu >> width);
    for (int i = 1; i < width; ++i) {
        value = (value << 8) | bytes[id_width + i];
        all_ones = all_ones && bytes[id_width + i] == 0xFF;
    }
    h.size = value;
    h.unknown = all_ones;
    h.body = at + std::uint64_t(id_width + width);
    return true;
}

} // namespace

bool has_unsized_clusters(int fd)
{
    element_header h;
    if (!read_header(fd, 0, h) || h.id != ebml_header || h.unknown)
        return false;
    std::uint64_t at = h.body + h.size;
    // A sum below h.body has wrapped past 2^64. The segment's own size may be unknown, since the
    // walk enters its body.
    if (at < h.body || !read_header(fd, at, h) || h.id != segment)
        return false;
    at = h.body;
    // The elements before the first cluster: a seek index, the segment's
    // information, tracks, tags, chapters, attachments, padding.
    for (int element = 0; element < 4096; ++element) {
        if (!read_header(fd, at, h))
            return false;
        if (h.id == cluster)
            return h.unknown;
        if (h.unknown || h.body + h.size < h.body)
            return false;
        at = h.body + h.size;
    }
    return false;
}

} // namespace clipvane
