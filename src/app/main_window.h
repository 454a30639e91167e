#pragma once

// The window: its menus and buttons, the results table, and the jobs it
// runs (scans, writes, backups) with their outcome shown.

#include "app/desktop.h"
#include "base/helper_programs.h"
#include "jobs/apply_job.h"

#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QString>

#include <QHash>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QAction;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressDialog;
class QPushButton;
class QThread;
class QLayout;
class QModelIndex;
class QTreeView;
class QUndoStack;

namespace clipvane {

struct scan_job;
struct cell_change;
class table_model;
class table_order;
class table_view;

// The size the window opens at: 1100 by 650, or less where the screen's
// `available` area is smaller.
QSize start_size(const QSize &available);

// `settings` with the processor time per file remembered from an earlier
// run (Settings > Reading Limits…), when there is one.
scan_settings with_saved_reading_limits(scan_settings settings);

// The program's window: menus, header strip, the four command buttons,
// the results table, footer and status bar. The Title and Comment cells
// can be edited (double-click or F2) and the edits written to the files.
// It holds the program's state, which lives as long as the window; only
// the reading limits are saved, for the next run. Closing it deletes it;
// closing it during a scan cancels the scan first.
class main_window : public QMainWindow {
    Q_OBJECT

public:
    // `desktop`: the dialogs, boxes, opener and browser the window uses.
    // `settings`: how its scans read files (reader program, jobs, budget).
    // `writer_program`, `check_program`: the paths of clipvane-writer and
    // clipvane-check, for "Write Changes".
    main_window(desktop_services desktop, scan_settings settings,
                std::string writer_program = find_writer_program(),
                std::string check_program = find_check_program());
    ~main_window() override;

    // "Select Video Folder": choose a folder and scan it on a thread of
    // its own with a progress dialog; when the scan ends, the table shows
    // the rows, the report is written and a box confirms it, then
    // scan_finished is emitted.
    void choose_folder();
    // "View CSV": open the last report, or warn that there is none. When
    // the desktop cannot open it (no opener, no application for CSV
    // files), a box says so and offers "Open Containing Folder" and "Copy
    // Path".
    void view_csv();
    // "Set Export Location": choose the folder for later reports; one
    // that cannot take a report (missing, not a folder, not writable, on
    // a read-only file system) is refused with the reason, and the
    // earlier choice stays.
    void choose_export_folder();
    // "Use Scanned Folder for Reports": later reports go beside the files
    // again.
    void use_scanned_folder_for_reports();
    // "Write Changes": once the user agrees, writes the edited titles and
    // comments into their files (each kept as a backup) on a thread of
    // its own with a progress dialog, then scans the folder again as
    // "Select Video Folder" does; scan_finished is emitted at the end.
    void write_changes();
    // "Title from File Name": each selected row shown gets its file name
    // without the extension as an edited Title; asks first when that
    // replaces titles that are not empty (No keeps them).
    void title_from_file_name();
    // Ctrl+C: the selected rows shown, with a heading line, as
    // tab-separated text on the clipboard (see tab_separated).
    void copy_rows();
    // Ctrl+V: the clipboard's text into the selected rows' Title or
    // Comment cells (the current cell's column) as edits: one line fills
    // every selected cell, N lines fill N selected rows in order; a line
    // of two fields pasted on a Title fills Title and Comment. Any other
    // count is refused with a box.
    void paste_rows();
    // "Set Title…", "Set Comment…": one text, asked for, as the edit of
    // every selected row.
    void set_title();
    void set_comment();
    // "Open": the current row's file with the desktop's application for
    // its type; "Open Containing Folder": its folder; "Copy Path": the
    // selected rows' full paths, one a line. A file or folder the desktop
    // cannot open is said so (see view_csv).
    void open_file();
    void open_containing_folder();
    void copy_paths();
    // "Restore Original…": after one question, puts the newest backup of
    // the current row's file back under its name (restore_original), then
    // scans the folder again.
    void restore_original();
    // "Remove Backups…": after one question naming how many and how much
    // space, removes the backups of the selected rows' files.
    void remove_selected_backups();
    // Delete: drops the edits of the selected rows (of the current cell's
    // column when it is Title or Comment, else of both).
    void clear_edits();
    // "Reading Limits…": asks for the processor time per file; later scans
    // use it, and it is saved for the next run (QSettings).
    void set_reading_limits();
    // "Remember Reads" (on unless turned off; saved like the limits):
    // later scans keep and use the read cache. "Clear Remembered Reads"
    // empties it.
    void set_remember_reads(bool on);
    void clear_remembered_reads();
    // "Fit Columns": every column as wide as its contents.
    void fit_columns();

    // "Scan Again" (F5): scans the folder the table shows once more.
    void scan_again();
    // The folders scanned last, most recent first (at most 8); saved for
    // the next run (QSettings).
    QStringList recent_folders() const;

    // The edited Title and Comment cells not yet written.
    int unwritten_changes() const;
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
    // Closing with unwritten edits asks "Write Changes", "Discard" or
    // "Cancel" (while a job runs: whether to discard them); Write Changes
    // writes them and closes once every file was written.
    void closeEvent(QCloseEvent *event) override;
    // A folder dropped on the window is scanned; a file dropped, the
    // folder holding it.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    // The parts of the window, top to bottom.
    void add_menus();
    void add_file_menu();
    void add_edit_menu();
    void fill_recent_menu();
    void remember_folder(const QString &folder);
    // Starts writing the table's edits (after asking, unless `asked`).
    void start_writes(bool asked);
    QWidget *build_header();
    QWidget *build_button_row();
    QLayout *build_table();
    QLayout *build_footer_row();
    void add_status_bar();

    void start_scan(const QString &folder);
    void start_job(const std::shared_ptr<scan_job> &job);
    void show_progress(bool writing, std::size_t done, std::size_t total);
    void end_scan();
    void show_scan_outcome(scan_job &job);
    void fill_table(metadata_list records);
    // Where the user is in the table: the selected rows, the current cell
    // and the row at the top, by file name, and the sideways scroll.
    struct table_place {
        QSet<QString> selected;
        std::optional<QString> current;
        int current_column = 0;
        std::optional<QString> top;
        int horizontal = 0;
    };
    table_place place_in_table() const;
    void return_to(const table_place &place);
    void apply_attention_filter();
    void set_commands_enabled(bool enabled);
    // Says in the status bar why the cell at `index` (of the view)
    // cannot be edited.
    void refuse_edit(const QModelIndex &index);
    // Says in the status bar why the rows `rows` (of the model, in the
    // order shown) were left as they are: the first's reason, and how
    // many more there are.
    void refuse_rows(const std::vector<int> &rows);
    QString refusal_shown_; // the last message of refuse_rows
    // Marks the rows of files with other names (hard links) as files
    // that cannot be written, saying why.
    void mark_linked_files();
    // Shows the count of edits (on Write Changes and in the status bar,
    // with the scan's counts; while Find narrows the rows, how many are
    // shown).
    void edits_changed();
    // The edits as one step that can be undone (nothing when no cell
    // changes); `action` names it in the Edit menu. Changes to the rows
    // of files that cannot be written are left out, and the status bar
    // says why.
    void change_cells(const QString &action, std::vector<cell_change> changes);
    void set_for_selection(int column);
    // The folder the table shows (empty before the first scan), and the
    // full path of a row's file.
    QString table_folder() const;
    QString path_of(int row) const;
    QMenu *row_menu_ = nullptr; // the table's context menu
    QWidget *find_bar_ = nullptr;
    QLineEdit *find_field_ = nullptr;
    // Ctrl+F: shows the find field over the table; Escape in it hides it
    // and shows every row again.
    void show_find();
    void hide_find();
    // The selected rows shown, as rows of the model, in the order shown.
    std::vector<int> selected_rows() const;
    // Opens `path` with the desktop's application for `mime_type` (files
    // of `kind`), or says in a box titled `title` why it cannot, offering
    // to open the folder holding it instead (with `offer_folder`) or to
    // copy the path.
    void open_path(const QString &path, const QString &mime_type, const QString &kind, const QString &title,
                   bool offer_folder);
    // True when there are no unwritten edits, or the user agrees to
    // discard them; `why` (if any) says first what would discard them.
    bool may_discard_edits(const QString &why = {});
    // Restore Original… is there only for a current row whose file has a
    // backup; looked at as a menu holding it opens.
    void update_restore_action();
    // A yes-or-no question through the desktop; see end_scan.
    bool ask(const box_message &message, bool yes_first);
    void settle_writes(const scan_job &job, bool table_refilled);

    desktop_services desktop_;
    scan_settings settings_;
    std::string writer_program_;
    std::string check_program_;
    std::optional<QString> last_csv_path_;
    std::optional<QString> custom_export_folder_;

    table_model *rows_ = nullptr;  // every row, in listing order
    table_order *shown_ = nullptr; // the rows as the view shows them
    table_view *tree_ = nullptr;
    QUndoStack *undo_ = nullptr;       // the table's edits, until its rows are replaced
    QHash<QString, int> row_of_name_; // rows of rows_ by file name
    QAction *use_scanned_folder_ = nullptr;
    QAction *undo_action_ = nullptr;
    QAction *redo_action_ = nullptr;
    QLabel *status_ = nullptr;
    QAction *attention_filter_ = nullptr;
    QAction *include_subfolders_ = nullptr;
    QList<QPushButton *> command_buttons_;
    QPushButton *write_button_ = nullptr;
    QAction *title_from_name_ = nullptr;
    QAction *restore_original_ = nullptr;
    QString scan_status_; // the status bar's text without the edits

    // The folder the table shows, and its files as they were just before
    // they were read: a write is refused for a file changed since.
    std::string table_folder_;
    bool table_subfolders_ = false; // its rows are named beneath it
    std::map<std::string, file_identity> table_identities_;

    // The running scan: its work and outcome, the thread it runs on (one
    // thread from start to end: its readers are tied to it) and its
    // progress dialog.
    std::shared_ptr<scan_job> job_;
    QThread *scan_thread_ = nullptr;
    QPointer<QProgressDialog> progress_;
    bool close_after_scan_ = false;
    bool close_after_writes_ = false; // the close question chose Write Changes
    QMenu *recent_menu_ = nullptr;
    bool asking_ = false;         // a question of ours is open
    bool outcome_waits_ = false;  // a job ended while it was
};

} // namespace clipvane
