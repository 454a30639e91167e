// clipvane-scan: the window's scan and report, for scripts.

#include "media/media_scan.h"
#include "report/csv_report.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

enum exit_status { all_good = 0, notes_found = 1, failed = 2, no_video_files = 3 };

void print_line(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

int usage_error(const QString &message)
{
    print_line(stderr, QStringLiteral("clipvane-scan: ") + message);
    print_line(stderr, QStringLiteral("Try 'clipvane-scan --help' for more information."));
    return failed;
}

QString absolute(const QString &path)
{
    return QDir::isAbsolutePath(path) ? path : QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("clipvane-scan"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CLIPVANE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Reads the container metadata of every MP4, MOV and MKV file directly in FOLDER,\n"
        "writes the CSV report and prints its path.\n\n"
        "Exit status: 0 every file is complete; 1 at least one file lacks a title or\n"
        "comment; 2 usage error or failure; 3 no video files in FOLDER."));
    const QCommandLineOption help_option = parser.addHelpOption();
    const QCommandLineOption version_option = parser.addVersionOption();
    const QCommandLineOption export_option(
        QStringLiteral("export-dir"), QStringLiteral("Write the report into DIR instead of FOLDER."),
        QStringLiteral("DIR"));
    const QCommandLineOption jobs_option(
        QStringLiteral("jobs"), QStringLiteral("Read N files at a time (default: number of cores)."),
        QStringLiteral("N"));
    parser.addOption(export_option);
    parser.addOption(jobs_option);
    parser.addPositionalArgument(QStringLiteral("FOLDER"), QStringLiteral("The folder to scan."));

    if (!parser.parse(QCoreApplication::arguments()))
        return usage_error(parser.errorText());
    if (parser.isSet(help_option)) {
        print_line(stdout, parser.helpText().trimmed());
        return all_good;
    }
    if (parser.isSet(version_option)) {
        print_line(stdout, QStringLiteral("clipvane-scan ") + QCoreApplication::applicationVersion());
        return all_good;
    }

    const QStringList folders = parser.positionalArguments();
    if (folders.isEmpty())
        return usage_error(QStringLiteral("missing FOLDER"));
    if (folders.size() > 1)
        return usage_error(QStringLiteral("one FOLDER only, got %1").arg(folders.size()));

    int jobs = int(std::max(1u, std::thread::hardware_concurrency()));
    if (parser.isSet(jobs_option)) {
        bool ok = false;
        jobs = parser.value(jobs_option).toInt(&ok);
        if (!ok || jobs < 1)
            return usage_error(QStringLiteral("--jobs needs a whole number of at least 1, got '%1'")
                                   .arg(parser.value(jobs_option)));
    }
    std::optional<QString> export_dir;
    if (parser.isSet(export_option)) {
        if (parser.value(export_option).isEmpty())
            return usage_error(QStringLiteral("--export-dir needs a folder"));
        export_dir = absolute(parser.value(export_option));
    }
    const QString folder = absolute(folders.first());

    clipvane::scan_progress progress;
    if (isatty(STDERR_FILENO)) {
        progress = [](std::size_t done, std::size_t total) {
            std::fprintf(stderr, "\rReading %zu/%zu", done, total);
            if (done == total)
                std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        };
    }

    try {
        const clipvane::metadata_list records =
            clipvane::scan_folder(folder, jobs, clipvane::parse_options::fast, progress);
        if (records.empty()) {
            print_line(stderr, QStringLiteral("No video files found."));
            return no_video_files;
        }
        std::optional<std::string> export_path;
        if (export_dir)
            export_path = QFile::encodeName(*export_dir).toStdString();
        const std::string path = clipvane::write_csv(
            clipvane::build_csv_path(QFile::encodeName(folder).toStdString(), export_path,
                                     QDateTime::currentDateTime()),
            records);
        print_line(stdout, clipvane::display_path(path));
        const bool any_notes =
            std::any_of(records.cbegin(), records.cend(), clipvane::needs_attention);
        return any_notes ? notes_found : all_good;
    } catch (const std::exception &failure) {
        print_line(stderr, QStringLiteral("clipvane-scan: ") + QString::fromUtf8(failure.what()));
        return failed;
    }
}
