#include "media/media_scan.h"
#include "test_support.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <clocale>
#include <map>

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
            // Not a video: the library still reports its size.
            make_record(QStringLiteral("._A.MKV"), none, none, std::nullopt, 26, none),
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
    ASSERT_EQ(expected_order.size(), 8);

    ::testing::internal::CaptureStderr();
    const metadata_list records = scan_folder(fixture_folder());
    const std::string err = ::testing::internal::GetCapturedStderr();

    QStringList order;
    for (const metadata_record &r : records) {
        order << r.filename;
        expect_same(r, expected_records().at(r.filename));
    }
    EXPECT_EQ(order, expected_order);
    // The sub-folder named like a video is handed to the library, which
    // cannot open it: one line names it and the scan goes on.
    EXPECT_EQ(QString::fromStdString(err),
              QStringLiteral("Skipped %1/folder.mp4: the media library cannot open it\n")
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
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_video_name(QString::fromUtf8(c.name)), c.video) << c.name;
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
        {"", std::nullopt},      {"12 ms", std::nullopt},
        {".5", std::nullopt},    {"1.2.3", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(whole_part(QString::fromLatin1(c.text)), c.expected) << c.text;
}

TEST(MediaScan, ParallelReadingKeepsTheListingOrder)
{
    const metadata_list one = scan_folder(fixture_folder(), 1);
    const metadata_list many = scan_folder(fixture_folder(), 4);
    ASSERT_EQ(one.size(), many.size());
    for (std::size_t i = 0; i < one.size(); ++i)
        EXPECT_EQ(record_cells(one[i]), record_cells(many[i]));
}

TEST(MediaScan, FastReadingGivesTheLibraryDefaultsValues)
{
    for (const QString &name : listing_order(fixture_folder())) {
        const QString path = fixture_folder() + QLatin1Char('/') + name;
        SCOPED_TRACE(name.toStdString());
        const auto fast = extract_metadata(path, parse_options::fast);
        const auto defaults = extract_metadata(path, parse_options::library_defaults);
        ASSERT_EQ(fast.has_value(), defaults.has_value());
        if (fast) {
            EXPECT_EQ(record_cells(*fast), record_cells(*defaults));
        }
    }
}

TEST(MediaScan, NonAsciiNamesReadUnderTheCLocale)
{
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    const auto record =
        extract_metadata(fixture_folder() + QStringLiteral("/Caf\u00e9 \u2615.mov"));
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_TRUE(record);
    expect_same(*record, expected_records().at(QStringLiteral("Caf\u00e9 \u2615.mov")));
}

TEST(MediaScan, FoldersWithoutVideosGiveNothing)
{
    QTemporaryDir empty;
    EXPECT_TRUE(scan_folder(empty.path()).empty());

    QTemporaryDir others;
    copy_fixtures(others.path(), {QStringLiteral("c.avi"), QStringLiteral("d.m4v"),
                                  QStringLiteral("e.mp4.part"), QStringLiteral("notes.txt")});
    EXPECT_TRUE(scan_folder(others.path()).empty());
}

TEST(MediaScan, AFolderThatCannotBeListedFailsNamingIt)
{
    const QString missing = QDir::tempPath() + QStringLiteral("/clipvane-no-such-folder");
    try {
        scan_folder(missing);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error &failure) {
        EXPECT_EQ(QString::fromUtf8(failure.what()),
                  QStringLiteral("Cannot list folder %1: No such file or directory").arg(missing));
    }
}

} // namespace
