#include "base/system_text.h"

#include <QByteArray>

#include <atomic>
#include <clocale>
#include <cstring>
#include <locale.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif

namespace clipvane {

namespace {
std::atomic<bool> progress_line{false};
} // namespace

QString system_reason(int error_number)
{
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    return QString::fromUtf8(c_locale ? ::strerror_l(error_number, c_locale) : std::strerror(error_number));
}

QString display_path(const std::string &path)
{
    return QString::fromUtf8(path.data(), qsizetype(path.size()));
}

bool is_valid_utf8(const std::string &bytes)
{
    return QString::fromUtf8(QByteArray::fromStdString(bytes)).toUtf8().toStdString() == bytes;
}

std::string join_path(const std::string &folder, const std::string &name)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + '/' + name;
}

std::string folder_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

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
