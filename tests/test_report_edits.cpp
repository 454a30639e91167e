// What an edited report asks to write: which rows become edits, and why
// the others are refused or left out.

#include "jobs/report_edits.h"

#include <gtest/gtest.h>

namespace clipvane {
namespace {

// Indices 0, 1, 2 and 5 are Filename, Title, Comment and File Size (bytes) in the report's column
// order. The other cells stay unset, and an unset cell must not count as a mismatch: the first
// a.mp4 case is written although its row gives no duration and the file has 1000 ms.
report_row row(const char *name, const char *title, const char *comment, const char *size = "1000")
{
    report_row r;
    r[0] = QString::fromUtf8(name);
    r[1] = QString::fromUtf8(title);
    r[2] = QString::fromUtf8(comment);
    r[5] = QString::fromUtf8(size);
    return r;
}

// No record of the report's scan, and a time in its name after every
// file's change.
const report_basis unchanged_since{nullptr, std::int64_t(10)};

// Runs without a scan record. The identities below carry 2 as their change time and the basis
// holds 10, so age refuses no file and each outcome comes from the row itself.
TEST(ReportEdits, EachRowIsWrittenRefusedWithItsReasonOrLeftOut)
{
    // b.mkv's comment is held in its one-line form, with " / " for a line break. A cell with the
    // same two lines, split by \r\n or \n and with or without a break at the end, therefore counts
    // as unchanged.
    const metadata_list current = {
        make_record(QStringLiteral("a.mp4"), QStringLiteral("Old"), std::nullopt, 1000, 1000, QStringLiteral("MPEG-4")),
        make_record(QStringLiteral("b.mkv"), std::nullopt, QStringLiteral("Line one / line two"), 1000, 1000,
                    QStringLiteral("Matroska")),
        make_record(QStringLiteral("twice.mov"), std::nullopt, std::nullopt, 1000, 1000, QStringLiteral("MPEG-4")),
    };
    std::map<std::string, file_identity> identities;
    // The last name holds a byte that is not UTF-8 and has no entry in `current`. Its row spells
    // that byte as U+FFFD (EF BF BD), so the row must be matched to this key to get the UTF-8
    // reason instead of "no readable video file".
    for (const char *name : {"a.mp4", "b.mkv", "twice.mov", "bad\xff.mp4"})
        identities[name] = file_identity{1000, 1, 2};

    // "left out" is this test's own marker for no edit at all, not a refusal text. In a written
    // case, nullopt for the title or comment means that the edit leaves that field alone.
    const struct {
        report_row row;
        const char *refusal;                       // nullptr: written
        std::optional<QString> title, comment;     // what is written
    } cases[] = {
        {row("a.mp4", "New", ""), nullptr, QStringLiteral("New"), std::nullopt},
        // A spreadsheet's own way of showing the size is another size
        // here; the whole report is refused before (resaved_report_reason).
        {row("a.mp4", "New", "", "1.00E+03"),
         "it changed since the report was made: its File Size (bytes) was 1.00E+03, now 1000; scan again", {}, {}},
        {row("a.mp4", "New", "", "2000"),
         "it changed since the report was made: its File Size (bytes) was 2000, now 1000; scan again", {}, {}},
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
        // Each row gets a call of its own. Several cases name a.mp4, and together in one report
        // they would be refused as listed more than once.
        const std::vector<file_edit> edits = edits_from_report({c.row}, "/clips", identities, current, unchanged_since);
        // Asking for no change is not an error, so no edit comes back to report. The last a.mp4
        // row shows that an empty cell does not clear a field: the file has the title "Old", both
        // cells are empty, and nothing is to be written.
        if (c.refusal && std::string(c.refusal) == "left out") {
            EXPECT_TRUE(edits.empty());
            continue;
        }
        ASSERT_EQ(edits.size(), 1u);
        // The path is the folder plus the cell's text, in a refused edit too: ".." gives
        // "/clips/..", and the name that is not UTF-8 gives the bytes EF BF BD, not the FF of the
        // real name.
        EXPECT_EQ(edits[0].path, "/clips/" + c.row[0].toUtf8().toStdString());
        if (c.refusal) {
            EXPECT_EQ(edits[0].refusal, QString::fromUtf8(c.refusal));
            EXPECT_FALSE(edits[0].scanned);
        } else {
            EXPECT_EQ(edits[0].refusal, QString());
            EXPECT_TRUE(edits[0].scanned);
            // Fields are decided one by one. For b.mkv with the title "T" and its comment typed on
            // two lines, the title is written and the comment is nullopt, as it matches what the
            // file has.
            EXPECT_EQ(edits[0].values.title, c.title);
            EXPECT_EQ(edits[0].values.comment, c.comment);
        }
    }
}

TEST(ReportEdits, AFileListedTwiceIsNotWrittenAndSaidOnce)
{
    const metadata_list current = {
        make_record(QStringLiteral("twice.mov"), std::nullopt, std::nullopt, 1000, 1000, QStringLiteral("MPEG-4"))};
    // The size agrees with the 1000 that row() fills in, so being listed more than once is the one
    // ground for refusal here.
    const std::map<std::string, file_identity> identities = {{"twice.mov", {1000, 1, 2}}};
    // "One" and "Two" contradict each other and neither may win. The third row has both cells
    // empty and would be left out if it stood alone; it must not bring a second edit.
    const std::vector<file_edit> edits = edits_from_report(
        {row("twice.mov", "One", ""), row("twice.mov", "Two", ""), row("twice.mov", "", "")}, "/clips", identities,
        current, unchanged_since);
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].refusal, QStringLiteral("the report lists it more than once"));
}

// A row as the report writes it for a file of 1000 ms and 1000 bytes.
report_row full_row(const char *name, const char *title, const char *comment, const char *duration = "1000",
                    const char *format = "MPEG-4")
{
    // Replaces the two cells that row() leaves unset and that are checked against the file. The
    // size stays at row()'s default of 1000.
    report_row r = row(name, title, comment);
    r[duration_ms_column] = QString::fromUtf8(duration);
    r[format_column] = QString::fromUtf8(format);
    return r;
}

TEST(ReportEdits, WithTheRecordOnlyTheCellsTheUserChangedAreWrittenAndOnlyOverWhatTheReportShowed)
{
    // An empty string becomes a present but empty text here, not nullopt, so new.mp4 has an empty
    // title and an empty comment. The size is fixed at 1000, the same as in full_row().
    const auto file = [](const char *name, const char *title, const char *comment, std::int64_t duration = 1000) {
        return make_record(QString::fromUtf8(name), QString::fromUtf8(title), QString::fromUtf8(comment), duration,
                           1000, QStringLiteral("MPEG-4"));
    };
    // Each file now, after another program changed some of them.
    const metadata_list current = {
        file("untouched.mp4", "Othr T", "Orig C"), file("comment.mp4", "Orig T", "Othr C"),
        file("title.mp4", "Othr T", "Orig C"),     file("moved_in.mp4", "Orig T", "Orig C"),
        file("shorter.mp4", "Orig T", "Orig C", 500), file("already.mp4", "New T", "Orig C"),
        file("new.mp4", "", ""),                    file("bigger.mp4", "Orig T", "Orig C"),
    };
    std::map<std::string, file_identity> identities;
    scan_record record;
    for (const metadata_record &f : current) {
        const std::string name = f.filename.toStdString();
        // The second and third numbers differ from the record's 1 and 2 for each file. Since
        // comment.mp4 is still written, a later time alone refuses nothing when there is a record;
        // the contents are compared instead.
        identities[name] = file_identity{1000, 5, 6, 1, 1, 100};
        // new.mp4 stays out of the record, as a file that appeared after the scan would.
        if (name != "new.mp4")
            record.files[name] = {file_identity{1000, 1, 2, 1, 1, 100}, QStringLiteral("Orig T"),
                                  QStringLiteral("Orig C"), QStringLiteral("1000"), QStringLiteral("1000"),
                                  QStringLiteral("MPEG-4")};
    }
    // Same name, size and texts, but another inode than the record has: the file was replaced, and
    // the edit was not meant for this one.
    identities["moved_in.mp4"].inode = 200;
    // The row and the file both say 1000, so the cells show no change. The recorded 900 alone
    // gives bigger.mp4 away.
    record.files["bigger.mp4"].identity.size = 900;

    const struct {
        report_row row;
        const char *refusal; // nullptr: written; "left out": no edit
        std::optional<QString> title, comment;
    } cases[] = {
        // Another program's change in a row the user never touched.
        {full_row("untouched.mp4", "Orig T", "Orig C"), "left out", {}, {}},
        // ... in a cell the user never touched: only the edited one is written.
        {full_row("comment.mp4", "New T", "Orig C"), nullptr, QStringLiteral("New T"), std::nullopt},
        // ... in the very cell the user edited.
        {full_row("title.mp4", "New T", "Orig C"),
         "its title changed to \"Othr T\" since the report was made; scan again (the edit was \"New T\")", {}, {}},
        {full_row("moved_in.mp4", "New T", ""), "another file took its name since the report was made; scan again", {},
         {}},
        {full_row("shorter.mp4", "New T", ""),
         "it changed since the report was made: its Duration (ms) was 1000, now 500; scan again", {}, {}},
        // Cells left empty are taken from the record.
        {row("shorter.mp4", "New T", "", ""),
         "it changed since the report was made: its Duration (ms) was 1000, now 500; scan again", {}, {}},
        {full_row("bigger.mp4", "New T", ""),
         "its size changed from 900 to 1000 bytes since the report was made; scan again", {}, {}},
        {full_row("already.mp4", "New T", "Orig C"), "left out", {}, {}},
        {full_row("new.mp4", "New T", ""), "it was not in the scan that made the report; scan again", {}, {}},
    };
    // No time is given, so these results rest on the record. Each edited cell is weighed three
    // ways: for comment.mp4 the title was "Orig T" in the record and still is, so "New T" is
    // written, while the comment cell equals the record and the file's "Othr C" survives.
    const report_basis basis{&record, std::nullopt};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row[0].toStdString());
        const std::vector<file_edit> edits = edits_from_report({c.row}, "/clips", identities, current, basis);
        // already.mp4 ends here too: its title has become "New T" since the scan, which is just
        // what the row asks for, so there is neither a conflict nor anything to write.
        if (c.refusal && std::string(c.refusal) == "left out") {
            EXPECT_TRUE(edits.empty());
            continue;
        }
        ASSERT_EQ(edits.size(), 1u);
        EXPECT_EQ(edits[0].refusal, QString::fromUtf8(c.refusal ? c.refusal : ""));
        EXPECT_EQ(bool(edits[0].scanned), !c.refusal);
        // Checked for refused rows as well: their expected values are nullopt, so a refused edit
        // must not carry the text it was asked to write.
        EXPECT_EQ(edits[0].values.title, c.title);
        EXPECT_EQ(edits[0].values.comment, c.comment);
    }
}

TEST(ReportEdits, WithoutARecordAFileChangedAfterTheTimeInTheReportsNameIsRefused)
{
    const metadata_list current = {
        make_record(QStringLiteral("a.mp4"), QStringLiteral("Old"), std::nullopt, 1000, 1000, QStringLiteral("MPEG-4"))};
    // Nanoseconds since 1970, the unit of the change times it is compared with. The product is
    // about 1.77e18 and fits in 64 bits, but the seconds have to be widened before they are
    // multiplied.
    const std::int64_t made = std::int64_t(1766000000) * 1000000000;
    // One nanosecond on either side of the limit, and the limit itself: a change at exactly `made`
    // still counts as before the report.
    for (const std::int64_t changed : {made - 1, made, made + 1}) {
        SCOPED_TRACE(changed - made);
        const std::map<std::string, file_identity> identities = {{"a.mp4", {1000, 1, changed}}};
        const std::vector<file_edit> edits =
            edits_from_report({full_row("a.mp4", "New", "")}, "/clips", identities, current, {nullptr, made});
        ASSERT_EQ(edits.size(), 1u);
        EXPECT_EQ(bool(edits[0].scanned), changed <= made);
        EXPECT_EQ(edits[0].refusal.startsWith(QStringLiteral("it changed at ")), changed > made)
            << edits[0].refusal.toStdString();
    }
    // With no time either, nothing is written.
    const std::map<std::string, file_identity> identities = {{"a.mp4", {1000, 1, 2}}};
    // An empty basis has neither record nor time, so nothing can show that the file is unchanged.
    // The row is refused, not dropped: one edit comes back, without a scanned file.
    const std::vector<file_edit> edits = edits_from_report({full_row("a.mp4", "New", "")}, "/clips", identities, current, {});
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_FALSE(edits[0].scanned);
}

TEST(ReportEdits, AReportSavedAgainInAnotherCharacterSetOrFormatIsTold)
{
    const metadata_list current = {
        make_record(QStringLiteral("a.mp4"), QStringLiteral("Café"), QStringLiteral("Prüfung"), 1000, 56334,
                    QStringLiteral("MPEG-4")),
        // A file whose own title reads so: not the report's fault.
        make_record(QStringLiteral("b.mp4"), QStringLiteral("CafÃ©"), std::nullopt, 1000, 1000, QStringLiteral("MPEG-4")),
    };
    // Builds a row as Clipvane would write it, so that a case fails on the one cell it alters and
    // not on another.
    const auto good = [](const char *name, const char *title, const char *comment, const char *size) {
        report_row r = full_row(name, title, comment);
        r[file_size_column] = QString::fromUtf8(size);
        // Notes are derived from the same title and comment, as the Notes cell is checked against
        // the texts Clipvane can write. An empty argument is passed as nullopt, a missing field.
        r[notes_column] = notes_text(title[0] ? std::optional<QString>(QString::fromUtf8(title)) : std::nullopt,
                                     comment[0] ? std::optional<QString>(QString::fromUtf8(comment)) : std::nullopt);
        return r;
    };
    // Takes the row by value, so `a` stays intact for the cases after it.
    const auto with = [](report_row r, column_id column, const char *value) {
        r[column] = QString::fromUtf8(value);
        return r;
    };
    const report_row a = good("a.mp4", "Café", "Prüfung", "56334");
    const struct {
        report_row row;
        const char *reason; // the end of the reason; nullptr: none
    } cases[] = {
        {a, nullptr},
        {good("b.mp4", "CafÃ©", "", "1000"), nullptr},
        {good("a.mp4", "Café – Szene 1", "", "56334"), nullptr},
        // A hand-made row leaves the cells it does not need empty.
        {row("a.mp4", "New", "", ""), nullptr},
        {with(a, notes_column, "âœ… All good"),
         "another character set: its Notes on the row of \"a.mp4\" reads \"âœ… All good\", which Clipvane never writes"},
        {with(a, title_column, "CafÃ© â€“ Szene 1"),
         "another character set: its Title on the row of \"a.mp4\" reads \"CafÃ© â€“ Szene 1\", which is UTF-8 read "
         "as Windows-1252"},
        {with(a, comment_column, "PrÃ¼fung fÃ¼r JÃ¼rgen"), "which is UTF-8 read as Windows-1252"},
        {with(a, format_column, "MPEG‑4"), "another character set: its Format on the row"},
        {with(a, file_size_column, "56,334"),
         "by a spreadsheet in its own format: its File Size (bytes) on the row of \"a.mp4\" reads \"56,334\", not a "
         "plain number"},
        {with(a, file_size_column, "5.63E+04"), "not a plain number"},
        {with(a, duration_ms_column, "1 000"), "its Duration (ms) on the row"},
        {with(a, file_size_column, "٥٦"), "not a plain number"},
    };
    // The é of "Café" is C3 A9 in UTF-8, which Windows-1252 reads as "Ã©". Such text is a reason
    // in a.mp4's row, but not in b.mp4's, where the file's own title has it. In number cells,
    // grouping, exponents and digits other than 0 to 9 are refused.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row[title_column].toStdString() + " " + c.row[notes_column].toStdString());
        const QString why = resaved_report_reason({c.row}, current, nullptr);
        if (!c.reason) {
            EXPECT_EQ(why, QString());
        } else {
            // Looks for the piece anywhere after the fixed start, because some cases give a middle
            // part, such as "its Format on the row".
            EXPECT_TRUE(why.startsWith(QStringLiteral("the report seems to have been saved "))
                        && why.contains(QString::fromUtf8(c.reason)))
                << why.toStdString();
        }
    }
}

TEST(ReportEdits, TheTimeInAReportsNameIsItsEarliestInstant)
{
    // Kept to be put back at the end; the cases below change the zone of the whole process.
    const QByteArray zone = qgetenv("TZ");
    const struct {
        const char *zone, *name;
        std::optional<std::int64_t> seconds; // since 1970
    } cases[] = {
        {"UTC0", "Clips_metadata_20261218-124300.csv", 1797597780},
        {"UTC0", "Clips_metadata_20261218-124300-2.csv", 1797597780},
        {"UTC0", "x_metadata_20000101-000000 y_metadata_20261218-124300 (edited).csv", 1797597780},
        {"UTC0", "edited.csv", std::nullopt},
        {"UTC0", "Clips_metadata_2026-12-18.csv", std::nullopt},
        // The hour the clocks go back in Berlin: 02:30 comes twice; the
        // first is 00:30 UTC.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "C_metadata_20261025-023000.csv", 1792888200},
        // An hour with no fold: summer time.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "C_metadata_20260701-120000.csv", 1782900000},
    };
    // A suffix such as "-2" does not matter, and of two stamps the last counts: 20261218-124300
    // wins over 20000101-000000. A date in another form gives no time.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.name);
        // No tzset() follows, so report_name_time() has to pick up the new zone by itself on each
        // call.
        qputenv("TZ", c.zone);
        const std::optional<std::int64_t> got = report_name_time(c.name);
        ASSERT_EQ(got.has_value(), c.seconds.has_value());
        // The result is in nanoseconds. When both sides are empty this compares 0 with 0; the
        // check above has already made sure that they are empty together.
        EXPECT_EQ(got.value_or(0), c.seconds.value_or(0) * 1000000000);
    }
    // A null value means that TZ was not set, which differs from set but empty. The tzset() at the
    // end makes the C library drop the last case's zone before other tests run.
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    ::tzset();
}

} // namespace
} // namespace clipvane
