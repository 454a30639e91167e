#pragma once

#include "app/desktop.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class QEventLoop;

#include <deque>
#include <optional>
#include <vector>

namespace clipvane::testing {

// Desktop services for a window under test: the folder chooser answers
// from a list, the message boxes and the browser record what they were
// asked. The desktop opener stays real.
struct fake_desktop {
    struct box {
        QString kind; // "information", "warning" or "error"
        QString title;
        QString text;
        QString details;
    };

    // Answers for the folder chooser, in order; std::nullopt cancels.
    std::deque<std::optional<QString>> chooser_answers;
    int chooser_calls = 0;
    // The folder each chooser opened in, in order.
    std::vector<QString> chooser_starts;
    // Answers for the yes-or-no questions, in order; a question with no
    // answer left is answered No. Questions are recorded as boxes of kind
    // "question".
    std::deque<bool> question_answers;
    // When set, a question with no answer left stays open, the events
    // going on, until close_question closes it (or a minute passes): then
    // it is answered No, and recorded again as a box of kind "closed".
    bool hold_questions = false;
    std::vector<box> boxes;
    std::vector<QString> browsed;
    // Answers for the "Reading Limits" dialog, in order (std::nullopt
    // cancels; none left cancels too), and the seconds it showed first.
    std::deque<std::optional<int>> file_time_answers;
    std::vector<int> file_times_shown;
    // Answers for the boxes that offer a choice (the index of the button
    // pressed; none left: -1, closed). Recorded as boxes of kind "choice",
    // their buttons in `choices`.
    std::deque<int> choice_answers;
    std::vector<QStringList> choices;
    // Answers for the typed-text boxes (none left cancels), and what each
    // showed first.
    std::deque<std::optional<QString>> text_answers;
    std::vector<QString> texts_shown;

    // What to give the window; it records into this object, which must
    // outlive the window.
    desktop_services services;

    fake_desktop();
    fake_desktop(const fake_desktop &) = delete;
    fake_desktop &operator=(const fake_desktop &) = delete;

private:
    QEventLoop *open_question_ = nullptr; // the held question's
    bool question_closed_ = false;
};

// Puts a recording stand-in for the desktop's opener command first on
// PATH for as long as it lives, and beside it one for xdg-mime, whose
// "query default TYPE" names an application for every type unless told
// otherwise (no_application_for).
struct fake_opener_on_path {
    fake_opener_on_path();
    ~fake_opener_on_path();
    fake_opener_on_path(const fake_opener_on_path &) = delete;
    fake_opener_on_path &operator=(const fake_opener_on_path &) = delete;

    // The argument lists of every run so far, in order.
    std::vector<QStringList> runs() const;
    // The runs once there are `count` of them (the opener is started
    // detached and writes its record on its own time), or after a minute.
    std::vector<QStringList> wait_for_runs(std::size_t count) const;
    // Makes later runs stay like a viewer left open: each writes its
    // process id and a line feed to `pid_file`, then sleeps 30 s.
    void hold_open(const QString &pid_file);
    // Makes xdg-mime answer nothing for "query default `mime_type`"; with
    // `status` not 0, exit with it instead.
    void no_application_for(const QString &mime_type, int status = 0);
    // The types xdg-mime was asked about, in order.
    QStringList types_asked() const;

    QTemporaryDir dir;
    QByteArray saved_path;
};

} // namespace clipvane::testing
