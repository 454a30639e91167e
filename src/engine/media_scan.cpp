#include "engine/media_scan.h"

#include "base/unique_fd.h"
#include "engine/reader_pool.h"
#include "engine/remembered_reads.h"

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

// The folder, opened once: its listing, the kinds of its entries and the
// readers all go through this handle, so a folder renamed or swapped for
// another while it is scanned is still the one read.
unique_fd open_scan_folder(const std::string &folder_path)
{
    unique_fd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        throw std::runtime_error(QStringLiteral("Cannot list folder %1: %2")
                                     .arg(display_path(folder_path), system_reason(errno))
                                     .toStdString());
    return folder;
}

scan_result scan_folder(const std::string &folder_path, const scan_settings &settings,
                        const scan_progress &progress, const cancel_token *cancel)
{
    const unique_fd folder = open_scan_folder(folder_path);
    return scan_folder(folder.get(), folder_path, settings, progress, cancel);
}

scan_result scan_folder(int folder, const std::string &folder_path, const scan_settings &settings,
                        const scan_progress &progress, const cancel_token *cancel)
{
    scan_result result;
    result.folder = folder_path;
    walk_options walk;
    walk.subfolders = settings.subfolders;
    walk.cross_mounts = settings.cross_mounts;
    walk.quiet = settings.quiet_walk;
    walk.cancel = cancel;
    if (settings.subfolders && progress)
        walk.found = [&progress](std::size_t found) { progress(found, 0); };
    walk_result listed = list_video_files(folder, folder_path, walk);
    if (listed.cancelled) {
        result.cancelled = true;
        return result;
    }
    result.skipped = std::move(listed.unlisted);
    result.left_out = std::move(listed.left_out);
    const std::vector<std::string> &entries = listed.files; // as the readers open them, in `folder`
    std::vector<std::string> paths;                         // as messages and the result name them
    std::vector<QString> names;
    remembered_reads memory(settings);
    paths.reserve(entries.size());
    names.reserve(entries.size());
    for (const std::string &name : entries) {
        paths.push_back(join_path(folder_path, name));
        names.push_back(display_path(name));
        memory.add(folder, name);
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
    std::vector<bool> taken(paths.size(), false);
    // A remembered reply is taken as a reader's would be: its row is the
    // same. A file read again (its reader broke the protocol later) takes
    // its new outcome instead.
    const auto take = [&](std::size_t i, read_outcome outcome) {
        if (taken[i]) {
            records[i].reset();
            skip_reasons[i].clear();
            memory.drop(i);
        } else {
            taken[i] = true;
            ++done;
        }
        if (outcome.reply) {
            const protocol::reply &reply = *outcome.reply;
            if (reply.kind == protocol::reply_kind::record && !reply.fields[protocol::format_field]) {
                // The library makes a General stream for whatever it opens,
                // an empty or a text file too: only a container format it
                // knows makes the file a video.
                skip_reasons[i] = QStringLiteral("not a video the media library recognises");
            } else if (reply.kind == protocol::reply_kind::record) {
                const auto &fields = reply.fields;
                records[i] = make_record(names[i], text_value(fields[protocol::title_field]),
                                         text_value(fields[protocol::comment_field]),
                                         number_value(fields[protocol::duration_field], "Duration", paths[i]),
                                         number_value(fields[protocol::file_size_field], "FileSize", paths[i]),
                                         text_value(fields[protocol::format_field]));
                records[i]->facts = reply.facts;
                memory.read(i, reply, outcome.library_version);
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
    };
    std::vector<std::optional<protocol::reply>> recalled = memory.recall();
    std::vector<std::size_t> to_read; // indexes into paths
    std::vector<std::string> entries_to_read;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (recalled[i]) {
            take(i, {std::move(recalled[i]), {}, {}});
        } else {
            to_read.push_back(i);
            entries_to_read.push_back(entries[i]);
        }
    }
    const bool finished = read_files(folder, entries_to_read, settings,
                                     [&](std::size_t k, read_outcome outcome) { take(to_read[k], std::move(outcome)); },
                                     cancel);
    // What was read is worth keeping, even when the scan was cancelled.
    memory.save();
    if (!finished) {
        result.cancelled = true;
        return result;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (records[i]) {
            result.records.push_back(std::move(*records[i]));
            result.names.push_back(entries[i]);
        } else {
            result.skipped.push_back({paths[i], skip_reasons[i]});
        }
    }
    return result;
}

} // namespace clipvane
