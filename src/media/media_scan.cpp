/*
 * Reads the General values of video files through MediaInfo, one file at a time or a whole folder
 * on several threads. A folder scan lists the names first, then lets the workers draw indexes from
 * a shared counter and fill the result slot of the same index. The records are gathered after all
 * workers have ended, so their order is the listing's whatever the timing. The first exception
 * stops further reads and is thrown again in the calling thread.
 */
#include "media/media_scan.h"

#include <MediaInfo/MediaInfo.h>

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstring>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <langinfo.h>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace clipvane {

namespace {

namespace fs = std::filesystem;
namespace mi = MediaInfoLib;

// The library answers an unknown or missing field with an empty string, which becomes an absent
// value here.
std::optional<QString> text_value(mi::MediaInfo &info, const wchar_t *field)
{
    const QString value = QString::fromStdWString(info.Get(mi::Stream_General, 0, field));
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

// A missing field is an absent value, but text that is no number throws, naming the file, the
// field and the text. In a folder scan that ends the whole scan, not just this file.
std::optional<std::int64_t> whole_number(mi::MediaInfo &info, const wchar_t *field,
                                         const QString &filepath)
{
    const std::optional<QString> text = text_value(info, field);
    if (!text)
        return std::nullopt;
    const std::optional<std::int64_t> value = whole_part(*text);
    if (!value)
        throw std::runtime_error(QStringLiteral("%1: %2 \"%3\" is not a number")
                                     .arg(filepath, QString::fromWCharArray(field), *text)
                                     .toStdString());
    return value;
}

// Has to run before Open, since the settings shape how the file is parsed.
void apply(mi::MediaInfo &info, parse_options options)
{
    const bool fast = options == parse_options::fast;
    // The human-readable variants of every field ("1 s 0 ms", "910 Bytes")
    // are half of the library's work, and we read only raw values. This
    // setting is process-wide in the library, so every read states it.
    info.Option(__T("ReadByHuman"), fast ? __T("0") : __T("1"));
    // Stop once the headers are known: the five General values come from
    // the container's headers, not from its frames. Per file.
    if (fast)
        info.Option(__T("File_ParseSpeed"), __T("0"));
}

// What reading one entry gave: no record when the library could not open
// it or found no General stream.
struct entry_result {
    // Tells the two cases without a record apart: scan_folder prints a line for a file that could
    // not be opened, and says nothing of one without a General stream.
    bool opened = false;
    std::optional<metadata_record> record;
};

entry_result read_entry(const QString &filepath, const QString &filename, parse_options options)
{
    mi::MediaInfo info;
    apply(info, options);
    // Open returns the number of files it opened, so 0 is failure.
    if (info.Open(filepath.toStdWString()) == 0)
        return {false, std::nullopt};
    // The library merges everything the container says about the file
    // into its first General stream; later ones are never looked at.
    if (info.Count_Get(mi::Stream_General) == 0)
        return {true, std::nullopt};
    metadata_record record = make_record(
        filename, text_value(info, __T("Title")), text_value(info, __T("Comment")),
        whole_number(info, __T("Duration"), filepath), whole_number(info, __T("FileSize"), filepath),
        text_value(info, __T("Format")));
    return {true, std::move(record)};
}

QString join_path(const QString &folder, const QString &name)
{
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

QString file_name_of(const fs::path &path)
{
    const std::string bytes = path.filename().string();
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

// Goes through UTF-8 bytes, the reverse of file_name_of, so the path does not depend on the
// locale.
fs::path to_fs_path(const QString &path)
{
    const QByteArray bytes = path.toUtf8();
    return fs::path(std::string(bytes.constData(), std::size_t(bytes.size())));
}

// Video names in the order the directory listing gives them.
std::vector<QString> list_video_names(const QString &folder_path)
{
    std::vector<QString> names;
    std::error_code error;
    fs::directory_iterator it(to_fs_path(folder_path), error);
    const auto fail = [&] {
        throw std::runtime_error(QStringLiteral("Cannot list folder %1: %2")
                                     .arg(folder_path, QString::fromLocal8Bit(error.message().c_str()))
                                     .toStdString());
    };
    if (error)
        fail();
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        const QString name = file_name_of(it->path());
        if (is_video_name(name))
            names.push_back(name);
    }
    // A failed increment sets the error and makes the iterator equal to the end, so the loop just
    // stops. Without this test a listing cut short would pass for a complete one.
    if (error)
        fail();
    return names;
}

void report_skipped(const QString &filepath)
{
    // scan_folder calls this after its workers have ended, so the lines come in listing order.
    const QByteArray line = QStringLiteral("Skipped %1: the media library cannot open it\n")
                                .arg(filepath)
                                .toUtf8();
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace

// The library reports some durations and sizes with a fraction; the
// whole part is kept.
std::optional<std::int64_t> whole_part(const QString &text)
{
    // "1000.5" and "1000." give 1000; ".5", "1.2.3" and an empty text give nothing, since a digit
    // must come before the dot and only digits may follow it.
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    if (dot == 0)
        return std::nullopt;
    bool ok = false;
    const qlonglong value = (dot < 0 ? text : text.left(dot)).toLongLong(&ok);
    if (!ok || (dot > 0 && !std::all_of(text.cbegin() + dot + 1, text.cend(), [](QChar c) { return c.isDigit(); })))
        return std::nullopt;
    return value;
}

bool is_video_name(const QString &name)
{
    const QString lower = name.toLower();
    return lower.endsWith(QLatin1String(".mp4")) || lower.endsWith(QLatin1String(".mov"))
        || lower.endsWith(QLatin1String(".mkv"));
}

// setlocale changes the whole process and must not race with other threads, so scan_folder calls
// this before it starts any. A locale that is UTF-8 already is left alone. A name the system lacks
// changes nothing, and when none is there the old locale stays.
void use_utf8_file_names()
{
    const char *codeset = nl_langinfo(CODESET);
    if (codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0))
        return;
    for (const char *name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
        if (std::setlocale(LC_CTYPE, name))
            return;
    }
}

std::optional<metadata_record> extract_metadata(const QString &filepath, parse_options options)
{
    use_utf8_file_names();
    // Without a slash the index is -1, and mid(0) takes the whole path as the name.
    const int slash = filepath.lastIndexOf(QLatin1Char('/'));
    return read_entry(filepath, filepath.mid(slash + 1), options).record;
}

metadata_list scan_folder(const QString &folder_path, int jobs, parse_options options,
                          const scan_progress &progress)
{
    use_utf8_file_names();
    const std::vector<QString> names = list_video_names(folder_path);

    std::vector<entry_result> results(names.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::size_t done = 0;
    std::exception_ptr failure;
    std::mutex mutex;

    const auto work = [&] {
        // The atomic increment hands an index to one worker only. After a failure no new read
        // begins, though reads under way on other threads run to their end.
        for (std::size_t i = next++; i < names.size() && !failed; i = next++) {
            try {
                // Needs no lock: the vector keeps its size, and no two workers write the same
                // element.
                results[i] = read_entry(join_path(folder_path, names[i]), names[i], options);
                if (progress) {
                    // Counting and calling under one lock makes the calls come one at a time with
                    // rising counts. They come from worker threads when there are several, so a
                    // slow callback holds the others up. Files that could not be opened count too.
                    const std::lock_guard<std::mutex> lock(mutex);
                    progress(++done, names.size());
                }
            } catch (...) {
                // An exception from the callback lands here as well; unwinding has released the
                // lock by then, so taking it again cannot deadlock. Later exceptions are dropped.
                const std::lock_guard<std::mutex> lock(mutex);
                if (!failure)
                    failure = std::current_exception();
                failed = true;
            }
        }
    };

    // A jobs value of 0 or less counts as 1, and 8 jobs for 3 files make 3 threads. An empty
    // folder gives 0, and the loop then ends at once in the calling thread.
    const std::size_t threads = std::min<std::size_t>(std::size_t(std::max(jobs, 1)), names.size());
    if (threads <= 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t < threads; ++t)
            pool.emplace_back(work);
        for (std::thread &thread : pool)
            thread.join();
    }
    // Thrown after the joins, because an exception leaving a thread's function, or a joinable
    // thread being destroyed, would end the program.
    if (failure)
        std::rethrow_exception(failure);

    metadata_list records;
    records.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!results[i].opened)
            report_skipped(join_path(folder_path, names[i]));
        else if (results[i].record)
            records.push_back(std::move(*results[i].record));
    }
    return records;
}

} // namespace clipvane
