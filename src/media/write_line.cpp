#include "media/write_line.h"

#include <QByteArray>

#include <atomic>

namespace clipvane {

namespace {
std::atomic<bool> progress_line{false};
} // namespace

void set_progress_line_on_stderr(bool on)
{
    progress_line = on;
}

bool write_line(std::FILE *stream, const QString &text)
{
    QByteArray bytes = (text + QLatin1Char('\n')).toUtf8();
    if (stream == stderr && progress_line)
        bytes.prepend("\r\033[K");
    const bool written = std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream)
        == std::size_t(bytes.size());
    return std::fflush(stream) == 0 && written;
}

} // namespace clipvane
