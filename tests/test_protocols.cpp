// Each worker protocol's messages: what the encoder makes the decoder
// reads back unchanged, and every malformed body is refused, never read
// as something else. And the MP4 box header the workers read.

#include "base/framing.h"
#include "protocol/field_dump.h"
#include "protocol/mp4_box.h"
#include "protocol/reader_protocol.h"
#include "protocol/writer_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace clipvane {
namespace {

using namespace std::string_literals;

// Four bytes, lowest first, for building bodies by hand: 10 becomes 0a 00 00 00. Made without the
// encoders, so a test can state a length that does not fit its data.
std::string u32(std::uint32_t value)
{
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes.push_back(char((value >> (8 * i)) & 0xff));
    return bytes;
}

// A frame's body.
std::string body_of(const std::string &frame)
{
    // Drops the four bytes of length in front; the decoders for replies, requests and hellos take
    // the body alone.
    return frame.substr(4);
}

protocol::reply sample_reply()
{
    protocol::reply r;
    r.sequence = 7;
    // One value of each awkward sort: a NUL and a line feed inside, absent, and present but empty.
    // The last two must stay distinct. The s suffix is needed because a plain literal would end at
    // the NUL.
    r.fields = {"Title\n\0with a NUL"s, std::nullopt, "1000", ""s, "MPEG-4"};
    return r;
}

TEST(ReaderProtocol, RepliesOfEveryKindComeBackAsSent)
{
    std::vector<protocol::reply> replies;
    replies.push_back(sample_reply());
    // A record with each fact alone, and with all of them.
    for (const protocol::file_facts facts :
         {protocol::file_facts{true, false, false, false}, protocol::file_facts{false, true, false, false},
          protocol::file_facts{false, false, true, false}, protocol::file_facts{false, false, false, true},
          protocol::file_facts{true, true, true, true}}) {
        // A fact set alone shows up two facts that were swapped, which the record with all four
        // set would hide.
        replies.push_back(sample_reply());
        replies.back().facts = facts;
    }
    for (const protocol::reply_kind kind :
         {protocol::reply_kind::no_general_stream, protocol::reply_kind::cannot_open,
          protocol::reply_kind::needs_memory, protocol::reply_kind::out_of_memory, protocol::reply_kind::too_large}) {
        protocol::reply r;
        // Large numbers show a field that is too narrow: 2^40 + 3 kept in 32 bits would come back
        // as 3.
        r.sequence = 0xfffffffe;
        r.kind = kind;
        r.error_number = 13;
        r.memory_bytes = (std::uint64_t(1) << 40) + 3;
        replies.push_back(r);
    }
    for (const protocol::reply &sent : replies) {
        SCOPED_TRACE(int(sent.kind));
        const std::optional<protocol::reply> got = protocol::decode_reply(body_of(protocol::encode_reply(sent)));
        // Fatal, since the lines below read through the optional.
        ASSERT_TRUE(got);
        EXPECT_EQ(got->sequence, sent.sequence);
        EXPECT_EQ(got->kind, sent.kind);
        EXPECT_EQ(got->error_number, sent.error_number);
        EXPECT_EQ(got->memory_bytes, sent.memory_bytes);
        EXPECT_EQ(got->facts, sent.facts);
        EXPECT_EQ(got->fields, sent.fields);
    }
}

TEST(ReaderProtocol, AReplyOverTheCapGoesAsTooLarge)
{
    protocol::reply big = sample_reply();
    // This one value already takes up the whole cap, so the head and the other fields push the
    // reply over it.
    big.fields[1] = std::string(protocol::max_reply_size, 'c');
    const std::string frame = protocol::encode_reply(big);
    // The values are dropped altogether, not shortened to fit, which leaves a very small frame.
    EXPECT_LT(frame.size(), 64u);
    const std::optional<protocol::reply> got = protocol::decode_reply(body_of(frame));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, protocol::reply_kind::too_large);
    // The number is kept, so the answer can still be matched to its request.
    EXPECT_EQ(got->sequence, 7u);
    EXPECT_FALSE(got->fields[0]);
}

TEST(ReaderProtocol, MalformedRepliesAreRefused)
{
    const std::string good = body_of(protocol::encode_reply(sample_reply()));
    protocol::reply refused;
    // A refusal carries no values, so its head is a neutral start for the bodies put together
    // below.
    refused.kind = protocol::reply_kind::cannot_open;
    // Sequence, kind, error number, memory, facts.
    const std::string head = body_of(protocol::encode_reply(refused)).substr(0, 18);
    // Five marks of 0, one for each absent field. A field that is present has a mark of 1, its
    // length in four bytes and then its bytes.
    const std::string absent(5, '\0');
    // The cut points follow from the head: sequence in bytes 0 to 3, kind at 4, error number from
    // 5, memory from 9, facts at 17, fields from 18. In "a field longer than the body" the length
    // says 10 but only 9 bytes are left, "short" and four marks. A length near 4 GiB must not wrap
    // round when it is added to a position.
    const struct {
        const char *label;
        std::string body;
    } cases[] = {
        {"empty", ""},
        {"a head cut short", head.substr(0, 17)},
        {"a head and no fields", head},
        {"four fields of five", head + absent.substr(0, 4)},
        {"six fields", head + absent + "\0"s},
        {"a byte after the fields", good + "x"},
        {"a kind past the last", head.substr(0, 4) + "\x06" + head.substr(5) + absent},
        {"a kind of 255", head.substr(0, 4) + "\xff" + head.substr(5) + absent},
        {"a field marked 2", head + "\x02" + absent.substr(0, 4)},
        {"a field's length cut short", head + "\x01\x03\x00"s},
        {"a field longer than the body", head.substr(0, 4) + "\0"s + head.substr(5) + "\x01" + u32(10) + "short"
             + absent.substr(0, 4)},
        {"a field's length near 4 GiB", head.substr(0, 4) + "\0"s + head.substr(5) + "\x01" + u32(0xffffffff) + "x"
             + absent.substr(0, 4)},
        {"values with a refusal", head + "\x01" + u32(1) + "x" + absent.substr(0, 4)},
        {"facts with a refusal", head.substr(0, 17) + "\x01" + absent},
        {"a fact past the last", good.substr(0, 17) + "\x10" + good.substr(18)},
        {"every fact bit set", good.substr(0, 17) + "\xff" + good.substr(18)},
        // How long its file took, where replies once said it: a reader's
        // word on its own time is never taken.
        {"a processor time in the head", good.substr(0, 9) + "\0\0\0\0\0\0\0\x70"s + good.substr(9)},
        {"a body over the cap", head + "\x01" + u32(protocol::max_reply_size) + std::string(protocol::max_reply_size, 'x')
             + absent.substr(0, 4)},
    };
    // The two bodies that the cases are made from must be accepted; otherwise the refusals below
    // could come from the start and not from the change.
    ASSERT_TRUE(protocol::decode_reply(good));
    ASSERT_TRUE(protocol::decode_reply(head + absent));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(protocol::decode_reply(c.body));
    }
}

TEST(ReaderProtocol, RequestsCarryTheirNumberAndAnyPathBytes)
{
    // A path is bytes, not text: \xff is not valid UTF-8, and the line feed and space must come
    // through too.
    const std::string path = "Day 1/\xff\n take.mp4";
    const std::optional<protocol::request> got =
        protocol::decode_request(body_of(protocol::encode_request({0x01020304, path})));
    ASSERT_TRUE(got);
    // Four different bytes, so a number written in one byte order and read in another would not
    // pass.
    EXPECT_EQ(got->sequence, 0x01020304u);
    EXPECT_EQ(got->path, path);

    // A body is the word "read", four bytes of number and the path. A path may not be empty, and a
    // NUL is refused because a C string would end there and name another file.
    const struct {
        const char *label;
        std::string body;
    } cases[] = {
        {"empty", ""},
        {"a bare path, as requests once were", "take.mp4"},
        {"a number cut short", "read\x01\x02"s},
        {"no path", "read" + u32(1)},
        {"a NUL in the path", "read" + u32(1) + "a\0b"s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(protocol::decode_request(c.body));
    }
}

TEST(ReaderProtocol, AHelloIsKnownByItsMark)
{
    const std::optional<protocol::hello> got =
        protocol::decode_hello(body_of(protocol::encode_hello({"MediaInfoLib - v23.04"})));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->library_version, "MediaInfoLib - v23.04");
    // An empty body, a similar text and a well-formed message of another kind must all be refused
    // as a hello.
    for (const std::string &body : {""s, "clipvane-reader hello"s, body_of(protocol::encode_reply(sample_reply()))})
        EXPECT_FALSE(protocol::decode_hello(body));
}

TEST(FieldDump, FieldsComeBackAsSent)
{
    // A dump is one frame after another, each holding a name, a NUL and the value. The first NUL
    // ends the name, so a value may have NULs of its own, and it may be empty.
    const std::string dump = protocol::encode_field("General#0/Title", "a\nb\0c"s)
        + protocol::encode_field("Video#0/Format", "AVC") + protocol::encode_field("General#0/Comment", "");
    const std::optional<protocol::field_map> got = protocol::decode_field_dump(dump);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (protocol::field_map{
                        {"General#0/Title", "a\nb\0c"s}, {"Video#0/Format", "AVC"}, {"General#0/Comment", ""}}));
    // No bytes at all is a valid dump without fields, not a malformed one.
    EXPECT_EQ(protocol::decode_field_dump(""), protocol::field_map{});
}

TEST(FieldDump, MalformedDumpsAreRefused)
{
    // Put in front of most of the broken parts, to show that a dump is refused as a whole: a good
    // first field does not save it.
    const std::string good = protocol::encode_field("General#0/Title", "x");
    const struct {
        const char *label;
        std::string dump;
    } cases[] = {
        {"a length cut short", good + "\x05\x00"s},
        {"a body cut short", good + u32(9) + "abc"},
        {"a frame without its NUL", good + encode_frame("General#0/Title")},
        {"an empty name", good + encode_frame("\0value"s)},
        {"a length near 4 GiB", u32(0xffffffff) + "General#0/Title\0"s},
        {"more than the cap", protocol::encode_field("General#0/Cover_Data", std::string(protocol::max_field_dump_size, 'x'))},
    };
    // Shows that the shared start is accepted, so the refusals are due to what follows it.
    ASSERT_TRUE(protocol::decode_field_dump(good));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(protocol::decode_field_dump(c.dump));
    }
}

TEST(WriterProtocol, ValuesComeBackAsSent)
{
    // Absent and empty are different values and must not turn into each other. The 70000 bytes are
    // more than a 16-bit length can state, as that ends at 65535.
    const protocol::writer_values cases[] = {
        {"A title", "A comment"},
        {std::nullopt, "only the comment"},
        {""s, std::nullopt},
        {"a\nb\0c \xf0\x9f\x8e\xac"s, std::string(70000, 'x')},
        {std::nullopt, std::nullopt},
    };
    for (const auto &values : cases)
        EXPECT_EQ(protocol::decode_writer_values(protocol::encode_writer_values(values)), values);
}

TEST(WriterProtocol, MalformedInputIsRefused)
{
    const std::string title = encode_frame("\1Title");
    // A mark of 0 alone stands for an absent value, a mark of 1 is followed by the text. Without
    // the s suffix the literal would be an empty string, which is the "an empty frame" case
    // instead.
    const std::string leave = encode_frame("\0"s);
    // The input is exactly two frames, title and comment, with nothing after them, so extra bytes
    // are refused as firmly as missing ones.
    const struct {
        const char *label;
        std::string input;
    } cases[] = {
        {"nothing", ""},
        {"one value only", title},
        {"a third frame", title + leave + leave},
        {"bytes after the second frame", title + leave + "x"},
        {"an empty frame", title + encode_frame("")},
        {"a mark other than 0 or 1", title + encode_frame("\2Comment")},
        {"bytes after a 0", title + encode_frame("\0Comment"s)},
        {"a length cut short", title + "\x05\x00"s},
        {"a body cut short", title + u32(9) + "\1abc"},
        {"a length near 4 GiB", u32(0xffffffff) + "\1Title"},
    };
    ASSERT_TRUE(protocol::decode_writer_values(title + leave));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(protocol::decode_writer_values(c.input));
    }
}

TEST(CheckProtocol, AnswersAndWhatIsNoAnswer)
{
    using protocol::check_passed;
    using protocol::check_refused;
    // The exit code and the error output must agree. A pass comes with nothing or with encoded
    // values, a refusal with a reason on one line and within the length limit; other text or
    // another status counts as no answer.
    const struct {
        const char *label;
        int exit_code;
        std::string errors;
        std::optional<std::string> refusal; // empty optional: passed
        // False expects no answer at all, which the caller can tell from a refusal.
        bool answer;
        std::optional<protocol::writer_values> shown = std::nullopt;
    } cases[] = {
        {"passed", check_passed, "", std::nullopt, true},
        {"passed, with what FFmpeg shows", check_passed,
         protocol::encode_writer_values({"Harbour \xe2\x98\x95", std::nullopt}), std::nullopt, true,
         protocol::writer_values{"Harbour \xe2\x98\x95", std::nullopt}},
        {"passed, with anything else", check_passed, "all good\n", std::nullopt, false},
        {"refused", check_refused, protocol::encode_check_reason("stream 1 differs at packet 5"),
         "stream 1 differs at packet 5", true},
        {"control characters made spaces", check_refused, protocol::encode_check_reason("a\nb\x1b[2Jc"), "a b [2Jc",
         true},
        {"refused without a reason", check_refused, "", std::nullopt, false},
        {"refused with two lines", check_refused, "one\ntwo\n", std::nullopt, false},
        {"a reason too long", check_refused, std::string(protocol::max_check_reason + 1, 'x') + "\n", std::nullopt,
         false},
        {"a usage error", protocol::check_usage, "usage: ...\n", std::nullopt, false},
        {"another status", 3, "x\n", std::nullopt, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<protocol::check_answer> got = protocol::decode_check_answer(c.exit_code, c.errors);
        ASSERT_EQ(bool(got), c.answer);
        // Rows without an answer are finished here, as there is nothing to compare.
        if (!got)
            continue;
        EXPECT_EQ(got->passed, !c.refusal);
        // A pass has an empty reason, not an absent one.
        EXPECT_EQ(got->reason, c.refusal.value_or(""));
        EXPECT_EQ(got->shown, c.shown);
    }
    // The longest reason the check sends is one the caller takes.
    EXPECT_TRUE(protocol::decode_check_answer(check_refused, protocol::encode_check_reason(std::string(10000, 'x'))));
}

} // namespace
// Highest byte first, the order of an MP4 box and the reverse of u32() above: 16 becomes 00 00 00
// 10.
std::string be32(std::uint32_t value)
{
    std::string bytes(4, '\0');
    mp4::put_big_endian(bytes.data(), value, 4);
    return bytes;
}

TEST(Mp4Box, HeadersAreReadWithTheirRoom)
{
    // A size of 1 says that the real size follows the type in eight bytes, here four zeros and
    // then 40. That makes the header 4 + 4 + 8 = 16 bytes.
    const std::string large = be32(1) + "mdat" + "\0\0\0\0"s + be32(40);
    const struct {
        const char *label;
        std::string head;
        // The bytes available to the box, its header included: a box of 100 fits a room of 100 and
        // one of 101 does not. A size of 0 takes the whole room, so 50 gives 50.
        std::uint64_t room;
        // False expects no header at all, because its bytes were cut off before the end.
        bool whole;
        std::uint64_t header_size, size;
        // A header can be whole and its size still unusable, smaller than the header or larger
        // than the room. It is then returned with fits false, so a caller has to check that before
        // relying on size.
        bool fits;
    } cases[] = {
        {"nothing", "", 100, false, 0, 0, false},
        {"a header cut short", be32(16) + "fre", 100, false, 0, 0, false},
        {"a box", be32(16) + "free" + "12345678", 100, true, 8, 16, true},
        {"a box that fills its room", be32(100) + "free", 100, true, 8, 100, true},
        {"a size of 0 runs to the end", be32(0) + "mdat", 50, true, 8, 50, true},
        {"a 64-bit size", large, 100, true, 16, 40, true},
        {"a 64-bit size cut off", large.substr(0, 12), 100, false, 0, 0, false},
        {"a 64-bit size smaller than its header", be32(1) + "mdat" + "\0\0\0\0"s + be32(12), 100, true, 16, 12, false},
        {"a size smaller than its header", be32(4) + "free", 100, true, 8, 4, false},
        {"a box past its room", be32(101) + "free", 100, true, 8, 101, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<mp4::box_header> got = mp4::read_box_header(c.head, c.room);
        ASSERT_EQ(got.has_value(), c.whole);
        if (!got)
            continue;
        // The type stays at bytes 4 to 7 even with a 64-bit size, which comes after it.
        EXPECT_EQ(got->type_text(), c.head.substr(4, 4));
        EXPECT_EQ(got->header_size, c.header_size);
        EXPECT_EQ(got->size, c.size);
        EXPECT_EQ(got->fits, c.fits);
    }
    // The width need not be a power of two: three bytes give 0x010203.
    EXPECT_EQ(mp4::big_endian("\x01\x02\x03", 3), 0x010203u);
}

} // namespace clipvane
