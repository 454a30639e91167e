/*
 * Checks for a display, then opens the main window and runs Qt's event loop. The check comes
 * before QApplication, which would end the program itself if it found none; here one line goes to
 * standard error and the status is 2. The saved reading limits are merged into the settings before
 * the window takes them.
 */
#include "app/branding.h"
#include "app/desktop.h"
#include "app/main_window.h"
#include "base/file_system.h"
#include "base/helper_programs.h"
#include "base/system_text.h"
#include "engine/scan_settings.h"

#include <QApplication>
#include <QIcon>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char *argv[])
{
    // A file-size limit must fail a report's write with "File too large"
    // in the error box, not end the program.
    std::signal(SIGXFSZ, SIG_IGN);
    if (!clipvane::display_available(std::vector<std::string>(argv, argv + argc), [](const char *name) {
            // getenv gives null for an unset variable, which std::string cannot take, so unset and
            // empty look alike.
            const char *value = std::getenv(name);
            return std::string(value ? value : "");
        })) {
        std::fprintf(stderr, "%s\n", clipvane::no_display_message);
        return 2;
    }
    clipvane::raise_open_file_limit();
    clipvane::prefer_utf8_character_type();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Clipvane"));
    QApplication::setOrganizationName(clipvane::maker_full_name);
    QApplication::setDesktopFileName(QStringLiteral("clipvane"));
    QApplication::setWindowIcon(QIcon(clipvane::resource_path(clipvane::logo_file)));

    clipvane::scan_settings settings;
    settings.reader_program = clipvane::find_reader_program();
    // Deletes itself when closed.
    auto *root =
        new clipvane::main_window(clipvane::native_desktop(), clipvane::with_saved_reading_limits(settings));
    root->show();
    return app.exec();
}
