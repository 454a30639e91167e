#include "app/desktop.h"

#include "base/system_text.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QUrl>

#include <exception>
#include <memory>
#include <stdexcept>

namespace clipvane {

namespace {

void show_box(QMessageBox::Icon icon, QWidget *parent, const box_message &message)
{
    QMessageBox box(icon, message.title, message.text, QMessageBox::Ok, parent);
    if (!message.details.isEmpty())
        box.setDetailedText(message.details);
    box.exec();
}

} // namespace

QString desktop_opener_program()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("open");
#else
    return QStringLiteral("xdg-open");
#endif
}

void start_desktop_opener(const QString &target)
{
    QProcess opener;
    opener.setProgram(desktop_opener_program());
    // The program and one argument, never a shell: the path is data.
    opener.setArguments({target});
    // Detached: outside a recognised desktop xdg-open runs the viewer in
    // the foreground, and a child we waited for (or killed on exit) would
    // freeze the window or close the user's spreadsheet. Its output goes
    // where ours goes.
    if (!opener.startDetached())
        throw std::runtime_error(QStringLiteral("Cannot start %1 to open %2: %3")
                                     .arg(desktop_opener_program(), target, opener.errorString())
                                     .toStdString());
}

desktop_services native_desktop()
{
    desktop_services services;
    services.choose_directory = [](QWidget *parent) -> std::optional<QString> {
        const QString folder = QFileDialog::getExistingDirectory(parent);
        if (folder.isEmpty())
            return std::nullopt;
        return folder;
    };
    services.information = [](QWidget *parent, const box_message &message) {
        show_box(QMessageBox::Information, parent, message);
    };
    services.warning = [](QWidget *parent, const box_message &message) {
        show_box(QMessageBox::Warning, parent, message);
    };
    services.error = [](QWidget *parent, const box_message &message) {
        show_box(QMessageBox::Critical, parent, message);
    };
    // The question box open now, for close_question.
    const auto open_question = std::make_shared<QPointer<QMessageBox>>();
    services.question = [open_question](QWidget *parent, const box_message &message, bool yes_first) {
        QMessageBox box(QMessageBox::Question, message.title, message.text,
                        QMessageBox::Yes | QMessageBox::No, parent);
        box.setDefaultButton(yes_first ? QMessageBox::Yes : QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        if (!message.details.isEmpty())
            box.setDetailedText(message.details);
        const QPointer<QMessageBox> outer = *open_question;
        *open_question = &box;
        const bool yes = box.exec() == QMessageBox::Yes;
        *open_question = outer;
        return yes;
    };
    services.close_question = [open_question] {
        if (*open_question)
            (*open_question)->button(QMessageBox::No)->click();
    };
    services.choose_file_time = [](QWidget *parent, int seconds) -> std::optional<int> {
        bool ok = false;
        const int chosen = QInputDialog::getInt(parent, QStringLiteral("Reading Limits"),
                                                QStringLiteral("Processor time per file (seconds):"), seconds,
                                                shortest_file_time, longest_file_time, 1, &ok);
        if (!ok)
            return std::nullopt;
        return chosen;
    };
    services.open_with_default_app = start_desktop_opener;
    services.open_in_browser = [](const QString &url) {
        QDesktopServices::openUrl(QUrl(url));
    };
    return services;
}

void run_command(const desktop_services &desktop, QWidget *parent, const QString &failure_title,
                 const std::function<void()> &command)
{
    try {
        command();
    } catch (const std::exception &failure) {
        report_failure(desktop, parent, failure_title, QString::fromUtf8(failure.what()));
    }
}

void report_failure(const desktop_services &desktop, QWidget *parent, const QString &title,
                    const QString &reason)
{
    const QString shown = escaped(reason);
    write_line(stderr, title + QStringLiteral(": ") + shown);
    desktop.error(parent, {title, shown});
}

} // namespace clipvane
