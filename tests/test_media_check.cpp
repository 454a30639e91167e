// The media check (clipvane-check): the real program on real files, and on
// copies changed the way a faulty write changes them; its box walk on
// hostile bytes.

#include "check/mp4_structure.h"
#include "protocol/writer_protocol.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <unistd.h>

namespace clipvane {
namespace {

using namespace clipvane::testing;

// CLIPVANE_TEST_DATA has to be a string literal, because it is joined to "/" at compile time.
QString fixture(const char *relative)
{
    return QStringLiteral(CLIPVANE_TEST_DATA "/") + QLatin1String(relative);
}

// The working directory matters only to tests that pass relative paths; fixture paths are used
// without one.
process_result run_check(const QStringList &arguments, const QString &working_directory = {})
{
    return run_program(QStringLiteral(CLIPVANE_CHECK_PROGRAM), arguments, {}, working_directory);
}

// The order of the paths counts: the messages the tests expect speak of the second one as "the
// written copy".
process_result compare(const QString &original, const QString &copy)
{
    return run_check({QStringLiteral("--compare"), original, copy});
}

// Standard output carries progress dots and nothing else.
void expect_progress_only(const QByteArray &out)
{
    // Checked on its own because empty output would pass the next line, where 0 dots equal 0
    // bytes.
    EXPECT_FALSE(out.isEmpty());
    EXPECT_EQ(out.count('.'), out.size()) << out.toStdString();
}

// Shifts in one byte at a time, so 00 00 04 00 gives 1024. The cast to unsigned char keeps bytes
// from 0x80 up from being sign-extended into the higher bits. Nothing checks the range: at + width
// must lie within bytes, and width may be 8 at most.
std::uint64_t big_endian(const QByteArray &bytes, qsizetype at, int width)
{
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The inverse of big_endian: it fills from the last byte backwards, taking the low eight bits each
// time. Bits that do not fit in width bytes are dropped, and the array never grows, so the bytes
// must already be there.
void put_big_endian(QByteArray &bytes, qsizetype at, int width, std::uint64_t value)
{
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        bytes[at + i] = char(value & 0xFF);
}

// Where the boxes on `path` ("moov/trak/mdia/minf/stbl/stco") start, in
// file order. Test files only: 32-bit sizes.
QList<qsizetype> boxes_at(const QByteArray &file, const QByteArray &path, qsizetype from = 0, qsizetype to = -1)
{
    // The default, -1, stands for the end of the file; the recursion below passes real ends.
    if (to < 0)
        to = file.size();
    const QByteArray name = path.left(4);
    QList<qsizetype> found;
    // A box header is 8 bytes, 4 of size and 4 of type, so fewer bytes than that before `to` end
    // the walk.
    for (qsizetype at = from; at + 8 <= to;) {
        const auto size = qsizetype(big_endian(file, at, 4));
        // A size below 8 cannot cover its own header, and 0 would keep the loop at the same place
        // for good. The walk stops and returns what it has found so far.
        if (size < 8)
            break;
        // The last name on the path records the box; an earlier one descends. mid(5) drops the
        // four-letter name and its slash, and the search goes on between the end of this box's
        // header and its end. Every match is followed, so a movie with two tracks yields one stco
        // for each, in track order.
        if (file.mid(at + 4, 4) == name) {
            if (path.size() == 4)
                found.append(at);
            else
                found += boxes_at(file, path.mid(5), at + 8, at + size);
        }
        at += size;
    }
    return found;
}

// Where track `track`'s (from 1) stco entry for chunk `chunk` (from 1) is.
qsizetype chunk_offset_at(const QByteArray &file, int track, int chunk)
{
    // Picks the track by its place in the list, so each track before it must have an stco of its
    // own.
    const qsizetype stco = boxes_at(file, "moov/trak/mdia/minf/stbl/stco").at(track - 1);
    // The entries start 16 bytes in: 8 of box header, 4 of version and flags, 4 of entry count.
    // Chunk 3 is therefore at stco + 24.
    return stco + 16 + 4 * (chunk - 1);
}

// The copy as a faulty write could leave it.
using change = std::function<void(const QString &original, const QString &copy)>;

// Turns an edit of bytes in memory into a change: the original is only read, and the result goes
// to the copy's path. The edit is captured by value because the returned function runs long after
// this call has ended.
change bytes_changed(const std::function<void(QByteArray &)> &edit)
{
    return [edit](const QString &original, const QString &copy) {
        QByteArray bytes = read_file(original);
        edit(bytes);
        write_file(copy, bytes);
    };
}

// A byte of the first video packet, past what the chunk check looks at.
change packet_byte_flipped()
{
    return bytes_changed([](QByteArray &file) {
        // stco entries count from the start of the file, so the value serves directly as an index
        // into the bytes.
        const qsizetype packet = qsizetype(big_endian(file, chunk_offset_at(file, 1, 1), 4));
        // Inverting the bits makes sure the byte differs, whatever it was.
        file[packet + 20] = char(~file[packet + 20]);
    });
}

// `to` receives the stored offset and returns the one to store, so a case can shift the value or
// replace it outright. The result is cut to the 32 bits of an stco entry.
change chunk_offset_set(int track, int chunk, const std::function<std::uint64_t(std::uint64_t)> &to)
{
    return bytes_changed([=](QByteArray &file) {
        const qsizetype at = chunk_offset_at(file, track, chunk);
        put_big_endian(file, at, 4, to(big_endian(file, at, 4)));
    });
}

// moov grows by a 1 KiB free box at its end, and nothing after it is
// told: what a tag write that forgets the fragments' offsets leaves.
change movie_grown()
{
    return bytes_changed([](QByteArray &file) {
        const qsizetype moov = boxes_at(file, "moov").at(0);
        const auto size = qsizetype(big_endian(file, moov, 4));
        // The size of moov has to grow with its content, or a walk would take the new box for one
        // beside moov. The boxes stay well formed this way, and only the offsets are wrong.
        put_big_endian(file, moov, 4, std::uint64_t(size + 1024));
        // The 1024 bytes include the new box's own 8-byte header, leaving 1016 zero bytes of
        // payload.
        QByteArray free_box(1024, '\0');
        put_big_endian(free_box, 0, 4, 1024);
        free_box.replace(4, 4, "free");
        // The old end of moov is now inside it, so the free box becomes its last child. Everything
        // behind moves on by 1024 bytes, while stored offsets to it keep their old values.
        file.insert(moov + size, free_box);
    });
}

// The CueClusterPositions of a Matroska file moved on by `delta`: all of
// them, or only the last.
change cues_moved(int delta, bool only_last = false)
{
    return bytes_changed([=](QByteArray &file) {
        // The length of an EBML number is given by the first set bit of its first byte: 0x9F gives
        // 1, 0x42 gives 2, 0x1A gives 4. The byte must not be zero.
        const auto vint_length = [&](qsizetype at) {
            int length = 1;
            for (unsigned char mask = 0x80; !(static_cast<unsigned char>(file[at]) & mask); mask >>= 1)
                ++length;
            return length;
        };
        // Where each value starts and how many bytes it has. The width is kept so that the new
        // value can go into the same bytes, without changing any element's size.
        QList<std::pair<qsizetype, int>> positions;
        // A std::function, since a lambda held in `auto` could not call itself by name.
        const std::function<void(qsizetype, qsizetype)> walk = [&](qsizetype at, qsizetype end) {
            while (at < end) {
                const int id_length = vint_length(at);
                // An ID keeps its length marker, which is why the constants below are compared
                // with the marker bits in place.
                const std::uint64_t id = big_endian(file, at, id_length);
                const int size_length = vint_length(at + id_length);
                // A size, unlike an ID, drops its marker bit. For 42 86 the length is 2, the mask
                // 0x3F leaves 0x02, and the loop adds the next byte: 0x286, or 646.
                std::uint64_t size = static_cast<unsigned char>(file[at + id_length]) & (0xFF >> size_length);
                for (int i = 1; i < size_length; ++i)
                    size = (size << 8) | static_cast<unsigned char>(file[at + id_length + i]);
                // Both for elements that are entered and for those skipped, the next one begins at
                // data + size, so sizes must be known ones.
                const qsizetype data = at + id_length + size_length;
                // Segment, Cues, CuePoint, CueTrackPositions; CueClusterPosition.
                if (id == 0x18538067 || id == 0x1C53BB6B || id == 0xBB || id == 0xB7)
                    walk(data, data + qsizetype(size));
                else if (id == 0xF1)
                    positions.append({data, int(size)});
                at = data + qsizetype(size);
            }
        };
        walk(0, file.size());
        // Fails the test if the walk found too few cues, so that a copy with hardly anything
        // changed cannot pass for a moved index. ASSERT needs a function returning void, which the
        // edit is.
        ASSERT_GE(positions.size(), 5);
        // The walk collects positions in file order, so the last entry is the last cue in the
        // file.
        if (only_last)
            positions = positions.mid(positions.size() - 1);
        // Adding in 64 bits and writing back only `width` bytes makes a negative delta work too,
        // by wrapping round. A sum too large for the width loses its high bits.
        for (const auto &[at, width] : positions)
            put_big_endian(file, at, width, big_endian(file, at, width) + std::uint64_t(delta));
    });
}

change cut_to(qsizetype bytes)
{
    return bytes_changed([bytes](QByteArray &file) { file.truncate(bytes); });
}

// Ignores the original altogether. Only the pointer is captured, so `other` must outlive the
// change, as a string literal does.
change replaced_by(const char *other)
{
    return [other](const QString &, const QString &copy) { write_file(copy, read_file(fixture(other))); };
}

// Made by a tool of ours: ffmpeg (a remux) or mkvpropedit (a tag edit in place).
change made_by(const QString &program, const QStringList &arguments)
{
    return [=](const QString &original, const QString &copy) {
        // The captured list is const inside the lambda, so each run builds its arguments in a list
        // of its own.
        QStringList args = arguments;
        if (program == QStringLiteral("ffmpeg")) {
            // "-map 0" selects every stream and "-c copy" keeps the packets without encoding them
            // again. The caller's arguments come after these, so that "-map -0:a" can take the
            // audio out of the full selection, and before the output path, so that they apply to
            // the output.
            args = QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), original,
                               QStringLiteral("-map"), QStringLiteral("0"), QStringLiteral("-c"), QStringLiteral("copy")}
                + arguments + QStringList{QStringLiteral("-y"), copy};
        } else {
            // mkvpropedit edits the file it is given, so it must work on a copy and never on the
            // fixture.
            ASSERT_TRUE(QFile::copy(original, copy));
            // QFile::copy takes the permissions along; a copy of a read-only fixture could not be
            // edited without this.
            QFile(copy).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            args.prepend(copy);
        }
        const process_result r = run_program(program, args);
        // Leaves only this lambda, not the test that called it, though the failure is recorded.
        ASSERT_EQ(r.exit_code, 0) << program.toStdString() << ": " << r.err.toStdString();
    };
}

TEST(MediaCheck, CopiesOfEveryFixtureAreTheSame)
{
    const char *fixtures[] = {
        "write/old_tags.mp4", "write/faststart.mp4", "write/old_tags.mov", "write/old_tags.mkv",
        "write/far_tags.mkv", "write/seekable.mp4", "write/seekable.mkv", "write/fragmented.mp4",
        "varied/chapters.mkv", "varied/chapters.mp4", "varied/faststart.mp4", "varied/fragmented.mp4",
        "varied/h264.mp4", "varied/live.mkv", "varied/long.mp4", "varied/mjpeg.mov",
        "varied/mp3.mkv", "varied/opus.mkv", "varied/short.mov", "varied/subtitled.mkv"};
    QTemporaryDir dir;
    for (const char *name : fixtures) {
        SCOPED_TRACE(name);
        const QString copy = dir.filePath(QFileInfo(QLatin1String(name)).fileName());
        // Both write/ and varied/ hold a faststart.mp4 and a fragmented.mp4, which get the same
        // name here. QFile::copy does not overwrite, so the earlier copy has to go first.
        QFile::remove(copy);
        ASSERT_TRUE(QFile::copy(fixture(name), copy));
        const process_result r = compare(fixture(name), copy);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, QByteArray());
        expect_progress_only(r.out);
    }
}

// One row of the table below: the fixture to start from, how its copy is made, and the verdict
// expected on the pair.
struct change_case {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *label;
    const char *fixture;
    change make;
    // Empty: the copy must pass.
    const char *message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// change_case. Without it, failures would show the struct as raw bytes.
void PrintTo(const change_case &c, std::ostream *out)
{
    *out << c.label;
}

class ChangedCopy : public ::testing::TestWithParam<change_case> {};

TEST_P(ChangedCopy, IsJudgedByItsMedia)
{
    const change_case &c = GetParam();
    QTemporaryDir dir;
    // The copy keeps the fixture's suffix because ffmpeg chooses the output format by it.
    const QString copy = dir.filePath(QStringLiteral("copy.") + QFileInfo(QLatin1String(c.fixture)).suffix());
    c.make(fixture(c.fixture), copy);
    // A failed ASSERT inside the change does not end this test, so a copy that was never made is
    // caught here.
    ASSERT_TRUE(QFile::exists(copy));
    const process_result r = compare(fixture(c.fixture), copy);
    if (*c.message) {
        EXPECT_EQ(r.exit_code, 1);
        // Compares the whole of standard error, so a second line or an added detail fails the case
        // as well.
        EXPECT_EQ(QString::fromUtf8(r.err), QString::fromUtf8(c.message) + QLatin1Char('\n'));
    } else {
        EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    }
    // Unlike expect_progress_only, this accepts empty output, as a check may refuse a copy before
    // its first dot.
    EXPECT_EQ(r.out.count('.'), r.out.size()) << "only progress on standard output";
}

const QStringList new_title = {QStringLiteral("-metadata"), QStringLiteral("title=A new title")};
// Passed to mkvpropedit, where made_by puts the file's path in front; new_title is in ffmpeg's
// syntax, so the two cannot be swapped.
const QStringList set_title = {QStringLiteral("--edit"), QStringLiteral("info"), QStringLiteral("--set"),
                               QStringLiteral("title=A new title that is rather longer than the old one")};

// Each message pins down which test of the media fails first. Adding 1 to a chunk offset leaves it
// inside the data but at other bytes, while setting it to 8 takes it out of the data. Likewise,
// cues moved by 1 lead to another packet and cues moved by 60000 to none. The empty prefix leaves
// the names as ChangedCopy.IsJudgedByItsMedia/label.
INSTANTIATE_TEST_SUITE_P(, ChangedCopy, ::testing::Values(
    // Rewritten with the same media: a remux moves every sample, a tag
    // edit in place moves nothing.
    change_case{"mp4_remuxed", "write/old_tags.mp4", made_by(QStringLiteral("ffmpeg"), new_title), ""},
    change_case{"mov_remuxed", "write/old_tags.mov", made_by(QStringLiteral("ffmpeg"), new_title), ""},
    change_case{"seekable_mp4_remuxed", "write/seekable.mp4", made_by(QStringLiteral("ffmpeg"), new_title), ""},
    change_case{"mkv_title_set", "write/old_tags.mkv", made_by(QStringLiteral("mkvpropedit"), set_title), ""},
    change_case{"seekable_mkv_title_set", "write/seekable.mkv", made_by(QStringLiteral("mkvpropedit"), set_title), ""},
    // Media changed.
    change_case{"packet_byte", "write/old_tags.mp4", packet_byte_flipped(),
                "packet 1 of stream 0 differs in the written copy"},
    change_case{"cut_mkv", "write/seekable.mkv", cut_to(4000),
                "the written copy ends early (after packet 201 of stream 1)"},
    change_case{"stream_dropped", "write/seekable.mkv",
                made_by(QStringLiteral("ffmpeg"), {QStringLiteral("-map"), QStringLiteral("-0:a")}),
                "the written copy has 1 stream, the original 2"},
    change_case{"disposition", "write/seekable.mkv",
                made_by(QStringLiteral("ffmpeg"), {QStringLiteral("-disposition:v:0"), QStringLiteral("forced")}),
                "stream 0's parameters differ in the written copy"},
    change_case{"copy_unreadable", "write/old_tags.mp4", replaced_by("write/damaged.mp4"),
                "the written copy cannot be read (invalid data found when processing input)"},
    change_case{"other_format", "write/old_tags.mp4", replaced_by("write/old_tags.mkv"),
                "the written copy is not in the original's format"},
    // Offsets left pointing at the wrong place.
    change_case{"chunk_shifted", "write/old_tags.mp4", chunk_offset_set(2, 3, [](std::uint64_t v) { return v + 1; }),
                "chunk 3 of track 2 points at other bytes in the written copy"},
    change_case{"chunk_outside", "write/old_tags.mp4", chunk_offset_set(1, 2, [](std::uint64_t) { return 8; }),
                "chunk 2 of track 1 points outside its data in the written copy"},
    change_case{"cut_mp4", "write/faststart.mp4", cut_to(4000),
                "chunk 4 of track 1 points outside its data in the written copy"},
    change_case{"fragment_index_stale", "write/fragmented.mp4", movie_grown(),
                "fragment index entry 1 does not point at a fragment in the written copy"},
    change_case{"fragment_base_stale", "varied/fragmented.mp4", movie_grown(),
                "the base data offset of fragment 1 points outside the media data in the written copy"},
    change_case{"cues_moved", "write/seekable.mkv", cues_moved(1),
                "seeking to 00:00:00.007 finds another packet in the written copy"},
    change_case{"cues_past_the_end", "write/seekable.mkv", cues_moved(60000),
                "seeking to 00:00:00.007 finds nothing in the written copy"},
    change_case{"last_cue_moved", "write/seekable.mkv", cues_moved(1, true),
                "seeking to 00:00:04.007 finds another packet in the written copy"}),
    [](const ::testing::TestParamInfo<change_case> &info) { return std::string(info.param.label); });

// The damaged file is compared with itself: even identical bytes must not pass when they cannot be
// read. Only the start of the message is fixed, as the reason follows it, but it must stay on one
// line.
TEST(MediaCheck, AnOriginalItCannotReadIsNeverProvenTheSame)
{
    for (const char *damaged : {"write/damaged.mp4", "write/damaged.mkv"}) {
        SCOPED_TRACE(damaged);
        const process_result r = compare(fixture(damaged), fixture(damaged));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.startsWith("the media check cannot read it")) << r.err.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1);
    }
}

// An empty message marks a writable file, from which both the exit code and standard error are
// derived. Unlike a comparison, this mode prints no progress at all.
TEST(MediaCheck, FragmentedMp4FilesAreNotWritable)
{
    const std::pair<const char *, const char *> cases[] = {
        {"write/fragmented.mp4", "fragmented MP4 files are not written yet\n"},
        {"varied/fragmented.mp4", "fragmented MP4 files are not written yet\n"},
        {"write/old_tags.mp4", ""}, {"write/faststart.mp4", ""}, {"write/old_tags.mov", ""},
        {"write/old_tags.mkv", ""}, {"write/far_tags.mkv", ""}};
    for (const auto &[name, message] : cases) {
        SCOPED_TRACE(name);
        const process_result r = run_check({QStringLiteral("--writable"), fixture(name)});
        EXPECT_EQ(r.exit_code, *message ? 1 : 0);
        EXPECT_EQ(r.err, QByteArray(message));
        EXPECT_EQ(r.out, QByteArray());
    }
}

// What players built on FFmpeg show as the copy's title and comment: a
// Matroska TITLE tag wins over the segment's title there.
TEST(MediaCheck, ShowsTheTitleAndCommentFfmpegReadsInTheCopy)
{
    // nullopt means that no such tag is reported, which is distinct from a tag with an empty
    // value.
    const struct {
        const char *fixture;
        std::optional<std::string> title, comment;
    } cases[] = {
        {"write/old_tags.mp4", "Old title", "Old comment"},
        {"write/old_tags.mkv", "Old title", "Old comment"},
        {"write/places/title_tag.mkv", "Tags T", "Tags C"},
        {"write/places/both_metas.mp4", "Moov T", "Moov C"},
        {"write/no_tags.mp4", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        // Comparing the file with itself makes the comparison succeed, so the tags are all that is
        // under test.
        const process_result r =
            run_check({QStringLiteral("--show-tags"), QStringLiteral("--compare"), fixture(c.fixture), fixture(c.fixture)});
        ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
        // The tags arrive on standard error in the protocol's encoding, so they are decoded rather
        // than compared as text.
        const std::optional<protocol::check_answer> answer = protocol::decode_check_answer(0, r.err.toStdString());
        // Both levels must be present before the fields are read: the answer has to decode, and it
        // has to carry shown tags.
        ASSERT_TRUE(answer && answer->shown);
        EXPECT_EQ(answer->shown->title, c.title);
        EXPECT_EQ(answer->shown->comment, c.comment);
    }
}

// Given the values, the check before a write refuses a place without room
// for them; without values, only the file's kind counts.
TEST(MediaCheck, AnXmpPacketWithoutRoomForTheValuesIsNotWritable)
{
    const QString file = fixture("write/places/xmp_no_padding.mp4");
    const auto input = [](const char *title, const char *comment) {
        return QByteArray::fromStdString(protocol::encode_writer_values({title, comment}));
    };
    // Called without values, the same file passes, which shows that the refusal below comes from
    // the values and not from the file's kind.
    EXPECT_EQ(run_program(QStringLiteral(CLIPVANE_CHECK_PROGRAM), {QStringLiteral("--writable"), file}).exit_code, 0);
    const process_result longer = run_program(QStringLiteral(CLIPVANE_CHECK_PROGRAM), {QStringLiteral("--writable"), file},
                                              {}, {}, input("A title longer than the old one", "C"));
    EXPECT_EQ(longer.exit_code, 1);
    EXPECT_EQ(longer.err, QByteArray("its title and comment are also kept in an XMP packet too small to rewrite in place\n"));
    // One-letter values fit where the long title did not, so an XMP packet alone is no reason to
    // refuse.
    const process_result shorter = run_program(QStringLiteral(CLIPVANE_CHECK_PROGRAM),
                                               {QStringLiteral("--writable"), file}, {}, {}, input("T", "C"));
    EXPECT_EQ(shorter.exit_code, 0) << shorter.err.toStdString();
    // No values are given here either: a live recording is refused for its kind, before any
    // question of room.
    EXPECT_EQ(run_program(QStringLiteral(CLIPVANE_CHECK_PROGRAM),
                          {QStringLiteral("--writable"), fixture("write/places/live.mkv")}).err,
              QByteArray("it is a live recording whose clusters have no sizes; it cannot be written without remuxing\n"));
}

TEST(MediaCheck, PathsStartingWithADashAreFiles)
{
    QTemporaryDir dir;
    // The names matter only when used relative to this directory, since an absolute path would
    // start with a slash; hence dir.path() as the working directory below.
    ASSERT_TRUE(QFile::copy(fixture("write/old_tags.mp4"), dir.filePath(QStringLiteral("-a.mp4"))));
    ASSERT_TRUE(QFile::copy(fixture("write/old_tags.mp4"), dir.filePath(QStringLiteral("--writable"))));
    // The second path is spelled like an option, and must still be taken as the copy because of
    // its position.
    EXPECT_EQ(run_check({QStringLiteral("--compare"), QStringLiteral("./-a.mp4"), QStringLiteral("--writable")},
                        dir.path()).exit_code, 0);
    EXPECT_EQ(run_check({QStringLiteral("--writable"), QStringLiteral("-a.mp4")}, dir.path()).exit_code, 0);
}

// The test process starts the check, so its own pid is the right parent. Its parent's pid belongs
// to a different process, which shows that the check compares the number with its real parent.
TEST(MediaCheck, RunsOnlyForItsParent)
{
    const QString file = fixture("write/old_tags.mp4");
    EXPECT_EQ(run_check({QStringLiteral("--parent"), QString::number(::getpid()), QStringLiteral("--compare"), file, file})
                  .exit_code, 0);
    const process_result orphan = run_check({QStringLiteral("--parent"), QString::number(::getppid()),
                                             QStringLiteral("--compare"), file, file});
    EXPECT_EQ(orphan.exit_code, 1);
    EXPECT_EQ(orphan.err, QByteArray("the media check's caller is gone\n"));
}

// Exit code 2 keeps a wrong call apart from 1, the code for a file that is refused. The rows cover
// missing and surplus paths, an unknown mode, a pid with trailing letters, and --parent placed
// after the mode instead of before it.
TEST(MediaCheck, UsageErrorsExitTwo)
{
    const QString f = fixture("write/old_tags.mp4");
    const QList<QStringList> usages = {
        {},
        {QStringLiteral("--compare"), f},
        {QStringLiteral("--compare"), f, f, f},
        {QStringLiteral("--writable")},
        {QStringLiteral("--check"), f},
        {QStringLiteral("--parent"), QStringLiteral("12x"), QStringLiteral("--writable"), f},
        {QStringLiteral("--writable"), f, QStringLiteral("--parent"), QStringLiteral("1")},
    };
    for (const QStringList &arguments : usages) {
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        const process_result r = run_check(arguments);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_TRUE(r.err.startsWith("usage: clipvane-check")) << r.err.toStdString();
    }
}

// The box walk on hostile bytes: sizes and counts that lie.
std::string box(const char *type, const std::string &payload)
{
    std::string out(4, '\0');
    // The size field counts its own 8-byte header: box("ftyp", "isom") is 12 bytes long and starts
    // with 00 00 00 0C. `type` must be exactly four characters for this to hold.
    const std::size_t size = payload.size() + 8;
    for (int i = 0; i < 4; ++i)
        out[std::size_t(i)] = char((size >> (8 * (3 - i))) & 0xFF);
    return out + type + payload;
}

std::string word(std::uint32_t value)
{
    // The braces build the string from four characters, so zero bytes are kept: word(200) is 00 00
    // 00 C8.
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// Nests the table at moov/trak/mdia/minf/stbl, so that the walk has to descend through honest
// boxes to reach the one that lies.
std::string movie_with_table(const std::string &table)
{
    return box("ftyp", "isom") + box("moov", box("trak", box("mdia", box("minf", box("stbl", table)))));
}

// The three outcomes are kept apart because they differ in kind: a layout was returned, nothing
// was returned, or std::runtime_error was thrown.
enum class walk_result { layout, not_mp4, refused };

// Only std::runtime_error counts as a refusal; any other exception leaves this function and fails
// the test.
walk_result walk(const std::string &bytes)
{
    try {
        return check::read_mp4_layout(check::memory_source(bytes)) ? walk_result::layout : walk_result::not_mp4;
    } catch (const std::runtime_error &) {
        return walk_result::refused;
    }
}

TEST(Mp4Structure, HostileBytesAreRefusedNotTrusted)
{
    // A 32-bit size of 1 says that a 64-bit size follows the type. Here it is 0xFFFFFFFFFFFFFFF0,
    // 16 short of 2^64, in a file of only 16 bytes.
    const std::string huge_box = word(1) + "moov" + std::string(7, '\xFF') + '\xF0';
    // The table cases give a count that their bytes cannot back: stco claims 0xFFFFFFFF entries
    // and holds one, and co64 claims one 8-byte entry but has 4 bytes for it. In the overrun case,
    // trak claims 200 bytes inside a moov of 16. Lies inside moov or mfra must be refused, whereas
    // bytes without a usable moov are simply not MP4. Four zero bytes at the end of moov are
    // accepted.
    const std::pair<const char *, std::pair<std::string, walk_result>> cases[] = {
        {"empty", {"", walk_result::not_mp4}},
        {"matroska", {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01", walk_result::not_mp4}},
        {"no moov", {box("ftyp", "isom") + box("mdat", "xx"), walk_result::not_mp4}},
        {"64-bit size past the end", {huge_box, walk_result::not_mp4}},
        {"stco counting past its box", {movie_with_table(box("stco", word(0) + word(0xFFFFFFFF) + word(8))), walk_result::refused}},
        {"co64 cut inside an entry", {movie_with_table(box("co64", word(0) + word(1) + word(8))), walk_result::refused}},
        {"saio counting past its box", {movie_with_table(box("saio", word(0) + word(9) + word(8))), walk_result::refused}},
        {"child overrunning moov", {box("moov", word(200) + "trak"), walk_result::refused}},
        {"moov closed by four zero bytes", {box("moov", box("mvhd", "") + word(0)), walk_result::layout}},
        {"tfra counting past its box",
         {box("ftyp", "isom") + box("moov", "") + box("mfra", box("tfra", word(0) + word(1) + word(0) + word(0x7FFFFFFF))),
          walk_result::refused}},
    };
    for (const auto &[label, input] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(walk(input.first), input.second);
    }
}

} // namespace
} // namespace clipvane
