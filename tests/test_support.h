#pragma once

#include "media/media_scan.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <ostream>
#include <string>

// Readable QStrings in GoogleTest's failure messages.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace clipvane::testing {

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

// Runs `program` with `arguments` and `environment` additions; returns
// the exit status and fills the captured output.
struct process_result {
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
};
process_result run_program(const QString &program, const QStringList &arguments,
                           const QStringList &environment = {},
                           const QString &working_directory = {});

// Starts the window program `program` on the offscreen platform from an
// empty working directory, collects its standard output until `until`
// appears in it or five seconds pass, then kills it; returns the output.
QString window_startup_output(const QString &program, const QString &until);

} // namespace clipvane::testing
