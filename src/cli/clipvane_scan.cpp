// clipvane-scan: the window's scan and report, for scripts.

#include "base/file_system.h"
#include "base/helper_programs.h"
#include "base/sandbox_status.h"
#include "base/system_text.h"
#include "base/unique_fd.h"
#include "cli/json_output.h"
#include "cli/options.h"
#include "jobs/apply_job.h"
#include "jobs/read_cache_jobs.h"
#include "jobs/report_edits.h"

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <unistd.h>

namespace {

using clipvane::all_good, clipvane::notes_found, clipvane::failed, clipvane::no_video_files,
    clipvane::files_skipped;
using clipvane::escaped, clipvane::write_line;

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

// The exit status of the scan that ends every run, saying on standard
// error why there is no report when there is none. The report's path is
// the caller's to print.
int scan_status(const clipvane::job_result &result, bool report_wanted)
{
    const clipvane::scan_result &scan = result.scan;
    if (scan.video_files == 0) {
        write_line(stderr, QStringLiteral("No video files found."));
        return scan.skipped.empty() ? no_video_files : files_skipped;
    }
    if (result.report_failure) {
        write_line(stderr, QStringLiteral("clipvane-scan: ") + escaped(*result.report_failure));
        return failed;
    }
    if (scan.records.empty()) {
        write_line(stderr, scan.video_files == 1 ? QStringLiteral("The video file could not be read.")
                                                 : QStringLiteral("None of the %1 video files could be read.")
                                                       .arg(scan.video_files));
        return files_skipped;
    }
    if (report_wanted && !result.report_path)
        return failed;
    if (!scan.skipped.empty())
        return files_skipped;
    const bool any_notes =
        std::any_of(scan.records.cbegin(), scan.records.cend(), clipvane::needs_attention);
    return any_notes ? notes_found : all_good;
}

// Prints `bytes` whole on standard output; false, with a line on standard
// error naming `what`, when it cannot.
bool print_out(const std::string &bytes, const QString &what)
{
    const bool printed = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
    if (std::fflush(stdout) != 0 || !printed) {
        write_line(stderr, QStringLiteral("clipvane-scan: cannot print %1: %2").arg(what, clipvane::system_reason(errno)));
        return false;
    }
    return true;
}

// One line per file: "Wrote ..." on standard output (on standard error
// when `json`: the document is all a script reads there), or "Not
// written ..." and why on standard error; a name's control characters
// escaped.
void print_outcome(const clipvane::edit_outcome &outcome, bool json)
{
    const clipvane::file_edit &file = *outcome.file;
    const QString path = escaped(clipvane::display_path(file.path));
    if (!outcome.result.written) {
        write_line(stderr, QStringLiteral("Not written %1: %2").arg(path, escaped(outcome.result.reason)));
        return;
    }
    const QString what = file.values.title && file.values.comment ? QStringLiteral("title and comment")
        : file.values.title                                       ? QStringLiteral("title")
                                                                  : QStringLiteral("comment");
    write_line(json ? stderr : stdout, outcome.result.backup_path.empty()
                           ? QStringLiteral("Wrote %1 to %2").arg(what, path)
                           : QStringLiteral("Wrote %1 to %2 (original kept as %3)")
                                 .arg(what, path, escaped(clipvane::display_path(outcome.result.backup_path))));
}

// Interrupted or told to stop (Ctrl-C, a kill by a script), the write at
// work is rolled back and the scan stopped before the program ends the
// way the signal says.
clipvane::cancel_token *stop_on_signal = nullptr;
volatile std::sig_atomic_t stopped_by = 0;

extern "C" void stop_work(int signal_number)
{
    stopped_by = signal_number;
    if (stop_on_signal)
        stop_on_signal->cancel();
}

[[noreturn]] void end_as_stopped()
{
    std::signal(stopped_by, SIG_DFL);
    std::raise(stopped_by);
    std::_Exit(128 + stopped_by);
}

// Makes sure descriptors 0 to 2 are open, on /dev/null where they were
// closed, so that none is reused for something else; returns false when
// standard output was closed.
bool open_standard_streams()
{
    const bool stdout_open = ::fcntl(STDOUT_FILENO, F_GETFD) >= 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) {
            clipvane::unique_fd null(::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
            if (null && null.get() != fd)
                ::dup2(null.get(), fd);
            else
                null.release(); // it took the free number itself
        }
    }
    return stdout_open;
}

// "Reading N/M" on standard error while it is a terminal, after
// "Listing folders… N files found" while a tree is listed; none
// otherwise.
clipvane::scan_progress progress_on_terminal()
{
    if (!isatty(STDERR_FILENO))
        return {};
    clipvane::set_progress_line_on_stderr(true);
    return [listing = false](std::size_t done, std::size_t total) mutable {
        if (total == 0)
            std::fprintf(stderr, "\rListing folders\u2026 %zu files found", done);
        else
            std::fprintf(stderr, listing ? "\r\033[KReading %zu/%zu" : "\rReading %zu/%zu", done, total);
        listing = total == 0;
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
    if (options.memory_limit)
        settings.memory_limit = *options.memory_limit;
    const clipvane::write_settings write =
        clipvane::installed_write_settings(settings.reader_program, options.keep_backup);
    settings.subfolders = options.recursive;
    settings.cross_mounts = options.cross_mounts;
    clipvane::job_options job;
    job.written = [json = options.json](const clipvane::edit_outcome &outcome) { print_outcome(outcome, json); };
    job.scanning = progress_on_terminal();
    job.write_report = options.write_report;
    job.leftover = [](const QString &line) { write_line(stderr, escaped(line)); };
    job.notice = job.leftover;
    clipvane::cancel_token cancel;
    stop_on_signal = &cancel;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal_number, stop_work);

    std::string folder = options.folder;
    // Says why there is no report, in JSON too when asked for.
    const auto fail = [&](const QString &message) {
        if (stopped_by)
            end_as_stopped();
        write_line(stderr, QStringLiteral("clipvane-scan: ") + escaped(message));
        if (options.json)
            print_out(clipvane::json_document(folder, nullptr, message).toStdString(),
                      QStringLiteral("the JSON document"));
        return failed;
    };
    std::optional<std::string> export_dir;
    try {
        folder = absolute(options.folder);
        if (options.cache_file)
            settings.cache_file = absolute(*options.cache_file);
        else if (!options.no_cache)
            settings.cache_file = clipvane::remembered_reads_file();
        if (options.export_dir)
            export_dir = absolute(*options.export_dir);
    } catch (const std::exception &failure) {
        return fail(QString::fromUtf8(failure.what()));
    }
    const clipvane::outcome<clipvane::job_result> done = options.apply_path
        ? clipvane::apply_edited_report(folder, *options.apply_path, export_dir, settings, write, job, &cancel)
        : clipvane::apply_edits_and_report(folder, export_dir, {}, settings, write, job, &cancel);
    if (!done)
        return fail(done.error().reason);
    const clipvane::job_result &result = done.value();
    for (const QString &line : result.swept)
        write_line(stderr, escaped(line));
    if (stopped_by)
        end_as_stopped();
    const bool all_written = std::all_of(result.written.cbegin(), result.written.cend(),
                                         [](const clipvane::edit_outcome &o) { return o.result.written; });
    int status = scan_status(result, options.write_report);
    if (options.json) {
        std::optional<QString> error;
        if (result.report_failure)
            error = *result.report_failure;
        // The folder where it was scanned: where it is now, when it was
        // moved during the run.
        const std::string &scanned = result.scan.folder.empty() ? folder : result.scan.folder;
        if (!print_out(clipvane::json_document(scanned, &result, error).toStdString(),
                       QStringLiteral("the JSON document")))
            return failed;
    } else if (result.report_path) {
        // The path's own bytes, so that a script can open it whatever its name.
        if (!print_out(*result.report_path + '\n',
                       QStringLiteral("the report's path %1")
                           .arg(escaped(clipvane::display_path(*result.report_path)))))
            return failed;
    }
    return all_written ? status : failed;
}

// True when the arguments hold --json before any "--" (after which it
// would be the folder's name).
bool asks_for_json(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            return false;
        if (std::strcmp(argv[i], "--json") == 0)
            return true;
    }
    return false;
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
    clipvane::raise_open_file_limit();
    clipvane::prefer_utf8_character_type();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("clipvane-scan"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CLIPVANE_VERSION));

    const std::variant<clipvane::scan_options, clipvane::early_exit> parsed = clipvane::parse_options(argc, argv);
    if (const auto *stop = std::get_if<clipvane::early_exit>(&parsed)) {
        // A script that asked for JSON gets a document for a usage error
        // too, besides the message for people.
        if (stop->status == failed && asks_for_json(argc, argv) && stdout_open)
            print_out(clipvane::json_document({}, nullptr, stop->text.section(QLatin1Char('\n'), 0, 0)).toStdString(),
                      QStringLiteral("the JSON document"));
        QString text = stop->text;
        if (stop->version)
            text += QStringLiteral("\nsandbox: ")
                + QString::fromStdString(clipvane::sandbox::summary(clipvane::find_reader_program()));
        return write_line(stop->to_standard_error ? stderr : stdout, text) ? stop->status : failed;
    }
    if (!stdout_open) {
        write_line(stderr, QStringLiteral("clipvane-scan: standard output is closed: nowhere to print the report's path"));
        return failed;
    }
    return run(std::get<clipvane::scan_options>(parsed));
}
