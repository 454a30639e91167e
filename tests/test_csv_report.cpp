#include "report/csv_report.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace clipvane;
using namespace clipvane::testing;

namespace {

const QDateTime moment(QDate(2026, 1, 2), QTime(3, 4, 5));

TEST(CsvReport, PathFromFolderExportFolderAndTime)
{
    const struct {
        const char *folder;
        std::optional<QString> export_folder;
        const char *expected;
    } cases[] = {
        {"/videos/Clips", std::nullopt, "/videos/Clips/Clips_metadata_20260102-030405.csv"},
        {"/videos/Clips", QStringLiteral("/reports"), "/reports/Clips_metadata_20260102-030405.csv"},
        {"/videos/Clips", QStringLiteral("/reports/"), "/reports/Clips_metadata_20260102-030405.csv"},
        {"/videos/Clips", QString(), "/videos/Clips/Clips_metadata_20260102-030405.csv"},
        {"/videos/Clips//", std::nullopt, "/videos/Clips//Clips_metadata_20260102-030405.csv"},
        {"/", std::nullopt, "/_metadata_20260102-030405.csv"},
        {"/v/Caf\xc3\xa9 \xe2\x98\x95", std::nullopt,
         "/v/Caf\xc3\xa9 \xe2\x98\x95/Caf\xc3\xa9 \xe2\x98\x95_metadata_20260102-030405.csv"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(build_csv_path(QString::fromUtf8(c.folder), c.export_folder, moment),
                  QString::fromUtf8(c.expected));
    }
    EXPECT_EQ(build_csv_path(QStringLiteral("/v/C"), std::nullopt,
                             QDateTime(QDate(987, 12, 31), QTime(23, 59, 59))),
              QStringLiteral("/v/C/C_metadata_09871231-235959.csv"));
}

TEST(CsvReport, FieldsAreQuotedOnlyWhenTheyMustBe)
{
    const struct {
        const char *field;
        const char *expected;
    } cases[] = {
        {"plain", "plain"},
        {"00:01:02", "00:01:02"},
        {"1.50 GB", "1.50 GB"},
        {"a; b", "a; b"},
        {"", ""},
        {"Sunset, take 2", "\"Sunset, take 2\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line one\nline two", "\"line one\nline two\""},
        {"carriage\rreturn", "\"carriage\rreturn\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(csv_field(QString::fromUtf8(c.field)), QString::fromUtf8(c.expected)) << c.field;
}

TEST(CsvReport, ReportBytes)
{
    const std::optional<QString> none;
    const metadata_list records = {
        make_record(QStringLiteral("Caf\u00e9 \u2615.mov"), QStringLiteral("Sunset, \"take 2\""),
                    QStringLiteral("two\nlines"), 1500, 1610612736, QStringLiteral("MPEG-4")),
        make_record(QStringLiteral("b.mkv"), none, none, 0, std::nullopt, none),
    };
    EXPECT_EQ(csv_bytes(records),
              QByteArray("Filename,Title,Comment,Duration (ms),Duration (HH:MM:SS),"
                         "File Size (bytes),File Size (GB),Format,Notes\n"
                         "Caf\xc3\xa9 \xe2\x98\x95.mov,\"Sunset, \"\"take 2\"\"\",\"two\nlines\","
                         "1500,00:00:01,1610612736,1.50 GB,MPEG-4,\xe2\x9c\x85 All good\n"
                         "b.mkv,,,0,,,,,\xe2\x9d\x97 Missing Title; "
                         "\xe2\x9a\xa0\xef\xb8\x8f Missing Comment\n"));
}

TEST(CsvReport, WriteReplacesTheFileWhole)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.csv"));
    const metadata_list one = {make_record(QStringLiteral("a.mp4"), QStringLiteral("T"),
                                           QStringLiteral("C"), 1, 1, QStringLiteral("MPEG-4"))};
    write_csv(path, one);
    write_csv(path, {});
    EXPECT_EQ(read_file(path), csv_bytes({}));
    write_csv(path, one);
    EXPECT_EQ(read_file(path), csv_bytes(one));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("r.csv")});
}

TEST(CsvReport, FailedWriteLeavesNothingBehind)
{
    QTemporaryDir dir;
    const QString missing_folder_path = dir.filePath(QStringLiteral("gone/r.csv"));
    try {
        write_csv(missing_folder_path, {});
        FAIL() << "expected a failure";
    } catch (const std::runtime_error &failure) {
        EXPECT_TRUE(QString::fromUtf8(failure.what())
                        .startsWith(QStringLiteral("Cannot write report %1: ").arg(missing_folder_path)))
            << failure.what();
    }

    // A folder where the report should go: it cannot be replaced, and
    // nothing else appears beside it.
    const QString occupied = dir.filePath(QStringLiteral("taken.csv"));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("taken.csv")));
    EXPECT_THROW(write_csv(occupied, {}), std::runtime_error);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("taken.csv")});
}

} // namespace
