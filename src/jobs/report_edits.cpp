#include "jobs/report_edits.h"

#include "base/file_system.h"
#include "base/system_text.h"
#include "base/unique_fd.h"
#include "fix/side_files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>

namespace clipvane {

namespace {

bool is_whole_number(const QString &text)
{
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isDigit(); });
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

std::vector<file_edit> edits_from_report(const std::vector<report_row> &rows, const std::string &folder,
                                         const std::map<std::string, file_identity> &identities,
                                         const metadata_list &current, bool subfolders, int opened)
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
            // Compared as the library shows values, so that an unedited
            // row, line breaks and all, is never written.
            if (!title.isEmpty() && library_form(title) != record->title.value_or(QString()))
                edit.values.title = title;
            if (!comment.isEmpty() && library_form(comment) != record->comment.value_or(QString()))
                edit.values.comment = comment;
            if (!edit.values.title && !edit.values.comment)
                continue;
            // What the read found says why before any copy is made: the
            // writer would only find the container unreadable.
            if (const QString why = unwritable_reason(record->facts); !why.isEmpty()) {
                edit.refusal = why;
                edits.push_back(std::move(edit));
                continue;
            }
            // Another file under the same name (a camera's numbering begun
            // again) must not get this one's title. A spreadsheet may show
            // the size its own way: only a plain number is compared.
            const QString &size = row[file_size_column];
            if (is_whole_number(size) && size != record_cells(*record)[file_size_column].value_or(QString()))
                edit.refusal = QStringLiteral("it changed since the report was made");
            else
                edit.scanned = identities.at(name.toUtf8().toStdString());
        }
        edits.push_back(std::move(edit));
    }
    return edits;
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
        // A file a killed write left without its name is put back before
        // the files are looked at, so that its edit still finds it.
        for (const QString &line : remove_leftovers(held))
            if (options.leftover)
                options.leftover(line);
        // Each file as it is now, as the listing took it before the file
        // was read: a write is refused when the file changes after this.
        scan.identify = true;
        const scan_result current = scan_folder(held.fd, held.path, scan, {}, cancel);
        const std::vector<file_edit> edits = edits_from_report(rows.value(), held.path, current.identities,
                                                               current.records, scan.subfolders, held.fd);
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
