/*
 * Checks what a user is told when a job ends: whether the table is refilled, the status text, and
 * the message boxes in their order. Small helpers build records, skipped files and write attempts,
 * and the same names and reasons come back in the expected lines. One table pairs a scan, its
 * writes, a failure and a report path with the expected outcome, and a single loop passes each row
 * to outcome_of and compares the result. The expected strings are spelled out here, so a change of
 * wording in the program needs the same change in the table.
 */
#include "app/outcome_text.h"
#include "test_support.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <string>

using namespace clipvane;

namespace {

// A record with a title and a comment. In the table below such a row adds to the file count but
// leaves the number needing attention at 0.
metadata_record good(const QString &name)
{
    return make_record(name, QStringLiteral("A title"), QStringLiteral("A comment"), 1000, 2000,
                       QStringLiteral("MPEG-4"));
}

// Differs from good() only in its title, which is absent rather than empty. That alone makes the
// status count the file: one of these gives "1 needs attention".
metadata_record untitled(const QString &name)
{
    return make_record(name, std::nullopt, QStringLiteral("A comment"), 1000, 2000, QStringLiteral("MPEG-4"));
}

// `count` files skipped in folder /clips, named 01.mp4 on.
std::vector<skipped_file> skipped(int count)
{
    // The number is padded to two digits, so 1 gives /clips/01.mp4 and 12 gives /clips/12.mp4. The
    // padding and the reason must stay the same as in skipped_lines(), or the expected boxes no
    // longer match.
    std::vector<skipped_file> files;
    for (int i = 1; i <= count; ++i)
        files.push_back({QStringLiteral("/clips/%1.mp4").arg(i, 2, 10, QLatin1Char('0')).toStdString(),
                         QStringLiteral("signal 6")});
    return files;
}

// Their box lines, from the first.
QStringList skipped_lines(int count, int first = 1)
{
    // The folder is left out on purpose: a file directly in the scanned folder is shown by its
    // bare name, so /clips/01.mp4 becomes "01.mp4: signal 6".
    QStringList lines;
    for (int i = first; i <= count; ++i)
        lines << QStringLiteral("%1.mp4: signal 6").arg(i, 2, 10, QLatin1Char('0'));
    return lines;
}

// A successful attempt has no reason, and it is only counted in the box, not named there.
write_attempt written(const char *name)
{
    return {QString::fromUtf8(name), true, {}};
}

// The reason is repeated word for word in hard_links and refused_lines below, so the three must
// change together.
write_attempt refused(const char *name)
{
    return {QString::fromUtf8(name), false, QStringLiteral("it has other hard links")};
}

// The flattened form of a box: kind is compared with the box's own kind, the other three with the
// fields of its message. Leaving details as {} expects a box without any details.
struct expected_box {
    box_kind kind;
    QString title;
    QString text;
    QString details;
};

// Both sides of a comparison go through this function. A kind added to the enum needs its own case
// here, because two different kinds without one would both give an empty string and compare as
// equal.
QString kind_name(box_kind kind)
{
    switch (kind) {
    case box_kind::information:
        return QStringLiteral("information");
    case box_kind::warning:
        return QStringLiteral("warning");
    case box_kind::error:
        return QStringLiteral("error");
    }
    return {};
}

TEST(OutcomeText, EachWayAJobEndsHasItsStatusAndBoxes)
{
    const QString report = QStringLiteral("/clips/clips_metadata_20260101-120000.csv");
    const QString saved = QStringLiteral("CSV saved as:\n") + report;
    const QString failure = QStringLiteral("Cannot list folder /clips: No such file or directory");
    const QString hard_links = QStringLiteral("b.mp4: it has other hard links");
    // Starts with a blank line because it is always joined after the line with the saved report,
    // within the same box.
    const QString one_skipped = QStringLiteral("\n\n1 video file could not be read and is not in the report:\n");
    // Eleven is one more than the ten lines a box shows, the smallest number that makes the text
    // end in "and 1 more". The names are not padded here: 1.mp4 to 11.mp4.
    std::vector<write_attempt> eleven_refused;
    QStringList refused_lines;
    for (int i = 1; i <= 11; ++i) {
        // Held in a variable so that the pointer from c_str() stays valid while refused() turns it
        // into a QString.
        const std::string name = std::to_string(i) + ".mp4";
        eleven_refused.push_back(refused(name.c_str()));
        refused_lines << QString::fromStdString(name) + QStringLiteral(": it has other hard links");
    }

    const struct {
        const char *what;
        // Filled by position: records, skipped entries, video files found, whether it was
        // cancelled, and in seventh place the top folder of a tree, from which names beneath are
        // shown. The files found are the records plus the skipped files: one record and eleven
        // skipped give 12. A folder that cannot be listed is a skipped entry too, but leaves the
        // number at 0.
        scan_result scan;
        // How many writes were asked for, then the attempts really made. The first may be larger:
        // {2, one refused} reads "0 of 2 files", and {2, none} gives no box about writes at all.
        job_writes writes;
        // A failure does not rule out records: when only the report failed, the rows are still
        // shown and counted, and the error box comes on top of that.
        std::optional<QString> failure;
        std::optional<QString> report;
        // True in exactly those rows whose scan holds records; a cancelled, failed or empty scan
        // leaves the table as it was.
        bool refill;
        // Absent means that the outcome sets no status, which is not the same as setting an empty
        // one.
        std::optional<QString> status;
        // In the order they are to appear: what happened to the writes comes before the result of
        // the scan. When a report was saved, both are told in one box. An empty list expects no
        // box, as after a cancelled scan.
        std::vector<expected_box> boxes;
    } cases[] = {
        {"a scan cancelled", {{}, {}, 0, true, {}, {}, {}, {}}, {}, {}, {}, false, QStringLiteral("Scan cancelled"), {}},
        {"writes cancelled after one", {{}, {}, 0, true, {}, {}, {}, {}}, {2, {written("a.mp4")}}, {}, {}, false,
         QStringLiteral("Cancelled \u00b7 1 file written"), {}},
        {"writes cancelled after a refusal", {{}, {}, 0, true, {}, {}, {}, {}}, {2, {refused("b.mp4")}}, {}, {}, false,
         QStringLiteral("Cancelled \u00b7 0 files written"),
         {{box_kind::warning, QStringLiteral("Some Changes Not Written"),
           QStringLiteral("Wrote the changes to 0 of 2 files. Not written:\n") + hard_links, hard_links}}},
        {"a folder that cannot be listed", {}, {}, failure, {}, false, {},
         {{box_kind::error, QStringLiteral("Scan Failed"), failure, {}}}},
        {"writes, then a scan that fails", {}, {1, {written("a.mp4")}}, failure, {}, false, {},
         {{box_kind::information, QStringLiteral("Changes Written"), QStringLiteral("Wrote the changes to 1 file."), {}},
          {box_kind::error, QStringLiteral("Scan Failed"), failure, {}}}},
        {"no video files", {{}, {}, 0, false, {}, {}, {}, {}}, {}, {}, {}, false, {},
         {{box_kind::information, QStringLiteral("Scan Complete"), QStringLiteral("No video files found."), {}}}},
        {"writes, then no video files", {{}, {}, 0, false, {}, {}, {}, {}}, {1, {refused("b.mp4")}}, {}, {}, false, {},
         {{box_kind::warning, QStringLiteral("Some Changes Not Written"),
           QStringLiteral("Wrote the changes to 0 of 1 file. Not written:\n") + hard_links, hard_links},
          {box_kind::information, QStringLiteral("Scan Complete"), QStringLiteral("No video files found."), {}}}},
        {"the one video file unreadable", {{}, skipped(1), 1, false, {}, {}, {}, {}}, {}, {}, {}, false, {},
         {{box_kind::warning, QStringLiteral("Scan Complete"),
           QStringLiteral("The video file could not be read:\n") + skipped_lines(1).join(QString()),
           skipped_lines(1).join(QString())}}},
        {"twelve video files unreadable", {{}, skipped(12), 12, false, {}, {}, {}, {}}, {}, {}, {}, false, {},
         {{box_kind::warning, QStringLiteral("Scan Complete"),
           QStringLiteral("None of the 12 video files could be read:\n")
               + (skipped_lines(10) << QStringLiteral("and 2 more")).join(QLatin1Char('\n')),
           skipped_lines(12).join(QLatin1Char('\n'))}}},
        {"rows, but the report failed", {{untitled(QStringLiteral("a.mp4"))}, {}, 1, false, {}, {}, {}, {}}, {}, failure, {}, true,
         QStringLiteral("1 file \u00b7 1 needs attention"),
         {{box_kind::error, QStringLiteral("Scan Failed"), failure, {}}}},
        {"rows and their report", {{good(QStringLiteral("a.mp4")), untitled(QStringLiteral("b.mp4"))}, {}, 2, false, {}, {}, {}, {}},
         {}, {}, report, true, QStringLiteral("2 files \u00b7 1 needs attention"),
         {{box_kind::information, QStringLiteral("Export Complete"), saved, {}}}},
        {"rows, one file skipped", {{good(QStringLiteral("a.mp4"))}, skipped(1), 2, false, {}, {}, {}, {}}, {}, {}, report, true,
         QStringLiteral("1 file \u00b7 0 need attention \u00b7 1 skipped"),
         {{box_kind::information, QStringLiteral("Export Complete"),
           saved + one_skipped + skipped_lines(1).join(QString()), skipped_lines(1).join(QString())}}},
        {"a tree: a file beneath named by its path",
         {{good(QStringLiteral("a.mp4"))}, {{"/clips/Day 1/x.mp4", QStringLiteral("cannot open it (Permission denied)")}}, 2,
          false, {}, {}, "/clips", {}},
         {}, {}, report, true, QStringLiteral("1 file \u00b7 0 need attention \u00b7 1 skipped"),
         {{box_kind::information, QStringLiteral("Export Complete"),
           saved + one_skipped + QStringLiteral("Day 1/x.mp4: cannot open it (Permission denied)"),
           QStringLiteral("Day 1/x.mp4: cannot open it (Permission denied)")}}},
        {"a tree: no video files, a folder that cannot be listed",
         {{}, {{"/clips/locked", QStringLiteral("cannot list this folder (Permission denied)")}}, 0, false, {}, {}, "/clips", {}},
         {}, {}, {}, false, {},
         {{box_kind::warning, QStringLiteral("Scan Complete"),
           QStringLiteral("No video files found in the folders that could be listed:\n"
                          "locked: cannot list this folder (Permission denied)"),
           QStringLiteral("locked: cannot list this folder (Permission denied)")}}},
        {"rows, eleven files skipped", {{good(QStringLiteral("a.mp4"))}, skipped(11), 12, false, {}, {}, {}, {}}, {}, {}, report,
         true, QStringLiteral("1 file \u00b7 0 need attention \u00b7 11 skipped"),
         {{box_kind::information, QStringLiteral("Export Complete"),
           saved + QStringLiteral("\n\n11 video files could not be read and are not in the report:\n")
               + (skipped_lines(10) << QStringLiteral("and 1 more")).join(QLatin1Char('\n')),
           skipped_lines(11).join(QLatin1Char('\n'))}}},
        {"writes, rows and the report", {{good(QStringLiteral("a.mp4"))}, {}, 1, false, {}, {}, {}, {}},
         {2, {written("a.mp4"), written("b.mp4")}}, {}, report, true,
         QStringLiteral("1 file \u00b7 0 need attention"),
         {{box_kind::information, QStringLiteral("Changes Written"),
           QStringLiteral("Wrote the changes to 2 files.\n\n") + saved, {}}}},
        {"a write refused, a file skipped", {{good(QStringLiteral("a.mp4"))}, skipped(1), 2, false, {}, {}, {}, {}},
         {2, {written("a.mp4"), refused("b.mp4")}}, {}, report, true,
         QStringLiteral("1 file \u00b7 0 need attention \u00b7 1 skipped"),
         {{box_kind::warning, QStringLiteral("Some Changes Not Written"),
           QStringLiteral("Wrote the changes to 1 of 2 files. Not written:\n") + hard_links + QStringLiteral("\n\n")
               + saved + one_skipped + skipped_lines(1).join(QString()),
           hard_links + QStringLiteral("\n\n") + skipped_lines(1).join(QString())}}},
        {"writes asked, but the job failed before the first", {}, {2, {}}, failure, {}, false, {},
         {{box_kind::error, QStringLiteral("Scan Failed"), failure, {}}}},
        {"control characters in names, reasons, the report's path and a failure",
         {{good(QStringLiteral("a.mp4"))},
          {{"/clips/x\nSkipped y.mp4: forged\r.mp4", QStringLiteral("stopped\tby \x1b[31m")}}, 2, false, {}, {}, {}, {}},
         {1, {{QStringLiteral("b\n.mp4"), false, QStringLiteral("it\nchanged")}}}, {},
         QStringLiteral("/clips/x\ny_metadata_20260101-120000.csv"), true,
         QStringLiteral("1 file \u00b7 0 need attention \u00b7 1 skipped"),
         {{box_kind::warning, QStringLiteral("Some Changes Not Written"),
           QStringLiteral("Wrote the changes to 0 of 1 file. Not written:\nb\\n.mp4: it\\nchanged\n\n"
                          "CSV saved as:\n/clips/x\\ny_metadata_20260101-120000.csv")
               + one_skipped + QStringLiteral("x\\nSkipped y.mp4: forged\\r.mp4: stopped\\tby \\x1b[31m"),
           QStringLiteral("b\\n.mp4: it\\nchanged\n\nx\\nSkipped y.mp4: forged\\r.mp4: stopped\\tby \\x1b[31m")}}},
        {"a failure naming a folder with a line feed", {}, {}, QStringLiteral("Cannot list folder /a\nb: gone"), {},
         false, {}, {{box_kind::error, QStringLiteral("Scan Failed"), QStringLiteral("Cannot list folder /a\\nb: gone"), {}}}},
        {"eleven writes refused", {{good(QStringLiteral("a.mp4"))}, {}, 1, false, {}, {}, {}, {}}, {11, eleven_refused}, {}, report,
         true, QStringLiteral("1 file \u00b7 0 need attention"),
         {{box_kind::warning, QStringLiteral("Some Changes Not Written"),
           QStringLiteral("Wrote the changes to 0 of 11 files. Not written:\n")
               + (refused_lines.mid(0, 10) << QStringLiteral("and 1 more")).join(QLatin1Char('\n'))
               + QStringLiteral("\n\n") + saved,
           refused_lines.join(QLatin1Char('\n'))}}},
    };
    for (const auto &c : cases) {
        // Adds the row's label to a failure message, since the line number is the same for each
        // row.
        SCOPED_TRACE(c.what);
        const job_outcome outcome = outcome_of(c.scan, c.writes, c.failure, c.report);
        EXPECT_EQ(outcome.refill, c.refill);
        EXPECT_EQ(outcome.status, c.status);
        // Must be fatal: the loop below indexes outcome.boxes up to the expected size and would
        // read past the end of a shorter list. It ends the whole test, so later rows are not run.
        ASSERT_EQ(outcome.boxes.size(), c.boxes.size());
        for (std::size_t i = 0; i < c.boxes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(kind_name(outcome.boxes[i].kind), kind_name(c.boxes[i].kind));
            EXPECT_EQ(outcome.boxes[i].message.title, c.boxes[i].title);
            EXPECT_EQ(outcome.boxes[i].message.text, c.boxes[i].text);
            // Text and details differ once a list passes ten lines. With twelve skipped files the
            // text has ten lines and "and 2 more", while the details hold all twelve. Control
            // characters are spelled out in both, so a line feed in a name cannot start a line of
            // its own.
            EXPECT_EQ(outcome.boxes[i].message.details, c.boxes[i].details);
        }
    }
}

TEST(OutcomeText, OneFileIsCountedAsOne)
{
    // Zero takes the plural; only 1 has the singular form.
    EXPECT_EQ(files_text(0), QStringLiteral("0 files"));
    EXPECT_EQ(files_text(1), QStringLiteral("1 file"));
    EXPECT_EQ(files_text(2), QStringLiteral("2 files"));
}

} // namespace
