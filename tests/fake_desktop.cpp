#include "fake_desktop.h"

#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <QtCore/qtestsupport_core.h>

namespace clipvane::testing {

// Starts from the native services, so any service not replaced below keeps its native behaviour.
// The lambdas capture this, so they must not be called once this object is gone.
fake_desktop::fake_desktop() : services(native_desktop())
{
    services.choose_directory = [this](QWidget *, const QString &start) -> std::optional<QString> {
        ++chooser_calls;
        chooser_starts.push_back(start);
        if (chooser_answers.empty())
            return std::nullopt;
        const std::optional<QString> answer = chooser_answers.front();
        chooser_answers.pop_front();
        return answer;
    };
    // Builds one lambda for each kind of box. Keeping the bare pointer is fine because the kinds
    // are string literals, which live as long as the program.
    const auto recorder = [this](const char *kind) {
        return [this, kind](QWidget *, const box_message &message) {
            boxes.push_back({QString::fromLatin1(kind), message.title, message.text, message.details});
        };
    };
    services.information = recorder("information");
    services.warning = recorder("warning");
    services.error = recorder("error");
    services.question = [this](QWidget *, const box_message &message, bool) {
        boxes.push_back({QStringLiteral("question"), message.title, message.text, message.details});
        // Only a question without a queued answer is held open. The nested event loop keeps events
        // running, so other code can call close_question meanwhile; the timer ends the wait after
        // a minute at the latest.
        if (question_answers.empty() && hold_questions) {
            QEventLoop open;
            QTimer::singleShot(60000, &open, &QEventLoop::quit);
            open_question_ = &open;
            question_closed_ = false;
            open.exec();
            // The loop is a local, so the pointer is cleared before it goes out of scope.
            open_question_ = nullptr;
            // Tells a close through close_question from the timer running out: only the former
            // adds a "closed" entry, though both answer false.
            if (question_closed_)
                boxes.push_back({QStringLiteral("closed"), message.title, message.text, message.details});
            return false;
        }
        if (question_answers.empty())
            return false;
        const bool answer = question_answers.front();
        question_answers.pop_front();
        return answer;
    };
    services.close_question = [this] {
        // Does nothing when no question is being held.
        if (open_question_) {
            question_closed_ = true;
            open_question_->quit();
        }
    };
    services.open_in_browser = [this](const QString &url) { browsed.push_back(url); };
    services.choose = [this](QWidget *, const box_message &message, const QStringList &buttons) {
        boxes.push_back({QStringLiteral("choice"), message.title, message.text, message.details});
        choices.push_back(buttons);
        // -1 stands for no button chosen.
        if (choice_answers.empty())
            return -1;
        const int answer = choice_answers.front();
        choice_answers.pop_front();
        return answer;
    };
    services.ask_text = [this](QWidget *, const QString &, const QString &,
                               const QString &text) -> std::optional<QString> {
        texts_shown.push_back(text);
        if (text_answers.empty())
            return std::nullopt;
        const std::optional<QString> answer = text_answers.front();
        text_answers.pop_front();
        return answer;
    };
    services.choose_file_time = [this](QWidget *, int seconds) -> std::optional<int> {
        file_times_shown.push_back(seconds);
        if (file_time_answers.empty())
            return std::nullopt;
        const std::optional<int> answer = file_time_answers.front();
        file_time_answers.pop_front();
        return answer;
    };
}

// PATH is saved in the initializer, before the body changes it, so that the destructor can restore
// it.
fake_opener_on_path::fake_opener_on_path() : saved_path(qgetenv("PATH"))
{
    QFile::link(QStringLiteral(CLIPVANE_FAKE_OPENER), dir.filePath(desktop_opener_program()));
    QFile::link(QStringLiteral(CLIPVANE_FAKE_OPENER), dir.filePath(QStringLiteral("xdg-mime")));
    qputenv("PATH", QFile::encodeName(dir.path()) + ':' + saved_path);
    qputenv("FAKE_OPENER_LOG", QFile::encodeName(dir.filePath(QStringLiteral("log"))));
    qputenv("FAKE_MIME_LOG", QFile::encodeName(dir.filePath(QStringLiteral("types"))));
}

fake_opener_on_path::~fake_opener_on_path()
{
    // Also clears the variables that other methods may have set, so that nothing carries over into
    // the next test.
    qputenv("PATH", saved_path);
    qunsetenv("FAKE_OPENER_LOG");
    qunsetenv("FAKE_OPENER_HOLD");
    qunsetenv("FAKE_MIME_LOG");
    qunsetenv("FAKE_MIME_NONE");
    qunsetenv("FAKE_MIME_STATUS");
}

void fake_opener_on_path::no_application_for(const QString &mime_type, int status)
{
    // Set in this process's environment, so it reaches programs started after this call.
    qputenv("FAKE_MIME_NONE", mime_type.toUtf8());
    qputenv("FAKE_MIME_STATUS", QByteArray::number(status));
}

QStringList fake_opener_on_path::types_asked() const
{
    QFile log(dir.filePath(QStringLiteral("types")));
    // With no log yet, nothing has been asked.
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QStringList types = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'));
    // Splitting leaves an empty string after the final newline; it is dropped here.
    types.removeAll(QString());
    return types;
}

void fake_opener_on_path::hold_open(const QString &pid_file)
{
    qputenv("FAKE_OPENER_HOLD", QFile::encodeName(pid_file));
}

std::vector<QStringList> fake_opener_on_path::runs() const
{
    QFile log(dir.filePath(QStringLiteral("log")));
    std::vector<QStringList> runs;
    if (!log.open(QIODevice::ReadOnly))
        return runs;
    // Each run: "argc=N\n", then each argument followed by NUL and "\n".
    // A run still being written is left for the next look.
    const QByteArray bytes = log.readAll();
    qsizetype at = 0;
    while (at < bytes.size()) {
        const qsizetype eol = bytes.indexOf('\n', at);
        if (eol < 0)
            break;
        // Skips the five characters of "argc=": for "argc=2\n" at 0 the newline is at 6, leaving
        // the one digit 2.
        const int count = bytes.mid(at + 5, eol - at - 5).toInt();
        qsizetype next = eol + 1;
        QStringList arguments;
        for (int i = 0; i < count && next >= 0; ++i) {
            // The length 2 is given because the pattern starts with NUL. Searching for both bytes
            // keeps a newline inside an argument intact.
            const qsizetype end = bytes.indexOf(QByteArray("\0\n", 2), next);
            if (end >= 0)
                arguments << QString::fromUtf8(bytes.mid(next, end - next));
            // -1 marks an argument whose end is not there yet; it stops the loop and leaves the
            // whole run out.
            next = end < 0 ? -1 : end + 2;
        }
        if (next < 0)
            break;
        runs.push_back(arguments);
        at = next;
    }
    return runs;
}

// Reads the log afresh at each look while events keep running. The wait's result is dropped, so
// after a minute this may return fewer runs than count, and callers must check the size.
std::vector<QStringList> fake_opener_on_path::wait_for_runs(std::size_t count) const
{
    (void)QTest::qWaitFor([&] { return runs().size() >= count; }, 60000);
    return runs();
}

} // namespace clipvane::testing
