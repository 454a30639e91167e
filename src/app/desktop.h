#pragma once

// The window's one seam to the desktop: the folder chooser, message
// boxes, the Reading Limits dialog, the default application and the
// browser, which tests replace with recorders.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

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
    // Native folder chooser, opening in the folder `start`; std::nullopt
    // when the user cancels.
    std::function<std::optional<QString>(QWidget *parent, const QString &start)> choose_directory;
    std::function<void(QWidget *parent, const box_message &message)> information;
    std::function<void(QWidget *parent, const box_message &message)> warning;
    std::function<void(QWidget *parent, const box_message &message)> error;
    // A yes-or-no question; true for Yes. `yes_first`: Yes is the default
    // button (else No is).
    std::function<bool(QWidget *parent, const box_message &message, bool yes_first)> question;
    // Closes the question that is open, if any, as if answered No.
    std::function<void()> close_question;
    // A warning box offering a choice: `buttons` from left to right, the
    // first the default, the last pressed by Escape. Returns the index of
    // the button pressed; -1 when the box was closed.
    std::function<int(QWidget *parent, const box_message &message, const QStringList &buttons)> choose;
    // A line of text to type: the box titled `title` with `label` above
    // a field showing `text`; std::nullopt when the user cancels.
    std::function<std::optional<QString>(QWidget *parent, const QString &title, const QString &label,
                                         const QString &text)>
        ask_text;
    // The "Reading Limits" dialog: asks for the processor time one file
    // may take, in seconds (from 1 to 31536000), showing `seconds` first;
    // std::nullopt when the user cancels.
    std::function<std::optional<int>(QWidget *parent, int seconds)> choose_file_time;
    // Starts the opener on a file or web address and returns at once; see
    // start_desktop_opener.
    std::function<void(const QString &path_or_url)> open_with_default_app;
    // Why a file of `mime_type` cannot be opened with the desktop's
    // application for it, in plain words for `kind` (e.g. "CSV files");
    // std::nullopt when nothing is known to stand in the way. See
    // opener_problem.
    std::function<std::optional<QString>(const QString &mime_type, const QString &kind)> open_problem;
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

// What the window says, and how it ends (status 2), where it has no
// display to open on.
inline constexpr char no_display_message[] =
    "No display found: the window needs X11 or Wayland; clipvane-scan works without one.";

// False when the window would have no display: on Linux and the BSDs, the
// platform Qt is to use (`arguments`' "-platform NAME", else
// QT_QPA_PLATFORM, else X11 or Wayland as the session has) is X11 with no
// DISPLAY or Wayland with no WAYLAND_DISPLAY in `environment`. Qt's own
// failure there ends the program at once, so the window looks first.
// Platforms that need no display (offscreen, vnc, ...) always have one.
bool display_available(const std::vector<std::string> &arguments,
                       const std::function<std::string(const char *name)> &environment);

// The platform's opener command: "open" on macOS, "xdg-open" elsewhere.
QString desktop_opener_program();

// Why the desktop opener would fail on a file of `mime_type`, found
// before it is started (once started, it runs on its own and its exit
// status is never known): no opener on PATH ("xdg-open"), or no
// application set up for the type ("xdg-mime query default TYPE" prints
// nothing or fails). `kind` names the files in the answer: "No
// application is set up to open CSV files." Nothing is known to stand in
// the way (std::nullopt) when xdg-mime itself is missing or does not
// answer within ten seconds, and on macOS, whose opener always exists.
std::optional<QString> opener_problem(const QString &mime_type, const QString &kind);

// Starts the opener with `target` as its only argument, no shell, as a
// process of its own: nothing waits for it, its exit status is never
// known, and a viewer it opens stays open when this program ends. Throws
// std::runtime_error naming the opener and the reason when it cannot be
// started.
void start_desktop_opener(const QString &target);

} // namespace clipvane
