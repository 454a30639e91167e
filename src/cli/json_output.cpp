/*
 * Builds the JSON text for a run from its folder, its result and its error message. Small helpers
 * turn each record or skipped file into an object, and json_document gathers those into arrays.
 * Names and paths go through put_path, so a script can recover their exact bytes. Without a result
 * the report is null and the three lists are empty arrays, so a script finds these members after a
 * failure too.
 */
#include "cli/json_output.h"

#include "base/system_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace clipvane {

namespace {

constexpr int schema_version = 1;

// `bytes` under `key`, shown as text; when they are not valid UTF-8, also
// byte for byte in base64 under `key`_bytes, so that two names shown
// alike stay apart.
void put_path(QJsonObject &object, const QString &key, const std::string &bytes)
{
    object.insert(key, display_path(bytes));
    // A valid name gets no second key, so the presence of the "_bytes" key tells a script that the
    // shown text is not the exact name.
    if (!is_valid_utf8(bytes))
        object.insert(key + QStringLiteral("_bytes"),
                      QString::fromLatin1(QByteArray::fromStdString(bytes).toBase64()));
}

QJsonValue text_or_null(const std::optional<QString> &text)
{
    // An empty text counts as absent. The key is still written, with null, rather than dropped.
    return text && !text->isEmpty() ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

QJsonValue number_or_null(const std::optional<std::int64_t> &number)
{
    // A count of 0 stays the number 0; only a missing one becomes null. The cast picks the qint64
    // constructor: where std::int64_t is long and qint64 is long long, the call would be ambiguous
    // without it.
    return number ? QJsonValue(qint64(*number)) : QJsonValue(QJsonValue::Null);
}

QJsonObject row_object(const metadata_record &record, const std::string &name)
{
    QJsonObject row;
    put_path(row, QStringLiteral("file_name"), name);
    row.insert(QStringLiteral("title"), text_or_null(record.title));
    row.insert(QStringLiteral("comment"), text_or_null(record.comment));
    row.insert(QStringLiteral("duration_ms"), number_or_null(record.duration_ms));
    row.insert(QStringLiteral("duration"), text_or_null(record.duration_hms));
    row.insert(QStringLiteral("file_size_bytes"), number_or_null(record.file_size));
    row.insert(QStringLiteral("file_size_gb"), text_or_null(record.file_size_gb));
    row.insert(QStringLiteral("format"), text_or_null(record.format));
    row.insert(QStringLiteral("notes"), text_or_null(record.notes));
    const QString unwritable = unwritable_reason(record.facts);
    // Here an empty reason means that nothing was found against writing.
    row.insert(QStringLiteral("cannot_write"), unwritable.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(unwritable));
    return row;
}

QJsonArray file_list(const std::vector<skipped_file> &files)
{
    QJsonArray list;
    for (const skipped_file &file : files) {
        QJsonObject entry;
        put_path(entry, QStringLiteral("path"), file.path);
        entry.insert(QStringLiteral("reason"), file.reason);
        list.append(entry);
    }
    return list;
}

} // namespace

QByteArray json_document(const std::string &folder, const job_result *result, const std::optional<QString> &error)
{
    QJsonObject document;
    document.insert(QStringLiteral("schema"), schema_version);
    if (folder.empty())
        document.insert(QStringLiteral("folder"), QJsonValue::Null);
    else
        put_path(document, QStringLiteral("folder"), folder);
    if (result && result->report_path)
        put_path(document, QStringLiteral("report"), *result->report_path);
    else
        document.insert(QStringLiteral("report"), QJsonValue::Null);
    QJsonArray rows;
    if (result) {
        const scan_result &scan = result->scan;
        // Names and records are matched by index. A record with no entry in names falls back to
        // its own filename, as UTF-8.
        for (std::size_t i = 0; i < scan.records.size(); ++i)
            rows.append(row_object(scan.records[i],
                                   i < scan.names.size() ? scan.names[i] : scan.records[i].filename.toStdString()));
    }
    document.insert(QStringLiteral("rows"), rows);
    document.insert(QStringLiteral("skipped"), file_list(result ? result->scan.skipped : std::vector<skipped_file>{}));
    document.insert(QStringLiteral("left_out"),
                    file_list(result ? result->scan.left_out : std::vector<skipped_file>{}));
    if (error)
        document.insert(QStringLiteral("error"), *error);
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

} // namespace clipvane
