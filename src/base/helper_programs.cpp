#include "base/helper_programs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace clipvane {

std::string find_helper_program(const QString &name)
{
    if (!QCoreApplication::instance())
        return {};
    const QDir here(QCoreApplication::applicationDirPath());
    const QString candidates[] = {
        here.filePath(name),
        here.filePath(QStringLiteral(CLIPVANE_BIN_TO_READER "/") + name),
    };
    for (const QString &candidate : candidates) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable())
            return QFile::encodeName(info.absoluteFilePath()).toStdString();
    }
    return {};
}

std::string find_reader_program()
{
    return find_helper_program(QStringLiteral("clipvane-reader"));
}

std::string find_writer_program()
{
    return find_helper_program(QStringLiteral("clipvane-writer"));
}

std::string find_check_program()
{
    return find_helper_program(QStringLiteral("clipvane-check"));
}

std::string find_launch_program()
{
    return find_helper_program(QStringLiteral("clipvane-launch"));
}

} // namespace clipvane
