/*
 * Gives messages, paths and sizes one form whatever the locale, and writes lines to the standard
 * streams. The text helpers keep no state between calls that a caller could see; write_line alone
 * depends on the flag that set_progress_line_on_stderr sets. prefer_utf8_character_type changes
 * the environment and the process's locale, so it belongs at the start, before other threads read
 * either.
 */
#include "base/system_text.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <langinfo.h>
#include <strings.h>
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
    // Made once and kept for the life of the process. If it cannot be made, strerror answers in
    // the current locale.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    return QString::fromUtf8(c_locale ? ::strerror_l(error_number, c_locale) : std::strerror(error_number));
}

namespace {
bool codeset_is_utf8()
{
    const char *codeset = ::nl_langinfo(CODESET);
    return codeset && (::strcasecmp(codeset, "UTF-8") == 0 || ::strcasecmp(codeset, "utf8") == 0);
}
} // namespace

void prefer_utf8_character_type()
{
    // A locale that the system refuses ends the work here too, with the environment untouched.
    if (!std::setlocale(LC_ALL, "") || codeset_is_utf8())
        return;
    // The same language in UTF-8 where the system has it, else C's.
    std::string language = std::setlocale(LC_CTYPE, nullptr);
    // Cuts the codeset and modifier: "de_DE.ISO-8859-1" becomes "de_DE", which is then tried as
    // "de_DE.UTF-8".
    language = language.substr(0, language.find_first_of(".@"));
    std::string chosen;
    for (const std::string &candidate : {language + ".UTF-8", std::string("C.UTF-8"), std::string("C.utf8")}) {
        // nl_langinfo reads the locale in force, so the candidate has to be set before its codeset
        // can be checked.
        if (std::setlocale(LC_CTYPE, candidate.c_str()) && codeset_is_utf8()) {
            chosen = candidate;
            break;
        }
    }
    // The trials above changed LC_CTYPE; this goes back to what the environment says, also for the
    // return below.
    std::setlocale(LC_ALL, "");
    if (chosen.empty())
        return;
    // LC_ALL would override LC_CTYPE: it becomes one variable per category.
    if (const char *all = std::getenv("LC_ALL"); all && *all) {
        // Copied first, because the setenv calls below may invalidate the string getenv returned.
        const std::string value = all;
        // LC_CTYPE is left out because it gets the chosen locale below. Existing variables are
        // overwritten, as LC_ALL outranked them.
        for (const char *category : {"LC_COLLATE", "LC_MESSAGES", "LC_MONETARY", "LC_NUMERIC", "LC_TIME", "LC_PAPER",
                                     "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"})
            ::setenv(category, value.c_str(), 1);
        ::unsetenv("LC_ALL");
    }
    ::setenv("LC_CTYPE", chosen.c_str(), 1);
    std::setlocale(LC_ALL, "");
}

QString display_path(const std::string &path)
{
    return QString::fromUtf8(path.data(), qsizetype(path.size()));
}

QString escaped(const QString &text)
{
    const auto is_control = [](QChar c) {
        return c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f);
    };
    if (std::none_of(text.cbegin(), text.cend(), is_control))
        return text;
    // U+001B becomes \x1b. A backslash already in the text stays single, so the result is for
    // reading and cannot be reliably turned back.
    QString result;
    result.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (!is_control(c))
            result += c;
        else if (c == QLatin1Char('\n'))
            result += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            result += QLatin1String("\\r");
        else if (c == QLatin1Char('\t'))
            result += QLatin1String("\\t");
        else
            result += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    }
    return result;
}

bool is_valid_utf8(const std::string &bytes)
{
    // Decoding replaces an invalid byte with U+FFFD, which encodes as three other bytes, so the
    // round trip no longer matches.
    return QString::fromUtf8(QByteArray::fromStdString(bytes)).toUtf8().toStdString() == bytes;
}

std::string cut_at_character(const std::string &bytes, std::size_t limit)
{
    if (bytes.size() <= limit)
        return bytes;
    // bytes[end] is the first byte left out. For "aé" (61 C3 A9) and a limit of 2 it is A9, a
    // continuation byte, so the cut moves back to 1 and leaves "a".
    std::size_t end = limit;
    // Back over continuation bytes (10xxxxxx) to the start of the
    // character the limit falls in.
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xc0) == 0x80)
        --end;
    return bytes.substr(0, end);
}

QString size_text(std::int64_t bytes)
{
    if (bytes < 1000)
        return bytes == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(bytes);
    const char *const units[] = {"kB", "MB", "GB", "TB", "PB"};
    double value = double(bytes) / 1000;
    // 12,400,000 bytes start as 12400.0 kB and take one step to 12.4 MB. At PB the steps end and
    // the number just grows.
    std::size_t unit = 0;
    // Rounded as shown: 999.96 kB reads as 1.0 MB.
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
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
    // "." rather than an empty string, which join_path would turn into a path from the root.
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
    // Returns to the first column and erases to the end of the line, so no tail of a longer
    // progress line remains.
    if (stream == stderr && progress_line)
        bytes.prepend("\r\033[K");
    const bool written = std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream)
        == std::size_t(bytes.size());
    // fflush stands first so that it runs even after a short write; a failure of either gives
    // false.
    return std::fflush(stream) == 0 && written;
}

} // namespace clipvane
