#include "engine/metadata_record.h"

#include <QStringList>

#include <gtest/gtest.h>

using namespace clipvane;

namespace {

const std::optional<QString> none;

TEST(MetadataRecord, DurationText)
{
    const struct {
        std::optional<std::int64_t> ms;
        const char *expected;
    } cases[] = {
        {std::nullopt, ""},
        {0, ""},
        {999, "00:00:00"},
        {1000, "00:00:01"},
        {3599999, "00:59:59"},
        {3600000, "01:00:00"},
        {3723000, "01:02:03"},
        {360000000, "100:00:00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ms ? std::to_string(*c.ms) : "absent");
        EXPECT_EQ(format_duration(c.ms), QString::fromUtf8(c.expected));
    }
}

TEST(MetadataRecord, SizeTextInBinaryGigabytesWithTiesToEven)
{
    const std::int64_t gib = 1073741824;
    const struct {
        std::optional<std::int64_t> bytes;
        const char *expected;
    } cases[] = {
        {std::nullopt, ""},
        {0, ""},
        {1, "0.00 GB"},
        {gib, "1.00 GB"},
        {gib + gib / 2, "1.50 GB"},
        {gib / 8, "0.12 GB"},     // 0.125 exactly: tie goes to the even digit
        {3 * gib / 8, "0.38 GB"}, // 0.375 exactly
        {5 * gib / 8, "0.62 GB"},
        {gib / 200 + 1, "0.01 GB"}, // just above 0.005
        {std::int64_t(1) << 40, "1024.00 GB"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes ? std::to_string(*c.bytes) : "absent");
        EXPECT_EQ(format_gb(c.bytes), QString::fromUtf8(c.expected));
    }
}

TEST(MetadataRecord, NotesText)
{
    const QString missing_title = QStringLiteral("\u2757 Missing Title");
    const QString missing_comment = QStringLiteral("\u26A0\uFE0F Missing Comment");
    const struct {
        std::optional<QString> title;
        std::optional<QString> comment;
        QString expected;
    } cases[] = {
        {QStringLiteral("T"), QStringLiteral("C"), QStringLiteral("\u2705 All good")},
        {QStringLiteral(" "), QStringLiteral(" "), QStringLiteral("\u2705 All good")},
        {none, QStringLiteral("C"), missing_title},
        {QStringLiteral("T"), none, missing_comment},
        {QString(), none, missing_title + QStringLiteral("; ") + missing_comment},
        {none, QString(), missing_title + QStringLiteral("; ") + missing_comment},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(notes_text(c.title, c.comment), c.expected);
    }
    EXPECT_EQ(missing_title.toUtf8(), QByteArray("\xE2\x9D\x97 Missing Title"));
    EXPECT_EQ(missing_comment.toUtf8(), QByteArray("\xE2\x9A\xA0\xEF\xB8\x8F Missing Comment"));
}

TEST(MetadataRecord, CellsFollowTheColumnsAndKeepAbsentValuesApart)
{
    ASSERT_EQ(QStringList(columns.cbegin(), columns.cend()).join(QLatin1Char('|')),
              QStringLiteral("Filename|Title|Comment|Duration (ms)|Duration (HH:MM:SS)|"
                             "File Size (bytes)|File Size (GB)|Format|Notes"));

    const auto full = record_cells(make_record(QStringLiteral("a.mp4"), QStringLiteral("T"),
                                               QStringLiteral("C"), 3600000, 1073741824,
                                               QStringLiteral("MPEG-4")));
    const std::optional<QString> expected_full[] = {
        QStringLiteral("a.mp4"), QStringLiteral("T"), QStringLiteral("C"),
        QStringLiteral("3600000"), QStringLiteral("01:00:00"), QStringLiteral("1073741824"),
        QStringLiteral("1.00 GB"), QStringLiteral("MPEG-4"), QStringLiteral("\u2705 All good")};
    EXPECT_TRUE(std::equal(full.cbegin(), full.cend(), std::cbegin(expected_full)));

    // Zero duration: the number is there, its text is empty; absent values stay absent.
    const auto sparse = record_cells(make_record(QStringLiteral("b.mkv"), none, none, 0,
                                                 std::nullopt, none));
    EXPECT_EQ(sparse[1], none);
    EXPECT_EQ(sparse[2], none);
    EXPECT_EQ(sparse[3], QStringLiteral("0"));
    EXPECT_EQ(sparse[4], QString());
    EXPECT_EQ(sparse[5], none);
    EXPECT_EQ(sparse[6], QString());
    EXPECT_EQ(sparse[7], none);
}

} // namespace
