/*
 * Drives a real main window through its buttons, menu actions and table cells, and checks what the
 * user sees, the reports on disk and the child processes left behind. A fake desktop stands
 * between the window and the user: answers for its choosers and questions are queued before a
 * press, and the boxes the window would show are recorded for the test to inspect. Scans and
 * writes run on after the press, so the tests wait on the event loop for their outcome. The
 * fixtures build on one base that owns the window, its table view and a temporary folder;
 * replacing the window also replaces the view, so pointers taken from the earlier one are stale.
 * Settings outlive a window, which lets a second window play the part of the next run.
 */
#include "app/branding.h"
#include "app/desktop.h"
#include "app/main_window.h"
#include "app/row_order.h"
#include "app/table_model.h"
#include "base/video_names.h"
#include "fix/side_files.h"
#include "fake_desktop.h"
#include "gui_support.h"
#include "report/csv_report.h"
#include "test_support.h"

#include <QAbstractProxyModel>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QBrush>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <cmath>
#include <clocale>
#include <csignal>
#include <functional>
#include <unistd.h>

using namespace clipvane;
using namespace clipvane::testing;

namespace {

// Expected both before a first report exists and after the last report was deleted: the window
// gives the user the same answer in the two cases.
const QString no_csv_text = QStringLiteral("No metadata file available yet. Please run a scan first.");
// The write button is left out on purpose. It depends on unwritten edits, so it stays disabled
// after a plain scan while these three are enabled again, and commands_enabled(true) would fail
// with it in the list.
const char *const command_buttons[] = {"select_folder_button", "view_csv_button", "export_location_button"};
// Milliseconds, as QTimer and QTest::qWaitFor take them. It is an upper bound for a slow machine,
// not a pause: the waits return as soon as their condition holds.
constexpr int a_minute = 60000;

// Copies a fixture file under another name.
::testing::AssertionResult copy_as(const QString &fixture, const QString &target)
{
    // QFile::copy refuses to overwrite, so a target name used twice in one folder makes this fail.
    // The result is an assertion value rather than a bool, so that ASSERT_TRUE prints which copy
    // failed.
    if (QFile::copy(fixture, target))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "cannot copy " << fixture.toStdString() << " to "
                                         << target.toStdString();
}

QString scan_fixture(const QString &name)
{
    // Builds the path without checking that the fixture exists; a wrong name shows up later, as a
    // failed copy.
    return QDir(fixture_folder()).filePath(name);
}

// The video names of `folder` in the order the file system lists them.
QStringList videos_in_listing_order(const QString &folder)
{
    // Names are removed in place, never reordered, so what is left can be compared directly with
    // the rows of an unsorted table. The test goes by name and file type and opens nothing: a file
    // whose reader crashes or hangs is still in the list, and a test that expects it to be skipped
    // has to take it out itself.
    QStringList names = listing_order(folder);
    names.removeIf([&folder](const QString &name) {
        return !is_video_name(bytes(name)) || !QFileInfo(QDir(folder).filePath(name)).isFile();
    });
    return names;
}

// The first field of every line of a report after its header.
QStringList report_names(const QByteArray &report)
{
    QStringList names;
    const QList<QByteArray> lines = report.split('\n');
    // Starts at 1 to pass over the header. A report that ends in a newline gives an empty last
    // piece, which the check below drops. The cut is at the first comma, so "A.MKV,None,..." gives
    // "A.MKV"; this holds for file names without commas or quotes, and for rows without line
    // breaks inside a field.
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (!lines[i].isEmpty())
            names << QString::fromUtf8(lines[i].left(lines[i].indexOf(',')));
    return names;
}

// Base of the window tests. GoogleTest builds a new object for each test, so the fake desktop's
// records and the temporary folder start empty every time, while QSettings persist from test to
// test and must be reset by hand. Derived fixtures call this SetUp first and then open another
// window or prepare a folder of their own.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every window starts unsorted, whatever an earlier test sorted by.
        QSettings(maker_full_name, QStringLiteral("Clipvane")).remove(QStringLiteral("table"));
        // Has to come after the saved table settings are removed: a new window takes up the sort
        // that an earlier one saved, and the tests that compare rows with the listing order would
        // then fail.
        open_window(reader_settings());
        // Works on a copy because a scan writes its report beside the videos when no export folder
        // is chosen. The folder's name matters too: reports are named after it, hence
        // "Clips_metadata_" in the expectations.
        videos = copy_fixture_folder(work.path(), QStringLiteral("Clips"));
    }

    // Runs before the members are destroyed, so the window goes while the fake desktop it was
    // given is still there. Where a test has closed or deleted the window already, the QPointer is
    // null and the delete does nothing.
    void TearDown() override { delete root.data(); }

    // Replaces the window by one whose scans read with `settings` and
    // whose writes use `writer`.
    void open_window(const scan_settings &settings, const char *writer = CLIPVANE_WRITER_PROGRAM)
    {
        // The old window goes first, then the new one gets the services of the same fake desktop,
        // so queued answers, recorded boxes and call counts carry on across the change. Whatever
        // the old window saved in QSettings is there for the new one, which is how the tests
        // imitate a later run of the program.
        delete root.data();
        root = new main_window(desktop_.services, settings, writer, CLIPVANE_CHECK_PROGRAM);
        // Looked up again for each window: the view belongs to the window, so the earlier pointer
        // dangles once that window is deleted.
        tree = root->findChild<QTreeView *>(QStringLiteral("tree"));
    }

    // Finds the button by object name, not by its label, and gives null when there is none.
    // press() turns that null into a readable failure; direct callers dereference it.
    QPushButton *button(const char *name) const { return root->findChild<QPushButton *>(QLatin1String(name)); }

    ::testing::AssertionResult press(const char *name)
    {
        // QAbstractButton::click() does nothing on a disabled button, and this still reports
        // success then. A test that cares whether the command was available has to check
        // isEnabled() itself. What the click sets off directly, such as a chooser or a question,
        // is over on return; a scan it starts is not.
        QPushButton *b = button(name);
        if (!b)
            return ::testing::AssertionFailure() << "no button " << name;
        b->click();
        return ::testing::AssertionSuccess();
    }

    // Chooses `folder` with "Select Video Folder" and returns once the
    // scan's outcome is shown.
    ::testing::AssertionResult scan(const std::optional<QString> &folder)
    {
        // The answer is queued before the press because the chooser asks for it during the click.
        // std::nullopt stands for a cancelled chooser. With unwritten edits in the table a discard
        // question comes before the chooser, so the test must queue a yes for that as well, or the
        // folder queued here is left unused.
        desktop_.chooser_answers.push_back(folder);
        return press_and_wait(*root, "select_folder_button", 2 * a_minute);
    }

    ::testing::AssertionResult set_export(const std::optional<QString> &folder)
    {
        // Both choosers draw on the same queue, so each answer is queued right before the press
        // that uses it. No wait is needed here: choosing an export folder is finished when the
        // click returns.
        desktop_.chooser_answers.push_back(folder);
        return press("export_location_button");
    }

    // True when the three commands agree with `enabled`. The two calls are not opposites: with two
    // buttons enabled and one disabled, both commands_enabled(true) and commands_enabled(false)
    // are false, so a half-switched window passes neither check.
    bool commands_enabled(bool enabled) const
    {
        return std::all_of(std::begin(command_buttons), std::end(command_buttons),
                           [&](const char *name) { return button(name)->isEnabled() == enabled; });
    }

    // The summary label of the last scan. It is a different text from the status bar's passing
    // messages, which the tests read through statusBar()->currentMessage().
    QString status() const { return root->findChild<QLabel *>(QStringLiteral("scan_status"))->text(); }

    // Null when the window has no such dialog, which the tests use to check that it is gone once a
    // scan has ended. The pointer is good for the running scan only, so fetch it again for the
    // next one.
    QProgressDialog *progress_dialog() const
    {
        return root->findChild<QProgressDialog *>(QStringLiteral("scan_progress"));
    }

    // The text of a cell of the table as shown.
    QString text(int row, int column) const { return tree->model()->index(row, column).data().toString(); }

    // Goes through the view's model, so `index` counts rows as sorted and filtered, not as
    // scanned. A row of -1, as from a failed indexOf, gives invalid indexes and therefore empty
    // cells: the comparison fails with a message and the test does not crash.
    QStringList row(int index) const
    {
        QStringList cells;
        for (int c = 0; c < tree->model()->columnCount(); ++c)
            cells << text(index, c);
        return cells;
    }

    // A column's cells of the rows shown, in the order shown.
    QStringList column(int c) const
    {
        QStringList cells;
        for (int i = 0; i < tree->model()->rowCount(); ++i)
            cells << text(i, c);
        return cells;
    }

    QStringList first_column() const { return column(0); }

    // Equal to first_column(), because the view's model leaves filtered rows out altogether. The
    // separate name tells the reader of a filter test that hidden rows are meant to be missing.
    QStringList visible_names() const { return first_column(); }

    // Every row of the table, shown or hidden by the filter.
    int all_rows() const
    {
        // Steps over the sort and filter layer to count the scanned rows. The cast is unchecked:
        // it relies on the view's model being a proxy that sits directly on the table's own model.
        // Another proxy in between would make this count that layer's rows instead.
        return static_cast<QAbstractProxyModel *>(tree->model())->sourceModel()->rowCount();
    }

    QString make_folder(const QString &name, const QStringList &fixtures = {})
    {
        // The qualification is needed: inside the class the plain name finds this member, which
        // hides the free function of the same name.
        return clipvane::testing::make_folder(work.path(), name, fixtures);
    }

    // Takes the place of choosers, questions and message boxes. A question without a queued answer
    // counts as No, and a chooser or time dialog that is to be accepted needs its answer queued
    // first.
    fake_desktop desktop_;
    // Deleted with its contents when the test ends, so reports, backups and copied videos need no
    // cleaning up.
    QTemporaryDir work;
    QString videos;
    // A QPointer because the window can delete itself after closing; it then reads as null, which
    // the closing test waits for and TearDown relies on.
    QPointer<main_window> root;
    QTreeView *tree = nullptr;
};

TEST_F(MainWindow, StartsEmptyWithItsTitleSizeButtonsAndColumns)
{
    EXPECT_EQ(root->windowTitle(), QStringLiteral("Vostrel's Clipvane \u2013 Video Metadata Scanner"));
    EXPECT_EQ(root->size(), QSize(1100, 650));
    EXPECT_FALSE(root->last_csv_path());
    EXPECT_FALSE(root->custom_export_folder());
    EXPECT_FALSE(root->scanning());
    // QString compares a null and an empty string as equal, so this accepts a label that was never
    // set as well as one set to "".
    EXPECT_EQ(status(), QString());
    EXPECT_FALSE(progress_dialog());

    QStringList labels;
    for (const char *name : {"select_folder_button", "view_csv_button", "export_location_button", "write_changes_button"}) {
        QPushButton *b = button(name);
        // Asserted before use: a renamed button then ends this test with a message, where a null
        // dereference would end the whole program.
        ASSERT_TRUE(b);
        labels << b->text();
        EXPECT_EQ(b->font().family(), QStringLiteral("Arial"));
        EXPECT_EQ(b->font().pointSize(), 12);
    }
    EXPECT_EQ(labels, (QStringList{QStringLiteral("Select Video Folder"), QStringLiteral("View CSV"),
                                   QStringLiteral("Set Export Location"), QStringLiteral("Write Changes")}));
    // Nothing to write yet.
    EXPECT_FALSE(button("write_changes_button")->isEnabled());

    QStringList headings;
    QList<int> widths;
    for (int c = 0; c < tree->model()->columnCount(); ++c) {
        headings << tree->model()->headerData(c, Qt::Horizontal).toString();
        widths << tree->columnWidth(c);
    }
    EXPECT_EQ(headings, QStringList(columns.cbegin(), columns.cend()));
    // These add up to 200 + 7 * 130 + 200 = 1310, more than the 1100 the window is wide, which is
    // why the scroll bar policy is checked below.
    EXPECT_EQ(widths, (QList<int>{200, 130, 130, 130, 130, 130, 130, 130, 200}));
    EXPECT_FALSE(tree->rootIsDecorated());
    EXPECT_EQ(all_rows(), 0);
    // Wider than the window: the last columns stay reachable by scrolling.
    EXPECT_EQ(tree->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
}

TEST_F(MainWindow, ScanFillsTheTableWritesTheReportAndConfirms)
{
    ::testing::internal::CaptureStderr();
    // The skipped file is reported on stderr, which is captured to keep the test log readable. The
    // result is kept and asserted after the capture has ended: a failing ASSERT returns from the
    // test at once, and would leave stderr captured for whatever runs next.
    const bool scanned = scan(videos);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(scanned);

    ::testing::internal::CaptureStderr();
    // The expectation comes from scanning the same folder without a window, so the test checks
    // that table and report show what the scanner found, in its order. The report written by the
    // first scan lies in the folder by now, but it is no video and adds no record.
    const metadata_list expected = scan_folder(bytes(videos), reader_settings()).records;
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(all_rows(), int(expected.size()));
    QStringList expected_names;
    for (const metadata_record &r : expected)
        expected_names << r.filename;
    EXPECT_EQ(first_column(), expected_names);

    const int no_meta = int(expected_names.indexOf(QStringLiteral("no_metadata.mp4")));
    // Traces one file through the columns: 1000 ms is shown as 00:00:01, and 910 bytes round to
    // 0.00 GB. A missing title and a missing comment read "None" in their cells and are both named
    // in the notes.
    EXPECT_EQ(row(no_meta),
              (QStringList{QStringLiteral("no_metadata.mp4"), QStringLiteral("None"), QStringLiteral("None"),
                           QStringLiteral("1000"), QStringLiteral("00:00:01"), QStringLiteral("910"),
                           QStringLiteral("0.00 GB"), QStringLiteral("MPEG-4"),
                           QStringLiteral("\u2757 Missing Title; \u26A0\uFE0F Missing Comment")}));
    // The macOS "._" file named like a video is none: no row.
    EXPECT_FALSE(expected_names.contains(QStringLiteral("._A.MKV")));
    const int complete = int(expected_names.indexOf(QStringLiteral("complete.mp4")));
    EXPECT_EQ(row(complete)[1], QStringLiteral("Harbour at dawn, take 2"));
    EXPECT_EQ(row(complete)[2], QStringLiteral("Shot on \"Lens B\""));
    // A.MKV and no_metadata.mp4 lack a title or a comment.
    EXPECT_EQ(status(), QStringLiteral("7 files \u00b7 2 need attention \u00b7 1 skipped"));

    // The seven files in the status are those that were read; the skipped one is counted apart
    // from them. The report's name holds a part that differs between runs, so its start is checked
    // here and the real path is taken from the window for the checks below.
    const std::optional<QString> report = root->last_csv_path();
    ASSERT_TRUE(report);
    EXPECT_TRUE(QFileInfo(*report).fileName().startsWith(QStringLiteral("Clips_metadata_")));
    EXPECT_EQ(QFileInfo(*report).absolutePath(), videos);
    // Compared byte for byte with the records of the independent scan, so a change in quoting,
    // column order or line ends fails here.
    EXPECT_EQ(read_file(*report), csv_bytes(expected));
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].kind, QStringLiteral("information"));
    EXPECT_EQ(desktop_.boxes[0].title, QStringLiteral("Export Complete"));
    // The "._" file passes as a video by its name and is found out only when it is read. It is
    // therefore reported as skipped, unlike a file of another type, which goes unmentioned.
    const QString skipped = QStringLiteral("._A.MKV: not a video the media library recognises");
    EXPECT_EQ(desktop_.boxes[0].text,
              QStringLiteral("CSV saved as:\n") + *report
                  + QStringLiteral("\n\n1 video file could not be read and is not in the report:\n") + skipped);
    EXPECT_EQ(desktop_.boxes[0].details, skipped);
    EXPECT_TRUE(commands_enabled(true));
    EXPECT_FALSE(progress_dialog());
}

TEST_F(MainWindow, CancelledChooserChangesNothing)
{
    ASSERT_TRUE(scan(std::nullopt));
    EXPECT_FALSE(root->scanning());
    // One call proves that the press did reach the chooser; without this the test would also pass
    // if the button did nothing.
    EXPECT_EQ(desktop_.chooser_calls, 1);
    EXPECT_TRUE(desktop_.boxes.empty());
    EXPECT_EQ(all_rows(), 0);
    EXPECT_FALSE(root->last_csv_path());
}

TEST_F(MainWindow, ScansWithoutVideosKeepTheEarlierRowsAndReport)
{
    ASSERT_TRUE(scan(make_folder(QStringLiteral("first"), {QStringLiteral("A.MKV"), QStringLiteral("b.Mp4")})));
    const QStringList rows_before = first_column();
    const std::optional<QString> report = root->last_csv_path();
    const QString status_before = status();

    ASSERT_TRUE(scan(make_folder(QStringLiteral("empty"))));
    // Files are present here, but none has a name the scanner takes for a video, so the outcome
    // must be the same as for the empty folder.
    ASSERT_TRUE(scan(make_folder(QStringLiteral("others"), {QStringLiteral("c.avi"), QStringLiteral("d.m4v")})));

    ASSERT_EQ(desktop_.boxes.size(), 3u);
    // Box 0 is the "Export Complete" of the first scan, so the two scans that found nothing own
    // boxes 1 and 2.
    for (int i : {1, 2}) {
        EXPECT_EQ(desktop_.boxes[std::size_t(i)].title, QStringLiteral("Scan Complete"));
        EXPECT_EQ(desktop_.boxes[std::size_t(i)].text, QStringLiteral("No video files found."));
    }
    EXPECT_EQ(first_column(), rows_before);
    EXPECT_EQ(root->last_csv_path(), report);
    EXPECT_EQ(status(), status_before);
    // make_folder is called again just to get the path of the folder made above.
    EXPECT_TRUE(reports_in(make_folder(QStringLiteral("empty"))).isEmpty());
}

TEST_F(MainWindow, ASecondScanReplacesEveryRow)
{
    ASSERT_TRUE(scan(make_folder(QStringLiteral("first"), {QStringLiteral("A.MKV"), QStringLiteral("b.Mp4")})));
    ASSERT_TRUE(scan(make_folder(QStringLiteral("second"), {QStringLiteral("clip.MOV")})));
    EXPECT_EQ(first_column(), QStringList{QStringLiteral("clip.MOV")});
    // The skipped part appears only when something was skipped, and the verb follows the second
    // number: "0 need", "1 needs", "2 need".
    EXPECT_EQ(status(), QStringLiteral("1 file \u00b7 0 need attention"));
}

TEST_F(MainWindow, AnExportFolderThatCannotTakeAReportFailsBeforeTheScan)
{
    ASSERT_TRUE(scan(make_folder(QStringLiteral("first"), {QStringLiteral("complete.mp4")})));
    const std::optional<QString> earlier = root->last_csv_path();
    ASSERT_TRUE(earlier);

    const QString gone = make_folder(QStringLiteral("reports"));
    // The folder has to exist while it is chosen and vanish afterwards. That leaves the window
    // holding a choice that was valid when it was made, which is the case under test.
    ASSERT_TRUE(set_export(gone));
    QDir(gone).removeRecursively();
    const QString folder = make_folder(QStringLiteral("few"), {QStringLiteral("A.MKV")});
    // Counted after set_export, which shows a box of its own, so that only the boxes of the
    // failing scan are measured.
    const std::size_t boxes_before = desktop_.boxes.size();

    ::testing::internal::CaptureStderr();
    const bool scanned = scan(folder);
    const QString err = QString::fromStdString(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(scanned);

    // Nothing was read: the table and the last report stay.
    EXPECT_EQ(first_column(), QStringList{QStringLiteral("complete.mp4")});
    EXPECT_EQ(root->last_csv_path(), earlier);
    EXPECT_TRUE(reports_in(folder).isEmpty());
    // The failure, then the way out (answered No: the choice stays).
    ASSERT_EQ(desktop_.boxes.size(), boxes_before + 2);
    // The system's own words for the error are part of the expected text, so this relies on the C
    // library giving its English message.
    const QString reason = QStringLiteral("Cannot write report into %1: No such file or directory").arg(gone);
    const fake_desktop::box &failure = desktop_.boxes[boxes_before];
    EXPECT_EQ(failure.kind, QStringLiteral("error"));
    EXPECT_EQ(failure.title, QStringLiteral("Scan Failed"));
    EXPECT_EQ(failure.text, reason);
    EXPECT_EQ(desktop_.boxes.back().kind, QStringLiteral("question"));
    EXPECT_EQ(desktop_.boxes.back().title, QStringLiteral("Export Folder Unavailable"));
    EXPECT_EQ(root->custom_export_folder(), gone);
    // The same title and reason go to stderr as one line, so a user who started the program from a
    // terminal sees the failure there as well.
    EXPECT_EQ(err, QStringLiteral("Scan Failed: ") + reason + QLatin1Char('\n'));
    EXPECT_TRUE(commands_enabled(true));
}

TEST_F(MainWindow, AFailedReportWriteShowsTheNewRowsAndOneErrorBox)
{
    tiny_file_system disk(64);
    // Setting up the small file system may not be possible where the tests run. The test then
    // counts as skipped, with the reason in the log, and not as failed.
    if (!disk.mounted())
        GTEST_SKIP() << disk.why_not().toStdString();
    // In place before the window is told to open anything, so the press at the end of this test
    // starts the fake program and no real viewer.
    fake_opener_on_path opener;
    ASSERT_TRUE(scan(make_folder(QStringLiteral("first"), {QStringLiteral("complete.mp4")})));
    const std::optional<QString> earlier = root->last_csv_path();
    ASSERT_TRUE(earlier);

    // A folder that takes files until it is full: the report fails only
    // when it is written.
    disk.fill();
    ASSERT_TRUE(set_export(disk.path()));
    const QString folder = make_folder(QStringLiteral("few"), {QStringLiteral("A.MKV")});
    const std::size_t boxes_before = desktop_.boxes.size();

    ::testing::internal::CaptureStderr();
    const bool scanned = scan(folder);
    const QString err = QString::fromStdString(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(scanned);

    // The difference from an export folder that is missing: there the scan stops before reading
    // and the old rows stay. Here the files were read before the write failed, so the new rows are
    // shown, while the last report remains the earlier one because no new one exists.
    EXPECT_EQ(first_column(), QStringList{QStringLiteral("A.MKV")});
    EXPECT_EQ(status(), QStringLiteral("1 file \u00b7 1 needs attention"));
    EXPECT_EQ(root->last_csv_path(), earlier);
    EXPECT_TRUE(reports_in(folder).isEmpty());
    // The failure, then the offer to write reports beside the files again.
    ASSERT_EQ(desktop_.boxes.size(), boxes_before + 2);
    EXPECT_EQ(desktop_.boxes.back().title, QStringLiteral("Export Folder Unavailable"));
    const fake_desktop::box &box = desktop_.boxes[boxes_before];
    EXPECT_EQ(box.kind, QStringLiteral("error"));
    EXPECT_EQ(box.title, QStringLiteral("Scan Failed"));
    const QString attempted = disk.path() + QStringLiteral("/few_metadata_");
    // The attempted file name holds a part that differs between runs, so the text is checked by
    // what it contains and how it ends instead of as a whole.
    EXPECT_TRUE(box.text.contains(attempted) && box.text.endsWith(QStringLiteral(": No space left on device")))
        << box.text.toStdString();
    EXPECT_TRUE(err.startsWith(QStringLiteral("Scan Failed: ")) && err.contains(attempted)) << err.toStdString();
    EXPECT_EQ(err.count(QLatin1Char('\n')), 1);

    // "View CSV" still opens the report that was written.
    ASSERT_TRUE(press("view_csv_button"));
    // One run with one argument, the path of the earlier report. The opener runs detached from the
    // window, so its log has to be waited for.
    EXPECT_EQ(opener.wait_for_runs(1), std::vector<QStringList>{{*earlier}});
    EXPECT_EQ(desktop_.boxes.size(), boxes_before + 2);
}

TEST_F(MainWindow, ReadingLimitsSetTheTimePerFileForLaterScansAndLaterRuns)
{
    // A limit saved by an earlier run would override the 30 s given to the window below. The
    // settings are cleared again at the end, so that the 1 s saved here does not reach later
    // tests.
    QSettings(maker_full_name, QStringLiteral("Clipvane")).clear();
    open_window(test_reader_settings(2, std::chrono::seconds(30)));
    auto *limits = root->findChild<QAction *>(QStringLiteral("reading_limits"));
    ASSERT_TRUE(limits);

    // Cancelled: nothing changes, nothing is saved.
    limits->trigger();
    EXPECT_EQ(desktop_.file_times_shown, std::vector<int>{30});
    EXPECT_EQ(with_saved_reading_limits(reader_settings()).file_timeout, std::chrono::seconds(30));

    desktop_.file_time_answers = {1};
    // The answer of 1 s takes effect in the window that is open now, without a restart, and is
    // saved for the next one.
    limits->trigger();
    const QString folder = make_folder(QStringLiteral("hangs"), {QStringLiteral("complete.mp4")});
    ASSERT_TRUE(copy_as(scan_fixture(QStringLiteral("complete.mp4")),
                        QDir(folder).filePath(QStringLiteral("hang-reader.mp4"))));
    // The file that hangs is skipped after the second it was given.
    const auto skipped_after_a_second = [&] {
        ::testing::internal::CaptureStderr();
        const bool scanned = scan(folder);
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(scanned);
        // The list may be empty if the scan showed nothing; an empty text then fails the check
        // below instead of reading past the end. Only the file name and " 1 s" are compared,
        // leaving the rest of the sentence free to change.
        const QString details = desktop_.boxes.empty() ? QString() : desktop_.boxes.back().details;
        EXPECT_TRUE(details.startsWith(QStringLiteral("hang-reader.mp4: ")) && details.contains(QStringLiteral(" 1 s")))
            << details.toStdString();
    };
    skipped_after_a_second();

    // The next run starts with it, and shows it in the dialog.
    const scan_settings next = with_saved_reading_limits(test_reader_settings(2, std::chrono::seconds(30)));
    // The settings passed in say 30 s, so a result of 1 s can only come from the saved value.
    EXPECT_EQ(next.file_timeout, std::chrono::seconds(1));
    open_window(next);
    root->findChild<QAction *>(QStringLiteral("reading_limits"))->trigger();
    // One entry per time the dialog was opened: 30 for the cancelled one, 30 again because
    // cancelling changed nothing, and 1 in the new window.
    EXPECT_EQ(desktop_.file_times_shown, (std::vector<int>{30, 30, 1}));
    skipped_after_a_second();

    // A saved value out of range, or not a number, is no value.
    for (const QVariant &bad : {QVariant(0), QVariant(31536001), QVariant(QStringLiteral("soon"))}) {
        // Written straight into the settings, past the dialog, as a damaged or hand-edited
        // settings file would have it. Each of the three must fall back to the 30 s of the
        // settings passed in, not be clamped to the nearest limit.
        QSettings(maker_full_name, QStringLiteral("Clipvane")).setValue(QStringLiteral("reading/file_time_seconds"), bad);
        EXPECT_EQ(with_saved_reading_limits(reader_settings()).file_timeout, std::chrono::seconds(30))
            << bad.toString().toStdString();
    }
    QSettings(maker_full_name, QStringLiteral("Clipvane")).clear();
}

TEST_F(MainWindow, RemembersReadsUnlessToldNotTo)
{
    // The choice to remember reads is itself a setting, so an earlier "off" would spoil the
    // default checked below.
    QSettings(maker_full_name, QStringLiteral("Clipvane")).clear();
    open_window(reader_settings());
    auto *remember = root->findChild<QAction *>(QStringLiteral("remember_reads"));
    auto *clear = root->findChild<QAction *>(QStringLiteral("clear_remembered_reads"));
    ASSERT_TRUE(remember && clear);
    EXPECT_TRUE(remember->isChecked());
    const QString cache = cache_home_folder() + QStringLiteral("/clipvane/reads.sqlite");
    // Files are remembered once their times are 2 s older than the scan.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    ASSERT_TRUE(scan(videos));
    // Looks for a video's title in the raw bytes of the database file. This is stricter than a
    // query: after the clear below, the text must be gone from the file itself, not merely from
    // the rows a query would return.
    EXPECT_TRUE(read_file(cache).contains("Harbour at dawn"));

    clear->trigger();
    EXPECT_TRUE(std::none_of(desktop_.boxes.cbegin(), desktop_.boxes.cend(),
                             [](const auto &box) { return box.kind == QStringLiteral("error"); }));
    EXPECT_FALSE(read_file(cache).contains("Harbour at dawn"));
    // Said in the status bar, for every file read (and any other scan's
    // of this test program).
    const QString forgot = root->statusBar()->currentMessage();
    const QString prefix = QStringLiteral("Forgot the reads of "), suffix = QStringLiteral(" files.");
    ASSERT_TRUE(forgot.startsWith(prefix) && forgot.endsWith(suffix)) << forgot.toStdString();
    // Cuts the number out from between the fixed parts: for "Forgot the reads of 8 files." the
    // middle is "8". Text that is no number converts to 0, which fails the comparison as long as
    // the table has rows.
    EXPECT_GE(forgot.mid(prefix.size(), forgot.size() - prefix.size() - suffix.size()).toInt(), all_rows());
    clear->trigger();
    // The second clear finds nothing left and says so, which shows that the first one emptied the
    // store.
    EXPECT_EQ(root->statusBar()->currentMessage(), QStringLiteral("No reads were remembered."));

    // Off, and still off in the next run: nothing is remembered.
    remember->setChecked(false);
    // The same settings are passed as at the start, so the unchecked action in this window must
    // come from what the previous window saved.
    open_window(reader_settings());
    EXPECT_FALSE(root->findChild<QAction *>(QStringLiteral("remember_reads"))->isChecked());
    ASSERT_TRUE(scan(videos));
    // Relies on the clear above: with the title gone from the file beforehand, finding it here
    // would mean this scan had stored it.
    EXPECT_FALSE(read_file(cache).contains("Harbour at dawn"));
    QSettings(maker_full_name, QStringLiteral("Clipvane")).clear();
}

TEST_F(MainWindow, ATakenReportNameGivesTheNextFreeOne)
{
    // Links planted under the coming reports' names: the report goes
    // beside them, and the window names the report it really wrote.
    QTemporaryDir home;
    // Kept in a folder of its own, away from the scanned one. It is the file the planted links
    // lead to, and its text must be the same at the end: a report written through a link would
    // replace it.
    const QString victim = home.filePath(QStringLiteral("notes.txt"));
    ASSERT_NO_FATAL_FAILURE(write_file(victim, "mine\n"));
    const QString clips = make_folder(QStringLiteral("clips"), {QStringLiteral("A.MKV")});
    plant_report_links(clips, QStringLiteral("clips"), victim);
    ASSERT_TRUE(scan(clips));

    const std::optional<QString> report = root->last_csv_path();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->startsWith(clips + QStringLiteral("/clips_metadata_")));
    // The plain name is taken, so the first free candidate carries "-2". A link counts as taken
    // too, which the next check confirms: the report is a file of its own and not one of the
    // links.
    EXPECT_TRUE(report->endsWith(QStringLiteral("-2.csv"))) << report->toStdString();
    EXPECT_FALSE(QFileInfo(*report).isSymLink());
    // The newline before and the comma after pin the match to the first field of a data row, so
    // neither the header nor a longer file name can satisfy it.
    EXPECT_TRUE(read_file(*report).contains("\nA.MKV,"));
    EXPECT_EQ(desktop_.boxes.back().text, QStringLiteral("CSV saved as:\n") + *report);
    EXPECT_EQ(read_file(victim), QByteArray("mine\n"));
}

TEST_F(MainWindow, AFolderThatCannotBeListedLeavesTheWindowAsItWas)
{
    ASSERT_TRUE(scan(make_folder(QStringLiteral("first"), {QStringLiteral("A.MKV")})));
    const std::optional<QString> report = root->last_csv_path();
    ::testing::internal::CaptureStderr();
    // The chooser hands over a path that was never created, as when a folder disappears between
    // being chosen and being listed.
    const bool scanned = scan(QDir(work.path()).filePath(QStringLiteral("missing")));
    const QString err = QString::fromStdString(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(scanned);

    EXPECT_EQ(first_column(), QStringList{QStringLiteral("A.MKV")});
    EXPECT_EQ(root->last_csv_path(), report);
    EXPECT_EQ(desktop_.boxes.back().kind, QStringLiteral("error"));
    EXPECT_EQ(desktop_.boxes.back().title, QStringLiteral("Scan Failed"));
    EXPECT_TRUE(desktop_.boxes.back().text.contains(QStringLiteral("missing")));
    EXPECT_TRUE(err.contains(QStringLiteral("Cannot list folder")));
    EXPECT_TRUE(commands_enabled(true));
}

// Scans that outlast their welcome: a file that hangs, Cancel, closing.

TEST_F(MainWindow, AFileThatHangsIsSkippedWhileTheWindowGoesOn)
{
    // One second keeps the test short. The budget belongs to each file, so the two good files are
    // not affected by the one that uses its budget up.
    open_window(test_reader_settings(2, std::chrono::seconds(1)));
    const QString folder =
        make_folder(QStringLiteral("hangs"), {QStringLiteral("complete.mp4"), QStringLiteral("A.MKV")});
    ASSERT_TRUE(copy_as(scan_fixture(QStringLiteral("complete.mp4")),
                        QDir(folder).filePath(QStringLiteral("hang-reader.mp4"))));

    // A timer on the window's thread that looks at the window while the
    // scan runs.
    int ticks_while_scanning = 0;
    bool commands_were_disabled = true;
    QTimer ticker;
    // Each tick is proof that the window's event loop still runs during the scan. The flag is
    // ANDed over the ticks, so one tick that finds a command enabled is enough to fail. It would
    // also stay true with no tick at all, which is why the count is checked to be above zero. The
    // lambda refers to locals, so the timer is stopped as soon as the scan is over.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (root->scanning()) {
            ++ticks_while_scanning;
            commands_were_disabled = commands_were_disabled && commands_enabled(false);
        }
    });
    ticker.start(10);
    ::testing::internal::CaptureStderr();
    const bool scanned = scan(folder);
    const QString err = QString::fromStdString(::testing::internal::GetCapturedStderr());
    ticker.stop();
    ASSERT_TRUE(scanned);

    EXPECT_GT(ticks_while_scanning, 0);
    EXPECT_TRUE(commands_were_disabled);
    EXPECT_TRUE(commands_enabled(true));

    const QString skipped = QStringLiteral("hang-reader.mp4: used more than 1 s of processor time");
    const std::optional<QString> report = root->last_csv_path();
    ASSERT_TRUE(report);
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].kind, QStringLiteral("information"));
    EXPECT_EQ(desktop_.boxes[0].title, QStringLiteral("Export Complete"));
    EXPECT_EQ(desktop_.boxes[0].text,
              QStringLiteral("CSV saved as:\n") + *report
                  + QStringLiteral("\n\n1 video file could not be read and is not in the report:\n") + skipped);
    EXPECT_EQ(desktop_.boxes[0].details, skipped);
    EXPECT_EQ(status(), QStringLiteral("2 files \u00b7 1 needs attention \u00b7 1 skipped"));

    // The expected names come from the folder as the file system lists it, minus the file that
    // hangs, so report and table are checked for order as well as for content.
    QStringList good = videos_in_listing_order(folder);
    good.removeAll(QStringLiteral("hang-reader.mp4"));
    EXPECT_EQ(report_names(read_file(*report)), good);
    EXPECT_EQ(first_column(), good);
    EXPECT_TRUE(err.contains(QStringLiteral("Skipped %1/hang-reader.mp4: used more than 1 s of processor time\n").arg(folder)))
        << err.toStdString();
    // The reader that hung ran in a process of its own; none may be left over, neither running nor
    // waiting to be collected.
    EXPECT_TRUE(children_of(getpid()).empty());
}

// Folders of files the test reader crashes on, named "abort-reader-NN.mp4".
class SkippedFiles : public MainWindow {
protected:
    // Uses EXPECT and not ASSERT for the copies because an ASSERT needs a function returning void.
    // A failed copy is recorded and the folder is returned all the same; callers then notice the
    // missing file when they count the skipped lines.
    QString crashing_folder(const QString &name, int crashing, const QStringList &good)
    {
        const QString folder = make_folder(name, good);
        for (int i = 1; i <= crashing; ++i) {
            // Padded to two digits with zeros: 1 gives "abort-reader-01.mp4" and 11 gives
            // "abort-reader-11.mp4".
            const QString file = QStringLiteral("abort-reader-%1.mp4").arg(i, 2, 10, QLatin1Char('0'));
            EXPECT_TRUE(copy_as(scan_fixture(QStringLiteral("complete.mp4")), QDir(folder).filePath(file)));
        }
        return folder;
    }

    // "name: reason" for each crashing file, in listing order.
    static QStringList skipped_lines(const QString &folder)
    {
        // Built in listing order because the window reports skipped files in the order of the
        // scan, not sorted by name. Signal 6 is SIGABRT on Linux.
        QStringList lines;
        for (const QString &name : videos_in_listing_order(folder))
            if (name.startsWith(QLatin1String("abort-reader")))
                lines << name + QStringLiteral(": the media library stopped on this file (signal 6)");
        return lines;
    }

    // For lists longer than ten: 11 lines give ten and "and 1 more", 12 give ten and "and 2 more".
    // With ten or fewer the last line would read "and 0 more" or worse, so tests with short lists
    // join them directly.
    static QString first_ten_and_more(const QStringList &lines)
    {
        return (lines.mid(0, 10) + QStringList{QStringLiteral("and %1 more").arg(lines.size() - 10)})
            .join(QLatin1Char('\n'));
    }

    void SetUp() override
    {
        // The base must run first, since it resets the saved sort and makes the temporary content.
        // The window it opens is then replaced by one whose reader crashes on the specially named
        // files.
        MainWindow::SetUp();
        open_window(test_reader_settings());
    }
};

TEST_F(SkippedFiles, TheBoxNamesTenAndHoldsAllInItsDetails)
{
    // Eleven is the smallest number that makes the box shorten its list, so the text and the full
    // details must differ here.
    const QString folder = crashing_folder(QStringLiteral("some"), 11, {QStringLiteral("complete.mp4")});
    ::testing::internal::CaptureStderr();
    const bool scanned = scan(folder);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(scanned);

    const QStringList lines = skipped_lines(folder);
    // Guards the shortening helper and shows that the copies were made: with fewer lines the texts
    // below would be compared with nonsense.
    ASSERT_EQ(lines.size(), 11);
    const std::optional<QString> report = root->last_csv_path();
    ASSERT_TRUE(report);
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].title, QStringLiteral("Export Complete"));
    EXPECT_EQ(desktop_.boxes[0].text,
              QStringLiteral("CSV saved as:\n") + *report
                  + QStringLiteral("\n\n11 video files could not be read and are not in the report:\n")
                  + first_ten_and_more(lines));
    EXPECT_EQ(desktop_.boxes[0].details, lines.join(QLatin1Char('\n')));
    EXPECT_EQ(report_names(read_file(*report)), QStringList{QStringLiteral("complete.mp4")});
    EXPECT_EQ(status(), QStringLiteral("1 file \u00b7 0 need attention \u00b7 11 skipped"));
}

TEST_F(SkippedFiles, WhenNoneCanBeReadThereIsNoReport)
{
    ASSERT_TRUE(scan(make_folder(QStringLiteral("first"), {QStringLiteral("A.MKV")})));
    const std::optional<QString> report = root->last_csv_path();
    const QString status_before = status();
    // No good file at all, which separates this from a scan that skips some: there is nothing to
    // put into a report, so the rows, the status and the last report must stay as they were.
    const QString folder = crashing_folder(QStringLiteral("none"), 12, {});
    ::testing::internal::CaptureStderr();
    const bool scanned = scan(folder);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(scanned);

    const QStringList lines = skipped_lines(folder);
    ASSERT_EQ(lines.size(), 12);
    // The first box belongs to the scan that filled the table, the second to the one that could
    // read nothing.
    ASSERT_EQ(desktop_.boxes.size(), 2u);
    EXPECT_EQ(desktop_.boxes[1].kind, QStringLiteral("warning"));
    EXPECT_EQ(desktop_.boxes[1].title, QStringLiteral("Scan Complete"));
    EXPECT_EQ(desktop_.boxes[1].text,
              QStringLiteral("None of the 12 video files could be read:\n") + first_ten_and_more(lines));
    EXPECT_EQ(desktop_.boxes[1].details, lines.join(QLatin1Char('\n')));
    EXPECT_TRUE(reports_in(folder).isEmpty());
    EXPECT_EQ(first_column(), QStringList{QStringLiteral("A.MKV")});
    EXPECT_EQ(root->last_csv_path(), report);
    EXPECT_EQ(status(), status_before);
}

TEST_F(SkippedFiles, OneFileThatCannotBeReadIsNamedAsOne)
{
    const QString folder = crashing_folder(QStringLiteral("one"), 1, {});
    ::testing::internal::CaptureStderr();
    const bool scanned = scan(folder);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(scanned);

    ASSERT_EQ(desktop_.boxes.size(), 1u);
    // A single file has wording of its own, without a count and without an "and more" line.
    // Joining a list of one element gives just that element.
    EXPECT_EQ(desktop_.boxes[0].text,
              QStringLiteral("The video file could not be read:\n") + skipped_lines(folder).join(QString()));
}

// A folder holding one good file and one its reader never finishes.
class StuckScan : public MainWindow {
protected:
    void SetUp() override
    {
        MainWindow::SetUp();
        // A budget far beyond the test's own time limit: only a cancel
        // ends the scan.
        open_window(test_reader_settings(2, std::chrono::hours(1)));
        stuck = make_folder(QStringLiteral("stuck"), {QStringLiteral("complete.mp4")});
        ASSERT_TRUE(copy_as(scan_fixture(QStringLiteral("complete.mp4")),
                            QDir(stuck).filePath(QStringLiteral("hang-reader.mp4"))));
    }

    // Starts scanning `stuck` and returns the progress dialog once it is
    // shown with the good file read and the other one in its reader.
    QProgressDialog *start_stuck_scan()
    {
        // Does not go through scan(), which would wait for an end that never comes. It presses the
        // button and returns with the scan still running, so the caller has to cancel it.
        desktop_.chooser_answers.push_back(stuck);
        button("select_folder_button")->click();
        QProgressDialog *dialog = progress_dialog();
        if (!root->scanning() || !dialog)
            return nullptr;
        const QString reading = QStringLiteral("Reading 1 of 2 files\u2026");
        // Waits for the label as well as for visibility: the dialog appears only after its minimum
        // duration, and cancelling before the first file was read would test a different moment.
        // Null tells the caller that this state was not reached within the minute.
        if (!QTest::qWaitFor([&] { return dialog->isVisible() && dialog->labelText() == reading; }, a_minute))
            return nullptr;
        return dialog;
    }

    QString stuck;
};

TEST_F(StuckScan, CancelStopsItAtOnceAndChangesNothing)
{
    ASSERT_TRUE(scan(make_folder(QStringLiteral("first"), {QStringLiteral("A.MKV")})));
    const QStringList rows_before = first_column();
    const std::optional<QString> report = root->last_csv_path();
    ASSERT_TRUE(report);
    // Cancelling must add no box, neither an outcome nor an error, so the number from here has to
    // be the same after each way.
    const std::size_t boxes_before = desktop_.boxes.size();

    // Both ways run through the same body. The second round also shows that a cancelled scan
    // leaves the window able to start another.
    const struct {
        const char *how;
        std::function<void(QProgressDialog *)> cancel;
    } ways[] = {
        {"the Cancel button", [](QProgressDialog *dialog) { dialog->findChild<QPushButton *>()->click(); }},
        {"closing the dialog", [](QProgressDialog *dialog) { dialog->close(); }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.how);
        // Created before the scan starts, and anew for each round, so that it counts the signals
        // of this scan alone.
        QSignalSpy finished(root.data(), &main_window::scan_finished);
        QProgressDialog *dialog = start_stuck_scan();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Scanning"));
        EXPECT_EQ(dialog->minimumDuration(), 500);
        ASSERT_TRUE(dialog->findChild<QPushButton *>());
        EXPECT_EQ(dialog->findChild<QPushButton *>()->text(), QStringLiteral("Cancel"));
        // Confirms that a reader process exists at this point. Without it, finding no child after
        // the cancel would prove nothing.
        EXPECT_FALSE(children_of(getpid()).empty());
        EXPECT_TRUE(commands_enabled(false));

        way.cancel(dialog);
        // QSignalSpy::wait returns for a signal that arrives after it is called, so this relies on
        // the cancel finishing later, through the event loop, and not inside the call above.
        ASSERT_TRUE(finished.wait(a_minute));

        EXPECT_EQ(status(), QStringLiteral("Scan cancelled"));
        EXPECT_EQ(first_column(), rows_before);
        EXPECT_EQ(root->last_csv_path(), report);
        EXPECT_TRUE(reports_in(stuck).isEmpty());
        EXPECT_EQ(desktop_.boxes.size(), boxes_before);
        EXPECT_TRUE(children_of(getpid()).empty());
        EXPECT_TRUE(commands_enabled(true));
        EXPECT_FALSE(progress_dialog());
    }
}

TEST_F(StuckScan, ClosingTheWindowCancelsTheScanAndTheProgramEnds)
{
    root->show();
    ASSERT_TRUE(start_stuck_scan());

    // The program's event loop ends when its last window has closed.
    bool closed_at_once = true;
    bool timed_out = false;
    // Queued to run inside exec() below. close() is expected to refuse at first, because the
    // running scan has to be stopped before the window may go; the window then closes by itself.
    QTimer::singleShot(0, root.data(), [&] { closed_at_once = root->close(); });
    QTimer guard;
    guard.setSingleShot(true);
    // Without this a window that never closed would keep exec() running for ever. The flag tells
    // such a forced end from the proper one.
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timed_out = true;
        QCoreApplication::quit();
    });
    guard.start(a_minute);
    QApplication::exec();

    EXPECT_FALSE(closed_at_once) << "the scan must end first";
    EXPECT_FALSE(timed_out);
    // The deletion may still be pending when exec() returns; qWaitFor handles the remaining events
    // until the QPointer reads null. TearDown then has nothing to delete.
    EXPECT_TRUE(QTest::qWaitFor([&] { return root.isNull(); }, a_minute));
    EXPECT_TRUE(children_of(getpid()).empty());
    EXPECT_TRUE(reports_in(stuck).isEmpty());
    EXPECT_TRUE(desktop_.boxes.empty());
}

// Export location and "View CSV".

TEST_F(MainWindow, ViewCsvWarnsWhileThereIsNoReport)
{
    ASSERT_TRUE(press("view_csv_button"));
    // A scan that finds nothing writes no report, so the second press must warn just like the
    // first.
    ASSERT_TRUE(scan(make_folder(QStringLiteral("empty"))));
    ASSERT_TRUE(press("view_csv_button"));
    ASSERT_EQ(desktop_.boxes.size(), 3u);
    // Box 1 lies between the two warnings: it is the scan's own "No video files found."
    for (int i : {0, 2}) {
        EXPECT_EQ(desktop_.boxes[std::size_t(i)].kind, QStringLiteral("warning"));
        EXPECT_EQ(desktop_.boxes[std::size_t(i)].title, QStringLiteral("No CSV"));
        EXPECT_EQ(desktop_.boxes[std::size_t(i)].text, no_csv_text);
    }
}

TEST_F(MainWindow, ViewCsvOpensTheLastReportWhereverItWasWritten)
{
    fake_opener_on_path opener;
    const QString clips = make_folder(QStringLiteral("clips"), {QStringLiteral("A.MKV")});
    ASSERT_TRUE(scan(clips));
    const QString in_folder = *root->last_csv_path();
    ASSERT_TRUE(press("view_csv_button"));
    // The opener runs detached, so its entry in the log may come late. Waiting after each press
    // also keeps the entries in the order of the presses, on which the comparison at the end
    // depends.
    ASSERT_EQ(opener.wait_for_runs(1).size(), 1u);

    const QString exports = make_folder(QStringLiteral("exports"));
    ASSERT_TRUE(set_export(exports));
    EXPECT_EQ(root->custom_export_folder(), exports);
    EXPECT_EQ(desktop_.boxes.back().title, QStringLiteral("Export Folder Set"));
    EXPECT_EQ(desktop_.boxes.back().text, QStringLiteral("CSV files will now be saved to:\n") + exports);
    EXPECT_EQ(root->last_csv_path(), in_folder); // a new choice moves no report
    ASSERT_TRUE(press("view_csv_button"));
    ASSERT_EQ(opener.wait_for_runs(2).size(), 2u);

    ASSERT_TRUE(scan(clips));
    const QString in_export = *root->last_csv_path();
    EXPECT_TRUE(in_export.startsWith(exports + QLatin1Char('/')));
    EXPECT_EQ(desktop_.boxes.back().text, QStringLiteral("CSV saved as:\n") + in_export);
    ASSERT_TRUE(press("view_csv_button"));

    // The second entry repeats the first because choosing an export folder does not move a report
    // already written; the new folder counts from the next scan on.
    const std::vector<QStringList> expected = {{in_folder}, {in_folder}, {in_export}};
    EXPECT_EQ(opener.wait_for_runs(3), expected);
}

TEST_F(MainWindow, CancellingTheExportChooserKeepsTheEarlierChoice)
{
    const QString exports = make_folder(QStringLiteral("exports"));
    ASSERT_TRUE(set_export(exports));
    const std::size_t boxes = desktop_.boxes.size();
    ASSERT_TRUE(set_export(std::nullopt));
    EXPECT_EQ(desktop_.boxes.size(), boxes);
    EXPECT_EQ(root->custom_export_folder(), exports);

    ASSERT_TRUE(scan(make_folder(QStringLiteral("clips"), {QStringLiteral("A.MKV")})));
    // Shows that the earlier choice is still in use and not merely still displayed: the report of
    // a new scan lands there.
    EXPECT_EQ(reports_in(exports).size(), 1);
}

TEST_F(MainWindow, FolderChoosersOpenInTheScannedOrExportFolderElseHome)
{
    const QString home = QDir::homePath();
    const QString exports = make_folder(QStringLiteral("exports"));
    const QString gone = make_folder(QStringLiteral("gone"), {QStringLiteral("A.MKV")});
    // Each step and where its chooser opened: never the working folder.
    ASSERT_TRUE(scan(std::nullopt));
    ASSERT_TRUE(set_export(std::nullopt));
    ASSERT_TRUE(scan(videos));
    ASSERT_TRUE(scan(std::nullopt));
    ASSERT_TRUE(set_export(exports));
    ASSERT_TRUE(set_export(std::nullopt));
    ASSERT_TRUE(scan(gone));
    ASSERT_TRUE(QDir(gone).removeRecursively());
    ASSERT_TRUE(scan(std::nullopt));
    // In order: the first three choosers open at home, as nothing was scanned before them. After
    // the scan of `videos` both choosers open there, since no export folder is set. Once `exports`
    // is chosen, the export chooser opens in it, while the scan chooser stays with `videos`. The
    // last scanned folder was `gone`, which has been deleted, so the final chooser falls back to
    // home.
    const std::vector<QString> expected = {home, home, home, videos, videos, exports, videos, home};
    EXPECT_EQ(desktop_.chooser_starts, expected);
}

TEST_F(MainWindow, ViewCsvWarnsWhenTheReportWasDeleted)
{
    fake_opener_on_path opener;
    ASSERT_TRUE(scan(make_folder(QStringLiteral("clips"), {QStringLiteral("A.MKV")})));
    // The window still remembers the path, so it has to look at the disk when the button is
    // pressed and not just at whether a report was ever written.
    ASSERT_TRUE(QFile::remove(*root->last_csv_path()));
    ASSERT_TRUE(press("view_csv_button"));
    EXPECT_EQ(desktop_.boxes.back().text, no_csv_text);
    EXPECT_TRUE(opener.runs().empty());
}

TEST_F(MainWindow, AViewerLeftOpenHoldsNothingUp)
{
    fake_opener_on_path opener;
    ASSERT_TRUE(scan(make_folder(QStringLiteral("clips"), {QStringLiteral("A.MKV")})));
    QTemporaryDir held;
    const QString pid_file = held.filePath(QStringLiteral("pid"));
    opener.hold_open(pid_file); // each run sleeps 30 s

    ASSERT_TRUE(press("view_csv_button"));
    pid_t viewer = 0;
    // Waits for the newline and not just for some text, so that a number caught half-written is
    // not taken for the process id.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QByteArray text = read_file(pid_file);
        viewer = pid_t(text.trimmed().toLongLong());
        return text.endsWith('\n');
    }, a_minute));
    // Signal 0 delivers nothing; kill() only checks that the process exists and may be signalled.
    EXPECT_EQ(::kill(viewer, 0), 0) << "the viewer is open";

    // The window handles another event while the viewer is open.
    bool handled_while_open = false;
    // Queued, so it can run only if the window's event loop is free. It also records whether the
    // viewer was still alive at that moment, since an event handled after the viewer had ended
    // would prove nothing.
    QTimer::singleShot(0, root.data(), [&] { handled_while_open = ::kill(viewer, 0) == 0; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return handled_while_open; }, a_minute));
    EXPECT_TRUE(children_of(getpid()).empty()) << "the viewer is no child of the window's";

    // Deleted here and not in TearDown, to check the viewer afterwards. The QPointer turns null
    // with it, so TearDown has nothing left to do.
    delete root.data();
    EXPECT_EQ(::kill(viewer, 0), 0) << "the viewer stays open when the window goes";
    ::kill(viewer, SIGKILL);
}

TEST_F(MainWindow, AnOpenerThatCannotStartIsReportedOnce)
{
    ASSERT_TRUE(scan(make_folder(QStringLiteral("clips"), {QStringLiteral("A.MKV")})));
    // Saved after the scan and put back before any assertion that can leave the test, so that the
    // changed PATH reaches neither the scan nor later tests.
    const QByteArray saved = qgetenv("PATH");
    // An opener is there, but the system cannot start it.
    QTemporaryDir broken;
    const QString opener = QDir(broken.path()).filePath(desktop_opener_program());
    // The file exists and is executable, so it is found on the PATH, but starting it fails because
    // its interpreter does not exist. That reaches the failure to start, as opposed to finding no
    // opener at all.
    write_file(opener, "#!/no/such/interpreter\n");
    QFile(opener).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    qputenv("PATH", QFile::encodeName(broken.path()));
    ::testing::internal::CaptureStderr();
    const bool pressed = press("view_csv_button");
    const QString err = QString::fromStdString(::testing::internal::GetCapturedStderr());
    qputenv("PATH", saved);
    ASSERT_TRUE(pressed);

    EXPECT_EQ(desktop_.boxes.back().kind, QStringLiteral("error"));
    EXPECT_EQ(desktop_.boxes.back().title, QStringLiteral("Cannot Open CSV"));
    EXPECT_TRUE(desktop_.boxes.back().text.contains(desktop_opener_program()));
    EXPECT_TRUE(err.contains(desktop_opener_program()));
    // One newline means the failure was reported once, not by both the opener and the window.
    EXPECT_EQ(err.count(QLatin1Char('\n')), 1);
}

TEST(DesktopOpener, HandsThePathOverAsOneUnchangedArgumentWithoutAShell)
{
    fake_opener_on_path opener;
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("ran"));
    // Each would show a difference if a shell saw it: a space splits the argument, the redirection
    // would create the marker with ".csv" appended, and either form of command substitution would
    // create the marker itself. The last two begin with a dash and must arrive as they are, not be
    // dropped or altered as options.
    const QStringList targets = {
        QStringLiteral("/tmp/with space/r\u00e9port \u2615.csv"),
        QStringLiteral("/tmp/it's \"quoted\"; echo hi > ") + marker + QStringLiteral(".csv"),
        QStringLiteral("/tmp/$(touch ") + marker + QStringLiteral(")`touch ") + marker + QStringLiteral("`.csv"),
        QStringLiteral("--help"),
        QStringLiteral("-x; rm -rf ") + marker,
    };
    std::vector<QStringList> expected;
    for (const QString &target : targets) {
        start_desktop_opener(target);
        expected.push_back({target});
        // One at a time: detached runs may otherwise log out of order.
        ASSERT_EQ(opener.wait_for_runs(expected.size()).size(), expected.size());
    }
    EXPECT_EQ(opener.runs(), expected);
    // Two checks because the targets name two files: "touch" would make the bare marker, and "echo
    // hi >" the one ending in ".csv".
    EXPECT_FALSE(QFileInfo::exists(marker));
    EXPECT_FALSE(QFileInfo::exists(marker + QStringLiteral(".csv")));
}

TEST(DesktopQuestion, ClosingTheOpenQuestionAnswersNo)
{
    // The real message box is used here, not the fake, because closing an open box is what is
    // being tested.
    const desktop_services desktop = native_desktop();
    desktop.close_question(); // none is open: nothing happens
    // Were the box not closed, Yes would be pressed after a minute.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->button(QMessageBox::Yes)->click();
    });
    guard.start(a_minute);
    // question() blocks in an event loop of its own. The call is queued beforehand, so it runs
    // inside that loop, while the box is open.
    QTimer::singleShot(0, [&desktop] { desktop.close_question(); });
    EXPECT_FALSE(desktop.question(nullptr, {QStringLiteral("Question"), QStringLiteral("Yes or no?")}, true));
    // A single-shot timer is inactive once it has fired. Still active means the guard never
    // pressed Yes, so the No came from close_question().
    EXPECT_TRUE(guard.isActive()) << "the box was left open";
}

// Sorting and the attention filter, on six files whose every column
// sorts differently as numbers, as natural text and as plain text.
class SortedTable : public MainWindow {
protected:
    void SetUp() override
    {
        MainWindow::SetUp();
        folder = make_folder(QStringLiteral("sorting"));
        const struct {
            // The names are picked to tell the orders apart. Natural order without regard to case
            // puts "Clip 9" before "clip 10"; plain text would put "clip 1" and "clip 10" next to
            // each other and capitals first.
            const char *varied_fixture;
            QString name;
        } files[] = {
            {"long.mp4", QStringLiteral("clip 10.mp4")},   // 12000 ms, 5134 bytes, all good
            {"short.mov", QStringLiteral("Clip 9.mov")},   // 400 ms, 1277 bytes, no title
            {"live.mkv", QStringLiteral("clip 1.mkv")},    // no duration, 2595 bytes
            {"faststart.mp4", QStringLiteral("CLIP 100.mp4")}, // 3000 ms, 11310 bytes
            {"chapters.mkv", QStringLiteral("b.mkv")},     // 2000 ms, 2712 bytes
            {"mjpeg.mov", QStringLiteral("\u00c4rger.mov")}, // 1000 ms, 11809 bytes, all good
        };
        const QDir varied(QStringLiteral(CLIPVANE_TEST_DATA "/varied"));
        for (const auto &file : files)
            ASSERT_TRUE(copy_as(varied.filePath(QLatin1String(file.varied_fixture)), QDir(folder).filePath(file.name)));
        // Wide enough to show every heading.
        root->resize(1600, 650);
        root->show();
        // The headings are clicked at their real positions, which needs a window that is shown and
        // laid out.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root.data()));
    }

    void click_heading(int column)
    {
        QHeaderView *header = tree->header();
        // Measured from the viewport, so the point stays right if the table is scrolled sideways.
        // The middle keeps clear of the edges, where a press would resize a column instead of
        // sorting by it.
        const QPoint middle(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                            header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, middle);
    }

    QString folder;
};

TEST_F(SortedTable, HeadingsSortByValueInNaturalOrderWhateverTheLocale)
{
    ASSERT_TRUE(scan(folder));
    const QStringList listing = videos_in_listing_order(folder);
    // Before any click the table is unsorted and follows the file system's order, the same order
    // the report must keep to the end.
    EXPECT_EQ(first_column(), listing);

    const QString all_good = QStringLiteral("\u2705 All good");
    const QString comment = QStringLiteral("\u26A0\uFE0F Missing Comment");
    const QString both = QStringLiteral("\u2757 Missing Title; \u26A0\uFE0F Missing Comment");
    const QString none = QStringLiteral("None");
    // Ascending; by file name where the column has no equal values, by
    // the column's own cells where it has.
    const struct {
        int column;
        // Used where the values differ from file to file. By size the order is 1277, 2595, 2712,
        // 5134, 11310, 11809 bytes; as text "11310" would come first. Column 6 expects the same
        // order although each of these sizes reads "0.00 GB", so it has to sort by the bytes
        // behind the cell. Durations run from none, through 400 and 1000 ms, up to 12000.
        QStringList names;
        // Used where several rows share a value, so that the test fixes the order of the values
        // and leaves the order within a tie open. Exactly one of the two lists is filled in each
        // case.
        QStringList cells;
    } cases[] = {
        {0, {QStringLiteral("b.mkv"), QStringLiteral("clip 1.mkv"), QStringLiteral("Clip 9.mov"),
             QStringLiteral("clip 10.mp4"), QStringLiteral("CLIP 100.mp4"), QStringLiteral("\u00c4rger.mov")}, {}},
        {1, {QStringLiteral("Clip 9.mov"), QStringLiteral("b.mkv"), QStringLiteral("CLIP 100.mp4"),
             QStringLiteral("clip 1.mkv"), QStringLiteral("clip 10.mp4"), QStringLiteral("\u00c4rger.mov")}, {}},
        {2, {}, {none, none, none, none, QStringLiteral("pcm"), QStringLiteral("two / lines")}},
        {3, {QStringLiteral("clip 1.mkv"), QStringLiteral("Clip 9.mov"), QStringLiteral("\u00c4rger.mov"),
             QStringLiteral("b.mkv"), QStringLiteral("CLIP 100.mp4"), QStringLiteral("clip 10.mp4")}, {}},
        {4, {QStringLiteral("clip 1.mkv"), QStringLiteral("Clip 9.mov"), QStringLiteral("\u00c4rger.mov"),
             QStringLiteral("b.mkv"), QStringLiteral("CLIP 100.mp4"), QStringLiteral("clip 10.mp4")}, {}},
        {5, {QStringLiteral("Clip 9.mov"), QStringLiteral("clip 1.mkv"), QStringLiteral("b.mkv"),
             QStringLiteral("clip 10.mp4"), QStringLiteral("CLIP 100.mp4"), QStringLiteral("\u00c4rger.mov")}, {}},
        {6, {QStringLiteral("Clip 9.mov"), QStringLiteral("clip 1.mkv"), QStringLiteral("b.mkv"),
             QStringLiteral("clip 10.mp4"), QStringLiteral("CLIP 100.mp4"), QStringLiteral("\u00c4rger.mov")}, {}},
        {7, {}, {QStringLiteral("Matroska"), QStringLiteral("Matroska"), QStringLiteral("MPEG-4"),
                 QStringLiteral("MPEG-4"), QStringLiteral("MPEG-4"), QStringLiteral("MPEG-4")}},
        // By need: missing both, missing the title, missing the comment, all good.
        {8, {}, {both, comment, comment, comment, all_good, all_good}},
    };

    const QByteArray saved_lang = qgetenv("LANG");
    const QByteArray saved_lc_all = qgetenv("LC_ALL");
    // Copied into a string at once, since later calls of setlocale may overwrite the buffer it
    // points to.
    const std::string saved_locale = std::setlocale(LC_ALL, nullptr);
    qputenv("LANG", "C");
    qputenv("LC_ALL", "C");
    std::setlocale(LC_ALL, "C");
    for (const QLocale &locale : {QLocale::c(), QLocale(QLocale::German, QLocale::Germany),
                                  QLocale(QLocale::Turkish, QLocale::Turkey)}) {
        SCOPED_TRACE(locale.name().toStdString());
        QLocale::setDefault(locale);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.column);
            // A first click on another heading sorts ascending and a second on the same one turns
            // it round. This needs neighbouring cases to use different columns; it holds between
            // rounds too, as the last case is column 8 and the first column 0.
            click_heading(c.column);
            EXPECT_EQ(tree->header()->sortIndicatorSection(), c.column);
            EXPECT_EQ(tree->header()->sortIndicatorOrder(), Qt::AscendingOrder);
            const QStringList ascending = first_column();
            if (!c.names.isEmpty())
                EXPECT_EQ(ascending, c.names);
            else
                EXPECT_EQ(column(c.column), c.cells);

            click_heading(c.column);
            EXPECT_EQ(tree->header()->sortIndicatorOrder(), Qt::DescendingOrder);
            // Descending has to be the exact mirror of ascending, rows with equal cells included.
            QStringList reversed = ascending;
            std::reverse(reversed.begin(), reversed.end());
            EXPECT_EQ(first_column(), reversed);
        }
    }
    // These are settings of the whole process, so they are put back before the remaining checks
    // and the tests that follow.
    QLocale::setDefault(QLocale::system());
    std::setlocale(LC_ALL, saved_locale.c_str());
    qputenv("LANG", saved_lang);
    qputenv("LC_ALL", saved_lc_all);

    // The report keeps the listing order; the next scan keeps the sort.
    EXPECT_EQ(report_names(read_file(*root->last_csv_path())), listing);
    // The last heading clicked was column 8, so this one click gives ascending by size.
    click_heading(5);
    const QStringList by_size = first_column();
    ASSERT_TRUE(scan(folder));
    EXPECT_EQ(tree->header()->sortIndicatorSection(), 5);
    EXPECT_EQ(first_column(), by_size);
    EXPECT_EQ(report_names(read_file(*root->last_csv_path())), listing);
}

// A re-scan of the folder shown keeps the sort, the selected rows, the
// current cell and the row at the top, by file name; another folder
// keeps only the sort, and so does the next start of the program.
TEST_F(MainWindow, ARescanKeepsTheSortSelectionAndScrollPosition)
{
    const QString many = make_folder(QStringLiteral("Many"));
    for (int i = 1; i <= 80; ++i)
        ASSERT_TRUE(copy_as(QStringLiteral(CLIPVANE_TEST_DATA "/varied/short.mov"),
                            QDir(many).filePath(QStringLiteral("clip %1.mov").arg(i))));
    // Shown because the row at the top means something only for a view that has been laid out.
    root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(root.data()));
    ASSERT_TRUE(scan(many));
    tree->sortByColumn(0, Qt::DescendingOrder);
    // Looks the row up by name each time. An index from before a re-scan must not be kept, since
    // the rows are replaced.
    const auto shown_row = [this](const QString &name) {
        const QModelIndexList found = tree->model()->match(tree->model()->index(0, 0), Qt::DisplayRole, name, 1,
                                                           Qt::MatchExactly);
        return found.isEmpty() ? QModelIndex() : found[0];
    };
    const auto selected_names = [this] {
        QStringList names;
        for (const QModelIndex &index : tree->selectionModel()->selectedRows())
            names << index.data().toString();
        // Sorted as plain text to be independent of the view's order. That is why "clip 40.mov"
        // comes before "clip 7.mov" in the expectation below.
        names.sort();
        return names;
    };
    for (const char *name : {"clip 7.mov", "clip 40.mov"})
        tree->selectionModel()->select(shown_row(QLatin1String(name)),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // NoUpdate moves the current cell without touching the selection. It is put in column 2, so
    // that a re-scan that restored the row but not the column would be noticed.
    tree->selectionModel()->setCurrentIndex(shown_row(QStringLiteral("clip 40.mov")).siblingAtColumn(2),
                                            QItemSelectionModel::NoUpdate);
    tree->scrollTo(shown_row(QStringLiteral("clip 30.mov")), QAbstractItemView::PositionAtTop);
    const QStringList order = first_column();
    // Makes sure the scrolling worked before anything is compared. In descending order 29 files
    // follow "clip 30.mov", so there are rows enough below it to let it reach the top.
    ASSERT_EQ(tree->indexAt(QPoint(0, 0)).data().toString(), QStringLiteral("clip 30.mov"));

    ASSERT_TRUE(scan(many));
    EXPECT_EQ(tree->header()->sortIndicatorSection(), 0);
    EXPECT_EQ(tree->header()->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_EQ(first_column(), order);
    EXPECT_EQ(selected_names(), (QStringList{QStringLiteral("clip 40.mov"), QStringLiteral("clip 7.mov")}));
    EXPECT_EQ(tree->currentIndex(), shown_row(QStringLiteral("clip 40.mov")).siblingAtColumn(2));
    EXPECT_EQ(tree->indexAt(QPoint(0, 0)).data().toString(), QStringLiteral("clip 30.mov"));

    ASSERT_TRUE(scan(videos));
    EXPECT_EQ(tree->header()->sortIndicatorSection(), 0);
    EXPECT_TRUE(selected_names().isEmpty());
    QStringList names = first_column();
    // "Greater than zero" used as the less-than of the sort gives descending natural order, the
    // order chosen for the previous folder.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) { return natural_compare(a, b) > 0; });
    EXPECT_EQ(first_column(), names);

    // The sort is not passed to the new window in any way, so it has to come from the saved
    // settings.
    open_window(reader_settings());
    EXPECT_EQ(tree->header()->sortIndicatorSection(), 0);
    EXPECT_EQ(tree->header()->sortIndicatorOrder(), Qt::DescendingOrder);
}

// The window opens at 1100 by 650 where the screen has room, and never
// larger than the screen's free area; it can be made as small as a
// 1366 by 768 screen at twice the scale, with every button on it.
TEST_F(MainWindow, OpensAtItsSizeWithinTheScreen)
{
    const struct {
        // Width and height are limited separately: a screen with 1024 by 1024 free gives 1024 by
        // 650. The smallest case is half of 1366, which is 683 wide, and 360 high, a little less
        // than the 384 that half of 768 gives.
        QSize available;
        QSize expected;
    } cases[] = {
        {{1920, 1050}, {1100, 650}},
        {{1100, 650}, {1100, 650}},
        {{683, 360}, {683, 360}},
        {{1024, 1024}, {1024, 650}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(start_size(c.available), c.expected) << c.available.width() << "x" << c.available.height();
    // With the banner and the logo.
    const QString saved_cwd = QDir::currentPath();
    // The window finds its pictures through the working folder while it is being built, so the
    // folder is changed just around that step.
    QDir::setCurrent(QStringLiteral(CLIPVANE_RESOURCES));
    open_window(reader_settings());
    QDir::setCurrent(saved_cwd);
    // The pictures must really be there for the minimum to mean anything. The banner is 720 wide,
    // more than the 683 allowed below, so the window has to be able to get narrower than its
    // banner.
    ASSERT_EQ(root->findChild<QLabel *>(QStringLiteral("banner"))->pixmap().size(), QSize(720, 80));
    const QSize smallest = root->minimumSizeHint();
    EXPECT_LE(smallest.width(), 683);
    EXPECT_LE(smallest.height(), 360);
}

// Notes, the last column, is 200 wide at the start and stretches to the
// table's right edge when the window is wider; Fit Columns makes every
// column as wide as its widest cell.
TEST_F(MainWindow, NotesReachesTheRightEdgeAndColumnsFitTheirContents)
{
    root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(root.data()));
    EXPECT_EQ(tree->columnWidth(8), 200);
    root->resize(1900, 650);
    // The columns are laid out again from the event loop some time after the resize, so the new
    // width has to be waited for. At 1900 the window is well beyond the 1310 that the starting
    // widths add up to.
    ASSERT_TRUE(QTest::qWaitFor([this] { return tree->columnWidth(8) > 200; }, a_minute));
    int others = 0;
    for (int c = 0; c < 8; ++c)
        others += tree->columnWidth(c);
    // Equal means neither a gap at the right edge nor a table that needs scrolling.
    EXPECT_EQ(others + tree->columnWidth(8), tree->viewport()->width());

    ASSERT_TRUE(scan(videos));
    root->resize(1100, 650);
    auto *fit = root->findChild<QAction *>(QStringLiteral("fit_columns"));
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->text(), QStringLiteral("Fit Columns"));
    fit->trigger();
    const QFontMetrics metrics(tree->font());
    // The advance is the width of the bare text. A fitted column also has room for margins, so
    // this is a lower bound that holds whatever the style.
    for (int c = 0; c < int(column_count); ++c)
        for (const QString &cell : column(c))
            EXPECT_GE(tree->columnWidth(c), metrics.horizontalAdvance(cell)) << c << " " << cell.toStdString();
}

// Edited cells stay readable under a light and a dark palette: their text
// and background differ by a contrast ratio of at least 4.5.
TEST_F(MainWindow, EditedCellsAreReadableUnderLightAndDarkPalettes)
{
    ASSERT_TRUE(scan(videos));
    const QModelIndex title = tree->model()->index(0, title_column);
    tree->model()->setData(title, QStringLiteral("Edited"), Qt::EditRole);
    const QPalette saved = QApplication::palette();
    const struct {
        const char *name;
        QPalette palette;
    } palettes[] = {{"light", light_palette()}, {"dark", dark_palette()}};
    for (const auto &p : palettes) {
        SCOPED_TRACE(p.name);
        QApplication::setPalette(p.palette);
        // Read again after each palette change, from an index taken before it: the model has to
        // work the colours out from the palette in force and may not keep those of the moment of
        // the edit.
        const QColor background = title.data(Qt::BackgroundRole).value<QBrush>().color();
        const QColor text = title.data(Qt::ForegroundRole).value<QBrush>().color();
        EXPECT_GE(contrast_ratio(text, background), 4.5);
        // And the edit is marked: its background is not the table's own.
        EXPECT_GE(contrast_ratio(background, p.palette.color(QPalette::Base)), 1.1);
    }
    // The palette belongs to the application, not the window. The checks above are EXPECTs, so
    // this line is reached even when one of them fails.
    QApplication::setPalette(saved);
}

TEST_F(SortedTable, TheViewMenuHidesTheFilesThatAreAllGood)
{
    ASSERT_TRUE(scan(folder));
    const QByteArray report = read_file(*root->last_csv_path());
    const QString status_before = status();
    EXPECT_EQ(status_before, QStringLiteral("6 files \u00b7 4 need attention"));
    auto *only_attention = root->findChild<QAction *>(QStringLiteral("attention_filter"));
    ASSERT_TRUE(only_attention);
    EXPECT_TRUE(only_attention->isCheckable());
    EXPECT_FALSE(only_attention->isChecked());

    // The two names taken out are the ones the fixture made all good, which leaves the four that
    // the status counts.
    QStringList attention = videos_in_listing_order(folder);
    attention.removeAll(QStringLiteral("clip 10.mp4"));
    attention.removeAll(QStringLiteral("\u00c4rger.mov"));
    // Triggering a checkable action toggles it, so the same call further down switches the filter
    // off.
    only_attention->trigger();
    EXPECT_EQ(visible_names(), attention);

    // It stays on for the next scan, and the report and status ignore it.
    ASSERT_TRUE(scan(folder));
    EXPECT_EQ(visible_names(), attention);
    EXPECT_EQ(all_rows(), 6);
    // The report of the filtered scan is byte for byte the one written before: the filter acts on
    // the view alone.
    EXPECT_EQ(read_file(*root->last_csv_path()), report);
    EXPECT_EQ(status(), status_before);

    only_attention->trigger();
    EXPECT_EQ(visible_names(), videos_in_listing_order(folder));
}

} // namespace

// A scanned folder of three writable videos whose Title and Comment cells
// are edited and written back with the real writer.
class EditedTable : public MainWindow {
protected:
    void SetUp() override
    {
        MainWindow::SetUp();
        folder = make_folder(QStringLiteral("Edits"));
        for (const char *name : {"no_tags.mp4", "old_tags.mkv", "no_tags.mov"}) {
            const QString target = QDir(folder).filePath(QLatin1String(name));
            ASSERT_TRUE(copy_as(QStringLiteral(CLIPVANE_TEST_DATA "/write/") + QLatin1String(name), target));
            // Set explicitly because a copy takes over the permissions of its fixture, which may
            // be read-only, while these tests need files their owner can write.
            QFile(target).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        }
        root->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root.data()));
        ASSERT_TRUE(scan(folder));
        // A slow scan shows its progress dialog, which takes the focus
        // with it when it goes; a desktop would give it back.
        root->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(root.data()));
        // Box numbers in the tests therefore start at 0 after this scan. The chooser count is not
        // reset and stands at 1.
        desktop_.boxes.clear();
    }

    // The cell of the one row shown for file `name`; invalid when there
    // is none or more than one.
    QModelIndex cell_of(const QString &name, int column) const
    {
        // A limit of -1 asks for all matches, so a file listed twice is noticed and not hidden
        // behind the first hit. The index is valid until the rows change, so the tests ask again
        // by name after a sort or scan.
        const QModelIndexList found = tree->model()->match(tree->model()->index(0, 0), Qt::DisplayRole, name, -1,
                                                           Qt::MatchExactly);
        return found.size() == 1 ? found[0].siblingAtColumn(column) : QModelIndex();
    }

    bool has_row(const QString &name) const { return cell_of(name, 0).isValid(); }

    QString cell(const QString &name, int column) const { return cell_of(name, column).data().toString(); }

    // Edits a cell as the view's editor does when it commits.
    void edit(const QString &name, int column, const QString &typed)
    {
        // An ASSERT leaves only this function, not the calling test. The failure is recorded, and
        // the return keeps an invalid index from being edited.
        ASSERT_TRUE(has_row(name)) << name.toStdString();
        tree->model()->setData(cell_of(name, column), typed, Qt::EditRole);
    }

    bool marked(const QString &name, int column) const
    {
        // An edit is marked in two ways, bold text and a filled background, and both must be
        // there. An invalid index gives neither, so a missing row counts as unmarked.
        const QModelIndex index = cell_of(name, column);
        return index.data(Qt::FontRole).value<QFont>().bold()
            && index.data(Qt::BackgroundRole).value<QBrush>().style() != Qt::NoBrush;
    }

    QString tooltip(const QString &name, int column) const
    {
        return cell_of(name, column).data(Qt::ToolTipRole).toString();
    }

    void select_only(const QStringList &names)
    {
        tree->clearSelection();
        // The Rows flag widens the one cell to its whole row, so column 0 is enough to select the
        // file.
        for (const QString &name : names)
            tree->selectionModel()->select(cell_of(name, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    // The cell editor open in the table, if any.
    QLineEdit *editor() const
    {
        // The view may keep a closed editor for a moment before deleting it, so one that is hidden
        // is taken for none.
        QLineEdit *open = tree->viewport()->findChild<QLineEdit *>();
        return open && open->isVisible() ? open : nullptr;
    }

    // True once a double-click or key has opened the cell editor: the view
    // may open it from its event loop, later on a busy machine. Looked at
    // before any event is handled (Qt 6.4's qWaitFor handles events first,
    // and a focus change among them may close an editor already open).
    bool editor_opens() const
    {
        return editor() != nullptr || QTest::qWaitFor([this] { return editor() != nullptr; }, a_minute);
    }

    // Types `text` over the open editor's text and presses Return.
    void type_and_commit(const QString &text)
    {
        QLineEdit *open = editor();
        ASSERT_TRUE(open);
        open->selectAll();
        // Typed as one input: the test library types only Latin-1 keys.
        if (text.isEmpty())
            QTest::keyClick(open, Qt::Key_Delete);
        else
            open->insert(text);
        QTest::keyClick(open, Qt::Key_Return);
        // The view commits and closes the editor from its event loop.
        ASSERT_TRUE(QTest::qWaitFor([this] { return !editor(); }, a_minute));
    }

    void double_click(const QString &name, int column)
    {
        // The position is worked out from where the row is now, so it follows the current sort and
        // scroll position.
        const QRect cell_rect = tree->visualRect(cell_of(name, column));
        // The whole sequence a desktop sends: press, release, then the
        // second press as a double-click.
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, cell_rect.center());
        QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, cell_rect.center());
    }

    // Presses "Write Changes", answers its question, and returns once
    // the writes and the scan after them are done.
    ::testing::AssertionResult write_changes(bool answer = true)
    {
        // One answer is enough: the scan after the write reads the same folder again without
        // opening the chooser. With No, neither a write nor a scan follows, and the unwritten
        // edits stay.
        desktop_.question_answers.push_back(answer);
        return press_and_wait(*root, "write_changes_button", 2 * a_minute);
    }

    QString folder;
};

TEST_F(EditedTable, EditsAreMarkedWrittenWithBackupsAndRescanned)
{
    const QString mp4 = QStringLiteral("no_tags.mp4"), mkv = QStringLiteral("old_tags.mkv");
    ASSERT_TRUE(has_row(mp4) && has_row(mkv));
    EXPECT_FALSE(button("write_changes_button")->isEnabled());

    // A double-click on a None cell opens an empty editor; on any other
    // column, none at all.
    double_click(mp4, 3);
    // Checked straight after the double-click. Only the title and comment columns take edits;
    // column 3 must open nothing.
    EXPECT_FALSE(editor());
    double_click(mp4, 1);
    ASSERT_TRUE(editor_opens());
    EXPECT_EQ(editor()->text(), QString());
    const QString title = QStringLiteral("Harbour at dawn \u2013 \u2615 take 3");
    type_and_commit(title);
    EXPECT_EQ(cell(mp4, 1), title);
    EXPECT_TRUE(marked(mp4, 1));
    EXPECT_EQ(tooltip(mp4, 1), QStringLiteral("Edited, not yet written"));
    EXPECT_FALSE(marked(mp4, 2));
    EXPECT_EQ(tooltip(mp4, 2), QString());

    // F2 edits the current cell and opens on the file's own value.
    tree->setCurrentIndex(cell_of(mkv, 2));
    // A shortcut reaches only the focus of the active window, which the
    // window becomes from the event loop.
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.data()));
    tree->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([this] { return tree->hasFocus(); }, a_minute));
    QTest::keyClick(tree, Qt::Key_F2);
    ASSERT_TRUE(editor_opens());
    EXPECT_EQ(editor()->text(), QStringLiteral("Old comment"));
    type_and_commit(QStringLiteral("New comment"));
    EXPECT_TRUE(marked(mkv, 2));

    // Counts cells, not files; here the two happen to be equal, with one cell edited in each file.
    EXPECT_EQ(root->unwritten_changes(), 2);
    EXPECT_TRUE(button("write_changes_button")->isEnabled());
    EXPECT_TRUE(status().endsWith(QStringLiteral(" \u00b7 2 unwritten changes"))) << status().toStdString();

    // "No" writes nothing.
    const QByteArray mp4_before = read_file(QDir(folder).filePath(mp4));
    ASSERT_TRUE(write_changes(false));
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].kind, QStringLiteral("question"));
    EXPECT_EQ(desktop_.boxes[0].text,
              QStringLiteral("Write titles and comments to 2 files? A backup of each is kept."));
    EXPECT_EQ(read_file(QDir(folder).filePath(mp4)), mp4_before);
    EXPECT_EQ(root->unwritten_changes(), 2);

    // Emptied so that the boxes of the real write can be counted from 0 further down.
    desktop_.boxes.clear();
    const std::optional<QString> earlier_report = root->last_csv_path();
    ASSERT_TRUE(write_changes(true));

    // The rescan shows the files as they are now: written, unmarked.
    EXPECT_EQ(cell(mp4, 1), title);
    EXPECT_EQ(cell(mp4, 2), QStringLiteral("None"));
    // The title was not edited and must survive: writing a comment must not drop the file's other
    // value.
    EXPECT_EQ(cell(mkv, 1), QStringLiteral("Old title"));
    EXPECT_EQ(cell(mkv, 2), QStringLiteral("New comment"));
    EXPECT_EQ(cell(mkv, 8), QStringLiteral("\u2705 All good"));
    EXPECT_FALSE(marked(mp4, 1) || marked(mkv, 2));
    EXPECT_EQ(tooltip(mp4, 1) + tooltip(mkv, 2), QString());
    EXPECT_EQ(root->unwritten_changes(), 0);
    EXPECT_FALSE(button("write_changes_button")->isEnabled());
    EXPECT_TRUE(commands_enabled(true));
    // Backups and temporary copies are never rows.
    EXPECT_EQ(all_rows(), 3);

    const QStringList entries = all_entries(folder);
    EXPECT_TRUE(entries.contains(mp4 + QStringLiteral(".clipvane-orig"))) << entries.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(entries.contains(mkv + QStringLiteral(".clipvane-orig")));
    // The backup holds the bytes from before the write, so it can replace the file as it stands.
    EXPECT_EQ(read_file(QDir(folder).filePath(mp4 + QStringLiteral(".clipvane-orig"))), mp4_before);
    EXPECT_EQ(entries.filter(QStringLiteral("clipvane-tmp")), QStringList());

    const std::optional<QString> report = root->last_csv_path();
    ASSERT_TRUE(report);
    // The scan after the write makes a report of its own and leaves the earlier one alone.
    EXPECT_NE(report, earlier_report);
    EXPECT_TRUE(read_file(*report).contains(title.toUtf8()));
    // The question, then one box for the writes and the new report.
    ASSERT_EQ(desktop_.boxes.size(), 2u);
    EXPECT_EQ(desktop_.boxes[1].kind, QStringLiteral("information"));
    EXPECT_EQ(desktop_.boxes[1].title, QStringLiteral("Changes Written"));
    EXPECT_EQ(desktop_.boxes[1].text,
              QStringLiteral("Wrote the changes to 2 files.\n\nCSV saved as:\n") + *report);
}

TEST_F(EditedTable, OnlyRealChangesCountAndTitleFromFileNameFillsTheSelection)
{
    const QString mkv = QStringLiteral("old_tags.mkv");
    // What the editor commits.
    const struct {
        // The cases run in order on one cell, and the edit of the one before is still there. The
        // empty text of the second therefore takes back "New title" and the cell shows the file's
        // own "Old title" again. The third types what the file already holds, which is no change.
        QString typed;
        bool edit;
        QString shown;
    } cases[] = {
        {QStringLiteral("New title"), true, QStringLiteral("New title")},
        {QString(), false, QStringLiteral("Old title")}, // empty never removes a value
        {QStringLiteral("Old title"), false, QStringLiteral("Old title")},
        {QStringLiteral("Line one\nline two"), true, QStringLiteral("Line one\nline two")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        edit(mkv, 1, c.typed);
        EXPECT_EQ(marked(mkv, 1), c.edit);
        EXPECT_EQ(cell(mkv, 1), c.shown);
        EXPECT_EQ(root->unwritten_changes(), c.edit ? 1 : 0);
        EXPECT_EQ(button("write_changes_button")->isEnabled(), c.edit);
    }
    // Takes back the last edit of the loop, so that the count of 2 at the end comes from the
    // action alone.
    edit(mkv, 1, QString());

    select_only({QStringLiteral("no_tags.mp4"), mkv});
    QAction *from_name = root->findChild<QAction *>(QStringLiteral("title_from_file_name"));
    ASSERT_TRUE(from_name);
    EXPECT_EQ(from_name->text(), QStringLiteral("Title from File Name"));
    desktop_.question_answers.push_back(true); // replace "Old title"
    from_name->trigger();
    EXPECT_EQ(cell(QStringLiteral("no_tags.mp4"), 1), QStringLiteral("no_tags"));
    EXPECT_EQ(cell(mkv, 1), QStringLiteral("old_tags"));
    // The third file was not selected, so its title stays missing; the two others get their file
    // names without the ending.
    EXPECT_EQ(cell(QStringLiteral("no_tags.mov"), 1), QStringLiteral("None"));
    EXPECT_EQ(root->unwritten_changes(), 2);
}

TEST_F(EditedTable, TitleFromFileNameSkipsTheRowsTheFilterHides)
{
    // old_tags.mkv has a title and a comment: the filter hides it.
    tree->selectAll();
    root->findChild<QAction *>(QStringLiteral("attention_filter"))->trigger();
    QStringList attention = videos_in_listing_order(folder);
    attention.removeAll(QStringLiteral("old_tags.mkv"));
    EXPECT_EQ(visible_names(), attention);
    // No answer is queued. The one selected file that has a title is hidden, so there is nothing
    // to ask about; a question would count as No and leave the titles unset.
    root->findChild<QAction *>(QStringLiteral("title_from_file_name"))->trigger();
    root->findChild<QAction *>(QStringLiteral("attention_filter"))->trigger();
    // The hidden row kept its selection.
    EXPECT_EQ(tree->selectionModel()->selectedRows().size(), 3);

    EXPECT_EQ(cell(QStringLiteral("old_tags.mkv"), 1), QStringLiteral("Old title"));
    EXPECT_FALSE(marked(QStringLiteral("old_tags.mkv"), 1));
    EXPECT_EQ(cell(QStringLiteral("no_tags.mp4"), 1), QStringLiteral("no_tags"));
    EXPECT_EQ(cell(QStringLiteral("no_tags.mov"), 1), QStringLiteral("no_tags"));
    EXPECT_EQ(root->unwritten_changes(), 2);
    EXPECT_TRUE(status().endsWith(QStringLiteral(" \u00b7 2 unwritten changes"))) << status().toStdString();
}

TEST_F(EditedTable, UnwrittenEditsAreNeverDroppedWithoutAsking)
{
    edit(QStringLiteral("no_tags.mov"), 2, QStringLiteral("A comment"));
    const QString question = QStringLiteral("Discard 1 unwritten change?");

    // A new scan: "No" keeps the edit and never opens the chooser.
    desktop_.question_answers.push_back(false);
    // Pressed without queueing a folder, because the No to the question must stop the command
    // before the chooser opens.
    ASSERT_TRUE(press("select_folder_button"));
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].text, question);
    EXPECT_EQ(desktop_.chooser_calls, 1); // the scan in SetUp
    EXPECT_EQ(root->unwritten_changes(), 1);

    // Closing: "Cancel" keeps the window open.
    desktop_.choice_answers.push_back(2);
    // close() returning false means the window refused to go. The question differs from the one
    // for a scan: it offers to write the changes, with a third answer that goes back to the
    // window.
    EXPECT_FALSE(root->close());
    EXPECT_TRUE(root && root->isVisible());
    EXPECT_EQ(desktop_.boxes.back().text, QStringLiteral("Write 1 unwritten change before closing?"));

    // "Yes" goes on with the new scan.
    desktop_.question_answers.push_back(true);
    // The queued answers are used in turn: first the yes to the discard question, then the folder
    // for the chooser.
    ASSERT_TRUE(scan(folder));
    EXPECT_EQ(desktop_.chooser_calls, 2);
    EXPECT_EQ(root->unwritten_changes(), 0);
    EXPECT_EQ(cell(QStringLiteral("no_tags.mov"), 2), QStringLiteral("None"));
}

TEST_F(EditedTable, TheQuestionsSayWhatIsToBeWrittenAndHowMuch)
{
    const QString mp4 = QStringLiteral("no_tags.mp4"), mkv = QStringLiteral("old_tags.mkv"),
                  mov = QStringLiteral("no_tags.mov");
    const struct {
        // The write question counts files and the discard question counts cells: the last case has
        // 4 edits in 3 files. The kinds are gathered over all files, so a title in one and a
        // comment in another read "titles and comments to 2 files".
        std::vector<std::pair<QString, int>> edits; // file name, column
        QString write;
        QString discard;
    } cases[] = {
        {{{mp4, 1}}, QStringLiteral("Write a title to 1 file? A backup is kept."),
         QStringLiteral("Discard 1 unwritten change?")},
        {{{mkv, 2}}, QStringLiteral("Write a comment to 1 file? A backup is kept."),
         QStringLiteral("Discard 1 unwritten change?")},
        {{{mp4, 1}, {mp4, 2}}, QStringLiteral("Write a title and a comment to 1 file? A backup is kept."),
         QStringLiteral("Discard 2 unwritten changes?")},
        {{{mp4, 1}, {mov, 1}}, QStringLiteral("Write titles to 2 files? A backup of each is kept."),
         QStringLiteral("Discard 2 unwritten changes?")},
        {{{mkv, 2}, {mov, 2}}, QStringLiteral("Write comments to 2 files? A backup of each is kept."),
         QStringLiteral("Discard 2 unwritten changes?")},
        {{{mp4, 1}, {mkv, 2}}, QStringLiteral("Write titles and comments to 2 files? A backup of each is kept."),
         QStringLiteral("Discard 2 unwritten changes?")},
        {{{mp4, 1}, {mkv, 2}, {mov, 1}, {mov, 2}},
         QStringLiteral("Write titles and comments to 3 files? A backup of each is kept."),
         QStringLiteral("Discard 4 unwritten changes?")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.write.toStdString());
        for (const auto &[name, column] : c.edits)
            edit(name, column, QStringLiteral("Edited %1").arg(column));
        desktop_.boxes.clear();
        // Both answered No: nothing is written or dropped.
        ASSERT_TRUE(write_changes(false));
        // press() and not scan(), since the unanswered question counts as No and a folder queued
        // for the chooser would be left behind for the next case.
        ASSERT_TRUE(press("select_folder_button"));
        ASSERT_EQ(desktop_.boxes.size(), 2u);
        EXPECT_EQ(desktop_.boxes[0].text, c.write);
        EXPECT_EQ(desktop_.boxes[1].text, c.discard);
        EXPECT_EQ(root->unwritten_changes(), int(c.edits.size()));
        // An empty text takes an edit back, so each case starts from an unedited table without a
        // new scan.
        for (const auto &[name, column] : c.edits)
            edit(name, column, QString());
    }
}

TEST_F(EditedTable, AQuestionOpenWhenTheWriteEndsIsClosedBeforeTheOutcomeIsShown)
{
    const QString mp4 = QStringLiteral("no_tags.mp4");
    edit(mp4, 1, QStringLiteral("Written while asked"));
    // Made before the press, so that the end of the write is recorded even if it comes while
    // close() below is still waiting for its question.
    QSignalSpy finished(root.data(), &main_window::scan_finished);
    desktop_.question_answers.push_back(true);
    ASSERT_TRUE(press("write_changes_button"));
    ASSERT_TRUE(root->scanning());

    // Closing the window while it writes asks first, and the question is
    // still open when the write and the scan after it end.
    desktop_.hold_questions = true;
    EXPECT_FALSE(root->close());
    // The signal may have come already, during the call to close(). wait() alone would then sit
    // for a second signal until it timed out, hence the look at the recorded ones first.
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(2 * a_minute));

    const QString discard = QStringLiteral("Discard 1 unwritten change?");
    // In order: the question whether to write, the discard question, its being closed, and the
    // outcome. The order shows that the outcome never appeared on top of an open question.
    ASSERT_EQ(desktop_.boxes.size(), 4u);
    EXPECT_EQ(desktop_.boxes[1].kind, QStringLiteral("question"));
    EXPECT_EQ(desktop_.boxes[1].text, discard);
    EXPECT_EQ(desktop_.boxes[2].kind, QStringLiteral("closed"));
    EXPECT_EQ(desktop_.boxes[2].text, discard);
    EXPECT_EQ(desktop_.boxes[3].title, QStringLiteral("Changes Written"));
    EXPECT_TRUE(desktop_.boxes[3].text.startsWith(QStringLiteral("Wrote the changes to 1 file.\n\nCSV saved as:\n")))
        << desktop_.boxes[3].text.toStdString();
    // Closed as No: the window stays, its edit written.
    EXPECT_TRUE(root && root->isVisible());
    EXPECT_EQ(cell(mp4, 1), QStringLiteral("Written while asked"));
    EXPECT_EQ(root->unwritten_changes(), 0);
}

TEST_F(EditedTable, OneFileIsCountedAsOne)
{
    // Replaces the window of SetUp, whose scanned rows go with it. The new one starts empty, so a
    // scan is needed before anything can be edited.
    open_window(reader_settings(), CLIPVANE_TEST_WRITER_PROGRAM);
    root->show();
    const QString one = make_folder(QStringLiteral("One"));
    const QString file = QDir(one).filePath(QStringLiteral("no_tags.mp4"));
    ASSERT_TRUE(copy_as(QStringLiteral(CLIPVANE_TEST_DATA "/write/no_tags.mp4"), file));
    QFile(file).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_TRUE(scan(one));
    EXPECT_EQ(status(), QStringLiteral("1 file \u00b7 1 needs attention"));
    desktop_.boxes.clear();

    // The test writer stops for ever on this title, until cancelled.
    edit(QStringLiteral("no_tags.mp4"), 1, QStringLiteral("[hang while writing]"));
    QSignalSpy finished(root.data(), &main_window::scan_finished);
    desktop_.question_answers.push_back(true);
    ASSERT_TRUE(press("write_changes_button"));
    QProgressDialog *dialog = progress_dialog();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isVisible(); }, a_minute));
    EXPECT_EQ(dialog->labelText(), QStringLiteral("Writing 1 of 1 file\u2026"));
    dialog->findChild<QPushButton *>()->click();
    ASSERT_TRUE(finished.wait(a_minute));
    // A cancelled write keeps the edit as unwritten, so it can be changed below and written again.
    EXPECT_EQ(status(), QStringLiteral("Cancelled \u00b7 0 files written \u00b7 1 unwritten change"));

    edit(QStringLiteral("no_tags.mp4"), 1, QStringLiteral("One title"));
    desktop_.boxes.clear();
    ASSERT_TRUE(write_changes());
    ASSERT_EQ(desktop_.boxes.size(), 2u);
    // Asserted because the optional is dereferenced in the next comparison.
    ASSERT_TRUE(root->last_csv_path());
    EXPECT_EQ(desktop_.boxes[1].text,
              QStringLiteral("Wrote the changes to 1 file.\n\nCSV saved as:\n") + *root->last_csv_path());
    EXPECT_EQ(status(), QStringLiteral("1 file \u00b7 1 needs attention")); // it has no comment yet
}

TEST_F(EditedTable, FilesThatCannotBeWrittenAreListedAndKeepTheirEdits)
{
    const QString linked = QStringLiteral("no_tags.mov");
    // A second hard link: writing would cut it off from this name.
    ASSERT_EQ(::link(QFile::encodeName(QDir(folder).filePath(linked)).constData(),
                     QFile::encodeName(work.filePath(QStringLiteral("second-name.mov"))).constData()),
              0);
    edit(linked, 1, QStringLiteral("Linked title"));
    edit(QStringLiteral("no_tags.mp4"), 1, QStringLiteral("Plain title"));
    // Taken after the edits, which touch the table and not the disk, so these are still the
    // original bytes.
    const QByteArray linked_before = read_file(QDir(folder).filePath(linked));

    ASSERT_TRUE(write_changes());
    ASSERT_EQ(desktop_.boxes.size(), 2u);
    const auto &box = desktop_.boxes[1];
    EXPECT_EQ(box.kind, QStringLiteral("warning"));
    EXPECT_EQ(box.title, QStringLiteral("Some Changes Not Written"));
    // The file that was written and the one that was not are reported in the same box, as a
    // warning, and the new report is still made for both.
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("Wrote the changes to 1 of 2 files. Not written:\n"
                                                   "no_tags.mov: it has 1 other name (a hard link); writing would separate it "
                                                   "from it\n\nCSV saved as:\n")))
        << box.text.toStdString();
    EXPECT_EQ(box.details,
              QStringLiteral("no_tags.mov: it has 1 other name (a hard link); writing would separate it from it"));

    EXPECT_EQ(read_file(QDir(folder).filePath(linked)), linked_before);
    EXPECT_EQ(cell(QStringLiteral("no_tags.mp4"), 1), QStringLiteral("Plain title"));
    EXPECT_FALSE(marked(QStringLiteral("no_tags.mp4"), 1));
    // The edit that was not written is still there, to write again.
    EXPECT_EQ(cell(linked, 1), QStringLiteral("Linked title"));
    EXPECT_TRUE(marked(linked, 1));
    EXPECT_TRUE(button("write_changes_button")->isEnabled());
}

// A file with other names (hard links) is known from the scan's listing,
// a damaged or fragmented one from its read: its row says why it cannot
// be written, and its cells refuse editing with that reason in the status
// bar, before any write is tried. Names left by a cut-short write (its
// own backups) do not count.
TEST_F(EditedTable, FilesThatCannotBeWrittenRefuseEditingAndSayWhy)
{
    // Real damaged and fragmented files, beside the healthy ones.
    for (const auto &[fixture, name] : {std::pair{"damaged.mp4", "cut_short.mp4"},
                                        std::pair{"fragmented.mp4", "fragments.mp4"},
                                        std::pair{"damaged.mkv", "header_only.mkv"}})
        ASSERT_TRUE(copy_as(QStringLiteral(CLIPVANE_TEST_DATA "/write/") + QLatin1String(fixture),
                            QDir(folder).filePath(QLatin1String(name))));
    const auto link = [](const QString &from, const QString &to) {
        return ::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
    };
    // Ends up with three names: its own, "same.mov" beside it and "elsewhere.mov" outside the
    // folder. Seen from either row in the table, that makes two other names, wherever they are.
    const QString linked = QStringLiteral("no_tags.mov");
    ASSERT_TRUE(link(QDir(folder).filePath(linked), QDir(folder).filePath(QStringLiteral("same.mov"))));
    ASSERT_TRUE(link(QDir(folder).filePath(linked), work.filePath(QStringLiteral("elsewhere.mov"))));
    const QString once = QStringLiteral("no_tags.mp4");
    ASSERT_TRUE(link(QDir(folder).filePath(once), work.filePath(QStringLiteral("other.mp4"))));
    const QString own = QStringLiteral("old_tags.mkv");
    // The link made from this takes the name of the program's own first backup. The file then has
    // two links as well, yet it must count as writable.
    const std::string own_path = QFile::encodeName(QDir(folder).filePath(own)).toStdString();
    ASSERT_TRUE(link(QDir(folder).filePath(own), QString::fromStdString(backup_path(own_path, 1))));
    // The links and copies were made after the scan in SetUp, so the table knows of them only from
    // this one.
    ASSERT_TRUE(scan(folder));

    const QString two = QStringLiteral("it has 2 other names (hard links); writing would separate it from them");
    const QString no_index =
        QStringLiteral("it has no index (no moov box), as when a recording or a copy stops before its end");
    const struct {
        QString name;
        QString reason; // empty: writable
    } cases[] = {
        {linked, two},
        {QStringLiteral("same.mov"), two},
        {once, QStringLiteral("it has 1 other name (a hard link); writing would separate it from it")},
        {own, QString()},
        {QStringLiteral("cut_short.mp4"), no_index},
        {QStringLiteral("fragments.mp4"),
         QStringLiteral("it is a fragmented MP4, as live recorders write them, and those are not written yet")},
        {QStringLiteral("header_only.mkv"),
         QStringLiteral("the media library finds no video, audio or other stream in it (it may be damaged)")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        ASSERT_TRUE(has_row(c.name));
        for (const int column : {0, 1, 2, 8})
            EXPECT_EQ(tooltip(c.name, column),
                      c.reason.isEmpty() ? QString() : QStringLiteral("This file cannot be written: ") + c.reason + u'.');
        EXPECT_EQ(bool(cell_of(c.name, 1).flags() & Qt::ItemIsEditable), c.reason.isEmpty());
        // Cleared before each attempt, so that a message found afterwards belongs to it and not to
        // the step before.
        root->statusBar()->clearMessage();
        double_click(c.name, 2);
        if (c.reason.isEmpty()) {
            EXPECT_TRUE(editor());
            QTest::keyClick(editor(), Qt::Key_Escape);
            ASSERT_TRUE(QTest::qWaitFor([this] { return !editor(); }, a_minute));
        } else {
            EXPECT_FALSE(editor());
            EXPECT_EQ(root->statusBar()->currentMessage(), c.name + QStringLiteral(" cannot be written: ") + c.reason + u'.');
            // Typing on it says the same, and stays on it (no search by
            // name that jumps to another row).
            root->statusBar()->clearMessage();
            tree->setCurrentIndex(cell_of(c.name, 1));
            // "old" is the beginning of "old_tags.mkv". The table's usual search by typing would
            // jump to that row, so the check of the current cell below shows that it did not.
            QTest::keyClicks(tree, QStringLiteral("old"));
            EXPECT_FALSE(editor());
            EXPECT_EQ(tree->currentIndex(), cell_of(c.name, 1));
            EXPECT_EQ(root->statusBar()->currentMessage(), c.name + QStringLiteral(" cannot be written: ") + c.reason + u'.');
        }
    }
    // The row itself shows what the library said, and the Notes their
    // usual text.
    EXPECT_EQ(cell(QStringLiteral("cut_short.mp4"), 7), QStringLiteral("MPEG-4"));
    EXPECT_EQ(cell(QStringLiteral("cut_short.mp4"), 3), QStringLiteral("None"));
    EXPECT_EQ(cell(QStringLiteral("cut_short.mp4"), 8), notes_text(std::nullopt, std::nullopt));
    // Nothing pasted or made from a name lands on such a row; the status
    // bar says why; the others take theirs.
    const QString cut = QStringLiteral("cut_short.mp4");
    const QString healthy = own;
    const QString cut_reason = cut + QStringLiteral(" cannot be written: ") + no_index + u'.';
    // Selects whole rows and makes the first name's title the current cell, without disturbing the
    // selection. The list must not be empty, since its first name is used.
    const auto select = [this](const QStringList &names) {
        tree->clearSelection();
        for (const QString &name : names)
            tree->selectionModel()->select(cell_of(name, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        tree->selectionModel()->setCurrentIndex(cell_of(names.front(), 1), QItemSelectionModel::NoUpdate);
    };
    const QByteArray cut_before = read_file(QDir(folder).filePath(cut));
    select({cut});
    root->statusBar()->clearMessage();
    // The system's clipboard is the source here, so the paste takes the same path as text copied
    // from another program.
    QGuiApplication::clipboard()->setText(QStringLiteral("Pasted title"));
    root->findChild<QAction *>(QStringLiteral("paste_rows"))->trigger();
    EXPECT_EQ(cell(cut, 1), QStringLiteral("None"));
    EXPECT_EQ(root->statusBar()->currentMessage(), cut_reason);
    EXPECT_EQ(root->unwritten_changes(), 0);
    EXPECT_FALSE(button("write_changes_button")->isEnabled());
    // Only the title that will be replaced is asked about.
    select({cut, QStringLiteral("fragments.mp4"), healthy});
    root->statusBar()->clearMessage();
    desktop_.boxes.clear();
    desktop_.question_answers.push_back(true);
    root->findChild<QAction *>(QStringLiteral("title_from_file_name"))->trigger();
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    // Three files are selected, but two cannot be written, so the count covers only the one whose
    // title would really be replaced.
    EXPECT_EQ(desktop_.boxes[0].text, QStringLiteral("Replace 1 existing title?"));
    EXPECT_EQ(cell(cut, 1), QStringLiteral("None"));
    EXPECT_EQ(cell(QStringLiteral("fragments.mp4"), 1), QStringLiteral("None"));
    EXPECT_EQ(cell(healthy, 1), QStringLiteral("old_tags"));
    // The first refused file is named with its reason and the rest are counted: two of the three
    // are refused, which leaves "1 more".
    EXPECT_EQ(root->statusBar()->currentMessage(),
              cut_reason + QStringLiteral(" Nor can 1 more selected file; its row's tooltip says why."));
    EXPECT_EQ(root->unwritten_changes(), 1);
    EXPECT_EQ(read_file(QDir(folder).filePath(cut)), cut_before);
}

TEST_F(EditedTable, WhyARowCannotBeWrittenGoesWhenTheUserMovesOn)
{
    const QString cut = QStringLiteral("cut_short.mp4");
    ASSERT_TRUE(copy_as(QStringLiteral(CLIPVANE_TEST_DATA "/write/damaged.mp4"), QDir(folder).filePath(cut)));
    ASSERT_TRUE(scan(folder));
    // Fixes the neighbours the arrow keys rely on: by name "cut_short.mp4" lies directly above
    // "no_tags.mov".
    tree->sortByColumn(0, Qt::AscendingOrder);
    root->activateWindow();
    tree->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tree->hasFocus(); }, a_minute));
    const QString reason = cut
        + QStringLiteral(" cannot be written: it has no index (no moov box), as when a recording or a copy stops "
                         "before its end.");
    // From the row below, up onto the refused row's Title; F2 or typing
    // says why; Down moves on, and the reason goes.
    for (const auto key : {Qt::Key_F2, Qt::Key_X}) {
        SCOPED_TRACE(key);
        // Starts each round from the row below, so that the refused row is reached by a key press
        // as a user would, and the second round does not depend on where the first one ended.
        tree->setCurrentIndex(cell_of(QStringLiteral("no_tags.mov"), title_column));
        QTest::keyClick(tree, Qt::Key_Up);
        ASSERT_EQ(tree->currentIndex(), cell_of(cut, title_column));
        QTest::keyClick(tree, key);
        EXPECT_EQ(root->statusBar()->currentMessage(), reason);
        QTest::keyClick(tree, Qt::Key_Down);
        EXPECT_EQ(root->statusBar()->currentMessage(), QString());
    }
    // Other messages stay their time.
    root->findChild<QAction *>(QStringLiteral("copy_rows"))->trigger();
    // Read back and not spelled out, because the test is about how long the message stays, not
    // what it says. Moving to another row must clear only the reason why a row is refused.
    const QString copied = root->statusBar()->currentMessage();
    EXPECT_FALSE(copied.isEmpty());
    QTest::keyClick(tree, Qt::Key_Up);
    EXPECT_EQ(root->statusBar()->currentMessage(), copied);
}

TEST_F(EditedTable, CancelRollsBackTheFileBeingWritten)
{
    // The window of SetUp is replaced by one with the test writer, and the folder is scanned again
    // to fill its table. The boxes are cleared after that, so the question about writing is box 0.
    open_window(reader_settings(), CLIPVANE_TEST_WRITER_PROGRAM);
    root->show();
    ASSERT_TRUE(scan(folder));
    desktop_.boxes.clear();
    const QString stuck = QStringLiteral("no_tags.mp4");
    const QByteArray before = read_file(QDir(folder).filePath(stuck));
    // The test writer stops for ever on this title.
    edit(stuck, 1, QStringLiteral("[hang while writing]"));
    // The label "1 of 2" and the count of 0 files written below hold only if the stuck file is the
    // first to be written, so this one must still be waiting its turn.
    edit(QStringLiteral("no_tags.mov"), 1, QStringLiteral("Never reached"));

    QSignalSpy finished(root.data(), &main_window::scan_finished);
    desktop_.question_answers.push_back(true);
    ASSERT_TRUE(press("write_changes_button"));
    QProgressDialog *dialog = progress_dialog();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isVisible(); }, a_minute));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Writing Changes"));
    EXPECT_EQ(dialog->labelText(), QStringLiteral("Writing 1 of 2 files\u2026"));
    EXPECT_FALSE(button("write_changes_button")->isEnabled());
    dialog->findChild<QPushButton *>()->click();
    ASSERT_TRUE(finished.wait(a_minute));

    EXPECT_EQ(read_file(QDir(folder).filePath(stuck)), before);
    QStringList entries = all_entries(folder);
    // The scans in SetUp and above left reports in the folder. They are taken out of the list,
    // since only traces of the write matter here.
    entries.removeIf([](const QString &name) { return name.endsWith(QLatin1String(".csv")); });
    EXPECT_EQ(entries, (QStringList{QStringLiteral("no_tags.mov"), QStringLiteral("no_tags.mp4"),
                                    QStringLiteral("old_tags.mkv")}))
        << "no backup, no temporary copy";
    EXPECT_TRUE(children_of(getpid()).empty());
    EXPECT_EQ(status(), QStringLiteral("Cancelled \u00b7 0 files written \u00b7 2 unwritten changes"));
    EXPECT_EQ(root->unwritten_changes(), 2);
    // The question asked before the write is the one box: a cancelled write shows no outcome.
    EXPECT_TRUE(desktop_.boxes.size() == 1u && desktop_.boxes[0].kind == QStringLiteral("question"));
}

namespace {

// Not a test: shows the window as the README's picture has it, after a
// scan with an edited cell, for scripts/screenshot.sh to photograph
// (it runs this on a virtual display and takes the picture meanwhile).
TEST_F(MainWindow, DISABLED_PoseForTheReadmeScreenshot)
{
    // GoogleTest passes over a test whose name begins with DISABLED_ unless it is told to run
    // those too, so this stays out of normal runs.
    const QString folder = make_folder(QStringLiteral("Harbour Festival 2026"));
    const struct {
        const char *fixture;
        QString name;
    } files[] = {
        {"varied/long.mp4", QStringLiteral("Opening speech.mp4")},
        {"varied/h264.mp4", QStringLiteral("Harbour at dawn.mp4")},
        {"varied/short.mov", QStringLiteral("Boats 01.mov")},
        {"varied/mjpeg.mov", QStringLiteral("Boats 02.mov")},
        {"varied/chapters.mkv", QStringLiteral("Concert, part 1.mkv")},
        {"varied/live.mkv", QStringLiteral("Concert, part 2.mkv")},
        {"varied/faststart.mp4", QStringLiteral("Fireworks.mp4")},
        {"varied/subtitled.mkv", QStringLiteral("Interview with the mayor.mkv")},
    };
    for (const auto &file : files)
        ASSERT_TRUE(copy_as(QStringLiteral(CLIPVANE_TEST_DATA "/") + QLatin1String(file.fixture),
                            QDir(folder).filePath(file.name)));
    const QString saved_cwd = QDir::currentPath();
    // As in the size test, the pictures are looked up in the working folder while the window is
    // being built, so the folder is switched for that step only.
    QDir::setCurrent(QStringLiteral(CLIPVANE_RESOURCES));
    open_window(reader_settings());
    QDir::setCurrent(saved_cwd);
    root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(root.data()));
    ASSERT_TRUE(scan(folder));
    tree->sortByColumn(0, Qt::AscendingOrder);
    const QModelIndexList found = tree->model()->match(tree->model()->index(0, 0), Qt::DisplayRole,
                                                       QStringLiteral("Boats 01.mov"), 1, Qt::MatchExactly);
    ASSERT_FALSE(found.isEmpty());
    // Sets an edit without writing it, so that the picture shows a marked cell and an enabled
    // write button.
    tree->model()->setData(found[0].siblingAtColumn(title_column), QStringLiteral("Boats leaving the harbour"),
                           Qt::EditRole);
    // Every column in view, Notes too.
    root->findChild<QAction *>(QStringLiteral("fit_columns"))->trigger();
    // Painted, then said so: the script takes the picture now.
    QTest::qWait(500);
    // Opening the file for writing creates it, and its mere existence is the signal; nothing is
    // written into it. Without the variable the name is empty and no file is made.
    QFile ready(qEnvironmentVariable("CLIPVANE_POSE_READY"));
    if (!ready.fileName().isEmpty())
        ready.open(QIODevice::WriteOnly);
    // Keeps handling events, so the window stays painted while the picture is taken. Without the
    // variable this is 0 seconds and the test ends straight away.
    QTest::qWait(qEnvironmentVariableIntValue("CLIPVANE_POSE_SECONDS") * 1000);
}

} // namespace
