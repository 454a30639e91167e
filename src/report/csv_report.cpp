#include "report/csv_report.h"

#include <QSaveFile>

#include <algorithm>

#include <stdexcept>

namespace clipvane {

std::string build_csv_path(const std::string &folder_bytes, const std::optional<std::string> &export_bytes,
                           const QDateTime &local_time)
{
    const QString folder_path = QString::fromStdString(folder_bytes);
    const std::optional<QString> export_folder = export_bytes ? std::optional<QString>(QString::fromStdString(*export_bytes)) : std::nullopt;
    QString folder = folder_path;
    while (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    const QString folder_name = folder.mid(folder.lastIndexOf(QLatin1Char('/')) + 1);
    const QString file_name = folder_name + QStringLiteral("_metadata_")
        + local_time.toString(QStringLiteral("yyyyMMdd-HHmmss")) + QStringLiteral(".csv");

    const QString report_folder =
        export_folder && !export_folder->isEmpty() ? *export_folder : folder_path;
    if (report_folder.endsWith(QLatin1Char('/')))
        return (report_folder + file_name).toStdString();
    return (report_folder + QLatin1Char('/') + file_name).toStdString();
}

QString csv_field(const QString &value)
{
    static const QString specials = QStringLiteral(",\"\n\r");
    if (std::none_of(value.cbegin(), value.cend(), [](QChar c) { return specials.contains(c); }))
        return value;
    QString quoted = value;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QByteArray csv_bytes(const metadata_list &records)
{
    QString text;
    const auto add_line = [&text](const auto &cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0)
                text += QLatin1Char(',');
            text += csv_field(cells[i].value_or(QString()));
        }
        text += QLatin1Char('\n');
    };
    std::array<std::optional<QString>, column_count> header;
    std::copy(columns.cbegin(), columns.cend(), header.begin());
    add_line(header);
    for (const metadata_record &record : records)
        add_line(record_cells(record));
    return text.toUtf8();
}

std::string write_csv(const std::string &path_bytes, const metadata_list &records)
{
    const QString path = QString::fromStdString(path_bytes);
    const QByteArray bytes = csv_bytes(records);
    QSaveFile file(path);
    // Rename over the target, never write it in place: a reader must see
    // the old report or the whole new one.
    file.setDirectWriteFallback(false);
    const bool written = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size()
        && file.commit();
    if (!written) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw std::runtime_error(
            QStringLiteral("Cannot write report %1: %2").arg(path, reason).toStdString());
    }
    return path_bytes;
}

} // namespace clipvane
