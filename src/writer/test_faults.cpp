/*
 * Damages a written media file in small, chosen ways by editing its bytes directly. The MP4 side
 * walks nested boxes down to a chunk offset table; the Matroska side walks element headers, with
 * both sides reading and writing at explicit offsets, so a shared descriptor's file position plays
 * no part. Edits keep the width of the number they change, so nothing after it moves. In
 * before_writing, markers found in the title pick the faults, and one title may carry several,
 * which run in the order of the checks. Failures go through fail as exceptions.
 */
#include "writer/test_faults.h"

#include "base/unique_fd.h"
#include "protocol/mp4_box.h"
#include "sandbox/test_escape.h"

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace clipvane::test_faults {

namespace {

[[noreturn]] void fail(const std::string &why)
{
    throw std::runtime_error("test: " + why);
}

// An error and the end of the file look alike here: the buffer comes back shorter than asked,
// possibly empty. Callers must compare its size or pass it to a parser that rejects short input.
std::vector<unsigned char> read_at(int fd, std::uint64_t offset, std::size_t size)
{
    std::vector<unsigned char> buffer(size);
    const ssize_t n = ::pread(fd, buffer.data(), size, off_t(offset));
    buffer.resize(n > 0 ? std::size_t(n) : 0);
    return buffer;
}

// A short write counts as a failure too; it is not resumed.
void write_at(int fd, std::uint64_t offset, const std::vector<unsigned char> &bytes)
{
    if (::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)) != ssize_t(bytes.size()))
        fail(std::string("cannot change the copy (") + std::strerror(errno) + ")");
}

using mp4::big_endian;

// Adds 1 to the `bytes`-wide big-endian number at `p`; false when it would
// not fit.
bool add_one(unsigned char *p, std::size_t bytes)
{
    // Finds the last byte that is not 0xFF, raises it and clears the bytes after it, which is the
    // carry: 00 01 FF FF becomes 00 02 00 00. When all bytes are 0xFF the number is left
    // untouched.
    for (std::size_t i = bytes; i-- > 0;) {
        if (p[i] != 0xFF) {
            ++p[i];
            for (std::size_t j = i + 1; j < bytes; ++j)
                p[j] = 0;
            return true;
        }
    }
    return false;
}

// --- MP4 and MOV -------------------------------------------------------

// Where the first stco or co64 box within [begin, end) starts its body,
// and its type.
std::optional<std::pair<std::uint64_t, std::string>> first_chunk_table(int fd, std::uint64_t begin,
                                                                      std::uint64_t end)
{
    // Eight bytes is the smallest box header, so a shorter tail ends the search.
    for (std::uint64_t at = begin; at + 8 <= end;) {
        const std::vector<unsigned char> h = read_at(fd, at, mp4::max_box_header);
        const std::optional<mp4::box_header> header
            = mp4::read_box_header({reinterpret_cast<const char *>(h.data()), h.size()}, end - at);
        if (!header || !header->fits)
            return std::nullopt;
        const std::uint64_t size = header->size;
        const std::uint64_t body = at + header->header_size;
        const std::string type(header->type_text());
        if (type == "stco" || type == "co64")
            return std::make_pair(body, type);
        // Only the boxes on the way down to a chunk table are entered. Anything else, such as the
        // media data, is stepped over by its size without being read.
        if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
            if (auto found = first_chunk_table(fd, body, at + size))
                return found;
        }
        at += size;
    }
    return std::nullopt;
}

// --- MKV -----------------------------------------------------------------

constexpr std::uint32_t segment_id = 0x18538067;
constexpr std::uint32_t cues_id = 0x1C53BB6B;
constexpr std::uint32_t cue_point_id = 0xBB;
constexpr std::uint32_t cue_track_positions_id = 0xB7;
constexpr std::uint32_t cue_cluster_position_id = 0xF1;
constexpr std::uint32_t tags_id = 0x1254C367, tag_id = 0x7373, targets_id = 0x63C0, target_type_value_id = 0x68CA,
                        simple_tag_id = 0x67C8, tag_name_id = 0x45A3, tag_string_id = 0x4487;

// Offsets are positions in the file, not in a buffer. end() means something only when known_size
// is true; otherwise size holds just the all-ones pattern.
struct element {
    std::uint32_t id = 0;
    std::uint64_t data = 0; // where its data starts
    std::uint64_t size = 0;
    bool known_size = true;
    std::uint64_t end() const { return data + size; }
};

// The element header at `at` of `buffer` (which starts at file offset
// `base`).
std::optional<element> header_at(const std::vector<unsigned char> &buffer, std::size_t at, std::uint64_t base)
{
    // The length is one more than the number of leading zero bits in the first byte: 0x40 gives 2,
    // 0x1A gives 4. Zero stands for no valid number, either because the first byte is 0 or because
    // the number runs past the buffer.
    const auto length = [&](std::size_t from) -> std::size_t {
        if (from >= buffer.size() || buffer[from] == 0)
            return 0;
        std::size_t n = 1;
        for (unsigned char mask = 0x80; !(buffer[from] & mask); mask >>= 1)
            ++n;
        return from + n <= buffer.size() ? n : 0;
    };
    const std::size_t id_length = length(at);
    if (id_length == 0 || id_length > 4)
        return std::nullopt;
    element e;
    // The marker bits stay in the ID, so it compares directly with the constants above.
    e.id = std::uint32_t(big_endian(buffer.data() + at, id_length));
    const std::size_t size_at = at + id_length;
    const std::size_t size_length = length(size_at);
    if (size_length == 0)
        return std::nullopt;
    // The marker bit is masked off the size: 40 7F has length 2, leaves 0 from the first byte and
    // gives 127. If all the remaining bits are ones, as in a lone FF, the size is unknown.
    e.size = buffer[size_at] & (0xFF >> size_length);
    bool all_ones = e.size == (0xFFu >> size_length);
    for (std::size_t i = 1; i < size_length; ++i) {
        e.size = (e.size << 8) | buffer[size_at + i];
        all_ones = all_ones && buffer[size_at + i] == 0xFF;
    }
    e.known_size = !all_ones;
    e.data = base + size_at + size_length;
    return e;
}

std::optional<element> element_at(int fd, std::uint64_t offset)
{
    // Twelve bytes hold the longest header: a four-byte ID and an eight-byte size.
    return header_at(read_at(fd, offset, 12), 0, offset);
}

// The element `id` (its bytes as written, length marker included) holding
// `body`, of fewer than 16 KiB.
std::vector<unsigned char> element_of(std::uint32_t id, const std::vector<unsigned char> &body)
{
    std::vector<unsigned char> e;
    // Leading zero bytes are skipped, so 0x63C0 is written as two bytes, 63 C0.
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((id >> shift) != 0 || !e.empty())
            e.push_back(static_cast<unsigned char>(id >> shift));
    // A body of 126 bytes gets the size FE. One of 127 needs two bytes, 40 7F, because a single FF
    // would mean an unknown size.
    if (body.size() < 0x7F) {
        e.push_back(static_cast<unsigned char>(0x80 | body.size()));
    } else {
        e.push_back(static_cast<unsigned char>(0x40 | (body.size() >> 8)));
        e.push_back(static_cast<unsigned char>(body.size()));
    }
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

std::vector<unsigned char> element_of(std::uint32_t id, const std::string &text)
{
    return element_of(id, std::vector<unsigned char>(text.begin(), text.end()));
}

std::vector<unsigned char> joined(std::vector<unsigned char> a, const std::vector<unsigned char> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A written MKV copy opened for a fault: its descriptor and its segment,
// which follows the header.
struct matroska_copy {
    // Owns the descriptor: callers that take the bare number must keep this object alive while
    // they use it.
    unique_fd fd;
    std::uint64_t segment_at = 0;
    element segment;
};

matroska_copy open_matroska_copy(const std::string &path)
{
    matroska_copy copy;
    copy.fd.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!copy.fd)
        fail(std::string("cannot open the copy (") + std::strerror(errno) + ")");
    const auto header = element_at(copy.fd.get(), 0);
    // The segment is looked for where the first element ends, so that element's size must be
    // known.
    if (!header || !header->known_size)
        fail("the copy is not a Matroska file");
    copy.segment_at = header->end();
    const auto segment = element_at(copy.fd.get(), copy.segment_at);
    if (!segment || segment->id != segment_id)
        fail("the copy has no segment");
    copy.segment = *segment;
    return copy;
}

} // namespace

void wait_for_go(const std::string &path)
{
    // Without a slash in the path, rfind gives npos, adding 1 wraps to 0, and the name is just
    // "go" in the current directory.
    const std::string go = path.substr(0, path.rfind('/') + 1) + "go";
    for (int tries = 0; tries < 6000; ++tries) {
        // Removing the file is also the test for it, so one "go" releases one wait. 6000 tries of
        // 10 ms make up the minute.
        if (::unlink(go.c_str()) == 0)
            return;
        ::usleep(10000);
    }
    fail("no \"go\" came within a minute");
}

void shift_first_chunk_offset(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        fail(std::string("cannot read the copy (") + std::strerror(errno) + ")");
    const auto table = first_chunk_table(fd, 0, std::uint64_t(info.st_size));
    if (!table)
        fail("the copy has no chunk offset table");
    // Version and flags, then the entry count, then the entries.
    const std::uint64_t first = table->first + 8;
    const std::size_t width = table->second == "co64" ? 8 : 4;
    std::vector<unsigned char> entry = read_at(fd, first, width);
    // Both checks come before the write, so a short read or an entry of all 0xFF leaves the file
    // as it was.
    if (entry.size() != width || !add_one(entry.data(), width))
        fail("the copy's first chunk offset cannot be changed");
    write_at(fd, first, entry);
}

void add_artist_tag(const std::string &path)
{
    const matroska_copy copy = open_matroska_copy(path);
    const int fd = copy.fd.get();
    const std::uint64_t segment_at = copy.segment_at;
    const element *segment = &copy.segment;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        fail(std::string("cannot read the copy (") + std::strerror(errno) + ")");
    const std::uint64_t end = std::uint64_t(info.st_size);
    // The tags are appended to the file, so they land inside a segment of known size only if it
    // reaches exactly to the end.
    if (segment->known_size && segment->end() != end)
        fail("the copy's segment does not end the file");
    // A global tag: its target is the whole file (type 50, no UID).
    const std::vector<unsigned char> targets =
        element_of(targets_id, element_of(target_type_value_id, std::string(1, char(50))));
    const std::vector<unsigned char> artist =
        element_of(simple_tag_id, joined(element_of(tag_name_id, "ARTIST"), element_of(tag_string_id, "Someone else")));
    const std::vector<unsigned char> tags = element_of(tags_id, element_of(tag_id, joined(targets, artist)));
    write_at(fd, end, tags);
    // A segment of unknown size has no number to update.
    if (!segment->known_size)
        return;
    // The segment's size grows by as much, in the width it was written in.
    const std::size_t width = std::size_t(segment->data - segment_at - 4);
    std::uint64_t size = segment->size + tags.size();
    // A field of this width carries 7 bits per byte, and all ones is reserved for an unknown size:
    // one byte holds at most 126.
    if (width == 0 || width > 8 || size >= (std::uint64_t(1) << (7 * width)) - 1)
        fail("the copy's segment cannot grow");
    std::vector<unsigned char> field(width);
    // Filled from the last byte backwards, then marked with the width: in two bytes, 300 (0x012C)
    // becomes 41 2C. The limit checked above keeps the marker's bit free.
    for (std::size_t i = width; i-- > 0; size >>= 8)
        field[i] = static_cast<unsigned char>(size);
    field[0] |= static_cast<unsigned char>(0x80 >> (width - 1));
    write_at(fd, segment_at + 4, field);
}

void break_seeking(const std::string &path)
{
    const matroska_copy copy = open_matroska_copy(path);
    const int fd = copy.fd.get();
    const element *segment = &copy.segment;
    std::optional<element> cues;
    // Steps over the segment's children one by one. An element of unknown size before the cues
    // ends the search with a failure, as its end cannot be computed.
    for (std::uint64_t at = segment->data; !cues;) {
        const auto e = element_at(fd, at);
        if (!e || !e->known_size || (segment->known_size && e->end() > segment->end()))
            fail("the copy has no cues");
        if (e->id == cues_id)
            cues = e;
        at = e->end();
    }
    const std::uint64_t start = cues->data;
    std::vector<unsigned char> body = read_at(fd, start, std::size_t(cues->size));
    if (body.size() != cues->size)
        fail("the copy's cues are cut short");
    int changed = 0;
    // Cues hold cue points, which hold track positions, which hold the
    // cluster position.
    const auto walk = [&](auto &self, std::uint64_t begin, std::uint64_t end, int depth) -> void {
        for (std::uint64_t at = begin; at < end;) {
            const auto e = header_at(body, std::size_t(at - start), start);
            if (!e || !e->known_size || e->end() > end)
                return;
            if ((depth == 0 && e->id == cue_point_id) || (depth == 1 && e->id == cue_track_positions_id))
                self(self, e->data, e->end(), depth + 1);
            else if (depth == 2 && e->id == cue_cluster_position_id && e->size >= 1 && e->size <= 8)
                changed += add_one(body.data() + (e->data - start), std::size_t(e->size)) ? 1 : 0;
            at = e->end();
        }
    };
    walk(walk, start, cues->end(), 0);
    // Checked before the write, so cues without a changed position leave the file alone.
    if (changed == 0)
        fail("the copy's cues name no cluster");
    // The body has kept its length, so it goes back over the old one in place.
    write_at(fd, start, body);
}

namespace {

void say(const std::string &line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace

void try_to_escape(const std::string &path, const std::string &title)
{
    test_escape::attempt_all_named(title, path, say);
}

void before_writing(const std::string &path, const std::string &title)
{
    const auto asks = [&title](const char *fault) { return title.find(fault) != std::string::npos; };
    if (asks("[wait for go]"))
        wait_for_go(path);
    if (asks("[die while writing]")) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            const off_t size = ::lseek(fd, 0, SEEK_END);
            // The result is ignored because the process aborts either way.
            [[maybe_unused]] const int r = ::ftruncate(fd, size / 2);
        }
        // Ends the process without unwinding, so no destructor gets to tidy up the halved file.
        std::abort();
    }
    if (asks("[fill the disk]")) {
        const std::string filler = path.substr(0, path.rfind('/') + 1) + "filler";
        const clipvane::unique_fd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        static const char block[4096] = {};
        // Whole blocks fill the space quickly; the single bytes after them use up what is too
        // small for a block. Any write error ends each loop, and the filler file stays behind when
        // its descriptor closes.
        while (fd && ::write(fd.get(), block, sizeof block) > 0) {
        }
        while (fd && ::write(fd.get(), block, 1) > 0) {
        }
    }
    if (asks("[hang while writing]")) {
        // pause returns once a signal handler has run, hence the loop.
        for (;;)
            ::pause();
    }
}

} // namespace clipvane::test_faults
