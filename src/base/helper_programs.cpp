/*
 * Finds the worker programs and builds the argument lists that start them. The lookup tries the
 * running program's own folder first, then the one CLIPVANE_BIN_TO_READER leads to from there. The
 * command builders begin with with_parent, except for the reader's sandbox summary, then add
 * options and finally operands, with file names passed through as_operand. Every argument is an
 * element of its own, so spaces in a name need no quoting.
 */
#include "base/helper_programs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace clipvane {

std::string find_helper_program(const QString &name)
{
    // applicationDirPath needs the application object, so before one exists the answer is the same
    // as for a program not found.
    if (!QCoreApplication::instance())
        return {};
    const QDir here(QCoreApplication::applicationDirPath());
    const QString candidates[] = {
        here.filePath(name),
        here.filePath(QStringLiteral(CLIPVANE_BIN_TO_READER "/") + name),
    };
    for (const QString &candidate : candidates) {
        const QFileInfo info(candidate);
        // Folders can carry the execute permission too, so isExecutable alone would not do.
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

std::string as_operand(const std::string &name)
{
    // For an empty string name[0] is the terminating NUL, so an empty name comes back unchanged.
    // "-a.mkv" becomes "./-a.mkv".
    return name[0] == '-' ? "./" + name : name;
}

namespace {

std::vector<std::string> with_parent(const std::string &program)
{
    return {program, "--parent", std::to_string(::getpid())};
}

} // namespace

std::vector<std::string> reader_command(const std::string &program, const reader_arguments &arguments)
{
    // Returning here leaves out every other field that is set, the folder and the memory limit
    // included.
    if (arguments.sandbox_summary)
        return {program, "--sandbox"};
    std::vector<std::string> command = with_parent(program);
    if (arguments.folder) {
        command.push_back("--folder");
        command.push_back(std::to_string(*arguments.folder));
    }
    if (arguments.memory_limit) {
        command.push_back("--memory-limit");
        command.push_back(std::to_string(*arguments.memory_limit));
    }
    if (arguments.library_defaults)
        command.push_back("--library-defaults");
    if (arguments.subfolders)
        command.push_back("--subfolders");
    if (arguments.all_fields_of) {
        command.push_back("--all");
        command.push_back(as_operand(*arguments.all_fields_of));
    }
    return command;
}

std::vector<std::string> writer_command(const std::string &program, const std::string &container,
                                        const std::string &file, writer_step step)
{
    std::vector<std::string> command = with_parent(program);
    command.push_back("--container");
    command.push_back(container);
    // A plain write adds no flag. For mkv_tags the result is program, --parent, pid, --container,
    // mkv, --tags, file.
    if (step == writer_step::mkv_tags)
        command.push_back("--tags");
    else if (step == writer_step::mkv_finish)
        command.push_back("--finish");
    command.push_back(as_operand(file));
    return command;
}

std::vector<std::string> check_command(const std::string &program, const std::string &file,
                                       const std::optional<std::string> &copy, bool show_tags)
{
    std::vector<std::string> command = with_parent(program);
    // Without a copy show_tags has no effect, as the tags it shows are the copy's.
    if (copy && show_tags)
        command.push_back("--show-tags");
    command.push_back(copy ? "--compare" : "--writable");
    command.push_back(as_operand(file));
    if (copy)
        command.push_back(as_operand(*copy));
    return command;
}

std::vector<std::string> launch_command(const std::string &launcher, const std::string &file, bool write,
                                        const std::string &tool, const std::vector<std::string> &arguments)
{
    std::vector<std::string> command = with_parent(launcher);
    command.push_back(write ? "--write" : "--read");
    command.push_back(as_operand(file));
    // The tool and its arguments follow the "--" exactly as given, leading dashes included; only
    // the file goes through as_operand.
    command.push_back("--");
    command.push_back(tool);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

} // namespace clipvane
