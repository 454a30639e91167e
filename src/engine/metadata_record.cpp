/*
 * Turns the values read from one video file into a record with derived texts, and lays that record
 * out as cells. make_record calls notes_text, format_duration and format_gb once and stores what
 * they return, so changing a title, comment, duration or size afterwards leaves the derived texts
 * stale. record_cells only copies what is stored. unwritable_reason works apart from this, on
 * container facts that make_record does not set and the scan adds to the record later.
 */
#include "engine/metadata_record.h"

#include <QStringList>

#include <charconv>
#include <stdexcept>
#include <string>

namespace clipvane {

// Matched to column_id and record_cells by position alone. One name too many fails to compile, but
// one too few leaves an empty heading at the end.
const std::array<QString, column_count> columns = {
    QStringLiteral("Filename"),
    QStringLiteral("Title"),
    QStringLiteral("Comment"),
    QStringLiteral("Duration (ms)"),
    QStringLiteral("Duration (HH:MM:SS)"),
    QStringLiteral("File Size (bytes)"),
    QStringLiteral("File Size (GB)"),
    QStringLiteral("Format"),
    QStringLiteral("Notes"),
};

std::array<std::optional<QString>, column_count> record_cells(const metadata_record &record)
{
    // Absent stays absent, while zero becomes "0". The derived text beside it is an empty string
    // in both cases, not std::nullopt.
    const auto number = [](std::optional<std::int64_t> value) -> std::optional<QString> {
        if (!value)
            return std::nullopt;
        return QString::number(*value);
    };
    return {record.filename,     record.title,     record.comment,
            number(record.duration_ms), record.duration_hms,
            number(record.file_size),   record.file_size_gb,
            record.format,       record.notes};
}

QString format_duration(std::optional<std::int64_t> ms)
{
    if (!ms || *ms == 0)
        return {};
    // For 3725999 ms this gives 3725 s, then 1 hour, 125 / 60 = 2 minutes and 5 seconds:
    // "01:02:05". A duration of 1 to 999 ms gives "00:00:00", not an empty text.
    const std::int64_t seconds = *ms / 1000;
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = seconds % 3600 / 60;
    const std::int64_t secs = seconds % 60;
    // At least two digits each, never the user's digits or separators.
    std::string text;
    const auto add = [&text](std::int64_t v) {
        if (v >= 0 && v < 10)
            text += '0';
        text += std::to_string(v);
    };
    add(hours);
    text += ':';
    add(minutes);
    text += ':';
    add(secs);
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

QString format_gb(std::optional<std::int64_t> bytes_value)
{
    if (!bytes_value || *bytes_value == 0)
        return {};
    // 1610612736 bytes give 1.5, written "1.50 GB"; a small file that is not empty can come out as
    // "0.00 GB".
    const double gb = static_cast<double>(*bytes_value) / 1073741824.0;
    // std::to_chars formats as printf does in the C locale: correctly
    // rounded from the exact binary value, exact ties to even (0.125 ->
    // 0.12), never a thousands separator, never the user's decimal comma.
    char buffer[64];
    // The last three bytes are held back for the " GB" appended below. to_chars writes no
    // terminator, so the text's length comes from the end pointer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer - 3, gb,
                                      std::chars_format::fixed, 2);
    if (result.ec != std::errc())
        throw std::runtime_error("cannot format a size of " + std::to_string(*bytes_value) + " bytes");
    char *end = result.ptr;
    for (const char c : {' ', 'G', 'B'})
        *end++ = c;
    return QString::fromLatin1(buffer, end - buffer);
}

QString notes_text(const std::optional<QString> &title, const std::optional<QString> &comment)
{
    QStringList notes;
    if (!title || title->isEmpty())
        notes << QStringLiteral("\u2757 Missing Title");
    if (!comment || comment->isEmpty())
        notes << QStringLiteral("\u26A0\uFE0F Missing Comment");
    if (notes.isEmpty())
        return QStringLiteral("\u2705 All good");
    return notes.join(QStringLiteral("; "));
}

QString unwritable_reason(const protocol::file_facts &facts)
{
    // The first that applies: a file without its index may well have no
    // streams either, and says more by the first.
    if (facts.no_index)
        return QStringLiteral("it has no index (no moov box), as when a recording or a copy stops before its end");
    if (facts.fragmented)
        return QStringLiteral("it is a fragmented MP4, as live recorders write them, and those are not written yet");
    if (facts.unsized_clusters)
        return QStringLiteral("it is a live recording whose clusters have no sizes; it cannot be written without remuxing");
    if (facts.no_streams)
        return QStringLiteral("the media library finds no video, audio or other stream in it (it may be damaged)");
    return {};
}

bool needs_attention(const metadata_record &record)
{
    // The same test as in notes_text; the two must change together, or a record could need
    // attention while its notes say all is good.
    return !record.title || record.title->isEmpty() || !record.comment || record.comment->isEmpty();
}

metadata_record make_record(QString filename, std::optional<QString> title,
                            std::optional<QString> comment,
                            std::optional<std::int64_t> duration_ms,
                            std::optional<std::int64_t> file_size,
                            std::optional<QString> format)
{
    metadata_record record;
    // Must come before the moves below, which leave title and comment with unspecified contents.
    record.notes = notes_text(title, comment);
    record.filename = std::move(filename);
    record.title = std::move(title);
    record.comment = std::move(comment);
    record.duration_ms = duration_ms;
    record.duration_hms = format_duration(duration_ms);
    record.file_size = file_size;
    record.file_size_gb = format_gb(file_size);
    record.format = std::move(format);
    return record;
}

} // namespace clipvane
