// clipvane-scan --apply, run as a program: a report edited outside, written
// back into real files by the real writer.

#include "fix/write_back.h"
#include "report/csv_report.h"
#include "test_support.h"

#include <QDir>
#include <QProcess>
#include <QThread>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace clipvane {
namespace {

using namespace clipvane::testing;

const QString program = QStringLiteral(CLIPVANE_SCAN_PROGRAM);

// A folder of the write fixtures (no tags, old tags) in all three containers.
QString write_folder(const QString &parent)
{
    const QString folder = QDir(parent).filePath(QStringLiteral("Clips"));
    QDir().mkpath(folder);
    for (const char *name : {"no_tags.mp4", "old_tags.mp4", "no_tags.mov", "old_tags.mov", "no_tags.mkv",
                             "old_tags.mkv"}) {
        const QString to = QDir(folder).filePath(QLatin1String(name));
        QFile::copy(QStringLiteral(CLIPVANE_TEST_DATA "/write/") + QLatin1String(name), to);
        // QFile::copy gives the copy its source's permissions, so a read-only fixture would stay
        // read-only here and the writer would refuse it.
        QFile(to).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    return folder;
}

// Scans `folder` with the report in `reports`; returns the report's path.
QString scan_report(const QString &folder, const QString &reports)
{
    // Exit code 1 is accepted beside 0: it is what the runs here end with while some clip still
    // lacks a title or a comment. The report's path is the only output expected, so trimming the
    // line feed leaves the path.
    const process_result run = run_program(program, {QStringLiteral("--export-dir"), reports, folder});
    EXPECT_LE(run.exit_code, 1) << run.err.toStdString();
    return QString::fromUtf8(run.out).trimmed();
}

std::map<QString, report_row> rows_by_name(const QString &report)
{
    // Keyed by column 0, the file name. In a row, 1 is the title, 2 the comment, 5 the size in
    // bytes and 8 the notes. emplace keeps the first row when a name comes twice.
    std::map<QString, report_row> rows;
    for (const report_row &row : read_report(read_file(report)))
        rows.emplace(row[0], row);
    return rows;
}

QStringList lines(const QByteArray &text)
{
    // Dropping empty parts keeps the line feed at the end from adding an entry, so that tests can
    // count lines: "a\nb\n" gives 2.
    return QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Edits the report with Python's csv module, the way a script or a
// spreadsheet would save it: CRLF line ends, a byte-order mark, its own
// quoting. Each edit is "file name", column, value.
bool edit_with_csv_library(const QString &report, const QString &edited,
                           const std::vector<std::tuple<QString, int, QString>> &edits)
{
    // The script takes the report, the path to save to and the path of the edits. The edits are
    // separated by NULs because titles and comments here hold line feeds, commas and quotes. An
    // edit whose name matches no row changes nothing and raises no error.
    QString script = QStringLiteral(
        "import csv, sys\n"
        "rows = list(csv.reader(open(sys.argv[1], encoding='utf-8', newline='')))\n"
        "edits = [l.split('\\0') for l in open(sys.argv[3], encoding='utf-8', newline='').read().split('\\0\\0') if l]\n"
        "for name, column, value in edits:\n"
        "    for row in rows:\n"
        "        if row[0] == name: row[int(column)] = value\n"
        "with open(sys.argv[2], 'w', encoding='utf-8-sig', newline='') as out:\n"
        "    csv.writer(out, lineterminator='\\r\\n', quoting=csv.QUOTE_ALL).writerows(rows)\n");
    QTemporaryDir dir;
    const QString script_path = dir.filePath(QStringLiteral("edit.py"));
    const QString edits_path = dir.filePath(QStringLiteral("edits"));
    write_file(script_path, script.toUtf8());
    QByteArray list;
    // The edit (a.mp4, 1, T) becomes a.mp4 NUL 1 NUL T NUL NUL. Splitting at the double NULs
    // leaves an empty last piece, which the script drops. A value must not be empty: its NULs
    // would run together with the closing ones and the edit would be split in the wrong place.
    for (const auto &[name, column, value] : edits)
        list += (name + QChar(0) + QString::number(column) + QChar(0) + value + QChar(0) + QChar(0)).toUtf8();
    write_file(edits_path, list);
    const process_result run = run_program(QStringLiteral("python3"), {script_path, report, edited, edits_path});
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
    return run.exit_code == 0;
}

// GoogleTest builds a new object for each test, so each one starts from its own six clips and a
// first report of them. The reports go to a folder beside the clips, not among them, so that tests
// can compare the clips' folder before and after a run.
class Apply : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip leaves SetUp at once and the test body does not run, so no test sees the paths
        // below unset.
        if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
            GTEST_SKIP() << "needs python3 to edit the report with a CSV library";
        folder = write_folder(work.path());
        reports = QDir(work.path()).filePath(QStringLiteral("reports"));
        QDir().mkpath(reports);
        report = scan_report(folder, reports);
        // Only a path so far; a test creates the edited report there when it needs one.
        edited = QDir(work.path()).filePath(QStringLiteral("edited.csv"));
    }

    QTemporaryDir work;
    QString folder, reports, report, edited;
};

// Goes the whole round: edit the report, apply it, read the new report that the same run prints,
// then apply that one. The edits fill both values of the three untagged clips but only the comment
// of old_tags.mkv, so its old title must survive.
TEST_F(Apply, EditedRowsAreWrittenAndTheNextReportShowsThemAllGood)
{
    const QString two_lines = QStringLiteral("first line\nsecond, \"quoted\" line ✅");
    ASSERT_TRUE(edit_with_csv_library(report, edited,
        {{QStringLiteral("no_tags.mp4"), 1, QStringLiteral("Café 東京 🎬")},
         {QStringLiteral("no_tags.mp4"), 2, two_lines},
         {QStringLiteral("no_tags.mov"), 1, QStringLiteral("MOV title")},
         {QStringLiteral("no_tags.mov"), 2, QStringLiteral("MOV comment")},
         {QStringLiteral("no_tags.mkv"), 1, QStringLiteral("MKV title")},
         {QStringLiteral("no_tags.mkv"), 2, QStringLiteral("MKV comment")},
         {QStringLiteral("old_tags.mkv"), 2, QStringLiteral("Only the comment")}}));

    const process_result run = run_program(
        program, {QStringLiteral("--apply"), edited, QStringLiteral("--export-dir"), reports, folder});
    // With the three untagged clips filled in, no clip lacks a value any more, so the run ends
    // with 0 and not 1.
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
    const QStringList out = lines(run.out);
    // One line for each of the four written files, then the path of the report made after the
    // writes: 4 + 1 = 5.
    ASSERT_EQ(out.size(), 5) << run.out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("Wrote title and comment to %1 (original kept as %1.clipvane-orig)")
                                 .arg(QDir(folder).filePath(QStringLiteral("no_tags.mp4")))));
    EXPECT_TRUE(out.contains(QStringLiteral("Wrote comment to %1 (original kept as %1.clipvane-orig)")
                                 .arg(QDir(folder).filePath(QStringLiteral("old_tags.mkv")))));
    EXPECT_EQ(run.err, QByteArray());

    const auto rows = rows_by_name(out.last());
    for (const char *name : {"no_tags.mp4", "no_tags.mov", "no_tags.mkv", "old_tags.mkv"})
        EXPECT_EQ(rows.at(QLatin1String(name))[8], QStringLiteral("✅ All good")) << name;
    EXPECT_EQ(rows.at(QStringLiteral("no_tags.mp4"))[2], library_form(two_lines));
    EXPECT_EQ(rows.at(QStringLiteral("old_tags.mkv"))[1], QStringLiteral("Old title"));
    // Backups never show up in a report.
    EXPECT_EQ(rows.size(), 6u);

    // The new report, applied unedited, changes nothing.
    const process_result again = run_program(
        program, {QStringLiteral("--apply"), out.last(), QStringLiteral("--export-dir"), reports, folder});
    EXPECT_EQ(again.exit_code, 0);
    // The report's values equal those in the files, so there is no "Wrote" line and the one line
    // left is the new report's path.
    EXPECT_EQ(lines(again.out).size(), 1) << again.out.toStdString();
}

// The number of files with this inode that the default read cache holds.
int remembered_inode(ino_t inode)
{
    // Python reads the database directly, so the check does not lean on the program's own cache
    // code. The inode goes through int() to be compared as a number and not as text.
    const process_result count = run_program(
        QStringLiteral("python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import sqlite3, sys\n"
                        "c = sqlite3.connect(sys.argv[1])\n"
                        "print(c.execute('SELECT count(*) FROM reads WHERE inode=?', (int(sys.argv[2]),)).fetchone()[0])\n"),
         cache_home_folder() + QStringLiteral("/clipvane/reads.sqlite"), QString::number(inode)});
    // toInt gives 0 for output that is no number, just as for an empty count, so a failed query
    // shows only through this check.
    EXPECT_EQ(count.exit_code, 0) << count.err.toStdString();
    return count.out.trimmed().toInt();
}

// Checks that a write drops the file's entry from the read cache, by counting the entries under
// the inode that the file had before the write.
TEST_F(Apply, AWrittenFileIsForgottenByTheReadCache)
{
    // Remembered once its times are 2 s older than the scan.
    QThread::msleep(2200);
    // SetUp's scan came right after the clips were copied, too soon for them to be remembered.
    // After the 2.2 s pause this one finds them old enough.
    report = scan_report(folder, reports);
    struct stat before {};
    ASSERT_EQ(::stat(QDir(folder).filePath(QStringLiteral("no_tags.mp4")).toUtf8().constData(), &before), 0);
    // Without a count of 1 here, the 0 expected after the write could also mean that the file had
    // never been remembered.
    ASSERT_EQ(remembered_inode(before.st_ino), 1);
    ASSERT_TRUE(edit_with_csv_library(report, edited, {{QStringLiteral("no_tags.mp4"), 1, QStringLiteral("Fresh")}}));
    const process_result run = run_program(
        program, {QStringLiteral("--apply"), edited, QStringLiteral("--export-dir"), reports, folder});
    // 1 and not 0, since the other two untagged clips still have neither title nor comment.
    EXPECT_EQ(run.exit_code, 1) << run.err.toStdString();
    // The original lives on as the backup, under its inode: not in the cache.
    EXPECT_EQ(remembered_inode(before.st_ino), 0);
    EXPECT_EQ(rows_by_name(lines(run.out).constLast())[QStringLiteral("no_tags.mp4")][1],
              QStringLiteral("Fresh"));
}

// Four rows are refused, each for a reason of its own, and one is written. The run must go on past
// the refusals and still end with 2.
TEST_F(Apply, AFileNotWrittenGivesExitTwoAfterTheOthersAreDone)
{
    const QString locked = QDir(folder).filePath(QStringLiteral("old_tags.mp4"));
    ::chmod(locked.toUtf8().constData(), 0444);
    // A second name outside the folder: writing would cut it off.
    const QString linked = QDir(folder).filePath(QStringLiteral("old_tags.mov"));
    // The second name lies in the reports folder, so the scan meets the clip under one name only,
    // with a link count of 2.
    ASSERT_EQ(::link(linked.toUtf8().constData(), (reports + QStringLiteral("/second-name.mov")).toUtf8().constData()), 0);
    // A row for a file that is not there, and one for a link the scan
    // reads through but a write never follows (in the report's scan).
    const QString symlink = QDir(folder).filePath(QStringLiteral("link.mp4"));
    ASSERT_TRUE(QFile::link(QStringLiteral("no_tags.mp4"), symlink));
    // Scanned again because the first report was made before the link existed.
    report = scan_report(folder, reports);
    // The edit for gone.mp4 finds no row and changes nothing; its row is appended by hand below.
    ASSERT_TRUE(edit_with_csv_library(report, edited,
        {{QStringLiteral("old_tags.mp4"), 1, QStringLiteral("Refused")},
         {QStringLiteral("gone.mp4"), 1, QStringLiteral("x")},
         {QStringLiteral("old_tags.mov"), 1, QStringLiteral("Linked")},
         {QStringLiteral("no_tags.mkv"), 1, QStringLiteral("Written")}}));
    {
        // The appended rows carry all nine fields, because a row with fewer would get the whole
        // report refused.
        QFile file(edited);
        file.open(QIODevice::Append);
        file.write("\"gone.mp4\",\"Nowhere\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"\r\n");
        file.write("\"link.mp4\",\"Through a link\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"\r\n");
    }
    const QByteArray before = read_file(locked);
    const process_result run = run_program(program, {QStringLiteral("--apply"), edited, QStringLiteral("--no-backup"),
                                                     QStringLiteral("--export-dir"), reports, folder});
    EXPECT_EQ(run.exit_code, 2);
    const QStringList err = lines(run.err);
    // The whole list is compared, so the order of the refusals counts and no other line may appear
    // on standard error.
    EXPECT_EQ(err, (QStringList{QStringLiteral("Not written %1: it is read-only").arg(locked),
                                QStringLiteral("Not written %1: it has 1 other name (a hard link); writing would "
                                               "separate it from it")
                                    .arg(linked),
                                QStringLiteral("Not written %1: no readable video file of that name in the folder")
                                    .arg(QDir(folder).filePath(QStringLiteral("gone.mp4"))),
                                QStringLiteral("Not written %1: it is a symbolic link").arg(symlink)}));
    const QStringList out = lines(run.out);
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out.first(), QStringLiteral("Wrote title to %1").arg(QDir(folder).filePath(QStringLiteral("no_tags.mkv"))));
    EXPECT_EQ(read_file(locked), before);
    EXPECT_EQ(rows_by_name(out.last()).at(QStringLiteral("no_tags.mkv"))[1], QStringLiteral("Written"));
    // Hidden names are listed too, so a backup or a leftover copy with "clipvane" in its name
    // would show.
    EXPECT_FALSE(QDir(folder).entryList(QDir::Files | QDir::Hidden).join(QLatin1Char(' ')).contains(QStringLiteral("clipvane")));
}

// Adds four clips that cannot be written and edits a good one beside them. The four must keep
// their bytes while the good one gets its title, so one refusal does not hold up the rest.
TEST_F(Apply, AFileTheReadFoundUnwritableIsRefusedWithWhyBeforeAnyCopy)
{
    // With no streams at all, cut short (no index), in fragments, and a
    // live recording; in the report's order.
    const std::pair<const char *, QString> files[] = {
        {"damaged.mkv",
         QStringLiteral("the media library finds no video, audio or other stream in it (it may be damaged)")},
        {"damaged.mp4", QStringLiteral("it has no index (no moov box), as when a recording or a copy stops before its end")},
        {"places/live.mkv",
         QStringLiteral("it is a live recording whose clusters have no sizes; it cannot be written without remuxing")},
        {"fragmented.mp4",
         QStringLiteral("it is a fragmented MP4, as live recorders write them, and those are not written yet")},
    };
    std::vector<std::tuple<QString, int, QString>> edits{{QStringLiteral("no_tags.mp4"), 1, QStringLiteral("Fine")}};
    std::map<QString, QByteArray> before;
    for (const auto &[fixture, reason] : files) {
        // Takes the part after the last slash: "places/live.mkv" is copied as live.mkv, and a name
        // without a slash stays whole.
        const QString name = QString::fromLatin1(fixture).section(QLatin1Char('/'), -1);
        const QString to = QDir(folder).filePath(name);
        ASSERT_TRUE(QFile::copy(QStringLiteral(CLIPVANE_TEST_DATA "/write/") + QLatin1String(fixture), to));
        QFile(to).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        before[to] = read_file(to);
        edits.emplace_back(name, 1, QStringLiteral("Never"));
    }
    report = scan_report(folder, reports);
    ASSERT_TRUE(edit_with_csv_library(report, edited, edits));
    const process_result run = run_program(program, {QStringLiteral("--apply"), edited, QStringLiteral("--export-dir"),
                                                     reports, folder});
    EXPECT_EQ(run.exit_code, 2);
    QStringList expected;
    // The messages are expected in the order of the table above, so a new entry there has to go
    // where the report would list it.
    for (const auto &[fixture, reason] : files)
        expected << QStringLiteral("Not written %1: %2")
                        .arg(QDir(folder).filePath(QString::fromLatin1(fixture).section(QLatin1Char('/'), -1)), reason);
    EXPECT_EQ(lines(run.err), expected);
    // The space after %1 makes sure that the path ends there; the remark about the kept original
    // follows it.
    EXPECT_TRUE(lines(run.out).first().startsWith(
        QStringLiteral("Wrote title to %1 ").arg(QDir(folder).filePath(QStringLiteral("no_tags.mp4")))))
        << run.out.toStdString();
    for (const auto &[path, bytes] : before)
        EXPECT_EQ(read_file(path), bytes) << path.toStdString();
}

// Signals the program while its mkvpropedit is at work, once with SIGINT and once with SIGTERM.
// The clip's bytes and the folder's entries must be as before, which also lets the second turn use
// the same edited report.
TEST_F(Apply, InterruptedDuringAWriteItRollsTheWriteBackAndEndsAsInterrupted)
{
    // An mkvpropedit that never finishes holds the write at work.
    QTemporaryDir tools;
    const QString started = tools.filePath(QStringLiteral("started"));
    {
        QFile fake(tools.filePath(QStringLiteral("mkvpropedit")));
        ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
        fake.write(QStringLiteral("#!/bin/sh\n: > '%1'\nexec /bin/sleep 30\n").arg(started).toUtf8());
        fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QString mkv = QDir(folder).filePath(QStringLiteral("old_tags.mkv"));
    const QByteArray before = read_file(mkv);
    const QStringList entries = all_entries(folder);
    ASSERT_TRUE(edit_with_csv_library(report, edited, {{QStringLiteral("old_tags.mkv"), 2, QStringLiteral("Never")}}));

    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        // Left over from the first turn, this file would let the second signal go out before the
        // writer had started its tool.
        QFile::remove(started);
        QProcess scan;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"), tools.path());
        // The writer's sandbox runs mkvtoolnix's own programs and never a
        // shell, such as the one standing in for mkvpropedit here.
        environment.insert(QStringLiteral("CLIPVANE_SANDBOX"), QStringLiteral("off"));
        scan.setProcessEnvironment(environment);
        scan.start(program, {QStringLiteral("--apply"), edited, QStringLiteral("--export-dir"), reports, folder});
        ASSERT_TRUE(scan.waitForStarted());
        // Polls for up to 3000 x 10 ms = 30 s.
        for (int i = 0; i < 3000 && !QFile::exists(started); ++i)
            QThread::msleep(10);
        ASSERT_TRUE(QFile::exists(started)) << scan.readAllStandardError().toStdString();
        ::kill(pid_t(scan.processId()), signal_number);
        ASSERT_TRUE(scan.waitForFinished(30000));
        // Qt reports CrashExit for a process that a signal ended. A program that caught the signal
        // and then returned an exit code would give NormalExit.
        EXPECT_EQ(scan.exitStatus(), QProcess::CrashExit);
        EXPECT_EQ(scan.readAllStandardOutput(), QByteArray());
        EXPECT_EQ(read_file(mkv), before);
        EXPECT_EQ(all_entries(folder), entries) << "the write's copy is left behind";
    }
}

// Covers two kinds of doubt: a file listed twice with different titles, and a name that two files
// share once it is shown as text. Neither is settled by picking one, so all the files concerned
// keep their bytes.
TEST_F(Apply, RowsThatDoNotSayWhichFileOrWhichValueAreNotWritten)
{
    // Two files shown alike: one named with a byte that is not UTF-8, one
    // with a real U+FFFD.
    const QByteArray fixture = read_file(QStringLiteral(CLIPVANE_TEST_DATA "/write/no_tags.mp4"));
    const QByteArray dir = QFile::encodeName(folder) + '/';
    // The names are built as bytes and opened with fopen, because a QString cannot carry the lone
    // byte FF to the file system. Shown as text, that byte turns into U+FFFD, the very character
    // that the second name holds as EF BF BD.
    for (const QByteArray &name : {QByteArray("bad\xff.mp4"), QByteArray("bad\xef\xbf\xbd.mp4")}) {
        std::FILE *file = std::fopen((dir + name).constData(), "wb");
        ASSERT_TRUE(file);
        std::fwrite(fixture.constData(), 1, std::size_t(fixture.size()), file);
        std::fclose(file);
    }
    const QByteArray header = read_file(report).split('\n').first();
    // Each row is a name, a title and seven empty fields, which makes the nine that the header
    // asks for.
    ASSERT_NO_FATAL_FAILURE(write_file(edited, header + "\n"
                                               "old_tags.mov,First idea,,,,,,,\n"
                                               "old_tags.mov,Second idea,,,,,,,\n"
                                               "bad\xef\xbf\xbd.mp4,Which one?,,,,,,,\n"));
    const QByteArray mov_before = read_file(QDir(folder).filePath(QStringLiteral("old_tags.mov")));

    const process_result run = run_program(program, {QStringLiteral("--apply"), edited, QStringLiteral("--export-dir"),
                                                     reports, folder});
    EXPECT_EQ(run.exit_code, 2);
    // Only the refusals are picked out, so other notices on standard error do not matter here.
    const QStringList err = lines(run.err).filter(QStringLiteral("Not written"));
    // The two rows for old_tags.mov give one line between them, not one each.
    EXPECT_EQ(err, (QStringList{
        QStringLiteral("Not written %1/old_tags.mov: the report lists it more than once").arg(folder),
        QStringLiteral("Not written %1/bad\uFFFD.mp4: its name looks the same as another file's that is not valid UTF-8")
            .arg(folder)}));
    EXPECT_EQ(read_file(QDir(folder).filePath(QStringLiteral("old_tags.mov"))), mov_before);
    for (const QByteArray &name : {QByteArray("bad\xff.mp4"), QByteArray("bad\xef\xbf\xbd.mp4")}) {
        std::FILE *file = std::fopen((dir + name).constData(), "rb");
        ASSERT_TRUE(file);
        // The buffer is one byte longer than the fixture, so a file that grew would fill it and
        // fail the comparison. For a file of the right size, the resize cuts that extra byte off
        // again.
        QByteArray contents(fixture.size() + 1, '\0');
        contents.resize(qsizetype(std::fread(contents.data(), 1, std::size_t(contents.size()), file)));
        std::fclose(file);
        EXPECT_EQ(contents, fixture) << name.toStdString();
    }
    // QTemporaryDir cannot remove a name it cannot decode.
    ::unlink((dir + "bad\xff.mp4").constData());
}

// Each case gets the whole report refused: no report path on standard output, and exactly one line
// with the reason on standard error.
TEST_F(Apply, SomethingElseThanOurReportIsRefusedWithExitTwo)
{
    const QByteArray header = read_file(report).split('\n').first();
    const struct {
        QByteArray content;
        QString reason;
    } cases[] = {
        {"", QStringLiteral("it is empty")},
        {"Name,Title,Comment\n", QStringLiteral("the columns are Name, Title, Comment")},
        {QByteArray(header).replace("Notes", "notes") + "\n",
         QStringLiteral("the columns are Filename, Title, Comment, Duration (ms), Duration (HH:MM:SS), "
                        "File Size (bytes), File Size (GB), Format, notes")},
        {header + "\na.mp4,one,two\n", QStringLiteral("line 2 has 3 fields, not 9")},
        {header + "\n\"a.mp4,T,C,,,,,,\n", QStringLiteral("a quoted field opened on line 2 is never closed")},
        {QByteArray("\xff\xfe") + header + "\n", QStringLiteral("line 1 is not UTF-8")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        ASSERT_NO_FATAL_FAILURE(write_file(edited, c.content));
        const process_result run = run_program(program, {QStringLiteral("--apply"), edited, folder});
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, QByteArray());
        EXPECT_EQ(QString::fromUtf8(run.err),
                  QStringLiteral("clipvane-scan: %1: not a Clipvane report: %2\n").arg(edited, c.reason));
    }
    // --no-backup is refused too when it comes without --apply.
    EXPECT_EQ(run_program(program, {QStringLiteral("--no-backup"), folder}).exit_code, 2);
}

// Applies a report to a tree that holds a link to a folder, with two added rows whose names are
// not plain paths beneath that folder. The link must be mentioned once for the whole run, however
// many times the tree is walked.
TEST_F(Apply, WhatIsLeftOutIsSaidOnceAndARowIsNamedAsGivenBeneathTheFolder)
{
    // A link to a folder, left out by every walk of the tree.
    ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("sub")));
    // The link leads to the parent of the clips' folder, so a walk that followed it would come
    // back to the same folder again and again.
    ASSERT_TRUE(QFile::link(work.path(), QDir(folder).filePath(QStringLiteral("linked"))));
    const QString tree_report = scan_report(folder, reports);
    ASSERT_TRUE(edit_with_csv_library(tree_report, edited, {{QStringLiteral("no_tags.mp4"), 1, QStringLiteral("T")}}));
    QByteArray text = read_file(edited);
    // The first name is absolute, and the second has an empty part between its two slashes.
    text += "\"/home/x.mp4\",\"A\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"\r\n"
            "\"sub//y.mp4\",\"B\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"\r\n";
    ASSERT_NO_FATAL_FAILURE(write_file(edited, text));
    const process_result run = run_program(program, {QStringLiteral("--apply"), edited, QStringLiteral("--recursive"),
                                                     QStringLiteral("--export-dir"), reports, folder});
    const QString err = QString::fromUtf8(run.err);
    EXPECT_EQ(err.count(QStringLiteral("Left out %1/linked: a link to a folder").arg(folder)), 1) << err.toStdString();
    const QString beneath = QStringLiteral(": not a file beneath the folder (its name starts with \"/\" or has an empty, "
                                           "\".\" or \"..\" part)\n");
    EXPECT_TRUE(err.contains(QStringLiteral("Not written %1/home/x.mp4").arg(folder) + beneath)) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("Not written %1/sub/y.mp4").arg(folder) + beneath)) << err.toStdString();
    // Simply joining the folder, a slash and "/home/x.mp4" would leave a double slash in the
    // message, and so would showing "sub//y.mp4" as it was given.
    EXPECT_FALSE(err.contains(QStringLiteral("//"))) << err.toStdString();
}

// Takes the report from sources other than a regular path: a FIFO without a writer, which is
// refused at once, an open pipe that stays silent, which is waited for, and standard input that
// brings a whole report.
TEST_F(Apply, AReportThatNeverComesIsRefusedOrEndsOnASignal)
{
    // A FIFO nobody writes to reads as empty, at once.
    const QString fifo = QDir(work.path()).filePath(QStringLiteral("fifo.csv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const process_result run = run_program(program, {QStringLiteral("--apply"), fifo, folder});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(QString::fromUtf8(run.err),
              QStringLiteral("clipvane-scan: %1: not a Clipvane report: it is empty\n").arg(fifo));
    // A pipe whose writer never writes is waited for, until Ctrl-C or a
    // kill ends the run.
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        QProcess scan;
        // QProcess gives the program a pipe as standard input. The test neither writes to it nor
        // closes it, so a read there gets no data and does not reach an end either.
        scan.start(program, {QStringLiteral("--apply"), QStringLiteral("/dev/stdin"), folder});
        ASSERT_TRUE(scan.waitForStarted());
        // Until it waits on the report: its standard input is ours, open.
        const QString wait_channel = QStringLiteral("/proc/%1/wchan").arg(scan.processId());
        // On Linux, wchan names the kernel function that a process sleeps in. The first loop waits
        // for the entry to hold something, the second until it names a poll function, each for up
        // to 30 s. A signal sent sooner could land before the program waits for its report.
        for (int i = 0; i < 3000 && read_file(wait_channel).isEmpty(); ++i)
            QThread::msleep(10);
        for (int i = 0; i < 3000 && !read_file(wait_channel).contains("poll"); ++i)
            QThread::msleep(10);
        ::kill(pid_t(scan.processId()), signal_number);
        ASSERT_TRUE(scan.waitForFinished(30000));
        EXPECT_EQ(scan.exitStatus(), QProcess::CrashExit);
    }
    // A pipe that brings the report works as ever.
    ASSERT_TRUE(edit_with_csv_library(report, edited, {}));
    // The edited report itself becomes standard input, so the program can read through to its end.
    // With no edits, Python changed only the form of the CSV, and its values still match the
    // files.
    QProcess piped;
    piped.setStandardInputFile(edited);
    piped.start(program, {QStringLiteral("--apply"), QStringLiteral("/dev/stdin"),
                          QStringLiteral("--export-dir"), reports, folder});
    ASSERT_TRUE(piped.waitForFinished(120000));
    EXPECT_EQ(piped.exitStatus(), QProcess::NormalExit);
    EXPECT_LE(piped.exitCode(), 1) << piped.readAllStandardError().toStdString();
}

// The refusal must name the limit and the line, and the clips' folder must stay as it was.
TEST_F(Apply, AReportWithAHundredMegabyteLineIsRefusedWithItsReason)
{
    // Sparse: a file name, then 100 MB of the line still to come.
    {
        QFile file(edited);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(read_file(report).split('\n').first() + "\nno_tags.mp4,");
        ASSERT_TRUE(file.resize(qint64(100) << 20));
    }
    const QByteArray mp4_before = read_file(QDir(folder).filePath(QStringLiteral("no_tags.mp4")));
    const QStringList entries_before = all_entries(folder);

    const process_result run = run_program(program, {QStringLiteral("--apply"), edited, folder});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, QByteArray());
    EXPECT_EQ(QString::fromUtf8(run.err),
              QStringLiteral("clipvane-scan: %1: not a Clipvane report: line 2 is over 16 MB\n").arg(edited));
    // Without --export-dir a report would be saved among the clips, so equal entries also show
    // that none was made.
    EXPECT_EQ(all_entries(folder), entries_before);
    EXPECT_EQ(read_file(QDir(folder).filePath(QStringLiteral("no_tags.mp4"))), mp4_before);
}

// Runs clipvane-scan with `arguments`, its mkvpropedit one that says it
// started and then waits, up to a minute, for a file "go" in its working
// folder (the folder the writer works in) before it runs the real one.
// Once it waits, `meanwhile` runs and returns where that folder is now,
// and "go" is made there.
process_result apply_while_the_writer_waits(const QStringList &arguments, const std::function<QString()> &meanwhile)
{
    process_result result;
    QTemporaryDir tools;
    const QString started = tools.filePath(QStringLiteral("started"));
    const QString real = QStandardPaths::findExecutable(QStringLiteral("mkvpropedit"));
    {
        QFile fake(tools.filePath(QStringLiteral("mkvpropedit")));
        // EXPECT and not ASSERT in this function: a failed ASSERT returns without a value, which
        // does not compile in a function that has a result.
        EXPECT_TRUE(fake.open(QIODevice::WriteOnly));
        // The script sets its own PATH because the one it inherits has neither sleep nor rm. It
        // waits at most 1200 x 0.05 s = 60 s and removes "go" so that the file does not stay in
        // the writer's folder. Then it hands the same arguments to the real program.
        fake.write(QStringLiteral("#!/bin/sh\nPATH=/usr/bin:/bin\n: > '%1'\ni=0\n"
                                  "while [ ! -e go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                                  "rm -f go\nexec '%2' \"$@\"\n")
                       .arg(started, real)
                       .toUtf8());
        fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QProcess scan;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), tools.path());
    // The writer's sandbox runs mkvtoolnix's own programs and never a
    // shell, such as the one standing in for mkvpropedit here.
    environment.insert(QStringLiteral("CLIPVANE_SANDBOX"), QStringLiteral("off"));
    scan.setProcessEnvironment(environment);
    scan.start(program, arguments);
    EXPECT_TRUE(scan.waitForStarted());
    // Waits up to 60 s, but stops early when the program has ended without calling its tool.
    for (int i = 0; i < 6000 && !QFile::exists(started) && scan.state() == QProcess::Running; ++i)
        QThread::msleep(10);
    EXPECT_TRUE(QFile::exists(started)) << "the writer never ran mkvpropedit";
    // A process stays in its working folder when that folder is renamed, and the script looks for
    // "go" there. The file must therefore be made under the folder's present path, which
    // `meanwhile` returns.
    const QString now = meanwhile();
    write_file(QDir(now).filePath(QStringLiteral("go")), {});
    EXPECT_TRUE(scan.waitForFinished(180000));
    // -1 stands for an end by a signal, so it cannot pass for one of the expected exit codes.
    result.exit_code = scan.exitStatus() == QProcess::NormalExit ? scan.exitCode() : -1;
    result.out = scan.readAllStandardOutput();
    result.err = scan.readAllStandardError();
    return result;
}

// Holds the write, renames the folder under it and lets it go on. No --export-dir is given, so
// where the report lands depends on the folder alone.
TEST_F(Apply, AFolderRenamedDuringAWriteIsRefusedAndItsReportGoesWhereItIsNow)
{
    if (QStandardPaths::findExecutable(QStringLiteral("mkvpropedit")).isEmpty())
        GTEST_SKIP() << "needs mkvtoolnix";
    const QString mkv = QDir(folder).filePath(QStringLiteral("old_tags.mkv"));
    const QByteArray before = read_file(mkv);
    const QStringList entries = all_entries(folder);
    ASSERT_TRUE(edit_with_csv_library(report, edited, {{QStringLiteral("old_tags.mkv"), 1, QStringLiteral("Moved")}}));
    const QString moved = QDir(work.path()).filePath(QStringLiteral("Clips-renamed"));

    const process_result run = apply_while_the_writer_waits({QStringLiteral("--apply"), edited, folder}, [&] {
        EXPECT_TRUE(QDir(work.path()).rename(QStringLiteral("Clips"), QStringLiteral("Clips-renamed")));
        return moved;
    });
    EXPECT_EQ(run.exit_code, 2);
    // The refusal names the clip by the path that the run was started with, not by its new one.
    EXPECT_TRUE(QString::fromUtf8(run.err).contains(
        QStringLiteral("Not written %1: its folder was moved or renamed while it was being written\n").arg(mkv)))
        << run.err.toStdString();
    // The scan after the writes follows the folder: its report is there,
    // named after it, and the path printed leads to it.
    const QFileInfo printed(QString::fromUtf8(run.out).trimmed());
    EXPECT_TRUE(printed.isFile()) << run.out.toStdString();
    // Canonical paths are compared because the printed path may be spelled differently and still
    // lead to the same folder.
    EXPECT_EQ(printed.canonicalPath(), QFileInfo(moved).canonicalFilePath());
    EXPECT_TRUE(printed.fileName().startsWith(QStringLiteral("Clips-renamed_metadata_"))) << run.out.toStdString();
    // `entries` was taken before the run, so one row for each of them means that no leftover copy
    // was scanned as a clip.
    EXPECT_EQ(rows_by_name(printed.filePath()).size(), std::size_t(entries.size()));
    EXPECT_EQ(read_file(QDir(moved).filePath(QStringLiteral("old_tags.mkv"))), before);
    // The folder may gain the report and nothing else: no backup, no copy, no "go". Sorting moves
    // the report's name from the end to its place among the others.
    QStringList expected = QStringList(entries) << printed.fileName();
    expected.sort();
    EXPECT_EQ(all_entries(moved), expected);
    // A "Clips" folder made anew under the old path would show here.
    EXPECT_EQ(all_entries(work.path()),
              (QStringList{QStringLiteral("Clips-renamed"), QStringLiteral("edited.csv"), QStringLiteral("reports")}));
}

// While the writer is held in Day, that folder is moved away and a link to another one, with a
// clip of the same name, takes its place. A writer that went by the path alone would now change
// the clip behind the link.
TEST_F(Apply, ASubfolderSwappedForALinkDuringAWriteIsNeverFollowed)
{
    if (QStandardPaths::findExecutable(QStringLiteral("mkvpropedit")).isEmpty())
        GTEST_SKIP() << "needs mkvtoolnix";
    const QString fixture = QStringLiteral(CLIPVANE_TEST_DATA "/write/old_tags.mkv");
    const QString day = QDir(folder).filePath(QStringLiteral("Day"));
    const QString elsewhere = QDir(work.path()).filePath(QStringLiteral("elsewhere"));
    const QString outside = QDir(work.path()).filePath(QStringLiteral("outside"));
    for (const QString &at : {day, outside}) {
        ASSERT_TRUE(QDir().mkpath(at));
        ASSERT_TRUE(QFile::copy(fixture, QDir(at).filePath(QStringLiteral("old_tags.mkv"))));
        QFile(QDir(at).filePath(QStringLiteral("old_tags.mkv"))).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    const process_result tree = run_program(program, {QStringLiteral("--recursive"), QStringLiteral("--export-dir"),
                                                      reports, folder});
    ASSERT_LE(tree.exit_code, 1) << tree.err.toStdString();
    // A recursive report names a clip by its path beneath the folder, so the edit has to say
    // "Day/old_tags.mkv".
    ASSERT_TRUE(edit_with_csv_library(QString::fromUtf8(tree.out).trimmed(), edited,
                                      {{QStringLiteral("Day/old_tags.mkv"), 1, QStringLiteral("Through a link")}}));
    const QByteArray before = read_file(fixture);

    const process_result run = apply_while_the_writer_waits(
        {QStringLiteral("--apply"), edited, QStringLiteral("--recursive"), QStringLiteral("--export-dir"), reports,
         folder},
        [&] {
            // The subfolder goes out of the folder, and a link to a folder
            // outside with a file of the same name takes its place.
            EXPECT_EQ(::rename(bytes(day).c_str(), bytes(elsewhere).c_str()), 0);
            EXPECT_TRUE(QFile::link(outside, day));
            // The held script is still in the folder that moved. "go" made under Day would land in
            // `outside`, and the script would not see it.
            return elsewhere;
        });
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(QString::fromUtf8(run.err).contains(
        QStringLiteral("Not written %1/Day/old_tags.mkv: its folder was moved or renamed while it was being written\n")
            .arg(folder)))
        << run.err.toStdString();
    // Both places started with the same fixture, so one copy of its bytes serves for both. A
    // single entry in each shows that no working copy, backup or "go" was left in either.
    for (const QString &at : {outside, elsewhere}) {
        SCOPED_TRACE(at.toStdString());
        EXPECT_EQ(all_entries(at), QStringList{QStringLiteral("old_tags.mkv")});
        EXPECT_EQ(read_file(QDir(at).filePath(QStringLiteral("old_tags.mkv"))), before);
    }
    EXPECT_FALSE(QString::fromUtf8(run.out).contains(QStringLiteral("Wrote")));
}

// Puts `to` in place of `from` (the same length) inside the file at
// `path`, and gives the file back its modification time: another
// program's change that leaves the size and the time as they were.
void patch_in_place(const QString &path, const QByteArray &from, const QByteArray &to)
{
    ASSERT_EQ(from.size(), to.size());
    struct stat before {};
    ASSERT_EQ(::stat(bytes(path).c_str(), &before), 0);
    const QByteArray data = read_file(path);
    // Only the first occurrence is replaced. A text that is not found ends the function at the
    // next line, before the file is opened for writing.
    const qsizetype at = data.indexOf(from);
    ASSERT_GE(at, 0) << path.toStdString();
    QFile file(path);
    // ReadWrite keeps the contents, while WriteOnly alone would empty the file.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek(at));
    ASSERT_EQ(file.write(to), to.size());
    // The file is closed before its times are set, because data still in the buffer would be
    // written afterwards and move the modification time again.
    file.close();
    // Access time first, then modification time, as utimensat takes them. The change time of the
    // inode cannot be set this way: it moves to the present and remains as a trace of the patch.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, bytes(path).c_str(), times, 0), 0);
}

// Waits until the clock is in a later second than every change of the
// files in `folder`: a report written after that names a time after them.
void wait_for_a_later_second(const QString &folder)
{
    // The latest change time in whole seconds: a change at 100.9 s counts as 100, and the wait
    // below ends once time() gives 101.
    std::int64_t latest = 0;
    for (const QString &name : QDir(folder).entryList(QDir::Files)) {
        struct stat info {};
        if (::stat(bytes(QDir(folder).filePath(name)).c_str(), &info) == 0)
            latest = std::max<std::int64_t>(latest, info.st_ctim.tv_sec);
    }
    while (std::int64_t(::time(nullptr)) <= latest)
        QThread::msleep(20);
}

// Each case scans new clips, edits the report as a user would, may let something else change a
// clip or the report, and then applies it. The table says which writes, refusals and final tags to
// expect; an empty title or comment there means that the clip has none.
TEST(ApplyAfterOtherChanges, OnlyWhatTheUserChangedIsWrittenAndOtherProgramsChangesStay)
{
    for (const char *tool : {"python3", "mkvpropedit"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            GTEST_SKIP() << "needs " << tool;
    using edits = std::vector<std::tuple<QString, int, QString>>;
    const QString new_title = QStringLiteral("New T");
    const auto other_program = [](const QStringList &arguments) {
        const process_result run = run_program(QStringLiteral("mkvpropedit"), arguments);
        EXPECT_EQ(run.exit_code, 0) << run.out.toStdString();
    };
    const struct {
        const char *what;
        bool remembered;                 // the scans keep their record (no --no-cache)
        bool keep_name;                  // the edited report keeps the report's name
        edits changes;                   // the user's, in the report
        std::function<void(const QString &folder, const QString &edited)> then; // another program's, and the report's
        QStringList written;             // "title to no_tags.mp4", ...
        QStringList refused;             // "name: reason", the start of the reason
        QString failure;                 // a part of the line that refuses the whole report
        std::map<QString, std::pair<QString, QString>> values; // title and comment after, by file
    } cases[] = {
        {"another program's change in a row the user never touched", true, false,
         {{QStringLiteral("no_tags.mp4"), 1, new_title}},
         [&](const QString &folder, const QString &) {
             // The user edited another row, so this title must be neither put back to the report's
             // older one nor give rise to a refusal.
             other_program({QDir(folder).filePath(QStringLiteral("old_tags.mkv")), QStringLiteral("--edit"),
                            QStringLiteral("info"), QStringLiteral("--set"), QStringLiteral("title=Othr T")});
         },
         {QStringLiteral("title to no_tags.mp4")}, {}, {},
         {{QStringLiteral("no_tags.mp4"), {new_title, {}}},
          {QStringLiteral("old_tags.mkv"), {QStringLiteral("Othr T"), QStringLiteral("Old comment")}}}},
        {"another program's change in a cell the user never touched", true, false,
         {{QStringLiteral("old_tags.mp4"), 1, new_title}},
         [](const QString &folder, const QString &) {
             // Both texts have 11 characters, so neither size nor modification time gives the
             // change away. The user edited only the title, so the comment now in the file must
             // stay, not the one in the report.
             patch_in_place(QDir(folder).filePath(QStringLiteral("old_tags.mp4")), "Old comment", "Odd comment");
         },
         {QStringLiteral("title to old_tags.mp4")}, {}, {},
         {{QStringLiteral("old_tags.mp4"), {new_title, QStringLiteral("Odd comment")}}}},
        {"another program's change in the cell the user edited", true, false,
         {{QStringLiteral("old_tags.mov"), 1, new_title}},
         [](const QString &folder, const QString &) {
             // This time the patch hits the very cell that the user edited. Both sides changed it,
             // so the row is refused and the other program's title stays.
             patch_in_place(QDir(folder).filePath(QStringLiteral("old_tags.mov")), "Old title", "Odd title");
         },
         {},
         {QStringLiteral("old_tags.mov: its title changed to \"Odd title\" since the report was made; scan again "
                         "(the edit was \"New T\")")},
         {},
         {{QStringLiteral("old_tags.mov"), {QStringLiteral("Odd title"), QStringLiteral("Old comment")}}}},
        {"another clip under the same name, padded to the same size", true, false,
         {{QStringLiteral("no_tags.mp4"), 1, new_title}},
         [](const QString &folder, const QString &) {
             const QString file = QDir(folder).filePath(QStringLiteral("no_tags.mp4"));
             QByteArray other = read_file(QStringLiteral(CLIPVANE_TEST_DATA "/write/seekable.mp4"));
             const qsizetype pad = QFileInfo(file).size() - other.size();
             // The gap is filled with an MP4 "free" box: its size in four bytes, highest first,
             // the type, then zeros. A gap of 300 becomes 0000012c, "free" and 292 zeros. The size
             // and type alone take 8 bytes, so a smaller gap could not be filled.
             ASSERT_GE(pad, 8);
             other += QByteArray::fromHex(QByteArray::number(quint32(pad), 16).rightJustified(8, '0')) + "free"
                 + QByteArray(pad - 8, '\0');
             const QString in = QDir(folder).filePath(QStringLiteral(".incoming"));
             write_file(in, other);
             // The rename puts the other clip under the old name in one step and leaves no
             // .incoming behind for the run to find.
             ASSERT_EQ(::rename(bytes(in).c_str(), bytes(file).c_str()), 0);
         },
         {}, {QStringLiteral("no_tags.mp4: it changed since the report was made: its Duration (ms) was 1000, now ")},
         {}, {{QStringLiteral("no_tags.mp4"), {{}, {}}}}},
        {"a size written with a thousands separator", true, false,
         {{QStringLiteral("old_tags.mp4"), 1, new_title}, {QStringLiteral("old_tags.mp4"), 5, QStringLiteral("5,448")}},
         {}, {}, {},
         QStringLiteral("the report seems to have been saved by a spreadsheet in its own format: its File Size "
                        "(bytes) on the row of \"old_tags.mp4\" reads \"5,448\", not a plain number. Nothing was "
                        "written: import the report into the spreadsheet as UTF-8 text"),
         {{QStringLiteral("old_tags.mp4"), {QStringLiteral("Old title"), QStringLiteral("Old comment")}}}},
        {"a report read as Windows-1252 and saved as UTF-8", true, false,
         {{QStringLiteral("no_tags.mov"), 1, new_title}},
         [](const QString &, const QString &edited) {
             // What a spreadsheet that takes CSV for Windows-1252 saves
             // (the five bytes that code page leaves out as C1 controls).
             const process_result run = run_program(
                 QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys\n"
                                 "p = sys.argv[1]\n"
                                 "data = open(p, 'rb').read().removeprefix(b'\\xef\\xbb\\xbf')\n"
                                 "text = ''.join(bytes([b]).decode('cp1252', 'ignore') or chr(b) for b in data)\n"
                                 "open(p, 'w', encoding='utf-8', newline='').write(text)\n"),
                  edited});
             // The check mark is E2 9C 85 in UTF-8. Read as Windows-1252, these bytes are the
             // three characters "âœ…", which is how the notes cell in the message below begins.
             EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
         },
         {}, {},
         QStringLiteral("\" reads \"âœ… All good\", which Clipvane never writes"),
         {{QStringLiteral("no_tags.mov"), {{}, {}}}}},
        {"no record, and a file changed after the time in the report's name", false, true,
         {{QStringLiteral("no_tags.mov"), 1, new_title}, {QStringLiteral("old_tags.mp4"), 1, new_title}},
         [](const QString &folder, const QString &) {
             // The patch restores the modification time, but the change time still moves past the
             // scan. The clip is refused for that, while the untouched no_tags.mov is written from
             // the same report.
             patch_in_place(QDir(folder).filePath(QStringLiteral("old_tags.mp4")), "Old comment", "Odd comment");
         },
         {QStringLiteral("title to no_tags.mov")}, {QStringLiteral("old_tags.mp4: it changed at ")}, {},
         {{QStringLiteral("no_tags.mov"), {new_title, {}}},
          {QStringLiteral("old_tags.mp4"), {QStringLiteral("Old title"), QStringLiteral("Odd comment")}}}},
        {"no record, and no time in the report's name", false, false,
         {{QStringLiteral("no_tags.mov"), 1, new_title}}, {}, {}, {},
         QStringLiteral("no record of the scan that made it is kept here"),
         {{QStringLiteral("no_tags.mov"), {{}, {}}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir work;
        const QString folder = write_folder(work.path());
        const QString reports = QDir(work.path()).filePath(QStringLiteral("reports"));
        QDir().mkpath(reports);
        QStringList cache;
        if (!c.remembered) {
            // The option goes to the scan and to the run that applies the report, so neither uses
            // a record. What is left to compare with is the time in the report's name, hence the
            // wait for a later second than the clips' own.
            cache << QStringLiteral("--no-cache");
            wait_for_a_later_second(folder);
        }
        const process_result scan = run_program(program, cache + QStringList{QStringLiteral("--export-dir"), reports, folder});
        ASSERT_LE(scan.exit_code, 1) << scan.err.toStdString();
        const QString report = QString::fromUtf8(scan.out).trimmed();
        // The edited copy lies in the work folder, so it does not replace the report in `reports`
        // even when it has the same name.
        const QString edited = QDir(work.path()).filePath(c.keep_name ? QFileInfo(report).fileName() : QStringLiteral("edited.csv"));
        ASSERT_TRUE(edit_with_csv_library(report, edited, c.changes));
        // Some cases leave `then` empty, and calling an empty std::function throws.
        if (c.then)
            c.then(folder, edited);

        const process_result run = run_program(program, cache + QStringList{QStringLiteral("--apply"), edited,
                                                                            QStringLiteral("--export-dir"), reports,
                                                                            folder});
        const QStringList out = lines(run.out), err = lines(run.err);
        QStringList written;
        // "Wrote title to <folder>/no_tags.mp4 (original kept as ...)" loses its first 6
        // characters, the part from " (original kept" on and the folder, which leaves "title to
        // no_tags.mp4" as the table has it.
        for (const QString &line : out)
            if (line.startsWith(QStringLiteral("Wrote ")))
                written << line.mid(6).section(QStringLiteral(" (original kept"), 0, 0).replace(folder + QLatin1Char('/'), QString());
        EXPECT_EQ(written, c.written) << run.err.toStdString();
        QStringList refused = err.filter(QStringLiteral("Not written "));
        for (QString &line : refused)
            line = line.mid(12).replace(folder + QLatin1Char('/'), QString());
        // ASSERT, because the loop below uses the same index in both lists.
        ASSERT_EQ(refused.size(), c.refused.size()) << run.err.toStdString();
        for (qsizetype i = 0; i < refused.size(); ++i)
            EXPECT_TRUE(refused[i].startsWith(c.refused[i])) << refused[i].toStdString();
        if (!c.failure.isEmpty()) {
            EXPECT_TRUE(QString::fromUtf8(run.err).startsWith(QStringLiteral("clipvane-scan: %1: ").arg(edited))
                        && QString::fromUtf8(run.err).contains(c.failure))
                << run.err.toStdString();
        }
        if (!c.remembered) {
            // The notice about the missing record comes once when the report is still applied on
            // the strength of its time, and not at all when the report is refused as a whole.
            EXPECT_EQ(err.filter(QStringLiteral("No record of the scan that made")).size(), c.failure.isEmpty() ? 1 : 0)
                << run.err.toStdString();
        }
        // Even a run without refusals ends with 1 here, since each case leaves some clip without a
        // title or a comment.
        EXPECT_EQ(run.exit_code, c.refused.isEmpty() && c.failure.isEmpty() ? 1 : 2) << run.err.toStdString();
        for (const auto &[name, values] : c.values) {
            // ffprobe reads the tags, so the result does not rest on the program's own reader. A
            // missing tag gives an empty string, which equals the empty values in the table.
            const QVariantMap tags = ffprobe_tags(QDir(folder).filePath(name));
            EXPECT_EQ(tags.value(QStringLiteral("title")).toString(), values.first) << name.toStdString();
            EXPECT_EQ(tags.value(QStringLiteral("comment")).toString(), values.second) << name.toStdString();
        }
    }
}

} // namespace
} // namespace clipvane
