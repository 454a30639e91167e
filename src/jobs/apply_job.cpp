#include "jobs/apply_job.h"

#include "cache/read_cache.h"
#include "report/csv_report.h"

#include "base/system_text.h"

#include <QDateTime>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace clipvane {

namespace {

bool is_cancelled(const cancel_token *cancel)
{
    return cancel && cancel->cancelled();
}

// The file at `path` as the read cache knows it; std::nullopt when it
// cannot be looked at.
std::optional<file_key> cache_key(const std::string &path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return key_of(info);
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

// Writes each edit; false when cancelled (the file at work rolled back).
bool write_edits(const std::string &folder, const std::vector<file_edit> &edits, const write_settings &settings,
                 const job_options &options, const cancel_token *cancel, job_result &result,
                 std::vector<file_key> &written)
{
    if (edits.empty())
        return true;
    // What killed writes left, in every folder written to.
    std::vector<std::string> folders{folder};
    std::set<std::string> seen{folder};
    for (const file_edit &file : edits)
        if (file.scanned && seen.insert(folder_of(file.path)).second)
            folders.push_back(folder_of(file.path));
    for (const std::string &each : folders)
        for (QString &line : remove_leftovers(each))
            result.swept.push_back(std::move(line));
    for (const file_edit &file : edits) {
        if (is_cancelled(cancel))
            return false;
        if (options.writing)
            options.writing(result.written.size(), edits.size());
        edit_outcome outcome{&file, {}, {}};
        const std::optional<file_key> before = cache_key(file.path);
        if (!file.scanned)
            outcome.result.reason = file.refusal;
        else
            outcome.result = write_tags(file.path, file.values, *file.scanned, settings, cancel);
        if (outcome.result.written) {
            outcome.now = identify(file.path);
            for (const std::optional<file_key> &key : {before, cache_key(file.path)})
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

job_result apply_edits_and_report(const std::string &folder, const std::optional<std::string> &export_folder,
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
    if (options.identify)
        result.identities = identify_folder(folder, scan.subfolders, scan.cross_mounts);
    result.scan = scan_folder(folder, scan, options.scanning, cancel);
    if (result.scan.cancelled || result.scan.records.empty() || !options.write_report)
        return result;
    if (is_cancelled(cancel)) {
        result.scan.cancelled = true;
        return result;
    }
    try {
        result.report_path = write_csv(build_csv_path(folder, export_folder, QDateTime::currentDateTime()),
                                       result.scan.records);
    } catch (const std::exception &failure) {
        result.report_failure = QString::fromUtf8(failure.what());
    }
    return result;
}

} // namespace clipvane
