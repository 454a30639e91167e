#include "fake_desktop.h"

#include <QFile>

namespace clipvane::testing {

fake_desktop::fake_desktop()
{
    desktop_services &services = desktop();
    services.choose_directory = [this](QWidget *) -> std::optional<QString> {
        ++chooser_calls;
        if (chooser_answers.empty() || !chooser_answers.front()) {
            if (!chooser_answers.empty())
                chooser_answers.pop_front();
            return std::nullopt;
        }
        const QString answer = *chooser_answers.front();
        chooser_answers.pop_front();
        return answer;
    };
    const auto recorder = [this](const char *kind) {
        return [this, kind](QWidget *, const QString &title, const QString &text) {
            boxes.push_back({QString::fromLatin1(kind), title, text});
        };
    };
    services.information = recorder("information");
    services.warning = recorder("warning");
    services.error = recorder("error");
    services.open_in_browser = [this](const QString &url) { browsed.push_back(url); };
}

fake_desktop::~fake_desktop()
{
    desktop() = native_desktop();
}

fake_opener_on_path::fake_opener_on_path() : saved_path(qgetenv("PATH"))
{
    QFile::link(QStringLiteral(CLIPVANE_FAKE_OPENER), dir.filePath(desktop_opener_program()));
    qputenv("PATH", QFile::encodeName(dir.path()) + ':' + saved_path);
    qputenv("FAKE_OPENER_LOG", QFile::encodeName(dir.filePath(QStringLiteral("log"))));
}

fake_opener_on_path::~fake_opener_on_path()
{
    qputenv("PATH", saved_path);
    qunsetenv("FAKE_OPENER_LOG");
}

std::vector<QStringList> fake_opener_on_path::runs() const
{
    QFile log(dir.filePath(QStringLiteral("log")));
    std::vector<QStringList> runs;
    if (!log.open(QIODevice::ReadOnly))
        return runs;
    // Each run: "argc=N\n", then each argument followed by NUL and "\n".
    const QByteArray bytes = log.readAll();
    qsizetype at = 0;
    while (at < bytes.size()) {
        const qsizetype eol = bytes.indexOf('\n', at);
        const int count = bytes.mid(at + 5, eol - at - 5).toInt();
        at = eol + 1;
        QStringList arguments;
        for (int i = 0; i < count; ++i) {
            const qsizetype end = bytes.indexOf(QByteArray("\0\n", 2), at);
            arguments << QString::fromUtf8(bytes.mid(at, end - at));
            at = end + 2;
        }
        runs.push_back(arguments);
    }
    return runs;
}

} // namespace clipvane::testing
