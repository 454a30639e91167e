#pragma once

#include "media/media_scan.h"

#include <QString>

#include <optional>

class QMainWindow;

namespace clipvane {

// Application state; lives as long as the process, never saved.
// The full path of the report the last scan really wrote.
extern std::optional<QString> last_csv_path;
// The folder chosen with "Set Export Location".
extern std::optional<QString> custom_export_folder;

// How the window's scans read files.
extern scan_settings window_scan_settings;

inline const QString window_title = QStringLiteral("Vostrel's Clipvane \u2013 Video Metadata Scanner");

// Builds the main window top to bottom (menu bar, header strip, buttons,
// results table, footer) and sets the application state to absent.
// The caller shows it and runs the event loop; closing it deletes it.
QMainWindow *build_main_window();

// "Select Video Folder": choose a folder, scan it, fill the table, write
// the report and confirm it.
void choose_folder();
// "View CSV": open the last report, or warn that there is none.
void view_csv();
// "Set Export Location": choose the folder for later reports.
void choose_export_folder();

} // namespace clipvane
