#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>

namespace clipvane::testing {

scan_settings reader_settings(int jobs, std::chrono::milliseconds timeout)
{
    scan_settings settings;
    settings.reader_program = CLIPVANE_READER_PROGRAM;
    settings.jobs = jobs;
    settings.file_timeout = timeout;
    return settings;
}

scan_settings test_reader_settings(int jobs, std::chrono::milliseconds timeout)
{
    scan_settings settings = reader_settings(jobs, timeout);
    settings.reader_program = CLIPVANE_TEST_READER_PROGRAM;
    return settings;
}

std::vector<int> children_of(int parent)
{
    std::vector<int> children;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        QFile stat(QString::fromStdString(entry.path().string() + "/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...: the name may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> after = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (after.size() > 1 && after[1].toInt() == parent && after[0] != "Z")
            children.push_back(std::stoi(name));
    }
    return children;
}

bool process_running(int pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.size() > close + 2 && line[close + 2] != 'Z';
}

QString hanging_fixture()
{
    return QStringLiteral(CLIPVANE_TEST_DATA "/damaged/loops_forever.mp4");
}

QString fixture_folder()
{
    return QStringLiteral(CLIPVANE_TEST_DATA "/scan");
}

void copy_fixtures(const QString &folder, const QStringList &names)
{
    for (const QString &name : names)
        ASSERT_TRUE(QFile::copy(fixture_folder() + QLatin1Char('/') + name,
                                folder + QLatin1Char('/') + name))
            << name.toStdString();
}

QString make_folder(const QString &parent, const QString &name, const QStringList &fixtures)
{
    const QString path = QDir(parent).filePath(name);
    QDir().mkpath(path);
    copy_fixtures(path, fixtures);
    return path;
}

QString copy_fixture_folder(const QString &parent, const QString &name)
{
    const QString path = make_folder(parent, name);
    for (const QString &entry : listing_order(fixture_folder())) {
        if (QFileInfo(fixture_folder() + QLatin1Char('/') + entry).isDir())
            QDir(path).mkdir(entry);
        else
            copy_fixtures(path, {entry});
    }
    return path;
}

QStringList reports_in(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.csv")}, QDir::Files | QDir::Hidden);
}

QStringList listing_order(const QString &folder)
{
    QStringList names;
    for (const auto &entry : std::filesystem::directory_iterator(folder.toStdString()))
        names << QString::fromStdString(entry.path().filename().string());
    return names;
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

process_result run_program(const QString &program, const QStringList &arguments,
                           const QStringList &environment, const QString &working_directory)
{
    QProcess process;
    if (!working_directory.isEmpty())
        process.setWorkingDirectory(working_directory);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &pair : environment) {
        const int eq = pair.indexOf(QLatin1Char('='));
        env.insert(pair.left(eq), pair.mid(eq + 1));
    }
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    process.closeWriteChannel();
    process_result result;
    if (!process.waitForFinished(120000))
        return result;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

} // namespace clipvane::testing
