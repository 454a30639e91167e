#include "app/main_window.h"
#include "fake_desktop.h"
#include "test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace clipvane;
using namespace clipvane::testing;

namespace {

const QString program = QStringLiteral(CLIPVANE_SCAN_PROGRAM);

class ClipvaneScan : public ::testing::Test {
protected:
    QString folder(const QString &name, const QStringList &fixtures)
    {
        return make_folder(work.path(), name, fixtures);
    }

    QTemporaryDir work;
};

// The report's path on standard output, in the right folder, by the right name.
QString printed_report(const process_result &run, const QString &dir, const QString &folder_name)
{
    const QString out = QString::fromUtf8(run.out);
    EXPECT_TRUE(out.endsWith(QLatin1Char('\n')));
    const QString path = out.trimmed();
    EXPECT_EQ(QFileInfo(path).absolutePath(), dir);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^%1_metadata_\\d{8}-\\d{6}\\.csv$")
                                       .arg(QRegularExpression::escape(folder_name)))
                    .match(QFileInfo(path).fileName())
                    .hasMatch())
        << path.toStdString();
    return path;
}

TEST_F(ClipvaneScan, WritesTheSameReportAsTheWindow)
{
    const QString clips = copy_fixture_folder(work.path(), QStringLiteral("Clips"));
    const QString by_command = folder(QStringLiteral("by_command"), {});
    const QString by_window = folder(QStringLiteral("by_window"), {});

    for (const char *jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        const process_result run = run_program(
            program, {QStringLiteral("--export-dir"), by_command, QStringLiteral("--jobs"),
                      QLatin1String(jobs), clips});
        EXPECT_EQ(run.exit_code, 1) << run.err.toStdString();
        EXPECT_EQ(QString::fromUtf8(run.err),
                  QStringLiteral("Left out %1/folder.mp4: a folder, not a video file\n").arg(clips));
        const QString report = printed_report(run, by_command, QStringLiteral("Clips"));

        {
            fake_desktop desktop_;
            main_window root(desktop_.services, reader_settings());
            root.setAttribute(Qt::WA_DeleteOnClose, false);
            desktop_.chooser_answers = {by_window, clips};
            root.findChild<QPushButton *>(QStringLiteral("export_location_button"))->click();
            QSignalSpy finished(&root, &main_window::scan_finished);
            ::testing::internal::CaptureStderr();
            root.findChild<QPushButton *>(QStringLiteral("select_folder_button"))->click();
            const bool scanned = finished.wait(120000);
            ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(scanned);
            ASSERT_TRUE(root.last_csv_path());
            EXPECT_EQ(read_file(report), read_file(*root.last_csv_path()));
            EXPECT_FALSE(read_file(report).isEmpty());
        }
        for (const QString &dir : {by_command, by_window})
            for (const QString &name : reports_in(dir))
                QFile::remove(QDir(dir).filePath(name));
    }
    EXPECT_TRUE(reports_in(clips).isEmpty());
}

TEST_F(ClipvaneScan, ExitStatusTellsWhatItFound)
{
    const QString good = folder(QStringLiteral("good"), {QStringLiteral("complete.mp4"), QStringLiteral("clip.MOV")});
    const process_result all_good = run_program(program, {good});
    EXPECT_EQ(all_good.exit_code, 0) << all_good.err.toStdString();
    EXPECT_EQ(all_good.err, QByteArray());
    const QString report = printed_report(all_good, good, QStringLiteral("good"));
    EXPECT_EQ(reports_in(good), QStringList{QFileInfo(report).fileName()});

    const QString notes = folder(QStringLiteral("notes"), {QStringLiteral("complete.mp4"), QStringLiteral("A.MKV")});
    EXPECT_EQ(run_program(program, {notes}).exit_code, 1);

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
    const struct {
        const char *what;
        QStringList arguments;
        const char *message;
    } cases[] = {
        {"no folder", {}, "clipvane-scan: missing FOLDER"},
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
    EXPECT_FALSE(QFileInfo::exists(missing));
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
    EXPECT_EQ(version.out, QByteArray("clipvane-scan 1.0\n"));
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
    ASSERT_EQ(utf8.exit_code, 0) << utf8.err.toStdString();
    ASSERT_EQ(c.exit_code, 0) << c.err.toStdString();

    const QByteArray bytes = read_file(printed_report(utf8, reports_utf8, QStringLiteral("Vid\u00e9os")));
    EXPECT_EQ(read_file(printed_report(c, reports_c, QStringLiteral("Vid\u00e9os"))), bytes);
    EXPECT_TRUE(bytes.contains(cafe.toUtf8() + ",Caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xac,espresso,"))
        << bytes.toStdString();
}

} // namespace
