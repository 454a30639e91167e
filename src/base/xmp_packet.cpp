/*
 * Replaces the title and description inside an XMP packet without changing its length, and reads
 * such a value back. The packet is searched as text, not parsed: names_in finds the prefixes it
 * uses, value_places finds the byte ranges of a field's values, and rewrite_packet puts escaped
 * text there and takes up the difference in the white space before the trailer. Layouts that the
 * search cannot follow are refused rather than guessed at. Offsets refer to the packet as it came
 * in, so the new one is built beside it.
 */
#include "base/xmp_packet.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

namespace clipvane::xmp {

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
        || c == '.';
}

// The prefix the packet gives the namespace `uri` ("dc"), or empty.
std::string prefix_of(const std::string &packet, const std::string &uri)
{
    for (std::size_t at = packet.find(uri); at != std::string::npos; at = packet.find(uri, at + 1)) {
        if (at < 2 || (packet[at - 1] != '"' && packet[at - 1] != '\''))
            continue;
        std::size_t end = at - 1;
        while (end > 0 && is_space(packet[end - 1]))
            --end;
        if (end == 0 || packet[end - 1] != '=')
            continue;
        --end;
        while (end > 0 && is_space(packet[end - 1]))
            --end;
        std::size_t start = end;
        while (start > 0 && is_name_char(packet[start - 1]))
            --start;
        // The length test keeps start - 6 from wrapping, and start < end rejects a declaration
        // with no prefix name.
        if (start >= 6 && packet.compare(start - 6, 6, "xmlns:") == 0 && start < end)
            return packet.substr(start, end - start);
    }
    return {};
}

// Where an element named `name` starts at or after `from`: "<name" and
// then a space, '>' or '/'; npos when none does before `end`.
std::size_t find_start_tag(const std::string &packet, const std::string &name, std::size_t from, std::size_t end)
{
    const std::string open = "<" + name;
    for (std::size_t at = packet.find(open, from); at != std::string::npos && at < end;
         at = packet.find(open, at + 1)) {
        // The character after the name must end it, or a search for "rdf:li" would also stop at a
        // longer name such as "rdf:list".
        const std::size_t next = at + open.size();
        if (next < packet.size() && (is_space(packet[next]) || packet[next] == '>' || packet[next] == '/'))
            return at;
    }
    return std::string::npos;
}

// The end of the start tag at `at` (just past its '>'), outside quoted
// attribute values; npos when it has none.
std::size_t tag_end(const std::string &packet, std::size_t at)
{
    // Holds the quote character that opened the current value, or 0 outside one. The '>' in
    // lang="a>b" is passed over, and so is an apostrophe between double quotes.
    char quote = 0;
    for (std::size_t i = at; i < packet.size(); ++i) {
        const char c = packet[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return std::string::npos;
}

// One value's place: [begin, end) of the packet becomes `text`.
struct span {
    std::size_t begin = 0;
    std::size_t end = 0;
    // Already escaped, so it is copied into the packet as it stands.
    std::string text;
};

// For element text only, so quotes stay as they are. A carriage return needs a reference because
// an XML parser turns a bare one into a line feed.
std::string escaped(const std::string &value)
{
    std::string out;
    for (const char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#xD;"; break;
        default: out += c;
        }
    }
    return out;
}

// A single pass from left to right: "&amp;lt;" becomes "&lt;" and is not decoded again. A
// reference missing from the table is kept as written.
std::string unescaped(const std::string &text)
{
    static const std::pair<const char *, const char *> entities[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#xD;", "\r"},
        {"&#13;", "\r"}, {"&#xA;", "\n"}, {"&#10;", "\n"}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool matched = false;
        if (text[i] == '&') {
            for (const auto &[entity, character] : entities) {
                if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
                    out += character;
                    i += std::char_traits<char>::length(entity);
                    matched = true;
                    break;
                }
            }
        }
        if (!matched)
            out += text[i++];
    }
    return out;
}

// Where the values of the field `field` ("dc:title") are: the text of
// each of its rdf:li items, or its own text where it has no items.
// False when the packet lays it out in a way not rewritten here (an item
// holding elements, comments or CDATA).
bool value_places(const std::string &packet, const std::string &field, const std::string &li,
                  std::vector<std::pair<std::size_t, std::size_t>> &places)
{
    // Goes on through each occurrence of the field, so that a repeated one does not keep an old
    // value. A field that is absent gives true with no places.
    for (std::size_t at = find_start_tag(packet, field, 0, packet.size()); at != std::string::npos;
         at = find_start_tag(packet, field, at + 1, packet.size())) {
        const std::size_t open_end = tag_end(packet, at);
        if (open_end == std::string::npos)
            return false;
        // open_end is just past the '>', so two back is the character before it: '/' in a
        // self-closing tag.
        if (packet[open_end - 2] == '/')
            continue; // empty: no value
        const std::size_t close = packet.find("</" + field, open_end);
        if (close == std::string::npos)
            return false;
        bool items = false;
        for (std::size_t item = find_start_tag(packet, li, open_end, close); item != std::string::npos;
             item = find_start_tag(packet, li, item + 1, close)) {
            items = true;
            const std::size_t item_end = tag_end(packet, item);
            if (item_end == std::string::npos || item_end > close)
                return false;
            if (packet[item_end - 2] == '/')
                return false; // an empty item: no text to put a value in
            // The first '<' after the item's tag must open its own closing tag. Anything else
            // there means the item holds more than text, and replacing the range would lose it.
            const std::size_t text_end = packet.find('<', item_end);
            if (text_end == std::string::npos || packet.compare(text_end, 2 + li.size(), "</" + li) != 0)
                return false;
            places.emplace_back(item_end, text_end);
        }
        if (!items) {
            // The same test for a field without items: an empty rdf:Alt container, for instance,
            // is refused here instead of being overwritten.
            if (packet.find('<', open_end) != close)
                return false;
            places.emplace_back(open_end, close);
        }
    }
    return true;
}

struct field_names {
    std::string dc, li;
};

field_names names_in(const std::string &packet)
{
    const std::string dc = prefix_of(packet, "http://purl.org/dc/elements/1.1/");
    const std::string rdf = prefix_of(packet, "http://www.w3.org/1999/02/22-rdf-syntax-ns#");
    // li stays empty without an RDF prefix, because ":li" alone would look like a usable name to
    // the callers' checks.
    return {dc, rdf.empty() ? std::string() : rdf + ":li"};
}

} // namespace

rewritten rewrite_packet(const std::string &packet, const std::optional<std::string> &title,
                         const std::optional<std::string> &description)
{
    rewritten result;
    // Starts as an unchanged copy, so each early return hands back the packet as it came. A caller
    // can meet three results: changed, refused with a reason, or neither, when there was nothing
    // to rewrite.
    result.packet = packet;
    const field_names names = names_in(packet);
    if (names.dc.empty() || names.li.empty())
        return result;
    std::vector<span> spans;
    std::string what;
    for (const auto &[field, value, word] : {std::make_tuple("title", &title, "title"),
                                             std::make_tuple("description", &description, "comment")}) {
        // value points to the optional, so *value asks whether a new text was given and **value is
        // that text. An empty string counts as given and empties the field.
        if (!*value)
            continue;
        std::vector<std::pair<std::size_t, std::size_t>> places;
        const bool readable = value_places(packet, names.dc + ":" + field, names.li, places);
        if (!readable) {
            result.refusal = std::string("its ") + word + " is also kept in an XMP packet laid out in a way not written yet";
            return result;
        }
        // A field the packet does not hold is not added. This comes before the character check, so
        // a control character matters only where it would be written.
        if (places.empty())
            continue;
        // XML 1.0 allows only tab, line feed and carriage return below U+0020, and a reference
        // cannot stand in for the others.
        for (const char c : **value) {
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                char code[8];
                std::snprintf(code, sizeof code, "%04X", unsigned(static_cast<unsigned char>(c)));
                result.refusal = std::string("its ") + word
                    + " is also kept in an XMP packet, which cannot hold the control character U+" + code;
                return result;
            }
        }
        // The first field found gives its own word; a second one makes it both, which also turns
        // "is" into "are" below.
        what = what.empty() ? word : "title and comment";
        for (const auto &[begin, end] : places)
            spans.push_back({begin, end, escaped(**value)});
    }
    if (spans.empty())
        return result;
    const std::string subject = "its " + what + (what == "title and comment" ? " are" : " is");
    // The padding: the white space before the packet's trailer, or at its
    // end where it has none.
    std::size_t trailer = packet.rfind("<?xpacket");
    // 13 is the length of "<?xpacket end". If the last such instruction is the opening one, the
    // packet counts as having no trailer.
    if (trailer != std::string::npos && packet.compare(trailer, 13, "<?xpacket end") == 0) {
        // The first quote opens the value of end=, where 'r' marks a read-only packet and 'w' a
        // writable one.
        const std::size_t mode = packet.find_first_of("'\"", trailer);
        if (mode != std::string::npos && mode + 1 < packet.size() && packet[mode + 1] == 'r') {
            result.refusal = subject + " also kept in an XMP packet marked read-only";
            return result;
        }
    } else {
        trailer = packet.size();
    }
    // From here on, [padding, trailer) is the white space that may be used up, and everything
    // before it is content.
    std::size_t padding = trailer;
    while (padding > 0 && is_space(packet[padding - 1]))
        --padding;
    // Places were gathered title first, but the packet may hold the description first, and the
    // copy below only moves forward.
    std::sort(spans.begin(), spans.end(), [](const span &a, const span &b) { return a.begin < b.begin; });
    std::string body;
    std::size_t at = 0;
    for (const span &s : spans) {
        if (s.begin < at || s.end > padding)
            return result; // overlapping places: not a packet this understands
        body += packet.substr(at, s.begin - at) + s.text;
        at = s.end;
    }
    body += packet.substr(at, padding - at);
    // The trailer must stay at its offset. With content ending at 1800 and the trailer at 2000, a
    // value 50 bytes longer gives a body of 1850, which fits; one 201 bytes longer does not.
    if (body.size() > trailer) {
        result.refusal = subject + " also kept in an XMP packet too small to rewrite in place";
        return result;
    }
    // In that example fill is 150: a line feed, 148 spaces and a line feed. A fill of 0 adds
    // nothing, and 1 has room for a single line feed.
    const std::size_t fill = trailer - body.size();
    // On lines of their own, as writers of XMP lay it out.
    if (fill == 1)
        body += '\n';
    else if (fill > 1)
        body += '\n' + std::string(fill - 2, ' ') + '\n';
    result.packet = body + packet.substr(trailer);
    // Set even when the new values equal the old ones, since the two are not compared.
    result.changed = true;
    return result;
}

std::optional<std::string> packet_value(const std::string &packet, const std::string &field)
{
    const field_names names = names_in(packet);
    if (names.dc.empty() || names.li.empty())
        return std::nullopt;
    std::vector<std::pair<std::size_t, std::size_t>> places;
    // A layout that value_places refuses and a field that is absent both give nullopt, whereas a
    // field with empty text gives an empty string.
    if (!value_places(packet, names.dc + ":" + field, names.li, places) || places.empty())
        return std::nullopt;
    // Only the first place is read, so among several language items the first in the packet
    // answers.
    return unescaped(packet.substr(places.front().first, places.front().second - places.front().first));
}

} // namespace clipvane::xmp
