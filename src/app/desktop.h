#pragma once

#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace clipvane {

// Everything the window asks of the desktop that a test machine cannot do
// for real: the native folder chooser, modal boxes, the desktop's default
// application and the web browser. Tests replace members of desktop().
struct desktop_services {
    // Native folder chooser; std::nullopt when the user cancels.
    std::function<std::optional<QString>(QWidget *parent)> choose_directory;
    std::function<void(QWidget *parent, const QString &title, const QString &text)> information;
    std::function<void(QWidget *parent, const QString &title, const QString &text)> warning;
    std::function<void(QWidget *parent, const QString &title, const QString &text)> error;
    // Opens a file or web address with its default application and waits
    // for the opener to exit; throws std::runtime_error when the opener
    // cannot be started. Its exit status is ignored.
    std::function<void(const QString &path_or_url)> open_with_default_app;
    // Hands a web address to the default browser without waiting for it.
    std::function<void(const QString &url)> open_in_browser;
};

// Runs a window command. A failure ends it, is written to standard error
// as one line and is shown once in an error box titled `failure_title`;
// the window goes on.
void run_command(const QString &failure_title, const std::function<void()> &command);

// The services in use; native ones until a test replaces them.
desktop_services &desktop();

// The native services.
desktop_services native_desktop();

// The platform's opener command: "open" on macOS, "xdg-open" elsewhere.
QString desktop_opener_program();

// Runs the opener as a child process with `target` as its only argument,
// no shell, and waits for it to exit.
void run_desktop_opener(const QString &target);

} // namespace clipvane
