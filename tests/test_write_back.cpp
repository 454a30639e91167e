// Writing titles and comments: real files, the real writer (TagLib,
// mkvpropedit), read back by the real library and by ffprobe.

#include "media/write_back.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace clipvane {
namespace {

using namespace clipvane::testing;

QString write_fixture(const QString &name)
{
    return QStringLiteral(CLIPVANE_TEST_DATA "/write/") + name;
}

write_settings settings_with(const char *writer)
{
    write_settings settings;
    settings.reader_program = CLIPVANE_READER_PROGRAM;
    settings.writer_program = writer;
    return settings;
}

write_settings real_settings() { return settings_with(CLIPVANE_WRITER_PROGRAM); }
write_settings test_settings() { return settings_with(CLIPVANE_TEST_WRITER_PROGRAM); }

// Copies a fixture into `folder`; returns the copy's path.
QString place(const QString &folder, const QString &fixture, const QString &as = {})
{
    const QString path = QDir(folder).filePath(as.isEmpty() ? fixture : as);
    QFile::copy(write_fixture(fixture), path);
    QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    return path;
}

write_result write(const QString &path, const tag_values &values, const write_settings &settings)
{
    const std::optional<file_identity> scanned = identify(bytes(path));
    if (!scanned)
        return {false, QStringLiteral("test: cannot stat ") + path, {}};
    return write_tags(bytes(path), values, *scanned, settings);
}

// The format-level tags ffprobe reads, keys in lower case.
QVariantMap ffprobe_tags(const QString &path)
{
    const process_result r = run_program(QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
         QStringLiteral("format_tags"), QStringLiteral("-of"), QStringLiteral("json"), path});
    QVariantMap tags;
    const QJsonObject format = QJsonDocument::fromJson(r.out).object().value(QStringLiteral("format")).toObject();
    const QVariantMap raw = format.value(QStringLiteral("tags")).toObject().toVariantMap();
    for (auto it = raw.cbegin(); it != raw.cend(); ++it)
        tags.insert(it.key().toLower(), it.value());
    return tags;
}

// The checksum of every media packet, as ffmpeg copies them out.
QByteArray packets_md5(const QString &path)
{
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
    const scan_result scan = scan_folder(bytes(folder), reader_settings());
    EXPECT_EQ(scan.records.size(), 1u);
    return scan.records.empty() ? metadata_record{} : scan.records.front();
}

struct round_trip_case {
    const char *fixture;
    const char *label;
    QString title;
    QString comment;
};

void PrintTo(const round_trip_case &c, std::ostream *out)
{
    *out << c.fixture << ' ' << c.label;
}

class RoundTrip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(RoundTrip, NewValuesReadBackAndNothingElseChanges)
{
    const round_trip_case &c = GetParam();
    QTemporaryDir dir;
    const QString path = place(dir.path(), QString::fromLatin1(c.fixture));
    const QByteArray original = read_file(path);
    const QByteArray packets_before = packets_md5(path);
    const QVariantMap tags_before = ffprobe_tags(path);
    const metadata_record old = scanned_record(dir.path());

    const write_result result = write(path, {c.title, c.comment}, real_settings());
    ASSERT_TRUE(result.written) << result.reason.toStdString();

    const metadata_record record = scanned_record(dir.path());
    EXPECT_EQ(record.title, library_form(c.title));
    EXPECT_EQ(record.comment, library_form(c.comment));
    const QVariantMap tags = ffprobe_tags(path);
    EXPECT_EQ(tags.value(QStringLiteral("title")).toString(), c.title);
    EXPECT_EQ(tags.value(QStringLiteral("comment")).toString(), c.comment);
    for (const std::optional<QString> &old_value : {old.title, old.comment}) {
        for (const QVariant &value : tags) {
            if (old_value) {
                EXPECT_NE(value.toString(), *old_value) << "an old value is left";
            }
        }
    }
    for (const QString &kept : {QStringLiteral("artist"), QStringLiteral("encoder")}) {
        if (tags_before.contains(kept)) {
            EXPECT_EQ(tags.value(kept), tags_before.value(kept)) << kept.toStdString();
        }
    }
    EXPECT_EQ(packets_md5(path), packets_before);

    ASSERT_EQ(result.backup_path, bytes(path) + ".clipvane-orig");
    EXPECT_EQ(read_file(QString::fromStdString(result.backup_path)), original);
    EXPECT_EQ(QFile(path).permissions(), QFile(QString::fromStdString(result.backup_path)).permissions());
    struct stat info {};
    ASSERT_EQ(::stat(bytes(path).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(all_entries(dir.path()).size(), 2) << all_entries(dir.path()).join(QLatin1Char(' ')).toStdString();
}

QString long_value()
{
    QString text;
    while (text.size() < (1 << 20))
        text += QStringLiteral("A megabyte of words, over and over. ");
    return text;
}

std::vector<round_trip_case> round_trip_cases()
{
    std::vector<round_trip_case> cases;
    for (const char *fixture : {"no_tags.mp4", "old_tags.mp4", "faststart.mp4", "no_tags.mov",
                                "old_tags.mov", "no_tags.mkv", "old_tags.mkv"}) {
        cases.push_back({fixture, "plain", QStringLiteral("Harbour at dawn"), QStringLiteral("Take 2")});
        cases.push_back({fixture, "unicode", QStringLiteral("Café 東京 🎬 \"quoted\", comma"),
                         QStringLiteral("first line\nsecond line ✅")});
    }
    for (const char *fixture : {"old_tags.mp4", "faststart.mp4", "old_tags.mov", "old_tags.mkv"})
        cases.push_back({fixture, "one_megabyte", QStringLiteral("Long"), long_value()});
    // Tags beyond 16 MiB, where the library finds them only through the
    // seek index at the start.
    cases.push_back({"far_tags.mkv", "plain", QStringLiteral("Harbour at dawn"), QStringLiteral("Take 2")});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Containers, RoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const ::testing::TestParamInfo<round_trip_case> &info) {
                             QString name = QString::fromLatin1(info.param.fixture) + QLatin1Char('_')
                                 + QString::fromLatin1(info.param.label);
                             name.replace(QLatin1Char('.'), QLatin1Char('_'));
                             return name.toStdString();
                         });

TEST(WriteTags, AnAbsentValueLeavesTheFilesOwnAndBackupsGetTheNextFreeName)
{
    QTemporaryDir dir;
    const QString path = place(dir.path(), QStringLiteral("old_tags.mkv"));
    QFile(path + QStringLiteral(".clipvane-orig")).open(QIODevice::WriteOnly);
    const write_result result = write(path, {QStringLiteral("Only the title"), std::nullopt}, real_settings());
    ASSERT_TRUE(result.written) << result.reason.toStdString();
    EXPECT_EQ(result.backup_path, bytes(path) + ".clipvane-orig-2");
    EXPECT_EQ(QFile(path + QStringLiteral(".clipvane-orig")).size(), 0);
    const metadata_record record = scanned_record(dir.path());
    EXPECT_EQ(record.title, QStringLiteral("Only the title"));
    EXPECT_EQ(record.comment, QStringLiteral("Old comment"));
    EXPECT_EQ(ffprobe_tags(path).value(QStringLiteral("artist")), QStringLiteral("Kept artist"));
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
    EXPECT_TRUE(result.backup_path.empty());
    EXPECT_EQ(all_entries(dir.path()), QStringList{QStringLiteral("old_tags.mp4")});
}

TEST(WriteTags, TheWrittenFileKeepsItsExtendedAttributes)
{
    QTemporaryDir dir;
    const QString path = place(dir.path(), QStringLiteral("old_tags.mov"));
    const std::string name = "user.clipvane.test";
    if (::setxattr(bytes(path).c_str(), name.c_str(), "kept", 4, 0) != 0)
        GTEST_SKIP() << "this file system keeps no user attributes";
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
    write_settings settings = test_settings();
    settings.timeout = std::chrono::seconds(1);
    const write_result result = write(path, {QStringLiteral("[hang while writing]"), std::nullopt}, settings);
    EXPECT_EQ(result.reason, QStringLiteral("the writer did not finish within 1 s"));
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(all_entries(dir.path()), QStringList{QStringLiteral("old_tags.mp4")});
    EXPECT_TRUE(children_of(int(::getpid())).empty());
}

TEST(WriteTags, MkvWriterWorksWhateverTheUsersLocaleAndPath)
{
    // A locale that is not installed makes mkvtoolnix stop unless the
    // writer gives it one of its own; a window started from a desktop
    // menu or the Finder may have a short PATH, or none.
    struct restore {
        std::optional<std::string> lang, lc_all, path;
        ~restore()
        {
            lang ? ::setenv("LANG", lang->c_str(), 1) : ::unsetenv("LANG");
            lc_all ? ::setenv("LC_ALL", lc_all->c_str(), 1) : ::unsetenv("LC_ALL");
            path ? ::setenv("PATH", path->c_str(), 1) : ::unsetenv("PATH");
        }
    } saved;
    if (const char *v = ::getenv("LANG"))
        saved.lang = v;
    if (const char *v = ::getenv("LC_ALL"))
        saved.lc_all = v;
    if (const char *v = ::getenv("PATH"))
        saved.path = v;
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
        c.path ? ::setenv("PATH", c.path, 1) : ::unsetenv("PATH");
        QTemporaryDir dir;
        const QString path = place(dir.path(), QStringLiteral("old_tags.mkv"));
        const write_result result =
            write(path, {QStringLiteral("Ä title"), QStringLiteral("Ö comment")}, real_settings());
        EXPECT_TRUE(result.written) << result.reason.toStdString();
    }
}

TEST(WriteTags, APathStartingWithADashIsNeverTakenForAnOption)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("-clips")));
    const QString folder = dir.filePath(QStringLiteral("-clips"));
    place(folder, QStringLiteral("old_tags.mkv"), QStringLiteral("-x.mkv"));
    place(folder, QStringLiteral("old_tags.mp4"), QStringLiteral("-y.mp4"));
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    for (const char *relative : {"-clips/-x.mkv", "-clips/-y.mp4"}) {
        SCOPED_TRACE(relative);
        const std::optional<file_identity> scanned = identify(relative);
        ASSERT_TRUE(scanned);
        const write_result result =
            write_tags(relative, {QStringLiteral("Dash title"), QStringLiteral("Dash comment")}, *scanned, real_settings());
        EXPECT_TRUE(result.written) << result.reason.toStdString();
    }
    QDir::setCurrent(saved);
    const scan_result scan = scan_folder(bytes(folder), reader_settings());
    ASSERT_EQ(scan.records.size(), 2u);
    for (const metadata_record &record : scan.records)
        EXPECT_EQ(record.title, QStringLiteral("Dash title")) << record.filename.toStdString();
}

TEST(WriteTags, LeftOversOfAKilledWriteAreRemovedAndNeverLookLikeVideos)
{
    QTemporaryDir dir;
    const QString path = place(dir.path(), QStringLiteral("old_tags.mp4"));
    const QString left_over = QString::fromStdString(temporary_path(bytes(path)));
    EXPECT_EQ(left_over, dir.filePath(QStringLiteral(".old_tags.mp4.clipvane-tmp")));
    EXPECT_FALSE(is_video_name(left_over));
    EXPECT_FALSE(is_video_name(path + QStringLiteral(".clipvane-orig")));
    QFile(left_over).open(QIODevice::WriteOnly);
    remove_leftovers(bytes(dir.path()));
    EXPECT_FALSE(QFile::exists(left_over));
    EXPECT_TRUE(QFile::exists(path));
}

TEST(WriteTags, TwoWritesOfOneFileAtOnceNeverTouchEachOthersCopy)
{
    // The window and a script may write in one folder at the same time.
    QTemporaryDir dir;
    const QString path = place(dir.path(), QStringLiteral("old_tags.mkv"));
    const QByteArray original = read_file(path);
    const QString copy = QString::fromStdString(temporary_path(bytes(path)));
    const file_identity scanned = *identify(bytes(path));

    // The first stays at work (the test writer hangs on this title) until
    // it is cancelled.
    scan_cancel cancel_first;
    write_result first;
    std::thread first_write([&] {
        first = write_tags(bytes(path), {QStringLiteral("[hang while writing]"), std::nullopt}, scanned,
                           test_settings(), &cancel_first);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // A full copy: the first write has locked it and handed it to the writer.
    while (QFileInfo(copy).size() != original.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(QFileInfo(copy).size(), original.size());

    remove_leftovers(bytes(dir.path()));
    EXPECT_TRUE(QFile::exists(copy)) << "a live write's copy is no left-over";
    const write_result second = write_tags(bytes(path), {QStringLiteral("Second"), std::nullopt}, scanned, real_settings());
    EXPECT_FALSE(second.written);
    EXPECT_EQ(second.reason, QStringLiteral("another write of it is in progress"));
    EXPECT_TRUE(QFile::exists(copy));

    cancel_first.cancel();
    first_write.join();
    EXPECT_FALSE(first.written);
    EXPECT_EQ(first.reason, QStringLiteral("cancelled"));
    EXPECT_EQ(read_file(path), original);
    EXPECT_EQ(all_entries(dir.path()), QStringList{QStringLiteral("old_tags.mkv")});

    // Once it has ended, the file can be written again.
    EXPECT_TRUE(write_tags(bytes(path), {QStringLiteral("Third"), std::nullopt}, scanned, real_settings()).written);
}

// A refused or failed write: the original as it was, nothing beside it.
struct failure_case {
    const char *label;
    const char *fixture;
    std::function<void(const QString &path)> prepare; // runs after the scan
    QString title;
    bool test_writer;
    const char *reason; // the start of the reason
};

void PrintTo(const failure_case &c, std::ostream *out)
{
    *out << c.label;
}

class Failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(Failure, LeavesTheOriginalUntouchedAndNothingBehind)
{
    const failure_case &c = GetParam();
    QTemporaryDir dir;
    const QString path = place(dir.path(), QString::fromLatin1(c.fixture));
    const std::optional<file_identity> scanned = identify(bytes(path));
    ASSERT_TRUE(scanned);
    if (c.prepare)
        c.prepare(path);
    const QStringList entries = all_entries(dir.path());
    const QByteArray before = read_file(path);

    const write_result result = write_tags(bytes(path), {c.title, QStringLiteral("Comment")}, *scanned,
                                           c.test_writer ? test_settings() : real_settings());
    EXPECT_FALSE(result.written);
    EXPECT_TRUE(result.reason.startsWith(QString::fromUtf8(c.reason))) << result.reason.toStdString();
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(all_entries(dir.path()), entries);
}

void append_byte(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::Append);
    file.write("x", 1);
}

std::vector<failure_case> failure_cases()
{
    return {
        {"read_only", "old_tags.mp4", [](const QString &p) { ::chmod(bytes(p).c_str(), 0444); },
         QStringLiteral("T"), false, "it is read-only"},
        {"changed_after_scan", "old_tags.mp4", append_byte, QStringLiteral("T"), false,
         "it changed since it was scanned"},
        {"symbolic_link", "old_tags.mp4",
         [](const QString &p) {
             QFile::rename(p, p + QStringLiteral(".target"));
             QFile::link(p + QStringLiteral(".target"), p);
         },
         QStringLiteral("T"), false, "it is a symbolic link"},
        {"hard_link", "old_tags.mkv", [](const QString &p) { ::link(bytes(p).c_str(), (bytes(p) + ".other").c_str()); },
         QStringLiteral("T"), false, "it has other hard links"},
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
    };
}

INSTANTIATE_TEST_SUITE_P(Writes, Failure, ::testing::ValuesIn(failure_cases()),
                         [](const ::testing::TestParamInfo<failure_case> &info) { return std::string(info.param.label); });

TEST(WriteTags, ABackupNameLeftByAKilledWriteDoesNotBlockTheNext)
{
    // Killed between keeping the backup and putting the copy in place:
    // the backup is a second name of the unchanged file.
    QTemporaryDir dir;
    const QString path = place(dir.path(), QStringLiteral("old_tags.mp4"));
    const QByteArray original = read_file(path);
    ASSERT_EQ(::link(bytes(path).c_str(), (bytes(path) + ".clipvane-orig").c_str()), 0);

    const write_result result = write(path, {QStringLiteral("New"), std::nullopt}, real_settings());
    ASSERT_TRUE(result.written) << result.reason.toStdString();
    EXPECT_EQ(result.backup_path, bytes(path) + ".clipvane-orig");
    EXPECT_EQ(read_file(QString::fromStdString(result.backup_path)), original);
    EXPECT_EQ(all_entries(dir.path()).size(), 2);
}

TEST(WriteTags, ChangedAfterScanIsRefusedEvenWithTheSameSize)
{
    QTemporaryDir dir;
    const QString path = place(dir.path(), QStringLiteral("old_tags.mp4"));
    file_identity scanned = *identify(bytes(path));
    scanned.mtime_ns -= 1000000000;
    const write_result result = write_tags(bytes(path), {QStringLiteral("T"), std::nullopt}, scanned, real_settings());
    EXPECT_EQ(result.reason, QStringLiteral("it changed since it was scanned"));
}

TEST(WriteTags, NameThatIsNotUtf8IsRefused)
{
    QTemporaryDir dir;
    const std::string path = bytes(dir.path()) + "/bad\xff name.mp4";
    {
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
    tiny_file_system disk(2048);
    if (!disk.mounted())
        GTEST_SKIP() << "needs a tmpfs (run as root): " << disk.why_not().toStdString();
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
        const QString path = place(disk.path(), QString::fromLatin1(fixture));
        const QByteArray before = read_file(path);
        const write_result result =
            write(path, {QStringLiteral("[fill the disk]"), long_value()}, test_settings());
        EXPECT_FALSE(result.written);
        EXPECT_EQ(result.reason, QStringLiteral("not enough free space (the disk filled up while it was written)"));
        EXPECT_EQ(read_file(path), before);
        QFile::remove(QDir(disk.path()).filePath(QStringLiteral("filler")));
        EXPECT_EQ(all_entries(disk.path()), QStringList{QString::fromLatin1(fixture)});
        QFile::remove(path);
    }
}

TEST(LibraryForm, ShowsEveryLineBreakAsASlash)
{
    EXPECT_EQ(library_form(QStringLiteral("a\r\nb\nc\rd")), QStringLiteral("a / b / c / d"));
    EXPECT_EQ(library_form(QStringLiteral("one line")), QStringLiteral("one line"));
}

} // namespace
} // namespace clipvane
