/*
 * Runs the command-line scanner as a real process and checks its exit status, its two output
 * streams and the reports it leaves on disk. Tests fill folders under a temporary directory with
 * fixture files and start the program through run_program, through a shell that first sets limits
 * or closes a stream, or through QProcess where runs must overlap or be killed. A successful run
 * goes to printed_report, which checks the printed path and hands it back for reading; a failed
 * write goes to expect_write_failure. The folders are then listed to see that nothing unexpected
 * was left behind.
 */
#include "app/main_window.h"
#include "base/sandbox_status.h"
#include "fake_desktop.h"
#include "gui_support.h"
#include "test_support.h"

#include <QDir>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <QFileInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace clipvane;
using namespace clipvane::testing;

namespace {

const QString program = QStringLiteral(CLIPVANE_SCAN_PROGRAM);

// GoogleTest makes a new fixture object for each test, so each has a temporary directory of its
// own, removed with the object. That is why many tests can use the same folder names.
class ClipvaneScan : public ::testing::Test {
protected:
    QString folder(const QString &name, const QStringList &fixtures)
    {
        return make_folder(work.path(), name, fixtures);
    }

    QTemporaryDir work;
};

// The report's path on standard output, in the right folder, by the right
// name (`taken` earlier names: "-2" after one).
QString printed_report(const process_result &run, const QString &dir, const QString &folder_name,
                       int taken = 0)
{
    const QString out = QString::fromUtf8(run.out);
    // The line feed is checked before trimming, which would hide its absence from a script that
    // reads lines.
    EXPECT_TRUE(out.endsWith(QLatin1Char('\n')));
    const QString path = out.trimmed();
    EXPECT_EQ(QFileInfo(path).absolutePath(), dir);
    // The first report of a name has no number and the next one has 2, so one taken name gives
    // "-2" and two give "-3".
    const QString number = taken > 0 ? QStringLiteral("-%1").arg(taken + 1) : QString();
    // The folder's name is escaped because it becomes part of a pattern. With one name taken,
    // "clips" matches clips_metadata_20300102-030405-2.csv.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^%1_metadata_\\d{8}-\\d{6}%2\\.csv$")
                                       .arg(QRegularExpression::escape(folder_name), number))
                    .match(QFileInfo(path).fileName())
                    .hasMatch())
        << path.toStdString();
    return path;
}

// "clipvane-scan: Cannot write report <dir>/<name>_metadata_<time>.csv: <reason>",
// or, when the folder is found unfit before the scan, "… report into <dir>: <reason>"
void expect_write_failure(const process_result &run, const QString &dir, const QString &folder_name,
                          const QString &reason)
{
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, QByteArray());
    // Both forms of the message are accepted, as the failure may come before or after the report
    // has a name. The three values go into one call of arg, which fills them in a single pass, so
    // a percent sign in a path is not taken for a placeholder.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^clipvane-scan: Cannot write report (%1/%2_metadata_"
                                                  "\\d{8}-\\d{6}\\.csv|into %1): %3\n$")
                                       .arg(QRegularExpression::escape(dir),
                                            QRegularExpression::escape(folder_name),
                                            QRegularExpression::escape(reason)))
                    .match(QString::fromUtf8(run.err))
                    .hasMatch())
        << run.err.toStdString();
}

TEST_F(ClipvaneScan, WritesTheSameReportAsTheWindow)
{
    const QString clips = copy_fixture_folder(work.path(), QStringLiteral("Clips"));
    const QString by_command = folder(QStringLiteral("by_command"), {});
    const QString by_window = folder(QStringLiteral("by_window"), {});

    // One job and three must give the same bytes, so the order in which files finish must not show
    // in the report or in the messages.
    for (const char *jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        const process_result run = run_program(
            program, {QStringLiteral("--export-dir"), by_command, QStringLiteral("--jobs"),
                      QLatin1String(jobs), clips});
        // Status 4 because two entries did not make it into the report: the folder named like a
        // video and the file that is not one.
        EXPECT_EQ(run.exit_code, 4) << run.err.toStdString();
        EXPECT_EQ(QString::fromUtf8(run.err),
                  QStringLiteral("Left out %1/folder.mp4: a folder, not a video file\n"
                                 "Skipped %1/._A.MKV: not a video the media library recognises\n")
                      .arg(clips));
        const QString report = printed_report(run, by_command, QStringLiteral("Clips"));

        {
            fake_desktop desktop_;
            main_window root(desktop_.services, reader_settings());
            // The window lives on the stack, so Qt must not delete it when it closes.
            root.setAttribute(Qt::WA_DeleteOnClose, false);
            // Used up in order: the export button's chooser takes the first answer, the folder
            // button's the second.
            desktop_.chooser_answers = {by_window, clips};
            root.findChild<QPushButton *>(QStringLiteral("export_location_button"))->click();
            ::testing::internal::CaptureStderr();
            // The result is kept and tested after the capture has ended, since a failing ASSERT in
            // between would return with standard error still captured.
            const ::testing::AssertionResult scanned = press_and_wait(root, "select_folder_button");
            ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(scanned);
            ASSERT_TRUE(root.last_csv_path());
            EXPECT_EQ(read_file(report), read_file(*root.last_csv_path()));
            // Without this, two reports that could not be read would compare equal as empty.
            EXPECT_FALSE(read_file(report).isEmpty());
        }
        // Clears both folders for the second round, where a leftover report of the same second
        // would push the new one to a numbered name.
        for (const QString &dir : {by_command, by_window})
            for (const QString &name : reports_in(dir))
                QFile::remove(QDir(dir).filePath(name));
    }
    EXPECT_TRUE(reports_in(clips).isEmpty());
}

TEST_F(ClipvaneScan, ExitStatusTellsWhatItFound)
{
    // Without --export-dir the report goes into the scanned folder itself, which is where
    // printed_report looks for it here.
    const QString good = folder(QStringLiteral("good"), {QStringLiteral("complete.mp4"), QStringLiteral("clip.MOV")});
    const process_result all_good = run_program(program, {good});
    EXPECT_EQ(all_good.exit_code, 0) << all_good.err.toStdString();
    EXPECT_EQ(all_good.err, QByteArray());
    const QString report = printed_report(all_good, good, QStringLiteral("good"));
    EXPECT_EQ(reports_in(good), QStringList{QFileInfo(report).fileName()});

    // A.MKV is what turns the status from 0 to 1. It is still no failure: a folder with this file
    // alone also gets its report, as the test of two scans at once shows.
    const QString notes = folder(QStringLiteral("notes"), {QStringLiteral("complete.mp4"), QStringLiteral("A.MKV")});
    EXPECT_EQ(run_program(program, {notes}).exit_code, 1);

    // Neither of these two extensions counts as a video here, so the scan finds nothing, says so
    // on standard error and writes no report.
    const QString none = folder(QStringLiteral("none"), {QStringLiteral("c.avi"), QStringLiteral("d.m4v")});
    const process_result nothing = run_program(program, {none});
    EXPECT_EQ(nothing.exit_code, 3);
    EXPECT_EQ(nothing.err, QByteArray("No video files found.\n"));
    EXPECT_EQ(nothing.out, QByteArray());
    EXPECT_TRUE(reports_in(none).isEmpty());
}

TEST_F(ClipvaneScan, FailuresAndUsageErrorsExitTwoWithAMessage)
{
    const QString clips = folder(QStringLiteral("clips"), {QStringLiteral("A.MKV")});
    const QString missing = QDir(work.path()).filePath(QStringLiteral("missing"));
    // The messages are compared as beginnings, so what follows them, such as a path or the
    // system's reason, is left open.
    const struct {
        const char *what;
        QStringList arguments;
        const char *message;
    } cases[] = {
        {"no folder", {}, "clipvane-scan: missing FOLDER"},
        {"empty folder argument", {QString()}, "clipvane-scan: FOLDER is empty"},
        {"two folders", {clips, clips}, "clipvane-scan: one FOLDER only, got 2"},
        {"unknown option", {QStringLiteral("--frobnicate"), clips}, "clipvane-scan: unknown option '--frobnicate'"},
        {"jobs zero", {QStringLiteral("--jobs"), QStringLiteral("0"), clips}, "clipvane-scan: --jobs needs a whole number"},
        {"jobs text", {QStringLiteral("--jobs=many"), clips}, "clipvane-scan: --jobs needs a whole number"},
        {"folder missing", {missing}, "clipvane-scan: Cannot list folder"},
        {"export folder missing", {QStringLiteral("--export-dir"), missing, clips}, "clipvane-scan: Cannot write report"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const process_result run = run_program(program, c.arguments);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_TRUE(run.err.startsWith(c.message)) << run.err.toStdString();
        EXPECT_EQ(run.out, QByteArray());
    }
    EXPECT_TRUE(reports_in(clips).isEmpty());
    // A missing export folder is an error and is not created on the way.
    EXPECT_FALSE(QFileInfo::exists(missing));
}

TEST_F(ClipvaneScan, AFileSizeLimitExitsTwoWithTheSystemsReason)
{
    // Needs no rights: every write fails as on a full disk, with EFBIG
    // (the read cache's too, which is left out here).
    const QString clips = folder(QStringLiteral("clips"), {QStringLiteral("A.MKV")});
    const QString reports = folder(QStringLiteral("reports"), {});
    // Going over the limit raises SIGXFSZ, which would kill the program. Ignored signals stay
    // ignored across exec, so the write fails with EFBIG instead. The shell takes the program as
    // $0 and its arguments as "$@".
    const process_result run = run_program(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("trap '' XFSZ; ulimit -f 0 && exec \"$0\" \"$@\""), program,
         QStringLiteral("--no-cache"), QStringLiteral("--export-dir"), reports, clips});
    expect_write_failure(run, reports, QStringLiteral("clips"), QStringLiteral("File too large"));
    // Looks at all entries and not just at reports, so a half-written or temporary file would show
    // too.
    EXPECT_TRUE(all_entries(reports).isEmpty());
}

TEST_F(ClipvaneScan, AFullOrReadOnlyDiskExitsTwoWithTheSystemsReason)
{
    tiny_file_system full(64);
    tiny_file_system read_only(64, true);
    // Where such a file system cannot be mounted the test is skipped with the reason. Once the
    // first is mounted, the second must be as well.
    if (!full.mounted())
        GTEST_SKIP() << full.why_not().toStdString();
    ASSERT_TRUE(read_only.mounted());

    QStringList many;
    // Enough rows to outgrow the room left in the second case: 4096 bytes over 80 rows is about 51
    // bytes a row, so the write starts well and fails part of the way.
    for (int i = 0; i < 80; ++i)
        many << QStringLiteral("clip %1.mp4").arg(i);
    const QString large = folder(QStringLiteral("large"), {});
    for (const QString &name : many)
        ASSERT_TRUE(QFile::copy(fixture_folder() + QStringLiteral("/complete.mp4"), large + QLatin1Char('/') + name));
    const QString small = folder(QStringLiteral("small"), {QStringLiteral("A.MKV")});

    const struct {
        const char *what;
        const tiny_file_system &disk;
        // The bytes to leave free on the full disk before the run; -1 leaves the disks as they
        // are.
        qint64 room;
        QString folder;
        const char *reason;
    } cases[] = {
        {"small report, full disk", full, 0, small, "No space left on device"},
        {"larger report than the room left", full, 4096, large, "No space left on device"},
        {"read-only", read_only, -1, small, "Read-only file system"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.room >= 0)
            full.fill(c.room);
        // Taken after the filling, so whatever fills the disk is in both lists and a difference
        // can come just from the scan.
        const QStringList before = all_entries(c.disk.path());
        const process_result run =
            run_program(program, {QStringLiteral("--export-dir"), c.disk.path(), c.folder});
        expect_write_failure(run, c.disk.path(), QFileInfo(c.folder).fileName(), QString::fromUtf8(c.reason));
        EXPECT_EQ(all_entries(c.disk.path()), before);
    }
    EXPECT_TRUE(reports_in(small).isEmpty());
    EXPECT_TRUE(reports_in(large).isEmpty());
}

TEST_F(ClipvaneScan, PlantedLinksAreNeitherFollowedNorReplaced)
{
    // Links named like the coming reports, in the scanned folder and in
    // an export folder: to a file of the user's, and to nowhere.
    QTemporaryDir home;
    const QString victim = home.filePath(QStringLiteral("notes.txt"));
    const QString nowhere = home.filePath(QStringLiteral("created.csv"));
    ASSERT_NO_FATAL_FAILURE(write_file(victim, "mine\n"));
    const QString clips = folder(QStringLiteral("clips"), {QStringLiteral("complete.mp4")});
    const QString reports = folder(QStringLiteral("reports"), {});
    // The two targets fail in different ways if a link is followed: the existing file would be
    // overwritten, the missing one created.
    const struct {
        const char *what;
        QString target;
        QString dir;
        QStringList arguments;
    } cases[] = {
        {"to a file, in the scanned folder", victim, clips, {clips}},
        {"dangling, in the export folder", nowhere, reports, {QStringLiteral("--export-dir"), reports, clips}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plant_report_links(c.dir, QStringLiteral("clips"), c.target);
        const process_result run = run_program(program, c.arguments);
        EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
        // The planted link holds the plain name and counts as one taken, so the report must carry
        // "-2".
        const QString report = printed_report(run, c.dir, QStringLiteral("clips"), 1);
        EXPECT_FALSE(QFileInfo(report).isSymLink());
        EXPECT_TRUE(read_file(report).contains("\ncomplete.mp4,")) << read_file(report).toStdString();
    }
    EXPECT_EQ(read_file(victim), QByteArray("mine\n"));
    // created.csv would appear here if the dangling link had been written through.
    EXPECT_EQ(all_entries(home.path()), QStringList{QStringLiteral("notes.txt")});
}

TEST_F(ClipvaneScan, TwoScansAtOnceWriteTwoReports)
{
    // Two folders of one name reported into one export folder at once:
    // each scan prints its own report, whole.
    const QString reports = folder(QStringLiteral("reports"), {});
    const QString first = make_folder(folder(QStringLiteral("a"), {}), QStringLiteral("clips"), {QStringLiteral("A.MKV")});
    const QString second = make_folder(folder(QStringLiteral("b"), {}), QStringLiteral("clips"), {QStringLiteral("complete.mp4")});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Started directly, because run_program hands back a finished run and the two would follow
        // each other. Both are started before either is waited for.
        QProcess runs[2];
        const QString folders[2] = {first, second};
        for (int i = 0; i < 2; ++i)
            runs[i].start(program, {QStringLiteral("--export-dir"), reports, folders[i]});
        QStringList printed;
        for (QProcess &run : runs) {
            ASSERT_TRUE(run.waitForFinished(120000));
            printed << QString::fromUtf8(run.readAllStandardOutput()).trimmed();
        }
        // The statuses differ because the folders do: A.MKV gives 1, complete.mp4 gives 0.
        // Mixed-up results would show here as well.
        EXPECT_EQ(runs[0].exitCode(), 1);
        EXPECT_EQ(runs[1].exitCode(), 0);
        EXPECT_NE(printed[0], printed[1]);
        // The line feed in front ties the name to the start of a row, so a mention elsewhere in
        // the report does not count.
        EXPECT_TRUE(read_file(printed[0]).contains("\nA.MKV,")) << printed[0].toStdString();
        EXPECT_FALSE(read_file(printed[0]).contains("complete.mp4"));
        EXPECT_TRUE(read_file(printed[1]).contains("\ncomplete.mp4,")) << printed[1].toStdString();
        EXPECT_FALSE(read_file(printed[1]).contains("A.MKV"));
    }
    // Three rounds of two scans. Nothing is removed in between, so a report that replaced another
    // would make the count fall short of six.
    EXPECT_EQ(reports_in(reports).size(), 6);
}

TEST_F(ClipvaneScan, HelpAndVersion)
{
    const process_result help = run_program(program, {QStringLiteral("--help")});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.startsWith("Usage: "));
    for (const char *word : {"--export-dir", "--jobs", "FOLDER", "Exit status"})
        EXPECT_TRUE(help.out.contains(word)) << word;

    const process_result version = run_program(program, {QStringLiteral("--version")});
    EXPECT_EQ(version.exit_code, 0);
    // The version, then what the reader's sandbox does here, as the
    // reader itself says.
    EXPECT_EQ(version.out, QByteArray("clipvane-scan 1.0\nsandbox: ")
                               + QByteArray::fromStdString(sandbox::summary(CLIPVANE_READER_PROGRAM)) + '\n');
}

TEST_F(ClipvaneScan, SameBytesWhateverTheLocaleAndWorkingDirectory)
{
    const QString cafe = QStringLiteral("Caf\u00e9 \u2615.mov");
    const QString clips = folder(QStringLiteral("Vid\u00e9os"), {cafe, QStringLiteral("complete.mp4")});
    const QString reports_utf8 = folder(QStringLiteral("utf8"), {});
    const QString reports_c = folder(QStringLiteral("c"), {});

    const process_result utf8 = run_program(
        program, {QStringLiteral("--export-dir"), reports_utf8, clips},
        {QStringLiteral("LANG=C.UTF-8"), QStringLiteral("LC_ALL=C.UTF-8")});
    // A relative folder from another working directory, in the C locale.
    const process_result c = run_program(
        program, {QStringLiteral("--export-dir"), QStringLiteral("../c"), QStringLiteral("../Vid\u00e9os")},
        {QStringLiteral("LANG=C"), QStringLiteral("LC_ALL=C")}, reports_c);
    // Both runs must have succeeded before their reports are compared; otherwise the comparison
    // would say nothing about the locale.
    ASSERT_EQ(utf8.exit_code, 0) << utf8.err.toStdString();
    ASSERT_EQ(c.exit_code, 0) << c.err.toStdString();
    // Nothing on standard error about the locale either (Qt's own notice
    // that it switched to UTF-8 would stand in front of a script's lines).
    EXPECT_EQ(c.err, utf8.err);

    const QByteArray bytes = read_file(printed_report(utf8, reports_utf8, QStringLiteral("Vid\u00e9os")));
    // The export folder was given as "../c", seen from inside that folder itself. The printed path
    // must still be absolute, since this test runs in another directory and compares it with the
    // full one.
    EXPECT_EQ(read_file(printed_report(c, reports_c, QStringLiteral("Vid\u00e9os"))), bytes);
    // The expected text is spelled out as UTF-8 bytes, so it depends neither on the locale nor on
    // the encoding of this source.
    EXPECT_TRUE(bytes.contains(cafe.toUtf8() + ",Caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xac,espresso,"))
        << bytes.toStdString();
}

TEST_F(ClipvaneScan, RunningOutOfFileHandlesFailsTheScan)
{
    const QString varied = copy_fixture_folder(work.path(), QStringLiteral("clips"));
    const QString reports = folder(QStringLiteral("reports"), {});
    // Whatever the limit, the scan either reads every file or fails with
    // the system's reason: never a report with files quietly missing.
    for (int limit = 4; limit <= 16; ++limit) {
        // The shell lowers its own limit and then becomes the program, which inherits it. Which
        // outcome a limit gives is left open; what counts is that each outcome is complete in
        // itself.
        SCOPED_TRACE(limit);
        const process_result run = run_program(
            QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("ulimit -n %1 && exec \"$0\" --jobs 2 --export-dir \"$1\" \"$2\"").arg(limit),
             program, reports, varied});
        if (run.exit_code == 127)
            continue; // too few for the loader to start the program at all
        if (run.exit_code == 2) {
            EXPECT_TRUE(run.err.contains("Too many open files")) << run.err.toStdString();
            EXPECT_TRUE(reports_in(reports).isEmpty());
        } else {
            // Enough handles, so the usual result for this folder: 4, for the entries in it that
            // are no videos.
            EXPECT_EQ(run.exit_code, 4) << run.err.toStdString();
            const QStringList written = reports_in(reports);
            ASSERT_EQ(written.size(), 1);
            // The line count is the same for every limit that lets the scan through, so a file
            // dropped for lack of a handle would show.
            EXPECT_EQ(read_file(QDir(reports).filePath(written.first())).count('\n'), 8);
            // The next limit expects either no report or exactly one, so this one has to go.
            QFile::remove(QDir(reports).filePath(written.first()));
        }
    }
}

TEST_F(ClipvaneScan, SkippedFilesAreNamedAndExitFour)
{
    const QString clips = folder(QStringLiteral("clips"), {QStringLiteral("complete.mp4"), QStringLiteral("clip.MOV")});
    ASSERT_TRUE(QFile::copy(hanging_fixture(), QDir(clips).filePath(QStringLiteral("damaged.mp4"))));
    // The limit counts processor time, which the damaged file uses up by looping. One second keeps
    // the test short.
    const process_result run =
        run_program(program, {QStringLiteral("--file-timeout"), QStringLiteral("1"), clips});
    EXPECT_EQ(run.exit_code, 4) << run.err.toStdString();
    EXPECT_EQ(QString::fromUtf8(run.err),
              QStringLiteral("Skipped %1/damaged.mp4: used more than 1 s of processor time\n").arg(clips))
        << "If the file no longer hangs the media library, replace tests/data/damaged/loops_forever.mp4";
    const QString report = printed_report(run, clips, QStringLiteral("clips"));
    const QByteArray bytes = read_file(report);
    // The heading and one row for each of the two good files.
    EXPECT_EQ(bytes.count('\n'), 3);
    EXPECT_FALSE(bytes.contains("damaged.mp4"));

    // Every file skipped: no report, a status of its own.
    const QString bad = folder(QStringLiteral("bad"), {});
    ASSERT_TRUE(QFile::copy(hanging_fixture(), QDir(bad).filePath(QStringLiteral("damaged.mp4"))));
    const process_result none = run_program(program, {QStringLiteral("--file-timeout=1"), bad});
    EXPECT_EQ(none.exit_code, 4);
    // Compared at the end because the line naming the skipped file comes first. The limit is given
    // in the form with an equals sign this time, so both spellings are covered.
    EXPECT_TRUE(none.err.endsWith("The video file could not be read.\n")) << none.err.toStdString();
    EXPECT_EQ(none.out, QByteArray());
    EXPECT_TRUE(reports_in(bad).isEmpty());
}

TEST_F(ClipvaneScan, ANameCannotForgeALineOnStandardError)
{
    // A file the library hangs on, a folder named like a video and a good
    // file, each named with line feeds and lines a script would believe.
    const QString forged = QStringLiteral("Skipped x.mp4: the media library stopped on this file (signal 11)");
    const QString clips = folder(QStringLiteral("clips"), {});
    const QString hanging = QStringLiteral("zz\n") + forged + QStringLiteral("\nyy.mkv");
    const QString sub_folder = QStringLiteral("a\rLeft out b.mp4: a folder, not a video file\n\tc.mp4");
    // The escape sequence would make a terminal erase its line, so control characters other than
    // line feeds are tried as well.
    const QString good = QStringLiteral("good\nNot written d.mp4: forged\x1b[2K.mp4");
    ASSERT_TRUE(QFile::copy(hanging_fixture(), QDir(clips).filePath(hanging)));
    ASSERT_TRUE(QDir(clips).mkdir(sub_folder));
    ASSERT_TRUE(QFile::copy(QDir(fixture_folder()).filePath(QStringLiteral("complete.mp4")),
                            QDir(clips).filePath(good)));

    const process_result run = run_program(program, {QStringLiteral("--file-timeout"), QStringLiteral("1"), clips});
    EXPECT_EQ(run.exit_code, 4) << run.err.toStdString();
    QStringList lines = QString::fromUtf8(run.err).split(QLatin1Char('\n'));
    // Text that ends in a line feed splits into a last empty piece. Taking it off also proves that
    // the final line is complete.
    ASSERT_EQ(lines.takeLast(), QString());
    // Sorting gives fixed places whatever the order of printing: "Left out" comes before
    // "Skipped".
    lines.sort();
    // Two names, two lines: a raw line feed in either would make more.
    ASSERT_EQ(lines.size(), 2) << run.err.toStdString();
    // Control characters come out as a backslash and a letter, so the carriage return, line feed
    // and tab of the name stay readable within one line.
    EXPECT_EQ(lines[0], QStringLiteral("Left out %1/a\\rLeft out b.mp4: a folder, not a video file\\n\\tc.mp4: a folder, "
                                       "not a video file").arg(clips));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Skipped %1/zz\\n%2\\nyy.mkv: ").arg(clips, forged)))
        << lines[1].toStdString();

    // The report keeps the true name.
    const QString report = printed_report(run, clips, QStringLiteral("clips"));
    // In CSV a field with a line feed in it has to stand in quotes, so the name is looked for with
    // them, at the start of a row.
    EXPECT_TRUE(read_file(report).contains("\n\"" + good.toUtf8() + "\",")) << read_file(report).toStdString();
}

TEST_F(ClipvaneScan, NoReaderOutlivesAKilledScan)
{
    const QString clips = folder(QStringLiteral("clips"), {QStringLiteral("complete.mp4")});
    // Two hanging files for two jobs, so both readers end up busy and stay alive until the scan is
    // killed.
    for (const char *name : {"damaged1.mp4", "damaged2.mp4"})
        ASSERT_TRUE(QFile::copy(hanging_fixture(), QDir(clips).filePath(QLatin1String(name))));
    // SIGKILL cannot be caught, so in that round no code of the scan's own can clean up after it.
    for (int signal_number : {SIGKILL, SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        QProcess scan;
        // An hour for each file, so the time limit cannot be what ends the readers.
        scan.start(program, {QStringLiteral("--jobs"), QStringLiteral("2"), QStringLiteral("--file-timeout"),
                             QStringLiteral("3600"), clips});
        ASSERT_TRUE(scan.waitForStarted());
        const int pid = int(scan.processId());
        std::vector<int> readers;
        // Also ends when the scan does, so a scan that fails early is caught by the check below
        // and does not hang the test.
        while (readers.size() < 2 && scan.state() == QProcess::Running) {
            QThread::msleep(10);
            readers = children_of(pid);
        }
        ASSERT_EQ(readers.size(), 2u);
        ::kill(pid, signal_number);
        ASSERT_TRUE(scan.waitForFinished(60000));
        for (int reader : readers) {
            // The kernel kills them as their parent goes; give it a moment.
            for (int tries = 0; tries < 6000 && process_running(reader); ++tries)
                QThread::msleep(10);
            EXPECT_FALSE(process_running(reader)) << reader;
        }
        EXPECT_TRUE(reports_in(clips).isEmpty());
    }
}

TEST_F(ClipvaneScan, StandardOutputClosedFailsBeforeAnyWork)
{
    const QString clips = folder(QStringLiteral("clips"), {QStringLiteral("complete.mp4")});
    // The shell closes descriptor 1 and then becomes the program, which therefore starts without a
    // standard output.
    const process_result run = run_program(QStringLiteral("/bin/sh"),
                                           {QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$1\" >&-"), program, clips});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(QString::fromUtf8(run.err),
              QStringLiteral("clipvane-scan: standard output is closed: nowhere to print the report's path\n"));
    // The path could not have been told to anyone, so the scan must stop before it writes a
    // report.
    EXPECT_TRUE(reports_in(clips).isEmpty());
}

} // namespace
