#include "engine/media_scan.h"

#include "base/unique_fd.h"
#include "engine/reader_pool.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>

namespace clipvane {

namespace {

[[noreturn]] void cannot_list(const std::string &folder_path, int error_number)
{
    throw std::runtime_error(QStringLiteral("Cannot list folder %1: %2")
                                 .arg(display_path(folder_path), system_reason(error_number))
                                 .toStdString());
}

// The folder, opened once: its listing, the kinds of its entries and the
// readers all go through this handle, so a folder renamed or swapped for
// another while it is scanned is still the one read.
unique_fd open_folder(const std::string &folder_path)
{
    unique_fd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        cannot_list(folder_path, errno);
    return folder;
}

// Entry names in the order the directory listing gives them.
std::vector<std::string> list_entries(int folder, const std::string &folder_path)
{
    // A listing of its own: readdir moves the offset of the descriptor
    // it reads, and the folder's handle is shared with the readers.
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!dir) {
        const int error = errno;
        if (listing >= 0)
            ::close(listing);
        cannot_list(folder_path, error);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry)
            break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        cannot_list(folder_path, error);
    return names;
}

// What kind of entry a video name in `folder` stands for, when it is not
// a regular file (after following links); empty for a regular file.
QString not_regular(int folder, const std::string &name)
{
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, 0) != 0) {
        const int error = errno;
        struct stat link {};
        if (::fstatat(folder, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
            return QStringLiteral("no longer there");
        if (error == ELOOP)
            return QStringLiteral("a link loop");
        if (error == ENOENT)
            return QStringLiteral("a dangling link");
        return {}; // let the reader say why it cannot open it
    }
    if (S_ISREG(info.st_mode))
        return {};
    if (S_ISDIR(info.st_mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(info.st_mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(info.st_mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a regular file");
}

bool out_of_handles(int error_number)
{
    return error_number == EMFILE || error_number == ENFILE;
}

// A duration or size as a whole number; a value that is none is left
// absent and named on standard error.
std::optional<std::int64_t> number_value(const std::optional<std::string> &text, const char *field,
                                         const std::string &path)
{
    if (!text)
        return std::nullopt;
    const QString value = QString::fromUtf8(text->data(), qsizetype(text->size()));
    const std::optional<std::int64_t> number = whole_part(value);
    if (!number)
        write_line(stderr, QStringLiteral("Ignored %1 of %2: \"%3\" is not a whole number")
                       .arg(QLatin1String(field), escaped(display_path(path)), escaped(value)));
    return number;
}

std::optional<QString> text_value(const std::optional<std::string> &text)
{
    if (!text)
        return std::nullopt;
    return QString::fromUtf8(text->data(), qsizetype(text->size()));
}

} // namespace

// The library reports some durations and sizes with a fraction; the
// whole part is kept. A negative value, one beyond 64 bits, or text that
// is not a number is no value.
std::optional<std::int64_t> whole_part(const QString &text)
{
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    if (dot == 0 || text.startsWith(QLatin1Char('-')) || text.startsWith(QLatin1Char('+')))
        return std::nullopt;
    bool ok = false;
    const qlonglong value = (dot < 0 ? text : text.left(dot)).toLongLong(&ok);
    if (!ok || value < 0
        || (dot > 0 && !std::all_of(text.cbegin() + dot + 1, text.cend(), [](QChar c) { return c.isDigit(); })))
        return std::nullopt;
    return value;
}

bool is_video_name(const QString &name)
{
    const QString lower = name.toLower();
    return lower.endsWith(QLatin1String(".mp4")) || lower.endsWith(QLatin1String(".mov"))
        || lower.endsWith(QLatin1String(".mkv"));
}

scan_result scan_folder(const std::string &folder_path, const scan_settings &settings,
                        const scan_progress &progress, const cancel_token *cancel)
{
    scan_result result;
    const unique_fd folder = open_folder(folder_path);
    std::vector<std::string> paths;   // as messages and the result name them
    std::vector<std::string> entries; // as the readers open them, in `folder`
    std::vector<QString> names;
    for (const std::string &name : list_entries(folder.get(), folder_path)) {
        const QString shown = display_path(name);
        if (!is_video_name(shown))
            continue;
        const std::string path = join_path(folder_path, name);
        const QString kind = not_regular(folder.get(), name);
        if (!kind.isEmpty()) {
            write_line(stderr, QStringLiteral("Left out %1: %2, not a video file")
                                   .arg(escaped(display_path(path)), kind));
            continue;
        }
        if (QString::fromUtf8(QByteArray::fromStdString(name)).toUtf8().toStdString() != name)
            write_line(stderr, QStringLiteral("Name is not valid UTF-8: %1 (shown with U+FFFD for each invalid byte)")
                           .arg(escaped(display_path(path))));
        paths.push_back(path);
        entries.push_back(name);
        names.push_back(shown);
    }
    result.video_files = paths.size();
    if (paths.empty())
        return result;
    if (settings.reader_program.empty())
        throw std::runtime_error("Cannot find the reader program clipvane-reader");
    if (progress)
        progress(0, paths.size());

    std::vector<std::optional<metadata_record>> records(paths.size());
    std::vector<QString> skip_reasons(paths.size());
    std::size_t done = 0;
    const bool finished = read_files(folder.get(), entries, settings, [&](std::size_t i, read_outcome outcome) {
        ++done;
        if (outcome.reply) {
            const protocol::reply &reply = *outcome.reply;
            if (reply.kind == protocol::reply_kind::record && !reply.fields[4]) {
                // The library makes a General stream for whatever it opens,
                // an empty or a text file too: only a container format it
                // knows makes the file a video.
                skip_reasons[i] = QStringLiteral("not a video the media library recognises");
            } else if (reply.kind == protocol::reply_kind::record) {
                records[i] = make_record(names[i], text_value(reply.fields[0]),
                                         text_value(reply.fields[1]),
                                         number_value(reply.fields[2], "Duration", paths[i]),
                                         number_value(reply.fields[3], "FileSize", paths[i]),
                                         text_value(reply.fields[4]));
            } else if (reply.kind == protocol::reply_kind::cannot_open && out_of_handles(reply.error_number)) {
                throw std::runtime_error(QStringLiteral("Cannot open %1: %2")
                                             .arg(display_path(paths[i]), system_reason(reply.error_number))
                                             .toStdString());
            } else if (reply.kind == protocol::reply_kind::cannot_open) {
                skip_reasons[i] = QStringLiteral("cannot open it (%1)")
                                      .arg(reply.error_number ? system_reason(reply.error_number)
                                                              : QStringLiteral("the media library refused it"));
            } else {
                skip_reasons[i] = QStringLiteral("cannot open it (the media library found no general stream)");
            }
        } else {
            skip_reasons[i] = outcome.skip_reason;
        }
        if (!skip_reasons[i].isEmpty())
            write_line(stderr, QStringLiteral("Skipped %1: %2")
                                   .arg(escaped(display_path(paths[i])), escaped(skip_reasons[i])));
        if (progress)
            progress(done, paths.size());
    }, cancel);
    if (!finished) {
        result.cancelled = true;
        return result;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (records[i])
            result.records.push_back(std::move(*records[i]));
        else
            result.skipped.push_back({paths[i], skip_reasons[i]});
    }
    return result;
}

} // namespace clipvane
