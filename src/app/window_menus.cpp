// The window's menus and the actions they run on the table's rows:
// editing cells, copying and pasting, recent folders, finding.

#include "app/main_window.h"

#include "app/branding.h"
#include "app/clipboard_text.h"
#include "app/edit_commands.h"
#include "app/table_model.h"
#include "app/table_view.h"
#include "app/window_settings.h"
#include "jobs/backups.h"
#include "jobs/read_cache_jobs.h"
#include "jobs/restore_original.h"

#include <QAction>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSet>
#include <QSettings>
#include <QStatusBar>
#include <QUndoStack>

#include <algorithm>
#include <exception>
#include <utility>

namespace clipvane {

// Builds the window's menus and carries out their actions on the table. The actions that edit
// cells (setting a title or comment, pasting, clearing, titles from file names) gather a list of
// changes keyed by file name and hand it to change_cells, which drops the files that cannot be
// written and pushes the rest as one undoable step. They work on selected_rows, which turns the
// rows as shown into rows of the table model. A running scan blocks editing and new scans. Choices
// kept between runs are read from QSettings while the menus are built and saved again when they
// change.
void main_window::add_menus()
{
    add_help_menu(this, desktop_, settings_.reader_program);
    add_file_menu();
    add_edit_menu();
    QMenu *view = menuBar()->addMenu(QStringLiteral("View"));
    view->setObjectName(QStringLiteral("view_menu"));
    attention_filter_ = view->addAction(QStringLiteral("Only Files Needing Attention"));
    attention_filter_->setObjectName(QStringLiteral("attention_filter"));
    attention_filter_->setCheckable(true);
    connect(attention_filter_, &QAction::toggled, this, &main_window::apply_attention_filter);
    QAction *fit = view->addAction(QStringLiteral("Fit Columns"));
    fit->setObjectName(QStringLiteral("fit_columns"));
    connect(fit, &QAction::triggered, this, &main_window::fit_columns);
    QMenu *limits = menuBar()->addMenu(QStringLiteral("Settings"));
    limits->setObjectName(QStringLiteral("settings_menu"));
    QAction *reading_limits = limits->addAction(QStringLiteral("Reading Limits\u2026"));
    reading_limits->setObjectName(QStringLiteral("reading_limits"));
    connect(reading_limits, &QAction::triggered, this, &main_window::set_reading_limits);
    // Off unless a user turned it on: the folder alone is what a scan reads.
    include_subfolders_ = limits->addAction(QStringLiteral("Include Subfolders"));
    include_subfolders_->setObjectName(QStringLiteral("include_subfolders"));
    include_subfolders_->setCheckable(true);
    settings_.subfolders = QSettings(maker_full_name, program_name).value(subfolders_key, false).toBool();
    // Set before toggled is connected, so restoring the saved choice does not run the handler and
    // write the same value back.
    include_subfolders_->setChecked(settings_.subfolders);
    connect(include_subfolders_, &QAction::toggled, this, [this](bool on) {
        // A scan already running keeps what it started with.
        settings_.subfolders = on;
        // The setting is written at once with sync, so the choice does not wait for the program to
        // end.
        QSettings saved(maker_full_name, program_name);
        saved.setValue(subfolders_key, on);
        saved.sync();
    });
    QAction *remember = limits->addAction(QStringLiteral("Remember Reads"));
    remember->setObjectName(QStringLiteral("remember_reads"));
    remember->setCheckable(true);
    remember->setChecked(QSettings(maker_full_name, program_name).value(remember_reads_key, true).toBool());
    // Set here directly: the box is checked before toggled is connected, so set_remember_reads
    // does not run for the saved value. Without this line the first scan would not follow the
    // saved choice.
    settings_.cache_file = remember->isChecked() ? remembered_reads_file() : std::string();
    connect(remember, &QAction::toggled, this, &main_window::set_remember_reads);
    QAction *clear = limits->addAction(QStringLiteral("Clear Remembered Reads"));
    clear->setObjectName(QStringLiteral("clear_remembered_reads"));
    connect(clear, &QAction::triggered, this, &main_window::clear_remembered_reads);
    limits->addSeparator();
    use_scanned_folder_ = limits->addAction(QStringLiteral("Use Scanned Folder for Reports"));
    use_scanned_folder_->setObjectName(QStringLiteral("use_scanned_folder"));
    use_scanned_folder_->setEnabled(false);
    connect(use_scanned_folder_, &QAction::triggered, this, &main_window::use_scanned_folder_for_reports);
    add_sites_menu(this, desktop_);
}

// Creates recent_menu_ as a submenu and then fills it from the saved list. The scanning actions
// lead to choose_folder, scan_again or a recent entry.
void main_window::add_file_menu()
{
    QMenu *file = menuBar()->addMenu(QStringLiteral("File"));
    file->setObjectName(QStringLiteral("file_menu"));
    QAction *select = file->addAction(QStringLiteral("Select Video Folder\u2026"));
    select->setObjectName(QStringLiteral("select_folder"));
    select->setShortcut(QKeySequence::Open);
    connect(select, &QAction::triggered, this, &main_window::choose_folder);
    recent_menu_ = file->addMenu(QStringLiteral("Recent Folders"));
    recent_menu_->setObjectName(QStringLiteral("recent_folders"));
    // Needs recent_menu_ to be set already, since filling starts by clearing that menu.
    fill_recent_menu();
    QAction *again = file->addAction(QStringLiteral("Scan Again"));
    again->setObjectName(QStringLiteral("scan_again"));
    again->setShortcut(QKeySequence::Refresh);
    connect(again, &QAction::triggered, this, &main_window::scan_again);
    file->addSeparator();
    QAction *write = file->addAction(QStringLiteral("Write Changes"));
    write->setObjectName(QStringLiteral("write_changes"));
    write->setShortcut(QKeySequence::Save);
    connect(write, &QAction::triggered, this, &main_window::write_changes);
    file->addSeparator();
    QAction *quit = file->addAction(QStringLiteral("Quit"));
    quit->setObjectName(QStringLiteral("quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // On macOS this role moves the action into the application menu, where users look for Quit.
    quit->setMenuRole(QAction::QuitRole);
    // Quitting closes the window as its own close button does, so both take the same path through
    // the close event.
    connect(quit, &QAction::triggered, this, &QWidget::close);
    // Without this Qt delivers no drag and drop events to the window.
    setAcceptDrops(true);
}

// Reads the list afresh from the settings at each call, newest folder first. Empty entries are
// removed before the cut to recent_folder_count, so they do not use up one of the 8 places.
QStringList main_window::recent_folders() const
{
    QStringList folders = QSettings(maker_full_name, program_name).value(recent_folders_key).toStringList();
    folders.removeAll(QString());
    return folders.mid(0, recent_folder_count);
}

// Moves the folder to the front, or adds it there. With A, B, C saved, remembering C gives C, A,
// B. With 8 saved, a new folder makes 9 and the cut drops the oldest. Folders are compared as
// exact text, so two spellings of one path are two entries.
void main_window::remember_folder(const QString &folder)
{
    QStringList folders = recent_folders();
    folders.removeAll(folder);
    folders.prepend(folder);
    QSettings saved(maker_full_name, program_name);
    saved.setValue(recent_folders_key, folders.mid(0, recent_folder_count));
    saved.sync();
    // Comes after the new list is stored, because fill_recent_menu reads the list back from the
    // settings.
    fill_recent_menu();
}

// Rebuilds the whole submenu instead of moving entries. An empty list leaves it disabled, so it
// cannot open on nothing.
void main_window::fill_recent_menu()
{
    recent_menu_->clear();
    const QStringList folders = recent_folders();
    for (const QString &folder : folders) {
        // Only the label is escaped; the entry's data and the handler below keep the folder's real
        // path.
        QAction *entry = recent_menu_->addAction(escaped(folder));
        entry->setData(folder);
        // The folder is captured by value, since the list it comes from ends with this method
        // while the entry lives on.
        connect(entry, &QAction::triggered, this, [this, folder] {
            // The scan check comes first, so the user is not asked about unsaved edits when no
            // scan could start anyway.
            if (!scanning() && may_discard_edits())
                start_scan(folder);
        });
    }
    recent_menu_->setEnabled(!folders.isEmpty());
}

void main_window::scan_again()
{
    // The tests run from left to right: may_discard_edits, which may ask the user, is reached only
    // when a folder is in the table and no scan is running.
    if (table_folder_.empty() || scanning() || !may_discard_edits())
        return;
    start_scan(table_folder());
}

// Selects the text left in the field, so typing starts a new search while the old one can still be
// changed.
void main_window::show_find()
{
    find_bar_->show();
    find_field_->setFocus();
    find_field_->selectAll();
}

void main_window::hide_find()
{
    // Clearing the field emits textChanged, and its handler in build_table lifts the filter.
    // Hiding the bar alone would leave rows filtered out with no sign of why.
    find_field_->clear();
    find_bar_->hide();
    tree_->setFocus();
}

// Fills the Edit menu and, in step with it, the menu shown on a right click in the table. Undo,
// Redo and Find are added to the Edit menu alone; what goes through the add helper lands in both.
// Separators do not pass through the helper, so each one the two menus share is added twice.
void main_window::add_edit_menu()
{
    QMenu *edit = menuBar()->addMenu(QStringLiteral("Edit"));
    edit->setObjectName(QStringLiteral("edit_menu"));
    // Must exist before the first call of add, which puts each action in this menu too.
    row_menu_ = new QMenu(this);
    const auto add = [this](QMenu *menu, const char *object_name, const QString &label, const QKeySequence &key,
                            void (main_window::*command)()) {
        auto *action = menu->addAction(label);
        action->setObjectName(QLatin1String(object_name));
        action->setShortcut(key);
        connect(action, &QAction::triggered, this, command);
        // Both menus share the one action, so enabling, disabling or renaming it shows in both,
        // and its shortcut is registered once.
        row_menu_->addAction(action);
        return action;
    };
    undo_ = new QUndoStack(this);
    undo_action_ = undo_->createUndoAction(this, QStringLiteral("Undo"));
    undo_action_->setObjectName(QStringLiteral("undo"));
    // The plural form takes all of the platform's key bindings for the standard key, where
    // setShortcut would keep just one.
    undo_action_->setShortcuts(QKeySequence::Undo);
    redo_action_ = undo_->createRedoAction(this, QStringLiteral("Redo"));
    redo_action_->setObjectName(QStringLiteral("redo"));
    redo_action_->setShortcuts(QKeySequence::Redo);
    edit->addAction(undo_action_);
    edit->addAction(redo_action_);
    // The index moves on a push, an undo and a redo alike, so edits_changed hears of all three
    // from this one connection.
    connect(undo_, &QUndoStack::indexChanged, this, &main_window::edits_changed);
    edit->addSeparator();
    add(edit, "open_file", QStringLiteral("Open"), QKeySequence(Qt::CTRL | Qt::Key_Return), &main_window::open_file);
    add(edit, "open_folder", QStringLiteral("Open Containing Folder"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Return),
        &main_window::open_containing_folder);
    add(edit, "copy_path", QStringLiteral("Copy Path"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C),
        &main_window::copy_paths);
    edit->addSeparator();
    row_menu_->addSeparator();
    const struct {
        const char *object_name;
        QString label;
        QKeySequence::StandardKey key;
        void (main_window::*command)();
    } entries[] = {
        {"copy_rows", QStringLiteral("Copy"), QKeySequence::Copy, &main_window::copy_rows},
        {"paste_rows", QStringLiteral("Paste"), QKeySequence::Paste, &main_window::paste_rows},
        {"clear_edits", QStringLiteral("Clear Edits"), QKeySequence::Delete, &main_window::clear_edits},
    };
    // The key given to add holds only the first binding of the standard key; setShortcuts then
    // replaces it with the full set, such as both Ctrl+C and Ctrl+Insert for Copy where the
    // platform has them.
    for (const auto &entry : entries)
        add(edit, entry.object_name, entry.label, QKeySequence(entry.key), entry.command)
            ->setShortcuts(entry.key);
    edit->addSeparator();
    row_menu_->addSeparator();
    // The empty key sequence leaves the action without a shortcut.
    add(edit, "set_title", QStringLiteral("Set Title\u2026"), {}, &main_window::set_title);
    add(edit, "set_comment", QStringLiteral("Set Comment\u2026"), {}, &main_window::set_comment);
    title_from_name_ = add(edit, "title_from_file_name", QStringLiteral("Title from File Name"), {},
                           &main_window::title_from_file_name);
    edit->addSeparator();
    row_menu_->addSeparator();
    restore_original_ =
        add(edit, "restore_original", QStringLiteral("Restore Original\u2026"), {}, &main_window::restore_original);
    // Whether the current file has a backup is looked up as a menu opens, not at each move in the
    // table. Both menus hold the action, so both need the connection.
    connect(edit, &QMenu::aboutToShow, this, &main_window::update_restore_action);
    connect(row_menu_, &QMenu::aboutToShow, this, &main_window::update_restore_action);
    add(edit, "remove_backups", QStringLiteral("Remove Backups\u2026"), {}, &main_window::remove_selected_backups);
    edit->addSeparator();
    QAction *find = edit->addAction(QStringLiteral("Find\u2026"));
    find->setObjectName(QStringLiteral("find"));
    find->setShortcut(QKeySequence::Find);
    connect(find, &QAction::triggered, this, &main_window::show_find);
}

// Proposes each selected file's own name, without its extension, as its title. The user is asked
// once, and only if titles that are there now would be replaced; answering no still fills the
// empty ones.
void main_window::title_from_file_name()
{
    if (scanning())
        return;
    std::vector<cell_change> changes;
    int replaced = 0; // titles not empty that would change
    for (const int row : selected_rows()) {
        // A file in a subfolder is named by its path: the title is its own name.
        const QString &path = rows_->file_name(row);
        // Without a slash lastIndexOf gives -1, so mid starts at 0 and keeps the whole name.
        // "trips/day.one.mp4" gives "day.one.mp4".
        const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        // Cuts at the last dot only: "day.one.mp4" becomes "day.one". A dot at position 0, as in
        // ".mp4", or no dot at all keeps the name whole, so the title does not come out empty.
        const QString title = dot > 0 ? name.left(dot) : name;
        const QString now = rows_->index(row, title_column).data(Qt::EditRole).toString();
        // A title that cannot be written is not replaced either (change_cells).
        if (!now.isEmpty() && now != title && rows_->refusal(row).isEmpty())
            ++replaced;
        changes.push_back({path, title_column, title});
    }
    if (replaced > 0
        && !ask({QStringLiteral("Title from File Name"),
                 replaced == 1 ? QStringLiteral("Replace 1 existing title?")
                               : QStringLiteral("Replace %1 existing titles?").arg(replaced)},
                false)) {
        // No: only the empty titles are filled.
        changes.erase(std::remove_if(changes.begin(), changes.end(),
                                     [this](const cell_change &change) {
                                         // A change carries the file's name, not its row, so the
                                         // row is looked up again to see whether its title is
                                         // empty now.
                                         const int row = row_of_name_.value(change.file, -1);
                                         return !rows_->index(row, title_column).data(Qt::EditRole).toString().isEmpty();
                                     }),
                      changes.end());
    }
    // If nothing is left after a no, change_cells returns early and no empty undo step is made.
    // Files that cannot be written are still in the list, so they are reported there.
    change_cells(QStringLiteral("Title from File Name"), std::move(changes));
}

// Returns rows of the table model, ready for rows_, in the order in which they are shown from top
// to bottom. paste_rows relies on that order to match lines to rows.
std::vector<int> main_window::selected_rows() const
{
    QModelIndexList shown = tree_->selectionModel()->selectedRows();
    // The selection model promises no order, such as when rows were picked with Ctrl+click, so the
    // rows are sorted while they still have their shown positions. After mapping, the numbers
    // follow the model's order instead.
    std::sort(shown.begin(), shown.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    std::vector<int> rows;
    rows.reserve(std::size_t(shown.size()));
    for (const QModelIndex &index : shown)
        rows.push_back(shown_->mapToSource(index).row());
    return rows;
}

// The one way from these actions, and from the table's cell editor, to an undoable edit. Changes
// to files that cannot be written are taken out and reported; the rest become a single step, so
// one undo reverts a paste over many rows. Files are named, not numbered, and get and set find the
// row each time the step runs.
void main_window::change_cells(const QString &action, std::vector<cell_change> changes)
{
    if (changes.empty() || scanning())
        return;
    std::vector<int> refused;
    changes.erase(std::remove_if(changes.begin(), changes.end(),
                                 [&](const cell_change &change) {
                                     const int row = row_of_name_.value(change.file, -1);
                                     // A file with no row is not counted as refused. It stays in
                                     // the list, and get and set answer nullopt for it.
                                     if (row < 0 || rows_->refusal(row).isEmpty())
                                         return false;
                                     // Lists each refused row once. A paste into both Title and
                                     // Comment of one file makes two changes, but the message
                                     // should count one file.
                                     if (std::find(refused.begin(), refused.end(), row) == refused.end())
                                         refused.push_back(row);
                                     return true;
                                 }),
                  changes.end());
    // Reported before the empty test below, so the user is also told when no change is left.
    refuse_rows(refused);
    if (changes.empty())
        return;
    const auto get = [this](const QString &file, int column) -> std::optional<QString> {
        const int row = row_of_name_.value(file, -1);
        return row < 0 ? std::nullopt : rows_->edit(row, column);
    };
    const auto set = [this](const QString &file, int column, const QString &text) -> std::optional<QString> {
        const int row = row_of_name_.value(file, -1);
        if (row < 0)
            return std::nullopt;
        rows_->set_edit(row, column, text);
        // Reads the edit back from the model, so the command gets what the table now holds and not
        // just the text it passed in.
        return rows_->edit(row, column);
    };
    // Applied once, by push; the edits' count is shown again as the
    // stack's index moves.
    undo_->push(new cell_edits_command(action, std::move(changes), get, set));
}

// Only reads the table, so it does not check for a running scan. Cells are copied as shown_value
// gives them, across all columns.
void main_window::copy_rows()
{
    const std::vector<int> rows = selected_rows();
    if (rows.empty())
        return;
    std::vector<std::vector<std::optional<QString>>> lines;
    lines.reserve(rows.size() + 1);
    // The column headings make the first line, so 2 copied rows give 3 lines of text. The reserve
    // above counts this extra line.
    lines.emplace_back(columns.cbegin(), columns.cend());
    for (const int row : rows) {
        std::vector<std::optional<QString>> line;
        line.reserve(column_count);
        for (int column = 0; column < int(column_count); ++column)
            line.push_back(rows_->shown_value(row, column));
        lines.push_back(std::move(line));
    }
    QGuiApplication::clipboard()->setText(tab_separated(lines));
    // The message stays for 10000 milliseconds, that is 10 seconds.
    statusBar()->showMessage(rows.size() == 1 ? QStringLiteral("Copied 1 row.")
                                              : QStringLiteral("Copied %1 rows.").arg(rows.size()),
                             10000);
}

// Checks the place, the text and the shape of the paste before collecting any change, so a paste
// that does not fit changes nothing. The current cell's column takes the first field of a line,
// and further fields go to the columns on its right.
void main_window::paste_rows()
{
    if (scanning())
        return;
    const std::vector<int> rows = selected_rows();
    const int column = tree_->currentIndex().column();
    const auto refuse = [this](const QString &why) { desktop_.warning(this, {QStringLiteral("Cannot Paste"), why}); };
    if (rows.empty() || !is_tag_column(column)) {
        refuse(QStringLiteral("Select the Title or Comment cells to paste into."));
        return;
    }
    const std::vector<QStringList> lines = read_tab_separated(QGuiApplication::clipboard()->text());
    if (lines.empty()) {
        refuse(QStringLiteral("The clipboard holds no text."));
        return;
    }
    // One line is repeated in all the selected rows; otherwise the counts must match. With 3 rows
    // selected, 1 or 3 lines are accepted and 2 are refused.
    if (lines.size() != 1 && lines.size() != rows.size()) {
        refuse(QStringLiteral("%1 lines cannot fill %2 selected rows: paste one line, or one line per "
                              "selected row.")
                   .arg(lines.size())
                   .arg(rows.size()));
        return;
    }
    // The last field of a line lands in column + size - 1, which may not pass this column.
    // Starting in Comment, one field fits, while two would end one column beyond it.
    const int last = comment_column;
    for (const QStringList &line : lines)
        if (column + int(line.size()) - 1 > last) {
            refuse(QStringLiteral("A line of %1 fields cannot be pasted here: only the Title and Comment "
                                  "cells can be edited.")
                       .arg(line.size()));
            return;
        }
    std::vector<cell_change> changes;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Line i goes to the i-th selected row from the top, as the table is sorted now.
        const QStringList &line = lines.size() == 1 ? lines.front() : lines[i];
        for (qsizetype field = 0; field < line.size(); ++field) {
            // A cell that refuses edits is left as it is (change_cells).
            changes.push_back({rows_->file_name(rows[i]), column + int(field), line[field]});
        }
    }
    change_cells(QStringLiteral("Paste"), std::move(changes));
}

void main_window::set_title()
{
    set_for_selection(title_column);
}

void main_window::set_comment()
{
    set_for_selection(comment_column);
}

// Asks once for a text and gives it to all the selected files. A selection that mixes writable and
// refused files is still asked about; change_cells then leaves out the refused ones and says so.
void main_window::set_for_selection(int column)
{
    if (scanning())
        return;
    const std::vector<int> rows = selected_rows();
    if (rows.empty())
        return;
    // Nothing to ask when no selected file can be written.
    if (std::all_of(rows.begin(), rows.end(), [this](int row) { return !rows_->refusal(row).isEmpty(); })) {
        refuse_rows(rows);
        return;
    }
    // The text they share, to change; else a blank field.
    QString shared = rows_->index(rows.front(), column).data(Qt::EditRole).toString();
    // Files titled "A" and "A" offer "A" for editing; "A" and "B" offer an empty field.
    for (const int row : rows)
        if (rows_->index(row, column).data(Qt::EditRole).toString() != shared)
            shared.clear();
    const QString name = column == title_column ? QStringLiteral("Title") : QStringLiteral("Comment");
    // The one-file prompt passes both values in a single arg call, so a file name that itself
    // contains "%1" is shown as it is.
    const std::optional<QString> text = desktop_.ask_text(
        this, QStringLiteral("Set %1").arg(name),
        rows.size() == 1 ? QStringLiteral("%1 of %2:").arg(name, rows_->file_name(rows.front()))
                         : QStringLiteral("%1 of the %2 selected files:").arg(name).arg(rows.size()),
        shared);
    // Cancelling gives no text and changes nothing. An empty text is still an answer, and goes on
    // as a change.
    if (!text)
        return;
    std::vector<cell_change> changes;
    for (const int row : rows)
        changes.push_back({rows_->file_name(row), column, *text});
    change_cells(QStringLiteral("Set %1").arg(name), std::move(changes));
}

// Puts one path per line on the clipboard, in the shown order and with no line break after the
// last. With nothing selected the clipboard keeps what it had.
void main_window::copy_paths()
{
    QStringList paths;
    for (const int row : selected_rows())
        paths << path_of(row);
    if (paths.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(paths.join(QLatin1Char('\n')));
    statusBar()->showMessage(paths.size() == 1 ? QStringLiteral("Copied 1 path.")
                                               : QStringLiteral("Copied %1 paths.").arg(paths.size()),
                             10000);
}

void main_window::clear_edits()
{
    if (scanning())
        return;
    // The current column decides what is cleared: in Title or Comment only that column, elsewhere
    // both. With 3 rows selected that is 3 changes in Title and 6 in Filename.
    const int column = tree_->currentIndex().column();
    std::vector<cell_change> changes;
    for (const int row : selected_rows())
        for (const int tag : {title_column, comment_column})
            if (!is_tag_column(column) || tag == column)
                changes.push_back({rows_->file_name(row), tag, QString()});
    change_cells(QStringLiteral("Clear Edits"), std::move(changes));
}

// Runs when the user toggles the action. Turning it off only empties the cache path used by later
// scans and saves the choice; it removes no reads, which has an action of its own.
void main_window::set_remember_reads(bool on)
{
    // A scan already running keeps the cache it started with.
    settings_.cache_file = on ? remembered_reads_file() : std::string();
    QSettings saved(maker_full_name, program_name);
    saved.setValue(remember_reads_key, on);
    saved.sync();
}

// The index comes from the view, so it is mapped to the model's row before refuse_rows looks it
// up.
void main_window::refuse_edit(const QModelIndex &index)
{
    refuse_rows({shown_->mapToSource(index).row()});
}

// Expects rows of the table model. The first one is named with its reason and the others are only
// counted: for 4 rows the text names one and says 3 more.
void main_window::refuse_rows(const std::vector<int> &rows)
{
    // refuse_edit passes its row on unchecked, so a row that has no refusal ends here without a
    // message.
    if (rows.empty() || rows_->refusal(rows.front()).isEmpty())
        return;
    QString text = QStringLiteral("%1 cannot be written: %2.").arg(rows_->file_name(rows.front()),
                                                                   rows_->refusal(rows.front()));
    if (rows.size() == 2)
        text += QStringLiteral(" Nor can 1 more selected file; its row's tooltip says why.");
    else if (rows.size() > 2)
        text += QStringLiteral(" Nor can %1 more selected files; each row's tooltip says why.").arg(rows.size() - 1);
    statusBar()->showMessage(text, 10000);
    // Kept so that the handler in build_table can tell this message from others and clear it when
    // the current row changes.
    refusal_shown_ = text;
}

// Goes by the current row, not the whole selection. The validity test comes before the row is
// mapped, because an empty table has no current index, and the backup is looked up last, when the
// other tests have passed.
void main_window::update_restore_action()
{
    const QModelIndex current = tree_->currentIndex();
    restore_original_->setEnabled(
        !scanning() && current.isValid()
        && has_backup(QFile::encodeName(path_of(shown_->mapToSource(current).row())).toStdString()));
}

} // namespace clipvane
