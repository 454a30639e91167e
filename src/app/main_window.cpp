#include "app/main_window.h"

#include "app/branding.h"
#include "app/outcome_text.h"
#include "app/scan_job.h"
#include "app/table_model.h"
#include "app/window_settings.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QSettings>
#include <QThread>
#include <QUndoStack>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>

namespace clipvane {

namespace {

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

QString main_window::table_folder() const
{
    return QFile::decodeName(QByteArray::fromStdString(table_folder_));
}

QString main_window::path_of(int row) const
{
    const QString folder = table_folder();
    return folder + (folder.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + rows_->file_name(row);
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
