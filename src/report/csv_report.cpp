/*
 * Turns metadata records into CSV text and works out where that text is saved. The report's name
 * is the scanned folder's name followed by a fixed-length time part, and the two halves of the
 * code must agree on that shape: build_csv_path composes it, and write_csv measures it again to
 * tell the file writer how many leading bytes may be cut. check_report_folder stands apart and
 * throws with a readable reason when a folder cannot take the report.
 */
#include "report/csv_report.h"

#include "report/report_file.h"

#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace clipvane {

namespace {

// Trailing slashes go first, so "/srv/photos//" gives "photos"; "/" gives an empty string. Without
// any slash, rfind returns npos, and adding 1 wraps to 0, which keeps the whole string.
std::string last_component(const std::string &path)
{
    std::string trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.pop_back();
    return trimmed.substr(trimmed.rfind('/') + 1);
}

// What follows the folder's name in a report's name.
constexpr std::size_t time_part_size = sizeof("_metadata_yyyyMMdd-HHmmss.csv") - 1;

// The size of the folder's name in a report's name `file_name`, which
// is all that may be cut from it; 0 when it is not of our shape.
std::size_t folder_part_size(const std::string &file_name)
{
    if (file_name.size() < time_part_size)
        return 0;
    static const QRegularExpression shape(QStringLiteral("^_metadata_[0-9]{8}-[0-9]{6}\\.csv$"));
    // Latin-1 makes one character of each byte, so the tail keeps its length even if it starts
    // inside a UTF-8 character. "photos_metadata_20240102-030405.csv" has 35 bytes, 29 of them the
    // tail, which leaves 6.
    const QString tail = QString::fromLatin1(file_name.substr(file_name.size() - time_part_size));
    return shape.match(tail).hasMatch() ? file_name.size() - time_part_size : 0;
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
        // Copies the name out of the buffer realpath allocated, which must happen before it is
        // freed.
        folder_name = last_component(real);
        std::free(real);
    }
    if (folder_name.empty())
        folder_name = "root";
    // Only the folder's part is shortened, so the time part stays whole and folder_part_size can
    // still recognise it.
    folder_name = cut_at_character(folder_name, longest_report_name - time_part_size);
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
    // The first failure found is the one reported; later checks run only while error is 0. If
    // statvfs itself fails, the folder is accepted.
    struct stat info {};
    int error = 0;
    if (::stat(folder.c_str(), &info) != 0)
        error = errno;
    else if (!S_ISDIR(info.st_mode))
        error = ENOTDIR;
    else if (::access(folder.c_str(), W_OK | X_OK) != 0)
        error = errno;
    // Asked of the file system too: access() may let the owner through
    // where the mount itself takes no writes.
    struct statvfs mount {};
    if (error == 0 && ::statvfs(folder.c_str(), &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0)
        error = EROFS;
    if (error != 0)
        throw std::runtime_error(QStringLiteral("Cannot write report into %1: %2")
                                     .arg(display_path(folder), system_reason(error))
                                     .toStdString());
}

QString csv_field(const QString &value)
{
    const auto special = [](QChar c) {
        const char16_t u = c.unicode();
        return u == u',' || u == u'"' || u == u'\n' || u == u'\r';
    };
    if (std::none_of(value.cbegin(), value.cend(), special))
        return value;
    QString quoted = value;
    // Inner quotes are doubled before the outer pair is added, or the outer ones would be doubled
    // too: a"b becomes "a""b".
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QByteArray csv_bytes(const metadata_list &records)
{
    QString text;
    text.reserve(qsizetype(records.size() + 1) * 128);
    const auto add_line = [&text](const auto &cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0)
                text += QLatin1Char(',');
            // A missing value and an empty one both come out as an empty cell.
            text += csv_field(cells[i].value_or(QString()));
        }
        text += QLatin1Char('\n');
    };
    // The column names are wrapped as optionals so that add_line can treat them like a record's
    // cells. With no records, the header line is the whole output.
    std::array<std::optional<QString>, column_count> header;
    std::copy(columns.cbegin(), columns.cend(), header.begin());
    add_line(header);
    for (const metadata_record &record : records)
        add_line(record_cells(record));
    return text.toUtf8();
}

std::string write_csv(const std::string &path, const metadata_list &records, int folder)
{
    // For a name of another shape folder_part_size gives 0, so nothing may be cut from it.
    return write_report_file(path, csv_bytes(records), publish_method::unnamed_temporary,
                             folder_part_size(name_of(path)), folder);
}

} // namespace clipvane
