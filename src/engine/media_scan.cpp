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
#include <charconv>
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
    // Most values are plain digits, which need no text of ours.
    if (!text->empty() && text->size() <= 18
        && std::all_of(text->cbegin(), text->cend(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t number = 0;
        std::from_chars(text->data(), text->data() + text->size(), number);
        return number;
    }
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

namespace {

walk_options walk_options_of(const scan_settings &settings, const scan_progress &progress,
                             const cancel_token *cancel)
{
    walk_options walk;
    walk.subfolders = settings.subfolders;
    walk.cross_mounts = settings.cross_mounts;
    walk.quiet = settings.quiet_walk;
    walk.cancel = cancel;
    if (settings.subfolders && progress)
        walk.found = [&progress](std::size_t found) { progress(found, 0); };
    return walk;
}

// The files of one scan, by the listing's order, and what became of each.
struct scan_rows {
    std::vector<std::string> entries; // as the readers open them, in the folder
    std::vector<std::string> paths;   // as messages and the result name them
    std::vector<QString> names;
    std::vector<std::optional<metadata_record>> records;
    std::vector<QString> skip_reasons;
    std::vector<bool> taken;
    std::size_t done = 0;
};

// The rows of the files listed, each added to `memory` with the facts the
// listing took of it.
scan_rows rows_of(int folder, const std::string &folder_path, walk_result &listed, remembered_reads &memory)
{
    scan_rows rows;
    const std::size_t count = listed.files.size();
    rows.paths.reserve(count);
    rows.names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string &name = listed.files[i];
        rows.paths.push_back(join_path(folder_path, name));
        rows.names.push_back(display_path(name));
        memory.add(folder, name, listed.linked[i] ? std::nullopt : std::optional<file_stat>(listed.facts[i]));
    }
    rows.entries = std::move(listed.files);
    rows.records.resize(count);
    rows.skip_reasons.resize(count);
    rows.taken.assign(count, false);
    return rows;
}

// The row of file `i` from its reader's reply, or why it has none.
void take_reply(scan_rows &rows, std::size_t i, const protocol::reply &reply, remembered_reads &memory,
                const std::string &library_version)
{
    if (reply.kind == protocol::reply_kind::record && !reply.fields[protocol::format_field]) {
        // The library makes a General stream for whatever it opens, an
        // empty or a text file too: only a container format it knows
        // makes the file a video.
        rows.skip_reasons[i] = QStringLiteral("not a video the media library recognises");
    } else if (reply.kind == protocol::reply_kind::record) {
        const auto &fields = reply.fields;
        const std::string &path = rows.paths[i];
        rows.records[i] = make_record(rows.names[i], text_value(fields[protocol::title_field]),
                                      text_value(fields[protocol::comment_field]),
                                      number_value(fields[protocol::duration_field], "Duration", path),
                                      number_value(fields[protocol::file_size_field], "FileSize", path),
                                      text_value(fields[protocol::format_field]));
        rows.records[i]->facts = reply.facts;
        memory.read(i, reply, library_version);
    } else if (reply.kind == protocol::reply_kind::cannot_open && out_of_handles(reply.error_number)) {
        throw std::runtime_error(QStringLiteral("Cannot open %1: %2")
                                     .arg(display_path(rows.paths[i]), system_reason(reply.error_number))
                                     .toStdString());
    } else if (reply.kind == protocol::reply_kind::cannot_open) {
        rows.skip_reasons[i] = QStringLiteral("cannot open it (%1)")
                                   .arg(reply.error_number ? system_reason(reply.error_number)
                                                           : QStringLiteral("the media library refused it"));
    } else {
        rows.skip_reasons[i] = QStringLiteral("cannot open it (the media library found no general stream)");
    }
}

// Takes the outcome of file `i`. A remembered reply is taken as a
// reader's would be: its row is the same. A file read again (its reader
// broke the protocol later) takes its new outcome instead.
void take(scan_rows &rows, std::size_t i, read_outcome outcome, remembered_reads &memory,
          const scan_progress &progress)
{
    if (rows.taken[i]) {
        rows.records[i].reset();
        rows.skip_reasons[i].clear();
        memory.drop(i);
    } else {
        rows.taken[i] = true;
        ++rows.done;
    }
    if (outcome.reply)
        take_reply(rows, i, *outcome.reply, memory, outcome.library_version);
    else
        rows.skip_reasons[i] = outcome.skip_reason;
    if (!rows.skip_reasons[i].isEmpty())
        write_line(stderr, QStringLiteral("Skipped %1: %2")
                               .arg(escaped(display_path(rows.paths[i])), escaped(rows.skip_reasons[i])));
    if (progress)
        progress(rows.done, rows.paths.size());
}

// Takes every remembered reply, then reads the other files; false when
// cancelled.
bool recall_and_read(int folder, scan_rows &rows, remembered_reads &memory, const scan_settings &settings,
                     const scan_progress &progress, const cancel_token *cancel)
{
    std::vector<std::optional<protocol::reply>> recalled = memory.recall();
    std::vector<std::size_t> to_read; // indexes into rows
    std::vector<std::string> entries_to_read;
    for (std::size_t i = 0; i < rows.paths.size(); ++i) {
        if (recalled[i]) {
            take(rows, i, {std::move(recalled[i]), {}, {}}, memory, progress);
        } else {
            to_read.push_back(i);
            entries_to_read.push_back(rows.entries[i]);
        }
    }
    return read_files(
        folder, entries_to_read, settings,
        [&](std::size_t k, read_outcome outcome) { take(rows, to_read[k], std::move(outcome), memory, progress); },
        cancel);
}

} // namespace

scan_result scan_folder(int folder, const std::string &folder_path, const scan_settings &settings,
                        const scan_progress &progress, const cancel_token *cancel)
{
    scan_result result;
    result.folder = folder_path;
    // Made first: the reader that tells the cache's version starts now.
    remembered_reads memory(settings);
    walk_result listed = list_video_files(folder, folder_path, walk_options_of(settings, progress, cancel));
    if (listed.cancelled) {
        result.cancelled = true;
        return result;
    }
    result.skipped = std::move(listed.unlisted);
    result.left_out = std::move(listed.left_out);
    if (settings.identify)
        for (std::size_t i = 0; i < listed.files.size(); ++i)
            result.identities.emplace(listed.files[i], listed.facts[i]);
    scan_rows rows = rows_of(folder, folder_path, listed, memory);
    result.video_files = rows.paths.size();
    if (rows.paths.empty())
        return result;
    if (settings.reader_program.empty())
        throw std::runtime_error("Cannot find the reader program clipvane-reader");
    if (progress)
        progress(0, rows.paths.size());
    const bool finished = recall_and_read(folder, rows, memory, settings, progress, cancel);
    // What was read is worth keeping, even when the scan was cancelled.
    memory.save();
    if (!finished) {
        result.cancelled = true;
        return result;
    }
    for (std::size_t i = 0; i < rows.paths.size(); ++i) {
        if (rows.records[i]) {
            result.records.push_back(std::move(*rows.records[i]));
            result.names.push_back(rows.entries[i]);
        } else {
            result.skipped.push_back({rows.paths[i], rows.skip_reasons[i]});
        }
    }
    return result;
}

} // namespace clipvane
