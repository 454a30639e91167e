// Test runner for tests that need a QApplication: the real widgets on
// Qt's offscreen platform unless another one is asked for.
#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char *argv[])
{
    // The offscreen platform's own screen (800 by 800) is smaller than
    // the window: the tests see it on a desktop's 1920 by 1080.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty() || platform == "offscreen")
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" CLIPVANE_TEST_DATA "/offscreen_screen.json");
    QApplication app(argc, argv);
    // Settings the window saves go to a folder of the run's own, never
    // to the user's.
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
