// clipvane-scan: the window's scan and report, for scripts.

#include "base/helper_programs.h"
#include "base/system_text.h"
#include "cli/options.h"
#include "engine/media_scan.h"
#include "fix/write_back.h"
#include "report/csv_report.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using clipvane::all_good, clipvane::notes_found, clipvane::failed, clipvane::no_video_files,
    clipvane::files_skipped;
using clipvane::write_line;

// A path as given, made absolute against the working folder without
// touching its components: "L/.." stays for the system to resolve.
std::string absolute(const std::string &path)
{
    if (!path.empty() && path.front() == '/')
        return path;
    std::string cwd(PATH_MAX, '\0');
    while (!::getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE)
            throw std::runtime_error(std::string("Cannot find the working folder: ") + std::strerror(errno));
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::strlen(cwd.c_str()));
    return cwd + (cwd.back() == '/' ? "" : "/") + path;
}

// Scans `folder`, writes its report and prints the report's path; returns
// the exit status. Throws std::runtime_error on a failure.
int scan_and_report(const std::string &folder, const std::optional<std::string> &export_dir,
                    const clipvane::scan_settings &settings, const clipvane::scan_progress &progress)
{
    const clipvane::scan_result scan = clipvane::scan_folder(folder, settings, progress);
    if (scan.video_files == 0) {
        write_line(stderr, QStringLiteral("No video files found."));
        return no_video_files;
    }
    if (scan.records.empty()) {
        write_line(stderr, scan.video_files == 1 ? QStringLiteral("The video file could not be read.")
                                                 : QStringLiteral("None of the %1 video files could be read.")
                                                       .arg(scan.video_files));
        return files_skipped;
    }
    const std::string path = clipvane::write_csv(
        clipvane::build_csv_path(folder, export_dir, QDateTime::currentDateTime()), scan.records);
    // The path's own bytes, so that a script can open it whatever its name.
    const std::string line = path + '\n';
    const bool printed = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    if (std::fflush(stdout) != 0 || !printed) {
        write_line(stderr, QStringLiteral("clipvane-scan: cannot print the report's path %1: %2")
                               .arg(clipvane::display_path(path), clipvane::system_reason(errno)));
        return failed;
    }
    if (!scan.skipped.empty())
        return files_skipped;
    const bool any_notes =
        std::any_of(scan.records.cbegin(), scan.records.cend(), clipvane::needs_attention);
    return any_notes ? notes_found : all_good;
}

// Writes the edited titles and comments of `report_path` into the files
// of `folder`: one line on standard output per file changed, one on
// standard error per file not written. Returns false when any file could
// not be written. Throws std::runtime_error when the report cannot be read.
bool apply_report(const std::string &report_path, const std::string &folder,
                  const clipvane::scan_settings &scan, bool keep_backup)
{
    std::vector<clipvane::report_row> rows;
    try {
        rows = clipvane::read_report_file(report_path);
    } catch (const clipvane::not_a_report &failure) {
        throw std::runtime_error(QStringLiteral("%1: %2")
                                     .arg(clipvane::display_path(report_path), QString::fromUtf8(failure.what()))
                                     .toStdString());
    }

    clipvane::remove_leftovers(folder);
    const auto path_of = [&folder](const QString &name) {
        return folder + (folder.back() == '/' ? "" : "/") + name.toUtf8().toStdString();
    };
    // Each file as it is now, taken before it is read: a write is refused
    // when the file changes after this.
    const std::map<std::string, clipvane::file_identity> identities = clipvane::identify_folder(folder);
    const clipvane::scan_result current = clipvane::scan_folder(folder, scan);
    if (current.cancelled)
        throw std::runtime_error("Cancelled");
    std::map<QString, const clipvane::metadata_record *> records;
    for (const clipvane::metadata_record &record : current.records)
        records.emplace(record.filename, &record);

    clipvane::write_settings settings;
    settings.reader_program = scan.reader_program;
    settings.writer_program = clipvane::find_writer_program();
    settings.check_program = clipvane::find_check_program();
    settings.keep_backup = keep_backup;
    bool all_written = true;
    std::set<QString> seen;
    std::multiset<QString> names;
    for (const clipvane::report_row &row : rows)
        if (!row[1].isEmpty() || !row[2].isEmpty())
            names.insert(row[0]);
    for (const clipvane::report_row &row : rows) {
        const QString &name = row[0], &title = row[1], &comment = row[2];
        if (title.isEmpty() && comment.isEmpty())
            continue; // an empty value never removes one
        const std::string path = path_of(name);
        const auto not_written = [&](const QString &reason) {
            write_line(stderr, QStringLiteral("Not written %1: %2").arg(clipvane::display_path(path), reason));
            all_written = false;
        };
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QStringLiteral(".")
            || name == QStringLiteral("..")) {
            not_written(QStringLiteral("not a file directly in the folder"));
            continue;
        }
        const auto record = records.find(name);
        const auto identity = identities.find(name.toUtf8().toStdString());
        if (record == records.end() || identity == identities.end()) {
            not_written(QStringLiteral("no readable video file of that name in the folder"));
            continue;
        }
        if (names.count(name) > 1) {
            // Which of its rows was meant? None is written.
            if (seen.insert(name).second)
                not_written(QStringLiteral("the report lists it more than once"));
            continue;
        }
        if (clipvane::shown_name_is_ambiguous(identities, name)) {
            not_written(clipvane::ambiguous_name_reason());
            continue;
        }
        // Compared as the library shows values, so that an unedited row,
        // line breaks and all, is never written.
        clipvane::tag_values values;
        if (!title.isEmpty() && clipvane::library_form(title) != record->second->title.value_or(QString()))
            values.title = title;
        if (!comment.isEmpty() && clipvane::library_form(comment) != record->second->comment.value_or(QString()))
            values.comment = comment;
        if (!values.title && !values.comment)
            continue;
        const clipvane::write_result result = clipvane::write_tags(path, values, identity->second, settings);
        if (!result.written) {
            not_written(result.reason);
            continue;
        }
        const QString what = values.title && values.comment ? QStringLiteral("title and comment")
            : values.title                                  ? QStringLiteral("title")
                                                            : QStringLiteral("comment");
        write_line(stdout, result.backup_path.empty()
                               ? QStringLiteral("Wrote %1 to %2").arg(what, clipvane::display_path(path))
                               : QStringLiteral("Wrote %1 to %2 (original kept as %3)")
                                     .arg(what, clipvane::display_path(path),
                                          clipvane::display_path(result.backup_path)));
    }
    return all_written;
}

// Makes sure descriptors 0 to 2 are open, on /dev/null where they were
// closed, so that none is reused for something else; returns false when
// standard output was closed.
bool open_standard_streams()
{
    const bool stdout_open = ::fcntl(STDOUT_FILENO, F_GETFD) >= 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) {
            const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
    return stdout_open;
}

// "Reading N/M" on standard error while it is a terminal; none otherwise.
clipvane::scan_progress progress_on_terminal()
{
    if (!isatty(STDERR_FILENO))
        return {};
    clipvane::set_progress_line_on_stderr(true);
    return [](std::size_t done, std::size_t total) {
        std::fprintf(stderr, "\rReading %zu/%zu", done, total);
        if (done == total)
            std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    };
}

// Runs what `options` ask for: the edits first with --apply, then the
// scan and its report. Returns the exit status.
int run(const clipvane::scan_options &options)
{
    clipvane::scan_settings settings;
    settings.reader_program = clipvane::find_reader_program();
    if (options.jobs)
        settings.jobs = *options.jobs;
    if (options.file_timeout)
        settings.file_timeout = *options.file_timeout;
    const clipvane::scan_progress progress = progress_on_terminal();

    try {
        const std::string folder = absolute(options.folder);
        std::optional<std::string> export_dir;
        if (options.export_dir)
            export_dir = absolute(*options.export_dir);
        // A report folder that cannot take the report fails now, not after
        // every file has been read.
        struct stat folder_info {};
        if (export_dir)
            clipvane::check_report_folder(*export_dir);
        else if (::stat(folder.c_str(), &folder_info) == 0 && S_ISDIR(folder_info.st_mode))
            clipvane::check_report_folder(folder);
        const bool all_written = !options.apply_path
            || apply_report(*options.apply_path, folder, settings, options.keep_backup);
        const int status = scan_and_report(folder, export_dir, settings, progress);
        return all_written ? status : failed;
    } catch (const std::exception &failure) {
        write_line(stderr, QStringLiteral("clipvane-scan: ") + QString::fromUtf8(failure.what()));
        return failed;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // A file-size limit must fail the report's write with "File too large",
    // not end the program without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    // The report's path is the one thing a script reads: with standard
    // output closed there is nowhere to say where the report went, so say
    // so now, before any work.
    const bool stdout_open = open_standard_streams();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("clipvane-scan"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CLIPVANE_VERSION));

    const std::variant<clipvane::scan_options, clipvane::early_exit> parsed = clipvane::parse_options(argc, argv);
    if (const auto *stop = std::get_if<clipvane::early_exit>(&parsed))
        return write_line(stop->to_standard_error ? stderr : stdout, stop->text) ? stop->status : failed;
    if (!stdout_open) {
        write_line(stderr, QStringLiteral("clipvane-scan: standard output is closed: nowhere to print the report's path"));
        return failed;
    }
    return run(std::get<clipvane::scan_options>(parsed));
}
