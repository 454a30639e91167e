#include "app/main_window.h"

#include "app/branding.h"
#include "app/outcome_text.h"
#include "app/table_model.h"
#include "cache/read_cache.h"
#include "jobs/apply_job.h"
#include "report/csv_report.h"

#include <QAction>
#include <QCloseEvent>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QHash>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QThread>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>

#include <sys/stat.h>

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
    std::vector<edit_outcome> written; // every write tried, in order
    std::map<std::string, file_identity> identities;
    scan_result result;
    std::optional<std::string> report_path;
    std::optional<QString> failure;
};

namespace {

// Where the reading limits are saved: the program's own settings, under
// the names the program gives itself (QSettings(maker_full_name, program_name)).
const QString program_name = QStringLiteral("Clipvane");
const QString file_time_key = QStringLiteral("reading/file_time_seconds");
const QString subfolders_key = QStringLiteral("scan/include_subfolders");
const QString remember_reads_key = QStringLiteral("reading/remember_reads");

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
    try {
        // A folder that cannot take the report fails now, before any
        // write and not after every file has been read.
        const std::string &report_folder = job.export_folder ? *job.export_folder : job.folder;
        struct stat info {};
        if (job.export_folder || (::stat(report_folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)))
            check_report_folder(report_folder);
        job_result result = apply_edits_and_report(job.folder, job.export_folder, job.writes, job.settings,
                                                   settings, options, &job.cancel);
        job.identities = std::move(result.identities);
        job.result = std::move(result.scan);
        job.report_path = std::move(result.report_path);
        job.failure = std::move(result.report_failure);
    } catch (const std::exception &failure) {
        job.failure = QString::fromUtf8(failure.what());
    }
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

// What came of each write a job tried, for its outcome's texts.
job_writes writes_of(const scan_job &job)
{
    job_writes writes;
    writes.asked = job.writes.size();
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

// The results table: one line per row of `rows`, sorted by a click on a
// heading (ascending first), its cells edited only when asked.
QTreeView *make_table_view(QAbstractItemModel *rows)
{
    auto *view = new QTreeView;
    view->setObjectName(QStringLiteral("tree"));
    view->setModel(rows);
    view->setRootIsDecorated(false);
    view->setItemsExpandable(false);
    view->setUniformRowHeights(true);
    view->setAllColumnsShowFocus(true);
    view->setWordWrap(false);
    view->header()->setStretchLastSection(false);
    for (int i = 0; i < int(column_count); ++i) {
        const bool wide = columns[std::size_t(i)] == QLatin1String("Filename")
            || columns[std::size_t(i)] == QLatin1String("Notes");
        view->setColumnWidth(i, wide ? 200 : 130);
    }
    view->setSortingEnabled(true);
    view->header()->setSortIndicator(-1, Qt::AscendingOrder);
    // Edits start only where they may: a double-click or F2 on a Title or
    // Comment cell, never during a scan or a write.
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    return view;
}

} // namespace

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
    resize(1100, 650);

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
    QMenu *view = menuBar()->addMenu(QStringLiteral("View"));
    view->setObjectName(QStringLiteral("view_menu"));
    attention_filter_ = view->addAction(QStringLiteral("Only Files Needing Attention"));
    attention_filter_->setObjectName(QStringLiteral("attention_filter"));
    attention_filter_->setCheckable(true);
    connect(attention_filter_, &QAction::toggled, this, &main_window::apply_attention_filter);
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
    settings_.cache_file = remember->isChecked() ? default_cache_file() : std::string();
    connect(remember, &QAction::toggled, this, &main_window::set_remember_reads);
    QAction *clear = limits->addAction(QStringLiteral("Clear Remembered Reads"));
    clear->setObjectName(QStringLiteral("clear_remembered_reads"));
    connect(clear, &QAction::triggered, this, &main_window::clear_remembered_reads);
    add_sites_menu(this, desktop_);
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
    connect(tree_, &QAbstractItemView::doubleClicked, this, &main_window::edit_cell);
    auto *edit_key = new QShortcut(QKeySequence(Qt::Key_F2), tree_);
    edit_key->setContext(Qt::WidgetShortcut);
    connect(edit_key, &QShortcut::activated, this, [this] {
        const QModelIndex current = tree_->currentIndex();
        edit_cell(current.siblingAtColumn(is_tag_column(current.column()) ? current.column() : title_column));
    });
    title_from_name_ = new QAction(QStringLiteral("Title from File Name"), this);
    title_from_name_->setObjectName(QStringLiteral("title_from_file_name"));
    connect(title_from_name_, &QAction::triggered, this, &main_window::title_from_file_name);
    connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        if (scanning() || !tree_->selectionModel()->hasSelection())
            return;
        QMenu menu(this);
        menu.addAction(title_from_name_);
        menu.exec(tree_->viewport()->mapToGlobal(at));
    });
    auto *table_box = new QVBoxLayout;
    table_box->setContentsMargins(10, 10, 10, 10);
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
        if (const std::optional<QString> folder = desktop_.choose_directory(this))
            start_scan(*folder);
    });
}

void main_window::view_csv()
{
    if (scanning())
        return;
    run_command(desktop_, this, QStringLiteral("Cannot Open CSV"), [this] {
        if (last_csv_path_ && !last_csv_path_->isEmpty() && QFileInfo::exists(*last_csv_path_)) {
            desktop_.open_with_default_app(*last_csv_path_);
            return;
        }
        desktop_.warning(this, {QStringLiteral("No CSV"),
                                QStringLiteral("No metadata file available yet. Please run a scan first.")});
    });
}

void main_window::choose_export_folder()
{
    if (scanning())
        return;
    run_command(desktop_, this, QStringLiteral("Export Location Not Set"), [this] {
        const std::optional<QString> folder = desktop_.choose_directory(this);
        if (!folder)
            return;
        custom_export_folder_ = *folder;
        desktop_.information(this, {QStringLiteral("Export Folder Set"),
                                    QStringLiteral("CSV files will now be saved to:\n") + escaped(*folder)});
    });
}

void main_window::write_changes()
{
    if (scanning())
        return;
    auto job = std::make_shared<scan_job>();
    // In the order the table shows them.
    std::vector<int> edited = rows_->edited_rows();
    shown_->sort_as_shown(edited);
    for (const int row : edited) {
        file_edit file;
        file.values.title = rows_->edit(row, title_column);
        file.values.comment = rows_->edit(row, comment_column);
        file.name = rows_->file_name(row);
        const std::string name = file.name.toUtf8().toStdString();
        file.path = table_folder_ + (table_folder_.back() == '/' ? "" : "/") + name;
        const auto found = table_identities_.find(name);
        if (shown_name_is_ambiguous(table_identities_, file.name))
            file.refusal = ambiguous_name_reason();
        else if (found != table_identities_.end())
            file.scanned = found->second;
        else if (file.name.contains(QChar::ReplacementCharacter))
            file.refusal = QStringLiteral("its name is not valid UTF-8");
        else
            file.refusal = QStringLiteral("it changed since it was scanned");
        job->writes.push_back(std::move(file));
    }
    if (job->writes.empty())
        return;
    if (!ask({QStringLiteral("Write Changes"), write_question(job->writes)}, true))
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
    for (const QModelIndex &shown : tree_->selectionModel()->selectedRows()) {
        const int row = shown_->mapToSource(shown).row();
        // A file in a subfolder is named by its path: the title is its own name.
        const QString &path = rows_->file_name(row);
        const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        rows_->set_edit(row, title_column, dot > 0 ? name.left(dot) : name);
    }
    // One recount at the end, not one per cell.
    edits_changed();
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
    settings_.cache_file = on ? default_cache_file() : std::string();
    QSettings saved(maker_full_name, program_name);
    saved.setValue(remember_reads_key, on);
    saved.sync();
}

void main_window::clear_remembered_reads()
{
    run_command(desktop_, this, QStringLiteral("Clear Remembered Reads"),
                [] { clear_read_cache(default_cache_file()); });
}

void main_window::edit_cell(const QModelIndex &index)
{
    if (index.isValid() && is_tag_column(index.column()) && !scanning())
        tree_->edit(index);
}

void main_window::edits_changed()
{
    const int edits = unwritten_changes();
    if (write_button_)
        write_button_->setEnabled(edits > 0 && !scanning());
    QString text = scan_status_;
    if (edits > 0)
        text += (text.isEmpty() ? QString() : QStringLiteral(" \u00b7 "))
            + (edits == 1 ? QStringLiteral("1 unwritten change") : QStringLiteral("%1 unwritten changes").arg(edits));
    status_->setText(text);
}

bool main_window::may_discard_edits()
{
    const int edits = unwritten_changes();
    return edits == 0
        || ask({QStringLiteral("Unwritten Changes"),
                edits == 1 ? QStringLiteral("Discard 1 unwritten change?")
                           : QStringLiteral("Discard %1 unwritten changes?").arg(edits)},
               false);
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
}

void main_window::show_scan_outcome(scan_job &job)
{
    std::optional<QString> report;
    if (job.report_path)
        report = QFile::decodeName(QByteArray::fromStdString(*job.report_path));
    const job_outcome outcome = outcome_of(job.result, writes_of(job), job.failure, report);
    if (outcome.refill) {
        table_folder_ = job.folder;
        table_subfolders_ = job.settings.subfolders;
        table_identities_ = std::move(job.identities);
        fill_table(job.result.records);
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
}

void main_window::settle_writes(const scan_job &job, bool table_refilled)
{
    if (job.writes.empty())
        return;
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

void main_window::fill_table(const metadata_list &records)
{
    // Each scan shows the listing order until a heading is clicked.
    tree_->header()->setSortIndicator(-1, Qt::AscendingOrder);
    rows_->set_records(records);
}

void main_window::apply_attention_filter()
{
    shown_->set_only_attention(attention_filter_->isChecked(), *tree_->selectionModel());
}

void main_window::set_commands_enabled(bool enabled)
{
    for (QPushButton *button : std::as_const(command_buttons_))
        button->setEnabled(enabled);
    write_button_->setEnabled(enabled && unwritten_changes() > 0);
}

void main_window::closeEvent(QCloseEvent *event)
{
    // Asked once: a close that waits for a scan to end comes back here.
    if (!close_after_scan_ && !may_discard_edits()) {
        event->ignore();
        return;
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
