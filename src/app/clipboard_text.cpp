/*
 * Converts table cells to tab-separated text and back. Writing quotes just the fields that need
 * it, and reading goes through the text once, character by character, with a flag for being inside
 * quotes. Absent and empty cells both come back as empty strings.
 */
#include "app/clipboard_text.h"

namespace clipvane {

namespace {

QString field_text(const std::optional<QString> &value)
{
    if (!value)
        return {};
    const QString &text = *value;
    const bool plain = !text.contains(QLatin1Char('\t')) && !text.contains(QLatin1Char('\n'))
        && !text.contains(QLatin1Char('\r')) && !text.contains(QLatin1Char('"'));
    if (plain)
        return text;
    // Inner quotes are doubled before the outer pair is added, or the outer ones would be doubled
    // too: a"b becomes "a""b".
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

QString tab_separated(const std::vector<std::vector<std::optional<QString>>> &lines)
{
    QString text;
    for (const auto &line : lines) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (i > 0)
                text += QLatin1Char('\t');
            text += field_text(line[i]);
        }
        text += QLatin1Char('\n');
    }
    return text;
}

std::vector<QStringList> read_tab_separated(const QString &text)
{
    std::vector<QStringList> lines;
    QStringList line;
    QString field;
    bool quoted = false;    // inside a quoted field
    bool line_open = false; // something of the current line was read
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c != QLatin1Char('"'))
                field += c;
            else if (i + 1 < text.size() && text[i + 1] == QLatin1Char('"'))
                field += text[++i];
            else
                quoted = false;
            continue;
        }
        line_open = true;
        // A quote opens a quoted field only at its start; in 5"x it is ordinary text.
        if (c == QLatin1Char('"') && field.isEmpty()) {
            quoted = true;
        } else if (c == QLatin1Char('\t')) {
            line << field;
            field.clear();
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'))
                ++i;
            line << field;
            field.clear();
            lines.push_back(line);
            line.clear();
            line_open = false;
        } else {
            field += c;
        }
    }
    // Takes in a last line without a line feed, or with a quote left open.
    if (line_open || quoted) {
        line << field;
        lines.push_back(line);
    }
    return lines;
}

} // namespace clipvane
