#pragma once

// Remembered reads: the values a reader gave for a file, kept in an SQLite
// database under everything that makes them (the file as the system
// describes it, the reader's options, the media library's version and our
// read format), so that a file that has not changed is not read again.
// Nothing here knows what the values mean.

#include "base/file_stat.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace clipvane {

// A file as the system describes it: its device, inode, size and times
// (not its names). Any difference is another file, or the same one
// changed.
using file_key = file_stat;

// Whether a file's reads may be remembered, by the file system it is on.
enum class file_system_trust {
    local,   // our clock: times 2 s older than the read are safe
    network, // the server's clock, which we cannot compare: a day older
    // No change time of its own (FAT, exFAT, anything over FUSE), or
    // device and inode numbers that the next file system mounted there
    // takes again (a loop device; squashfs, erofs, iso9660, udf, cramfs).
    none,
};

// The trust of the file system holding `name` in the open folder `folder`
// (links followed); `none` when that cannot be told.
file_system_trust trust_of_file(int folder, const std::string &name);

// True when a read of the file `key` names, begun at `read_start` (the
// system clock), may be remembered: both its times are older than the
// start less the margin of its file system. A file changed within the
// times' resolution of its read could look unchanged afterwards.
bool safe_to_remember(const file_key &key, file_system_trust trust,
                      std::chrono::system_clock::time_point read_start);

// The values of one read, each present or absent.
using read_values = std::vector<std::optional<std::string>>;

// A remembered read, as find() gives it.
struct remembered_read {
    read_values values;
    bool seen_today = false; // no need to mark it seen again today
};

// One read to remember.
struct read_to_remember {
    file_key key;
    read_values values;
};

// One file of a scan that wrote a report: its name beneath the scanned
// folder (bytes), the file as the scan's listing took it, and its values.
struct scanned_file {
    std::string name;
    file_key key;
    read_values values;
};

// What a scan that wrote a report read, kept so that an edited copy of
// that report can be told apart from the files as they are now.
struct remembered_scan {
    std::string report_name;  // the report's file name, as written
    std::int64_t made_ns = 0; // when it was kept (system clock, since 1970)
    std::vector<scanned_file> files;
};

// Scans kept for this long, and at most this many of one folder and of
// all folders together; the oldest go first.
inline constexpr int days_scans_kept = 90;
inline constexpr int scans_kept_per_folder = 10;
inline constexpr int scans_kept = 100;

// Why a cache cannot be used: the path and the reason, for one line
// "Not using the read cache: <what()>".
class cache_failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the window and clipvane-scan keep their reads:
// $XDG_CACHE_HOME/clipvane/reads.sqlite (~/.cache/…; on macOS
// ~/Library/Caches/clipvane/reads.sqlite); empty when there is no home.
std::string default_cache_file();

inline constexpr std::chrono::milliseconds default_busy_timeout{std::chrono::seconds(5)};
// Entries not seen for this long are dropped (looked for once a day).
inline constexpr int days_kept_unseen = 180;

// An open cache file. Every call throws cache_failure when the database
// refuses (locked by another for longer than the busy timeout, full,
// damaged); what it holds is then left as it was.
class read_cache {
public:
    // Opens the cache at `path`, making it (mode 0600) when missing; with
    // `make_folder`, its folder too (mode 0700). On a network file system
    // it keeps a rollback journal, elsewhere a write-ahead log, so that
    // several programs may use it at once.
    read_cache(const std::string &path, std::chrono::milliseconds busy_timeout, bool make_folder);
    ~read_cache();
    read_cache(const read_cache &) = delete;
    read_cache &operator=(const read_cache &) = delete;

    // The remembered read of each file in `keys` read as `reading` says
    // (options, library version, read format); std::nullopt where there
    // is none or the file differs in anything. Files close together on
    // their device (a folder's, mostly) are looked up together.
    std::vector<std::optional<remembered_read>> find(const std::vector<file_key> &keys, const std::string &reading);

    // In one transaction: remembers `reads` (made as `reading` says, each
    // replacing what was remembered of its file), marks `seen` as seen
    // today, and once a day drops what was not seen for days_kept_unseen.
    void update(const std::vector<read_to_remember> &reads, const std::string &reading,
                const std::vector<file_key> &seen);

    // Keeps `scan`, made as `reading` says, under the scanned folder
    // `folder` (its device and inode), and drops the scans past their
    // age or count (see scans_kept), in one transaction.
    void remember_scan(const file_key &folder, const remembered_scan &scan, const std::string &reading);
    // The scans kept of `folder` made as `reading` says, newest first.
    std::vector<remembered_scan> scans_of(const file_key &folder, const std::string &reading);
    // Forgets the files with these device and inode numbers.
    void forget(const std::vector<file_key> &files);

    // Forgets everything (reads and kept scans) and shrinks the file, so
    // that nothing of what it held stays in it.
    // Returns the number of files whose reads were forgotten.
    std::size_t clear();

private:
    void open(std::chrono::milliseconds busy_timeout, bool make_folder);
    // The journal and, in a new file, the tables; an SQLite result code.
    int set_up(bool on_network, int version);
    void execute(const char *sql);
    [[noreturn]] void fail(int code);

    std::string path_;
    sqlite3 *db_ = nullptr;
};

// Clears the cache at `path` (read_cache::clear) and returns the number
// of files whose reads were forgotten. A file there that is no database
// of ours at all is removed (0). Nothing to do when there is none (0).
// Throws cache_failure.
std::size_t clear_read_cache(const std::string &path);

} // namespace clipvane
