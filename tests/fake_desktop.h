#pragma once

#include "app/desktop.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <deque>
#include <optional>
#include <vector>

namespace clipvane::testing {

// Replaces the folder chooser, the message boxes and the browser with
// recorders for as long as it lives. The desktop opener stays real.
struct fake_desktop {
    struct box {
        QString kind; // "information", "warning" or "error"
        QString title;
        QString text;
    };

    // Answers for the folder chooser, in order; std::nullopt cancels.
    std::deque<std::optional<QString>> chooser_answers;
    int chooser_calls = 0;
    std::vector<box> boxes;
    std::vector<QString> browsed;

    fake_desktop();
    ~fake_desktop();
    fake_desktop(const fake_desktop &) = delete;
    fake_desktop &operator=(const fake_desktop &) = delete;
};

// Puts a recording stand-in for the desktop's opener command first on
// PATH for as long as it lives.
struct fake_opener_on_path {
    fake_opener_on_path();
    ~fake_opener_on_path();
    fake_opener_on_path(const fake_opener_on_path &) = delete;
    fake_opener_on_path &operator=(const fake_opener_on_path &) = delete;

    // The argument lists of every run so far, in order.
    std::vector<QStringList> runs() const;

    QTemporaryDir dir;
    QByteArray saved_path;
};

} // namespace clipvane::testing
