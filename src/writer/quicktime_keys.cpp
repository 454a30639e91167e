#include "writer/quicktime_keys.h"

#include "base/framing.h"
#include "base/xmp_packet.h"
#include "protocol/mp4_box.h"
#include "writer/fd_stream.h"

#include <taglib/tbytevector.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace clipvane::quicktime {

using clipvane::read_at;

namespace {

[[noreturn]] void refuse(const char *layout)
{
    throw std::runtime_error(std::string(layout_refusal) + layout);
}

[[noreturn]] void cannot_write(int error)
{
    throw std::runtime_error(std::string("cannot write the copy (") + std::strerror(error) + ")");
}

using mp4::big_endian;
using mp4::put_big_endian;

// One box in a buffer: [start, end), its payload from `body`.
struct box_at {
    std::size_t start = 0;
    std::size_t body = 0;
    std::size_t end = 0;
    std::string type;
};

// The boxes in [start, end) of `bytes`; `tail` is where the last one ends
// (QuickTime lets a list of user data end in four zero bytes, which are
// kept). Throws when a box does not fit.
std::vector<box_at> children(const std::string &bytes, std::size_t start, std::size_t end, std::size_t *tail = nullptr)
{
    std::vector<box_at> found;
    std::size_t at = start;
    while (end - at >= 8) {
        const std::optional<mp4::box_header> header = mp4::read_box_header(
            std::string_view(bytes).substr(at, std::min(mp4::max_box_header, end - at)), end - at);
        if (!header || !header->fits)
            throw std::runtime_error("its index has a box that does not fit");
        box_at b;
        b.start = at;
        b.type = header->type_text();
        b.body = at + std::size_t(header->header_size);
        b.end = at + std::size_t(header->size);
        found.push_back(b);
        at = b.end;
    }
    if (tail)
        *tail = at;
    else if (at != end && bytes.find_first_not_of('\0', at) < end)
        throw std::runtime_error("its index has a box that does not fit");
    return found;
}

std::string box(const std::string &type, const std::string &payload)
{
    std::string out;
    if (payload.size() + 8 <= 0xFFFFFFFFu) {
        out.assign(8, '\0');
        put_big_endian(out.data(), payload.size() + 8, 4);
        out.replace(4, 4, type);
    } else {
        out.assign(16, '\0');
        put_big_endian(out.data(), 1, 4);
        out.replace(4, 4, type);
        put_big_endian(out.data() + 8, payload.size() + 16, 8);
    }
    return out + payload;
}

// Where a metadata box's children start: Apple's meta box has none of
// the version and flags an ISO one has.
std::size_t meta_children(const std::string &bytes, const box_at &meta)
{
    const bool apple = meta.end - meta.body >= 8 && bytes.compare(meta.body + 4, 4, "hdlr") == 0;
    return apple ? meta.body : std::min(meta.body + 4, meta.end);
}

// The handler of a metadata box ("mdta", "mdir"), or empty.
std::string handler(const std::string &bytes, const box_at &meta)
{
    for (const box_at &child : children(bytes, meta_children(bytes, meta), meta.end)) {
        if (child.type == "hdlr")
            return child.end - child.body >= 12 ? bytes.substr(child.body + 8, 4) : std::string();
    }
    return {};
}

bool has_items(const std::string &bytes, const box_at &meta)
{
    for (const box_at &child : children(bytes, meta_children(bytes, meta), meta.end)) {
        if (child.type == "ilst" && child.end - child.body >= 8)
            return true;
    }
    return false;
}

// The names of a keys box, from 1; throws when they do not fit.
std::vector<std::string> key_names(const std::string &bytes, const box_at &keys)
{
    if (keys.end - keys.body < 8)
        refuse("QuickTime keys that do not match their items");
    const std::uint64_t count = big_endian(bytes.data() + keys.body + 4, 4);
    if (count > (keys.end - keys.body - 8) / 8)
        refuse("QuickTime keys that do not match their items");
    std::vector<std::string> names(1);
    std::size_t at = keys.body + 8;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t size = keys.end - at >= 8 ? big_endian(bytes.data() + at, 4) : 0;
        if (size < 8 || size > keys.end - at)
            refuse("QuickTime keys that do not match their items");
        names.push_back(bytes.compare(at + 4, 4, "mdta") == 0 ? bytes.substr(at + 8, std::size_t(size - 8))
                                                              : std::string());
        at += std::size_t(size);
    }
    return names;
}

const std::string *value_for(const std::string &key, const text_values &values)
{
    if ((key == "com.apple.quicktime.title" || key == "title") && values.title)
        return &*values.title;
    if ((key == "com.apple.quicktime.comment" || key == "comment") && values.comment)
        return &*values.comment;
    return nullptr;
}

// An item of a keyed list with `value` in place of its data (UTF-8, the
// old data's locale kept); its other boxes kept.
std::string rewritten_item(const std::string &bytes, const box_at &item, const std::string &value)
{
    std::string payload;
    bool written = false;
    for (const box_at &child : children(bytes, item.body, item.end)) {
        if (child.type != "data") {
            payload += bytes.substr(child.start, child.end - child.start);
            continue;
        }
        if (written)
            continue;
        std::string data(8, '\0');
        data[3] = 1; // UTF-8
        if (child.end - child.body >= 8)
            data.replace(4, 4, bytes, child.body + 4, 4);
        payload += box("data", data + value);
        written = true;
    }
    if (!written)
        refuse("QuickTime keys that do not match their items");
    return box(item.type, payload);
}

// A metadata box with QuickTime keys, its title and comment items set.
std::string rewritten_keys(const std::string &bytes, const box_at &meta, const text_values &values)
{
    const std::size_t first = meta_children(bytes, meta);
    const std::vector<box_at> parts = children(bytes, first, meta.end);
    const auto keys = std::find_if(parts.begin(), parts.end(), [](const box_at &b) { return b.type == "keys"; });
    if (keys == parts.end())
        refuse("QuickTime keys that do not match their items");
    const std::vector<std::string> names = key_names(bytes, *keys);
    std::string payload = bytes.substr(meta.body, first - meta.body);
    for (const box_at &part : parts) {
        if (part.type != "ilst") {
            payload += bytes.substr(part.start, part.end - part.start);
            continue;
        }
        std::string items;
        for (const box_at &item : children(bytes, part.body, part.end)) {
            const std::uint64_t index = big_endian(bytes.data() + item.start + 4, 4);
            if (index == 0 || index >= names.size())
                refuse("QuickTime keys that do not match their items");
            const std::string *value = value_for(names[std::size_t(index)], values);
            items += value ? rewritten_item(bytes, item, *value) : bytes.substr(item.start, item.end - item.start);
        }
        payload += box("ilst", items);
    }
    return box("meta", payload);
}

// An item of a list named by four letters ("\251nam") holding `value`
// as UTF-8 text.
std::string fresh_item(const std::string &type, const std::string &value)
{
    std::string data(8, '\0');
    data[3] = 1; // UTF-8
    return box(type, box("data", data + value));
}

// A metadata box with an item list named by four letters (handler
// "mdir"), its title and comment items set: rewritten where it has them,
// added where it does not, removed for an empty value; its other items
// and boxes kept.
std::string rewritten_items(const std::string &bytes, const box_at &meta, const text_values &values)
{
    const std::size_t first = meta_children(bytes, meta);
    std::string payload = bytes.substr(meta.body, first - meta.body);
    for (const box_at &part : children(bytes, first, meta.end)) {
        if (part.type != "ilst") {
            payload += bytes.substr(part.start, part.end - part.start);
            continue;
        }
        std::string items;
        bool had_title = false, had_comment = false;
        for (const box_at &item : children(bytes, part.body, part.end)) {
            const std::string *value = nullptr;
            if (item.type == "\251nam" && values.title) {
                value = &*values.title;
                had_title = true;
            } else if (item.type == "\251cmt" && values.comment) {
                value = &*values.comment;
                had_comment = true;
            }
            if (!value) {
                items += bytes.substr(item.start, item.end - item.start);
                continue;
            }
            if (value->empty())
                continue;
            const std::vector<box_at> inner = children(bytes, item.body, item.end);
            const bool has_data = std::any_of(inner.begin(), inner.end(), [](const box_at &b) { return b.type == "data"; });
            items += has_data ? rewritten_item(bytes, item, *value) : fresh_item(item.type, *value);
        }
        if (values.title && !had_title && !values.title->empty())
            items += fresh_item("\251nam", *values.title);
        if (values.comment && !had_comment && !values.comment->empty())
            items += fresh_item("\251cmt", *values.comment);
        payload += box("ilst", items);
    }
    return box("meta", payload);
}

// A QuickTime text box: its length, the language "und" and UTF-8 text.
std::string text_box(const char *type, const std::string &value)
{
    std::string head(4, '\0');
    put_big_endian(head.data(), value.size(), 2);
    put_big_endian(head.data() + 2, 0x55C4, 2);
    return box(type, head + value);
}

// The text boxes of `values` that have something to say.
std::string text_boxes(const text_values &values)
{
    std::string out;
    if (values.title && !values.title->empty())
        out += text_box("\251nam", *values.title);
    if (values.comment && !values.comment->empty())
        out += text_box("\251cmt", *values.comment);
    return out;
}

bool is_keys(const std::string &bytes, const box_at &b)
{
    return b.type == "meta" && handler(bytes, b) == "mdta";
}

bool is_named_items(const std::string &bytes, const box_at &b)
{
    return b.type == "meta" && !is_keys(bytes, b) && has_items(bytes, b);
}

// Where the metadata boxes of moov and moov/udta are.
struct metadata_places {
    bool keyed = false;        // QuickTime keys, in moov or moov/udta
    bool named_in_moov = false; // an item list by name in moov itself
    bool named_in_udta = false; // ... in moov/udta (where TagLib writes)
};

// Throws when moov is malformed.
metadata_places find_metadata(const std::string &moov)
{
    metadata_places found;
    const box_at top = children(moov, 0, moov.size()).front();
    for (const box_at &child : children(moov, top.body, top.end)) {
        std::vector<box_at> metas;
        if (child.type == "meta")
            metas.push_back(child);
        if (child.type == "udta") {
            std::size_t tail = 0;
            for (const box_at &inner : children(moov, child.body, child.end, &tail))
                if (inner.type == "meta")
                    metas.push_back(inner);
        }
        for (const box_at &meta : metas) {
            if (is_keys(moov, meta))
                found.keyed = true;
            else if (has_items(moov, meta))
                (child.type == "meta" ? found.named_in_moov : found.named_in_udta) = true;
        }
    }
    return found;
}

} // namespace

std::string rewrite_moov(const std::string &moov, const text_values &values)
{
    for (const std::optional<std::string> *value : {&values.title, &values.comment}) {
        if (*value && (*value)->size() > max_text_bytes)
            throw std::runtime_error(std::string("the ") + (value == &values.title ? "title" : "comment")
                                     + " is over 64 KiB, more than this file's tags hold");
    }
    const std::vector<box_at> top = children(moov, 0, moov.size());
    if (top.size() != 1 || top.front().type != "moov")
        throw std::runtime_error("its index cannot be read");
    // Every place a title lives gets the new one: keys, item lists by
    // name in moov and in moov/udta, and QuickTime text boxes in moov/udta
    // unless an item list there holds them (the media library reads
    // moov/udta only; FFmpeg reads every list and shows the last).
    const metadata_places places = find_metadata(moov);
    const std::string texts = places.named_in_udta ? std::string() : text_boxes(values);
    std::string payload;
    bool had_user_data = false;
    std::size_t keyed_at = std::string::npos;
    for (const box_at &child : children(moov, top.front().body, top.front().end)) {
        if (is_keys(moov, child)) {
            if (keyed_at == std::string::npos)
                keyed_at = payload.size();
            payload += rewritten_keys(moov, child, values);
        } else if (is_named_items(moov, child)) {
            payload += rewritten_items(moov, child, values);
        } else if (child.type == "udta") {
            had_user_data = true;
            std::size_t tail = 0;
            std::string inner;
            for (const box_at &entry : children(moov, child.body, child.end, &tail)) {
                if (is_keys(moov, entry))
                    inner += rewritten_keys(moov, entry, values);
                else if (is_named_items(moov, entry))
                    inner += rewritten_items(moov, entry, values);
                else if (!(values.title && entry.type == "\251nam") && !(values.comment && entry.type == "\251cmt"))
                    inner += moov.substr(entry.start, entry.end - entry.start);
            }
            inner += texts + moov.substr(tail, child.end - tail);
            payload += box("udta", inner);
        } else {
            payload += moov.substr(child.start, child.end - child.start);
        }
    }
    // A new udta goes in front of the keyed metadata box, not after it:
    // the media library (25.04 and later) reports a conformance error in a
    // keyed metadata box that another box of moov follows, a field the
    // check after writing would take for a change the write made.
    if (!had_user_data && !texts.empty())
        payload.insert(keyed_at == std::string::npos ? payload.size() : keyed_at, box("udta", texts));
    return box("moov", payload);
}

void shift_chunk_offsets(std::string &moov, std::uint64_t from, std::int64_t delta)
{
    const auto walk = [&](auto &&self, std::size_t start, std::size_t end) -> void {
        for (const box_at &b : children(moov, start, end)) {
            if (b.type == "trak" || b.type == "mdia" || b.type == "minf" || b.type == "stbl") {
                self(self, b.body, b.end);
                continue;
            }
            const int width = b.type == "stco" ? 4 : b.type == "co64" ? 8 : 0;
            if (width == 0)
                continue;
            if (b.end - b.body < 8)
                throw std::runtime_error("its index has a chunk table that does not fit");
            const std::uint64_t count = big_endian(moov.data() + b.body + 4, 4);
            if (count > (b.end - b.body - 8) / std::uint64_t(width))
                throw std::runtime_error("its index has a chunk table that does not fit");
            for (std::uint64_t i = 0; i < count; ++i) {
                char *p = moov.data() + b.body + 8 + i * std::uint64_t(width);
                const std::uint64_t offset = big_endian(p, width);
                if (offset < from)
                    continue;
                const std::uint64_t moved = offset + std::uint64_t(delta);
                if (width == 4 && moved > 0xFFFFFFFFu)
                    throw std::runtime_error("its chunk offsets would not fit their table");
                put_big_endian(p, moved, width);
            }
        }
    };
    const box_at top = children(moov, 0, moov.size()).front();
    walk(walk, top.body, top.end);
}

namespace {

// The top-level boxes of the file open on `fd`, by their headers.
std::vector<box_at> top_level(int fd, std::uint64_t size)
{
    std::vector<box_at> found;
    for (std::uint64_t at = 0; size - at >= 8;) {
        char h[mp4::max_box_header];
        const long long got = read_at(fd, at, h, sizeof h);
        if (got < 8)
            cannot_write(got < 0 ? errno : EIO);
        const std::optional<mp4::box_header> header = mp4::read_box_header({h, std::size_t(got)}, size - at);
        if (!header || !header->fits)
            break; // a cut file: what comes before is all there is
        box_at b;
        b.start = std::size_t(at);
        b.type = header->type_text();
        b.body = std::size_t(at + header->header_size);
        b.end = std::size_t(at + header->size);
        found.push_back(b);
        at += header->size;
    }
    return found;
}

std::string read_box(int fd, const box_at &b)
{
    // Tables of a recording of many hours run to tens of MiB.
    if (b.end - b.start > (std::size_t(128) << 20))
        throw std::runtime_error("its index is over 128 MiB");
    std::string bytes(b.end - b.start, '\0');
    const long long got = read_at(fd, b.start, bytes.data(), bytes.size());
    if (got != static_cast<long long>(bytes.size()))
        cannot_write(got < 0 ? errno : EIO);
    return bytes;
}

} // namespace

bool written_here(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        cannot_write(errno);
    for (const box_at &b : top_level(fd, std::uint64_t(info.st_size))) {
        if (b.type != "moov")
            continue;
        const metadata_places places = find_metadata(read_box(fd, b));
        return places.keyed || places.named_in_moov;
    }
    return false;
}

void rewrite_xmp(int fd, const text_values &values)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        cannot_write(errno);
    const std::size_t uuid_size = sizeof xmp::box_uuid - 1;
    for (const box_at &b : top_level(fd, std::uint64_t(info.st_size))) {
        // A packet of more than 16 MiB is no packet a writer would keep.
        if (b.type != xmp::box_type || b.end - b.body < uuid_size || b.end - b.body > (std::size_t(16) << 20))
            continue;
        const std::string whole = read_box(fd, b);
        const std::size_t packet_at = b.body - b.start + uuid_size;
        if (whole.compare(b.body - b.start, uuid_size, xmp::box_uuid) != 0)
            continue;
        const std::string packet = whole.substr(packet_at);
        const xmp::rewritten fresh = xmp::rewrite_packet(packet, values.title, values.comment);
        if (!fresh.refusal.empty())
            throw std::runtime_error(fresh.refusal);
        if (!fresh.changed)
            continue;
        if (fresh.packet.size() != packet.size())
            throw std::runtime_error("the XMP packet would change its length");
        const std::uint64_t at = b.start + packet_at;
        for (std::size_t done = 0; done < fresh.packet.size();) {
            const ssize_t n = ::pwrite(fd, fresh.packet.data() + done, fresh.packet.size() - done, off_t(at + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                cannot_write(n < 0 ? errno : EIO);
            done += std::size_t(n);
        }
        // Read back as a player would find it.
        std::string back(packet.size(), '\0');
        if (read_at(fd, at, back.data(), back.size()) != static_cast<long long>(back.size()))
            cannot_write(errno ? errno : EIO);
        for (const auto &[field, value, word] : {std::make_tuple("title", &values.title, "title"),
                                                 std::make_tuple("description", &values.comment, "comment")}) {
            if (*value && xmp::packet_value(packet, field) && xmp::packet_value(back, field) != **value)
                throw std::runtime_error(std::string("the written ") + word + " does not read back from its XMP packet");
        }
    }
}

void write_keyed_tags(int fd, const text_values &values)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        cannot_write(errno);
    const std::uint64_t size = std::uint64_t(info.st_size);
    const std::vector<box_at> boxes = top_level(fd, size);
    const auto moov = std::find_if(boxes.begin(), boxes.end(), [](const box_at &b) { return b.type == "moov"; });
    if (moov == boxes.end())
        throw std::runtime_error("its index cannot be read");
    const std::string old_moov = read_box(fd, *moov);
    std::string new_moov = rewrite_moov(old_moov, values);
    const std::int64_t delta = std::int64_t(new_moov.size()) - std::int64_t(old_moov.size());
    const auto next = moov + 1;
    fd_stream stream(fd, {});
    // Free space right after moov (cameras and muxers leave some) takes
    // what moov grows by, or what it shrinks by, with every offset as it
    // was; so does a gap of 8 bytes or more left by a smaller moov.
    const bool free_after = next != boxes.end() && (next->type == "free" || next->type == "skip")
        && next->body - next->start == 8;
    const std::int64_t room = free_after ? std::int64_t(next->end - next->start) : 0;
    if (delta == 0 || moov->end == size) {
        stream.insert(TagLib::ByteVector(new_moov.data(), unsigned(new_moov.size())), static_cast<unsigned long>(moov->start),
                      static_cast<unsigned long>(old_moov.size()));
    } else if ((free_after && (room - delta >= 8 || room == delta)) || delta <= -8) {
        const std::int64_t gap = room - delta;
        if (gap > 0) {
            std::string pad = box("free", std::string(std::size_t(gap - 8), '\0'));
            new_moov += pad;
        }
        stream.seek(long(moov->start));
        stream.writeBlock(TagLib::ByteVector(new_moov.data(), unsigned(new_moov.size())));
    } else {
        // The media after moov moves: so does every offset into it.
        shift_chunk_offsets(new_moov, moov->end, delta);
        stream.insert(TagLib::ByteVector(new_moov.data(), unsigned(new_moov.size())), static_cast<unsigned long>(moov->start),
                      static_cast<unsigned long>(old_moov.size()));
    }
    if (stream.error() != 0)
        cannot_write(stream.error());
    if (::fstat(fd, &info) != 0)
        cannot_write(errno);
    if (std::int64_t(info.st_size) != stream.expected_length())
        throw std::runtime_error("cannot write the copy (it is " + std::to_string(info.st_size)
                                 + " bytes long where " + std::to_string(stream.expected_length())
                                 + " were written)");
}

} // namespace clipvane::quicktime
