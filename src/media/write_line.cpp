/*
 * Writes one UTF-8 line to a C stream and reports failure.
 */
#include "media/write_line.h"

#include <QByteArray>

namespace clipvane {

bool write_line(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = (text + QLatin1Char('\n')).toUtf8();
    const bool written = std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream)
        == std::size_t(bytes.size());
    // The flush stands first so that it runs even after a short write.
    return std::fflush(stream) == 0 && written;
}

} // namespace clipvane
