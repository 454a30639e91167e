/*
 * Connects the program to the desktop: dialogs, the default applications and the check for a
 * usable display. native_desktop fills a table of functions that the rest of the program calls, so
 * callers never touch the dialog classes themselves. Dialogs run modally and return the user's
 * answer, with an empty optional for a cancelled one. Opening a target may throw; run_command
 * catches that and passes it to report_failure, which writes it to standard error and shows it in
 * a box.
 */
#include "app/desktop.h"

#include "base/system_text.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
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
    // exec runs its own event loop and returns when the box is closed, so the box can live on the
    // stack.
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

std::optional<QString> opener_problem(const QString &mime_type, const QString &kind)
{
#ifdef Q_OS_MACOS
    (void)mime_type;
    (void)kind;
    return std::nullopt;
#else
    // An empty result means that no problem is known. Without the opener nothing can be opened, so
    // this is settled before any question about file types.
    if (QStandardPaths::findExecutable(desktop_opener_program()).isEmpty())
        return QStringLiteral("No application can be started to open %1: %2 is not installed "
                              "(Debian package xdg-utils).")
            .arg(kind, desktop_opener_program());
    const QString query = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    // Without the query tool there is no way to tell, and doubt counts as no problem.
    if (query.isEmpty())
        return std::nullopt;
    QProcess ask;
    ask.setProgram(query);
    ask.setArguments({QStringLiteral("query"), QStringLiteral("default"), mime_type});
    // With the null device as its input the tool cannot sit waiting for something typed in a
    // terminal.
    ask.setStandardInputFile(QProcess::nullDevice());
    ask.setStandardErrorFile(QProcess::nullDevice());
    ask.start();
    // Ten seconds is the longest the window is held up. A tool that overruns is killed and waited
    // for, so that no process is still running when its QProcess is destroyed.
    if (!ask.waitForFinished(10000)) {
        ask.kill();
        ask.waitForFinished(-1);
        return std::nullopt;
    }
    // The tool prints the name of the default application, or nothing if there is none. A crash, a
    // non-zero exit or blank output therefore all lead to the message below.
    if (ask.exitStatus() == QProcess::NormalExit && ask.exitCode() == 0 && !ask.readAllStandardOutput().trimmed().isEmpty())
        return std::nullopt;
    return QStringLiteral("No application is set up to open %1.").arg(kind);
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
    services.choose_directory = [](QWidget *parent, const QString &start) -> std::optional<QString> {
        const QString folder = QFileDialog::getExistingDirectory(parent, QString(), start);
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
    // Both functions hold the same shared pointer, so copies of the services still refer to the
    // one open box. The QPointer inside turns null if that box is destroyed.
    services.question = [open_question](QWidget *parent, const box_message &message, bool yes_first) {
        QMessageBox box(QMessageBox::Question, message.title, message.text,
                        QMessageBox::Yes | QMessageBox::No, parent);
        box.setDefaultButton(yes_first ? QMessageBox::Yes : QMessageBox::No);
        // Closing the box or pressing Escape counts as No, whichever button is the default.
        box.setEscapeButton(QMessageBox::No);
        if (!message.details.isEmpty())
            box.setDetailedText(message.details);
        // exec keeps handling events, so a second question can open above this one. The outer box
        // is remembered and put back afterwards, so that close_question reaches the innermost box
        // still open.
        const QPointer<QMessageBox> outer = *open_question;
        *open_question = &box;
        const bool yes = box.exec() == QMessageBox::Yes;
        *open_question = outer;
        return yes;
    };
    // Clicking No ends that box's exec, and its caller gets false as if the user had answered.
    // With no question open nothing happens.
    services.close_question = [open_question] {
        if (*open_question)
            (*open_question)->button(QMessageBox::No)->click();
    };
    services.choose = [](QWidget *parent, const box_message &message, const QStringList &buttons) {
        QMessageBox box(QMessageBox::Warning, message.title, message.text, QMessageBox::NoButton, parent);
        if (!message.details.isEmpty())
            box.setDetailedText(message.details);
        QList<QAbstractButton *> added;
        // The last button is the one that declines. Of three, the first two get the accept role
        // and closing the box returns 2, the index of the third.
        for (qsizetype i = 0; i < buttons.size(); ++i)
            added.append(box.addButton(buttons[i], i + 1 == buttons.size() ? QMessageBox::RejectRole
                                                                           : QMessageBox::AcceptRole));
        if (!added.isEmpty()) {
            box.setDefaultButton(static_cast<QPushButton *>(added.front()));
            box.setEscapeButton(added.back());
        }
        box.exec();
        // With an empty list of buttons the clicked one is not found, and the result is -1.
        return int(added.indexOf(box.clickedButton()));
    };
    services.ask_text = [](QWidget *parent, const QString &title, const QString &label,
                           const QString &text) -> std::optional<QString> {
        // The flag tells a cancelled dialog from an empty text that was confirmed; the returned
        // string alone would not.
        bool ok = false;
        const QString typed = QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, &ok);
        if (!ok)
            return std::nullopt;
        return typed;
    };
    services.open_problem = opener_problem;
    services.choose_file_time = [](QWidget *parent, int seconds) -> std::optional<int> {
        bool ok = false;
        const int chosen = QInputDialog::getInt(parent, QStringLiteral("Reading Limits"),
                                                QStringLiteral("Processor time per file (seconds):"), seconds,
                                                shortest_file_time, longest_file_time, 1, &ok);
        if (!ok)
            return std::nullopt;
        return chosen;
    };
    // This one throws when the opener cannot be started, so callers go through run_command.
    services.open_with_default_app = start_desktop_opener;
    services.open_in_browser = [](const QString &url) {
        QDesktopServices::openUrl(QUrl(url));
    };
    return services;
}

void run_command(const desktop_services &desktop, QWidget *parent, const QString &failure_title,
                 const std::function<void()> &command)
{
    // The command has finished when this returns, so it may hold references to the caller's
    // locals. Only exceptions derived from std::exception are caught.
    try {
        command();
    } catch (const std::exception &failure) {
        report_failure(desktop, parent, failure_title, QString::fromUtf8(failure.what()));
    }
}

void report_failure(const desktop_services &desktop, QWidget *parent, const QString &title,
                    const QString &reason)
{
    // The reason is escaped once, so the terminal and the box show the same text.
    const QString shown = escaped(reason);
    write_line(stderr, title + QStringLiteral(": ") + shown);
    desktop.error(parent, {title, shown});
}

bool display_available(const std::vector<std::string> &arguments,
                       const std::function<std::string(const char *name)> &environment)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    std::string platforms;
    // The bound leaves room for the value after the option, so an option standing last is ignored.
    // There is no early exit: if it is given twice, the later one counts.
    for (std::size_t i = 1; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "-platform" || arguments[i] == "--platform")
            platforms = arguments[i + 1];
    // The environment variable is consulted only when the command line names no platform.
    if (platforms.empty())
        platforms = environment("QT_QPA_PLATFORM");
    const bool x11 = !environment("DISPLAY").empty();
    const bool wayland = !environment("WAYLAND_DISPLAY").empty();
    if (platforms.empty())
        return x11 || wayland;
    // "wayland;xcb": the first that starts; "xcb:option=value": options.
    std::size_t start = 0;
    // For "wayland;xcb" the entries start at 0 and 8; after the last one start becomes 12, past
    // the length of 11, and the loop ends.
    while (start <= platforms.size()) {
        std::size_t end = platforms.find(';', start);
        if (end == std::string::npos)
            end = platforms.size();
        const std::string entry = platforms.substr(start, end - start);
        const std::string name = entry.substr(0, entry.find(':'));
        // xcb needs an X11 display, and names beginning with "wayland" need a Wayland one. Any
        // other name, such as "offscreen", is accepted without a display, and an empty entry is
        // passed over. With only DISPLAY set, "wayland;xcb" fails on the first entry and succeeds
        // on the second.
        if (name == "xcb" ? x11 : name.rfind("wayland", 0) == 0 ? wayland : !name.empty())
            return true;
        start = end + 1;
    }
    return false;
#else
    (void)arguments;
    (void)environment;
    return true;
#endif
}

} // namespace clipvane
