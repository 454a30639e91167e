// Writing titles and comments: real files, the real writer (TagLib,
// mkvpropedit), read back by the real library and by ffprobe.

#include "base/sandbox_status.h"
#include "base/unique_fd.h"
#include "base/video_names.h"
#include "fix/file_copy.h"
#include "fix/write_back.h"
#include "jobs/backups.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDateTime>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace clipvane {
namespace {

using namespace clipvane::testing;

// The data folder macro is joined to "/write/" while compiling, so it has to expand to a plain
// string literal. The name may carry a subfolder: "layouts/iphone.mov" becomes the data folder
// plus "/write/layouts/iphone.mov".
QString write_fixture(const QString &name)
{
    return QStringLiteral(CLIPVANE_TEST_DATA "/write/") + name;
}

// Only the writer program varies between tests. A path where no program exists is a valid
// argument: tests of early refusals pass one, so that a write which got as far as starting the
// writer would fail with another reason than the expected one.
write_settings settings_with(const char *writer)
{
    // Fields not set here keep their defaults, among them the backup switch, the exchange call and
    // the time budgets. Tests that need another value change it on the returned copy.
    write_settings settings;
    settings.reader_program = CLIPVANE_READER_PROGRAM;
    settings.writer_program = writer;
    settings.check_program = CLIPVANE_CHECK_PROGRAM;
    settings.launch_program = CLIPVANE_LAUNCH_PROGRAM;
    return settings;
}

// The two differ in the writer alone. The test writer takes orders written in square brackets in
// the title, such as "[hang while writing]" or "[wait for go]", which is how a test makes it
// misbehave at a chosen moment. With the real writer the same text would be an ordinary title.
write_settings real_settings() { return settings_with(CLIPVANE_WRITER_PROGRAM); }
write_settings test_settings() { return settings_with(CLIPVANE_TEST_WRITER_PROGRAM); }

// Copies a fixture into `folder`; returns the copy's path.
QString place(const QString &folder, const QString &fixture, const QString &as = {})
{
    // Without a name of its own the copy takes the fixture's. A fixture from a subfolder needs
    // one, because "layouts/gopro.mp4" would point into a folder that does not exist in the
    // target. A null C string passed through QString::fromLatin1 arrives here as an empty string
    // and so also means the fixture's name.
    const QString path = QDir(folder).filePath(as.isEmpty() ? fixture : as);
    // QFile::copy does not overwrite an existing file, so a test that places the same fixture
    // twice in one folder has to remove the first copy in between.
    QFile::copy(write_fixture(fixture), path);
    // These flags make mode 0640. It differs from the usual 0644 and 0600 for new files, so a
    // write that gave its result a default mode instead of the original's would show up in
    // RoundTrip, which expects exactly 0640.
    QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    return path;
}

// Scans and writes in one step: the identity is taken right before the write, so nothing the test
// did earlier counts as a change since the scan. Tests about such changes call write_tags
// themselves with an identity taken earlier.
write_result write(const QString &path, const tag_values &values, const write_settings &settings)
{
    const std::optional<file_identity> scanned = identify(bytes(path));
    // A file that cannot be examined becomes an ordinary unwritten result with a reason starting
    // "test:", so the caller's own check of the result fails and prints it.
    if (!scanned)
        return {false, QStringLiteral("test: cannot stat ") + path, {}};
    return write_tags(bytes(path), values, *scanned, settings);
}

// The checksum of every media packet, as ffmpeg copies them out.
QByteArray packets_md5(const QString &path)
{
    // Mapping input 0 takes every stream, and stream copy passes the packets on without decoding
    // them. The single checksum printed to standard output therefore depends on the packets' bytes
    // and not on a decoder, and two equal values mean the media came through a write unchanged.
    const process_result r = run_program(QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
         QStringLiteral("-map"), QStringLiteral("0"), QStringLiteral("-c"), QStringLiteral("copy"),
         QStringLiteral("-f"), QStringLiteral("md5"), QStringLiteral("-")});
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    return r.out.trimmed();
}

// What the scan reads from the one file in `folder`.
metadata_record scanned_record(const QString &folder)
{
    // Expects exactly one record. When called after a write, this also shows that the backup
    // beside the video is not taken for a second video. With no record at all an empty one is
    // returned, so the caller's comparisons fail instead of reading past the end.
    const scan_result scan = scan_folder(bytes(folder), reader_settings());
    EXPECT_EQ(scan.records.size(), 1u);
    return scan.records.empty() ? metadata_record{} : scan.records.front();
}

// What the scan reads from the file `name` in `folder`.
metadata_record scanned_record_of(const QString &folder, const QString &name)
{
    // For folders where more than one entry may be a video, or where the name itself matters. A
    // missing record is reported as a failure on the spot, and the empty record returned lets the
    // caller run on to its own checks.
    const scan_result scan = scan_folder(bytes(folder), reader_settings());
    for (const metadata_record &record : scan.records)
        if (record.filename == name)
            return record;
    ADD_FAILURE() << "no record of " << name.toStdString();
    return {};
}

// Without a slash, rfind returns npos, and npos + 1 wraps to 0, so the whole string is returned.
// "/a/b.mp4" gives "b.mp4" and "b.mp4" gives itself.
std::string name_of_path(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// The fixture and the label together form the test's name, so each pair may occur once in the
// table.
struct round_trip_case {
    const char *fixture;
    const char *label;
    QString title;
    QString comment;
};

// GoogleTest finds this function through the argument's namespace, so it must stay beside the
// type. Without it a failure would print the raw bytes of the struct; with it the message stays
// short even for the case that carries a megabyte of text.
void PrintTo(const round_trip_case &c, std::ostream *out)
{
    *out << c.fixture << ' ' << c.label;
}

class RoundTrip : public ::testing::TestWithParam<round_trip_case> {};

// Records everything about the file, writes it with the real writer, then compares four views: the
// media library's record, ffprobe's tags, the checksum of the packets, and the files in the folder
// with their modes and links.
TEST_P(RoundTrip, NewValuesReadBackAndNothingElseChanges)
{
    const round_trip_case &c = GetParam();
    QTemporaryDir dir;
    const QString path = place(dir.path(), QString::fromLatin1(c.fixture));
    const QByteArray original = read_file(path);
    const QByteArray packets_before = packets_md5(path);
    const QVariantMap tags_before = ffprobe_tags(path);
    // Taken before the write because the old title and comment are needed afterwards, to search
    // the new tags for them.
    const metadata_record old = scanned_record(dir.path());

    const write_result result = write(path, {c.title, c.comment}, real_settings());
    ASSERT_TRUE(result.written) << result.reason.toStdString();

    const metadata_record record = scanned_record(dir.path());
    // The library shows line breaks as " / " and drops trailing ones, so its answer is compared
    // with that form. For the title "Harbour\n" it shows "Harbour", while the file itself keeps
    // the line break, as the ffprobe comparison below requires.
    EXPECT_EQ(record.title, library_form(c.title));
    EXPECT_EQ(record.comment, library_form(c.comment));
    const QVariantMap tags = ffprobe_tags(path);
    EXPECT_EQ(tags.value(QStringLiteral("title")).toString(), c.title);
    EXPECT_EQ(tags.value(QStringLiteral("comment")).toString(), c.comment);
    // Every tag is searched and not just the title and the comment, since a container can hold the
    // same text under a second key that a writer might forget. Fixtures without old tags have no
    // old value, and the search is skipped for them.
    for (const std::optional<QString> &old_value : {old.title, old.comment}) {
        for (const QVariant &value : tags) {
            if (old_value) {
                EXPECT_NE(value.toString(), *old_value) << "an old value is left";
            }
        }
    }
    // Compared only where the fixture had the tag before the write. A writer that replaced the
    // whole tag block instead of two entries would lose these.
    for (const QString &kept : {QStringLiteral("artist"), QStringLiteral("encoder")}) {
        if (tags_before.contains(kept)) {
            EXPECT_EQ(tags.value(kept), tags_before.value(kept)) << kept.toStdString();
        }
    }
    // Longer tags ahead of the media push the media along, and the offsets stored in the file have
    // to follow. One that did not would make ffmpeg copy other bytes here and change the checksum.
    EXPECT_EQ(packets_md5(path), packets_before);

    // The folder had no backup yet, so the first one gets the name without a number. A wrong path
    // stops the test, because the following checks open the file it names.
    ASSERT_EQ(result.backup_path, bytes(path) + ".clipvane-orig");
    EXPECT_EQ(read_file(QString::fromStdString(result.backup_path)), original);
    EXPECT_EQ(QFile(path).permissions(), QFile(QString::fromStdString(result.backup_path)).permissions());
    struct stat info {};
    ASSERT_EQ(::stat(bytes(path).c_str(), &info), 0);
    // The mask leaves the nine permission bits and drops the file type. 0640 is the mode that
    // place() gave the original.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    // One link means that the video's name and the backup's name no longer share an inode. A count
    // of 2 would mean the backup is another name for the written file, and the original content
    // would be gone.
    EXPECT_EQ(info.st_nlink, 1u);
    // The video and its backup. A third entry would be a temporary copy that was not cleaned up,
    // and the message lists the names to show which.
    EXPECT_EQ(all_entries(dir.path()).size(), 2) << all_entries(dir.path()).join(QLatin1Char(' ')).toStdString();
}

// Seven fixtures with three value sets each give 21 cases, four more carry a value of a megabyte,
// and one has its tags far into the file: 26 in total.
std::vector<round_trip_case> round_trip_cases()
{
    std::vector<round_trip_case> cases;
    for (const char *fixture : {"no_tags.mp4", "old_tags.mp4", "faststart.mp4", "no_tags.mov",
                                "old_tags.mov", "no_tags.mkv", "old_tags.mkv"}) {
        cases.push_back({fixture, "plain", QStringLiteral("Harbour at dawn"), QStringLiteral("Take 2")});
        // The characters take two, three and four bytes in UTF-8, and the clapper board is a
        // surrogate pair in a QString, so a step that counts characters as bytes or cuts between
        // them fails here. The quotes, the comma and the line break would upset a tool that
        // receives the value through an unescaped list or file.
        cases.push_back({fixture, "unicode", QStringLiteral("Café 東京 🎬 \"quoted\", comma"),
                         QStringLiteral("first line\nsecond line ✅")});
        // As pasted from a spreadsheet cell.
        cases.push_back({fixture, "trailing_line_break", QStringLiteral("Harbour\n"),
                         QStringLiteral("first line\r\nsecond line\r\n")});
    }
    // A value exactly at the size limit, which is accepted. failure_cases() adds one character to
    // the same value and expects a refusal, so the two together fix the limit on both sides.
    for (const char *fixture : {"old_tags.mp4", "faststart.mp4", "old_tags.mov", "old_tags.mkv"})
        cases.push_back({fixture, "one_megabyte", QStringLiteral("Long"), long_value()});
    // Tags beyond 16 MiB, where the library finds them only through the
    // seek index at the start.
    cases.push_back({"far_tags.mkv", "plain", QStringLiteral("Harbour at dawn"), QStringLiteral("Take 2")});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Containers, RoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const ::testing::TestParamInfo<round_trip_case> &info) {
                             // GoogleTest allows only letters, digits and underscores in the name
                             // of a parameterised case, so the dot of the file name is replaced:
                             // "old_tags.mp4" with "plain" becomes "old_tags_mp4_plain".
                             QString name = QString::fromLatin1(info.param.fixture) + QLatin1Char('_')
                                 + QString::fromLatin1(info.param.label);
                             name.replace(QLatin1Char('.'), QLatin1Char('_'));
                             return name.toStdString();
                         });

// How cameras, phones and editors lay out their tags
// (tests/data/write/layouts/, see make_write_fixtures.sh): each is written
// with every other tag and stream as it was, or refused before the copy
// with the layout named.
struct layout_case {
    const char *fixture;
    const char *refusal; // nullptr: written
};

void PrintTo(const layout_case &c, std::ostream *out)
{
    *out << c.fixture;
}

// Everything ffprobe shows of a file but what a write changes by nature:
// its name, size, bit rate and the tags written.
QJsonObject probe_without_written_tags(const QString &path)
{
    // Returns the whole of ffprobe's answer as JSON with the expected differences taken out, so
    // that two answers can be compared with one equality and a field nobody thought of still
    // counts.
    const process_result r = run_program(QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_format"), QStringLiteral("-show_streams"),
         QStringLiteral("-of"), QStringLiteral("json"), path});
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    QJsonObject probe = QJsonDocument::fromJson(r.out).object();
    QJsonObject format = probe.value(QStringLiteral("format")).toObject();
    // The bit rate is worked out from the size and the duration, so it moves with the size even
    // when no media byte changes.
    for (const char *changes : {"filename", "size", "bit_rate"})
        format.remove(QLatin1String(changes));
    // toObject() returns a copy. Removing keys from it does not touch the probe, which is why the
    // tags go back into the format and the format back into the probe.
    QJsonObject tags = format.value(QStringLiteral("tags")).toObject();
    for (const char *written : {"title", "comment", "com.apple.quicktime.title", "com.apple.quicktime.comment"})
        tags.remove(QLatin1String(written));
    // Inserted even when empty. A file that had no tags before and has just the written ones now
    // thus ends up with an empty object both times, and the two probes compare equal.
    format.insert(QStringLiteral("tags"), tags);
    probe.insert(QStringLiteral("format"), format);
    return probe;
}

class Layout : public ::testing::TestWithParam<layout_case> {};

// Takes two ffprobe pictures of the file before the write, one with the written tags removed and
// one with all the tags, then checks after it that the new values are there and that the first
// picture has not changed.
TEST_P(Layout, IsWrittenWithEverythingElseKeptOrRefusedBeforeTheCopy)
{
    const layout_case &c = GetParam();
    QTemporaryDir dir;
    const QString name = QString::fromLatin1(c.fixture);
    // The copy gets the bare name, since the temporary folder has no "layouts" folder inside.
    const QString path = place(dir.path(), QStringLiteral("layouts/") + name, name);
    const QByteArray original = read_file(path);
    const QJsonObject probe_before = probe_without_written_tags(path);
    // Kept to learn which of the Apple title and comment keys this file had. Those are checked
    // after the write, and a file without them is not expected to gain them.
    const QVariantMap tags_before = ffprobe_tags(path);
    const QString title = QStringLiteral("Harbour at dawn ☕"), comment = QStringLiteral("Take 2\nwide");

    if (c.refusal) {
        // A writer that cannot start: the refusal must come before it.
        const write_result result = write(path, {title, comment}, settings_with("/nonexistent/clipvane-writer"));
        // A refusal has to leave no trace: the same bytes under the name and no other entry in the
        // folder, neither a backup nor a temporary copy.
        EXPECT_FALSE(result.written);
        EXPECT_EQ(result.reason, QString::fromUtf8(c.refusal));
        EXPECT_EQ(read_file(path), original);
        EXPECT_EQ(all_entries(dir.path()), QStringList{name});
        return;
    }
    const write_result result = write(path, {title, comment}, real_settings());
    ASSERT_TRUE(result.written) << result.reason.toStdString();
    const metadata_record record = scanned_record_of(dir.path(), name);
    // The title has no line break and is compared as it stands. The comment has one, so the
    // library shows "Take 2 / wide" while ffprobe further down returns the text with its line
    // break.
    EXPECT_EQ(record.title, title);
    EXPECT_EQ(record.comment, library_form(comment));
    const QVariantMap tags = ffprobe_tags(path);
    EXPECT_EQ(tags.value(QStringLiteral("title")).toString(), title);
    EXPECT_EQ(tags.value(QStringLiteral("comment")).toString(), comment);
    // The file's own title and comment keys say the same.
    for (const char *key : {"com.apple.quicktime.title", "com.apple.quicktime.comment"}) {
        // The expected value is chosen by the end of the key: one ending in "title" must hold the
        // new title, the other the new comment. Had the writer updated just the standard entries,
        // a player that prefers these keys would go on showing the old text.
        if (tags_before.contains(QLatin1String(key))) {
            EXPECT_EQ(tags.value(QLatin1String(key)).toString(), QString::fromLatin1(key).endsWith(QLatin1String("title")) ? title : comment) << key;
        }
    }
    // One comparison covers the streams, their tags, the duration and the remaining tags of the
    // file. On a mismatch the message prints the answer after the write in full.
    EXPECT_EQ(probe_without_written_tags(path), probe_before)
        << QJsonDocument(probe_without_written_tags(path)).toJson().toStdString();
    EXPECT_EQ(read_file(QString::fromStdString(result.backup_path)), original);
}

INSTANTIATE_TEST_SUITE_P(
    WhereFilesKeepTheirTags, Layout,
    ::testing::Values(layout_case{"iphone.mov", nullptr}, layout_case{"iphone_title.mov", nullptr},
                      layout_case{"android.mp4", nullptr}, layout_case{"gopro.mp4", nullptr},
                      layout_case{"camera.mov", nullptr}, layout_case{"finalcut.mov", nullptr},
                      layout_case{"finalcut_padded.mov", nullptr},
                      layout_case{"keys_and_items.mp4", nullptr}),
    [](const ::testing::TestParamInfo<layout_case> &info) {
        QString name = QString::fromLatin1(info.param.fixture);
        name.replace(QLatin1Char('.'), QLatin1Char('_'));
        return name.toStdString();
    });

// Every other place a title and a comment live in (tests/data/write/
// places/, see make_write_fixtures.sh), each holding a value of its own:
// each file is written, then read back as players read it, by the media
// library, by FFmpeg and, where it is installed, by exiftool, with no old
// value left anywhere; or refused before the copy with the reason.
struct place_case {
    // The default values let a row name just its fixture when the file is expected to be written
    // and exiftool to find both values. A row that sets the last field has to pass nullptr for the
    // refusal before it.
    const char *fixture;
    const char *refusal = nullptr; // nullptr: written
    // The tags are past the clusters (mkvmerge puts them there; a longer
    // value moves ffmpeg's there), where exiftool does not look.
    bool exiftool_finds_comment = true;
};

void PrintTo(const place_case &c, std::ostream *out)
{
    *out << c.fixture;
}

// Everything exiftool reads of a file, as "Group:Tag" -> value.
std::optional<QVariantMap> exiftool_tags(const QString &path)
{
    // No value means that exiftool is not installed, which the caller treats differently from an
    // empty answer. It is an extra witness and not a requirement for running the tests.
    if (QStandardPaths::findExecutable(QStringLiteral("exiftool")).isEmpty())
        return std::nullopt;
    // By default exiftool hides a tag that occurs twice. The -a option keeps duplicates, and -G1
    // puts the group before each name, so that a title stored in two places arrives under two keys
    // instead of one replacing the other in the JSON object.
    const process_result r = run_program(QStringLiteral("exiftool"),
        {QStringLiteral("-j"), QStringLiteral("-a"), QStringLiteral("-G1"), QStringLiteral("-charset"),
         QStringLiteral("UTF8"), path});
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    // The JSON output is an array with one object per file. One file was asked for, so the first
    // element is the answer.
    return QJsonDocument::fromJson(r.out).array().at(0).toObject().toVariantMap();
}

// The values the fixtures hold before a write: none may be left after one.
const QStringList old_values = {QStringLiteral("Orig T"), QStringLiteral("Orig C"), QStringLiteral("Moov T"),
                                QStringLiteral("Moov C"), QStringLiteral("Tags T"), QStringLiteral("Tags C"),
                                QStringLiteral("Info T"), QStringLiteral("Old title"), QStringLiteral("Old comment")};

// Searches for the old text inside each value instead of comparing whole values, so a leftover
// embedded in a longer text is found too. The message names the reader, the key and the value,
// which tells which place the writer missed.
void expect_no_old_value(const QVariantMap &tags, const char *reader)
{
    for (auto it = tags.cbegin(); it != tags.cend(); ++it) {
        for (const QString &old : old_values)
            EXPECT_FALSE(it.value().toString().contains(old))
                << reader << " still shows " << it.key().toStdString() << " = " << it.value().toString().toStdString();
    }
}

class Place : public ::testing::TestWithParam<place_case> {};

// Each fixture keeps titles and comments in its own places. After one write the media library,
// ffprobe and exiftool must agree on the new values, and neither ffprobe nor exiftool may find an
// old one under any key.
TEST_P(Place, IsWrittenSoThatEveryReaderShowsTheNewValuesOrRefusedBeforeTheCopy)
{
    const place_case &c = GetParam();
    QTemporaryDir dir;
    const QString fixture = QString::fromLatin1(c.fixture);
    // The part after the last slash: "places/xmp.mp4" gives "xmp.mp4".
    const QString name = fixture.section(QLatin1Char('/'), -1);
    const QString path = place(dir.path(), fixture, name);
    const QByteArray original = read_file(path);
    // The comment is longer than any a fixture has, so that it needs room.
    const QString title = QStringLiteral("Harbour at dawn ☕"),
                  comment = QStringLiteral("Take 2 of the harbour, wide, at first light & <calm>");

    if (c.refusal) {
        // A writer that cannot start: the refusal must come before it.
        const write_result result = write(path, {title, comment}, settings_with("/nonexistent/clipvane-writer"));
        EXPECT_FALSE(result.written);
        EXPECT_EQ(result.reason, QString::fromUtf8(c.refusal));
        EXPECT_EQ(read_file(path), original);
        EXPECT_EQ(all_entries(dir.path()), QStringList{name});
        return;
    }
    // The checks that follow would mean little for an unwritten file, so a failure here ends the
    // test and prints the writer's reason.
    const write_result result = write(path, {title, comment}, real_settings());
    ASSERT_TRUE(result.written) << result.reason.toStdString();
    EXPECT_EQ(read_file(QString::fromStdString(result.backup_path)), original);

    const metadata_record record = scanned_record_of(dir.path(), name);
    EXPECT_EQ(record.title, title);
    EXPECT_EQ(record.comment, comment);
    const QVariantMap tags = ffprobe_tags(path);
    EXPECT_EQ(tags.value(QStringLiteral("title")).toString(), title);
    EXPECT_EQ(tags.value(QStringLiteral("comment")).toString(), comment);
    expect_no_old_value(tags, "ffprobe");

    const std::optional<QVariantMap> exif = exiftool_tags(path);
    // Returns instead of skipping: the library's and ffprobe's checks above have already run, and
    // their result should count as a pass.
    if (!exif) {
        std::cout << "exiftool is not installed: not read back by it\n";
        return;
    }
    expect_no_old_value(*exif, "exiftool");
    bool title_found = false, comment_found = false;
    for (auto it = exif->cbegin(); it != exif->cend(); ++it) {
        // Keys look like "Group:Tag". The group is dropped because the same tag may come from
        // several groups, and each occurrence has to hold the new value.
        const QString tag = it.key().section(QLatin1Char(':'), -1);
        if (tag == QLatin1String("Title")) {
            title_found = true;
            EXPECT_EQ(it.value().toString(), title) << it.key().toStdString();
        } else if (tag == QLatin1String("Comment") || tag == QLatin1String("Description")) {
            // Some places keep the comment as a description, which exiftool lists under that name,
            // so either tag counts as the comment and has to hold the new text.
            comment_found = true;
            EXPECT_EQ(it.value().toString(), comment) << it.key().toStdString();
        }
    }
    // The title is required of every written fixture, even the MKV files whose tags exiftool does
    // not reach: Matroska also has a title field of its own outside the tags.
    EXPECT_TRUE(title_found);
    // Compared in both directions. If exiftool did find the comment of a file marked as out of its
    // reach, the test would fail as well, which keeps the table true.
    EXPECT_EQ(comment_found, c.exiftool_finds_comment);
}

// Two rows expect a refusal and give its full text. In the other rows the file must be written,
// and for two MKV files exiftool is expected to miss the comment.
INSTANTIATE_TEST_SUITE_P(
    EveryPlaceATitleLives, Place,
    ::testing::Values(place_case{"places/moov_meta.mp4"}, place_case{"places/both_metas.mp4"},
                      place_case{"places/xmp.mp4"},
                      place_case{"places/xmp_no_padding.mp4",
                                 "its title and comment are also kept in an XMP packet too small to rewrite in place"},
                      place_case{"layouts/keys_and_items.mp4"}, place_case{"places/title_tag.mkv", nullptr, false},
                      place_case{"places/no_room.mkv", nullptr, false},
                      place_case{"places/live.mkv", "it is a live recording whose clusters have no sizes; it cannot "
                                                    "be written without remuxing"}),
    [](const ::testing::TestParamInfo<place_case> &info) {
        QString name = QString::fromLatin1(info.param.fixture).section(QLatin1Char('/'), -1);
        name.replace(QLatin1Char('.'), QLatin1Char('_'));
        return name.toStdString();
    });

// A file or folder marked immutable or append-only cannot be replaced:
// refused at once, before the copy, the writer and both checks.
TEST(WriteTags, WhatCannotBeReplacedIsRefusedBeforeTheCopy)
{
    // The attribute is the argument for chattr, and the flag says whether the video or its folder
    // gets the mark. The four rows cover both marks on both targets, because each combination
    // blocks a different step and has a reason of its own.
    struct mark_case {
        const char *attribute;
        bool folder;
        const char *reason;
    };
    const mark_case cases[] = {
        {"+i", false, "it is marked immutable (chattr +i): it cannot be replaced"},
        {"+a", false, "it is marked append-only (chattr +a): it cannot be replaced"},
        {"+i", true, "its folder is marked immutable (chattr +i): nothing can be added to it or renamed in it"},
        {"+a", true, "its folder is marked append-only (chattr +a): nothing in it can be renamed"},
    };
    for (const mark_case &c : cases) {
        SCOPED_TRACE(std::string(c.attribute) + (c.folder ? " on the folder" : " on the file"));
        QTemporaryDir dir;
        const QString path = place(dir.path(), QStringLiteral("old_tags.mp4"));
        const QString marked = c.folder ? dir.path() : path;
        const process_result set = run_program(QStringLiteral("chattr"), {QString::fromLatin1(c.attribute), marked});
        // Setting these marks takes privileges and a file system that stores them. Skipping ends
        // the whole test, so the remaining rows are not tried once one mark cannot be set.
        if (set.exit_code != 0)
            GTEST_SKIP() << "cannot mark a file with chattr here (needs root and a file system that keeps the marks): "
                         << set.err.toStdString();
        const write_result result =
            write(path, {QStringLiteral("Harbour"), QStringLiteral("Take 2")}, settings_with("/nonexistent/clipvane-writer"));
        // The mark is removed before the first expectation about the result: "+i" turns into "-i".
        // While it stands, neither the file nor its folder can be deleted, and the temporary
        // folder could not clean up after a failed check.
        QString unmark = QString::fromLatin1(c.attribute);
        unmark[0] = QLatin1Char('-');
        ASSERT_EQ(run_program(QStringLiteral("chattr"), {unmark, marked}).exit_code, 0);
        EXPECT_FALSE(result.written);
        EXPECT_EQ(result.reason, QString::fromLatin1(c.reason));
        // Compared with the fixture in the data folder, as the placed copy was never read before
        // the write.
        EXPECT_EQ(read_file(path), read_file(write_fixture(QStringLiteral("old_tags.mp4"))));
        EXPECT_EQ(all_entries(dir.path()), QStringList{QStringLiteral("old_tags.mp4")});
    }
}

// An absent value and an empty one are different things: std::nullopt asks the writer to leave
// that field alone, so the old comment must survive a write of the title.
TEST(WriteTags, AnAbsentValueLeavesTheFilesOwnAndBackupsGetTheNextFreeName)
{
    QTemporaryDir dir;
    const QString path = place(dir.path(), QStringLiteral("old_tags.mkv"));
    // An empty file takes the first backup name. The write has to move on to the next number, and
    // the size of 0 checked afterwards shows that it did not overwrite what was there.
    QFile(path + QStringLiteral(".clipvane-orig")).open(QIODevice::WriteOnly);
    const write_result result = write(path, {QStringLiteral("Only the title"), std::nullopt}, real_settings());
    ASSERT_TRUE(result.written) << result.reason.toStdString();
    EXPECT_EQ(result.backup_path, bytes(path) + ".clipvane-orig-2");
    EXPECT_EQ(QFile(path + QStringLiteral(".clipvane-orig")).size(), 0);
    const metadata_record record = scanned_record(dir.path());
    EXPECT_EQ(record.title, QStringLiteral("Only the title"));
    EXPECT_EQ(record.comment, QStringLiteral("Old comment"));
    EXPECT_EQ(ffprobe_tags(path).value(QStringLiteral("artist")), QStringLiteral("Kept artist"));
    // Asks for a tag of a track, not of the file. An MKV keeps both kinds in the same tag element,
    // so a writer that replaced the element as a whole would drop this one.
    const process_result track = run_program(QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
         QStringLiteral("stream_tags=handler_name"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), path});
    EXPECT_TRUE(track.out.contains("Kept track tag")) << track.out.toStdString();
}

TEST(WriteTags, WithoutBackupOnlyTheWrittenFileRemains)
{
    QTemporaryDir dir;
    const QString path = place(dir.path(), QStringLiteral("old_tags.mp4"));
    write_settings settings = real_settings();
    settings.keep_backup = false;
    const write_result result = write(path, {QStringLiteral("T"), QStringLiteral("C")}, settings);
    ASSERT_TRUE(result.written) << result.reason.toStdString();
    // Without a backup the path is empty, which is how a caller tells that there is nothing to
    // restore from.
    EXPECT_TRUE(result.backup_path.empty());
    EXPECT_EQ(all_entries(dir.path()), QStringList{QStringLiteral("old_tags.mp4")});
}

TEST(WriteTags, TheWrittenFileKeepsItsExtendedAttributes)
{
    QTemporaryDir dir;
    const QString path = place(dir.path(), QStringLiteral("old_tags.mov"));
    // The name starts with "user." because an ordinary process may set attributes in that
    // namespace on its own files.
    const std::string name = "user.clipvane.test";
    // Four bytes are stored, without the terminating zero. The read further down expects the same
    // length and builds its string from exactly four bytes.
    if (::setxattr(bytes(path).c_str(), name.c_str(), "kept", 4, 0) != 0)
        GTEST_SKIP() << "this file system keeps no user attributes";
    // The written file is a new inode put in place of the old one, so extended attributes survive
    // only if the write copies them over.
    const write_result result = write(path, {QStringLiteral("T"), std::nullopt}, real_settings());
    ASSERT_TRUE(result.written) << result.reason.toStdString();
    char value[16] = {};
    ASSERT_EQ(::getxattr(bytes(path).c_str(), name.c_str(), value, sizeof value), 4);
    EXPECT_EQ(std::string(value, 4), "kept");
}

TEST(WriteTags, AWriterThatHangsIsKilledAndCostsOnlyThatFile)
{
    QTemporaryDir dir;
    const QString path = place(dir.path(), QStringLiteral("old_tags.mp4"));
    const QByteArray before = read_file(path);
    // Only the writer's budget is short: the healthy programs keep theirs.
    write_settings settings = test_settings();
    // The reason is built from the budget that ran out, so one second here has to appear as "1 s"
    // in the message below.
    settings.writer_timeout = std::chrono::seconds(1);
    const write_result result = write(path, {QStringLiteral("[hang while writing]"), std::nullopt}, settings);
    EXPECT_EQ(result.reason, QStringLiteral("the writer did not finish within 1 s"));
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(all_entries(dir.path()), QStringList{QStringLiteral("old_tags.mp4")});
    // The write must have waited for the writer it killed: a child still listed under this process
    // would pile up when many files are written in one run.
    EXPECT_TRUE(children_of(int(::getpid())).empty());
}

TEST(WriteTags, MkvWriterWorksWhateverTheUsersLocaleAndPath)
{
    // A locale that is not installed makes mkvtoolnix stop unless the
    // writer gives it one of its own; a window started from a desktop
    // menu or the Finder may have a short PATH, or none.
    struct restore {
        // An optional keeps a variable that was not set apart from one that was set to nothing, so
        // the destructor can put back either state. Being a destructor, it also runs when an
        // assertion leaves the test early, and later tests find the environment as it was.
        std::optional<std::string> lang, lc_all, path;
        ~restore()
        {
            lang ? ::setenv("LANG", lang->c_str(), 1) : ::unsetenv("LANG");
            lc_all ? ::setenv("LC_ALL", lc_all->c_str(), 1) : ::unsetenv("LC_ALL");
            path ? ::setenv("PATH", path->c_str(), 1) : ::unsetenv("PATH");
        }
    } saved;
    // The values are copied into strings before the loop changes anything, since the pointer
    // getenv returns may be invalid after a setenv for the same name.
    if (const char *v = ::getenv("LANG"))
        saved.lang = v;
    if (const char *v = ::getenv("LC_ALL"))
        saved.lc_all = v;
    if (const char *v = ::getenv("PATH"))
        saved.path = v;
    // Each row breaks one thing. The first sets an unknown locale and keeps the user's PATH; the
    // other two use the plain "C" locale and take the tools out of reach, once with no PATH and
    // once with a PATH that lists a missing folder and a relative one.
    const struct {
        const char *what;
        const char *locale;
        const char *path; // nullptr: unset
    } cases[] = {
        {"a locale that is not installed", "xx_XX.UTF-8", saved.path ? saved.path->c_str() : nullptr},
        {"no PATH", "C", nullptr},
        {"a PATH without the tools", "C", "/nonexistent:relative/bin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("LANG", c.locale, 1);
        ::setenv("LC_ALL", c.locale, 1);
        // An unset PATH and an empty one are different states, so a null pointer removes the
        // variable instead of setting it to an empty text.
        c.path ? ::setenv("PATH", c.path, 1) : ::unsetenv("PATH");
        QTemporaryDir dir;
        const QString path = place(dir.path(), QStringLiteral("old_tags.mkv"));
        // The umlauts matter: under the "C" locale a tool that takes its encoding from the
        // environment could not pass them on.
        const write_result result =
            write(path, {QStringLiteral("Ä title"), QStringLiteral("Ö comment")}, real_settings());
        EXPECT_TRUE(result.written) << result.reason.toStdString();
    }
}

TEST(WriteTags, APathStartingWithADashIsNeverTakenForAnOption)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("-clips")));
    // Both the folder and the files in it start with a dash, so a program that is given the path,
    // or just the file's name, meets the dash either way.
    const QString folder = dir.filePath(QStringLiteral("-clips"));
    place(folder, QStringLiteral("old_tags.mkv"), QStringLiteral("-x.mkv"));
    place(folder, QStringLiteral("old_tags.mp4"), QStringLiteral("-y.mp4"));
    // An absolute path starts with a slash and would hide the problem. The current folder is
    // therefore changed so that the path handed to write_tags really begins with "-", and it is
    // put back before the results are scanned.
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    for (const char *relative : {"-clips/-x.mkv", "-clips/-y.mp4"}) {
        SCOPED_TRACE(relative);
        // Taken through the same relative path that is then written, so the identity and the write
        // look the file up in the same way.
        const std::optional<file_identity> scanned = identify(relative);
        ASSERT_TRUE(scanned);
        const write_result result =
            write_tags(relative, {QStringLiteral("Dash title"), QStringLiteral("Dash comment")}, *scanned, real_settings());
        // Not an assertion that ends the test, so that a failed write still lets the loop finish
        // and the current folder be put back.
        EXPECT_TRUE(result.written) << result.reason.toStdString();
    }
    QDir::setCurrent(saved);
    const scan_result scan = scan_folder(bytes(folder), reader_settings());
    // Two videos, though the folder now also holds their two backups, which the scan does not
    // count.
    ASSERT_EQ(scan.records.size(), 2u);
    for (const metadata_record &record : scan.records)
        EXPECT_EQ(record.title, QStringLiteral("Dash title")) << record.filename.toStdString();
}

TEST(WriteTags, LeftOversOfAKilledWriteAreRemovedAndNeverLookLikeVideos)
{
    QTemporaryDir dir;
    const QString path = place(dir.path(), QStringLiteral("old_tags.mp4"));
    // The temporary name is the video's own with a dot in front and a suffix after the extension.
    // The dot hides it, and the suffix keeps it from ending in ".mp4", so a scan that runs while a
    // copy exists does not list it.
    const QString left_over = QString::fromStdString(temporary_path(bytes(path)));
    EXPECT_EQ(left_over, dir.filePath(QStringLiteral(".old_tags.mp4.clipvane-tmp")));
    EXPECT_FALSE(is_video_name(bytes(left_over)));
    EXPECT_FALSE(is_video_name(bytes(path + QStringLiteral(".clipvane-orig"))));
    // A backup that had to be a copy, cut short by a kill, is no backup.
    const QString part_of_a_backup = QString::fromStdString(backup_temporary_path(bytes(path)));
    // If an unfinished backup ended like a finished one, a restore could put a truncated file in
    // the video's place.
    EXPECT_FALSE(part_of_a_backup.endsWith(QStringLiteral(".clipvane-orig")));
    // Empty files are enough here, because the sweep goes by the names. Each QFile is a temporary
    // that is closed at the end of its statement, so no handle is left open when the sweep runs.
    QFile(left_over).open(QIODevice::WriteOnly);
    QFile(part_of_a_backup).open(QIODevice::WriteOnly);
    remove_leftovers(bytes(dir.path()));
    EXPECT_FALSE(QFile::exists(left_over));
    EXPECT_FALSE(QFile::exists(part_of_a_backup));
    EXPECT_TRUE(QFile::exists(path));
}

TEST(WriteTags, TwoWritesOfOneFileAtOnceNeverTouchEachOthersCopy)
{
    // The window and a script may write in one folder at the same time.
    QTemporaryDir dir;
    const QString path = place(dir.path(), QStringLiteral("old_tags.mkv"));
    const QByteArray original = read_file(path);
    const QString copy = QString::fromStdString(temporary_path(bytes(path)));
    // One identity serves all three writes. It still fits for the third because the cancelled
    // first write and the refused second one leave the file as it was.
    const file_identity scanned = *identify(bytes(path));

    // The first stays at work (the test writer hangs on this title) until
    // it is cancelled.
    cancel_token cancel_first;
    // Filled in by the thread and read here only after join(), so it needs no lock. The token and
    // the result are declared before the thread because it uses both by reference.
    write_result first;
    std::thread first_write([&] {
        first = write_tags(bytes(path), {QStringLiteral("[hang while writing]"), std::nullopt}, scanned,
                           test_settings(), &cancel_first);
    });
    // The size tells when the copy is complete. A file that does not exist has size 0, and a new
    // QFileInfo is made in each round since one object may remember its first answer. The minute
    // only bounds the wait when no copy ever appears.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // A full copy: the first write has locked it and handed it to the writer.
    while (QFileInfo(copy).size() != original.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(QFileInfo(copy).size(), original.size());

    // The same sweep that removes the leftovers of a killed write in other tests must pass over
    // this copy, as the write that made it is still running.
    remove_leftovers(bytes(dir.path()));
    EXPECT_TRUE(QFile::exists(copy)) << "a live write's copy is no left-over";
    // The second write would use the same temporary name. It has to give up before it opens or
    // removes that file, or the first writer would lose the copy it is working on.
    const write_result second = write_tags(bytes(path), {QStringLiteral("Second"), std::nullopt}, scanned, real_settings());
    EXPECT_FALSE(second.written);
    EXPECT_EQ(second.reason, QStringLiteral("another write of it is in progress"));
    EXPECT_TRUE(QFile::exists(copy));

    // The order matters: the cancel releases the hanging writer, the join waits until the write
    // has cleaned up, and only then are its result and the folder looked at.
    cancel_first.cancel();
    first_write.join();
    EXPECT_FALSE(first.written);
    EXPECT_EQ(first.reason, QStringLiteral("cancelled"));
    EXPECT_EQ(read_file(path), original);
    // Neither the temporary copy nor a backup is left after a cancelled write.
    EXPECT_EQ(all_entries(dir.path()), QStringList{QStringLiteral("old_tags.mkv")});

    // Once it has ended, the file can be written again.
    EXPECT_TRUE(write_tags(bytes(path), {QStringLiteral("Third"), std::nullopt}, scanned, real_settings()).written);
}

TEST(WriteTags, AWriteStartedWhileAnotherWaitsToSwapTouchesNothingOfIt)
{
    // The first write waits between keeping its backup and putting its
    // copy in place (the exchange), while other things happen in the
    // folder; the second write's look comes after the first's backup link,
    // so that the file looks as it did then.
    const struct {
        // Each row is something that happens at the most delicate moment. The callback gets the
        // video's path, and the flag and the reason describe how the first write, not the
        // callback's, has to end.
        const char *what;
        std::function<void(const QString &path)> meanwhile;
        bool written; // the first write
        const char *reason;
    } cases[] = {
        {"a second write of the file",
         [](const QString &path) {
             // Calls the helper, so its identity is taken now, after the first write linked its
             // backup. That rules out a refusal because the file changed; what remains to stop it
             // is the first write still being at work.
             const write_result second = write(path, {QStringLiteral("Second"), std::nullopt}, real_settings());
             EXPECT_FALSE(second.written);
             EXPECT_EQ(second.reason, QStringLiteral("another write of it is in progress"));
         },
         true, ""},
        {"a sweep of the folder",
         [](const QString &path) { EXPECT_EQ(remove_leftovers(bytes(QFileInfo(path).path())), std::vector<QString>{}); },
         true, ""},
        {"its backup removed",
         [](const QString &path) { ASSERT_TRUE(QFile::remove(path + QStringLiteral(".clipvane-orig"))); }, false,
         "its backup "},
        {"its backup replaced by another file",
         [](const QString &path) {
             // The name exists again but holds another file. A check that looked just for the name
             // would be satisfied, and the original would be lost as soon as the copy took its
             // place.
             ASSERT_TRUE(QFile::remove(path + QStringLiteral(".clipvane-orig")));
             write_file(path + QStringLiteral(".clipvane-orig"), "another file");
         },
         false, "its backup "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString path = place(dir.path(), QStringLiteral("old_tags.mp4"));
        const QByteArray original = read_file(path);
        write_settings settings = real_settings();
        // The callback must run once. When the first write finds its backup missing or replaced,
        // it may call the exchange again to swap the original back, and a second run of the
        // callback would then disturb that.
        bool waited = false;
        settings.exchange = [&](int folder, const std::string &a, const std::string &b) {
            // The first call swaps the copy in; a second, if any, back.
            if (!waited) {
                waited = true;
                // Shows the order that a crash depends on: the backup already exists before the
                // names are swapped, so at no moment is the original without a name.
                EXPECT_TRUE(QFileInfo::exists(path + QStringLiteral(".clipvane-orig")));
                c.meanwhile(path);
            }
            // Does what a real write would do. RENAME_EXCHANGE swaps the two names in one step,
            // relative to the open folder, so the video's name is present throughout.
            return ::renameat2(folder, a.c_str(), folder, b.c_str(), RENAME_EXCHANGE);
        };
        const write_result first = write(path, {QStringLiteral("First"), std::nullopt}, settings);
        EXPECT_EQ(first.written, c.written) << first.reason.toStdString();
        if (c.written) {
            ASSERT_TRUE(waited);
            // Its message is true: the backup it names holds the original.
            EXPECT_EQ(first.backup_path, bytes(path) + ".clipvane-orig");
            EXPECT_EQ(read_file(QString::fromStdString(first.backup_path)), original);
            EXPECT_EQ(scanned_record_of(dir.path(), QStringLiteral("old_tags.mp4")).title, QStringLiteral("First"));
        } else {
            // The text after "its backup " depends on what happened to it, so only the start is
            // compared. The original must be back under its name.
            EXPECT_TRUE(first.reason.startsWith(QLatin1String(c.reason))) << first.reason.toStdString();
            EXPECT_EQ(read_file(path), original);
        }
        // Whether a backup is present depends on the case, so it is taken off the list first. What
        // is left has to be the video alone, without a temporary copy.
        QStringList entries = all_entries(dir.path());
        entries.removeAll(QStringLiteral("old_tags.mp4.clipvane-orig"));
        EXPECT_EQ(entries, QStringList{QStringLiteral("old_tags.mp4")});
    }
}

// A refused or failed write: the original as it was, nothing beside it,
// and a reason that names what happened and the user's own file.
struct failure_case {
    // A row gives what to do to the file, which values to write and with which programs, and how
    // the reason begins. The label becomes the test's name.
    const char *label;
    const char *fixture;
    std::function<void(const QString &path)> prepare; // runs after the scan
    QString title;
    bool test_writer;
    const char *reason; // the start of the reason
    // Also the way to give orders to the test reader, which is handed a file and no title: a name
    // such as "hang-reader.mp4" tells it what to do wrong.
    const char *as = nullptr; // the name the fixture gets, when not its own
    bool test_reader = false;
    QString comment = QStringLiteral("Comment");
};

void PrintTo(const failure_case &c, std::ostream *out)
{
    *out << c.label;
}

class Failure : public ::testing::TestWithParam<failure_case> {};

// The order is what makes the cases work: place the file, take its identity, let the row change
// something, record the state, then write. Whatever the reason, the state recorded after the
// change has to be there again at the end.
TEST_P(Failure, LeavesTheOriginalUntouchedAndNothingBehind)
{
    const failure_case &c = GetParam();
    // The rows about the sandbox are recognised by the end of their reason. They need a working
    // system call filter, so they are skipped where the summary does not report one, instead of
    // failing on a machine that has none.
    if (QString::fromLatin1(c.reason).endsWith(QLatin1String("and was stopped"))) {
        const std::string in_force = sandbox::summary(CLIPVANE_READER_PROGRAM);
        if (in_force.find("seccomp: on") == std::string::npos)
            GTEST_SKIP() << "no seccomp filter here to stop it: " << in_force;
    }
    QTemporaryDir dir;
    const QString path = place(dir.path(), QString::fromLatin1(c.fixture), QString::fromLatin1(c.as));
    // Taken before the row's own change, so that an edit made by it counts as one made after the
    // scan.
    const std::optional<file_identity> scanned = identify(bytes(path));
    ASSERT_TRUE(scanned);
    if (c.prepare)
        c.prepare(path);
    // Listed after the change, because the change may add names of its own, such as the target of
    // a symbolic link or a second hard link. Those have to remain too.
    const QStringList entries = all_entries(dir.path());
    const QByteArray before = read_file(path);

    write_settings settings = c.test_writer ? test_settings() : real_settings();
    if (c.test_reader) {
        settings.reader_program = CLIPVANE_TEST_READER_PROGRAM;
        // Only the faulty reader runs out of time; the writer and the
        // media check, healthy, keep budgets no load exhausts.
        settings.reader_timeout = std::chrono::seconds(1);
    }
    const write_result result = write_tags(bytes(path), {c.title, c.comment}, *scanned, settings);
    EXPECT_FALSE(result.written);
    // Only the start is compared, as several reasons go on with details from a tool or a number.
    EXPECT_TRUE(result.reason.startsWith(QString::fromUtf8(c.reason))) << result.reason.toStdString();
    // The work is done on the temporary copy, so a message passed on from a tool could mention its
    // name. The user knows only their own file, and the reason has to speak of that one.
    EXPECT_FALSE(result.reason.contains(QStringLiteral("clipvane-tmp"))) << result.reason.toStdString();
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(all_entries(dir.path()), entries);
}

void append_byte(const QString &path)
{
    // One more byte changes the size, which is the plainest sign of a change. The object closes
    // the file when the function returns, so the byte has arrived before the write begins.
    QFile file(path);
    file.open(QIODevice::Append);
    file.write("x", 1);
}

// Another program's edit that keeps the size and sets the modification
// time back, as taggers with "keep the time stamp" do.
void rewrite_keeping_time(const QString &path)
{
    // The times are read before the edit, so that they can be put back after it.
    struct stat info {};
    ::stat(bytes(path).c_str(), &info);
    {
        // The inner block closes the file before the times are set. A write flushed later would
        // give the file a new modification time again.
        QFile file(path);
        file.open(QIODevice::ReadWrite);
        file.seek(file.size() - 1);
        char last = 0;
        file.getChar(&last);
        // Reading the byte moved the position past it, so it has to go back. Flipping the lowest
        // bit gives a different byte whatever it was, for example 0x61 becomes 0x60, and the size
        // stays the same.
        file.seek(file.size() - 1);
        file.putChar(char(last ^ 1));
    }
    // Access and modification time go back to their old values. The inode's change time still
    // moves, since no call can set it, and it is what gives such an edit away.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ::utimensat(AT_FDCWD, bytes(path).c_str(), times, 0);
}

// Rows with the flag for the test writer put its order in square brackets in the title, and rows
// with the flag for the test reader put it in the file's name. Signal 6 in the expected reasons is
// SIGABRT, from a program that aborts itself.
std::vector<failure_case> failure_cases()
{
    // One byte more than the value that RoundTrip writes successfully, so the first size over the
    // limit is refused.
    const QString over_1_mib = long_value() + QStringLiteral("!");
    return {
        {"read_only", "old_tags.mp4", [](const QString &p) { ::chmod(bytes(p).c_str(), 0444); },
         QStringLiteral("T"), false, "it is read-only"},
        {"changed_after_scan", "old_tags.mp4", append_byte, QStringLiteral("T"), false,
         "it changed since it was scanned"},
        {"rewritten_after_scan_with_the_time_set_back", "old_tags.mp4", rewrite_keeping_time, QStringLiteral("T"),
         false, "it changed since it was scanned"},
        {"symbolic_link", "old_tags.mp4",
         [](const QString &p) {
             // The real file moves aside and a link takes its name. Putting a written copy in
             // place would replace the link with a file and leave the real video unchanged, which
             // is why such a path is refused.
             QFile::rename(p, p + QStringLiteral(".target"));
             QFile::link(p + QStringLiteral(".target"), p);
         },
         QStringLiteral("T"), false, "it is a symbolic link"},
        {"hard_link", "old_tags.mkv", [](const QString &p) { ASSERT_EQ(::link(bytes(p).c_str(), (bytes(p) + ".other").c_str()), 0); },
         QStringLiteral("T"), false, "it has 1 other name (a hard link); writing would separate it from it"},
        {"title_over_1_mib", "old_tags.mp4", nullptr, over_1_mib, false, "the title is over 1 MiB"},
        {"comment_over_1_mib", "old_tags.mkv", nullptr, QStringLiteral("T"), false, "the comment is over 1 MiB",
         nullptr, false, over_1_mib},
        {"fragmented_mp4", "fragmented.mp4", nullptr, QStringLiteral("T"), false,
         "fragmented MP4 files are not written yet"},
        {"damaged_mp4", "damaged.mp4", nullptr, QStringLiteral("T"), false,
         "the writer failed: TagLib cannot read it"},
        {"damaged_mkv", "damaged.mkv", nullptr, QStringLiteral("T"), false,
         "the writer failed: mkvpropedit could not write it"},
        {"writer_killed", "old_tags.mp4", nullptr, QStringLiteral("[die while writing]"), true,
         "the writer stopped (signal 6)"},
        {"verification_mp4", "old_tags.mov", nullptr, QStringLiteral("T [change another field]"), true,
         "writing changed another field (General#0/Performer)"},
        // In MKV the library names the tag as the file does.
        {"verification_mkv", "old_tags.mkv", nullptr, QStringLiteral("T [change another field]"), true,
         "writing changed another field (General#0/ARTIST)"},
        // What the media library shows is the same; the media are not.
        {"chunk_offset_shifted", "faststart.mp4", nullptr, QStringLiteral("T [shift a chunk offset]"), true,
         "chunk 1 of track 1 points at other bytes in the written copy"},
        {"seeking_broken", "seekable.mkv", nullptr, QStringLiteral("T [break seeking]"), true, "seeking to "},
        // A reader that is killed or dies says so, not that the file is bad.
        {"reader_over_its_time", "old_tags.mp4", nullptr, QStringLiteral("T"), false,
         "the media library did not finish reading it within 1 s", "hang-reader.mp4", true},
        {"reader_crashed", "old_tags.mp4", nullptr, QStringLiteral("T"), false,
         "the media library stopped on it (signal 6)", "abort-reader.mp4", true},
        // What the sandbox stopped is named, in the writer (an MKV's, which
        // may run mkvtoolnix and nothing else) and in the reader.
        {"writer_stopped_by_the_sandbox", "old_tags.mkv", nullptr, QStringLiteral("T [escape run-shell]"), true,
         "the writer tried to execve and was stopped"},
        {"reader_stopped_by_the_sandbox", "old_tags.mp4", nullptr, QStringLiteral("T"), false,
         "the media library tried to execve on it and was stopped", "escape-run-shell.mp4", true},
    };
}

// The labels are used as test names without any conversion, so a new row needs a unique one made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Writes, Failure, ::testing::ValuesIn(failure_cases()),
                         [](const ::testing::TestParamInfo<failure_case> &info) { return std::string(info.param.label); });

TEST(WriteTags, ABackupNameLeftByAKilledWriteDoesNotBlockTheNext)
{
    // Killed between keeping the backup and putting the copy in place:
    // the backup is a second name of the unchanged file.
    QTemporaryDir dir;
    const QString path = place(dir.path(), QStringLiteral("old_tags.mp4"));
    const QByteArray original = read_file(path);
    // The second name makes the link count 2, which for any other name means a refusal, as the
    // "hard_link" case shows. A name from the backup series must not count as such.
    ASSERT_EQ(::link(bytes(path).c_str(), (bytes(path) + ".clipvane-orig").c_str()), 0);

    const write_result result = write(path, {QStringLiteral("New"), std::nullopt}, real_settings());
    ASSERT_TRUE(result.written) << result.reason.toStdString();
    // The name without a number is used again, not "-2", because the entry there was the file
    // itself and no earlier original.
    EXPECT_EQ(result.backup_path, bytes(path) + ".clipvane-orig");
    EXPECT_EQ(read_file(QString::fromStdString(result.backup_path)), original);
    EXPECT_EQ(all_entries(dir.path()).size(), 2);
}

TEST(WriteTags, ChangedAfterScanIsRefusedEvenWithTheSameSize)
{
    QTemporaryDir dir;
    const QString path = place(dir.path(), QStringLiteral("old_tags.mp4"));
    file_identity scanned = *identify(bytes(path));
    // One second less in nanoseconds, while the size still matches, so the time alone has to cause
    // the refusal.
    scanned.modified_ns -= 1000000000;
    const write_result result = write_tags(bytes(path), {QStringLiteral("T"), std::nullopt}, scanned, real_settings());
    EXPECT_EQ(result.reason, QStringLiteral("it changed since it was scanned"));
}

TEST(WriteTags, NameThatIsNotUtf8IsRefused)
{
    QTemporaryDir dir;
    // The byte 0xFF does not occur in UTF-8. The path is built from bytes and written with a
    // standard stream, because a QString cannot carry the name unchanged. The space after the
    // escape also ends it: a letter from a to f there would be read as another hex digit.
    const std::string path = bytes(dir.path()) + "/bad\xff name.mp4";
    {
        // The block closes the stream before the file is identified, so the size and the times are
        // final by then.
        const QByteArray content = read_file(write_fixture(QStringLiteral("old_tags.mp4")));
        std::ofstream out(path, std::ios::binary);
        out.write(content.constData(), content.size());
        ASSERT_TRUE(out.good());
    }
    const write_result result = write_tags(path, {QStringLiteral("T"), std::nullopt}, *identify(path), real_settings());
    EXPECT_EQ(result.reason, QStringLiteral("its name is not valid UTF-8"));
    // QTemporaryDir cannot remove a name it cannot decode.
    EXPECT_EQ(::unlink(path.c_str()), 0);
}

TEST(WriteTags, FullFileSystemIsRefusedBeforeAnythingIsWritten)
{
    // The disk is a small tmpfs of the test's own, so filling it harms nothing else. Mounting it
    // takes privileges, and the test is skipped without them.
    tiny_file_system disk(2048);
    if (!disk.mounted())
        GTEST_SKIP() << "needs a tmpfs (run as root): " << disk.why_not().toStdString();
    // The video is placed before the disk is filled, since there would be no room for it
    // afterwards. The list of entries is taken after the filling, so whatever the filling added
    // counts as being there already.
    const QString path = place(disk.path(), QStringLiteral("old_tags.mov"));
    disk.fill(64 * 1024);
    const QStringList entries = all_entries(disk.path());
    const QByteArray before = read_file(path);
    const write_result result = write(path, {QStringLiteral("T"), QStringLiteral("C")}, real_settings());
    EXPECT_FALSE(result.written);
    EXPECT_TRUE(result.reason.startsWith(QStringLiteral("not enough free space"))) << result.reason.toStdString();
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(all_entries(disk.path()), entries);
}

TEST(WriteTags, ADiskThatFillsUpDuringTheWriteIsNamedAsTheReason)
{
    tiny_file_system disk(4096);
    if (!disk.mounted())
        GTEST_SKIP() << "needs a tmpfs (run as root): " << disk.why_not().toStdString();
    // The test writer fills the disk just before it writes the copy.
    for (const char *fixture : {"old_tags.mov", "old_tags.mkv"}) {
        SCOPED_TRACE(fixture);
        // The disk is shared by both rounds, so each one ends by removing the filler and its
        // video. Otherwise the second fixture would not fit.
        const QString path = place(disk.path(), QString::fromLatin1(fixture));
        const QByteArray before = read_file(path);
        // The long comment makes the file grow, so the writer needs space that the full disk no
        // longer has. The free space check at the start passed, as the disk filled up only later.
        const write_result result =
            write(path, {QStringLiteral("[fill the disk]"), long_value()}, test_settings());
        EXPECT_FALSE(result.written);
        EXPECT_EQ(result.reason, QStringLiteral("not enough free space (the disk filled up while it was written)"));
        EXPECT_EQ(read_file(path), before);
        // The filler comes from the test writer and not from the write under test, so it is
        // removed before the folder is compared.
        QFile::remove(QDir(disk.path()).filePath(QStringLiteral("filler")));
        EXPECT_EQ(all_entries(disk.path()), QStringList{QString::fromLatin1(fixture)});
        QFile::remove(path);
    }
}

// Waits until the write of `path` has made its full copy and handed it
// to the writer.
::testing::AssertionResult copy_made(const QString &path, qint64 size)
{
    // A missing file has size 0, so the loop goes on until the copy is complete or the minute is
    // over. Once the size matches, the write is past its early refusals and the writer can be
    // disturbed.
    const QString copy = QString::fromStdString(temporary_path(bytes(path)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (QFileInfo(copy).size() != size && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Looked at again after the loop, which may also have ended because of the deadline. Returning
    // a result instead of asserting lets a caller stop on it or just keep it as a bool until its
    // thread or child process has been dealt with.
    if (QFileInfo(copy).size() == size)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no full copy of " << path.toStdString();
}

QString shell_quoted(const QString &text)
{
    // Inside single quotes the shell treats everything literally except the quote itself. Each one
    // is replaced by a closing quote, an escaped quote and an opening one, so it's becomes
    // 'it'\''s'.
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Another program's change while a write is under way: each is run by a
// real process of its own, on a real file system as its owner (the only
// one who, besides root, may take a lease), and must come through.
struct other_program_case {
    const char *label;
    const char *command; // sh, with $0 the video's path
    const char *reason;
    // False for the program that opens the file for writing and changes nothing. The write has to
    // give up all the same, since it cannot know what the other program will do, but the content
    // must then be the original.
    bool changes_the_file;
};

void PrintTo(const other_program_case &c, std::ostream *out)
{
    *out << c.label;
}

class AnotherProgram : public ::testing::TestWithParam<other_program_case> {};

// A function of its own so that the same case can run on two file systems. The write runs in a
// thread while this thread plays the user who starts the other program.
void another_program_during_a_write(const other_program_case &c, const QString &folder)
{
    const QString path = place(folder, QStringLiteral("old_tags.mkv"));
    const QByteArray original = read_file(path);
    const file_identity scanned = *identify(bytes(path));
    write_result result;
    // The test writer waits for a file "go" beside the copy: the other
    // program's change comes while the write holds its copy.
    std::thread write_thread([&] {
        result = write_tags(bytes(path), {QStringLiteral("[wait for go]"), std::nullopt}, scanned, test_settings());
    });
    ASSERT_TRUE(copy_made(path, original.size()));
    // The other program waits while the write holds its lease, until the
    // write has given up; it must not be kept waiting for long.
    const process_result other = run_program(QStringLiteral("sh"),
        {QStringLiteral("-c"), QString::fromUtf8(c.command), path});
    EXPECT_EQ(other.exit_code, 0) << other.err.toStdString();
    // Lets the test writer end in case it is still waiting. The file is removed again after the
    // join, so that it does not appear in the listing below.
    QFile(QDir(folder).filePath(QStringLiteral("go"))).open(QIODevice::WriteOnly);
    write_thread.join();
    QFile::remove(QDir(folder).filePath(QStringLiteral("go")));

    EXPECT_FALSE(result.written);
    EXPECT_EQ(result.reason, QString::fromUtf8(c.reason));
    const QByteArray now = read_file(path);
    // The important half of the test: the other program's bytes must still be there. Had the write
    // swapped its copy in afterwards, the change would have gone to the backup and vanished from
    // the video.
    if (c.changes_the_file) {
        EXPECT_NE(now, original) << "the other program's change is lost";
    } else {
        EXPECT_EQ(now, original);
    }
    EXPECT_EQ(all_entries(folder), QStringList{QStringLiteral("old_tags.mkv")});
}

TEST_P(AnotherProgram, ChangingTheFileDuringAWriteKeepsItsChange)
{
    {
        // The inner block ends the trace and removes the folder before the second round starts, so
        // a failure on tmpfs is not reported under the first heading.
        SCOPED_TRACE("ext4 or the test machine's own file system");
        QTemporaryDir dir;
        another_program_during_a_write(GetParam(), dir.path());
    }
    // Runs last because it may not be possible. A skip at this point comes after the first round
    // has been checked.
    tiny_file_system disk(8192);
    if (!disk.mounted())
        GTEST_SKIP() << "the tmpfs case needs the right to mount (run as root): " << disk.why_not().toStdString();
    SCOPED_TRACE("tmpfs");
    another_program_during_a_write(GetParam(), disk.path());
}

// Every command must exit with 0 and leave one file in the folder, so the third removes its helper
// file. That one overwrites a single byte at offset 100 and sets the time back, which leaves size
// and modification time as they were; the last one opens the file and writes nothing.
INSTANTIATE_TEST_SUITE_P(
    Writes, AnotherProgram,
    ::testing::Values(
        other_program_case{"append", "printf 'more' >> \"$0\"", "another program opened it for writing", true},
        // truncate(1) opens without waiting (O_NONBLOCK) and would be
        // refused while the lease stands; truncate(2) waits for it.
        other_program_case{"truncate", "python3 -c 'import os, sys; os.truncate(sys.argv[1], 1000)' \"$0\"",
                           "another program opened it for writing", true},
        other_program_case{"same_size_rewrite_with_the_time_set_back",
                           "touch -r \"$0\" \"$0.time\" && printf 'X' | dd of=\"$0\" bs=1 seek=100 conv=notrunc "
                           "status=none && touch -r \"$0.time\" \"$0\" && rm \"$0.time\"",
                           "another program opened it for writing", true},
        other_program_case{"open_for_writing_only", ": >> \"$0\"", "another program opened it for writing", false}),
    [](const ::testing::TestParamInfo<other_program_case> &info) { return std::string(info.param.label); });

TEST(WriteTags, AFolderRenamedDuringAWriteKeepsNoCopyAndIsRefused)
{
    // The write holds its folder by a handle: the writer, its tools and
    // the checks work where the folder is now, and the copy is removed
    // there; the file asked for is no longer at its path, so nothing is
    // put in place.
    for (const char *fixture : {"old_tags.mp4", "old_tags.mkv"}) {
        SCOPED_TRACE(fixture);
        QTemporaryDir dir;
        ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("shoot")));
        const QString moved = dir.filePath(QStringLiteral("shoot-renamed"));
        const QString path = place(dir.filePath(QStringLiteral("shoot")), QString::fromLatin1(fixture));
        const QByteArray original = read_file(path);
        const file_identity scanned = *identify(bytes(path));
        write_result result;
        // The identity and the path belong to the folder's old name. The thread goes on using them
        // while the folder moves.
        std::thread write_thread([&] {
            result = write_tags(bytes(path), {QStringLiteral("[wait for go]"), std::nullopt}, scanned, test_settings());
        });
        // Kept in a variable instead of being asserted at once, so that the thread is released and
        // joined on every path before the test can end.
        const bool copied = copy_made(path, original.size());
        EXPECT_TRUE(QDir(dir.path()).rename(QStringLiteral("shoot"), QStringLiteral("shoot-renamed")));
        // The test writer waits for "go" in its own folder: where the
        // folder is now.
        QFile(QDir(moved).filePath(QStringLiteral("go"))).open(QIODevice::WriteOnly);
        write_thread.join();
        ASSERT_TRUE(copied);

        EXPECT_FALSE(result.written);
        // The video still exists with its content, but no longer at the path that was asked for,
        // so the reason speaks of the folder and not of a missing file.
        EXPECT_EQ(result.reason, QStringLiteral("its folder was moved or renamed while it was being written"));
        EXPECT_EQ(read_file(QDir(moved).filePath(QString::fromLatin1(fixture))), original);
        EXPECT_EQ(all_entries(moved), QStringList{QString::fromLatin1(fixture)});
        // Nothing was created again under the old path: the renamed folder is the only entry.
        EXPECT_EQ(all_entries(dir.path()), QStringList{QStringLiteral("shoot-renamed")});
    }
}

TEST(WriteTags, AFileAnotherProgramHoldsOpenForWritingIsRefusedAtOnce)
{
    // A recorder still finishing, a player saving: its later bytes would
    // go to the old file.
    QTemporaryDir dir;
    const QString path = place(dir.path(), QStringLiteral("old_tags.mp4"));
    const QByteArray original = read_file(path);
    // The file is identified before the other program opens it. Opening for append changes neither
    // size nor time, so the open handle alone must lead to the refusal.
    const file_identity scanned = *identify(bytes(path));
    QProcess holder;
    // The shell opens the video for appending as descriptor 3, reports it, and then turns into
    // sleep, which inherits the descriptor. As exec keeps the process, killing it also closes the
    // file.
    holder.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exec 3>>\"$0\"; echo open; exec sleep 60"), path});
    // The line "open" is printed after the redirection, so once it can be read the file is
    // certainly held open. Without this wait the write could start first and succeed.
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    const write_result result = write_tags(bytes(path), {QStringLiteral("T"), std::nullopt}, scanned, real_settings());
    // The holder is ended before the first check, so a failing expectation does not leave it
    // running for its full minute.
    holder.kill();
    holder.waitForFinished();
    EXPECT_EQ(result.reason, QStringLiteral("another program has it open for writing"));
    EXPECT_EQ(read_file(path), original);
    EXPECT_EQ(all_entries(dir.path()), QStringList{QStringLiteral("old_tags.mp4")});
}

// The processes whose command line mentions `text`.
std::vector<int> processes_mentioning(const QString &text)
{
    std::vector<int> found;
    // Processes appear in /proc as folders named by their number. The conversion flag separates
    // them from the other folders there, and this test's own process is left out.
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (number && pid != int(::getpid()) && process_running(pid)
            && read_file(QStringLiteral("/proc/%1/cmdline").arg(pid)).contains(text.toUtf8()))
            found.push_back(pid);
    }
    return found;
}

TEST(WriteTags, AKilledCallerLeavesNoValueInTheTemporaryFolder)
{
    QTemporaryDir dir, temporary_folder, tools;
    // An mkvpropedit that never finishes, so that the kill comes while the
    // writer has handed the values on; the real mkvextract runs before it.
    const QString started = tools.filePath(QStringLiteral("started"));
    const QString fake = tools.filePath(QStringLiteral("mkvpropedit"));
    // The script creates a file as its first act, which tells the test that the writer has reached
    // it. It calls sleep by its full path, because the PATH set for it below holds nothing but the
    // tools folder.
    ASSERT_NO_FATAL_FAILURE(
        write_file(fake, QStringLiteral("#!/bin/sh\n: > %1\nexec /bin/sleep 3\n").arg(shell_quoted(started)).toUtf8()));
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const struct {
        const char *fixture;
        const char *title;
        // Empty for the MP4, where no outside tool runs and the finished copy is the sign to go
        // on. For the MKV the copy comes earlier than the tool, so its start has to be awaited as
        // well.
        QString wait_for; // a file that tells the writer is at work
    } cases[] = {
        {"old_tags.mp4", "[hang while writing] secret title", {}},
        {"old_tags.mkv", "secret title", started},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        const QString path = place(dir.path(), QString::fromLatin1(c.fixture));
        const file_identity scanned = *identify(bytes(path));
        // A real process is needed, as SIGKILL gives it no chance to clean up. The environment is
        // changed in the child, so the test's own stays as it is, and the child leaves through
        // _exit, which skips the destructors that would delete the folders shared with the parent.
        const pid_t caller = ::fork();
        ASSERT_GE(caller, 0);
        if (caller == 0) {
            ::setenv("TMPDIR", bytes(temporary_folder.path()).c_str(), 1);
            ::setenv("PATH", bytes(tools.path()).c_str(), 1);
            // The writer's sandbox runs mkvtoolnix's own programs and never
            // a shell, such as the one standing in for mkvpropedit here.
            ::setenv("CLIPVANE_SANDBOX", "off", 1);
            write_tags(bytes(path), {QString::fromUtf8(c.title), QStringLiteral("secret comment")}, scanned,
                       test_settings());
            ::_exit(0);
        }
        bool at_work = copy_made(path, QFileInfo(path).size());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!c.wait_for.isEmpty() && !QFile::exists(c.wait_for) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Both signs are combined into one value and checked after the kill, so that a wait that
        // ran out does not leave the child behind.
        at_work = at_work && (c.wait_for.isEmpty() || QFile::exists(c.wait_for));
        // A short pause after the sign, so that the writer is well into its work and has received
        // the values when the kill comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(caller, SIGKILL);
        ::waitpid(caller, nullptr, 0);
        EXPECT_TRUE(at_work);
        // The title and the comment must reach the writer and its tool without passing through a
        // file in the temporary folder, since nobody would be left to remove it after a kill.
        EXPECT_EQ(all_entries(temporary_folder.path()), QStringList{});
        // The writer went with its caller.
        while (!processes_mentioning(dir.path()).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(processes_mentioning(dir.path()).empty()) << "a child of the killed caller is still running";
        // The next write clears the hidden copy the kill left.
        remove_leftovers(bytes(dir.path()));
        // The video and the start sign are removed so that the next round starts fresh: an old
        // sign would end its wait at once. An empty folder then shows that the sweep took the
        // hidden copy.
        QFile::remove(path);
        QFile::remove(started);
        EXPECT_EQ(all_entries(dir.path()), QStringList{});
    }
}

TEST(WriteTags, NamesNearTheLengthLimitGetCopiesAndBackupsThatFit)
{
    QTemporaryDir dir;
    // 250 bytes: the copy's and the backup's names would be too long.
    const QString stem = QString(80, QChar(0x00E9)) + QString(85, QLatin1Char('a'));
    const QStringList names = {stem + QStringLiteral("1.mp4"), stem + QStringLiteral("2.mp4")};
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        // Counted in bytes, as the file system does. In characters the name has just 170.
        ASSERT_EQ(name.toUtf8().size(), 250);
        const QString path = place(dir.path(), QStringLiteral("old_tags.mp4"), name);
        const std::string copy = name_of_path(temporary_path(bytes(path)));
        EXPECT_LE(copy.size(), 255u);
        // Decoding replaces a broken sequence with a substitute character, so encoding it again
        // gives other bytes than before. A name cut in the middle of a two-byte letter therefore
        // fails the comparison.
        EXPECT_TRUE(QString::fromUtf8(copy.c_str()).toUtf8().toStdString() == copy) << "cut inside a character";
        const write_result result = write(path, {QStringLiteral("Long name"), std::nullopt}, real_settings());
        ASSERT_TRUE(result.written) << result.reason.toStdString();
        EXPECT_LE(name_of_path(result.backup_path).size(), 255u);
        EXPECT_EQ(scanned_record_of(dir.path(), name).title, QStringLiteral("Long name"));
    }
    // Two long names that share their start keep apart.
    EXPECT_NE(temporary_path(bytes(dir.filePath(names[0]))), temporary_path(bytes(dir.filePath(names[1]))));
    // The names differ in the digit before the extension alone, which is just the part that
    // shortening could cut away. If both ended up with the same name, one video's backup would
    // pass for the other's.
    EXPECT_NE(backup_path(bytes(dir.filePath(names[0])), 1), backup_path(bytes(dir.filePath(names[1])), 1));
    // Two videos and two backups. No temporary copy remains.
    EXPECT_EQ(all_entries(dir.path()).size(), 4);
}

// An exFAT image mounted through FUSE for the life of the object: a drive
// without hard links or owners, as SD cards and USB sticks are.
class exfat_drive {
public:
    // Each step can fail on a machine without the tools or the rights. The constructor then notes
    // why and returns, and the test that uses the drive skips itself with that reason.
    exfat_drive()
    {
        if (::geteuid() != 0) {
            why_not_ = QStringLiteral("mounting needs root");
            return;
        }
        image_ = folder_.filePath(QStringLiteral("drive.img"));
        mount_point_ = folder_.filePath(QStringLiteral("drive"));
        QDir(folder_.path()).mkdir(QStringLiteral("drive"));
        // Makes a sparse file of 32 MiB, formats it and attaches it to a free loop device. The
        // formatter's own output is thrown away, so that the device's name is the only thing on
        // standard output.
        const process_result made = run_program(QStringLiteral("sh"),
            {QStringLiteral("-c"),
             QStringLiteral("truncate -s 32M \"$0\" && mkfs.exfat \"$0\" >/dev/null && losetup -f --show \"$0\""), image_});
        // Stored before the exit code is looked at, and kept if mounting fails, because the
        // destructor detaches the device whenever its name is known.
        device_ = QString::fromUtf8(made.out).trimmed();
        if (made.exit_code != 0 || device_.isEmpty()) {
            why_not_ = QStringLiteral("cannot make an exFAT image: ") + QString::fromUtf8(made.err).trimmed();
            return;
        }
        const process_result mounted = run_program(QStringLiteral("mount.exfat-fuse"), {device_, mount_point_});
        if (mounted.exit_code != 0) {
            why_not_ = QStringLiteral("cannot mount it: ") + QString::fromUtf8(mounted.err).trimmed();
            return;
        }
        mounted_ = true;
    }
    ~exfat_drive()
    {
        // Undone in reverse order: the drive is unmounted before its device is detached. The
        // temporary folder with the image is a member and goes after this body has run, when
        // nothing uses it any more.
        if (mounted_)
            run_program(QStringLiteral("umount"), {mount_point_});
        if (!device_.isEmpty())
            run_program(QStringLiteral("losetup"), {QStringLiteral("-d"), device_});
    }
    bool mounted() const { return mounted_; }
    QString why_not() const { return why_not_; }
    QString path() const { return mount_point_; }

private:
    QTemporaryDir folder_;
    QString image_, mount_point_, device_, why_not_;
    bool mounted_ = false;
};

TEST(WriteTags, ADriveWithoutHardLinksOrOwnersKeepsACopyAsTheBackup)
{
    exfat_drive drive;
    if (!drive.mounted())
        GTEST_SKIP() << "needs an exFAT drive (exfatprogs, exfat-fuse, root): " << drive.why_not().toStdString();
    for (const char *fixture : {"old_tags.mp4", "old_tags.mkv"}) {
        SCOPED_TRACE(fixture);
        const QString path = place(drive.path(), QString::fromLatin1(fixture));
        const QByteArray original = read_file(path);
        // A FUSE driver may say it swapped two names and not: on FUSE the
        // copy is renamed into place, never exchanged.
        int exchanges = 0;
        write_settings settings = real_settings();
        // Counts the calls and fails as a file system that does not know the flag would. The count
        // must stay 0, so the write has to recognise the kind of file system beforehand and not by
        // trying.
        settings.exchange = [&exchanges](int, const std::string &, const std::string &) {
            ++exchanges;
            errno = EINVAL;
            return -1;
        };
        const write_result result = write(path, {QStringLiteral("On a card"), QStringLiteral("C")}, settings);
        ASSERT_TRUE(result.written) << result.reason.toStdString();
        EXPECT_EQ(exchanges, 0);
        // No second name can be linked on this drive, so the backup has to be a copy, and
        // comparing all its bytes shows that it is complete.
        EXPECT_EQ(read_file(QString::fromStdString(result.backup_path)), original);
        EXPECT_EQ(scanned_record_of(drive.path(), QString::fromLatin1(fixture)).title, QStringLiteral("On a card"));
        // The video and the backup are removed, and the drive must then be empty. This shows that
        // no temporary copy of either file is left, and it gives the next fixture the full space.
        QFile::remove(path);
        QFile::remove(QString::fromStdString(result.backup_path));
        EXPECT_EQ(all_entries(drive.path()), QStringList{});
    }
}

TEST(WriteTags, AValueATagCannotHoldIsRefusedBeforeTheCopy)
{
    // The NUL is added as a QChar because it would end a C string. In the last row the title holds
    // a tab and a line break, which XML 1.0 allows, so the title passes and the reason has to name
    // the comment with its U+001B.
    const struct {
        const char *fixture;
        tag_values values;
        const char *reason;
    } cases[] = {
        // mkvpropedit's arguments end at a NUL; so would the value.
        {"old_tags.mkv", {QStringLiteral("A") + QChar(0) + QStringLiteral("B"), std::nullopt},
         "a title cannot contain a NUL character"},
        {"old_tags.mp4", {std::nullopt, QStringLiteral("C") + QChar(0)}, "a comment cannot contain a NUL character"},
        // An MKV's tags pass through XML 1.0.
        {"old_tags.mkv", {QStringLiteral("bell\a"), std::nullopt},
         "an MKV file's title cannot contain the control character U+0007"},
        {"old_tags.mkv", {QStringLiteral("tab\tand\r\nlines"), QStringLiteral("esc\x1b")},
         "an MKV file's comment cannot contain the control character U+001B"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        QTemporaryDir dir;
        const QString path = place(dir.path(), QString::fromLatin1(c.fixture));
        const QByteArray before = read_file(path);
        // A writer that cannot start: the refusal must come before it.
        const write_result result = write(path, c.values, settings_with("/nonexistent/clipvane-writer"));
        EXPECT_FALSE(result.written);
        EXPECT_EQ(result.reason, QString::fromLatin1(c.reason));
        EXPECT_EQ(read_file(path), before);
        EXPECT_EQ(all_entries(dir.path()), QStringList{QString::fromLatin1(c.fixture)});
    }
}

TEST(WriteTags, ADriveWithoutRoomForTheCopyAndItsBackupIsRefusedBeforeTheCopy)
{
    exfat_drive drive;
    if (!drive.mounted())
        GTEST_SKIP() << "needs an exFAT drive (exfatprogs, exfat-fuse, root): " << drive.why_not().toStdString();
    const QString path = place(drive.path(), QStringLiteral("old_tags.mov"));
    // Room for the new copy (its size and 1 MiB), not for a backup too.
    {
        QFile filler(QDir(drive.path()).filePath(QStringLiteral("filler")));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        // One block is 1 MiB, the step by which the drive is filled.
        const QByteArray block(1 << 20, '\0');
        // The handle is on the folder, so the free space is asked of the drive it lies on. It
        // closes itself at the end of the block.
        const unique_fd folder(::open(bytes(drive.path()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (;;) {
            const std::optional<std::uint64_t> left = free_space(folder.get());
            ASSERT_TRUE(left);
            // 1.5 MiB plus one block is 2.5 MiB. Filling goes on while at least that much is free,
            // so it ends with less than 2.5 MiB and about 1.5 MiB at the least: room for one copy
            // of the small fixture with its reserve, but not for two.
            if (*left < (std::uint64_t(3) << 20) / 2 + block.size())
                break;
            ASSERT_EQ(filler.write(block), block.size());
            // QFile collects writes in a buffer, and the next look at the free space would not
            // count bytes that are still there.
            ASSERT_TRUE(filler.flush());
        }
    }
    const QStringList entries = all_entries(drive.path());
    const QByteArray before = read_file(path);
    // On a drive without hard links the backup needs as much space as the video, and the check has
    // to add it in before the writer is started, which could not start here anyway.
    write_result result = write(path, {QStringLiteral("T"), QStringLiteral("C")}, settings_with("/nonexistent/clipvane-writer"));
    EXPECT_FALSE(result.written);
    EXPECT_TRUE(result.reason.startsWith(QStringLiteral("not enough free space for a copy and a backup")))
        << result.reason.toStdString();
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(all_entries(drive.path()), entries);
    // Without a backup, the same drive takes the write.
    write_settings no_backup = real_settings();
    // Turns off the backup and nothing else. That the write now succeeds on the same full drive
    // shows that the space for the backup was what was missing before.
    no_backup.keep_backup = false;
    result = write(path, {QStringLiteral("T"), QStringLiteral("C")}, no_backup);
    EXPECT_TRUE(result.written) << result.reason.toStdString();
}

TEST(WriteTags, AnExchangeTheFileSystemOnlyClaimsLeavesAWholeFileUnderTheName)
{
    // Stand-ins for a file system that answers a rename exchange with
    // success: the write is refused or completed, never half done.
    using exchange_call = std::function<int(int, const std::string &, const std::string &)>;
    // The exchange gets the open folder, the copy's name and the video's name, in this order. The
    // rows leave different states behind while reporting success: the copy moved into place,
    // nothing changed, the copy overwritten by the original, and the video's name gone with the
    // copy still there. The flag says whether the write can still be completed from that state.
    const struct {
        const char *what;
        exchange_call exchange;
        bool written;
    } cases[] = {
        {"a plain rename",
         [](int d, const std::string &a, const std::string &b) { return ::renameat(d, a.c_str(), d, b.c_str()); },
         true},
        {"nothing at all", [](int, const std::string &, const std::string &) { return 0; }, false},
        {"the original moved onto the copy",
         [](int d, const std::string &a, const std::string &b) { return ::renameat(d, b.c_str(), d, a.c_str()); },
         false},
        {"the original removed",
         [](int d, const std::string &, const std::string &b) { return ::unlinkat(d, b.c_str(), 0); }, true},
    };
    for (const auto &c : cases) {
        // The case without a backup is the harder one. When the original was moved onto the copy,
        // it survives under the temporary name alone, and the write has to bring it back from
        // there instead of deleting it as a leftover.
        for (const bool backup : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (backup ? ", with a backup" : ", without a backup"));
            QTemporaryDir dir;
            const QString path = place(dir.path(), QStringLiteral("old_tags.mp4"));
            const QByteArray original = read_file(path);
            write_settings settings = real_settings();
            settings.exchange = c.exchange;
            settings.keep_backup = backup;
            const write_result result = write(path, {QStringLiteral("Swapped"), std::nullopt}, settings);
            EXPECT_EQ(result.written, c.written) << result.reason.toStdString();
            // The backup is added to the list only for a completed write. After a refusal the
            // video has to be alone, so a backup made beforehand must have been removed again.
            QStringList expected{QStringLiteral("old_tags.mp4")};
            if (result.written) {
                EXPECT_EQ(scanned_record_of(dir.path(), QStringLiteral("old_tags.mp4")).title, QStringLiteral("Swapped"));
                if (backup) {
                    EXPECT_EQ(read_file(QString::fromStdString(result.backup_path)), original);
                    expected << QStringLiteral("old_tags.mp4.clipvane-orig");
                }
            } else {
                // The return value said success, so the write can have learned the truth only by
                // looking at what the names hold afterwards.
                EXPECT_TRUE(result.reason.contains(QStringLiteral("did not swap"))) << result.reason.toStdString();
                EXPECT_EQ(read_file(path), original);
            }
            EXPECT_EQ(all_entries(dir.path()), expected);
        }
    }
}

TEST(RemoveLeftovers, RemovesOnlyCopiesOfKilledWritesAndNeverPutsANameBack)
{
    // One folder, every case side by side: the sweep looks at each file
    // on its own.
    QTemporaryDir dir;
    const QDir folder(dir.path());
    // Builds full paths, since the messages compared below contain them.
    const auto at = [&](const char *name) { return folder.filePath(QString::fromUtf8(name)); };
    // The copy's text and the backup's are both 12 bytes long, which is the size in each of the
    // expected messages.
    const QByteArray written("written copy"), older("older backup"), mine("the file");
    // A write of take1.mp4 killed during its copy, then the user renamed
    // take1.mp4: the name stays theirs, the backup and the copy stay.
    write_file(at(".take1.mp4.clipvane-tmp"), written);
    // The video of this name is missing while its copy and its backup are there. A sweep could be
    // tempted to restore it, but the user may have renamed the file, as here, and would then find
    // it twice.
    write_file(at("take1.mp4.clipvane-orig"), older);
    write_file(at("take1 final.mp4"), mine);
    // Missing, with only its copy: nothing to put back, nothing touched.
    write_file(at(".no backup.mkv.clipvane-tmp"), written);
    // There, with its copy and a backup: the copy is a left-over.
    write_file(at("present.mov"), mine);
    write_file(at(".present.mov.clipvane-tmp"), written);
    write_file(at("present.mov.clipvane-orig"), older);
    // A backup that had to be a copy, cut short: a left-over.
    write_file(at("part.mp4"), mine);
    // The name carries both suffixes: it was to become a backup and was still being copied. As the
    // video itself is present, nothing is lost by removing it.
    write_file(at(".part.mp4.clipvane-orig.clipvane-tmp"), older);
    // A backup alone is the user's to keep.
    write_file(at("kept.mp4.clipvane-orig"), older);
    const QStringList before = all_entries(dir.path());

    // The message names the copy, its size and the newest backup, so that the user can decide. The
    // case without a backup ends differently.
    const QString missing_take =
        at("take1.mp4") + QStringLiteral(" is missing; a copy left by an interrupted write of it is beside it: ")
        + at(".take1.mp4.clipvane-tmp") + QStringLiteral(", 12 bytes. Nothing is put back or removed; its newest "
                                                         "backup is ")
        + at("take1.mp4.clipvane-orig") + QLatin1Char('.');
    const QString missing_mkv =
        at("no backup.mkv") + QStringLiteral(" is missing; a copy left by an interrupted write of it is beside it: ")
        + at(".no backup.mkv.clipvane-tmp") + QStringLiteral(", 12 bytes. Nothing is put back or removed; it has "
                                                             "no backup.");
    // A scan only says what it found.
    std::vector<QString> found = find_cut_short_writes(bytes(dir.path()));
    // Sorted because the order of a folder listing is not fixed. The two messages that begin with
    // a path come first, as a slash sorts before letters, and ".part" comes before ".present".
    std::sort(found.begin(), found.end());
    // The search reports the same findings as the sweep but must not change the folder, as it is
    // meant for a scan.
    EXPECT_EQ(all_entries(dir.path()), before);
    EXPECT_EQ(found, (std::vector<QString>{
                         missing_mkv, missing_take,
                         QStringLiteral("found a copy left by an interrupted write: ") + at(".part.mp4.clipvane-orig.clipvane-tmp")
                             + QStringLiteral(", 12 bytes; it is removed at the next write"),
                         QStringLiteral("found a copy left by an interrupted write: ") + at(".present.mov.clipvane-tmp")
                             + QStringLiteral(", 12 bytes; it is removed at the next write")}));

    // The sweep itself. Both cases with a missing video give the same text as in the search,
    // because they are treated the same way there and here: reported and left alone.
    std::vector<QString> lines = remove_leftovers(bytes(dir.path()));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<QString>{
                         missing_mkv, missing_take,
                         QStringLiteral("removed a copy left by an interrupted write: ")
                             + at(".part.mp4.clipvane-orig.clipvane-tmp") + QStringLiteral(", 12 bytes"),
                         QStringLiteral("removed a copy left by an interrupted write: ")
                             + at(".present.mov.clipvane-tmp") + QStringLiteral(", 12 bytes")}));
    // Exactly two names may disappear, those whose video is still there. Everything else has to be
    // found as it was before.
    QStringList after = before;
    after.removeAll(QStringLiteral(".present.mov.clipvane-tmp"));
    after.removeAll(QStringLiteral(".part.mp4.clipvane-orig.clipvane-tmp"));
    EXPECT_EQ(all_entries(dir.path()), after);
    EXPECT_EQ(read_file(at("take1.mp4.clipvane-orig")), older);
    EXPECT_EQ(read_file(at("present.mov")), mine);

    // A second sweep names only what it leaves to the user.
    EXPECT_EQ(remove_leftovers(bytes(dir.path())).size(), 2u);
}

TEST(RestoreNewestBackup, GoesByTheWritesOwnNumbersAndNeverTakesTheFileForABackup)
{
    // clip.mp4 holds "written"; its backups are made here in the order of
    // their numbers, then touched as a user or a copy of the folder would.
    const struct {
        const char *what;
        // Empty bytes stand for a hard link to the video, which is what a write leaves when it is
        // killed between linking its backup and swapping in its copy.
        std::vector<std::pair<int, QByteArray>> backups; // a number and its bytes; empty bytes: the file itself
        std::function<void(const QString &path)> then;
        std::vector<int> found; // the backups found, by number
        // The content expected after the restore, taken from the highest number among the real
        // backups. In the row with the numbers 2, 3 and 5 that is "Second T" from number 5.
        QByteArray restored;    // empty: none is
    } cases[] = {
        {"an older backup whose mode changed later", {{1, "Orig T"}, {2, "First T"}},
         [](const QString &path) { ASSERT_EQ(::chmod(bytes(path + QStringLiteral(".clipvane-orig")).c_str(), 0600), 0); },
         {1, 2}, "First T"},
        {"a gap in the numbers", {{2, "Orig T"}, {3, "First T"}, {5, "Second T"}}, {}, {2, 3, 5}, "Second T"},
        {"the first removed", {{1, "Orig T"}, {2, "First T"}},
         [](const QString &path) { ASSERT_TRUE(QFile::remove(path + QStringLiteral(".clipvane-orig"))); }, {2},
         "First T"},
        {"a newer name that is the file itself", {{1, "Orig T"}, {2, {}}}, {}, {1}, "Orig T"},
        {"only the file itself", {{1, {}}}, {}, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath(QStringLiteral("clip.mp4"));
        write_file(path, "written");
        for (const auto &[n, content] : c.backups) {
            const std::string backup = backup_path(bytes(path), n);
            // A link gives the backup's name to the video itself, so both share one inode.
            // Restoring from it would change nothing, and it must not be listed.
            if (content.isEmpty())
                ASSERT_EQ(::link(bytes(path).c_str(), backup.c_str()), 0);
            else
                write_file(QString::fromStdString(backup), content);
        }
        // An empty function converts to false, so rows without a later change leave this out.
        if (c.then)
            c.then(path);
        std::vector<std::string> expected;
        for (const int n : c.found)
            expected.push_back(backup_path(bytes(path), n));
        std::vector<std::string> found;
        for (const backup_file &backup : backups_of(bytes(path)))
            found.push_back(backup.path);
        EXPECT_EQ(found, expected);
        // The quick question and the full list have to agree, including for a name that is just
        // the video itself.
        EXPECT_EQ(has_backup(bytes(path)), !expected.empty());
        const QStringList before = all_entries(dir.path());

        // The second argument allows the restore to replace the video, which exists in every row.
        const restore_result restored = restore_newest_backup(bytes(path), true);
        if (c.restored.isEmpty()) {
            EXPECT_EQ(restored.reason, QStringLiteral("it has no backup"));
            EXPECT_EQ(all_entries(dir.path()), before);
            EXPECT_EQ(read_file(path), QByteArray("written"));
            continue;
        }
        EXPECT_EQ(restored.reason, QString());
        // The list runs from the lowest number to the highest, so its last entry is the newest. A
        // changed mode or time of an older backup must not alter this.
        EXPECT_EQ(restored.backup, expected.back());
        EXPECT_EQ(read_file(path), c.restored);
        QStringList after = before;
        // A restore moves the backup onto the video's name, so exactly this one name disappears
        // from the folder and the older backups stay.
        after.removeAll(QString::fromStdString(name_of_path(expected.back())));
        EXPECT_EQ(all_entries(dir.path()), after);
    }
}

TEST(BackupsOf, FindsEachFilesBackupsFromOneListingOfTheirFolder)
{
    QTemporaryDir dir;
    const QDir folder(dir.path());
    // A name so long that its backups' names are shortened.
    const QString long_name = QString(240, QLatin1Char('x')) + QStringLiteral(".mp4");
    const std::vector<std::string> paths = {bytes(folder.filePath(QStringLiteral("a.mp4"))),
                                            bytes(folder.filePath(QStringLiteral("b.mp4"))),
                                            bytes(folder.filePath(long_name))};
    for (const std::string &path : paths)
        write_file(QString::fromStdString(path), "file");
    // Three different situations: two backups with a gap between the numbers, none at all, and one
    // under a shortened name that cannot be found by simply adding the suffix to the video's name.
    const std::vector<std::vector<std::string>> expected = {
        {backup_path(paths[0], 1), backup_path(paths[0], 3)}, {}, {backup_path(paths[2], 2)}};
    // Makes sure that the long name really is shortened. If it were not, the third file would test
    // nothing that the first does not.
    ASSERT_NE(backup_path(paths[2], 2), paths[2] + ".clipvane-orig-2");
    for (const std::vector<std::string> &backups : expected)
        for (const std::string &backup : backups)
            write_file(QString::fromStdString(backup), "backup");
    const std::vector<std::vector<backup_file>> found = backups_of(paths);
    // One list for each path and in the same order, with an empty list for a file without backups.
    // Callers can therefore match results to files by position.
    ASSERT_EQ(found.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::vector<std::string> found_paths;
        for (const backup_file &backup : found[i])
            found_paths.push_back(backup.path);
        EXPECT_EQ(found_paths, expected[i]) << paths[i];
        EXPECT_EQ(has_backup(paths[i]), !expected[i].empty()) << paths[i];
    }
}

TEST(WriteTags, ANewBackupTakesTheNumberAfterTheHighestNeverAGap)
{
    QTemporaryDir dir;
    const QString path = place(dir.path(), QStringLiteral("old_tags.mp4"));
    const QByteArray original = read_file(path);
    // The first number is free here. Taking it would give the newest backup the lowest number, and
    // a restore, which goes by the highest, would bring back the older content instead.
    write_file(path + QStringLiteral(".clipvane-orig-2"), "an earlier original");
    const write_result result = write(path, {QStringLiteral("New"), std::nullopt}, real_settings());
    ASSERT_TRUE(result.written) << result.reason.toStdString();
    EXPECT_EQ(result.backup_path, bytes(path) + ".clipvane-orig-3");
    EXPECT_EQ(read_file(QString::fromStdString(result.backup_path)), original);
    // The backup just made is the one that a restore would choose.
    EXPECT_EQ(newest_backup(bytes(path)), result.backup_path);
}

TEST(RestoreNewestBackup, RefusesATakenNameUnlessToldToReplaceIt)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("clip.mp4"));
    // Asked before any file exists, so the missing backup is reported even though the name is
    // free.
    EXPECT_EQ(restore_newest_backup(bytes(path), false).reason, QStringLiteral("it has no backup"));
    write_file(path, "written");
    write_file(path + QStringLiteral(".clipvane-orig"), "original");
    // A file under the video's name may hold work that exists nowhere else, so without permission
    // the restore stops and leaves both files alone.
    EXPECT_EQ(restore_newest_backup(bytes(path), false).reason, QStringLiteral("a file has taken its name"));
    EXPECT_EQ(read_file(path), QByteArray("written"));
    const restore_result restored = restore_newest_backup(bytes(path), true);
    EXPECT_EQ(restored.reason, QString());
    EXPECT_EQ(restored.backup, bytes(path) + ".clipvane-orig");
    EXPECT_EQ(read_file(path), QByteArray("original"));
    // The backup has become the video again, so one entry is left and a second restore would find
    // no backup.
    EXPECT_EQ(all_entries(dir.path()), QStringList{QStringLiteral("clip.mp4")});
}

TEST(LibraryForm, ShowsEveryLineBreakAsASlash)
{
    // A carriage return followed by a line feed counts as one break, so four parts are joined by
    // three slashes. Either character alone counts as a break as well.
    EXPECT_EQ(library_form(QStringLiteral("a\r\nb\nc\rd")), QStringLiteral("a / b / c / d"));
    EXPECT_EQ(library_form(QStringLiteral("one line")), QStringLiteral("one line"));
    // Breaks at the end are dropped and leave no slash behind, however many there are. RoundTrip
    // relies on this for values pasted with a trailing line break.
    EXPECT_EQ(library_form(QStringLiteral("a\nb\r\n\n")), QStringLiteral("a / b"));
}

} // namespace
} // namespace clipvane
