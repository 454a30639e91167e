#include "jobs/report_edits.h"

#include "base/file_system.h"
#include "base/system_text.h"
#include "base/unique_fd.h"
#include "fix/side_files.h"

#include <QDateTime>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>

namespace clipvane {

namespace {

// Digits 0 to 9 only, as the report writes numbers.
bool is_plain_digits(const QString &text)
{
    return !text.isEmpty()
        && std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

// The byte Windows-1252 (or ISO-8859-1, for its C1 controls) shows as
// `c`, or -1.
int windows_1252_byte(char16_t c)
{
    if (c < 0x100)
        return c;
    static const char16_t high[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    for (int i = 0; i < 32; ++i)
        if (high[i] == c)
            return 0x80 + i;
    return -1;
}

// True when `text` is UTF-8 shown as Windows-1252: its characters are
// bytes of that character set, some not ASCII, and those bytes are valid
// UTF-8 ("CafÃ©" is "Café").
bool reads_as_misread_utf8(const QString &text)
{
    std::string bytes;
    bool beyond_ascii = false;
    for (const QChar c : text) {
        const int byte = windows_1252_byte(c.unicode());
        if (byte < 0)
            return false;
        beyond_ascii = beyond_ascii || byte >= 0x80;
        bytes.push_back(char(byte));
    }
    return beyond_ascii && is_valid_utf8(bytes);
}

// Why a name with "/" does not name a file beneath `folder` that a
// scan with subfolders reads, or empty. Each folder in it is opened
// beneath the one before, no link followed.
QString not_beneath(const std::string &folder, int opened, const std::string &name)
{
    if (!is_plain_relative(name))
        return QStringLiteral("not a file beneath the folder (its name starts with \"/\" or has an empty, "
                              "\".\" or \"..\" part)");
    const unique_fd root(opened >= 0 ? ::fcntl(opened, F_DUPFD_CLOEXEC, 0)
                                     : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return QStringLiteral("cannot open the folder (%1)").arg(system_reason(errno));
    const unique_fd parent(open_beneath(root.get(), folder_of(name), O_RDONLY | O_DIRECTORY));
    if (!parent && errno == ELOOP)
        return QStringLiteral("a folder in its name is a link (links are not followed)");
    return {};
}

// Why the row's file is not to be written, or empty; `for_listing` set
// when it is that the report lists the file more than once.
QString refusal(const report_row &row, const std::string &folder, int opened, const metadata_record *record,
                const std::map<std::string, file_identity> &identities, bool listed_again, bool subfolders,
                bool &for_listing)
{
    for_listing = false;
    const QString &name = row[filename_column];
    if (name.isEmpty() || (name.contains(QLatin1Char('/')) && !subfolders) || name == QStringLiteral(".")
        || name == QStringLiteral(".."))
        return QStringLiteral("not a file directly in the folder");
    if (name.contains(QLatin1Char('/')))
        if (const QString why = not_beneath(folder, opened, name.toUtf8().toStdString()); !why.isEmpty())
            return why;
    if (!record || identities.count(name.toUtf8().toStdString()) == 0)
        return name.contains(QChar::ReplacementCharacter) ? QStringLiteral("its name is not valid UTF-8")
                                                          : QStringLiteral("no readable video file of that name in the folder");
    if (listed_again) {
        for_listing = true;
        return QStringLiteral("the report lists it more than once");
    }
    if (shown_name_is_ambiguous(identities, name))
        return ambiguous_name_reason();
    return {};
}

} // namespace

namespace {

// A value as a refusal names it: quoted, cut at 80 characters.
QString quoted(const std::optional<QString> &value)
{
    if (!value || value->isEmpty())
        return QStringLiteral("none");
    return QStringLiteral("\"%1\"").arg(value->size() > 80 ? value->left(80) + QStringLiteral("…") : *value);
}

// A time as a refusal names it, in local time.
QString local_time(std::int64_t ns)
{
    return QDateTime::fromMSecsSinceEpoch(ns / 1000000).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Why the file is not the one the row (or the record, where the row's
// cell is empty) describes, or empty.
QString not_as_reported(const report_row &row, const recorded_file *recorded, const metadata_record &now)
{
    const auto cells = record_cells(now);
    const struct {
        column_id column;
        QString recorded;
    } compared[] = {
        {duration_ms_column, recorded ? recorded->duration_ms : QString()},
        {file_size_column, recorded ? recorded->file_size : QString()},
        {format_column, recorded ? recorded->format : QString()},
    };
    for (const auto &[column, from_record] : compared) {
        const QString &given = row[column].isEmpty() ? from_record : row[column];
        const QString found = cells[column].value_or(QString());
        if (!given.isEmpty() && given != found)
            return QStringLiteral("it changed since the report was made: its %1 was %2, now %3; scan again")
                .arg(columns[column], given, found.isEmpty() ? QStringLiteral("none") : found);
    }
    return {};
}

// With a record: why the edited `cell` (a title or comment, `which`) is
// not written, or empty.
QString changed_since_record(const char *which, const QString &edit, const std::optional<QString> &recorded,
                             const std::optional<QString> &now)
{
    if (now.value_or(QString()) == recorded.value_or(QString()))
        return {};
    const QString what = QString::fromLatin1(which);
    return (now && !now->isEmpty()
                ? QStringLiteral("its %1 changed to %2 since the report was made").arg(what, quoted(now))
                : QStringLiteral("its %1 was removed since the report was made").arg(what))
        + QStringLiteral("; scan again (the edit was %1)").arg(quoted(edit));
}

// With a record: why the file is no longer the one recorded, or empty.
QString not_the_recorded_file(const recorded_file &recorded, const file_identity &now)
{
    if (recorded.identity.device != now.device || recorded.identity.inode != now.inode)
        return QStringLiteral("another file took its name since the report was made; scan again");
    if (recorded.identity.size != now.size)
        return QStringLiteral("its size changed from %1 to %2 bytes since the report was made; scan again")
            .arg(recorded.identity.size)
            .arg(now.size);
    return {};
}

} // namespace

std::vector<file_edit> edits_from_report(const std::vector<report_row> &rows, const std::string &folder,
                                         const std::map<std::string, file_identity> &identities,
                                         const metadata_list &current, const report_basis &basis,
                                         bool subfolders, int opened)
{
    std::map<QString, const metadata_record *> records;
    for (const metadata_record &record : current)
        records.emplace(record.filename, &record);
    std::multiset<QString> names;
    for (const report_row &row : rows)
        if (!row[title_column].isEmpty() || !row[comment_column].isEmpty())
            names.insert(row[filename_column]);

    std::vector<file_edit> edits;
    std::set<QString> refused_as_listed_twice;
    for (const report_row &row : rows) {
        const QString &name = row[filename_column], &title = row[title_column], &comment = row[comment_column];
        if (title.isEmpty() && comment.isEmpty())
            continue; // an empty value never removes one
        file_edit edit;
        edit.name = name;
        // As the user gave it, beneath the folder: a name that starts with
        // "/" or has an empty part (refused) is shown without "//".
        std::string given = name.toUtf8().toStdString();
        for (std::size_t twice; (twice = given.find("//")) != std::string::npos;)
            given.erase(twice, 1);
        if (!given.empty() && given.front() == '/')
            given.erase(0, 1);
        edit.path = join_path(folder, given);
        edit.beneath = given;
        const auto found = records.find(name);
        const metadata_record *record = found == records.end() ? nullptr : found->second;
        bool listed_twice = false;
        edit.refusal = refusal(row, folder, opened, record, identities, names.count(name) > 1, subfolders,
                               listed_twice);
        if (listed_twice) {
            // Which of its rows was meant? None is written, and it is said once.
            if (!refused_as_listed_twice.insert(name).second)
                continue;
        } else if (edit.refusal.isEmpty()) {
            const std::string key = name.toUtf8().toStdString();
            const file_identity &now = identities.at(key);
            const recorded_file *recorded = nullptr;
            if (basis.record) {
                const auto in_record = basis.record->files.find(key);
                recorded = in_record == basis.record->files.end() ? nullptr : &in_record->second;
            }
            // The user's edits: with a record, what differs from what the
            // scan that made the report read; without, from the file's own.
            // Either way, not what the file holds already.
            QStringList refused;
            const auto take = [&](const char *which, const QString &cell, const std::optional<QString> &was,
                                  const std::optional<QString> &held, std::optional<QString> &value) {
                if (cell.isEmpty())
                    return;
                const QString wanted = library_form(cell);
                if ((basis.record && recorded && wanted == was.value_or(QString()))
                    || wanted == held.value_or(QString()))
                    return;
                if (recorded)
                    if (QString why = changed_since_record(which, cell, was, held); !why.isEmpty()) {
                        refused << why;
                        return;
                    }
                value = cell;
            };
            take("title", title, recorded ? recorded->title : std::nullopt, record->title, edit.values.title);
            take("comment", comment, recorded ? recorded->comment : std::nullopt, record->comment,
                 edit.values.comment);
            if (!edit.values.title && !edit.values.comment && refused.isEmpty())
                continue;
            if (const QString why = unwritable_reason(record->facts); !why.isEmpty()) {
                // What the read found says why before any copy is made: the
                // writer would only find the container unreadable.
                edit.refusal = why;
            } else if (!refused.isEmpty()) {
                edit.refusal = refused.join(QStringLiteral("; "));
            } else if (basis.record && !recorded) {
                edit.refusal = QStringLiteral("it was not in the scan that made the report; scan again");
            } else if (QString why = not_as_reported(row, recorded, *record); !why.isEmpty()) {
                // Another file under the same name (a camera's numbering
                // begun again) must not get this one's title.
                edit.refusal = why;
            } else if (recorded) {
                edit.refusal = not_the_recorded_file(*recorded, now);
            } else if (!basis.made_ns) {
                edit.refusal = QStringLiteral("no record of the scan that made the report, and no time in its name");
            } else if (now.changed_ns > *basis.made_ns) {
                edit.refusal = QStringLiteral("it changed at %1, after the report was made (%2); scan again")
                                   .arg(local_time(now.changed_ns), local_time(*basis.made_ns));
            }
            if (edit.refusal.isEmpty())
                edit.scanned = now;
            else
                edit.values = {};
        }
        edits.push_back(std::move(edit));
    }
    return edits;
}

QString resaved_report_reason(const std::vector<report_row> &rows, const metadata_list &current,
                              const scan_record *record)
{
    // The notes a report holds: for each title and comment present or not.
    std::set<QString> notes;
    for (const bool title : {false, true})
        for (const bool comment : {false, true})
            notes.insert(notes_text(title ? std::optional<QString>(QStringLiteral("t")) : std::nullopt,
                                    comment ? std::optional<QString>(QStringLiteral("c")) : std::nullopt));
    std::map<QString, const metadata_record *> now;
    for (const metadata_record &file : current)
        now.emplace(file.filename, &file);
    const QString character_set = QStringLiteral("the report seems to have been saved in another character set: ");
    const QString format = QStringLiteral("the report seems to have been saved by a spreadsheet in its own format: ");
    for (const report_row &row : rows) {
        const QString name = QStringLiteral("the row of \"%1\"").arg(row[filename_column]);
        const auto cell = [&](column_id column) {
            return QStringLiteral("its %1 on %2 reads \"%3\"").arg(columns[column], name, row[column]);
        };
        if (!row[notes_column].isEmpty() && notes.count(row[notes_column]) == 0)
            return character_set + cell(notes_column) + QStringLiteral(", which Clipvane never writes");
        const auto found = now.find(row[filename_column]);
        const metadata_record *file = found == now.end() ? nullptr : found->second;
        const recorded_file *recorded = nullptr;
        if (record)
            if (const auto in = record->files.find(row[filename_column].toUtf8().toStdString()); in != record->files.end())
                recorded = &in->second;
        const QString &format_cell = row[format_column];
        const bool plain_ascii = std::all_of(format_cell.cbegin(), format_cell.cend(),
                                             [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
        if (!plain_ascii && !(file && format_cell == file->format.value_or(QString()))
            && !(recorded && format_cell == recorded->format))
            return character_set + cell(format_column) + QStringLiteral(", which Clipvane never writes");
        for (const column_id column : {duration_ms_column, file_size_column})
            if (!row[column].isEmpty() && !is_plain_digits(row[column]))
                return format + cell(column) + QStringLiteral(", not a plain number");
        for (const column_id column : {title_column, comment_column}) {
            const QString value = library_form(row[column]);
            const auto own = [&](const std::optional<QString> &held) { return value == held.value_or(QString()); };
            if (!reads_as_misread_utf8(row[column]))
                continue;
            if (file && own(column == title_column ? file->title : file->comment))
                continue;
            if (recorded && own(column == title_column ? recorded->title : recorded->comment))
                continue;
            return character_set + cell(column) + QStringLiteral(", which is UTF-8 read as Windows-1252");
        }
    }
    return {};
}

namespace {

// The rows of the edited report, or why there are none.
outcome<std::vector<report_row>> read_edited_report(const std::string &report_path, const cancel_token *cancel)
{
    try {
        return read_report_file(report_path, {}, cancel);
    } catch (const not_a_report &failure) {
        return clipvane::failure{failure_kind::edited_report,
                                 QStringLiteral("%1: %2").arg(display_path(report_path), QString::fromUtf8(failure.what()))};
    } catch (const std::exception &failure) {
        const failure_kind kind = cancel && cancel->cancelled() ? failure_kind::cancelled : failure_kind::edited_report;
        return clipvane::failure{kind, QString::fromUtf8(failure.what())};
    }
}

} // namespace

outcome<job_result> apply_edited_report(const std::string &folder, const std::string &report_path,
                                        const std::optional<std::string> &export_folder, scan_settings scan,
                                        const write_settings &write, const job_options &options,
                                        const cancel_token *cancel)
{
    if (options.write_report)
        if (std::optional<failure> refused = check_report_place(folder, export_folder))
            return *refused;
    try {
        // Opened once: the edits' look, every write, the scan and its
        // report go through this handle, wherever the folder is moved
        // meanwhile.
        const unique_fd opened = open_scan_folder(folder);
        const held_folder held{opened.get(), folder};
        outcome<std::vector<report_row>> rows = read_edited_report(report_path, cancel);
        if (!rows)
            return rows.error();
        // Each file as it is now, as the listing took it before the file
        // was read: a write is refused when the file changes after this.
        scan.identify = true;
        const scan_result current = scan_folder(held.fd, held.path, scan, {}, cancel);
        // What the report is compared with: the scan that made it, or
        // the time in its name.
        const std::string report_name = name_of(report_path);
        const std::optional<scan_record> record =
            find_scan_record(scan.cache_file, held.fd, report_name, rows.value());
        const QString shown = display_path(report_path);
        if (const QString why = resaved_report_reason(rows.value(), current.records, record ? &*record : nullptr);
            !why.isEmpty())
            return failure{failure_kind::edited_report,
                           QStringLiteral("%1: %2. Nothing was written: import the report into the spreadsheet as "
                                          "UTF-8 text, or scan again and edit the new report")
                               .arg(shown, why)};
        report_basis basis;
        basis.record = record ? &*record : nullptr;
        if (!record) {
            basis.made_ns = report_name_time(report_name);
            if (!basis.made_ns)
                return failure{failure_kind::edited_report,
                               QStringLiteral("%1: no record of the scan that made it is kept here (none is kept "
                                              "with --no-cache or Remember Reads off, on another computer, or once "
                                              "the read cache is cleared), and its name holds no time to tell "
                                              "which files changed since. Nothing was written: scan the folder "
                                              "again, edit the new report and apply it under the name it was "
                                              "given")
                                   .arg(shown)};
            if (options.notice)
                options.notice(QStringLiteral("No record of the scan that made %1 is kept here: only files "
                                              "unchanged since %2, the time in its name, are written")
                                   .arg(shown, QDateTime::fromMSecsSinceEpoch(*basis.made_ns / 1000000)
                                                   .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
        }
        const std::vector<file_edit> edits = edits_from_report(rows.value(), held.path, current.identities,
                                                               current.records, basis, scan.subfolders, held.fd);
        // That scan named what it left out: the one after the writes does
        // not name it again.
        scan.quiet_walk = true;
        scan.identify = false;
        return apply_edits_and_report(held, export_folder, edits, scan, write, options, cancel);
    } catch (const std::exception &failed) {
        return failure{failure_kind::scan, QString::fromUtf8(failed.what())};
    }
}

} // namespace clipvane
