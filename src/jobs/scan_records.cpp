/*
 * Stores a scan's values in the read cache under the folder's key, and later picks the stored scan
 * that an edited report came from. Keeping flattens each file to five texts in a fixed order, and
 * finding turns them back by position, so the two sides must change together. The search first
 * drops records whose unedited cells contradict the rows, then ranks the rest by how many titles
 * and comments still agree. The time in a report's name is worked out apart from the cache.
 */
#include "jobs/scan_records.h"

#include "base/file_system.h"
#include "base/system_text.h"
#include "cache/read_cache.h"
#include "protocol/reader_protocol.h"
#include "fix/verification.h"

#include <QRegularExpression>

#include <chrono>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace clipvane {

namespace {

// What a kept record's values mean: raised when they change, so that a
// record kept before is not taken for one of today.
std::string record_reading()
{
    // Keeping and finding both pass this string, so a rise of either number sets older records
    // apart.
    return "scan record 1; read format " + std::to_string(protocol::read_format_version);
}

// Absent stays absent and does not become an empty string, so a file without a title is kept as
// one.
std::optional<std::string> utf8(const std::optional<QString> &value)
{
    if (!value)
        return std::nullopt;
    return value->toUtf8().toStdString();
}

QString text(const std::optional<std::string> &value)
{
    return value ? QString::fromStdString(*value) : QString();
}

std::optional<QString> optional_text(const std::optional<std::string> &value)
{
    if (!value)
        return std::nullopt;
    return QString::fromStdString(*value);
}

// The key comes from the open handle and not from a path, so a folder that was renamed keeps its
// records. When fstat fails there is no key, and nothing is kept or found.
std::optional<file_key> folder_key(int folder)
{
    struct stat info {};
    if (::fstat(folder, &info) != 0)
        return std::nullopt;
    return file_stat_of(info);
}

scan_record record_of(const remembered_scan &scan)
{
    scan_record record;
    record.report_name = scan.report_name;
    for (const scanned_file &file : scan.files) {
        // The positions below are those keep_scan_record writes: title, comment, duration, size,
        // format. An entry with another count is passed over, since indexing it could run past its
        // end.
        if (file.values.size() != 5)
            continue;
        record.files[file.name] = {file.key,
                                   optional_text(file.values[0]),
                                   optional_text(file.values[1]),
                                   text(file.values[2]),
                                   text(file.values[3]),
                                   text(file.values[4])};
    }
    return record;
}

// True when each row of a file the record holds agrees with it on the
// cells no edit changes, and at least one row does.
bool fits(const scan_record &record, const std::vector<report_row> &rows)
{
    // Stays false when no row names a file of the record, so a record that merely contradicts
    // nothing does not fit, and an empty report fits none.
    bool any = false;
    for (const report_row &row : rows) {
        const auto found = record.files.find(row[filename_column].toUtf8().toStdString());
        if (found == record.files.end())
            continue;
        const recorded_file &file = found->second;
        const std::pair<const QString &, const QString &> cells[] = {
            {row[duration_ms_column], file.duration_ms},
            {row[file_size_column], file.file_size},
            {row[format_column], file.format},
        };
        // One differing cell rejects the whole record, not just the row: a size of "2000" against
        // a recorded "1000" is enough. The cells are compared as text, so "01000" differs from
        // "1000" too.
        for (const auto &[given, recorded] : cells)
            if (!given.isEmpty() && given != recorded)
                return false;
        any = true;
    }
    return any;
}

// How many of the rows' titles and comments are the record's.
std::size_t agreement(const scan_record &record, const std::vector<report_row> &rows)
{
    std::size_t equal = 0;
    for (const report_row &row : rows) {
        const auto found = record.files.find(row[filename_column].toUtf8().toStdString());
        if (found == record.files.end())
            continue;
        // Each comparison adds 0 or 1, so a row counts for at most two. Three recorded rows with
        // one title edited give 5 of 6. An absent recorded title equals an empty cell.
        equal += library_form(row[title_column]) == found->second.title.value_or(QString());
        equal += library_form(row[comment_column]) == found->second.comment.value_or(QString());
    }
    return equal;
}

// The stamp in a report's name ("20261218-124300"), or empty.
QString name_stamp(const std::string &report_name)
{
    static const QRegularExpression stamp(QStringLiteral("_metadata_([0-9]{8}-[0-9]{6})"));
    QString found;
    QRegularExpressionMatchIterator each = stamp.globalMatch(QString::fromUtf8(report_name.c_str(), qsizetype(report_name.size())));
    // The last match wins, since a folder's own name may hold a stamp:
    // "a_metadata_20260101-000000_metadata_20261218-124300.csv" gives "20261218-124300".
    while (each.hasNext())
        found = each.next().captured(1);
    return found;
}

} // namespace

void keep_scan_record(const std::string &cache_file, int folder, const std::string &report_path, const scan_result &scan)
{
    if (cache_file.empty())
        return;
    const std::optional<file_key> where = folder_key(folder);
    if (!where)
        return;
    remembered_scan kept;
    // The name without its folder, so a report moved elsewhere can still be matched by name.
    kept.report_name = name_of(report_path);
    kept.made_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // Records and names belong together by index; the loop ends with the shorter list. A file
    // without an identity is left out, as a later apply could not tell whether it is still the
    // same file.
    for (std::size_t i = 0; i < scan.records.size() && i < scan.names.size(); ++i) {
        const auto identity = scan.identities.find(scan.names[i]);
        if (identity == scan.identities.end())
            continue;
        const metadata_record &record = scan.records[i];
        const auto cells = record_cells(record);
        // Title and comment may be absent, but an absent cell is stored as an empty text. The
        // order is the one record_of reads by position.
        kept.files.push_back({scan.names[i], identity->second,
                              {utf8(record.title), utf8(record.comment),
                               utf8(cells[duration_ms_column].value_or(QString())),
                               utf8(cells[file_size_column].value_or(QString())),
                               utf8(cells[format_column].value_or(QString()))}});
    }
    // A cache failure ends here as one line on standard error, so it does not reach the caller.
    try {
        read_cache(cache_file, default_busy_timeout, cache_file == default_cache_file())
            .remember_scan(*where, kept, record_reading());
    } catch (const cache_failure &failure) {
        write_line(stderr, QStringLiteral("Not keeping a record of the report: ") + QString::fromUtf8(failure.what()));
    }
}

std::optional<scan_record> find_scan_record(const std::string &cache_file, int folder,
                                            const std::string &report_name, const std::vector<report_row> &rows)
{
    const std::optional<file_key> where = folder_key(folder);
    // A cache file that does not exist is answered before a read_cache is made for it.
    if (cache_file.empty() || !where || ::access(cache_file.c_str(), F_OK) != 0)
        return std::nullopt;
    std::vector<scan_record> records;
    try {
        for (const remembered_scan &scan : read_cache(cache_file, default_busy_timeout, false).scans_of(*where, record_reading()))
            records.push_back(record_of(scan));
    } catch (const cache_failure &failure) {
        write_line(stderr, QStringLiteral("Not using the read cache: ") + QString::fromUtf8(failure.what()));
        return std::nullopt;
    }
    const QString stamp = name_stamp(report_name);
    // Newest first: the first of equal agreement is kept.
    const auto best = [&rows, &records](const auto &wanted) -> const scan_record * {
        // With nothing chosen yet, a fitting record is taken even at an agreement of 0; after that
        // only a strictly greater count replaces it.
        const scan_record *chosen = nullptr;
        std::size_t most = 0;
        for (const scan_record &record : records) {
            if (!wanted(record) || !fits(record, rows))
                continue;
            const std::size_t equal = agreement(record, rows);
            if (!chosen || equal > most) {
                chosen = &record;
                most = equal;
            }
        }
        return chosen;
    };
    // Three passes, each wider than the one before: the same name, the same stamp, then any
    // record. An earlier pass wins outright, so a record of the same name is taken even if another
    // agrees on more cells.
    const scan_record *found = best([&](const scan_record &r) { return r.report_name == report_name; });
    // Names without a stamp all give an empty one and would compare equal, so this pass needs a
    // stamp.
    if (!found && !stamp.isEmpty())
        found = best([&](const scan_record &r) { return name_stamp(r.report_name) == stamp; });
    if (!found)
        found = best([](const scan_record &) { return true; });
    if (!found)
        return std::nullopt;
    // Returned as a copy, because the pointer leads into the local list.
    return *found;
}

std::optional<std::int64_t> report_name_time(const std::string &report_name)
{
    const QString stamp = name_stamp(report_name);
    if (stamp.isEmpty())
        return std::nullopt;
    std::tm wanted{};
    // tm counts years from 1900 and months from 0: "20261218-124300" gives 126, 11, 18, 12, 43 and
    // 0.
    wanted.tm_year = stamp.mid(0, 4).toInt() - 1900;
    wanted.tm_mon = stamp.mid(4, 2).toInt() - 1;
    wanted.tm_mday = stamp.mid(6, 2).toInt();
    wanted.tm_hour = stamp.mid(9, 2).toInt();
    wanted.tm_min = stamp.mid(11, 2).toInt();
    wanted.tm_sec = stamp.mid(13, 2).toInt();
    // The pattern takes any digits, and mktime would roll a month 13 or an hour 24 over into the
    // next year or day instead of failing. Second 60 is let through as a leap second.
    if (wanted.tm_mon > 11 || wanted.tm_mday < 1 || wanted.tm_mday > 31 || wanted.tm_hour > 23 || wanted.tm_min > 59
        || wanted.tm_sec > 60)
        return std::nullopt;
    ::tzset();
    // As standard time and as summer time: each that reads back as the
    // same clock time is an instant the name can mean. A time the clocks
    // skipped reads back as neither; then the earlier of the two.
    std::optional<std::time_t> earliest, earliest_any;
    // When clocks go back from 3:00 to 2:00, 02:30 reads back under both guesses, and the summer
    // one, an hour earlier, is kept. For 12:43 in winter the summer guess typically reads back as
    // 11:43 and drops out.
    for (const int dst : {0, 1}) {
        // A fresh copy for each guess, because mktime rewrites the fields it is given.
        std::tm guess = wanted;
        guess.tm_isdst = dst;
        const std::time_t at = std::mktime(&guess);
        if (at == std::time_t(-1))
            continue;
        std::tm back{};
        if (!::localtime_r(&at, &back))
            continue;
        if (!earliest_any || at < *earliest_any)
            earliest_any = at;
        if (back.tm_year == wanted.tm_year && back.tm_mon == wanted.tm_mon && back.tm_mday == wanted.tm_mday
            && back.tm_hour == wanted.tm_hour && back.tm_min == wanted.tm_min && back.tm_sec == wanted.tm_sec
            && (!earliest || at < *earliest))
            earliest = at;
    }
    if (!earliest)
        earliest = earliest_any;
    if (!earliest)
        return std::nullopt;
    // Widened to 64 bits before the multiplication, so a narrower time_t cannot overflow in it.
    return std::int64_t(*earliest) * 1000000000;
}

} // namespace clipvane
