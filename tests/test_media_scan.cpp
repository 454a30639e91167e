#include "base/video_names.h"
#include "engine/media_scan.h"
#include "report/csv_report.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <clocale>
#include <map>
#include <random>

using namespace clipvane;
using namespace clipvane::testing;

namespace {

// What the library reads from each fixture that the scan keeps.
const std::map<QString, metadata_record> &expected_records()
{
    static const std::map<QString, metadata_record> records = [] {
        const std::optional<QString> none;
        const auto mpeg4 = QStringLiteral("MPEG-4");
        const metadata_record list[] = {
            make_record(QStringLiteral("complete.mp4"), QStringLiteral("Harbour at dawn, take 2"),
                        QStringLiteral("Shot on \"Lens B\""), 1000, 997, mpeg4),
            make_record(QStringLiteral("no_metadata.mp4"), none, none, 1000, 910, mpeg4),
            make_record(QStringLiteral("A.MKV"), QStringLiteral("Matroska upper"), none, 1000, 602,
                        QStringLiteral("Matroska")),
            make_record(QStringLiteral("b.Mp4"), QStringLiteral(" "),
                        QStringLiteral("na\u00efve \u2013 \u00fcn\u00efc\u00f6d\u00e9"), 1000, 981, mpeg4),
            make_record(QStringLiteral("Caf\u00e9 \u2615.mov"),
                        QStringLiteral("Caf\u00e9 \u6771\u4eac \U0001F3AC"), QStringLiteral("espresso"),
                        1000, 942, mpeg4),
            make_record(QStringLiteral("clip.MOV"), QStringLiteral("Clip"),
                        // The library reports a line break as " / ".
                        QStringLiteral("first line / second line"), 1000, 957, mpeg4),
            make_record(QStringLiteral(".mov"), QStringLiteral("Hidden"), QStringLiteral("dot file"),
                        1000, 931, mpeg4),
        };
        std::map<QString, metadata_record> by_name;
        for (const metadata_record &r : list)
            by_name.emplace(r.filename, r);
        return by_name;
    }();
    return records;
}

void expect_same(const metadata_record &actual, const metadata_record &expected)
{
    SCOPED_TRACE(expected.filename.toStdString());
    EXPECT_EQ(record_cells(actual), record_cells(expected));
}

TEST(MediaScan, FixtureFolderInListingOrder)
{
    QStringList expected_order;
    for (const QString &name : listing_order(fixture_folder()))
        if (expected_records().count(name))
            expected_order << name;
    ASSERT_EQ(expected_order.size(), 7);

    const captured_scan scan = scan_capturing(bytes(fixture_folder()), reader_settings());

    QStringList order;
    for (const metadata_record &r : scan.result.records) {
        order << r.filename;
        expect_same(r, expected_records().at(r.filename));
    }
    EXPECT_EQ(order, expected_order);
    EXPECT_EQ(scan.result.video_files, 8u);
    // A macOS "._" file named like a video is read and is none.
    ASSERT_EQ(scan.result.skipped.size(), 1u);
    EXPECT_EQ(scan.result.skipped[0].path, bytes(fixture_folder()) + "/._A.MKV");
    EXPECT_EQ(scan.result.skipped[0].reason, QStringLiteral("not a video the media library recognises"));
    // The sub-folder named like a video is not a video file: never opened,
    // not counted, one line names it.
    EXPECT_EQ(scan.err, QStringLiteral("Left out %1/folder.mp4: a folder, not a video file\n"
                                       "Skipped %1/._A.MKV: not a video the media library recognises\n")
                            .arg(fixture_folder()));
}

TEST(MediaScan, NameFilter)
{
    const struct {
        const char *name;
        bool video;
    } cases[] = {
        {"a.mp4", true},   {"A.MKV", true},       {"b.Mp4", true},   {"CLIP.MOV", true},
        {".mov", true},    {"._A.MKV", true},     {"c.avi", false},  {"d.m4v", false},
        {"e.mp4.part", false}, {"mp4", false},    {"x.mp4 ", false}, {"\xc3\x89T\xc3\x89.MOV", true},
        {"f.m\xe2\x84\xaav", false}, // the Kelvin sign, which lowers to "k"
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_video_name(c.name), c.video) << c.name;
}

TEST(MediaScan, WholeNumbersFromTheLibrarysText)
{
    const struct {
        const char *text;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"1000", 1000},          {"0", 0},
        {"1234.567", 1234},      {"999.999", 999},
        {"1099511627776", std::int64_t(1) << 40},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"1000000000000000019884624838656", std::nullopt},
        {"-5000", std::nullopt}, {"-0.5", std::nullopt}, {"+5", std::nullopt},
        {"", std::nullopt},      {"12 ms", std::nullopt},
        {".5", std::nullopt},    {"1.2.3", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(whole_part(QString::fromLatin1(c.text)), c.expected) << c.text;
}

// The rows of a golden report, put in the order `folder` lists its files.
QByteArray golden_in_listing_order(const QString &golden, const QString &folder)
{
    const QList<QByteArray> lines = read_file(golden).split('\n');
    std::map<QString, QByteArray> by_name;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (!lines[i].isEmpty())
            by_name[QString::fromUtf8(lines[i].left(lines[i].indexOf(',')))] = lines[i];
    }
    QByteArray expected = lines[0] + '\n';
    for (const QString &name : listing_order(folder)) {
        if (by_name.count(name))
            expected += by_name[name] + '\n';
    }
    return expected;
}

TEST(MediaScan, ReadersReproduceTheGoldenReports)
{
    for (const char *name : {"scan", "varied"}) {
        const QString folder = QStringLiteral(CLIPVANE_TEST_DATA "/") + QLatin1String(name);
        const QByteArray expected = golden_in_listing_order(
            QStringLiteral(CLIPVANE_TEST_DATA "/golden/%1.csv").arg(QLatin1String(name)), folder);
        for (int jobs : {1, 2, 5}) {
            SCOPED_TRACE(std::string(name) + ", jobs " + std::to_string(jobs));
            const captured_scan scan = scan_capturing(bytes(folder), reader_settings(jobs));
            EXPECT_EQ(csv_bytes(scan.result.records), expected);
        }
    }
}

TEST(MediaScan, FastReadingGivesTheLibraryDefaultsValues)
{
    scan_settings defaults = reader_settings();
    defaults.library_defaults = true;
    for (const char *name : {"scan", "varied"}) {
        SCOPED_TRACE(name);
        const QString folder = QStringLiteral(CLIPVANE_TEST_DATA "/") + QLatin1String(name);
        EXPECT_EQ(csv_bytes(scan_capturing(bytes(folder), reader_settings()).result.records),
                  csv_bytes(scan_capturing(bytes(folder), defaults).result.records));
    }
}

TEST(MediaScan, FilesTheLibraryFindsNoFormatInAreSkipped)
{
    QTemporaryDir dir;
    // The same bytes on every run: what the library makes of them never varies.
    std::mt19937 bits(18);
    QByteArray random(100000, '\0');
    for (char &byte : random)
        byte = char(bits());
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"empty.mp4", QByteArray()},
        {"text.mov", QByteArray("Shot list: harbour at dawn, take 2\n")},
        {"random.mkv", random},
    };
    for (const auto &c : cases)
        ASSERT_NO_FATAL_FAILURE(write_file(dir.filePath(QLatin1String(c.name)), c.bytes));
    copy_fixtures(dir.path(), {QStringLiteral("complete.mp4")});

    for (int jobs : {1, 2}) {
        SCOPED_TRACE(jobs);
        const captured_scan scan = scan_capturing(bytes(dir.path()), reader_settings(jobs));
        ASSERT_EQ(scan.result.records.size(), 1u);
        expect_same(scan.result.records[0], expected_records().at(QStringLiteral("complete.mp4")));
        EXPECT_EQ(scan.result.video_files, 4u);
        std::map<std::string, QString> skipped;
        for (const skipped_file &s : scan.result.skipped)
            skipped[s.path] = s.reason;
        for (const auto &c : cases) {
            const QString path = dir.filePath(QLatin1String(c.name));
            EXPECT_EQ(skipped[bytes(path)], QStringLiteral("not a video the media library recognises")) << c.name;
            EXPECT_TRUE(scan.err.contains(
                QStringLiteral("Skipped %1: not a video the media library recognises\n").arg(path)))
                << scan.err.toStdString();
        }
        EXPECT_EQ(skipped.size(), 3u);
    }
}

// What tells a file the writer cannot handle from a healthy video, as the
// reader finds it, on real files: each row's values stay what the library
// said (a file cut short is still "MPEG-4" of no duration), its facts say
// the rest.
TEST(MediaScan, DamagedAndFragmentedFilesAreToldApartByTheirFacts)
{
    const struct {
        const char *fixture; // under tests/data
        const char *name;    // as copied
        protocol::file_facts facts;
    } cases[] = {
        // Cut off before its index: the library still says MPEG-4.
        {"write/damaged.mp4", "cut_short.mp4", {true, false, true}},
        {"write/fragmented.mp4", "fragments_indexed.mp4", {false, true, false}},
        {"varied/fragmented.mp4", "fragments.mp4", {false, true, false}},
        // A Matroska header and nothing after it.
        {"write/damaged.mkv", "header_only.mkv", {false, false, true}},
        // A live recording: its clusters' sizes unknown.
        {"write/places/live.mkv", "live.mkv", {false, false, false, true}},
        {"write/no_tags.mp4", "healthy.mp4", {}},
        {"varied/faststart.mp4", "index_first.mp4", {}},
        {"write/old_tags.mov", "healthy.mov", {}},
        {"write/old_tags.mkv", "healthy.mkv", {}},
    };
    QTemporaryDir dir;
    for (const auto &c : cases)
        ASSERT_TRUE(QFile::copy(QStringLiteral(CLIPVANE_TEST_DATA "/") + QLatin1String(c.fixture),
                                dir.filePath(QLatin1String(c.name))));
    const captured_scan scan = scan_capturing(bytes(dir.path()), reader_settings());
    EXPECT_TRUE(scan.result.skipped.empty()) << scan.err.toStdString();
    std::map<QString, const metadata_record *> by_name;
    for (const metadata_record &r : scan.result.records)
        by_name[r.filename] = &r;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const metadata_record *record = by_name[QLatin1String(c.name)];
        ASSERT_TRUE(record);
        EXPECT_EQ(record->facts, c.facts);
        EXPECT_EQ(unwritable_reason(record->facts).isEmpty(), !c.facts.any());
    }
    const metadata_record &cut = *by_name[QStringLiteral("cut_short.mp4")];
    EXPECT_EQ(cut.format, QStringLiteral("MPEG-4"));
    EXPECT_FALSE(cut.duration_ms);
}

TEST(MediaScan, FoldersWithoutVideosGiveNothing)
{
    QTemporaryDir empty;
    EXPECT_EQ(scan_folder(bytes(empty.path()), reader_settings()).video_files, 0u);

    QTemporaryDir others;
    copy_fixtures(others.path(), {QStringLiteral("c.avi"), QStringLiteral("d.m4v"),
                                  QStringLiteral("e.mp4.part"), QStringLiteral("notes.txt")});
    const scan_result result = scan_folder(bytes(others.path()), reader_settings());
    EXPECT_EQ(result.video_files, 0u);
    EXPECT_TRUE(result.records.empty());
}

// What the library reads from `fixture` under the name `name`.
metadata_record fixture_record(const QString &fixture, const QString &name)
{
    const metadata_record &r = expected_records().at(fixture);
    return make_record(name, r.title, r.comment, r.duration_ms, r.file_size, r.format);
}

TEST(MediaScan, AFolderMovedDuringTheScanIsStillTheOneRead)
{
    QTemporaryDir work;
    const QString original = make_folder(work.path(), QStringLiteral("Clips"),
                                         {QStringLiteral("complete.mp4"), QStringLiteral("A.MKV"),
                                          QStringLiteral("clip.MOV")});
    // Its first reader dies on abort-once and one is killed over its time
    // on hang-reader: readers are started after the folder has moved.
    ASSERT_TRUE(QFile::copy(fixture_folder() + QStringLiteral("/b.Mp4"), original + QStringLiteral("/abort-once.mp4")));
    ASSERT_TRUE(QFile::copy(fixture_folder() + QStringLiteral("/complete.mp4"),
                            original + QStringLiteral("/hang-reader.mp4")));
    const std::map<QString, QString> fixture_of = {
        {QStringLiteral("complete.mp4"), QStringLiteral("complete.mp4")},
        {QStringLiteral("A.MKV"), QStringLiteral("A.MKV")},
        {QStringLiteral("clip.MOV"), QStringLiteral("clip.MOV")},
        {QStringLiteral("abort-once.mp4"), QStringLiteral("b.Mp4")},
    };
    const QString moved = work.filePath(QStringLiteral("Moved"));
    const QString moved_again = work.filePath(QStringLiteral("Moved again"));

    // Once the files are listed and before any is read, the folder is
    // renamed and another one takes its name: the same names with other
    // values, and one more. Two files on, it is renamed again.
    bool moves_done = true;
    const auto move_folder = [&](std::size_t done, std::size_t) {
        if (done == 0) {
            moves_done = moves_done && QDir().rename(original, moved);
            const QString decoy = make_folder(work.path(), QStringLiteral("Clips"));
            for (const char *name : {"complete.mp4", "A.MKV", "clip.MOV", "abort-once.mp4", "extra.mp4"})
                moves_done = moves_done
                    && QFile::copy(fixture_folder() + QStringLiteral("/no_metadata.mp4"),
                                   decoy + QLatin1Char('/') + QLatin1String(name));
        } else if (done == 2) {
            moves_done = moves_done && QDir().rename(moved, moved_again);
        }
    };
    ::testing::internal::CaptureStderr();
    const scan_result result =
        scan_folder(bytes(original), test_reader_settings(1, std::chrono::seconds(1)), move_folder);
    const QString err = QString::fromStdString(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(moves_done);

    QStringList expected_order;
    for (const QString &name : listing_order(moved_again))
        if (fixture_of.count(name))
            expected_order << name;
    QStringList order;
    for (const metadata_record &r : result.records) {
        order << r.filename;
        expect_same(r, fixture_record(fixture_of.at(r.filename), r.filename));
    }
    EXPECT_EQ(order, expected_order);
    EXPECT_EQ(result.video_files, 5u);
    ASSERT_EQ(result.skipped.size(), 1u) << err.toStdString();
    EXPECT_EQ(result.skipped[0].path, bytes(original) + "/hang-reader.mp4");
    EXPECT_FALSE(err.contains(QStringLiteral("cannot open"))) << err.toStdString();
}

TEST(MediaScan, AFolderThatCannotBeListedFailsNamingIt)
{
    const QString missing = QDir::tempPath() + QStringLiteral("/clipvane-no-such-folder");
    try {
        scan_folder(bytes(missing), reader_settings());
        FAIL() << "expected a failure";
    } catch (const std::runtime_error &failure) {
        EXPECT_EQ(QString::fromUtf8(failure.what()),
                  QStringLiteral("Cannot list folder %1: No such file or directory").arg(missing));
    }
}

} // namespace
