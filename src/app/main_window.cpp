#include "app/main_window.h"

#include "app/branding.h"
#include "app/clipboard_text.h"
#include "app/edit_commands.h"
#include "app/outcome_text.h"
#include "app/table_model.h"
#include "app/table_view.h"
#include "fix/tag_values.h"
#include "jobs/apply_job.h"
#include "jobs/backups.h"
#include "jobs/linked_files.h"
#include "jobs/read_cache_jobs.h"
#include "jobs/restore_original.h"
#include "jobs/table_edits.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QLineEdit>
#include <QMetaProperty>
#include <QMimeDatabase>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QThread>
#include <QUndoStack>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>

namespace clipvane {

// One scan, or writes followed by a scan: what to write, read and where
// to report, and, once its thread has ended, what came of it.
struct scan_job {
    std::string folder;
    bool subfolders = false; // for writes: the table's rows are named beneath the folder
    std::optional<std::string> export_folder;
    scan_settings settings;
    std::string writer_program;
    std::string check_program;
    std::vector<file_edit> writes;
    cancel_token cancel;
    std::vector<QString> swept;        // what killed writes left: removed, or named
    std::vector<edit_outcome> written; // every write tried, in order
    std::map<std::string, file_identity> identities;
    scan_result result;
    std::optional<std::string> report_path;
    std::optional<QString> failure;
    bool export_failed = false; // the export folder could not take the report
};

namespace {

// Where the reading limits are saved: the program's own settings, under
// the names the program gives itself (QSettings(maker_full_name, program_name)).
const QString program_name = QStringLiteral("Clipvane");
const QString file_time_key = QStringLiteral("reading/file_time_seconds");
const QString subfolders_key = QStringLiteral("scan/include_subfolders");
const QString remember_reads_key = QStringLiteral("reading/remember_reads");
const QString recent_folders_key = QStringLiteral("scan/recent_folders");
constexpr qsizetype recent_folder_count = 8;
const QString sort_column_key = QStringLiteral("table/sort_column");
const QString sort_order_key = QStringLiteral("table/sort_order");

// Runs on the job's own thread: the writes, if any, one file at a time,
// then the scan. The report is written there too: the scanned folder may
// be a slow network share, and the window must not wait on it.
using job_progress = std::function<void(bool writing, std::size_t done, std::size_t total)>;

void run_job(scan_job &job, const job_progress &progress)
{
    write_settings settings;
    settings.reader_program = job.settings.reader_program;
    settings.writer_program = job.writer_program;
    settings.check_program = job.check_program;
    settings.keep_backup = true;
    job_options options;
    options.identify = true;
    options.writing = [&progress](std::size_t done, std::size_t total) { progress(true, done, total); };
    // Kept as they come: a scan that fails after them leaves them known.
    options.written = [&job](const edit_outcome &outcome) { job.written.push_back(outcome); };
    options.scanning = [&progress](std::size_t done, std::size_t total) { progress(false, done, total); };
    outcome<job_result> done = apply_edits_and_report(job.folder, job.export_folder, job.writes, job.settings,
                                                      settings, options, &job.cancel);
    if (!done) {
        job.failure = done.error().reason;
        job.export_failed = done.error().kind == failure_kind::report_folder && job.export_folder;
        return;
    }
    job_result &result = done.value();
    job.swept = std::move(result.swept);
    job.identities = std::move(result.identities);
    job.result = std::move(result.scan);
    job.report_path = std::move(result.report_path);
    job.failure = std::move(result.report_failure);
    job.export_failed = job.failure && job.export_folder;
}

// The "Write Changes" question: what is to be written, and to how many
// files.
QString write_question(const std::vector<file_edit> &writes)
{
    const bool titles = std::any_of(writes.cbegin(), writes.cend(),
                                    [](const file_edit &file) { return file.values.title.has_value(); });
    const bool comments = std::any_of(writes.cbegin(), writes.cend(),
                                      [](const file_edit &file) { return file.values.comment.has_value(); });
    if (writes.size() == 1)
        return QStringLiteral("Write %1 to 1 file? A backup is kept.")
            .arg(titles && comments ? QStringLiteral("a title and a comment")
                 : titles           ? QStringLiteral("a title")
                                    : QStringLiteral("a comment"));
    return QStringLiteral("Write %1 to %2 files? A backup of each is kept.")
        .arg(titles && comments ? QStringLiteral("titles and comments")
             : titles           ? QStringLiteral("titles")
                                : QStringLiteral("comments"))
        .arg(writes.size());
}

// The write question's details: each file and the values it gets.
QString write_details(const std::vector<file_edit> &writes)
{
    QStringList lines;
    for (const file_edit &file : writes) {
        lines << escaped(file.name);
        if (file.values.title)
            lines << QStringLiteral("    Title: ") + escaped(*file.values.title);
        if (file.values.comment)
            lines << QStringLiteral("    Comment: ") + escaped(*file.values.comment);
    }
    return lines.join(QLatin1Char('\n'));
}

// The folder a dropped entry names: itself, or the folder holding a file;
// empty for anything but one local entry that exists.
QString dropped_folder(const QMimeData *data)
{
    if (!data || !data->hasUrls() || data->urls().size() != 1 || !data->urls().front().isLocalFile())
        return {};
    const QFileInfo entry(data->urls().front().toLocalFile());
    if (entry.isDir())
        return entry.absoluteFilePath();
    if (entry.isFile())
        return entry.absolutePath();
    return {};
}

// Where a folder chooser opens: the first of `folders` that is a folder
// now, else the user's home; never the working folder, which means
// nothing to someone who started the program from a menu.
QString chooser_start(const QStringList &folders)
{
    for (const QString &folder : folders)
        if (!folder.isEmpty() && QFileInfo(folder).isDir())
            return folder;
    return QDir::homePath();
}

// What came of each write a job tried, for its outcome's texts.
job_writes writes_of(const scan_job &job)
{
    job_writes writes;
    writes.asked = job.writes.size();
    writes.swept = job.swept;
    for (const auto &outcome : job.written)
        writes.tried.push_back({outcome.file->name, outcome.result.written, outcome.result.reason});
    return writes;
}

// Shows `box` through the desktop; an error box also goes to standard
// error.
void show_box(const desktop_services &desktop, QWidget *parent, const outcome_box &box)
{
    switch (box.kind) {
    case box_kind::information:
        desktop.information(parent, box.message);
        break;
    case box_kind::warning:
        desktop.warning(parent, box.message);
        break;
    case box_kind::error:
        report_failure(desktop, parent, box.message.title, box.message.text);
        break;
    }
}

// The view's editor hands what was typed to `commit` instead of setting
// it in the model itself: an edit is a step that can be undone.
class undoable_delegate : public QStyledItemDelegate {
public:
    undoable_delegate(std::function<void(const QModelIndex &, const QString &)> commit, QObject *parent)
        : QStyledItemDelegate(parent), commit_(std::move(commit))
    {
    }

    void setModelData(QWidget *editor, QAbstractItemModel *, const QModelIndex &index) const override
    {
        const QMetaProperty text = editor->metaObject()->userProperty();
        commit_(index, text.read(editor).toString());
    }

private:
    std::function<void(const QModelIndex &, const QString &)> commit_;
};

// The results table: one line per row of `rows`, sorted by a click on a
// heading (ascending first), its Title and Comment cells edited with the
// keyboard of a spreadsheet (table_view).
table_view *make_table_view(QAbstractItemModel *rows)
{
    auto *view = new table_view;
    view->setObjectName(QStringLiteral("tree"));
    view->setModel(rows);
    view->setRootIsDecorated(false);
    view->setItemsExpandable(false);
    view->setUniformRowHeights(true);
    view->setAllColumnsShowFocus(true);
    view->setWordWrap(false);
    for (int i = 0; i < int(column_count); ++i) {
        const bool wide = columns[std::size_t(i)] == QLatin1String("Filename")
            || columns[std::size_t(i)] == QLatin1String("Notes");
        view->setColumnWidth(i, wide ? 200 : 130);
    }
    // Notes, the last column, takes the room the others leave, and keeps
    // its 200 pixels where they leave less.
    view->header()->setStretchLastSection(true);
    // Sorted as the user last sorted, in this run or an earlier one.
    const QSettings saved(maker_full_name, program_name);
    bool known_column = false;
    const int column = saved.value(sort_column_key, -1).toInt(&known_column);
    const bool descending = saved.value(sort_order_key).toString() == QLatin1String("descending");
    view->header()->setSortIndicator(known_column && column >= 0 && column < int(column_count) ? column : -1,
                                     descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    view->setSortingEnabled(true);
    QObject::connect(view->header(), &QHeaderView::sortIndicatorChanged, view, [](int section, Qt::SortOrder order) {
        QSettings changed(maker_full_name, program_name);
        changed.setValue(sort_column_key, section);
        changed.setValue(sort_order_key,
                         order == Qt::DescendingOrder ? QStringLiteral("descending") : QStringLiteral("ascending"));
        changed.sync();
    });
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    return view;
}

} // namespace

QSize start_size(const QSize &available)
{
    return QSize(1100, 650).boundedTo(available);
}

scan_settings with_saved_reading_limits(scan_settings settings)
{
    bool ok = false;
    const int seconds = QSettings(maker_full_name, program_name).value(file_time_key).toInt(&ok);
    if (ok && seconds >= shortest_file_time && seconds <= longest_file_time)
        settings.file_timeout = std::chrono::seconds(seconds);
    return settings;
}

main_window::main_window(desktop_services desktop, scan_settings settings, std::string writer_program,
                         std::string check_program)
    : desktop_(std::move(desktop)), settings_(std::move(settings)), writer_program_(std::move(writer_program)),
      check_program_(std::move(check_program))
{
    setObjectName(QStringLiteral("root"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(window_title);
    // Where the screen is smaller (a laptop at twice the scale), as large
    // as it allows, so that every button can be reached.
    const QScreen *on = screen();
    resize(on ? start_size(on->availableGeometry().size()) : QSize(1100, 650));

    add_menus();
    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(build_header());
    layout->addWidget(build_button_row());
    layout->addLayout(build_table(), 1);
    layout->addLayout(build_footer_row());
    setCentralWidget(central);
    add_status_bar();
}

main_window::~main_window()
{
    // The stack goes with the window's children, after its members: it
    // must not report to them as it clears.
    undo_->disconnect(this);
    // Destroyed without being closed (by its owner, at the end of the
    // program): the scan's thread must see its readers killed and reaped
    // before it ends, and the window's state it reports to goes now.
    if (scan_thread_) {
        job_->cancel.cancel();
        scan_thread_->wait();
    }
}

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
    include_subfolders_->setChecked(settings_.subfolders);
    connect(include_subfolders_, &QAction::toggled, this, [this](bool on) {
        // A scan already running keeps what it started with.
        settings_.subfolders = on;
        QSettings saved(maker_full_name, program_name);
        saved.setValue(subfolders_key, on);
        saved.sync();
    });
    QAction *remember = limits->addAction(QStringLiteral("Remember Reads"));
    remember->setObjectName(QStringLiteral("remember_reads"));
    remember->setCheckable(true);
    remember->setChecked(QSettings(maker_full_name, program_name).value(remember_reads_key, true).toBool());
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
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, this, &QWidget::close);
    setAcceptDrops(true);
}

QStringList main_window::recent_folders() const
{
    QStringList folders = QSettings(maker_full_name, program_name).value(recent_folders_key).toStringList();
    folders.removeAll(QString());
    return folders.mid(0, recent_folder_count);
}

void main_window::remember_folder(const QString &folder)
{
    QStringList folders = recent_folders();
    folders.removeAll(folder);
    folders.prepend(folder);
    QSettings saved(maker_full_name, program_name);
    saved.setValue(recent_folders_key, folders.mid(0, recent_folder_count));
    saved.sync();
    fill_recent_menu();
}

void main_window::fill_recent_menu()
{
    recent_menu_->clear();
    const QStringList folders = recent_folders();
    for (const QString &folder : folders) {
        QAction *entry = recent_menu_->addAction(escaped(folder));
        entry->setData(folder);
        connect(entry, &QAction::triggered, this, [this, folder] {
            if (!scanning() && may_discard_edits())
                start_scan(folder);
        });
    }
    recent_menu_->setEnabled(!folders.isEmpty());
}

void main_window::scan_again()
{
    if (table_folder_.empty() || scanning() || !may_discard_edits())
        return;
    start_scan(table_folder());
}

void main_window::dragEnterEvent(QDragEnterEvent *event)
{
    if (!scanning() && !dropped_folder(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void main_window::dropEvent(QDropEvent *event)
{
    const QString folder = dropped_folder(event->mimeData());
    if (folder.isEmpty() || scanning())
        return;
    event->acceptProposedAction();
    // Asked after the drop has ended: the dragging program waits for it.
    QMetaObject::invokeMethod(
        this,
        [this, folder] {
            if (!scanning() && may_discard_edits())
                start_scan(folder);
        },
        Qt::QueuedConnection);
}

void main_window::show_find()
{
    find_bar_->show();
    find_field_->setFocus();
    find_field_->selectAll();
}

void main_window::hide_find()
{
    find_field_->clear();
    find_bar_->hide();
    tree_->setFocus();
}

void main_window::add_edit_menu()
{
    QMenu *edit = menuBar()->addMenu(QStringLiteral("Edit"));
    edit->setObjectName(QStringLiteral("edit_menu"));
    row_menu_ = new QMenu(this);
    const auto add = [this](QMenu *menu, const char *object_name, const QString &label, const QKeySequence &key,
                            void (main_window::*command)()) {
        auto *action = menu->addAction(label);
        action->setObjectName(QLatin1String(object_name));
        action->setShortcut(key);
        connect(action, &QAction::triggered, this, command);
        row_menu_->addAction(action);
        return action;
    };
    undo_ = new QUndoStack(this);
    undo_action_ = undo_->createUndoAction(this, QStringLiteral("Undo"));
    undo_action_->setObjectName(QStringLiteral("undo"));
    undo_action_->setShortcuts(QKeySequence::Undo);
    redo_action_ = undo_->createRedoAction(this, QStringLiteral("Redo"));
    redo_action_->setObjectName(QStringLiteral("redo"));
    redo_action_->setShortcuts(QKeySequence::Redo);
    edit->addAction(undo_action_);
    edit->addAction(redo_action_);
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
    for (const auto &entry : entries)
        add(edit, entry.object_name, entry.label, QKeySequence(entry.key), entry.command)
            ->setShortcuts(entry.key);
    edit->addSeparator();
    row_menu_->addSeparator();
    add(edit, "set_title", QStringLiteral("Set Title\u2026"), {}, &main_window::set_title);
    add(edit, "set_comment", QStringLiteral("Set Comment\u2026"), {}, &main_window::set_comment);
    title_from_name_ = add(edit, "title_from_file_name", QStringLiteral("Title from File Name"), {},
                           &main_window::title_from_file_name);
    edit->addSeparator();
    row_menu_->addSeparator();
    restore_original_ =
        add(edit, "restore_original", QStringLiteral("Restore Original\u2026"), {}, &main_window::restore_original);
    connect(edit, &QMenu::aboutToShow, this, &main_window::update_restore_action);
    connect(row_menu_, &QMenu::aboutToShow, this, &main_window::update_restore_action);
    add(edit, "remove_backups", QStringLiteral("Remove Backups\u2026"), {}, &main_window::remove_selected_backups);
    edit->addSeparator();
    QAction *find = edit->addAction(QStringLiteral("Find\u2026"));
    find->setObjectName(QStringLiteral("find"));
    find->setShortcut(QKeySequence::Find);
    connect(find, &QAction::triggered, this, &main_window::show_find);
}

QWidget *main_window::build_header()
{
    auto *header = new QWidget;
    header->setObjectName(QStringLiteral("header"));
    header->setAutoFillBackground(true);
    QPalette header_palette = header->palette();
    header_palette.setColor(QPalette::Window, QColor(QStringLiteral("#f0f0f0")));
    header->setPalette(header_palette);
    place_header_images(header, desktop_);
    return header;
}

QLayout *main_window::build_table()
{
    rows_ = new table_model(this);
    shown_ = new table_order(rows_, this);
    tree_ = make_table_view(shown_);
    connect(rows_, &table_model::edited, this, &main_window::edits_changed);
    // Never during a scan or a write.
    tree_->may_edit = [this](const QModelIndex &) { return !scanning(); };
    tree_->refused = [this](const QModelIndex &index) { refuse_edit(index); };
    // Why a row cannot be written is said of that row: it goes when the
    // user moves on, other messages stay their time.
    connect(tree_->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] {
        if (!refusal_shown_.isEmpty() && statusBar()->currentMessage() == refusal_shown_)
            statusBar()->clearMessage();
        refusal_shown_.clear();
    });
    tree_->setItemDelegate(new undoable_delegate(
        [this](const QModelIndex &shown, const QString &text) {
            const int row = shown_->mapToSource(shown).row();
            const QString action = shown.column() == title_column ? QStringLiteral("Title") : QStringLiteral("Comment");
            change_cells(action, {{rows_->file_name(row), shown.column(), text}});
        },
        tree_));
    connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        if (scanning() || !tree_->selectionModel()->hasSelection())
            return;
        row_menu_->exec(tree_->viewport()->mapToGlobal(at));
    });
    // The find field, shown by Ctrl+F above the table.
    find_bar_ = new QWidget;
    find_bar_->setObjectName(QStringLiteral("find_bar"));
    auto *find_box = new QHBoxLayout(find_bar_);
    find_box->setContentsMargins(0, 0, 0, 5);
    find_box->addWidget(new QLabel(QStringLiteral("Find:")));
    find_field_ = new QLineEdit;
    find_field_->setObjectName(QStringLiteral("find_field"));
    find_field_->setPlaceholderText(QStringLiteral("File name, title or comment"));
    find_field_->setClearButtonEnabled(true);
    find_box->addWidget(find_field_, 1);
    find_bar_->hide();
    connect(find_field_, &QLineEdit::textChanged, this,
            [this](const QString &text) {
                shown_->set_text_filter(text, *tree_->selectionModel());
                edits_changed();
            });
    auto *close_find = new QShortcut(QKeySequence(Qt::Key_Escape), find_field_);
    close_find->setContext(Qt::WidgetShortcut);
    connect(close_find, &QShortcut::activated, this, &main_window::hide_find);
    auto *table_box = new QVBoxLayout;
    table_box->setContentsMargins(10, 10, 10, 10);
    table_box->setSpacing(0);
    table_box->addWidget(find_bar_);
    table_box->addWidget(tree_);
    return table_box;
}

QLayout *main_window::build_footer_row()
{
    auto *footer_box = new QHBoxLayout;
    footer_box->setContentsMargins(0, 5, 0, 5);
    footer_box->addWidget(build_footer(desktop_), 0, Qt::AlignHCenter);
    return footer_box;
}

void main_window::add_status_bar()
{
    // A widget, not a status message: menus clear messages as they are
    // browsed.
    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("scan_status"));
    statusBar()->addWidget(status_, 1);
}

QWidget *main_window::build_button_row()
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 5, 0, 5);
    layout->setSpacing(0);
    layout->addStretch();
    const struct {
        const char *object_name;
        QString label;
        void (main_window::*command)();
    } buttons[] = {
        {"select_folder_button", QStringLiteral("Select Video Folder"), &main_window::choose_folder},
        {"view_csv_button", QStringLiteral("View CSV"), &main_window::view_csv},
        {"export_location_button", QStringLiteral("Set Export Location"), &main_window::choose_export_folder},
        {"write_changes_button", QStringLiteral("Write Changes"), &main_window::write_changes},
    };
    for (const auto &entry : buttons) {
        auto *button = new QPushButton(entry.label);
        button->setObjectName(QLatin1String(entry.object_name));
        button->setFont(QFont(QStringLiteral("Arial"), 12));
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, entry.command);
        // Write Changes is there only while there are edits to write.
        if (entry.command == &main_window::write_changes) {
            write_button_ = button;
            button->setEnabled(false);
        } else {
            command_buttons_.append(button);
        }
        layout->addSpacing(10);
        layout->addWidget(button);
        layout->addSpacing(10);
    }
    layout->addStretch();
    return row;
}

bool main_window::scanning() const
{
    return scan_thread_ != nullptr;
}

const std::optional<QString> &main_window::last_csv_path() const
{
    return last_csv_path_;
}

const std::optional<QString> &main_window::custom_export_folder() const
{
    return custom_export_folder_;
}

int main_window::unwritten_changes() const
{
    return rows_->edit_count();
}

void main_window::choose_folder()
{
    if (scanning() || !may_discard_edits())
        return;
    run_command(desktop_, this, QStringLiteral("Scan Failed"), [this] {
        if (const std::optional<QString> folder = desktop_.choose_directory(this, chooser_start({table_folder()})))
            start_scan(*folder);
    });
}

void main_window::view_csv()
{
    if (scanning())
        return;
    if (last_csv_path_ && !last_csv_path_->isEmpty() && QFileInfo::exists(*last_csv_path_)) {
        open_path(*last_csv_path_, QStringLiteral("text/csv"), QStringLiteral("CSV files"),
                  QStringLiteral("Cannot Open CSV"), true);
        return;
    }
    desktop_.warning(this, {QStringLiteral("No CSV"),
                            QStringLiteral("No metadata file available yet. Please run a scan first.")});
}

void main_window::open_path(const QString &path, const QString &mime_type, const QString &kind,
                            const QString &title, bool offer_folder)
{
    run_command(desktop_, this, title, [&] {
        const std::optional<QString> problem = desktop_.open_problem(mime_type, kind);
        if (!problem) {
            desktop_.open_with_default_app(path);
            return;
        }
        // Said in plain words, with what can be done instead: a viewer
        // that never opens must not look like success.
        QStringList choices;
        if (offer_folder)
            choices << QStringLiteral("Open Containing Folder");
        choices << QStringLiteral("Copy Path") << QStringLiteral("Close");
        const int chosen = desktop_.choose(this, {title, *problem + QStringLiteral("\n\n") + escaped(path)}, choices);
        if (chosen < 0 || chosen + 1 == int(choices.size()))
            return;
        if (choices[chosen] == QLatin1String("Copy Path")) {
            QGuiApplication::clipboard()->setText(path);
            return;
        }
        open_path(QFileInfo(path).absolutePath(), QStringLiteral("inode/directory"), QStringLiteral("folders"),
                  QStringLiteral("Cannot Open Folder"), false);
    });
}

void main_window::choose_export_folder()
{
    if (scanning())
        return;
    run_command(desktop_, this, QStringLiteral("Export Location Not Set"), [this] {
        const std::optional<QString> folder =
            desktop_.choose_directory(this, chooser_start({custom_export_folder_.value_or(QString()), table_folder()}));
        if (!folder)
            return;
        // Tested now, by what the folder says of itself (nothing is
        // created in it): a folder that cannot take a report would make
        // every later scan fail.
        if (const std::optional<failure> refused =
                check_report_place({}, QFile::encodeName(*folder).toStdString())) {
            const QString kept = custom_export_folder_
                ? QStringLiteral("Reports still go to:\n") + escaped(*custom_export_folder_)
                : QStringLiteral("Reports still go into each scanned folder.");
            desktop_.warning(this, {QStringLiteral("Export Location Not Set"),
                                    escaped(refused->reason) + QStringLiteral("\n\n") + kept});
            return;
        }
        custom_export_folder_ = *folder;
        use_scanned_folder_->setEnabled(true);
        desktop_.information(this, {QStringLiteral("Export Folder Set"),
                                    QStringLiteral("CSV files will now be saved to:\n") + escaped(*folder)});
    });
}

void main_window::use_scanned_folder_for_reports()
{
    custom_export_folder_.reset();
    use_scanned_folder_->setEnabled(false);
    statusBar()->showMessage(QStringLiteral("Reports will be saved into each scanned folder."), 10000);
}

void main_window::write_changes()
{
    start_writes(false);
}

void main_window::start_writes(bool asked)
{
    if (scanning())
        return;
    auto job = std::make_shared<scan_job>();
    // In the order the table shows them.
    std::vector<int> edited = rows_->edited_rows();
    shown_->sort_as_shown(edited);
    std::vector<row_edit> rows;
    rows.reserve(edited.size());
    for (const int row : edited)
        rows.push_back({rows_->file_name(row), rows_->edit(row, title_column), rows_->edit(row, comment_column)});
    job->writes = edits_from_table(rows, table_folder_, table_identities_);
    if (job->writes.empty())
        return;
    if (!asked && !ask({QStringLiteral("Write Changes"), write_question(job->writes), write_details(job->writes)}, true))
        return;
    job->folder = table_folder_;
    job->subfolders = table_subfolders_;
    job->writer_program = writer_program_;
    job->check_program = check_program_;
    start_job(job);
}

void main_window::title_from_file_name()
{
    if (scanning())
        return;
    std::vector<cell_change> changes;
    int replaced = 0; // titles not empty that would change
    for (const int row : selected_rows()) {
        // A file in a subfolder is named by its path: the title is its own name.
        const QString &path = rows_->file_name(row);
        const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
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
                                         const int row = row_of_name_.value(change.file, -1);
                                         return !rows_->index(row, title_column).data(Qt::EditRole).toString().isEmpty();
                                     }),
                      changes.end());
    }
    change_cells(QStringLiteral("Title from File Name"), std::move(changes));
}

std::vector<int> main_window::selected_rows() const
{
    QModelIndexList shown = tree_->selectionModel()->selectedRows();
    std::sort(shown.begin(), shown.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    std::vector<int> rows;
    rows.reserve(std::size_t(shown.size()));
    for (const QModelIndex &index : shown)
        rows.push_back(shown_->mapToSource(index).row());
    return rows;
}

void main_window::change_cells(const QString &action, std::vector<cell_change> changes)
{
    if (changes.empty() || scanning())
        return;
    std::vector<int> refused;
    changes.erase(std::remove_if(changes.begin(), changes.end(),
                                 [&](const cell_change &change) {
                                     const int row = row_of_name_.value(change.file, -1);
                                     if (row < 0 || rows_->refusal(row).isEmpty())
                                         return false;
                                     if (std::find(refused.begin(), refused.end(), row) == refused.end())
                                         refused.push_back(row);
                                     return true;
                                 }),
                  changes.end());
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
        return rows_->edit(row, column);
    };
    // Applied once, by push; the edits' count is shown again as the
    // stack's index moves.
    undo_->push(new cell_edits_command(action, std::move(changes), get, set));
}

void main_window::copy_rows()
{
    const std::vector<int> rows = selected_rows();
    if (rows.empty())
        return;
    std::vector<std::vector<std::optional<QString>>> lines;
    lines.reserve(rows.size() + 1);
    lines.emplace_back(columns.cbegin(), columns.cend());
    for (const int row : rows) {
        std::vector<std::optional<QString>> line;
        line.reserve(column_count);
        for (int column = 0; column < int(column_count); ++column)
            line.push_back(rows_->shown_value(row, column));
        lines.push_back(std::move(line));
    }
    QGuiApplication::clipboard()->setText(tab_separated(lines));
    statusBar()->showMessage(rows.size() == 1 ? QStringLiteral("Copied 1 row.")
                                              : QStringLiteral("Copied %1 rows.").arg(rows.size()),
                             10000);
}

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
    if (lines.size() != 1 && lines.size() != rows.size()) {
        refuse(QStringLiteral("%1 lines cannot fill %2 selected rows: paste one line, or one line per "
                              "selected row.")
                   .arg(lines.size())
                   .arg(rows.size()));
        return;
    }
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
    for (const int row : rows)
        if (rows_->index(row, column).data(Qt::EditRole).toString() != shared)
            shared.clear();
    const QString name = column == title_column ? QStringLiteral("Title") : QStringLiteral("Comment");
    const std::optional<QString> text = desktop_.ask_text(
        this, QStringLiteral("Set %1").arg(name),
        rows.size() == 1 ? QStringLiteral("%1 of %2:").arg(name, rows_->file_name(rows.front()))
                         : QStringLiteral("%1 of the %2 selected files:").arg(name).arg(rows.size()),
        shared);
    if (!text)
        return;
    std::vector<cell_change> changes;
    for (const int row : rows)
        changes.push_back({rows_->file_name(row), column, *text});
    change_cells(QStringLiteral("Set %1").arg(name), std::move(changes));
}

QString main_window::table_folder() const
{
    return QFile::decodeName(QByteArray::fromStdString(table_folder_));
}

QString main_window::path_of(int row) const
{
    const QString folder = table_folder();
    return folder + (folder.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + rows_->file_name(row);
}

void main_window::open_file()
{
    const QModelIndex current = tree_->currentIndex();
    if (!current.isValid())
        return;
    const QString path = path_of(shown_->mapToSource(current).row());
    // By its name only: the file's bytes are read by sandboxed workers alone.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    open_path(path, type.name(), QStringLiteral("%1 files").arg(QFileInfo(path).suffix().toUpper()),
              QStringLiteral("Cannot Open File"), true);
}

void main_window::open_containing_folder()
{
    const QModelIndex current = tree_->currentIndex();
    if (!current.isValid())
        return;
    open_path(QFileInfo(path_of(shown_->mapToSource(current).row())).absolutePath(), QStringLiteral("inode/directory"),
              QStringLiteral("folders"), QStringLiteral("Cannot Open Folder"), false);
}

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

void main_window::restore_original()
{
    const QModelIndex current = tree_->currentIndex();
    if (scanning() || !current.isValid())
        return;
    const int row = shown_->mapToSource(current).row();
    const QString name = rows_->file_name(row);
    const std::string path = QFile::encodeName(path_of(row)).toStdString();
    if (backups_of(path).empty()) {
        desktop_.information(this, {QStringLiteral("Restore Original"),
                                    QStringLiteral("%1 has no backup.").arg(escaped(name))});
        return;
    }
    // The folder is read again after it: edits not written would go.
    if (!may_discard_edits(QStringLiteral("Restoring the original scans the folder again")))
        return;
    if (!ask({QStringLiteral("Restore Original"),
              QStringLiteral("Put the original of %1 back? Its newest backup takes its name again, replacing the "
                             "file as it is now.")
                  .arg(escaped(name))},
             false))
        return;
    const auto scanned = table_identities_.find(name.toUtf8().toStdString());
    const outcome<std::string> restored = clipvane::restore_original(
        path, scanned == table_identities_.end() ? std::nullopt : std::optional<file_identity>(scanned->second));
    if (!restored) {
        desktop_.warning(this, {QStringLiteral("Original Not Restored"),
                                QStringLiteral("%1 was not restored: %2").arg(escaped(name), restored.error().reason)});
        return;
    }
    statusBar()->showMessage(QStringLiteral("Restored the original of %1.").arg(escaped(name)), 10000);
    start_scan(table_folder());
}

void main_window::remove_selected_backups()
{
    if (scanning())
        return;
    std::vector<backup_file> backups;
    std::size_t files = 0;
    std::int64_t bytes = 0;
    std::vector<std::string> paths;
    for (const int row : selected_rows())
        paths.push_back(QFile::encodeName(path_of(row)).toStdString());
    // The folder listed once, however many rows are selected.
    for (const std::vector<backup_file> &found : backups_of(paths)) {
        files += found.empty() ? 0 : 1;
        for (const backup_file &backup : found)
            bytes += backup.frees_space ? backup.bytes : 0;
        backups.insert(backups.end(), found.cbegin(), found.cend());
    }
    if (backups.empty()) {
        desktop_.information(this, {QStringLiteral("Remove Backups"),
                                    QStringLiteral("The selected files have no backups.")});
        return;
    }
    QStringList names;
    for (const backup_file &backup : backups)
        names << display_path(backup.path);
    const QString what = backups.size() == 1 ? QStringLiteral("1 backup") : QStringLiteral("%1 backups").arg(backups.size());
    if (!ask({QStringLiteral("Remove Backups"),
              QStringLiteral("Remove %1 of %2, freeing %3? The files themselves stay as they are.")
                  .arg(what, files_text(files), size_text(bytes)),
              names.join(QLatin1Char('\n'))},
             false))
        return;
    const removal_result result = remove_backups(backups);
    if (result.failures.empty()) {
        statusBar()->showMessage(QStringLiteral("Removed %1.").arg(what), 10000);
        return;
    }
    QStringList failures;
    for (const std::string &failure : result.failures)
        failures << QString::fromStdString(failure);
    desktop_.warning(this, {QStringLiteral("Some Backups Not Removed"),
                            QStringLiteral("Removed %1 of %2 backups. Not removed:\n")
                                    .arg(result.removed.size())
                                    .arg(backups.size())
                                + escaped(failures.join(QLatin1Char('\n')))});
}

void main_window::clear_edits()
{
    if (scanning())
        return;
    const int column = tree_->currentIndex().column();
    std::vector<cell_change> changes;
    for (const int row : selected_rows())
        for (const int tag : {title_column, comment_column})
            if (!is_tag_column(column) || tag == column)
                changes.push_back({rows_->file_name(row), tag, QString()});
    change_cells(QStringLiteral("Clear Edits"), std::move(changes));
}

void main_window::set_reading_limits()
{
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(settings_.file_timeout).count();
    const std::optional<int> seconds = desktop_.choose_file_time(
        this, int(std::clamp<std::int64_t>(now, shortest_file_time, longest_file_time)));
    if (!seconds)
        return;
    const int chosen = std::clamp(*seconds, shortest_file_time, longest_file_time);
    // A scan already running keeps the limit it started with.
    settings_.file_timeout = std::chrono::seconds(chosen);
    QSettings saved(maker_full_name, program_name);
    saved.setValue(file_time_key, chosen);
    saved.sync();
}

void main_window::set_remember_reads(bool on)
{
    // A scan already running keeps the cache it started with.
    settings_.cache_file = on ? remembered_reads_file() : std::string();
    QSettings saved(maker_full_name, program_name);
    saved.setValue(remember_reads_key, on);
    saved.sync();
}

void main_window::clear_remembered_reads()
{
    run_command(desktop_, this, QStringLiteral("Clear Remembered Reads"), [this] {
        const std::size_t forgotten = forget_remembered_reads();
        statusBar()->showMessage(forgotten == 0 ? QStringLiteral("No reads were remembered.")
                                 : forgotten == 1
                                     ? QStringLiteral("Forgot the reads of 1 file.")
                                     : QStringLiteral("Forgot the reads of %1 files.").arg(forgotten),
                                 10000);
    });
}

void main_window::refuse_edit(const QModelIndex &index)
{
    refuse_rows({shown_->mapToSource(index).row()});
}

void main_window::refuse_rows(const std::vector<int> &rows)
{
    if (rows.empty() || rows_->refusal(rows.front()).isEmpty())
        return;
    QString text = QStringLiteral("%1 cannot be written: %2.").arg(rows_->file_name(rows.front()),
                                                                   rows_->refusal(rows.front()));
    if (rows.size() == 2)
        text += QStringLiteral(" Nor can 1 more selected file; its row's tooltip says why.");
    else if (rows.size() > 2)
        text += QStringLiteral(" Nor can %1 more selected files; each row's tooltip says why.").arg(rows.size() - 1);
    statusBar()->showMessage(text, 10000);
    refusal_shown_ = text;
}

void main_window::edits_changed()
{
    const int edits = unwritten_changes();
    // Clean whenever nothing is left to write.
    if (edits == 0 && !undo_->isClean())
        undo_->setClean();
    if (write_button_)
        write_button_->setEnabled(edits > 0 && !scanning());
    QString text = scan_status_;
    if (!shown_->text_filter().isEmpty() && rows_->rowCount() > 0) {
        // "5 of 32 files shown" in place of "32 files".
        const QString all = files_text(std::size_t(rows_->rowCount()));
        const QString shown = QStringLiteral("%1 of %2 shown").arg(shown_->rowCount()).arg(all);
        const QString separator = QStringLiteral(" \u00b7 ");
        if (text == all || text.startsWith(all + separator))
            text = shown + text.mid(all.size());
        else
            text = shown + (text.isEmpty() ? QString() : separator + text);
    }
    if (edits > 0)
        text += (text.isEmpty() ? QString() : QStringLiteral(" \u00b7 "))
            + (edits == 1 ? QStringLiteral("1 unwritten change") : QStringLiteral("%1 unwritten changes").arg(edits));
    status_->setText(text);
}

bool main_window::may_discard_edits(const QString &why)
{
    const int edits = unwritten_changes();
    if (edits == 0)
        return true;
    const QString count = edits == 1 ? QStringLiteral("1 unwritten change")
                                     : QStringLiteral("%1 unwritten changes").arg(edits);
    return ask({QStringLiteral("Unwritten Changes"),
                why.isEmpty() ? QStringLiteral("Discard %1?").arg(count)
                              : QStringLiteral("%1: discard %2?").arg(why, count)},
               false);
}

void main_window::update_restore_action()
{
    const QModelIndex current = tree_->currentIndex();
    restore_original_->setEnabled(
        !scanning() && current.isValid()
        && has_backup(QFile::encodeName(path_of(shown_->mapToSource(current).row())).toStdString()));
}

bool main_window::ask(const box_message &message, bool yes_first)
{
    asking_ = true;
    const bool yes = desktop_.question(this, message, yes_first);
    asking_ = false;
    if (outcome_waits_) {
        // The question is gone; the outcome comes once its asker has
        // taken the No.
        outcome_waits_ = false;
        QMetaObject::invokeMethod(this, &main_window::end_scan, Qt::QueuedConnection);
    }
    return yes;
}

void main_window::start_scan(const QString &folder)
{
    auto job = std::make_shared<scan_job>();
    job->folder = QFile::encodeName(folder).toStdString();
    start_job(job);
}

void main_window::start_job(const std::shared_ptr<scan_job> &job)
{
    if (custom_export_folder_)
        job->export_folder = QFile::encodeName(*custom_export_folder_).toStdString();
    job->settings = settings_;
    // Written rows are read again as they were named: beneath the folder
    // or in it, whatever the menu says now.
    if (!job->writes.empty())
        job->settings.subfolders = job->subfolders;

    progress_ = new QProgressDialog(this);
    progress_->setObjectName(QStringLiteral("scan_progress"));
    progress_->setWindowTitle(job->writes.empty() ? QStringLiteral("Scanning") : QStringLiteral("Writing Changes"));
    progress_->setCancelButtonText(QStringLiteral("Cancel"));
    // This window hides it, when the scan's outcome is in.
    progress_->setAutoReset(false);
    progress_->setAutoClose(false);
    progress_->setRange(0, 0);
    progress_->setMinimumDuration(500);
    progress_->setValue(0);
    // Cancel, Escape and closing the dialog all say canceled().
    connect(progress_, &QProgressDialog::canceled, this, [job] { job->cancel.cancel(); });

    job_ = job;
    scan_thread_ = QThread::create([job, this] {
        run_job(*job, [this](bool writing, std::size_t done, std::size_t total) {
            QMetaObject::invokeMethod(this, [this, writing, done, total] { show_progress(writing, done, total); },
                                      Qt::QueuedConnection);
        });
    });
    scan_thread_->setParent(this);
    connect(scan_thread_, &QThread::finished, this, &main_window::end_scan);
    set_commands_enabled(false);
    scan_thread_->start();
}

void main_window::show_progress(bool writing, std::size_t done, std::size_t total)
{
    // A report still on its way from a cancelled scan must not bring the
    // dialog back.
    if (!progress_ || progress_->wasCanceled())
        return;
    // Listing a tree counts the files found; writing names the file at
    // work; reading counts the files done.
    if (!writing && total == 0) {
        progress_->setLabelText(QStringLiteral("Listing folders\u2026 %1 found").arg(files_text(done)));
        return;
    }
    progress_->setLabelText((writing ? QStringLiteral("Writing %1 of %2\u2026").arg(done + 1)
                                     : QStringLiteral("Reading %1 of %2\u2026").arg(done))
                                .arg(files_text(total)));
    progress_->setMaximum(int(total));
    progress_->setValue(int(done));
}

void main_window::end_scan()
{
    // A question open now was asked before this outcome: it would be
    // answered on stale counts, and a box shown over it hides it. It is
    // closed as No first (ask() then brings the outcome back).
    if (asking_) {
        outcome_waits_ = true;
        desktop_.close_question();
        return;
    }
    const std::shared_ptr<scan_job> job = std::move(job_);
    scan_thread_->deleteLater();
    scan_thread_ = nullptr;
    delete progress_;
    set_commands_enabled(true);
    if (close_after_scan_) {
        emit scan_finished();
        close();
        return;
    }
    show_scan_outcome(*job);
    emit scan_finished();
    // Closing asked for the writes: it goes on once every file is written.
    if (std::exchange(close_after_writes_, false) && unwritten_changes() == 0)
        close();
}

void main_window::show_scan_outcome(scan_job &job)
{
    std::optional<QString> report;
    if (job.report_path)
        report = QFile::decodeName(QByteArray::fromStdString(*job.report_path));
    const job_outcome outcome = outcome_of(job.result, writes_of(job), job.failure, report);
    if (outcome.refill) {
        remember_folder(QFile::decodeName(QByteArray::fromStdString(job.folder)));
        // The same folder read again (after a write, or on the user's
        // word) is shown as it was left: selection, current cell and
        // scroll position, by file name. The sort stays for any folder.
        const bool same_folder = table_folder_ == job.folder && table_subfolders_ == job.settings.subfolders;
        const table_place place = same_folder ? place_in_table() : table_place();
        table_folder_ = job.folder;
        table_subfolders_ = job.settings.subfolders;
        table_identities_ = std::move(job.identities);
        fill_table(std::move(job.result.records));
        if (same_folder)
            return_to(place);
    }
    settle_writes(job, outcome.refill);
    if (report)
        last_csv_path_ = report;
    if (outcome.status) {
        scan_status_ = *outcome.status;
        edits_changed();
    }
    for (const outcome_box &box : outcome.boxes)
        show_box(desktop_, this, box);
    // An export folder that failed is named, and the user offered a way
    // out rather than a failure on every later scan.
    if (job.export_failed && custom_export_folder_
        && QFile::encodeName(*custom_export_folder_).toStdString() == *job.export_folder
        && ask({QStringLiteral("Export Folder Unavailable"),
                QStringLiteral("Reports cannot be written to the export folder:\n%1\n\nWrite reports into the "
                               "scanned folder again?")
                    .arg(escaped(*custom_export_folder_))},
               true)) {
        use_scanned_folder_for_reports();
        // Nothing was read: the folder is scanned again, its report beside it.
        if (!outcome.refill && job.writes.empty())
            QMetaObject::invokeMethod(
                this, [this, folder = QFile::decodeName(QByteArray::fromStdString(job.folder))] { start_scan(folder); },
                Qt::QueuedConnection);
    }
}

void main_window::settle_writes(const scan_job &job, bool table_refilled)
{
    if (job.writes.empty())
        return;
    // What the files hold now is no step to undo.
    undo_->clear();
    QHash<QString, int> rows;
    for (int row = 0; row < rows_->rowCount(); ++row)
        rows.insert(rows_->file_name(row), row);
    for (const auto &outcome : job.written) {
        const auto found = rows.constFind(outcome.file->name);
        if (found == rows.cend())
            continue;
        const tag_values &values = outcome.file->values;
        if (table_refilled && !outcome.result.written) {
            // The new rows show the files as they are now; an edit that
            // was not written stays an edit, to be mended or written again.
            if (values.title)
                rows_->set_edit(*found, title_column, *values.title);
            if (values.comment)
                rows_->set_edit(*found, comment_column, *values.comment);
        } else if (!table_refilled && outcome.result.written) {
            // No new rows: the rows of the files written show their new
            // values; the others keep their edits.
            if (values.title)
                rows_->set_value(*found, title_column, library_form(*values.title));
            if (values.comment)
                rows_->set_value(*found, comment_column, library_form(*values.comment));
            const std::string name = outcome.file->name.toUtf8().toStdString();
            if (outcome.now)
                table_identities_[name] = *outcome.now;
            else
                table_identities_.erase(name);
        }
    }
}

void main_window::fill_table(metadata_list records)
{
    rows_->set_records(std::move(records));
    mark_linked_files();
    // Steps name rows that are gone.
    undo_->clear();
    row_of_name_.clear();
    row_of_name_.reserve(rows_->rowCount());
    for (int row = 0; row < rows_->rowCount(); ++row)
        row_of_name_.insert(rows_->file_name(row), row);
}

void main_window::mark_linked_files()
{
    // A write replaces the file by a new one under its name: the file's
    // other names would keep the old one.
    const std::map<QString, QString> reasons = files_with_other_names(table_folder_, table_identities_);
    if (reasons.empty())
        return;
    for (int row = 0; row < rows_->rowCount(); ++row) {
        const auto found = reasons.find(rows_->file_name(row));
        if (found != reasons.end())
            rows_->set_refusal(row, found->second);
    }
}

main_window::table_place main_window::place_in_table() const
{
    table_place place;
    for (const QModelIndex &shown : tree_->selectionModel()->selectedRows())
        place.selected.insert(rows_->file_name(shown_->mapToSource(shown).row()));
    const QModelIndex current = tree_->currentIndex();
    if (current.isValid()) {
        place.current = rows_->file_name(shown_->mapToSource(current).row());
        place.current_column = current.column();
    }
    const QModelIndex top = tree_->indexAt(QPoint(0, 0));
    if (top.isValid())
        place.top = rows_->file_name(shown_->mapToSource(top).row());
    place.horizontal = tree_->horizontalScrollBar()->value();
    return place;
}

void main_window::return_to(const table_place &place)
{
    if (place.selected.isEmpty() && !place.current && !place.top)
        return;
    std::vector<bool> selected(std::size_t(rows_->rowCount()));
    int current = -1;
    int top = -1;
    for (int row = 0; row < rows_->rowCount(); ++row) {
        const QString name = rows_->file_name(row);
        selected[std::size_t(row)] = place.selected.contains(name);
        if (place.current && name == *place.current)
            current = row;
        if (place.top && name == *place.top)
            top = row;
    }
    QItemSelectionModel &selection = *tree_->selectionModel();
    shown_->select_source_rows(selection, selected);
    if (current >= 0 && shown_->shown_row(current) >= 0)
        selection.setCurrentIndex(shown_->index(shown_->shown_row(current), place.current_column),
                                  QItemSelectionModel::NoUpdate);
    if (top >= 0 && shown_->shown_row(top) >= 0)
        tree_->scrollTo(shown_->index(shown_->shown_row(top), 0), QAbstractItemView::PositionAtTop);
    tree_->horizontalScrollBar()->setValue(place.horizontal);
}

void main_window::fit_columns()
{
    for (int column = 0; column < int(column_count); ++column)
        tree_->resizeColumnToContents(column);
}

void main_window::apply_attention_filter()
{
    shown_->set_only_attention(attention_filter_->isChecked(), *tree_->selectionModel());
    // The count shown while Find narrows the rows.
    edits_changed();
}

void main_window::set_commands_enabled(bool enabled)
{
    for (QPushButton *button : std::as_const(command_buttons_))
        button->setEnabled(enabled);
    write_button_->setEnabled(enabled && unwritten_changes() > 0);
    // The table's edits stay as they are while a job runs.
    undo_action_->setEnabled(enabled && undo_->canUndo());
    redo_action_->setEnabled(enabled && undo_->canRedo());
}

void main_window::closeEvent(QCloseEvent *event)
{
    // Asked once: a close that waits for a scan to end comes back here.
    // While a job runs the edits cannot be written now: discard or stay.
    if (!close_after_scan_ && scanning() && !may_discard_edits()) {
        event->ignore();
        return;
    }
    if (!close_after_scan_ && !scanning() && unwritten_changes() > 0) {
        const int edits = unwritten_changes();
        const int chosen = desktop_.choose(
            this,
            {QStringLiteral("Unwritten Changes"),
             edits == 1 ? QStringLiteral("Write 1 unwritten change before closing?")
                        : QStringLiteral("Write %1 unwritten changes before closing?").arg(edits)},
            {QStringLiteral("Write Changes"), QStringLiteral("Discard"), QStringLiteral("Cancel")});
        if (chosen != 1) {
            event->ignore();
            if (chosen == 0) {
                start_writes(true);
                close_after_writes_ = scanning();
            }
            return;
        }
    }
    if (!scanning()) {
        QMainWindow::closeEvent(event);
        return;
    }
    // The readers are killed at once; the window closes as soon as the
    // scan's thread has reaped them and ended.
    close_after_scan_ = true;
    job_->cancel.cancel();
    event->ignore();
}

} // namespace clipvane
