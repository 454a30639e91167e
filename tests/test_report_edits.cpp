// What an edited report asks to write: which rows become edits, and why
// the others are refused or left out.

#include "jobs/report_edits.h"

#include <gtest/gtest.h>

namespace clipvane {
namespace {

report_row row(const char *name, const char *title, const char *comment, const char *size = "1000")
{
    report_row r;
    r[0] = QString::fromUtf8(name);
    r[1] = QString::fromUtf8(title);
    r[2] = QString::fromUtf8(comment);
    r[5] = QString::fromUtf8(size);
    return r;
}

TEST(ReportEdits, EachRowIsWrittenRefusedWithItsReasonOrLeftOut)
{
    const metadata_list current = {
        make_record(QStringLiteral("a.mp4"), QStringLiteral("Old"), std::nullopt, 1000, 1000, QStringLiteral("MPEG-4")),
        make_record(QStringLiteral("b.mkv"), std::nullopt, QStringLiteral("Line one / line two"), 1000, 1000,
                    QStringLiteral("Matroska")),
        make_record(QStringLiteral("twice.mov"), std::nullopt, std::nullopt, 1000, 1000, QStringLiteral("MPEG-4")),
    };
    std::map<std::string, file_identity> identities;
    for (const char *name : {"a.mp4", "b.mkv", "twice.mov", "bad\xff.mp4"})
        identities[name] = file_identity{1000, 1, 2};

    const struct {
        report_row row;
        const char *refusal;                       // nullptr: written
        std::optional<QString> title, comment;     // what is written
    } cases[] = {
        {row("a.mp4", "New", ""), nullptr, QStringLiteral("New"), std::nullopt},
        // A spreadsheet's own way of showing the size is no change.
        {row("a.mp4", "New", "", "1.00E+03"), nullptr, QStringLiteral("New"), std::nullopt},
        {row("a.mp4", "New", "", "2000"), "it changed since the report was made", {}, {}},
        {row("b.mkv", "", "Line one\r\nline two\n"), "left out", {}, {}}, // as the library shows it already
        {row("b.mkv", "T", "Line one\nline two"), nullptr, QStringLiteral("T"), std::nullopt},
        {row("sub/a.mp4", "T", ""), "not a file directly in the folder", {}, {}},
        {row("..", "T", ""), "not a file directly in the folder", {}, {}},
        {row("gone.mp4", "T", ""), "no readable video file of that name in the folder", {}, {}},
        {row("bad\xEF\xBF\xBD.mp4", "T", ""), "its name is not valid UTF-8", {}, {}},
        {row("a.mp4", "", ""), "left out", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row[0].toStdString() + " " + c.row[1].toStdString() + " " + c.row[5].toStdString());
        const std::vector<file_edit> edits = edits_from_report({c.row}, "/clips", identities, current);
        if (c.refusal && std::string(c.refusal) == "left out") {
            EXPECT_TRUE(edits.empty());
            continue;
        }
        ASSERT_EQ(edits.size(), 1u);
        EXPECT_EQ(edits[0].path, "/clips/" + c.row[0].toUtf8().toStdString());
        if (c.refusal) {
            EXPECT_EQ(edits[0].refusal, QString::fromUtf8(c.refusal));
            EXPECT_FALSE(edits[0].scanned);
        } else {
            EXPECT_EQ(edits[0].refusal, QString());
            EXPECT_TRUE(edits[0].scanned);
            EXPECT_EQ(edits[0].values.title, c.title);
            EXPECT_EQ(edits[0].values.comment, c.comment);
        }
    }
}

TEST(ReportEdits, AFileListedTwiceIsNotWrittenAndSaidOnce)
{
    const metadata_list current = {
        make_record(QStringLiteral("twice.mov"), std::nullopt, std::nullopt, 1000, 1000, QStringLiteral("MPEG-4"))};
    const std::map<std::string, file_identity> identities = {{"twice.mov", {1000, 1, 2}}};
    const std::vector<file_edit> edits = edits_from_report(
        {row("twice.mov", "One", ""), row("twice.mov", "Two", ""), row("twice.mov", "", "")}, "/clips", identities,
        current);
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].refusal, QStringLiteral("the report lists it more than once"));
}

} // namespace
} // namespace clipvane
