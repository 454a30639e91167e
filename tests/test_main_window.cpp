#include "app/desktop.h"
#include "app/main_window.h"
#include "fake_desktop.h"
#include "report/csv_report.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <gtest/gtest.h>

using namespace clipvane;
using namespace clipvane::testing;

namespace {

const QString no_csv_text = QStringLiteral("No metadata file available yet. Please run a scan first.");

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        window_scan_settings = reader_settings();
        root = build_main_window();
        tree = root->findChild<QTreeWidget *>(QStringLiteral("tree"));
        ASSERT_TRUE(tree);
        videos = copy_fixture_folder(work.path(), QStringLiteral("Clips"));
    }

    void TearDown() override { delete root; }

    void press(const char *button)
    {
        auto *b = root->findChild<QPushButton *>(QLatin1String(button));
        ASSERT_TRUE(b) << button;
        b->click();
    }

    void scan(const std::optional<QString> &folder)
    {
        desktop_.chooser_answers.push_back(folder);
        press("select_folder_button");
    }

    void set_export(const std::optional<QString> &folder)
    {
        desktop_.chooser_answers.push_back(folder);
        press("export_location_button");
    }

    QStringList row(int index) const
    {
        QStringList cells;
        const QTreeWidgetItem *item = tree->topLevelItem(index);
        for (int c = 0; c < tree->columnCount(); ++c)
            cells << item->text(c);
        return cells;
    }

    QStringList first_column() const
    {
        QStringList names;
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            names << tree->topLevelItem(i)->text(0);
        return names;
    }

    QString make_folder(const QString &name, const QStringList &fixtures = {})
    {
        return clipvane::testing::make_folder(work.path(), name, fixtures);
    }

    fake_desktop desktop_;
    QTemporaryDir work;
    QString videos;
    QMainWindow *root = nullptr;
    QTreeWidget *tree = nullptr;
};

TEST_F(MainWindow, StartsEmptyWithItsTitleSizeButtonsAndColumns)
{
    EXPECT_EQ(root->windowTitle(), QStringLiteral("Vostrel's Clipvane \u2013 Video Metadata Scanner"));
    EXPECT_EQ(root->size(), QSize(1100, 650));
    EXPECT_FALSE(last_csv_path);
    EXPECT_FALSE(custom_export_folder);

    QStringList labels;
    for (const char *name : {"select_folder_button", "view_csv_button", "export_location_button"}) {
        auto *button = root->findChild<QPushButton *>(QLatin1String(name));
        ASSERT_TRUE(button);
        labels << button->text();
        EXPECT_EQ(button->font().family(), QStringLiteral("Arial"));
        EXPECT_EQ(button->font().pointSize(), 12);
    }
    EXPECT_EQ(labels, (QStringList{QStringLiteral("Select Video Folder"), QStringLiteral("View CSV"),
                                   QStringLiteral("Set Export Location")}));

    QStringList headings;
    QList<int> widths;
    for (int c = 0; c < tree->columnCount(); ++c) {
        headings << tree->headerItem()->text(c);
        widths << tree->columnWidth(c);
    }
    EXPECT_EQ(headings, QStringList(columns.cbegin(), columns.cend()));
    EXPECT_EQ(widths, (QList<int>{200, 130, 130, 130, 130, 130, 130, 130, 200}));
    EXPECT_FALSE(tree->rootIsDecorated());
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    // Wider than the window: the last columns stay reachable by scrolling.
    EXPECT_EQ(tree->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
}

TEST_F(MainWindow, ScanFillsTheTableWritesTheReportAndConfirms)
{
    ::testing::internal::CaptureStderr();
    scan(videos);
    ::testing::internal::GetCapturedStderr();

    const metadata_list expected = scan_folder(bytes(videos), reader_settings()).records;
    ASSERT_EQ(tree->topLevelItemCount(), int(expected.size()));
    QStringList expected_names;
    for (const metadata_record &r : expected)
        expected_names << r.filename;
    EXPECT_EQ(first_column(), expected_names);

    const int no_meta = int(expected_names.indexOf(QStringLiteral("no_metadata.mp4")));
    EXPECT_EQ(row(no_meta),
              (QStringList{QStringLiteral("no_metadata.mp4"), QStringLiteral("None"), QStringLiteral("None"),
                           QStringLiteral("1000"), QStringLiteral("00:00:01"), QStringLiteral("910"),
                           QStringLiteral("0.00 GB"), QStringLiteral("MPEG-4"),
                           QStringLiteral("\u2757 Missing Title; \u26A0\uFE0F Missing Comment")}));
    const int junk = int(expected_names.indexOf(QStringLiteral("._A.MKV")));
    EXPECT_EQ(row(junk)[3], QStringLiteral("None"));
    EXPECT_EQ(row(junk)[4], QString());
    const int complete = int(expected_names.indexOf(QStringLiteral("complete.mp4")));
    EXPECT_EQ(row(complete)[1], QStringLiteral("Harbour at dawn, take 2"));
    EXPECT_EQ(row(complete)[2], QStringLiteral("Shot on \"Lens B\""));

    ASSERT_TRUE(last_csv_path);
    EXPECT_TRUE(QFileInfo(*last_csv_path).fileName().startsWith(QStringLiteral("Clips_metadata_")));
    EXPECT_EQ(QFileInfo(*last_csv_path).absolutePath(), videos);
    EXPECT_EQ(read_file(*last_csv_path), csv_bytes(expected));
    ASSERT_EQ(desktop_.boxes.size(), 1u);
    EXPECT_EQ(desktop_.boxes[0].kind, QStringLiteral("information"));
    EXPECT_EQ(desktop_.boxes[0].title, QStringLiteral("Export Complete"));
    EXPECT_EQ(desktop_.boxes[0].text, QStringLiteral("CSV saved as:\n") + *last_csv_path);
}

TEST_F(MainWindow, CancelledChooserChangesNothing)
{
    scan(std::nullopt);
    EXPECT_EQ(desktop_.chooser_calls, 1);
    EXPECT_TRUE(desktop_.boxes.empty());
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    EXPECT_FALSE(last_csv_path);
}

TEST_F(MainWindow, ScansWithoutVideosKeepTheEarlierRowsAndReport)
{
    const QString first = make_folder(QStringLiteral("first"), {QStringLiteral("A.MKV"), QStringLiteral("b.Mp4")});
    scan(first);
    const QStringList rows_before = first_column();
    const std::optional<QString> report = last_csv_path;

    scan(make_folder(QStringLiteral("empty")));
    scan(make_folder(QStringLiteral("others"), {QStringLiteral("c.avi"), QStringLiteral("d.m4v")}));

    ASSERT_EQ(desktop_.boxes.size(), 3u);
    for (int i : {1, 2}) {
        EXPECT_EQ(desktop_.boxes[std::size_t(i)].title, QStringLiteral("Scan Complete"));
        EXPECT_EQ(desktop_.boxes[std::size_t(i)].text, QStringLiteral("No video files found."));
    }
    EXPECT_EQ(first_column(), rows_before);
    EXPECT_EQ(last_csv_path, report);
    EXPECT_TRUE(reports_in(make_folder(QStringLiteral("empty"))).isEmpty());
}

TEST_F(MainWindow, ASecondScanReplacesEveryRow)
{
    scan(make_folder(QStringLiteral("first"), {QStringLiteral("A.MKV"), QStringLiteral("b.Mp4")}));
    scan(make_folder(QStringLiteral("second"), {QStringLiteral("clip.MOV")}));
    EXPECT_EQ(first_column(), QStringList{QStringLiteral("clip.MOV")});
}

TEST_F(MainWindow, AFailedReportWriteShowsTheNewRowsAndOneErrorBox)
{
    const QString gone = make_folder(QStringLiteral("reports"));
    set_export(gone);
    QDir(gone).removeRecursively();
    const QString folder = make_folder(QStringLiteral("few"), {QStringLiteral("A.MKV")});

    ::testing::internal::CaptureStderr();
    scan(folder);
    const QString err = QString::fromStdString(::testing::internal::GetCapturedStderr());

    EXPECT_EQ(first_column(), QStringList{QStringLiteral("A.MKV")});
    EXPECT_FALSE(last_csv_path); // known only once a report is written
    EXPECT_TRUE(reports_in(folder).isEmpty());
    ASSERT_EQ(desktop_.boxes.size(), 2u); // "Export Folder Set", then the error
    EXPECT_EQ(desktop_.boxes[1].kind, QStringLiteral("error"));
    const QString report = gone + QStringLiteral("/few_metadata_");
    EXPECT_TRUE(desktop_.boxes[1].text.contains(report)) << desktop_.boxes[1].text.toStdString();
    EXPECT_TRUE(desktop_.boxes[1].text.contains(QStringLiteral(": No such file or directory")))
        << desktop_.boxes[1].text.toStdString();
    EXPECT_TRUE(err.contains(report)) << err.toStdString();
    EXPECT_EQ(err.count(QLatin1Char('\n')), 1);

    press("view_csv_button");
    EXPECT_EQ(desktop_.boxes.back().kind, QStringLiteral("warning"));
    EXPECT_EQ(desktop_.boxes.back().text, no_csv_text);
}

TEST_F(MainWindow, ATakenReportNameGivesTheNextFreeOne)
{
    // Links planted under the coming reports' names: the report goes
    // beside them, and the window names the report it really wrote.
    QTemporaryDir home;
    const QString victim = home.filePath(QStringLiteral("notes.txt"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("mine\n");
    }
    const QString clips = make_folder(QStringLiteral("clips"), {QStringLiteral("A.MKV")});
    plant_report_links(clips, QStringLiteral("clips"), victim);
    scan(clips);

    ASSERT_TRUE(last_csv_path);
    EXPECT_TRUE(last_csv_path->startsWith(clips + QStringLiteral("/clips_metadata_")));
    EXPECT_TRUE(last_csv_path->endsWith(QStringLiteral("-2.csv"))) << last_csv_path->toStdString();
    EXPECT_FALSE(QFileInfo(*last_csv_path).isSymLink());
    EXPECT_TRUE(read_file(*last_csv_path).contains("\nA.MKV,"));
    EXPECT_EQ(desktop_.boxes.back().text, QStringLiteral("CSV saved as:\n") + *last_csv_path);
    EXPECT_EQ(read_file(victim), QByteArray("mine\n"));
}

TEST_F(MainWindow, AFolderThatCannotBeListedLeavesTheWindowAsItWas)
{
    scan(make_folder(QStringLiteral("first"), {QStringLiteral("A.MKV")}));
    const std::optional<QString> report = last_csv_path;
    ::testing::internal::CaptureStderr();
    scan(QDir(work.path()).filePath(QStringLiteral("missing")));
    const QString err = QString::fromStdString(::testing::internal::GetCapturedStderr());

    EXPECT_EQ(first_column(), QStringList{QStringLiteral("A.MKV")});
    EXPECT_EQ(last_csv_path, report);
    EXPECT_EQ(desktop_.boxes.back().kind, QStringLiteral("error"));
    EXPECT_TRUE(desktop_.boxes.back().text.contains(QStringLiteral("missing")));
    EXPECT_TRUE(err.contains(QStringLiteral("Cannot list folder")));
}

// Export location and "View CSV".

TEST_F(MainWindow, ViewCsvWarnsWhileThereIsNoReport)
{
    press("view_csv_button");
    scan(make_folder(QStringLiteral("empty")));
    press("view_csv_button");
    ASSERT_EQ(desktop_.boxes.size(), 3u);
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
    scan(clips);
    const QString in_folder = *last_csv_path;
    press("view_csv_button");

    const QString exports = make_folder(QStringLiteral("exports"));
    set_export(exports);
    EXPECT_EQ(desktop_.boxes.back().title, QStringLiteral("Export Folder Set"));
    EXPECT_EQ(desktop_.boxes.back().text, QStringLiteral("CSV files will now be saved to:\n") + exports);
    EXPECT_EQ(last_csv_path, in_folder); // a new choice moves no report
    press("view_csv_button");

    scan(clips);
    const QString in_export = *last_csv_path;
    EXPECT_TRUE(in_export.startsWith(exports + QLatin1Char('/')));
    EXPECT_EQ(desktop_.boxes.back().text, QStringLiteral("CSV saved as:\n") + in_export);
    press("view_csv_button");

    const std::vector<QStringList> expected = {{in_folder}, {in_folder}, {in_export}};
    EXPECT_EQ(opener.runs(), expected);
}

TEST_F(MainWindow, CancellingTheExportChooserKeepsTheEarlierChoice)
{
    const QString exports = make_folder(QStringLiteral("exports"));
    set_export(exports);
    const std::size_t boxes = desktop_.boxes.size();
    set_export(std::nullopt);
    EXPECT_EQ(desktop_.boxes.size(), boxes);
    EXPECT_EQ(custom_export_folder, exports);

    scan(make_folder(QStringLiteral("clips"), {QStringLiteral("A.MKV")}));
    EXPECT_EQ(reports_in(exports).size(), 1);
}

TEST_F(MainWindow, ViewCsvWarnsWhenTheReportWasDeleted)
{
    fake_opener_on_path opener;
    scan(make_folder(QStringLiteral("clips"), {QStringLiteral("A.MKV")}));
    ASSERT_TRUE(QFile::remove(*last_csv_path));
    press("view_csv_button");
    EXPECT_EQ(desktop_.boxes.back().text, no_csv_text);
    EXPECT_TRUE(opener.runs().empty());
}

TEST_F(MainWindow, AnOpenerThatCannotStartIsReportedOnce)
{
    scan(make_folder(QStringLiteral("clips"), {QStringLiteral("A.MKV")}));
    const QByteArray saved = qgetenv("PATH");
    QTemporaryDir nothing_here;
    qputenv("PATH", QFile::encodeName(nothing_here.path()));
    ::testing::internal::CaptureStderr();
    press("view_csv_button");
    const QString err = QString::fromStdString(::testing::internal::GetCapturedStderr());
    qputenv("PATH", saved);

    EXPECT_EQ(desktop_.boxes.back().kind, QStringLiteral("error"));
    EXPECT_TRUE(desktop_.boxes.back().text.contains(desktop_opener_program()));
    EXPECT_TRUE(err.contains(desktop_opener_program()));
}

TEST(DesktopOpener, HandsThePathOverAsOneUnchangedArgumentWithoutAShell)
{
    fake_opener_on_path opener;
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("ran"));
    const QStringList targets = {
        QStringLiteral("/tmp/with space/r\u00e9port \u2615.csv"),
        QStringLiteral("/tmp/it's \"quoted\"; echo hi > ") + marker + QStringLiteral(".csv"),
        QStringLiteral("/tmp/$(touch ") + marker + QStringLiteral(")`touch ") + marker + QStringLiteral("`.csv"),
        QStringLiteral("--help"),
        QStringLiteral("-x; rm -rf ") + marker,
    };
    for (const QString &target : targets)
        run_desktop_opener(target);

    std::vector<QStringList> expected;
    for (const QString &target : targets)
        expected.push_back({target});
    EXPECT_EQ(opener.runs(), expected);
    EXPECT_FALSE(QFileInfo::exists(marker));
    EXPECT_FALSE(QFileInfo::exists(marker + QStringLiteral(".csv")));
}

} // namespace
