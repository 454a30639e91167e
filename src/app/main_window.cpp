#include "app/main_window.h"

#include "app/branding.h"
#include "app/row_order.h"
#include "report/csv_report.h"

#include <QAction>
#include <QBrush>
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
#include <QSignalBlocker>
#include <QPushButton>
#include <QShortcut>
#include <QStatusBar>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>

namespace clipvane {

// One file to write: its row's name, its path, the edited values and
// the file as it was scanned, or why it is not to be written.
struct pending_write {
    QString name;
    std::string path;
    tag_values values;
    std::optional<file_identity> scanned;
    QString refusal; // when not scanned
};

// What came of one write: for a written file, also how it is now.
struct write_outcome {
    const pending_write *file = nullptr;
    write_result result;
    std::optional<file_identity> now;
};

// One scan, or writes followed by a scan: what to write, read and where
// to report, and, once its thread has ended, what came of it.
struct scan_job {
    std::string folder;
    std::optional<std::string> export_folder;
    scan_settings settings;
    std::string writer_program;
    std::string check_program;
    std::vector<pending_write> writes;
    cancel_token cancel;
    std::vector<write_outcome> written; // every write tried, in order
    std::map<std::string, file_identity> identities;
    scan_result result;
    std::optional<std::string> report_path;
    std::optional<QString> failure;
};

namespace {

// Per-cell data of the table's rows beside the text shown.
constexpr int sort_role = Qt::UserRole;         // sort_key() of the cell
constexpr int listing_role = Qt::UserRole + 1;  // column 0: position in the listing
constexpr int attention_role = Qt::UserRole + 2; // column 0: needs_attention()
constexpr int value_role = Qt::UserRole + 3;    // Title, Comment: the file's value; invalid for none
constexpr int edit_role = Qt::UserRole + 4;     // Title, Comment: the edited value; invalid for none

constexpr int filename_column = 0;
constexpr int title_column = 1;
constexpr int comment_column = 2;

bool is_tag_column(int column)
{
    return column == title_column || column == comment_column;
}

const QColor edited_background(0xff, 0xf0, 0xb3);

// A table row that sorts by its cells' keys; equal keys keep the listing
// order, so that the second click on a heading gives the exact reverse.
// Its Title and Comment can be edited: the editor opens on the edited
// value, else the file's own (empty for none); an edit that is empty or
// reads as the file's own value is no edit. Edited cells are marked.
class table_row : public QTreeWidgetItem {
public:
    QVariant data(int column, int role) const override
    {
        if (role == Qt::EditRole && is_tag_column(column)) {
            const QVariant edit = QTreeWidgetItem::data(column, edit_role);
            return edit.isValid() ? edit.toString() : QTreeWidgetItem::data(column, value_role).toString();
        }
        return QTreeWidgetItem::data(column, role);
    }

    void setData(int column, int role, const QVariant &value) override
    {
        if (role == Qt::EditRole && is_tag_column(column))
            set_edit(column, value.toString());
        else
            QTreeWidgetItem::setData(column, role, value);
    }

    // The file's own value of a Title or Comment cell; no edit.
    void set_value(int column, const std::optional<QString> &value)
    {
        QTreeWidgetItem::setData(column, value_role, value ? QVariant(*value) : QVariant());
        QTreeWidgetItem::setData(column, edit_role, QVariant());
        show_cell(column);
    }

    void set_edit(int column, const QString &text)
    {
        const QVariant value = QTreeWidgetItem::data(column, value_role);
        const bool edited = !text.isEmpty() && (!value.isValid() || library_form(text) != value.toString());
        QTreeWidgetItem::setData(column, edit_role, edited ? QVariant(text) : QVariant());
        show_cell(column);
    }

    std::optional<QString> edit(int column) const
    {
        const QVariant edit = QTreeWidgetItem::data(column, edit_role);
        return edit.isValid() ? std::optional<QString>(edit.toString()) : std::nullopt;
    }

private:
    void show_cell(int column)
    {
        const QVariant edit = QTreeWidgetItem::data(column, edit_role);
        const QVariant value = QTreeWidgetItem::data(column, value_role);
        const QString text = edit.isValid() ? edit.toString() : value.isValid() ? value.toString() : QStringLiteral("None");
        QTreeWidgetItem::setData(column, Qt::DisplayRole, text);
        QFont font = this->font(column);
        font.setBold(edit.isValid());
        setFont(column, font);
        setBackground(column, edit.isValid() ? QBrush(edited_background) : QBrush());
        setToolTip(column, edit.isValid() ? QStringLiteral("Edited, not yet written") : QString());
    }

public:
    bool operator<(const QTreeWidgetItem &other) const override
    {
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        const QVariant mine = data(column, sort_role);
        const QVariant theirs = other.data(column, sort_role);
        if (sort_key_less(mine, theirs))
            return true;
        if (sort_key_less(theirs, mine))
            return false;
        return data(0, listing_role).toULongLong() < other.data(0, listing_role).toULongLong();
    }
};

// Runs on the job's own thread: the writes, if any, one file at a time,
// then the scan. The report is written there too: the scanned folder may
// be a slow network share, and the window must not wait on it.
using job_progress = std::function<void(bool writing, std::size_t done, std::size_t total)>;

void run_job(scan_job &job, const job_progress &progress)
{
    try {
        if (!job.writes.empty()) {
            remove_leftovers(job.folder);
            write_settings settings;
            settings.reader_program = job.settings.reader_program;
            settings.writer_program = job.writer_program;
            settings.check_program = job.check_program;
            settings.keep_backup = true;
            for (const pending_write &file : job.writes) {
                if (job.cancel.cancelled())
                    break;
                progress(true, job.written.size(), job.writes.size());
                write_outcome outcome{&file, {}, {}};
                if (!file.scanned)
                    outcome.result.reason = file.refusal;
                else
                    outcome.result = write_tags(file.path, file.values, *file.scanned, settings, &job.cancel);
                if (outcome.result.written)
                    outcome.now = identify(file.path);
                else if (job.cancel.cancelled())
                    break; // rolled back: still an edit, not a failure
                job.written.push_back(std::move(outcome));
            }
            if (job.cancel.cancelled()) {
                job.result.cancelled = true;
                return;
            }
        }
        job.identities = identify_folder(job.folder);
        job.result = scan_folder(job.folder, job.settings,
                                 [&progress](std::size_t done, std::size_t total) { progress(false, done, total); },
                                 &job.cancel);
        if (job.result.cancelled || job.result.records.empty())
            return;
        if (job.cancel.cancelled()) {
            job.result.cancelled = true;
            return;
        }
        job.report_path = write_csv(build_csv_path(job.folder, job.export_folder, QDateTime::currentDateTime()),
                                    job.result.records);
    } catch (const std::exception &failure) {
        job.failure = QString::fromUtf8(failure.what());
    }
}

// Files with their reasons as "name: reason" lines: the first ten and a
// count of the rest for a box's text, and every one for its details.
struct skipped_lines {
    QString shown;
    QString all;
};

skipped_lines list_lines(const QStringList &lines)
{
    constexpr qsizetype shown_at_most = 10;
    QStringList shown = lines.mid(0, shown_at_most);
    if (lines.size() > shown_at_most)
        shown << QStringLiteral("and %1 more").arg(lines.size() - shown_at_most);
    return {shown.join(QLatin1Char('\n')), lines.join(QLatin1Char('\n'))};
}

skipped_lines list_skipped(const std::vector<skipped_file> &skipped)
{
    QStringList lines;
    for (const skipped_file &file : skipped)
        lines << QFileInfo(display_path(file.path)).fileName() + QStringLiteral(": ") + file.reason;
    return list_lines(lines);
}

QString files_text(std::size_t count)
{
    return count == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(count);
}

// The "Write Changes" question: what is to be written, and to how many
// files.
QString write_question(const std::vector<pending_write> &writes)
{
    const bool titles = std::any_of(writes.cbegin(), writes.cend(),
                                    [](const pending_write &file) { return file.values.title.has_value(); });
    const bool comments = std::any_of(writes.cbegin(), writes.cend(),
                                      [](const pending_write &file) { return file.values.comment.has_value(); });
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

// What came of a job's writes, for its box: how many were written and
// the files that were not, with their reasons.
struct write_summary {
    std::size_t written = 0;
    skipped_lines failed;
    QString text;
};

write_summary summarize_writes(const scan_job &job)
{
    write_summary summary;
    QStringList failed;
    for (const write_outcome &outcome : job.written) {
        if (outcome.result.written)
            ++summary.written;
        else
            failed << outcome.file->name + QStringLiteral(": ") + outcome.result.reason;
    }
    summary.failed = list_lines(failed);
    summary.text = failed.isEmpty()
        ? QStringLiteral("Wrote the changes to %1.").arg(files_text(summary.written))
        : QStringLiteral("Wrote the changes to %1 of %2. Not written:\n")
                  .arg(summary.written)
                  .arg(files_text(job.writes.size()))
              + summary.failed.shown;
    return summary;
}

QString status_text(const scan_result &result)
{
    const auto attention = std::count_if(result.records.cbegin(), result.records.cend(), needs_attention);
    QString text = files_text(result.records.size())
        + (attention == 1 ? QStringLiteral(" \u00b7 1 needs attention")
                          : QStringLiteral(" \u00b7 %1 need attention").arg(attention));
    if (!result.skipped.empty())
        text += QStringLiteral(" \u00b7 %1 skipped").arg(result.skipped.size());
    return text;
}

QTreeWidget *build_table()
{
    auto *table = new QTreeWidget;
    table->setObjectName(QStringLiteral("tree"));
    table->setColumnCount(int(column_count));
    table->setHeaderLabels(QStringList(columns.cbegin(), columns.cend()));
    table->setRootIsDecorated(false);
    table->setItemsExpandable(false);
    table->setUniformRowHeights(true);
    table->setAllColumnsShowFocus(true);
    table->setWordWrap(false);
    table->header()->setStretchLastSection(false);
    for (int i = 0; i < int(column_count); ++i) {
        const bool wide = columns[std::size_t(i)] == QLatin1String("Filename")
            || columns[std::size_t(i)] == QLatin1String("Notes");
        table->setColumnWidth(i, wide ? 200 : 130);
        // The first click sorts ascending whatever the style's habit.
        table->headerItem()->setData(i, Qt::InitialSortOrderRole, int(Qt::AscendingOrder));
    }
    table->setSortingEnabled(true);
    table->header()->setSortIndicator(-1, Qt::AscendingOrder);
    return table;
}

} // namespace

main_window::main_window(desktop_services desktop, scan_settings settings, std::string writer_program,
                         std::string check_program)
    : desktop_(std::move(desktop)), settings_(std::move(settings)), writer_program_(std::move(writer_program)),
      check_program_(std::move(check_program))
{
    setObjectName(QStringLiteral("root"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(window_title);
    resize(1100, 650);

    add_help_menu(this, desktop_);
    add_view_menu();
    add_sites_menu(this, desktop_);

    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QWidget;
    header->setObjectName(QStringLiteral("header"));
    header->setAutoFillBackground(true);
    QPalette header_palette = header->palette();
    header_palette.setColor(QPalette::Window, QColor(QStringLiteral("#f0f0f0")));
    header->setPalette(header_palette);
    place_header_images(header, desktop_);
    layout->addWidget(header);

    layout->addWidget(build_button_row());

    tree_ = build_table();
    // Edits start only where they may: a double-click or F2 on a Title or
    // Comment cell, never during a scan or a write.
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, &main_window::edit_cell);
    auto *edit_key = new QShortcut(QKeySequence(Qt::Key_F2), tree_);
    edit_key->setContext(Qt::WidgetShortcut);
    connect(edit_key, &QShortcut::activated, this, [this] {
        const int column = tree_->currentColumn();
        edit_cell(tree_->currentItem(), is_tag_column(column) ? column : title_column);
    });
    connect(tree_, &QTreeWidget::itemChanged, this, &main_window::edits_changed);
    title_from_name_ = new QAction(QStringLiteral("Title from File Name"), this);
    title_from_name_->setObjectName(QStringLiteral("title_from_file_name"));
    connect(title_from_name_, &QAction::triggered, this, &main_window::title_from_file_name);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        if (scanning() || tree_->selectedItems().isEmpty())
            return;
        QMenu menu(this);
        menu.addAction(title_from_name_);
        menu.exec(tree_->viewport()->mapToGlobal(at));
    });
    auto *table_box = new QVBoxLayout;
    table_box->setContentsMargins(10, 10, 10, 10);
    table_box->addWidget(tree_);
    layout->addLayout(table_box, 1);

    QWidget *footer = build_footer(desktop_);
    auto *footer_box = new QHBoxLayout;
    footer_box->setContentsMargins(0, 5, 0, 5);
    footer_box->addWidget(footer, 0, Qt::AlignHCenter);
    layout->addLayout(footer_box);

    setCentralWidget(central);

    // A widget, not a status message: menus clear messages as they are
    // browsed.
    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("scan_status"));
    statusBar()->addWidget(status_, 1);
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

void main_window::add_view_menu()
{
    QMenu *view = menuBar()->addMenu(QStringLiteral("View"));
    view->setObjectName(QStringLiteral("view_menu"));
    attention_filter_ = view->addAction(QStringLiteral("Only Files Needing Attention"));
    attention_filter_->setObjectName(QStringLiteral("attention_filter"));
    attention_filter_->setCheckable(true);
    connect(attention_filter_, &QAction::toggled, this, &main_window::apply_attention_filter);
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
    int count = 0;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        const auto *row = static_cast<const table_row *>(tree_->topLevelItem(i));
        count += int(row->edit(title_column).has_value()) + int(row->edit(comment_column).has_value());
    }
    return count;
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
                                    QStringLiteral("CSV files will now be saved to:\n") + *folder});
    });
}

void main_window::write_changes()
{
    if (scanning())
        return;
    auto job = std::make_shared<scan_job>();
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        const auto *row = static_cast<const table_row *>(tree_->topLevelItem(i));
        pending_write file;
        file.values.title = row->edit(title_column);
        file.values.comment = row->edit(comment_column);
        if (!file.values.title && !file.values.comment)
            continue;
        file.name = row->text(filename_column);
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
    job->writer_program = writer_program_;
    job->check_program = check_program_;
    start_job(job);
}

void main_window::title_from_file_name()
{
    if (scanning())
        return;
    {
        // One recount at the end, not one per cell.
        const QSignalBlocker quiet(tree_);
        for (QTreeWidgetItem *item : tree_->selectedItems()) {
            if (item->isHidden())
                continue;
            const QString name = item->text(filename_column);
            const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
            static_cast<table_row *>(item)->set_edit(title_column, dot > 0 ? name.left(dot) : name);
        }
    }
    tree_->viewport()->update();
    edits_changed();
}

void main_window::edit_cell(QTreeWidgetItem *row, int column)
{
    if (row && is_tag_column(column) && !scanning())
        tree_->editItem(row, column);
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
    // Writing names the file at work; reading counts the files done.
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
    const scan_result &result = job.result;
    const bool wrote = !job.writes.empty();
    const bool refilled = !result.cancelled && !(job.failure && result.records.empty()) && !result.records.empty();
    if (!refilled)
        settle_writes(job, false);
    const write_summary writes = wrote ? summarize_writes(job) : write_summary{};
    const auto show_writes = [&] {
        if (!writes.failed.all.isEmpty())
            desktop_.warning(this, {QStringLiteral("Some Changes Not Written"), writes.text, writes.failed.all});
        else if (wrote)
            desktop_.information(this, {QStringLiteral("Changes Written"), writes.text});
    };

    if (result.cancelled) {
        scan_status_ = wrote ? QStringLiteral("Cancelled \u00b7 %1 written").arg(files_text(writes.written))
                             : QStringLiteral("Scan cancelled");
        edits_changed();
        if (!writes.failed.all.isEmpty())
            show_writes();
        return;
    }
    if (job.failure && result.records.empty()) {
        show_writes();
        report_failure(desktop_, this, QStringLiteral("Scan Failed"), *job.failure);
        return;
    }
    if (result.video_files == 0) {
        show_writes();
        desktop_.information(this, {QStringLiteral("Scan Complete"), QStringLiteral("No video files found.")});
        return;
    }
    const skipped_lines skipped = list_skipped(result.skipped);
    if (result.records.empty()) {
        show_writes();
        desktop_.warning(this, {QStringLiteral("Scan Complete"),
                                (result.video_files == 1
                                     ? QStringLiteral("The video file could not be read:\n")
                                     : QStringLiteral("None of the %1 video files could be read:\n")
                                           .arg(result.video_files))
                                    + skipped.shown,
                                skipped.all});
        return;
    }

    table_folder_ = job.folder;
    table_identities_ = std::move(job.identities);
    fill_table(result.records);
    settle_writes(job, true);
    scan_status_ = status_text(result);
    edits_changed();
    if (job.failure) {
        show_writes();
        report_failure(desktop_, this, QStringLiteral("Scan Failed"), *job.failure);
        return;
    }
    last_csv_path_ = QFile::decodeName(QByteArray::fromStdString(*job.report_path));
    QString text = QStringLiteral("CSV saved as:\n") + *last_csv_path_;
    if (!result.skipped.empty()) {
        text += result.skipped.size() == 1
            ? QStringLiteral("\n\n1 video file could not be read and is not in the report:\n")
            : QStringLiteral("\n\n%1 video files could not be read and are not in the report:\n")
                  .arg(result.skipped.size());
        text += skipped.shown;
    }
    if (!wrote) {
        desktop_.information(this, {QStringLiteral("Export Complete"), text, skipped.all});
        return;
    }
    // One box for the writes and the new report.
    QStringList details;
    for (const QString &part : {writes.failed.all, skipped.all})
        if (!part.isEmpty())
            details << part;
    if (writes.failed.all.isEmpty())
        desktop_.information(this, {QStringLiteral("Changes Written"), writes.text + QStringLiteral("\n\n") + text,
                                    details.join(QStringLiteral("\n\n"))});
    else
        desktop_.warning(this, {QStringLiteral("Some Changes Not Written"), writes.text + QStringLiteral("\n\n") + text,
                                    details.join(QStringLiteral("\n\n"))});
}

void main_window::settle_writes(const scan_job &job, bool table_refilled)
{
    if (job.writes.empty())
        return;
    QHash<QString, table_row *> rows;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i)
        rows.insert(tree_->topLevelItem(i)->text(filename_column), static_cast<table_row *>(tree_->topLevelItem(i)));
    const QSignalBlocker quiet(tree_);
    if (table_refilled) {
        // The new rows show the files as they are now; an edit that was
        // not written stays an edit, to be mended or written again.
        for (const write_outcome &outcome : job.written) {
            table_row *row = rows.value(outcome.file->name);
            if (outcome.result.written || !row)
                continue;
            if (outcome.file->values.title)
                row->set_edit(title_column, *outcome.file->values.title);
            if (outcome.file->values.comment)
                row->set_edit(comment_column, *outcome.file->values.comment);
        }
    } else {
        // No new rows: the rows of the files written show their new
        // values; the others keep their edits.
        for (const write_outcome &outcome : job.written) {
            table_row *row = rows.value(outcome.file->name);
            if (!outcome.result.written || !row)
                continue;
            if (outcome.file->values.title)
                row->set_value(title_column, library_form(*outcome.file->values.title));
            if (outcome.file->values.comment)
                row->set_value(comment_column, library_form(*outcome.file->values.comment));
            const std::string name = outcome.file->name.toUtf8().toStdString();
            if (outcome.now)
                table_identities_[name] = *outcome.now;
            else
                table_identities_.erase(name);
        }
    }
    tree_->viewport()->update();
}

void main_window::fill_table(const metadata_list &records)
{
    // Each scan shows the listing order until a heading is clicked.
    tree_->setSortingEnabled(false);
    tree_->clear();
    QList<QTreeWidgetItem *> rows;
    rows.reserve(qsizetype(records.size()));
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto *row = new table_row;
        const auto cells = record_cells(records[i]);
        for (std::size_t c = 0; c < cells.size(); ++c) {
            if (is_tag_column(int(c)))
                row->set_value(int(c), cells[c]);
            else
                row->setText(int(c), cells[c].value_or(QStringLiteral("None")));
            row->setData(int(c), sort_role, sort_key(records[i], c));
        }
        row->setFlags(row->flags() | Qt::ItemIsEditable);
        row->setData(0, listing_role, qulonglong(i));
        row->setData(0, attention_role, needs_attention(records[i]));
        rows.append(row);
    }
    tree_->addTopLevelItems(rows);
    tree_->header()->setSortIndicator(-1, Qt::AscendingOrder);
    tree_->setSortingEnabled(true);
    apply_attention_filter();
}

void main_window::apply_attention_filter()
{
    const bool only_attention = attention_filter_->isChecked();
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        QTreeWidgetItem *row = tree_->topLevelItem(i);
        row->setHidden(only_attention && !row->data(0, attention_role).toBool());
    }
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
