// The window's jobs: starting a scan or writes on their own thread,
// showing their progress, and showing what came of them in the table,
// the status bar and a box.

#include "app/main_window.h"

#include "app/branding.h"
#include "app/edit_commands.h"
#include "app/outcome_text.h"
#include "app/scan_job.h"
#include "app/table_model.h"
#include "app/table_view.h"
#include "fix/tag_values.h"
#include "jobs/apply_job.h"
#include "jobs/backups.h"
#include "jobs/linked_files.h"
#include "jobs/read_cache_jobs.h"
#include "jobs/restore_original.h"
#include "jobs/table_edits.h"

#include <QFile>
#include <QHash>
#include <QProgressDialog>
#include <QStatusBar>
#include <QThread>

#include <algorithm>
#include <exception>
#include <utility>

namespace clipvane {

namespace {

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

} // namespace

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

} // namespace clipvane
