#include "report/csv_report.h"

#include "report/report_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace clipvane {

namespace {

std::string last_component(const std::string &path)
{
    std::string trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.pop_back();
    return trimmed.substr(trimmed.rfind('/') + 1);
}

} // namespace

std::string build_csv_path(const std::string &folder_path,
                           const std::optional<std::string> &export_folder,
                           const QDateTime &local_time)
{
    std::string folder_name = last_component(folder_path);
    if (folder_name == "." || folder_name == "..") {
        char *real = ::realpath(folder_path.c_str(), nullptr);
        if (!real)
            throw std::runtime_error(QStringLiteral("Cannot find the name of folder %1: %2")
                                         .arg(display_path(folder_path),
                                              system_reason(errno))
                                         .toStdString());
        folder_name = last_component(real);
        std::free(real);
    }
    const std::string file_name = folder_name + "_metadata_"
        + local_time.toString(QStringLiteral("yyyyMMdd-HHmmss")).toStdString() + ".csv";

    const std::string &report_folder =
        export_folder && !export_folder->empty() ? *export_folder : folder_path;
    if (!report_folder.empty() && report_folder.back() == '/')
        return report_folder + file_name;
    return report_folder + '/' + file_name;
}

void check_report_folder(const std::string &folder)
{
    struct stat info {};
    int error = 0;
    if (::stat(folder.c_str(), &info) != 0)
        error = errno;
    else if (!S_ISDIR(info.st_mode))
        error = ENOTDIR;
    else if (::access(folder.c_str(), W_OK | X_OK) != 0)
        error = errno;
    if (error != 0)
        throw std::runtime_error(QStringLiteral("Cannot write report into %1: %2")
                                     .arg(display_path(folder), system_reason(error))
                                     .toStdString());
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

std::string write_csv(const std::string &path, const metadata_list &records)
{
    return write_report_file(path, csv_bytes(records));
}

std::vector<report_row> read_report(const QByteArray &bytes)
{
    const auto not_ours = [] { return std::runtime_error("not a Clipvane report"); };
    QByteArray data = bytes;
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    const QString text = QString::fromUtf8(data);
    if (text.toUtf8() != data)
        throw not_ours(); // not valid UTF-8

    // Fields and records by the quoting rules csv_field writes with.
    std::vector<std::vector<QString>> records;
    std::vector<QString> fields;
    QString field;
    bool quoted = false;     // inside a quoted field
    bool was_quoted = false; // the field so far was a quoted one
    const auto end_field = [&] {
        fields.push_back(field);
        field.clear();
        was_quoted = false;
    };
    const auto end_record = [&] {
        end_field();
        records.push_back(std::move(fields));
        fields.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == QLatin1Char('"')) {
                if (i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                    field += c;
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        if (c == QLatin1Char('"')) {
            if (!field.isEmpty() || was_quoted)
                throw not_ours();
            quoted = true;
            was_quoted = true;
        } else if (c == QLatin1Char(',')) {
            end_field();
        } else if (c == QLatin1Char('\n')) {
            end_record();
        } else if (c == QLatin1Char('\r')) {
            if (i + 1 >= text.size() || text[i + 1] != QLatin1Char('\n'))
                throw not_ours();
            ++i;
            end_record();
        } else {
            if (was_quoted)
                throw not_ours();
            field += c;
        }
    }
    if (quoted)
        throw not_ours();
    if (!field.isEmpty() || was_quoted || !fields.empty())
        end_record(); // a last line without a line end

    if (records.empty() || records.front().size() != column_count
        || !std::equal(columns.cbegin(), columns.cend(), records.front().cbegin()))
        throw not_ours();
    std::vector<report_row> rows;
    for (std::size_t r = 1; r < records.size(); ++r) {
        if (records[r].size() != column_count)
            throw not_ours();
        report_row row;
        std::copy(records[r].cbegin(), records[r].cend(), row.begin());
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace clipvane
