#pragma once

#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace clipvane {

// What a message box says. `details` is the text behind the box's
// "Show Details..." button; empty for none.
struct box_message {
    QString title;
    QString text;
    QString details = {};
};

// The processor time one file may take, in seconds, as the window lets
// it be set: from a second to a year.
constexpr int shortest_file_time = 1;
constexpr int longest_file_time = 31536000;

// Everything the window asks of the desktop that a test machine cannot do
// for real: the native folder chooser, modal boxes, the desktop's default
// application and the web browser. The window is given one set when it is
// made; tests give it recorders.
struct desktop_services {
    // Native folder chooser; std::nullopt when the user cancels.
    std::function<std::optional<QString>(QWidget *parent)> choose_directory;
    std::function<void(QWidget *parent, const box_message &message)> information;
    std::function<void(QWidget *parent, const box_message &message)> warning;
    std::function<void(QWidget *parent, const box_message &message)> error;
    // A yes-or-no question; true for Yes. `yes_first`: Yes is the default
    // button (else No is).
    std::function<bool(QWidget *parent, const box_message &message, bool yes_first)> question;
    // Closes the question that is open, if any, as if answered No.
    std::function<void()> close_question;
    // The "Reading Limits" dialog: asks for the processor time one file
    // may take, in seconds (from 1 to 31536000), showing `seconds` first;
    // std::nullopt when the user cancels.
    std::function<std::optional<int>(QWidget *parent, int seconds)> choose_file_time;
    // Starts the opener on a file or web address and returns at once; see
    // start_desktop_opener.
    std::function<void(const QString &path_or_url)> open_with_default_app;
    // Hands a web address to the default browser without waiting for it.
    std::function<void(const QString &url)> open_in_browser;
};

// The native services.
desktop_services native_desktop();

// Runs a window command. A failure ends it and is reported once with
// report_failure; the window goes on.
void run_command(const desktop_services &desktop, QWidget *parent, const QString &failure_title,
                 const std::function<void()> &command);

// Writes "<title>: <reason>" as one line to standard error and shows the
// reason in an error box titled `title`; the reason's control characters
// escaped in both (see escaped).
void report_failure(const desktop_services &desktop, QWidget *parent, const QString &title,
                    const QString &reason);

// The platform's opener command: "open" on macOS, "xdg-open" elsewhere.
QString desktop_opener_program();

// Starts the opener with `target` as its only argument, no shell, as a
// process of its own: nothing waits for it, its exit status is never
// known, and a viewer it opens stays open when this program ends. Throws
// std::runtime_error naming the opener and the reason when it cannot be
// started.
void start_desktop_opener(const QString &target);

} // namespace clipvane
