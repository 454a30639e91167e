/*
 * Checks how a scan's CSV report is named, encoded, read back and put on disk. The early tests
 * compare pure results (paths, escaped text, CSV bytes) with tables of expected values built
 * around one fixed time. The later ones write real files into temporary folders and run each case
 * once per publishing method, comparing the returned path, the file's bytes and the folder's whole
 * listing, so that a stray temporary file fails the test too. Cases that change process-wide
 * state, such as the locale or a file size limit, run in child processes and report back by exit
 * code or through a pipe.
 */
#include "base/system_text.h"
#include "report/csv_report.h"
#include "report/report_file.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include <langinfo.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace clipvane;
using namespace clipvane::testing;

namespace {

// The digits are all different and all need a leading zero, so a swapped or unpadded part shows
// up: this moment must print as 20260102-030405.
const QDateTime moment(QDate(2026, 1, 2), QTime(3, 4, 5));

// Report paths are handled as raw bytes, while Qt hands out QString. encodeName is Qt's own
// conversion for file names, so the result can be compared byte for byte with what the report
// functions return.
std::string bytes_of(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

TEST(CsvReport, PathFromFolderExportFolderAndTime)
{
    // The folder's text is kept as given and only its last part is used for the name. A slash is
    // added only where the folder does not end in one, so "/videos/Clips//" keeps both of its own.
    // An empty export folder counts as none, and a ".." in the middle of a path stays unresolved
    // because the last part is already a real name.
    const struct {
        const char *folder;
        std::optional<std::string> export_folder;
        const char *expected;
    } cases[] = {
        {"/videos/Clips", std::nullopt, "/videos/Clips/Clips_metadata_20260102-030405.csv"},
        {"/videos/Clips", "/reports", "/reports/Clips_metadata_20260102-030405.csv"},
        {"/videos/Clips", "/reports/", "/reports/Clips_metadata_20260102-030405.csv"},
        {"/videos/Clips", "", "/videos/Clips/Clips_metadata_20260102-030405.csv"},
        {"/videos/Clips//", std::nullopt, "/videos/Clips//Clips_metadata_20260102-030405.csv"},
        {"/", std::nullopt, "/root_metadata_20260102-030405.csv"},
        {"//", "/r", "/r/root_metadata_20260102-030405.csv"},
        {"/v/Caf\xc3\xa9 \xe2\x98\x95", std::nullopt,
         "/v/Caf\xc3\xa9 \xe2\x98\x95/Caf\xc3\xa9 \xe2\x98\x95_metadata_20260102-030405.csv"},
        // Not UTF-8 (Latin-1 "é"): the bytes go through as they are.
        {"/v/caf\xe9", "/r/\xff", "/r/\xff/caf\xe9_metadata_20260102-030405.csv"},
        {"/v/a/../Clips", std::nullopt, "/v/a/../Clips/Clips_metadata_20260102-030405.csv"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(build_csv_path(c.folder, c.export_folder, moment), c.expected);
    }
    // A year below 1000 is padded to four digits: 987 gives 0987, so the date part keeps its width
    // of eight.
    EXPECT_EQ(build_csv_path("/v/C", std::nullopt, QDateTime(QDate(987, 12, 31), QTime(23, 59, 59))),
              "/v/C/C_metadata_09871231-235959.csv");
}

TEST(CsvReport, DotAndDotDotAreNamedAfterTheRealFolder)
{
    // real/sub, and a link "L" to real/sub: "L/.." is real, not the
    // folder that holds L.
    QTemporaryDir dir;
    const QString real = make_folder(dir.path(), QStringLiteral("real"));
    const QString sub = make_folder(real, QStringLiteral("sub"));
    ASSERT_TRUE(QFile::link(sub, dir.filePath(QStringLiteral("L"))));
    const std::string base = bytes_of(dir.path());
    const std::string name = "_metadata_20260102-030405.csv";

    // The folder part of each result keeps the dots as typed; only the name is resolved. For
    // "L/.." working on the text alone would give the temporary folder's name, whereas following
    // the link leads to real/sub and then up to real. In the same way "L/." is named sub, not L.
    const struct {
        std::string folder;
        std::string expected;
    } cases[] = {
        {base + "/real/.", base + "/real/./real" + name},
        {base + "/real/sub/..", base + "/real/sub/../real" + name},
        {base + "/real/sub/../", base + "/real/sub/../real" + name},
        {base + "/L/..", base + "/L/../real" + name},
        {base + "/L/.", base + "/L/./sub" + name},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(build_csv_path(c.folder, std::nullopt, moment), c.expected);
    }
    // The export folder changes where the report goes, not what it is called: the name still comes
    // from the scanned folder.
    EXPECT_EQ(build_csv_path(base + "/real/.", std::string("/reports"), moment), "/reports/real" + name);

    // The current folder belongs to the whole process, so it is put back after the two checks.
    // Otherwise later tests would start inside a folder that is deleted when this test ends.
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(sub));
    EXPECT_EQ(build_csv_path(".", std::nullopt, moment), "./sub" + name);
    EXPECT_EQ(build_csv_path("..", std::nullopt, moment), "../real" + name);
    QDir::setCurrent(saved);

    // Textually "gone/.." is just the folder above, but the system has to pass through gone, which
    // does not exist. A try block is used rather than EXPECT_THROW because the exact message is
    // compared as well.
    try {
        build_csv_path(base + "/gone/..", std::nullopt, moment);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error &failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "Cannot find the name of folder " + base + "/gone/..: No such file or directory");
    }
}

// Display text is for people and loses information: the single byte E9 becomes one U+FFFD and the
// "/" after it survives. Such text cannot be turned back into the path it came from.
TEST(CsvReport, DisplayPathMarksBytesThatAreNotUtf8)
{
    EXPECT_EQ(display_path("/v/Caf\xc3\xa9 \xe2\x98\x95"), QStringLiteral("/v/Caf\u00e9 \u2615"));
    EXPECT_EQ(display_path("/v/caf\xe9/r.csv"), QStringLiteral("/v/caf\uFFFD/r.csv"));
    EXPECT_EQ(display_path(""), QString());
}

// A record with both title and comment, for tests that care about where a report lands rather than
// what it says. Its expected file content is taken from csv_bytes.
const metadata_list one_record = {make_record(QStringLiteral("a.mp4"), QStringLiteral("T"),
                                              QStringLiteral("C"), 1, 1, QStringLiteral("MPEG-4"))};

// `count` times `character`, as bytes.
std::string repeated(const char *character, int count)
{
    // Counts characters, not bytes: 80 times a 3-byte character gives 240 bytes. A count of zero
    // gives an empty string.
    std::string text;
    for (int i = 0; i < count; ++i)
        text += character;
    return text;
}

// A report's name and the folder name it was made from: the name fits
// with any number the write may add ("-9999"), and its folder part is a
// whole-character start of the folder's name.
void expect_name_fits(const std::string &name, const std::string &folder_name)
{
    // This tail is 29 bytes long: 10 for "_metadata_", 15 for the time and 4 for ".csv".
    const std::string tail = "_metadata_20260102-030405.csv";
    // Must come first: if the name were shorter than the tail, the unsigned subtraction below
    // would wrap round to a huge number. ASSERT leaves only this helper, so the calling test goes
    // on.
    ASSERT_GT(name.size(), tail.size());
    // 255 bytes is the usual limit for one name on Linux file systems. With 5 bytes kept for
    // "-9999" and 29 for the tail, 221 are left for the folder part.
    EXPECT_LE(name.size() + 5, 255u) << name;
    EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
    const std::string part = name.substr(0, name.size() - tail.size());
    EXPECT_EQ(folder_name.compare(0, part.size(), part), 0) << part;
    // The prefix check alone would accept a cut through the middle of a character, since half a
    // character is still a prefix; this one catches it.
    EXPECT_TRUE(is_valid_utf8(part)) << part;
}

TEST(CsvReport, ReportNamesAlwaysFit)
{
    QTemporaryDir dir;
    const QString reports = make_folder(dir.path(), QStringLiteral("reports"));
    // 80 CJK characters (240 bytes); 255 bytes ending in a 2-byte
    // character at the limit; a 4-byte character across it; the root.
    const struct {
        const char *what;
        std::string folder_name;
        std::size_t kept;
    } cases[] = {
        {"240 bytes of CJK", repeated("\xe6\x98\xa0", 80), 219},
        {"255 bytes", repeated("a", 253) + "\xc3\xa9", 221},
        {"a character across the limit", repeated("b", 220) + "\xf0\x9f\x8e\xac" + "c", 220},
        {"just short enough", repeated("d", 221), 221},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The folder has to exist because the first pass below writes its report inside it. The
        // name is given to the system as raw bytes, and the longest one, 255 bytes, just fits.
        ASSERT_EQ(::mkdir((bytes_of(dir.path()) + '/' + c.folder_name).c_str(), 0755), 0);
        const std::string folder = bytes_of(dir.path()) + '/' + c.folder_name;
        // The first pass has no export folder and writes into the scanned folder itself; the
        // second writes into one folder shared by all cases. The case names begin with different
        // characters, so their reports do not collide there and each first write gets its
        // unnumbered name.
        for (const std::optional<std::string> &export_folder :
             {std::optional<std::string>(), std::optional(bytes_of(reports))}) {
            SCOPED_TRACE(export_folder ? "export folder" : "beside the files");
            const std::string path = build_csv_path(folder, export_folder, moment);
            const std::string name = name_of(path);
            expect_name_fits(name, c.folder_name);
            EXPECT_EQ(name.size(), c.kept + 29);
            EXPECT_EQ(folder_of(path), export_folder ? *export_folder : folder);
            // Written, and again beside it with a number.
            EXPECT_EQ(write_csv(path, one_record), path);
            // The same path a second time: the number goes before ".csv", which is the 4 bytes cut
            // off in the expected value. This proves that the room set aside for a number is
            // enough for the file system as well.
            const std::string second = write_csv(path, one_record);
            EXPECT_EQ(second, path.substr(0, path.size() - 4) + "-2.csv");
            EXPECT_EQ(read_file(QFile::decodeName(QByteArray::fromStdString(second))), csv_bytes(one_record));
        }
    }
    // The root folder's report has a name of its own; written only into
    // an export folder here.
    EXPECT_EQ(build_csv_path("/", std::nullopt, moment), "/root_metadata_20260102-030405.csv");
    // The root folder has no name of its own, so the word root stands in for it. Only the path is
    // checked for a report in "/" itself; the write goes to the temporary folder.
    const std::string from_root = build_csv_path("/", bytes_of(reports), moment);
    EXPECT_EQ(write_csv(from_root, one_record), bytes_of(reports) + "/root_metadata_20260102-030405.csv");
}

TEST(SystemText, ControlCharactersAreEscapedAndNothingElse)
{
    // A line break in a file name could make one message look like two, so it is written as a
    // backslash and a letter, as are CR and tab. Other control characters become \x and two hex
    // digits, including 7F and the range 80 to 9F; U+00A0 just above that range stays. Since
    // backslashes are left alone, escaping cannot be undone: a real line break and a typed
    // backslash-n look the same afterwards.
    const struct {
        QString text;
        QString expected;
    } cases[] = {
        {QStringLiteral("plain name.mp4"), QStringLiteral("plain name.mp4")},
        {QStringLiteral("a\nSkipped b.mp4: forged\nc.mp4"), QStringLiteral("a\\nSkipped b.mp4: forged\\nc.mp4")},
        {QStringLiteral("cr\rtab\t"), QStringLiteral("cr\\rtab\\t")},
        {QString(QChar(0)) + QStringLiteral("\x01\x1b[2J\x1f\x7f"), QStringLiteral("\\x00\\x01\\x1b[2J\\x1f\\x7f")},
        {QStringLiteral("\u0085\u009b\u009f"), QStringLiteral("\\x85\\x9b\\x9f")},
        // Backslashes, quotes, other scripts, U+FFFD and emoji stay.
        {QStringLiteral("a\\nb \"q\" \u00e9\u6620\uFFFD\U0001F3AC \u00a0"),
         QStringLiteral("a\\nb \"q\" \u00e9\u6620\uFFFD\U0001F3AC \u00a0")},
        {QString(), QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escaped(c.text), c.expected);
}

TEST(SystemText, CutsOnlyBetweenCharacters)
{
    const std::string text = "a\xc3\xa9\xe6\x98\xa0\xf0\x9f\x8e\xac"; // 1, 2, 3 and 4 bytes
    // Indexed by the limit. Characters end at bytes 1, 3, 6 and 10, and each entry is the last
    // such end that is not past the limit: limit 5 gives 3, because the 3-byte character ends at
    // 6. The last entry, limit 11, lies beyond the text and gives all 10 bytes.
    const std::size_t ends[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
    for (std::size_t limit = 0; limit < std::size(ends); ++limit)
        EXPECT_EQ(cut_at_character(text, limit), text.substr(0, ends[limit])) << limit;
}

// Each case in a child process of its own, whose environment and locale
// it may change: the character type ends in UTF-8, the other categories
// keep what the environment gave them.
TEST(SystemText, CharacterTypeBecomesUtf8AndTheOtherCategoriesStay)
{
    // The second value is the name LC_TIME must have afterwards. The third case is the delicate
    // one: LC_ALL outranks LANG, so time must stay "C" although LANG names a UTF-8 locale. In the
    // fourth, LC_CTYPE alone is "C" and has to be overruled while time keeps LANG's value.
    const struct {
        std::vector<std::pair<const char *, const char *>> environment;
        const char *time_category;
    } cases[] = {
        {{}, "C"},
        {{{"LANG", "C"}}, "C"},
        {{{"LC_ALL", "POSIX"}, {"LANG", "C.UTF-8"}}, "C"},
        {{{"LANG", "C.UTF-8"}, {"LC_CTYPE", "C"}}, "C.UTF-8"},
        {{{"LC_ALL", "C.UTF-8"}}, "C.UTF-8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.time_category);
        // The environment is emptied first so that the machine's own locale cannot leak in.
        // Setting the locale to "C" and then reading it from the environment again discards what
        // the call did to the process itself, so the check passes only if the choice was left in
        // the environment. _Exit ends the child without running the parent's clean-up.
        EXPECT_EXIT(
            {
                ::clearenv();
                for (const auto &[name, value] : c.environment)
                    ::setenv(name, value, 1);
                prefer_utf8_character_type();
                // What a later setlocale(LC_ALL, "") reads, as Qt's does.
                std::setlocale(LC_ALL, "C");
                std::setlocale(LC_ALL, "");
                const bool utf8 = std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0;
                const bool time_kept = std::strcmp(std::setlocale(LC_TIME, nullptr), c.time_category) == 0;
                std::_Exit(utf8 && time_kept ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(CsvReport, FieldsAreQuotedOnlyWhenTheyMustBe)
{
    // A comma, a double quote, a line feed or a carriage return forces quotes, and inner quotes
    // are doubled. A semicolon does not, which matters because the Notes column joins its parts
    // with "; ". An empty field stays empty instead of becoming a pair of quotes.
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
    // 1500 ms prints as 00:00:01, so part seconds are dropped, not rounded. 1610612736 bytes are
    // 1.5 times 1024 cubed, hence 1.50 GB. In the second record a duration of 0 is still written
    // in the milliseconds column, but its HH:MM:SS cell is blank; values that are absent give
    // blank cells.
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

// Enough rows to need several writes and more room than a nearly full
// disk has.
metadata_list many_records(int count)
{
    metadata_list records;
    // The index goes into the name, title, duration and size, so no two rows are alike and a lost
    // or repeated row would change the bytes.
    for (int i = 0; i < count; ++i)
        records.push_back(make_record(QStringLiteral("clip %1.mp4").arg(i), QStringLiteral("Title %1").arg(i),
                                      std::nullopt, 1000 + i, 4096 + i, QStringLiteral("MPEG-4")));
    return records;
}

TEST(CsvReport, ReadsBackWhatItWritesWhateverTheLineEndsAndMark)
{
    const metadata_list records = {
        make_record(QStringLiteral("a, \"b\".mp4"), QStringLiteral("Title, with \"quotes\""),
                    QStringLiteral("two\nlines"), 1000, 42, QStringLiteral("MPEG-4")),
        make_record(QStringLiteral("Café ☕.mov"), std::nullopt, QStringLiteral("x\r\ny"), std::nullopt,
                    std::nullopt, std::nullopt),
    };
    const QByteArray lf = csv_bytes(records);
    // The replacement also reaches line feeds inside quoted fields. The second record's own CR LF
    // turns into CR CR LF here, so only the first row is compared for this variant.
    QByteArray crlf = lf;
    crlf.replace("\n", "\r\n");
    // Inside a quoted field a CRLF file has CRLF too; the field reads back
    // with it, as a spreadsheet saves it.
    for (const QByteArray &bytes : {lf, QByteArray("\xEF\xBB\xBF") + lf, lf.chopped(1)}) {
        const std::vector<report_row> rows = read_report(bytes);
        ASSERT_EQ(rows.size(), 2u);
        const auto cells = record_cells(records[0]);
        // CSV has no way to tell an absent value from an empty one, so absent cells are expected
        // to come back as empty strings.
        for (std::size_t i = 0; i < column_count; ++i)
            EXPECT_EQ(rows[0][i], cells[i].value_or(QString()));
        EXPECT_EQ(rows[1][2], QStringLiteral("x\r\ny"));
        EXPECT_EQ(rows[1][1], QString());
    }
    const std::vector<report_row> from_crlf = read_report(crlf);
    ASSERT_EQ(from_crlf.size(), 2u);
    EXPECT_EQ(from_crlf[0][1], QStringLiteral("Title, with \"quotes\""));
    EXPECT_EQ(from_crlf[0][2], QStringLiteral("two\r\nlines"));
}

TEST(CsvReport, ReadingRefusesWhatIsNotOurReport)
{
    // A report without records is just the header line, which makes it a valid start for the
    // broken files below.
    const QByteArray header = csv_bytes({});
    // Each case breaks one rule. A good row has nine fields, that is eight commas; the two rows
    // after the header cases have three and ten fields. Then come a quote that is never closed, a
    // quote inside an unquoted field, text after a closing quote, a lone CR as line end, a byte
    // that is not UTF-8, and a UTF-16 mark. replace edits in place, so it is given a copy of the
    // header.
    const QByteArray cases[] = {
        "",
        "Filename,Title,Comment\n",
        header.toLower(),
        QByteArray(header).replace(",Notes", ",Notes,Extra"),
        header + "a.mp4,T,C\n",
        header + "a.mp4,T,C,,,,,,,\n",
        header + "\"a.mp4,T,C,,,,,,\n",
        header + "a\"b.mp4,T,C,,,,,,\n",
        header + "\"a\"b.mp4,T,C,,,,,,\n",
        header + "a.mp4,T,C,,,,,,\rb.mp4,T,C,,,,,,\n",
        header + "a.mp4,\xff,C,,,,,,\n",
        QByteArray("\xFF\xFE") + header,
    };
    for (const QByteArray &bytes : cases) {
        SCOPED_TRACE(bytes.toStdString());
        EXPECT_THROW(read_report(bytes), std::runtime_error);
    }
}

TEST(CsvReport, AnEarlierReportIsNeverReplaced)
{
    QTemporaryDir dir;
    const std::string path = bytes_of(dir.filePath(QStringLiteral("r.csv")));
    // The returned path is the one really used, and callers must take it from there. Numbering
    // starts at 2, so there is no r-1.csv. The first report has a row and the later ones only a
    // header, which makes an overwrite visible in the contents checked below.
    EXPECT_EQ(write_csv(path, one_record), path);
    EXPECT_EQ(write_csv(path, {}), bytes_of(dir.filePath(QStringLiteral("r-2.csv"))));
    EXPECT_EQ(write_csv(path, {}), bytes_of(dir.filePath(QStringLiteral("r-3.csv"))));
    EXPECT_EQ(read_file(dir.filePath(QStringLiteral("r.csv"))), csv_bytes(one_record));
    EXPECT_EQ(read_file(dir.filePath(QStringLiteral("r-2.csv"))), csv_bytes({}));
    EXPECT_EQ(all_entries(dir.path()),
              (QStringList{QStringLiteral("r-2.csv"), QStringLiteral("r-3.csv"), QStringLiteral("r.csv")}));
}

// Every way of publishing a report, tried on this machine's file systems
// (write_csv starts with the first and moves down only where refused).
class PublishReport : public ::testing::TestWithParam<publish_method> {
protected:
    // Names the method under test explicitly, so a test that passes says something about that
    // method and not about one tried after it.
    std::string write(const QString &path, const QByteArray &bytes)
    {
        return write_report_file(bytes_of(path), bytes, GetParam());
    }

    // The failure's message, or "" when it wrote.
    std::string failure(const QString &path, const QByteArray &bytes)
    {
        // Only std::runtime_error is turned into text. Any other exception goes on and fails the
        // test, so a wrong exception type is not mistaken for a message.
        try {
            write(path, bytes);
        } catch (const std::runtime_error &error) {
            return error.what();
        }
        return {};
    }

    // Must stay declared before report, whose initial value uses it. Each test gets a new fixture
    // object and so starts with an empty folder.
    QTemporaryDir dir;
    const QString report = dir.filePath(QStringLiteral("r.csv"));
};

std::string method_name(const ::testing::TestParamInfo<publish_method> &info)
{
    // GoogleTest puts this text into the test's name, which allows only letters, digits and
    // underscores and must be unique. Without a default branch the compiler can warn when a new
    // method is missing here.
    switch (info.param) {
    case publish_method::unnamed_temporary: return "unnamed_temporary";
    case publish_method::rename_no_replace: return "rename_no_replace";
    case publish_method::link_and_unlink: return "link_and_unlink";
    case publish_method::create_exclusive: return "create_exclusive";
    }
    return "unknown";
}

// Every TEST_P in this suite runs once for each value listed. A new publishing method is not
// tested until it is added here, and it needs a name in method_name too.
INSTANTIATE_TEST_SUITE_P(EveryMethod, PublishReport,
                         ::testing::Values(publish_method::unnamed_temporary,
                                           publish_method::rename_no_replace,
                                           publish_method::link_and_unlink,
                                           publish_method::create_exclusive),
                         method_name);

TEST_P(PublishReport, ANewFileWithTheUsualMode)
{
    // A new file normally gets 0666 less the umask: with 027 that is 0640. A method that publishes
    // a private temporary file without adjusting its mode would fail here. The umask belongs to
    // the process, so it is restored straight after the write.
    const mode_t saved = ::umask(027);
    const std::string written = write(report, "a,b\n");
    ::umask(saved);
    EXPECT_EQ(written, bytes_of(report));
    EXPECT_EQ(read_file(report), QByteArray("a,b\n"));
    EXPECT_EQ(all_entries(dir.path()), QStringList{QStringLiteral("r.csv")});
    struct stat info {};
    // lstat does not follow links, so a link left under the report's name would not pass for a
    // regular file.
    ASSERT_EQ(::lstat(written.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, mode_t(0640));
}

TEST_P(PublishReport, TakenNamesAreLeftAsTheyAre)
{
    // Planted by someone else under the names the report would take: a
    // file, a folder, a link to a file of ours and a dangling link.
    QTemporaryDir outside;
    const QString victim = outside.filePath(QStringLiteral("victim"));
    const QString nowhere = outside.filePath(QStringLiteral("nowhere"));
    // An ASSERT inside a helper only leaves the helper; this wrapper makes the test stop too if
    // the file could not be prepared.
    ASSERT_NO_FATAL_FAILURE(write_file(victim, "precious\n"));
    ASSERT_NO_FATAL_FAILURE(write_file(report, "earlier\n"));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("r-2.csv")));
    // Opening this name for writing in the ordinary way would follow the link and overwrite the
    // victim. The dangling link after it would let a plain create make the file nowhere instead.
    ASSERT_TRUE(QFile::link(victim, dir.filePath(QStringLiteral("r-3.csv"))));
    ASSERT_TRUE(QFile::link(nowhere, dir.filePath(QStringLiteral("r-4.csv"))));

    EXPECT_EQ(write(report, "new\n"), bytes_of(dir.filePath(QStringLiteral("r-5.csv"))));

    EXPECT_EQ(read_file(dir.filePath(QStringLiteral("r-5.csv"))), QByteArray("new\n"));
    EXPECT_EQ(read_file(report), QByteArray("earlier\n"));
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("r-2.csv"))).isEmpty());
    EXPECT_EQ(QFileInfo(dir.filePath(QStringLiteral("r-3.csv"))).symLinkTarget(), victim);
    EXPECT_EQ(read_file(victim), QByteArray("precious\n"));
    EXPECT_EQ(QFileInfo(dir.filePath(QStringLiteral("r-4.csv"))).symLinkTarget(), nowhere);
    // Only the victim is outside: nothing was created through the dangling link.
    EXPECT_EQ(all_entries(outside.path()), QStringList{QStringLiteral("victim")});
    EXPECT_EQ(all_entries(dir.path()),
              (QStringList{QStringLiteral("r-2.csv"), QStringLiteral("r-3.csv"), QStringLiteral("r-4.csv"),
                           QStringLiteral("r-5.csv"), QStringLiteral("r.csv")}));
}

TEST_P(PublishReport, WhenEveryNameIsTakenItSaysSo)
{
    // Number 1 is the plain name, so the loop takes r.csv and r-2.csv to r-9999.csv. Each QFile
    // closes at the end of its round, so open files do not pile up.
    for (int number = 1; number <= 9999; ++number) {
        const QString name = number == 1 ? QStringLiteral("r.csv") : QStringLiteral("r-%1.csv").arg(number);
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
    }
    EXPECT_EQ(failure(report, "a\n"), "Cannot write report " + report.toStdString()
                                          + ": every name from r.csv to r-9999.csv is taken");
    // The count is unchanged, so the failed write neither left a temporary file nor went on to a
    // name past 9999.
    EXPECT_EQ(all_entries(dir.path()).size(), 9999);
    EXPECT_EQ(QFileInfo(report).size(), 0);
}

TEST_P(PublishReport, FailuresNameThePathAndTheSystemsReason)
{
    const QString missing = dir.filePath(QStringLiteral("gone/r.csv"));
    EXPECT_EQ(failure(missing, "a\n"),
              "Cannot write report " + missing.toStdString() + ": No such file or directory");

    // Root writes into any folder; only a read-only file system stops it.
    tiny_file_system read_only(64, true);
    QString target = dir.filePath(QStringLiteral("locked"));
    std::string reason = "Permission denied";
    // Permission bits do not stop root, so a read-only mount takes the place of the locked folder
    // there, and the expected reason changes with it.
    if (::geteuid() == 0) {
        if (!read_only.mounted())
            GTEST_SKIP() << read_only.why_not().toStdString();
        target = read_only.path();
        reason = "Read-only file system";
    } else {
        ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("locked")));
        // Reading stays allowed so that the folder can still be listed afterwards to show that it
        // is empty.
        ASSERT_TRUE(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }
    const QString path = target + QStringLiteral("/r.csv");
    EXPECT_EQ(failure(path, "a\n"), "Cannot write report " + path.toStdString() + ": " + reason);
    EXPECT_TRUE(all_entries(target).isEmpty());
    // Gives the write right back so that the folder can be removed with its temporary parent.
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST_P(PublishReport, ANameTheFileSystemFindsTooLongIsCutAtACharacter)
{
    // 101 CJK characters (303 bytes) before a tail of 25: the file
    // system refuses the name, so the characters are cut to three
    // quarters until it fits.
    const std::string cjk = repeated("\xe6\x98\xa0", 101);
    const std::string tail = "_metadata_20260102-030405";
    const std::string path = bytes_of(dir.path()) + '/' + cjk + tail + ".csv";
    // The last argument says how many bytes at the start of the name may be shortened. Only the
    // CJK part is offered, so the time and the extension survive.
    const std::string written = write_report_file(path, "a\n", GetParam(), cjk.size());
    const std::string name = name_of(written);
    EXPECT_EQ(folder_of(written), bytes_of(dir.path()));
    // 303 -> 227 (cut back to 225) + 29 = 254 bytes.
    EXPECT_EQ(name, cjk.substr(0, 225) + tail + ".csv");
    EXPECT_EQ(read_file(QFile::decodeName(QByteArray::fromStdString(written))), QByteArray("a\n"));
    EXPECT_EQ(all_entries(dir.path()).size(), 1);

    // Nothing that may be cut: the system's reason.
    EXPECT_EQ(failure(QString::fromStdString(path), "a\n"),
              "Cannot write report " + path + ": File name too long");
    EXPECT_EQ(all_entries(dir.path()).size(), 1);
}

TEST_P(PublishReport, AFullDiskLeavesNothingBehind)
{
    tiny_file_system disk(64);
    if (!disk.mounted())
        GTEST_SKIP() << disk.why_not().toStdString();
    const QString path = disk.path() + QStringLiteral("/r.csv");
    // With no room at all the write fails at the start. With 8192 bytes free the larger report can
    // begin and then runs out, which leaves a partial file to clean up.
    const struct {
        const char *what;
        qint64 room;
        QByteArray bytes;
    } cases[] = {
        {"a small report on a full disk", 0, csv_bytes(one_record)},
        {"a larger report than there is room for", 8192, csv_bytes(many_records(600))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        disk.fill(c.room);
        ASSERT_GT(c.bytes.size(), c.room);
        // Taken after the filler is in place. Comparing it again later finds space held by a file
        // that no longer has a name, which a folder listing cannot show.
        const qint64 free_before = disk.free_bytes();
        EXPECT_EQ(failure(path, c.bytes),
                  "Cannot write report " + path.toStdString() + ": No space left on device");
        EXPECT_EQ(all_entries(disk.path()), QStringList{QStringLiteral("filler")});
        EXPECT_EQ(disk.free_bytes(), free_before);
    }
}

// Runs `work` in a forked child once the parent closes the pipe `go`
// (nullptr: at once); its result comes back through a pipe as
// "ok <path>" or "failed <message>".
struct child {
    pid_t pid = -1;
    int result = -1;
};

child start_child(const int *go, const std::function<std::string()> &work)
{
    int result[2];
    if (::pipe(result) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(result[0]);
        // The child must close its own copy of the writing end: as long as any copy is open, the
        // read below would not see the end of the pipe and would wait for ever. No byte is ever
        // sent; the closing itself is the signal.
        if (go) {
            ::close(go[1]);
            char byte;
            while (::read(go[0], &byte, 1) > 0) {
            }
        }
        std::string text;
        // An exception must not travel up into the test framework's copy in the child, so it is
        // sent to the parent as text.
        try {
            text = "ok " + work();
        } catch (const std::exception &error) {
            text = std::string("failed ") + error.what();
        }
        // The child leaves with _exit so that destructors copied from the parent do not run; a
        // QTemporaryDir among them would delete the folder still in use. A failure of the work
        // itself still exits with 0, since the text already tells of it.
        const bool sent = ::write(result[1], text.data(), text.size()) == ssize_t(text.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(result[1]);
    return {pid, result[0]};
}

std::string finish_child(const child &c)
{
    std::string text;
    char buffer[4096];
    // Reads to the end before waiting for the process, so a child blocked on a full pipe could
    // still finish.
    for (ssize_t n; (n = ::read(c.result, buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(n));
    ::close(c.result);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return text;
}

TEST_P(PublishReport, AFileSizeLimitFailsLikeAFullDisk)
{
    // Needs no rights: the same failing write as a full disk, with EFBIG.
    const QByteArray bytes = csv_bytes(many_records(100));
    // The signal setting and the limit apply to the child alone. This matters because a hard
    // limit, once lowered, cannot be raised again without special rights.
    const child c = start_child(nullptr, [&] {
        // By default this signal ends the process. Ignored, it lets the write return EFBIG, which
        // the code under test can then handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // A hundred rows are well over 1000 bytes, so the write has to fail. The limit covers
        // files, not pipes, so the result still reaches the parent.
        const rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return write(report, bytes);
    });
    ASSERT_GT(c.pid, 0);
    EXPECT_EQ(finish_child(c), "failed Cannot write report " + report.toStdString() + ": File too large");
    EXPECT_TRUE(all_entries(dir.path()).isEmpty());
}

TEST_P(PublishReport, TwoProcessesAtOnceWriteTwoReports)
{
    // A race may happen to go well once, so it is run ten times, each in a folder of its own to
    // keep the expected names the same.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const QString folder = make_folder(dir.path(), QString::number(round));
        const QString path = folder + QStringLiteral("/r.csv");
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<child> children;
        std::vector<QByteArray> contents;
        for (int i = 0; i < 2; ++i) {
            // Has to be stored before the fork, since the child works on a copy of memory from
            // that moment. One child writes only the letter a and the other only b, so mixed
            // contents would show.
            contents.push_back(QByteArray(64 * 1024, char('a' + i)));
            // Both children wait on the pipe until the parent closes its two ends after the loop,
            // which releases them at nearly the same time.
            children.push_back(start_child(go, [&, i] { return write(path, contents[std::size_t(i)]); }));
            ASSERT_GT(children.back().pid, 0);
        }
        ::close(go[0]);
        ::close(go[1]);

        // Which child gets which name is left to chance, so the names are compared as a set, while
        // the contents are checked against the path each child reported.
        std::set<std::string> printed;
        for (std::size_t i = 0; i < children.size(); ++i) {
            const std::string result = finish_child(children[i]);
            ASSERT_EQ(result.rfind("ok ", 0), 0u) << result;
            const std::string written = result.substr(3);
            printed.insert(written);
            EXPECT_EQ(read_file(QFile::decodeName(QByteArray::fromStdString(written))), contents[i]);
        }
        EXPECT_EQ(printed, (std::set<std::string>{bytes_of(path), bytes_of(folder + QStringLiteral("/r-2.csv"))}));
        EXPECT_EQ(all_entries(folder), (QStringList{QStringLiteral("r-2.csv"), QStringLiteral("r.csv")}));
    }
}

} // namespace
