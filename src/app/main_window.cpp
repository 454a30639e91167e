#include "app/main_window.h"

#include "app/branding.h"
#include "app/row_order.h"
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
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace clipvane {

// One scan: what to read and where to report, and, once its thread has
// ended, what came of it.
struct scan_job {
    std::string folder;
    std::optional<std::string> export_folder;
    scan_settings settings;
    scan_cancel cancel;
    scan_result result;
    std::optional<std::string> report_path;
    std::optional<QString> failure;
};

namespace {

// Per-cell data of the table's rows beside the text shown.
constexpr int sort_role = Qt::UserRole;         // sort_key() of the cell
constexpr int listing_role = Qt::UserRole + 1;  // column 0: position in the listing
constexpr int attention_role = Qt::UserRole + 2; // column 0: needs_attention()

// A table row that sorts by its cells' keys; equal keys keep the listing
// order, so that the second click on a heading gives the exact reverse.
class table_row : public QTreeWidgetItem {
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

// Runs on the scan's own thread. The report is written there too: the
// scanned folder may be a slow network share, and the window must not
// wait on it.
void run_scan(scan_job &job, const scan_progress &progress)
{
    try {
        job.result = scan_folder(job.folder, job.settings, progress, &job.cancel);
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

// The skipped files as "name: reason" lines: the first ten and a count
// of the rest for a box's text, and every one for its details.
struct skipped_lines {
    QString shown;
    QString all;
};

skipped_lines list_skipped(const std::vector<skipped_file> &skipped)
{
    constexpr qsizetype shown_at_most = 10;
    QStringList lines;
    for (const skipped_file &file : skipped)
        lines << QFileInfo(display_path(file.path)).fileName() + QStringLiteral(": ") + file.reason;
    QStringList shown = lines.mid(0, shown_at_most);
    if (lines.size() > shown_at_most)
        shown << QStringLiteral("and %1 more").arg(lines.size() - shown_at_most);
    return {shown.join(QLatin1Char('\n')), lines.join(QLatin1Char('\n'))};
}

QString status_text(const scan_result &result)
{
    const auto attention = std::count_if(result.records.cbegin(), result.records.cend(), needs_attention);
    QString text = QStringLiteral("%1 files \u00b7 %2 need attention").arg(result.records.size()).arg(attention);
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

main_window::main_window(desktop_services desktop, scan_settings settings)
    : desktop_(std::move(desktop)), settings_(std::move(settings))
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
    };
    for (const auto &entry : buttons) {
        auto *button = new QPushButton(entry.label);
        button->setObjectName(QLatin1String(entry.object_name));
        button->setFont(QFont(QStringLiteral("Arial"), 12));
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, entry.command);
        command_buttons_.append(button);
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

void main_window::choose_folder()
{
    if (scanning())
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

void main_window::start_scan(const QString &folder)
{
    auto job = std::make_shared<scan_job>();
    job->folder = QFile::encodeName(folder).toStdString();
    if (custom_export_folder_)
        job->export_folder = QFile::encodeName(*custom_export_folder_).toStdString();
    job->settings = settings_;

    progress_ = new QProgressDialog(this);
    progress_->setObjectName(QStringLiteral("scan_progress"));
    progress_->setWindowTitle(QStringLiteral("Scanning"));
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
        run_scan(*job, [this](std::size_t done, std::size_t total) {
            QMetaObject::invokeMethod(this, [this, done, total] { show_progress(done, total); },
                                      Qt::QueuedConnection);
        });
    });
    scan_thread_->setParent(this);
    connect(scan_thread_, &QThread::finished, this, &main_window::end_scan);
    set_commands_enabled(false);
    scan_thread_->start();
}

void main_window::show_progress(std::size_t done, std::size_t total)
{
    // A report still on its way from a cancelled scan must not bring the
    // dialog back.
    if (!progress_ || progress_->wasCanceled())
        return;
    progress_->setLabelText(QStringLiteral("Reading %1 of %2 files\u2026").arg(done).arg(total));
    progress_->setMaximum(int(total));
    progress_->setValue(int(done));
}

void main_window::end_scan()
{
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
    if (result.cancelled) {
        status_->setText(QStringLiteral("Scan cancelled"));
        return;
    }
    if (job.failure && result.records.empty()) {
        report_failure(desktop_, this, QStringLiteral("Scan Failed"), *job.failure);
        return;
    }
    if (result.video_files == 0) {
        desktop_.information(this, {QStringLiteral("Scan Complete"), QStringLiteral("No video files found.")});
        return;
    }
    const skipped_lines skipped = list_skipped(result.skipped);
    if (result.records.empty()) {
        desktop_.warning(this, {QStringLiteral("Scan Complete"),
                                QStringLiteral("None of the %1 video files could be read:\n").arg(result.video_files)
                                    + skipped.shown,
                                skipped.all});
        return;
    }

    fill_table(result.records);
    status_->setText(status_text(result));
    if (job.failure) {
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
    desktop_.information(this, {QStringLiteral("Export Complete"), text, skipped.all});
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
            row->setText(int(c), cells[c].value_or(QStringLiteral("None")));
            row->setData(int(c), sort_role, sort_key(records[i], c));
        }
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
}

void main_window::closeEvent(QCloseEvent *event)
{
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
