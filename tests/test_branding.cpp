/*
 * Checks the fixed texts, menus, header and footer of the main window, then the installed program
 * and the choice to run without a display. The window tests build a real main_window on a fake
 * desktop, which records the message boxes and browsed addresses for comparison, while clicks on
 * the banner and footer are seen through a fake opener instead. What the window prints while it is
 * built is captured, because missing images are reported there. The install test and the last
 * display test run real programs as child processes and judge them by their output and exit
 * status.
 */
#include "app/branding.h"
#include "app/desktop.h"
#include "app/main_window.h"
#include "base/sandbox_status.h"
#include "fake_desktop.h"
#include "test_support.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace clipvane;
using namespace clipvane::testing;

namespace {

// An en dash with a space on either side, as the expected about and footer lines join a name to a
// site.
const QString dash = QStringLiteral(" \u2013 ");

// Starts the window with the current directory holding only `images`
// (the test program has no resources folder beside it).
class Branding : public ::testing::Test {
protected:
    // Copies the images first, then builds the window with the working directory moved, so that
    // relative image paths lead into the temporary folder. A failed copy returns early with root
    // still null, and an ASSERT here leaves only this function. Callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE before they use root.
    void start(const QStringList &images)
    {
        for (const QString &image : images)
            ASSERT_TRUE(QFile::copy(QStringLiteral(CLIPVANE_RESOURCES "/") + image, cwd.filePath(image)));
        // The working directory belongs to the whole process, so it is put back once the window is
        // built; otherwise later tests would start in a folder that is deleted with this fixture.
        saved_cwd = QDir::currentPath();
        QDir::setCurrent(cwd.path());
        ::testing::internal::CaptureStdout();
        // The capture spans just the constructor, so out holds what was printed while the window
        // was being built and nothing from later clicks.
        root = new main_window(desktop_.services, reader_settings());
        out = QString::fromStdString(::testing::internal::GetCapturedStdout());
        QDir::setCurrent(saved_cwd);
    }

    // Runs before the fixture's members are destroyed, so the window goes while desktop_, whose
    // services it was given, still exists. A test that never calls start leaves root null, which
    // delete accepts.
    void TearDown() override { delete root; }

    QWidget *header() const { return root->findChild<QWidget *>(QStringLiteral("header")); }
    // Looks the label up by object name and gives null when there is none, so tests also use it to
    // ask whether a label exists.
    QLabel *label(const char *name) const { return root->findChild<QLabel *>(QLatin1String(name)); }

    fake_desktop desktop_;
    QTemporaryDir cwd;
    QString saved_cwd;
    main_window *root = nullptr;
    QString out;
};

TEST_F(Branding, WebSitesAndTexts)
{
    const auto &sites = web_sites();
    for (const web_site &site : sites) {
        // The address must be the lower-cased label behind the scheme: a label "Ab.Cd" needs an
        // address ending in "//ab.cd". A label changed without its address fails here.
        EXPECT_EQ(site.address, QStringLiteral("https://") + site.label.toLower());
        EXPECT_NE(site.label, site.label.toLower()) << "labels are in mixed case";
    }
    // Pointers are compared, not contents: both functions must return references into the table
    // itself, and the entries must keep positions 1 and 2. Reordering the table breaks this.
    EXPECT_EQ(&product_site(), &sites[1]);
    EXPECT_EQ(&maker_site(), &sites[2]);

    // The text is compared as a whole, so a change to its wording, numbering or line breaks has to
    // be made here too.
    EXPECT_EQ(help_text(),
              QStringLiteral("1. Click 'Select Video Folder' to choose a folder of MP4/MOV/MKV files.\n"
                             "2. The app will scan and display metadata.\n"
                             "3. A CSV will be saved into the folder (or your selected export folder).\n"
                             "4. Click 'View CSV' to open it in your default viewer.\n"
                             "5. A long scan shows its progress; click 'Cancel' to stop it (no CSV is saved).\n"
                             "6. Files that could not be read are listed when the scan ends; they are not in the CSV.\n"
                             "7. Click a column heading to sort by that column; click it again to reverse the order.\n"
                             "8. Choose View > 'Only Files Needing Attention' to hide the files that are all good.\n"
                             "9. Double-click a Title or Comment cell (or press F2) to edit it; edited cells are marked until written.\n"
                             "10. Right-click selected rows and choose 'Title from File Name' to use each file's name as its title.\n"
                             "11. Click 'Write Changes' to write the edits into the files; each original is kept beside it as a backup (\"name.clipvane-orig\"), then the folder is scanned again.\n"
                             "12. Choose Settings > 'Reading Limits…' to set how much processor time one file may take before it is skipped.\n"
                             "13. Choose Settings > 'Include Subfolders' to read the folders beneath the chosen one too; each row then names its file by its path in the folder (\"Day 1/Cam A/take1.mov\")."));
    const QStringList about = about_text(QStringLiteral("Landlock ABI 7: files; seccomp: on")).split(QLatin1Char('\n'));
    // Stops the test on a wrong line count, since the indexing below goes up to about[12].
    ASSERT_EQ(about.size(), 13);
    EXPECT_EQ(about[0], QStringLiteral("Vostrel's Clipvane \u2013 Video Metadata Scanner"));
    // The project's one version, as clipvane-scan --version prints it,
    // and the sandbox under it.
    EXPECT_EQ(about[1], QStringLiteral("Version " CLIPVANE_VERSION));
    EXPECT_EQ(about[2], QStringLiteral("sandbox: Landlock ABI 7: files; seccomp: on"));
    const process_result version = run_program(QStringLiteral(CLIPVANE_SCAN_PROGRAM), {QStringLiteral("--version")});
    // mid(8) drops the eight characters of "Version ", so "Version 1.2" leaves "1.2" and the
    // output must begin "clipvane-scan 1.2", a newline and "sandbox: ". What follows that is left
    // open.
    EXPECT_TRUE(QString::fromUtf8(version.out).startsWith(QStringLiteral("clipvane-scan ") + about[1].mid(8) + QStringLiteral("\nsandbox: ")))
        << version.out.toStdString();
    EXPECT_EQ(about[4], QStringLiteral("Created by ") + author_name);
    EXPECT_EQ(about[5], maker_site().label + dash + maker_full_name);
    EXPECT_EQ(about[7], QStringLiteral("System Requirements:"));
#ifdef Q_OS_MACOS
    EXPECT_EQ(about[8], QStringLiteral("\u2022 macOS 10.14 Mojave or later"));
    EXPECT_EQ(about[9], QStringLiteral("\u2022 Everything it needs is built in (no install required)"));
#else
    EXPECT_EQ(about[8], QStringLiteral("\u2022 Linux with a graphical desktop (X11 or Wayland)"));
    EXPECT_EQ(about[9], QStringLiteral("\u2022 Qt 6 and the MediaInfo library (installed with the program)"));
#endif
    EXPECT_EQ(about[10], QStringLiteral("\u2022 Internet connection optional (only for web links)"));
    EXPECT_EQ(about[12], QStringLiteral("Visit: ") + maker_site().address);
    // The blank lines between the blocks; with these three, all 13 lines of the text have been
    // checked.
    for (int empty : {3, 6, 11})
        EXPECT_TRUE(about[empty].isEmpty());
    EXPECT_EQ(footer_text(), QStringLiteral("Created by ") + author_name + dash + maker_site().label);
}

TEST_F(Branding, MenusInOrderReachTheBoxesAndTheBrowser)
{
    ASSERT_NO_FATAL_FAILURE(start({}));
    const QList<QAction *> cascades = root->menuBar()->actions();
    // Help first and Vostrel Brands last; the window's own menus between.
    ASSERT_EQ(cascades.size(), 6);
    EXPECT_EQ(cascades[0]->text(), QStringLiteral("Help"));
    EXPECT_EQ(cascades[1]->text(), QStringLiteral("File"));
    EXPECT_EQ(cascades[2]->text(), QStringLiteral("Edit"));
    EXPECT_EQ(cascades[3]->text(), QStringLiteral("View"));
    EXPECT_EQ(cascades[4]->text(), QStringLiteral("Settings"));
    EXPECT_EQ(cascades[5]->text(), QStringLiteral("Vostrel Brands"));

    const QList<QAction *> help = cascades[0]->menu()->actions();
    ASSERT_EQ(help.size(), 2);
    EXPECT_EQ(help[0]->text(), QStringLiteral("How to Use"));
    EXPECT_EQ(help[1]->text(), QStringLiteral("About"));
    // The boxes are recorded in the order the actions are triggered, so index 0 is the help box
    // and index 1 the about box.
    help[0]->trigger();
    help[1]->trigger();
    ASSERT_EQ(desktop_.boxes.size(), 2u);
    EXPECT_EQ(desktop_.boxes[0].kind, QStringLiteral("information"));
    EXPECT_EQ(desktop_.boxes[0].title, QStringLiteral("Help \u2013 How to Use"));
    EXPECT_EQ(desktop_.boxes[0].text, help_text());
    EXPECT_EQ(desktop_.boxes[1].title, QStringLiteral("About Vostrel's Clipvane"));
    // It says what the reader says of its sandbox.
    EXPECT_EQ(desktop_.boxes[1].text,
              about_text(QString::fromStdString(sandbox::summary(CLIPVANE_READER_PROGRAM))));
    // The comparison above would also hold if both sides said "unknown", so this makes sure that a
    // real state was reported.
    EXPECT_FALSE(desktop_.boxes[1].text.contains(QStringLiteral("\nsandbox: unknown")))
        << desktop_.boxes[1].text.toStdString();

    const QList<QAction *> view = cascades[3]->menu()->actions();
    ASSERT_EQ(view.size(), 2);
    EXPECT_EQ(view[0]->text(), QStringLiteral("Only Files Needing Attention"));
    EXPECT_TRUE(view[0]->isCheckable());
    EXPECT_FALSE(view[0]->isChecked());
    EXPECT_EQ(view[1]->text(), QStringLiteral("Fit Columns"));

    const QList<QAction *> settings = cascades[4]->menu()->actions();
    // The separator is an action too and counts among the six, which puts the last entry at index
    // 5.
    ASSERT_EQ(settings.size(), 6);
    EXPECT_EQ(settings[0]->text(), QStringLiteral("Reading Limits\u2026"));
    EXPECT_EQ(settings[1]->text(), QStringLiteral("Include Subfolders"));
    EXPECT_TRUE(settings[1]->isCheckable());
    EXPECT_EQ(settings[2]->text(), QStringLiteral("Remember Reads"));
    EXPECT_TRUE(settings[2]->isCheckable() && settings[2]->isChecked());
    EXPECT_EQ(settings[3]->text(), QStringLiteral("Clear Remembered Reads"));
    EXPECT_TRUE(settings[4]->isSeparator());
    EXPECT_EQ(settings[5]->text(), QStringLiteral("Use Scanned Folder for Reports"));
    EXPECT_FALSE(settings[5]->isEnabled()); // no export folder yet

    const QList<QAction *> sites = cascades[5]->menu()->actions();
    ASSERT_EQ(sites.size(), 7);
    std::vector<QString> expected;
    // Triggers the entries in menu order and collects the addresses beside them; the single
    // comparison afterwards then catches a wrong address, a missing or doubled call and a changed
    // order.
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(sites[int(i)]->text(), web_sites()[i].label);
        sites[int(i)]->trigger();
        expected.push_back(web_sites()[i].address);
    }
    EXPECT_EQ(desktop_.browsed, expected);
    for (QAction *cascade : cascades)
        EXPECT_FALSE(cascade->menu()->isTearOffEnabled());
}

TEST_F(Branding, HeaderAndFooter)
{
    ASSERT_NO_FATAL_FAILURE(start({banner_file, logo_file}));
    // With both images found, building the window prints nothing.
    EXPECT_EQ(out, QString());
    ASSERT_TRUE(label("banner"));
    ASSERT_TRUE(label("logo"));
    EXPECT_EQ(label("banner")->pixmap().size(), QSize(720, 80));
    EXPECT_EQ(label("logo")->pixmap().size(), QSize(80, 80));
    EXPECT_EQ(header()->height(), 100);
    EXPECT_EQ(header()->palette().color(QPalette::Window), QColor(QStringLiteral("#f0f0f0")));
    // The cursor tells the user what can be clicked: a hand over the banner, a plain arrow over
    // the logo. The clicks below check the same split.
    EXPECT_EQ(label("banner")->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(label("logo")->cursor().shape(), Qt::ArrowCursor);

    QLabel *footer = label("footer");
    ASSERT_TRUE(footer);
    EXPECT_EQ(footer->text(), footer_text());
    EXPECT_EQ(footer->font().family(), QStringLiteral("Arial"));
    EXPECT_EQ(footer->font().pointSize(), 10);
    EXPECT_EQ(footer->palette().color(QPalette::WindowText), QColor(QStringLiteral("gray")));
    EXPECT_EQ(footer->cursor().shape(), Qt::PointingHandCursor);

    // Has to exist before the first click, as it stands in for the program that the banner and
    // footer start to open an address.
    fake_opener_on_path opener;
    // The first two clicks must open nothing: the logo is no link, and the banner ignores the
    // right button. A run started by either would not fit the expected list of two.
    QTest::mouseClick(label("logo"), Qt::LeftButton);
    QTest::mouseClick(label("banner"), Qt::RightButton);
    QTest::mouseClick(label("banner"), Qt::LeftButton);
    // One at a time: detached runs may otherwise log out of order.
    ASSERT_EQ(opener.wait_for_runs(1).size(), 1u);
    QTest::mouseClick(footer, Qt::LeftButton);
    // One inner list per run, holding that run's arguments: the banner opens the product site, the
    // footer the maker's.
    const std::vector<QStringList> expected = {{product_site().address}, {maker_site().address}};
    EXPECT_EQ(opener.wait_for_runs(2), expected);
    // Unlike the site menu, these clicks do not go through the desktop services.
    EXPECT_TRUE(desktop_.browsed.empty());
}

TEST_F(Branding, AMissingBannerIsOneLineAndTheLogoStays)
{
    ASSERT_NO_FATAL_FAILURE(start({logo_file}));
    EXPECT_TRUE(out.startsWith(QStringLiteral("Banner error: ")));
    EXPECT_TRUE(out.contains(banner_file));
    // One newline means one message, so the logo that was found added no error of its own.
    EXPECT_EQ(out.count(QLatin1Char('\n')), 1);
    // A missing image leaves no label at all, not an empty one.
    EXPECT_FALSE(label("banner"));
    EXPECT_TRUE(label("logo"));
}

TEST_F(Branding, BothImagesMissingLeaveAnEmptyGreyBand)
{
    ASSERT_NO_FATAL_FAILURE(start({}));
    // The piece after the final newline is empty and is skipped, so two messages count as 2 and
    // not 3.
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Banner error: ")));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Logo error: ")));
    EXPECT_EQ(header()->findChildren<QLabel *>().size(), 0);
    // The band keeps a height without any labels in it: 110 here against 100 with both images.
    EXPECT_EQ(header()->height(), 110);
}

// The installed program finds its images from any working directory.
TEST(Install, TheInstalledProgramFindsItsResources)
{
    QTemporaryDir prefix;
    // Installs the finished build tree into a temporary prefix, which overrides the configured one
    // and is removed with its contents when the test ends.
    const process_result install = run_program(
        QStringLiteral(CLIPVANE_CMAKE),
        {QStringLiteral("--install"), QStringLiteral(CLIPVANE_BUILD_DIR), QStringLiteral("--prefix"), prefix.path()});
    ASSERT_EQ(install.exit_code, 0) << install.err.toStdString();
    for (const char *file : {"share/applications/clipvane.desktop",
                             "share/icons/hicolor/512x512/apps/clipvane.png",
                             "share/clipvane/Clipvane-Banner.png"})
        EXPECT_TRUE(QFile::exists(prefix.filePath(QLatin1String(file)))) << file;

    const QString program = prefix.filePath(QStringLiteral("bin/clipvane"));
    // Without the banner the program says so: it got as far as loading it.
    ASSERT_TRUE(QFile::rename(prefix.filePath(QStringLiteral("share/clipvane/Clipvane-Banner.png")),
                              prefix.filePath(QStringLiteral("banner.png"))));
    EXPECT_TRUE(window_startup_output(program, QStringLiteral("Banner error"))
                    .startsWith(QStringLiteral("Banner error: ")));
    ASSERT_TRUE(QFile::rename(prefix.filePath(QStringLiteral("banner.png")),
                              prefix.filePath(QStringLiteral("share/clipvane/Clipvane-Banner.png"))));
    // Silence proves something only because the run above showed that this same program does
    // report a missing banner. The word "error" occurs in both the banner and the logo message.
    EXPECT_EQ(window_startup_output(program, QStringLiteral("error")), QString());
}

TEST(Display, IsFoundOrNotByThePlatformQtWillUse)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // The rows fix the rules: xcb needs DISPLAY, wayland needs WAYLAND_DISPLAY, offscreen needs
    // neither, and an empty value counts as unset. Options after a colon do not matter, so
    // "xcb:nograb" with DISPLAY ":1" passes. In a list such as "wayland;xcb" one usable entry is
    // enough. A -platform argument wins over QT_QPA_PLATFORM, in both directions.
    const struct {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        bool available;
    } cases[] = {
        {{"clipvane"}, {}, false},
        {{"clipvane"}, {{"DISPLAY", ":0"}}, true},
        {{"clipvane"}, {{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {{"clipvane"}, {{"DISPLAY", ""}}, false},
        {{"clipvane"}, {{"QT_QPA_PLATFORM", "offscreen"}}, true},
        {{"clipvane"}, {{"QT_QPA_PLATFORM", "xcb"}}, false},
        {{"clipvane"}, {{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "wayland-0"}}, false},
        {{"clipvane"}, {{"QT_QPA_PLATFORM", "xcb:nograb"}, {"DISPLAY", ":1"}}, true},
        {{"clipvane"}, {{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":0"}}, false},
        {{"clipvane"}, {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":0"}}, true},
        {{"clipvane"}, {{"QT_QPA_PLATFORM", "wayland-egl"}, {"WAYLAND_DISPLAY", "w"}}, true},
        {{"clipvane", "-platform", "offscreen"}, {{"QT_QPA_PLATFORM", "xcb"}}, true},
        {{"clipvane", "-platform", "xcb"}, {{"QT_QPA_PLATFORM", "offscreen"}}, false},
        {{"clipvane", "-platform"}, {}, false},
    };
    for (const auto &c : cases) {
        // Spells the case out, for example "clipvane QT_QPA_PLATFORM=xcb ", so that a failure in
        // the loop shows which row it came from.
        std::string shown;
        for (const std::string &argument : c.arguments)
            shown += argument + ' ';
        for (const auto &[name, value] : c.environment)
            shown += name + '=' + value + ' ';
        EXPECT_EQ(display_available(c.arguments,
                                    [&c](const char *name) {
                                        // The environment is passed in as a lookup, so the real
                                        // one stays untouched. An absent name gives an empty
                                        // string, which makes unset and empty the same to the
                                        // function under test.
                                        const auto found = c.environment.find(name);
                                        return found == c.environment.end() ? std::string() : found->second;
                                    }),
                  c.available)
            << shown;
    }
#else
    GTEST_SKIP() << "the window always has a display here";
#endif
}

TEST(Display, WithoutOneTheWindowSaysSoAndEndsWithStatusTwo)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // The empty entry stands for QT_QPA_PLATFORM left unset, the other for a platform asked for by
    // name that has no display to use.
    for (const char *platform : {"", "xcb"}) {
        SCOPED_TRACE(platform);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Taken out of a copy of the test's own environment, so the result does not depend on the
        // session the tests run in.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QLatin1String(name));
        if (*platform)
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QLatin1String(platform));
        QProcess window;
        window.setProcessEnvironment(environment);
        window.start(QStringLiteral(CLIPVANE_GUI_PROGRAM), {});
        ASSERT_TRUE(window.waitForFinished(60000));
        // An exit code means something only after a normal exit. Qt aborts the process when it
        // cannot start a platform, so this also shows that the program ended by itself before
        // that.
        EXPECT_EQ(window.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(window.exitCode(), 2);
        // The whole of standard error is compared, so an extra line from Qt would fail the test as
        // well.
        EXPECT_EQ(window.readAllStandardError(), QByteArray(no_display_message) + '\n');
    }
#else
    GTEST_SKIP() << "the window always has a display here";
#endif
}

} // namespace
