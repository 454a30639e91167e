#include "jobs/apply_job.h"

#include "cache/read_cache.h"
#include "jobs/scan_records.h"
#include "report/csv_report.h"

#include "base/file_system.h"
#include "base/helper_programs.h"
#include "base/system_text.h"
#include "base/unique_fd.h"

#include <QDateTime>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace clipvane {

namespace {

bool is_cancelled(const cancel_token *cancel)
{
    return cancel && cancel->cancelled();
}

// The written files' reads are forgotten: the scan that follows reads
// them. A cache that cannot be used is that scan's to name.
void forget_written(const std::string &cache_file, const std::vector<file_key> &written)
{
    if (cache_file.empty() || written.empty() || ::access(cache_file.c_str(), F_OK) != 0)
        return;
    try {
        read_cache(cache_file, default_busy_timeout, false).forget(written);
    } catch (const cache_failure &) {
    }
}

// The folders the edits are in, each opened once beneath the folder with
// no link followed, by their part beneath it ("" for the folder itself);
// a folder that cannot be opened has why instead.
class edit_folders {
public:
    explicit edit_folders(const held_folder &root) : root_(root) {}

    // The folder of `beneath` (a file's name beneath the root), or
    // nullptr with `why` set.
    const held_folder *of(const std::string &beneath, QString &why)
    {
        const std::string part = beneath.find('/') == std::string::npos ? std::string() : folder_of(beneath);
        if (part.empty())
            return &root_;
        auto found = opened_.find(part);
        if (found == opened_.end()) {
            opened the_one;
            the_one.fd.reset(open_beneath(root_.fd, part, O_RDONLY | O_DIRECTORY));
            if (!the_one.fd)
                the_one.why = errno == ELOOP ? QStringLiteral("a folder in its name is a link (links are not followed)")
                                             : QStringLiteral("cannot open its folder (%1)").arg(system_reason(errno));
            the_one.folder = {the_one.fd.get(), join_path(root_.path, part)};
            found = opened_.emplace(part, std::move(the_one)).first;
        }
        why = found->second.why;
        return found->second.fd ? &found->second.folder : nullptr;
    }

private:
    struct opened {
        unique_fd fd;
        held_folder folder;
        QString why;
    };
    const held_folder &root_;
    std::map<std::string, opened> opened_;
};

// Writes each edit; false when cancelled (the file at work rolled back).
bool write_edits(const held_folder &root, const std::vector<file_edit> &edits, const write_settings &settings,
                 const job_options &options, const cancel_token *cancel, job_result &result,
                 std::vector<file_key> &written)
{
    if (edits.empty())
        return true;
    edit_folders folders(root);
    // What killed writes left, in every folder written to.
    std::set<std::string> swept;
    const auto sweep = [&](const held_folder &folder) {
        if (swept.insert(folder.path).second)
            for (QString &line : remove_leftovers(folder))
                result.swept.push_back(std::move(line));
    };
    sweep(root);
    for (const file_edit &file : edits) {
        QString why;
        if (const held_folder *folder = file.scanned ? folders.of(file.beneath, why) : nullptr)
            sweep(*folder);
    }
    for (const file_edit &file : edits) {
        if (is_cancelled(cancel))
            return false;
        if (options.writing)
            options.writing(result.written.size(), edits.size());
        edit_outcome outcome{&file, {}, {}};
        QString why;
        const held_folder *folder = file.scanned ? folders.of(file.beneath, why) : nullptr;
        const std::string name = name_of(file.beneath);
        std::optional<file_key> before;
        if (!file.scanned)
            outcome.result.reason = file.refusal;
        else if (!folder)
            outcome.result.reason = why;
        else {
            // A write refuses a link, and the cache never remembers
            // one: what is written is the name's own file.
            before = file_stat_at(folder->fd, name);
            outcome.result = write_tags(*folder, name, file.values, *file.scanned, settings, cancel);
        }
        if (outcome.result.written) {
            outcome.now = file_stat_at(folder->fd, name);
            for (const std::optional<file_key> &key : {before, outcome.now})
                if (key)
                    written.push_back(*key);
        } else if (is_cancelled(cancel)) {
            return false; // rolled back: still an edit, not a failure
        }
        result.written.push_back(std::move(outcome));
        if (options.written)
            options.written(result.written.back());
    }
    return !is_cancelled(cancel);
}

} // namespace

job_result apply_edits_and_report(const held_folder &folder, const std::optional<std::string> &export_folder,
                                  const std::vector<file_edit> &edits, const scan_settings &scan,
                                  const write_settings &write, const job_options &options,
                                  const cancel_token *cancel)
{
    job_result result;
    std::vector<file_key> written;
    const bool finished = write_edits(folder, edits, write, options, cancel, result, written);
    forget_written(scan.cache_file, written);
    if (!finished) {
        result.scan.cancelled = true;
        return result;
    }
    // A folder moved while it was written is scanned where it is now, and
    // named so; where that cannot be told, by the path it was opened by.
    std::string path = folder.path;
    if (!still_at(folder.fd, folder.path))
        if (std::string now = current_path_of(folder.fd); !now.empty())
            path = std::move(now);
    scan_settings settings = scan;
    // The report's record needs each file as the listing took it.
    const bool keep_record = options.write_report && !scan.cache_file.empty();
    settings.identify = options.identify || keep_record;
    result.scan = scan_folder(folder.fd, path, settings, options.scanning, cancel);
    if (options.identify)
        result.identities = result.scan.identities;
    if (result.scan.cancelled || result.scan.records.empty() || !options.write_report)
        return result;
    if (is_cancelled(cancel)) {
        result.scan.cancelled = true;
        return result;
    }
    try {
        const bool beside = !export_folder || export_folder->empty();
        result.report_path = write_csv(build_csv_path(path, export_folder, QDateTime::currentDateTime()),
                                       result.scan.records, beside ? folder.fd : -1);
        if (keep_record)
            keep_scan_record(scan.cache_file, folder.fd, *result.report_path, result.scan);
    } catch (const std::exception &failure) {
        result.report_failure = QString::fromUtf8(failure.what());
    }
    return result;
}

write_settings installed_write_settings(const std::string &reader_program, bool keep_backup)
{
    write_settings write;
    write.reader_program = reader_program;
    write.writer_program = find_writer_program();
    write.check_program = find_check_program();
    write.keep_backup = keep_backup;
    return write;
}

std::optional<failure> check_report_place(const std::string &folder, const std::optional<std::string> &export_folder)
{
    struct stat info {};
    if (!export_folder && !(::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)))
        return std::nullopt;
    try {
        check_report_folder(export_folder ? *export_folder : folder);
    } catch (const std::exception &refusal) {
        return failure{failure_kind::report_folder, QString::fromUtf8(refusal.what())};
    }
    return std::nullopt;
}

outcome<job_result> apply_edits_and_report(const std::string &folder,
                                           const std::optional<std::string> &export_folder,
                                           const std::vector<file_edit> &edits, const scan_settings &scan,
                                           const write_settings &write, const job_options &options,
                                           const cancel_token *cancel)
{
    // A folder that cannot take the report fails now, before any write
    // and not after every file has been read.
    if (options.write_report)
        if (std::optional<failure> refused = check_report_place(folder, export_folder))
            return *refused;
    try {
        const unique_fd opened = open_scan_folder(folder);
        const held_folder held{opened.get(), folder};
        // A scan writes nothing, so it only says what an apply would put back.
        if (edits.empty() && options.leftover)
            for (const QString &line : find_cut_short_writes(held))
                options.leftover(line);
        return apply_edits_and_report(held, export_folder, edits, scan, write, options, cancel);
    } catch (const std::exception &failed) {
        return failure{failure_kind::scan, QString::fromUtf8(failed.what())};
    }
}

} // namespace clipvane
