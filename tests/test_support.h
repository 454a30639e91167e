#pragma once

#include "engine/media_scan.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <ostream>
#include <string>
#include <vector>
#include <chrono>

// Readable QStrings in GoogleTest's failure messages.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace clipvane::testing {

// Scan settings with the real reader (or the test reader, which fails on
// purpose on files named "abort-reader", "eat-memory", "hang-reader" (it
// spins), "stall-reader" (it waits for ever) or "trickle-reader" (it
// reads slowly)).
scan_settings reader_settings(int jobs = 2, std::chrono::milliseconds timeout = std::chrono::seconds(30));
scan_settings test_reader_settings(int jobs = 2, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// $XDG_CACHE_HOME of this test program: a fresh folder of its own, so
// that the default read cache is never the user's.
QString cache_home_folder();

// The process ids whose parent is `parent` (read from /proc).
std::vector<int> children_of(int parent);

// True while process `pid` exists and is not a zombie.
bool process_running(int pid);

// A scan's result and what it wrote to standard error.
struct captured_scan {
    scan_result result;
    QString err;
};

// Scans `folder` as scan_folder does, capturing standard error.
captured_scan scan_capturing(const std::string &folder, const scan_settings &settings,
                             const cancel_token *cancel = nullptr);

// The damaged fixture that makes the media library loop for far longer
// than any test runs.
QString hanging_fixture();

// A path as the bytes the system uses.
inline std::string bytes(const QString &path) { return path.toStdString(); }

// The committed fixture folder of tiny videos.
QString fixture_folder();

// Copies the named fixture files into `folder`.
void copy_fixtures(const QString &folder, const QStringList &names);

// Makes `parent`/`name` holding the named fixture files; returns its path.
QString make_folder(const QString &parent, const QString &name, const QStringList &fixtures = {});

// Makes `parent`/`name` as a copy of the whole fixture folder, sub-folder
// and hidden entries included (scans write their reports into it).
QString copy_fixture_folder(const QString &parent, const QString &name);

// The names of the reports (*.csv) in `folder`.
QStringList reports_in(const QString &folder);

// The entry names of `folder` in the order the file system lists them.
QStringList listing_order(const QString &folder);

QByteArray read_file(const QString &path);

// The format-level tags ffprobe reads from `path`, keys in lower case.
QVariantMap ffprobe_tags(const QString &path);

// The longest title or comment written: 1 MiB of UTF-8.
QString long_value();

// Makes `path` hold exactly `bytes`, replacing what it held; a file that
// cannot be written fails the test.
void write_file(const QString &path, const QByteArray &bytes);

// Every entry of `folder`, hidden ones included, sorted by name.
QStringList all_entries(const QString &folder);

// Plants, in `folder`, symbolic links to `target` under the names that
// reports of a folder called `folder_name` get from a second ago to two
// minutes from now: what anyone who may write into a shared folder can do.
void plant_report_links(const QString &folder, const QString &folder_name, const QString &target);

// A tmpfs of `kilobytes` mounted on a fresh folder for the life of the
// object, empty, read-only when asked. Mounting needs Linux and the right
// to mount (CI runs the tests as root); where it fails, mounted() is
// false and why_not() says why.
class tiny_file_system {
public:
    explicit tiny_file_system(int kilobytes, bool read_only = false);
    ~tiny_file_system();
    tiny_file_system(const tiny_file_system &) = delete;
    tiny_file_system &operator=(const tiny_file_system &) = delete;

    bool mounted() const { return mounted_; }
    QString why_not() const { return why_not_; }
    QString path() const { return mount_point_.path(); }

    // Makes it read-only from now on; what it holds stays.
    void make_read_only();
    // Fills it with one file, "filler", leaving `free_bytes` (rounded up
    // to whole pages) free.
    void fill(qint64 free_bytes = 0);
    // The bytes still free.
    qint64 free_bytes() const;

private:
    QTemporaryDir mount_point_;
    bool mounted_ = false;
    QString why_not_;
};

// Runs `program` with `arguments` and `environment` additions, `input` on
// its standard input; returns the exit status and fills the captured
// output.
struct process_result {
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
};
process_result run_program(const QString &program, const QStringList &arguments,
                           const QStringList &environment = {},
                           const QString &working_directory = {},
                           const QByteArray &input = {});

// Starts the window program `program` on the offscreen platform from an
// empty working directory, collects its standard output until `until`
// appears in it or five seconds pass, then kills it; returns the output.
QString window_startup_output(const QString &program, const QString &until);

} // namespace clipvane::testing
