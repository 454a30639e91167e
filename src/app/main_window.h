#pragma once

#include "app/desktop.h"
#include "media/media_scan.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <memory>
#include <optional>

class QAction;
class QCloseEvent;
class QLabel;
class QProgressDialog;
class QPushButton;
class QThread;
class QTreeWidget;

namespace clipvane {

struct scan_job;

// The program's window: menus, header strip, the three command buttons,
// the results table, footer and status bar. It holds the program's state,
// which lives as long as the window and is never saved. Closing it
// deletes it; closing it during a scan cancels the scan first.
class main_window : public QMainWindow {
    Q_OBJECT

public:
    // `desktop`: the dialogs, boxes, opener and browser the window uses.
    // `settings`: how its scans read files (reader program, jobs, budget).
    main_window(desktop_services desktop, scan_settings settings);
    ~main_window() override;

    // "Select Video Folder": choose a folder and scan it on a thread of
    // its own with a progress dialog; when the scan ends, the table shows
    // the rows, the report is written and a box confirms it, then
    // scan_finished is emitted.
    void choose_folder();
    // "View CSV": open the last report, or warn that there is none.
    void view_csv();
    // "Set Export Location": choose the folder for later reports.
    void choose_export_folder();

    // True from the start of a scan until its outcome is shown.
    bool scanning() const;
    // Full path of the last report written; absent before the first.
    const std::optional<QString> &last_csv_path() const;
    // The folder chosen with "Set Export Location"; absent until then.
    const std::optional<QString> &custom_export_folder() const;

signals:
    // A scan ended (finished, failed or cancelled) and the window shows
    // its outcome.
    void scan_finished();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QWidget *build_button_row();
    void add_view_menu();
    void start_scan(const QString &folder);
    void show_progress(std::size_t done, std::size_t total);
    void end_scan();
    void show_scan_outcome(scan_job &job);
    void fill_table(const metadata_list &records);
    void apply_attention_filter();
    void set_commands_enabled(bool enabled);

    desktop_services desktop_;
    scan_settings settings_;
    std::optional<QString> last_csv_path_;
    std::optional<QString> custom_export_folder_;

    QTreeWidget *tree_ = nullptr;
    QLabel *status_ = nullptr;
    QAction *attention_filter_ = nullptr;
    QList<QPushButton *> command_buttons_;

    // The running scan: its work and outcome, the thread it runs on (one
    // thread from start to end: its readers are tied to it) and its
    // progress dialog.
    std::shared_ptr<scan_job> job_;
    QThread *scan_thread_ = nullptr;
    QPointer<QProgressDialog> progress_;
    bool close_after_scan_ = false;
};

} // namespace clipvane
