#include "fix/verification.h"

#include <tuple>

namespace clipvane {

namespace {

// Fields a tag write changes by nature: sizes, bit rates, dates, where
// the data lies, the file's own properties, and the values written.
bool changes_with_tags(const std::string &key)
{
    const std::string name = key.substr(key.find('/') + 1);
    const std::string base = name.substr(0, name.find('/'));
    static const char *const exact[] = {"Title", "Title_More", "Comment", "Comment_More", "Movie",
                                        "Movie_More", "Count", "IsStreamable", "CompleteName",
                                        "FolderName", "FileName", "FileNameExtension", "FileExtension",
                                        "HeaderSize", "DataSize", "FooterSize", "StreamSize"};
    for (const char *e : exact) {
        if (base == e)
            return true;
    }
    // Bits-(Pixel*Frame) comes from the bit rate, which the library works
    // out from the file's size.
    return base.rfind("File", 0) == 0 || base.find("Size") != std::string::npos
        || base == "Bits-(Pixel*Frame)"
        || base.find("BitRate") != std::string::npos || base.find("Date") != std::string::npos;
}

QString field_text(const std::map<std::string, std::string> &fields, const std::string &key)
{
    const auto it = fields.find(key);
    return it == fields.end() ? QString() : QString::fromStdString(it->second);
}

QString shortened(const QString &text)
{
    return text.size() > 80 ? text.left(80) + QStringLiteral("…") : text;
}

} // namespace

QString library_form(const QString &value)
{
    QString text = value;
    // A value pasted from a spreadsheet cell often ends in a line break;
    // the library shows none there.
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" / "));
    text.replace(QLatin1Char('\n'), QStringLiteral(" / "));
    text.replace(QLatin1Char('\r'), QStringLiteral(" / "));
    return text;
}

QString verify(const field_map &before, const field_map &after, const tag_values &values)
{
    const std::pair<const char *, const std::optional<QString> *> written[] = {
        {"Title", &values.title}, {"Comment", &values.comment}};
    // A file that keeps its tags in QuickTime keys shows each key as a
    // field of its own: a title or comment key it has is written too.
    std::map<std::string, std::pair<QString, QString>> written_keys; // field -> (which, value)
    for (const auto &[name, value] : written) {
        const std::string key = std::string("General#0/") + name;
        const QString expected = *value ? library_form(**value) : field_text(before, key);
        const QString got = field_text(after, key);
        if (got != expected)
            return QStringLiteral("the written %1 reads back as \"%2\"")
                .arg(QString::fromLatin1(name).toLower(),
                     got.size() > 80 ? got.left(80) + QStringLiteral("…") : got);
        if (*value) {
            const QString which = QString::fromLatin1(name).toLower();
            for (const QString &field : {which, QStringLiteral("com.apple.quicktime.") + which})
                written_keys[(QStringLiteral("General#0/") + field).toStdString()] = {which, expected};
        }
    }
    for (const auto &[key, written_value] : written_keys) {
        const QString got = field_text(after, key);
        if (before.count(key) && got != written_value.second)
            return QStringLiteral("the written %1 reads back as \"%2\" in its QuickTime keys")
                .arg(written_value.first, got.size() > 80 ? got.left(80) + QStringLiteral("…") : got);
    }
    std::map<std::string, std::string> all = before;
    all.insert(after.begin(), after.end());
    for (const auto &[key, unused] : all) {
        if (changes_with_tags(key) || written_keys.count(key))
            continue;
        const auto old_value = before.find(key), new_value = after.find(key);
        if (old_value == before.end() || new_value == after.end() || old_value->second != new_value->second)
            return QStringLiteral("writing changed another field (%1)").arg(QString::fromStdString(key));
    }
    return {};
}

QString verify_shown(const field_map &after, const tag_values &values, const protocol::writer_values &shown)
{
    const std::tuple<const char *, const std::optional<QString> *, const std::optional<std::string> *> written[] = {
        {"Title", &values.title, &shown.title}, {"Comment", &values.comment, &shown.comment}};
    for (const auto &[name, value, seen] : written) {
        if (!*value)
            continue;
        // FFmpeg shows no tag for an empty value.
        const QString got = *seen ? QString::fromUtf8((*seen)->data(), qsizetype((*seen)->size())) : QString();
        if (got == **value)
            continue;
        const QString which = QString::fromLatin1(name).toLower();
        const QString library = QStringLiteral("the written %1 reads back as \"%2\" in the media library")
                                    .arg(which, shortened(field_text(after, std::string("General#0/") + name)));
        return *seen ? QStringLiteral("%1 but as \"%2\" in FFmpeg").arg(library, shortened(got))
                     : QStringLiteral("%1 but FFmpeg shows no %2").arg(library, which);
    }
    return {};
}

} // namespace clipvane
