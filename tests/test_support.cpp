#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>

namespace clipvane::testing {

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

QString window_startup_output(const QString &program, const QString &until)
{
    QTemporaryDir elsewhere;
    QProcess window;
    window.setWorkingDirectory(elsewhere.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    window.setProcessEnvironment(env);
    window.start(program, {});
    QByteArray out;
    for (int i = 0; i < 50 && !out.contains(until.toUtf8()); ++i) {
        window.waitForReadyRead(100);
        out += window.readAllStandardOutput();
    }
    window.kill();
    window.waitForFinished();
    return QString::fromUtf8(out + window.readAllStandardOutput());
}

} // namespace clipvane::testing
