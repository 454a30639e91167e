/*
 * Walks an MP4 or MOV file's nested boxes through a byte_source, without loading media data, and
 * checks where its tables point. read_mp4_layout goes over the top-level boxes in file order and
 * hands moov, moof and mfra to their own readers, which add to one shared mp4_layout.
 * layout_difference then takes the layouts of an original and its written copy, and goes back to
 * both sources only to compare the first bytes of chunks. unwritten_tag_layout is a separate walk
 * that looks just at the metadata boxes under the first moov. Structural faults inside those boxes
 * surface as exceptions, while a misplaced offset comes back as a message.
 */
#include "check/mp4_structure.h"

#include "protocol/mp4_box.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace clipvane::check {

namespace {

// Tables are read whole; a larger one is not a file we can vouch for.
constexpr std::uint64_t max_table_bytes = std::uint64_t(64) << 20;
// How many leading bytes of a chunk must match the original's.
constexpr std::uint64_t chunk_probe_bytes = 16;

// Packs four letters with the first in the highest byte, the same order in which read_box reads a
// type, so the two compare as plain integers: "moov" becomes 0x6D6F6F76. The array parameter takes
// exactly four characters and the closing NUL, so a literal of another length does not compile.
// The casts through unsigned char keep a byte above 0x7F from being sign-extended over its
// neighbours.
constexpr std::uint32_t fourcc(const char (&name)[5])
{
    return std::uint32_t(static_cast<unsigned char>(name[0])) << 24
        | std::uint32_t(static_cast<unsigned char>(name[1])) << 16
        | std::uint32_t(static_cast<unsigned char>(name[2])) << 8
        | std::uint32_t(static_cast<unsigned char>(name[3]));
}

// All positions are absolute file offsets, not relative to the parent, so a child can be read
// without knowing its ancestors. The box covers [start, end) and its contents [payload, end).
struct box {
    std::uint32_t type = 0;
    std::uint64_t start = 0;
    std::uint64_t payload = 0; // where its contents start
    std::uint64_t end = 0;
};

[[noreturn]] void malformed(const char *what)
{
    throw std::runtime_error(what);
}

using mp4::big_endian;

// Does no bounds check of its own: the caller must know that at + width lies within the string.
std::uint64_t big_endian(const std::string &bytes, std::size_t at, std::size_t width)
{
    return big_endian(bytes.data() + at, width);
}

// The box whose header is at `at`, inside [at, limit). std::nullopt
// when no whole header fits there, its size is smaller than its header or
// it ends past `limit`; a size of 0 runs to `limit`.
std::optional<box> read_box(const byte_source &file, std::uint64_t at, std::uint64_t limit)
{
    // The first test must come before the subtraction, which is unsigned and would wrap to a huge
    // number if `at` were past `limit`.
    if (at > limit || limit - at < 8)
        return std::nullopt;
    // Asks for the longest possible header but never beyond `limit`, so a short box at the very
    // end of its parent can still be read.
    const std::string head = file.read(at, std::size_t(std::min<std::uint64_t>(mp4::max_box_header, limit - at)));
    const std::optional<mp4::box_header> header = mp4::read_box_header(head, limit - at);
    if (!header || !header->fits)
        return std::nullopt;
    box b;
    // The type sits in bytes 4 to 7, right after the 32-bit size; the length check above and the
    // parsed header guarantee that they are there.
    b.type = std::uint32_t(big_endian(head, 4, 4));
    b.start = at;
    b.payload = at + header->header_size;
    b.end = at + header->size;
    return b;
}

// Calls `visit` for each child of [payload, end). Fewer than eight bytes
// left, or a zero size field, end the list (QuickTime closes some lists
// with four zero bytes); a child that overruns its parent is malformed.
template <typename Visit>
void for_each_child(const byte_source &file, std::uint64_t payload, std::uint64_t end, Visit visit)
{
    // `end - at` cannot wrap as long as payload <= end on entry: read_box refuses a child that
    // ends past `end`, so `at` never passes it. Callers that compute their own start, as
    // read_metadata does, must keep to that.
    for (std::uint64_t at = payload; end - at >= 8;) {
        // Tested before read_box, which would take a size of 0 as a box running to the end of the
        // parent instead of as the list's terminator.
        if (big_endian(file.read(at, 4), 0, 4) == 0)
            return;
        const std::optional<box> child = read_box(file, at, end);
        if (!child)
            malformed("a box overruns the box that holds it");
        visit(*child);
        // A child is at least as long as its header, so this moves forward each time and the loop
        // ends.
        at = child->end;
    }
}

// A table box's contents, whole.
std::string contents(const byte_source &file, const box &b)
{
    // Checked before the read, so that a size field alone cannot cause a huge allocation.
    if (b.end - b.payload > max_table_bytes)
        throw std::runtime_error("a table is over 64 MiB");
    std::string bytes = file.read(b.payload, std::size_t(b.end - b.payload));
    // A short read means the file shrank after its size was taken; parsing the remainder would
    // blame the table instead.
    if (bytes.size() != b.end - b.payload)
        throw std::runtime_error("the file ended while it was read");
    return bytes;
}

// Reads fields off the front of a table, checking each against its end.
class table_reader {
public:
    // (Held as a vector: GCC 12 warns, wrongly, on a short string's bytes.)
    explicit table_reader(const std::string &bytes) : bytes_(bytes.begin(), bytes.end()) {}
    // Fields come off strictly in order, so one that isn't needed must still be taken to reach the
    // next. `at_` never exceeds the size, which keeps the subtraction below from wrapping.
    std::uint64_t take(std::size_t width)
    {
        if (bytes_.size() - at_ < width)
            malformed("a table is shorter than it says");
        const std::uint64_t value = big_endian(bytes_.data() + at_, width);
        at_ += width;
        return value;
    }
    // A count of entries of `width` bytes each that must fit in what is left.
    std::uint64_t take_count(std::uint64_t width)
    {
        const std::uint64_t count = take(4);
        // Dividing the remaining bytes avoids the overflow that count * width could have. With 20
        // bytes left and entries of 8, a count of 2 passes and 3 is refused. `width` must not be
        // zero.
        if (count > (bytes_.size() - at_) / width)
            malformed("a table is shorter than it says");
        return count;
    }

private:
    std::vector<char> bytes_;
    std::size_t at_ = 0;
};

// Serves both table kinds: co64 holds 8-byte offsets, stco 4-byte ones, and both are widened to 64
// bits so that later code need not tell them apart.
std::vector<std::uint64_t> read_chunk_offsets(const byte_source &file, const box &b)
{
    table_reader table(contents(file, b));
    const std::size_t width = b.type == fourcc("co64") ? 8 : 4;
    table.take(4); // version and flags
    const std::uint64_t count = table.take_count(width);
    std::vector<std::uint64_t> offsets;
    // The count is already known to fit in the table, so this reservation is bounded by the
    // table's own size.
    offsets.reserve(std::size_t(count));
    for (std::uint64_t i = 0; i < count; ++i)
        offsets.push_back(table.take(width));
    return offsets;
}

// A saio's offsets, each added to `base`.
void read_aux_offsets(const byte_source &file, const box &b, std::uint64_t base, mp4_layout &layout)
{
    table_reader table(contents(file, b));
    const std::uint64_t version = table.take(1);
    const std::uint64_t flags = table.take(3);
    // The low flag bit says that two 4-byte fields stand before the count; leaving them unread
    // would make the count come from the wrong place.
    if (flags & 1)
        table.take(8); // aux_info_type and its parameter
    const std::size_t width = version == 0 ? 4 : 8;
    const std::uint64_t count = table.take_count(width);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t offset = table.take(width);
        // Written as a subtraction because base + offset could wrap to a small, plausible
        // position. The empty entry keeps its place in the list, so the numbering in
        // layout_difference's message stays right and the entry is reported there.
        if (offset > UINT64_MAX - base)
            layout.aux_offsets.push_back(std::nullopt);
        else
            layout.aux_offsets.push_back(base + offset);
    }
}

// Fills the last entry of chunk_offsets, so read_movie must have added the current track's entry
// first. Should a table hold several stco or co64 boxes, the last one replaces the others. A saio
// here has base 0: its offsets already count from the start of the file.
void read_sample_table(const byte_source &file, const box &stbl, mp4_layout &layout)
{
    for_each_child(file, stbl.payload, stbl.end, [&](const box &b) {
        if (b.type == fourcc("stco") || b.type == fourcc("co64"))
            layout.chunk_offsets.back() = read_chunk_offsets(file, b);
        else if (b.type == fourcc("saio"))
            read_aux_offsets(file, b, 0, layout);
    });
}

void read_movie(const byte_source &file, const box &moov, mp4_layout &layout)
{
    for_each_child(file, moov.payload, moov.end, [&](const box &b) {
        if (b.type == fourcc("mvex")) {
            layout.has_movie_extends = true;
        } else if (b.type == fourcc("trak")) {
            // Added before the track's contents are looked at, so a trak without a chunk table
            // still takes up a slot. Track numbers in the copy and the original would otherwise
            // drift apart.
            layout.chunk_offsets.emplace_back();
            // The chunk tables lie at trak/mdia/minf/stbl; each level below steps into the one box
            // type it wants and passes over the rest.
            for_each_child(file, b.payload, b.end, [&](const box &mdia) {
                if (mdia.type != fourcc("mdia"))
                    return;
                for_each_child(file, mdia.payload, mdia.end, [&](const box &minf) {
                    if (minf.type != fourcc("minf"))
                        return;
                    for_each_child(file, minf.payload, minf.end, [&](const box &stbl) {
                        if (stbl.type == fourcc("stbl"))
                            read_sample_table(file, stbl, layout);
                    });
                });
            });
        }
    });
}

void read_fragment(const byte_source &file, const box &moof, mp4_layout &layout)
{
    // Taken before the push, so it is this moof's own zero-based index, which its base data
    // offsets are filed under.
    const std::size_t fragment = layout.fragment_starts.size();
    layout.fragment_starts.push_back(moof.start);
    for_each_child(file, moof.payload, moof.end, [&](const box &traf) {
        if (traf.type != fourcc("traf"))
            return;
        // Auxiliary offsets count from the base data offset when there is
        // one, else from the moof (exact for the first traf and under
        // default-base-is-moof; for a later traf the true base lies
        // further on, so an offset that fits from here may still not).
        std::uint64_t base = moof.start;
        // Children are visited in file order, so a base from tfhd applies to the saio boxes after
        // it in the same traf. The next traf starts again from the moof.
        for_each_child(file, traf.payload, traf.end, [&](const box &b) {
            if (b.type == fourcc("tfhd")) {
                table_reader table(contents(file, b));
                table.take(1); // version
                const std::uint64_t flags = table.take(3);
                table.take(4); // track_ID
                // The base data offset directly follows track_ID when its flag is set, so no other
                // optional field has to be skipped to reach it.
                if (flags & 1) {
                    base = table.take(8);
                    layout.base_data_offsets.push_back({fragment, base});
                }
            } else if (b.type == fourcc("saio")) {
                read_aux_offsets(file, b, base, layout);
            }
        });
    });
}

void read_fragment_index(const byte_source &file, const box &mfra, mp4_layout &layout)
{
    for_each_child(file, mfra.payload, mfra.end, [&](const box &b) {
        if (b.type != fourcc("tfra"))
            return;
        table_reader table(contents(file, b));
        const std::uint64_t version = table.take(1);
        table.take(3); // flags
        table.take(4); // track_ID
        // The low six bits hold three 2-bit lengths, each stored as one less than the number of
        // bytes.
        const std::uint64_t sizes = table.take(4);
        const std::size_t time_width = version == 1 ? 8 : 4;
        // An entry is a time and a moof offset of equal width, then three numbers of 1 to 4 bytes
        // each. With version 0 and `sizes` 0 that is 2 * 4 + 3 = 11 bytes; with version 1 and
        // `sizes` 0x3F it is 2 * 8 + 12 = 28.
        const std::size_t entry_width = 2 * time_width + ((sizes >> 4) & 3) + 1
            + ((sizes >> 2) & 3) + 1 + (sizes & 3) + 1;
        const std::uint64_t count = table.take_count(entry_width);
        for (std::uint64_t i = 0; i < count; ++i) {
            table.take(time_width);
            layout.fragment_index.push_back(table.take(time_width));
            // Skips the three trailing numbers, 3 to 12 bytes together, to stand at the next
            // entry. The value returned is meaningless when they exceed 8 bytes and is dropped.
            table.take(entry_width - 2 * time_width);
        }
    });
}

// Tests all four bytes for ASCII from space to tilde, a cheap way to tell a box type from the
// arbitrary bytes of another format.
bool printable(std::uint32_t type)
{
    for (int shift = 0; shift < 32; shift += 8) {
        const std::uint32_t c = (type >> shift) & 0xFF;
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

// The payload of `layout`'s mdat that holds `offset`, if any (they are
// in file order and do not overlap).
std::optional<byte_range> media_data_at(const mp4_layout &layout, std::uint64_t offset)
{
    // Finds the first range that starts after `offset`, so only the one before it can hold the
    // offset. With ranges [100, 200) and [300, 400), 250 leads back to the first and fails on its
    // end, while 300 leads to the second and is inside.
    const auto after = std::upper_bound(layout.media_data.begin(), layout.media_data.end(), offset,
                                        [](std::uint64_t at, const byte_range &r) { return at < r.start; });
    if (after == layout.media_data.begin() || offset >= std::prev(after)->end)
        return std::nullopt;
    return *std::prev(after);
}

bool is_fragment_start(const mp4_layout &layout, std::uint64_t offset)
{
    // The binary search needs sorted starts; read_mp4_layout provides them by visiting moofs from
    // the front of the file to the back.
    return std::binary_search(layout.fragment_starts.begin(), layout.fragment_starts.end(), offset);
}

std::string count_of(std::size_t n, const char *thing)
{
    return std::to_string(n) + ' ' + thing + (n == 1 ? "" : "s");
}

} // namespace

byte_source memory_source(const std::string &bytes)
{
    // The lambda keeps a reference, not a copy. The check on `offset` is needed because substr
    // throws when it starts past the end, whereas a source must return nothing there.
    return {bytes.size(), [&bytes](std::uint64_t offset, std::size_t length) {
                if (offset >= bytes.size())
                    return std::string();
                return bytes.substr(std::size_t(offset), length);
            }};
}

std::optional<mp4_layout> read_mp4_layout(const byte_source &file, const std::function<void()> &progress)
{
    mp4_layout layout;
    bool has_movie = false;
    std::size_t boxes = 0;
    for (std::uint64_t at = 0; at < file.size; ++boxes) {
        // Calls first after 255 boxes and then every 256, so a short file never reports.
        if (progress && boxes % 256 == 255)
            progress();
        const std::optional<box> b = read_box(file, at, file.size);
        if (!b) {
            // A cut mdat still holds the media before the cut.
            const std::string head = file.read(at, 16);
            // Eight bytes are enough to know the type. A size field of 1 means that a 64-bit size
            // follows, so the payload starts 16 bytes in rather than 8. An mdat at 1000 that
            // claims 5000 bytes in a file of 3000 gives the range [1008, 3000).
            if (head.size() >= 8 && big_endian(head, 4, 4) == fourcc("mdat"))
                layout.media_data.push_back({at + (big_endian(head, 0, 4) == 1 ? 16 : 8), file.size});
            break;
        }
        // Only the first box decides whether this is a box file at all; an odd type further on is
        // simply passed over.
        if (at == 0 && !printable(b->type))
            return std::nullopt;
        // The first moov counts and later ones are skipped, since reading another would append its
        // tracks to the same list.
        if (b->type == fourcc("moov") && !has_movie) {
            has_movie = true;
            read_movie(file, *b, layout);
        } else if (b->type == fourcc("mdat")) {
            layout.media_data.push_back({b->payload, b->end});
        } else if (b->type == fourcc("moof")) {
            read_fragment(file, *b, layout);
        } else if (b->type == fourcc("mfra")) {
            layout.has_fragment_index = true;
            read_fragment_index(file, *b, layout);
        }
        at = b->end;
    }
    if (!has_movie)
        return std::nullopt;
    return layout;
}

// Goes by the mvex and mfra flags alone; fragment_starts is not consulted.
bool is_fragmented(const mp4_layout &layout)
{
    return layout.has_movie_extends || layout.has_fragment_index;
}

// Stops at the first problem, in the order chunks, base data offsets, fragment index, auxiliary
// offsets. Only the chunk check looks at the original; the others ask whether the copy's offsets
// land in a valid place within the copy. Numbers in the messages count from 1, the layout's
// indices from 0.
std::optional<std::string> layout_difference(const byte_source &original, const mp4_layout &original_layout,
                                             const byte_source &copy, const mp4_layout &copy_layout,
                                             const std::function<void()> &progress)
{
    const auto &tracks = copy_layout.chunk_offsets;
    const auto &original_tracks = original_layout.chunk_offsets;
    // Counts must agree before anything is indexed, because the loops below use the copy's track
    // and chunk numbers on the original's lists too.
    if (tracks.size() != original_tracks.size())
        return "the written copy has " + count_of(tracks.size(), "track") + ", the original "
            + std::to_string(original_tracks.size());
    std::size_t chunks_read = 0;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const std::string track = "track " + std::to_string(t + 1);
        if (tracks[t].size() != original_tracks[t].size())
            return track + " has " + count_of(tracks[t].size(), "chunk") + " in the written copy, "
                + std::to_string(original_tracks[t].size()) + " in the original";
        for (std::size_t k = 0; k < tracks[t].size(); ++k) {
            const std::string chunk = "chunk " + std::to_string(k + 1) + " of " + track;
            const std::uint64_t offset = tracks[t][k];
            const std::optional<byte_range> data = media_data_at(copy_layout, offset);
            if (!data)
                return chunk + " points outside its data in the written copy";
            // Shortened near the end of the mdat so the probe does not run into the next box: 5
            // bytes before the end, 5 are compared. It is at least 1, as media_data_at found the
            // offset inside the range.
            const auto length = std::size_t(std::min(chunk_probe_bytes, data->end - offset));
            // If the original's offset lies near or past the end of its file, its read comes back
            // shorter and the strings differ, so that too is reported here.
            if (copy.read(offset, length) != original.read(original_tracks[t][k], length))
                return chunk + " points at other bytes in the written copy";
            if (progress && ++chunks_read % 256 == 0)
                progress();
        }
    }
    for (const mp4_layout::base_offset &base : copy_layout.base_data_offsets) {
        if (!is_fragment_start(copy_layout, base.offset) && !media_data_at(copy_layout, base.offset))
            return "the base data offset of fragment " + std::to_string(base.fragment + 1)
                + " points outside the media data in the written copy";
    }
    for (std::size_t i = 0; i < copy_layout.fragment_index.size(); ++i) {
        if (!is_fragment_start(copy_layout, copy_layout.fragment_index[i]))
            return "fragment index entry " + std::to_string(i + 1)
                + " does not point at a fragment in the written copy";
    }
    for (std::size_t i = 0; i < copy_layout.aux_offsets.size(); ++i) {
        // An empty entry is an offset that overflowed in read_aux_offsets, which cannot lie in the
        // file either.
        const std::optional<std::uint64_t> &offset = copy_layout.aux_offsets[i];
        if (!offset || *offset >= copy.size)
            return "auxiliary data offset " + std::to_string(i + 1) + " points outside the written copy";
    }
    return std::nullopt;
}

namespace {

// A metadata box's handler ("mdta", "mdir") and whether it has QuickTime
// keys that match their items. Apple's meta box has no version and flags;
// an ISO one (ffmpeg's) has.
struct metadata_box {
    std::uint32_t handler = 0;
    bool items = false;         // an item list with at least one item
    // Set only for handler "mdta"; for other handlers it keeps its default of true.
    bool keys_match = true;     // (keyed) every item has a key and data
};

metadata_box read_metadata(const byte_source &file, const box &meta)
{
    metadata_box found;
    // Without version and flags, the first child starts at once and its type is at byte 4. With
    // them, byte 4 is the first child's size, so "hdlr" there tells the two forms apart.
    const bool apple = meta.end - meta.payload >= 8 && file.read(meta.payload + 4, 4) == "hdlr";
    // The minimum keeps the start within a meta box shorter than four bytes, where
    // for_each_child's unsigned subtraction would otherwise wrap.
    const std::uint64_t first = apple ? meta.payload : std::min(meta.payload + 4, meta.end);
    std::optional<std::uint64_t> key_count;
    // Items are only collected during the walk and judged after it, because the handler and the
    // keys may come later in the box than the item list.
    std::vector<box> items;
    for_each_child(file, first, meta.end, [&](const box &child) {
        if (child.type == fourcc("hdlr")) {
            const std::string bytes = contents(file, child);
            // The handler type follows 4 bytes of version and flags and 4 more bytes, hence offset
            // 8 and a minimum of 12. A shorter hdlr leaves the handler at 0, which counts as not
            // keyed.
            if (bytes.size() >= 12)
                found.handler = std::uint32_t(big_endian(bytes, 8, 4));
        } else if (child.type == fourcc("keys")) {
            table_reader table(contents(file, child));
            table.take(4); // version and flags
            // Each key has at least an 8-byte header, which gives the upper bound for the count.
            const std::uint64_t count = table.take_count(8);
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint64_t size = table.take(4);
                if (size < 8)
                    malformed("a key is shorter than its header");
                // The size includes its own 4 bytes, already taken, so skipping starts at 4: a key
                // of size 28 takes 24 more. Going byte by byte lets take() stop an oversized key
                // at the table's end.
                for (std::uint64_t skipped = 4; skipped < size; ++skipped)
                    table.take(1);
            }
            key_count = count;
        } else if (child.type == fourcc("ilst")) {
            for_each_child(file, child.payload, child.end, [&](const box &item) { items.push_back(item); });
        }
    });
    found.items = !items.empty();
    if (found.handler == fourcc("mdta")) {
        // A keyed box without a keys table does not match, even when its item list is empty.
        found.keys_match = key_count.has_value();
        for (const box &item : items) {
            bool has_data = false;
            for_each_child(file, item.payload, item.end,
                           [&](const box &part) { has_data = has_data || part.type == fourcc("data"); });
            // In a keyed box an item's type is not four letters but the number of its key, counted
            // from 1. With 3 keys, types 1 to 3 are valid, and 0 or 4 is a mismatch.
            if (!has_data || item.type == 0 || !key_count || item.type > *key_count)
                found.keys_match = false;
        }
    }
    return found;
}

} // namespace

std::optional<std::string> unwritten_tag_layout(const byte_source &file)
{
    std::optional<box> moov;
    for (std::uint64_t at = 0; !moov;) {
        // Also ends the search when there is no moov: at the end of the file no header fits, so
        // read_box returns nothing.
        const std::optional<box> b = read_box(file, at, file.size);
        if (!b)
            return std::nullopt;
        if (b->type == fourcc("moov"))
            moov = b;
        at = b->end;
    }
    std::vector<metadata_box> found;
    // Looks for meta both directly in moov and one level down in udta, and gathers all of them,
    // since a file may carry several.
    for_each_child(file, moov->payload, moov->end, [&](const box &child) {
        if (child.type == fourcc("meta"))
            found.push_back(read_metadata(file, child));
        if (child.type == fourcc("udta"))
            for_each_child(file, child.payload, child.end, [&](const box &inner) {
                if (inner.type == fourcc("meta"))
                    found.push_back(read_metadata(file, inner));
            });
    });
    const auto keyed = [](const metadata_box &m) { return m.handler == fourcc("mdta"); };
    if (std::none_of(found.begin(), found.end(), keyed))
        return std::nullopt;
    for (const metadata_box &m : found) {
        // One mismatched keyed box is enough; boxes with another handler are passed over.
        if (keyed(m) && !m.keys_match)
            return std::string("QuickTime keys that do not match their items");
    }
    return std::nullopt;
}

} // namespace clipvane::check
