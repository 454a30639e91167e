// The window's dialogs: the folder choosers, the reading limits, the
// questions it asks, and opening files and reports on the desktop.

#include "app/main_window.h"

#include "app/branding.h"
#include "app/table_model.h"
#include "app/table_view.h"
#include "app/window_settings.h"
#include "jobs/apply_job.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QMimeDatabase>
#include <QSet>
#include <QSettings>
#include <QStatusBar>

#include <algorithm>
#include <exception>
#include <utility>

namespace clipvane {

namespace {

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

} // namespace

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

} // namespace clipvane
