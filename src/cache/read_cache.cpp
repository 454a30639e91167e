#include "cache/read_cache.h"

#include "base/system_text.h"
#include "base/unique_fd.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <unistd.h>

#ifdef __APPLE__
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

namespace clipvane {

namespace {

// The layout of the database; raised when it changes. A cache made by a
// later version is left alone.
// Version 2 added the scans that wrote reports, a row for each file;
// version 3 keeps each scan's files in one value, written and dropped at
// once.
constexpr int schema_version = 3;

const char *const schema =
    "CREATE TABLE reads ("
    " device INTEGER NOT NULL, inode INTEGER NOT NULL,"
    " size INTEGER NOT NULL, modified_ns INTEGER NOT NULL, changed_ns INTEGER NOT NULL,"
    " reading TEXT NOT NULL, vals BLOB NOT NULL, seen_day INTEGER NOT NULL,"
    " PRIMARY KEY (device, inode)) WITHOUT ROWID;"
    "CREATE TABLE cache_state (name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;";

// What version 3 has beyond version 1.
const char *const scans_schema =
    "CREATE TABLE scans ("
    " id INTEGER PRIMARY KEY, folder_device INTEGER NOT NULL, folder_inode INTEGER NOT NULL,"
    " report_name BLOB NOT NULL, made_ns INTEGER NOT NULL, reading TEXT NOT NULL, files BLOB NOT NULL);"
    "CREATE INDEX scans_by_folder ON scans (folder_device, folder_inode);";

// What version 2 had beyond version 1.
const char *const version_2_scans = "DROP TABLE IF EXISTS scanned_files; DROP TABLE IF EXISTS scans;";

// Days since 1970 by the system clock.
std::int64_t today()
{
    return std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch())
               .count()
        / 24;
}

std::string encode_values(const read_values &values)
{
    std::string out;
    for (const std::optional<std::string> &value : values) {
        out.push_back(value ? '\1' : '\0');
        if (!value)
            continue;
        const auto size = std::uint32_t(value->size());
        for (int i = 0; i < 4; ++i)
            out.push_back(char((size >> (8 * i)) & 0xff));
        out += *value;
    }
    return out;
}

std::optional<read_values> decode_values(const char *data, std::size_t size)
{
    read_values values;
    values.reserve(8);
    std::size_t at = 0;
    while (at < size) {
        const char present = data[at++];
        if (present == '\0') {
            values.emplace_back();
            continue;
        }
        if (present != '\1' || size - at < 4)
            return std::nullopt;
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= std::uint32_t(static_cast<unsigned char>(data[at + std::size_t(i)])) << (8 * i);
        at += 4;
        if (size - at < length)
            return std::nullopt;
        values.emplace_back(std::string(data + at, length));
        at += length;
    }
    return values;
}

void put_number(std::string &out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(char((value >> (8 * i)) & 0xff));
}

bool take_number(const std::string &in, std::size_t &at, std::uint64_t &value, int bytes)
{
    if (in.size() - at < std::size_t(bytes))
        return false;
    value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= std::uint64_t(static_cast<unsigned char>(in[at + std::size_t(i)])) << (8 * i);
    at += std::size_t(bytes);
    return true;
}

// A scan's files as one value: for each, its name and its values, each
// after its length, and its device, inode, size and two times.
std::string encode_files(const std::vector<scanned_file> &files)
{
    std::string out;
    for (const scanned_file &file : files) {
        put_number(out, file.name.size(), 4);
        out += file.name;
        for (const std::uint64_t number : {file.key.device, file.key.inode, std::uint64_t(file.key.size),
                                           std::uint64_t(file.key.modified_ns), std::uint64_t(file.key.changed_ns)})
            put_number(out, number, 8);
        const std::string values = encode_values(file.values);
        put_number(out, values.size(), 4);
        out += values;
    }
    return out;
}

std::optional<std::vector<scanned_file>> decode_files(const std::string &in)
{
    std::vector<scanned_file> files;
    std::size_t at = 0;
    while (at < in.size()) {
        scanned_file file;
        std::uint64_t length = 0, numbers[5] = {};
        if (!take_number(in, at, length, 4) || in.size() - at < length)
            return std::nullopt;
        file.name = in.substr(at, length);
        at += length;
        for (std::uint64_t &number : numbers)
            if (!take_number(in, at, number, 8))
                return std::nullopt;
        file.key.device = numbers[0];
        file.key.inode = numbers[1];
        file.key.size = std::int64_t(numbers[2]);
        file.key.modified_ns = std::int64_t(numbers[3]);
        file.key.changed_ns = std::int64_t(numbers[4]);
        if (!take_number(in, at, length, 4) || in.size() - at < length)
            return std::nullopt;
        std::optional<read_values> values = decode_values(in.data() + at, length);
        if (!values)
            return std::nullopt;
        at += length;
        file.values = std::move(*values);
        files.push_back(std::move(file));
    }
    return files;
}

// A prepared statement, finalized with its owner.
class statement {
public:
    statement(sqlite3 *db, const char *sql) { code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~statement() { sqlite3_finalize(stmt_); }
    statement(const statement &) = delete;
    statement &operator=(const statement &) = delete;
    int prepared() const { return code_; }
    sqlite3_stmt *get() const { return stmt_; }
    void bind(int at, std::int64_t value) { sqlite3_bind_int64(stmt_, at, value); }
    void bind(int at, const std::string &text) { sqlite3_bind_text(stmt_, at, text.data(), int(text.size()), SQLITE_TRANSIENT); }
    void bind_blob(int at, const std::string &bytes)
    {
        sqlite3_bind_blob(stmt_, at, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return sqlite3_step(stmt_); }
    void reset()
    {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

private:
    sqlite3_stmt *stmt_ = nullptr;
    int code_ = SQLITE_OK;
};

void bind_file(statement &s, const file_key &key)
{
    s.bind(1, std::int64_t(key.device));
    s.bind(2, std::int64_t(key.inode));
}

#ifdef __linux__
constexpr unsigned loop_major = 7;

// Each file system's own number, from statfs.
constexpr std::int64_t msdos_magic = 0x4d44; // vfat and msdos
constexpr std::int64_t exfat_magic = 0x2011BAB0;
constexpr std::int64_t fuse_magic = 0x65735546; // fuse and fuseblk: NTFS, exFAT, sshfs, …
constexpr std::int64_t network_magics[] = {
    0x6969,                  // NFS
    0x517B,                  // SMB
    std::int64_t(0xFF534D42), // CIFS
    std::int64_t(0xFE534D42), // SMB2
    0x564c,                  // NCP
    0x73757245,              // Coda
    0x5346414F,              // AFS
    0x00C36400,              // Ceph
    0x01021997,              // 9P
    0x0BD00BD0,              // Lustre
};
// Images mounted read-only, nearly always through a loop device: two
// images mounted one after the other at one place get the same device
// number, and their files the same inodes.
constexpr std::int64_t image_magics[] = {
    0x73717368,               // squashfs
    std::int64_t(0xE0F5E1E2), // erofs
    0x9660,                   // iso9660
    0x15013346,               // udf
    0x28cd3d45,               // cramfs
    0x453dcd28,               // cramfs, the other byte order
};
#endif

file_system_trust trust_of(const struct statfs &info)
{
#ifdef __linux__
    const auto type = std::int64_t(info.f_type) & 0xffffffff;
    if (type == msdos_magic || type == exfat_magic || type == fuse_magic)
        return file_system_trust::none;
    for (const std::int64_t image : image_magics)
        if (type == image)
            return file_system_trust::none;
    for (const std::int64_t network : network_magics)
        if (type == network)
            return file_system_trust::network;
    return file_system_trust::local;
#elif defined(__APPLE__)
    const std::string type = info.f_fstypename;
    if (type == "msdos" || type == "exfat" || type == "ntfs" || type.find("fuse") != std::string::npos)
        return file_system_trust::none;
    if (type == "nfs" || type == "smbfs" || type == "afpfs" || type == "webdav" || type == "cifs")
        return file_system_trust::network;
    return file_system_trust::local;
#else
    (void)info;
    return file_system_trust::none;
#endif
}

// Makes `folder` and any missing folder above it, each mode 0700.
void make_folders(const std::string &folder)
{
    if (folder.empty() || folder == "/" || ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
        return;
    if (errno != ENOENT)
        throw cache_failure(QStringLiteral("cannot make the folder %1: %2")
                                .arg(escaped(display_path(folder)), system_reason(errno))
                                .toStdString());
    make_folders(folder_of(folder));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw cache_failure(QStringLiteral("cannot make the folder %1: %2")
                                .arg(escaped(display_path(folder)), system_reason(errno))
                                .toStdString());
}

[[noreturn]] void refuse(const std::string &path, const QString &why)
{
    throw cache_failure(QStringLiteral("%1 %2").arg(escaped(display_path(path)), why).toStdString());
}

// Whether another user may have put something in the open folder `fd`
// (`path`) or move it: it must be the user's and writable by nobody else
// (the user's own place, `ours_to_fix`, is made so), and its parent
// likewise (or root's) unless only an entry's owner may move it there
// (sticky). SQLite makes its side files in this folder.
void check_folder(int fd, const std::string &path, bool ours_to_fix)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        refuse(path, QStringLiteral("cannot be looked at: %1").arg(system_reason(errno)));
    if (info.st_uid != ::geteuid())
        refuse(path, QStringLiteral("belongs to another user"));
    if ((info.st_mode & 022) != 0 && !(ours_to_fix && ::fchmod(fd, 0700) == 0))
        refuse(path, QStringLiteral("can be changed by other users"));
    const unique_fd parent(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!parent || ::fstat(parent.get(), &above) != 0)
        refuse(folder_of(path), QStringLiteral("cannot be looked at: %1").arg(system_reason(errno)));
    if ((above.st_mode & S_ISVTX) != 0 || above.st_ino == info.st_ino)
        return;
    if (above.st_uid != ::geteuid() && above.st_uid != 0)
        refuse(folder_of(path), QStringLiteral("belongs to another user"));
    if ((above.st_mode & 022) != 0)
        refuse(folder_of(path), QStringLiteral("can be changed by other users"));
}

// SQLite's side files of `name` in the open folder `fd`, where there are
// some: each must be the user's (one another user made there before the
// folder was the user's alone would be used as it is), and is made the
// user's alone.
void check_side_files(int fd, const std::string &folder, const std::string &name)
{
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        const std::string side = name + suffix;
        const std::string path = join_path(folder, side);
        struct stat info {};
        if (::fstatat(fd, side.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            refuse(path, QStringLiteral("cannot be looked at: %1").arg(system_reason(errno)));
        }
        if (!S_ISREG(info.st_mode))
            refuse(path, QStringLiteral("is not a regular file"));
        if (info.st_uid != ::geteuid())
            refuse(path, QStringLiteral("belongs to another user"));
        if ((info.st_mode & 077) == 0)
            continue;
        const unique_fd file(::openat(fd, side.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        if (!file || ::fchmod(file.get(), 0600) != 0)
            refuse(path, QStringLiteral("cannot be made the user's alone: %1").arg(system_reason(errno)));
    }
}

} // namespace

file_system_trust trust_of_file(int folder, const std::string &name)
{
#ifdef O_PATH
    const unique_fd file(::openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
#else
    const unique_fd file(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
#endif
    struct statfs info {};
    struct stat own {};
    if (!file || ::fstatfs(file.get(), &info) != 0 || ::fstat(file.get(), &own) != 0)
        return file_system_trust::none;
#ifdef __linux__
    // A loop device is handed to the next image mounted once this one
    // goes, whatever file system it holds.
    if (major(own.st_dev) == loop_major)
        return file_system_trust::none;
#endif
    return trust_of(info);
}

bool safe_to_remember(const file_key &key, file_system_trust trust, std::chrono::system_clock::time_point read_start)
{
    if (trust == file_system_trust::none)
        return false;
    const std::chrono::nanoseconds margin =
        trust == file_system_trust::local ? std::chrono::nanoseconds(std::chrono::seconds(2))
                                          : std::chrono::nanoseconds(std::chrono::hours(24));
    const std::int64_t limit =
        std::chrono::duration_cast<std::chrono::nanoseconds>(read_start.time_since_epoch() - margin).count();
    return key.modified_ns < limit && key.changed_ns < limit;
}

std::string default_cache_file()
{
    QString place = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    // A relative XDG_CACHE_HOME is to be ignored; and with no home folder
    // there is no place of the user's own (not "/.cache").
    if (!QDir::isAbsolutePath(place)) {
        const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
        place = QDir::isAbsolutePath(home) && home != QStringLiteral("/") ? home + QStringLiteral("/.cache") : QString();
    }
    if (place.isEmpty() || place.startsWith(QStringLiteral("/.cache")))
        return {};
    return QFile::encodeName(place).toStdString() + "/clipvane/reads.sqlite";
}

read_cache::read_cache(const std::string &path, std::chrono::milliseconds busy_timeout, bool make_folder)
    : path_(path)
{
    try {
        open(busy_timeout, make_folder);
    } catch (...) {
        sqlite3_close_v2(db_);
        throw;
    }
}

void read_cache::open(std::chrono::milliseconds busy_timeout, bool make_folder)
{
#ifdef SQLITE_OPEN_NOFOLLOW
    constexpr int no_follow = SQLITE_OPEN_NOFOLLOW;
#else
    constexpr int no_follow = 0;
#endif
    const std::string &path = path_;
    const std::string folder = folder_of(path);
    if (make_folder)
        make_folders(folder);
    const unique_fd place(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!place) {
        const int error = errno;
        struct stat link {};
        const bool is_link = error == ELOOP || (error == ENOTDIR && ::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode));
        throw cache_failure(QStringLiteral("cannot open the folder %1: %2")
                                .arg(escaped(display_path(folder)),
                                     is_link ? QStringLiteral("it is a symbolic link") : system_reason(error))
                                .toStdString());
    }
    check_folder(place.get(), folder, make_folder);
    // Our own folder, even when it was there before: the user's alone.
    struct stat shown {};
    if (make_folder && ::fstat(place.get(), &shown) == 0 && (shown.st_mode & 077) != 0)
        ::fchmod(place.get(), 0700);
    check_side_files(place.get(), folder, name_of(path));
    // Made here, so that it is the user's alone from the start: the
    // database's journal files take its mode. Never through a link, which
    // could lead into another program's database.
    const unique_fd file(::openat(place.get(), name_of(path).c_str(),
                                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
    if (!file)
        throw cache_failure(QStringLiteral("cannot open %1: %2")
                                .arg(escaped(display_path(path)),
                                     errno == ELOOP ? QStringLiteral("it is a symbolic link") : system_reason(errno))
                                .toStdString());
    struct stat own {};
    if (::fstat(file.get(), &own) != 0 || !S_ISREG(own.st_mode))
        throw cache_failure(QStringLiteral("cannot open %1: not a regular file").arg(escaped(display_path(path))).toStdString());
    if (own.st_uid != ::geteuid())
        throw cache_failure(
            QStringLiteral("cannot open %1: it belongs to another user").arg(escaped(display_path(path))).toStdString());
    // It holds titles and comments: only ours to read.
    if ((own.st_mode & 077) != 0 && ::fchmod(file.get(), 0600) != 0)
        throw cache_failure(QStringLiteral("cannot open %1: %2")
                                .arg(escaped(display_path(path)), system_reason(errno))
                                .toStdString());
    struct statfs where {};
    const bool on_network = ::fstatfs(file.get(), &where) == 0 && trust_of(where) != file_system_trust::local;
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | no_follow, nullptr)
        != SQLITE_OK)
        fail(sqlite3_errcode(db_));
    sqlite3_busy_timeout(db_, int(busy_timeout.count()));
    sqlite3_extended_result_codes(db_, 0);
    int version = 0;
    {
        statement s(db_, "PRAGMA user_version");
        if (s.prepared() != SQLITE_OK)
            fail(s.prepared());
        const int code = s.step();
        if (code != SQLITE_ROW)
            fail(code);
        version = sqlite3_column_int(s.get(), 0);
    }
    if (version > schema_version)
        throw cache_failure(QStringLiteral("%1 was made by a later version of Clipvane")
                                .arg(escaped(display_path(path)))
                                .toStdString());
    // Two programs making one new cache at once can each find the other
    // in the way of changing its journal, where SQLite does not wait:
    // try again until the busy timeout.
    const auto give_up = std::chrono::steady_clock::now() + busy_timeout;
    for (;;) {
        const int code = set_up(on_network, version);
        if (code == SQLITE_OK)
            return;
        if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= give_up)
            fail(code);
        if (sqlite3_get_autocommit(db_) == 0)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int read_cache::set_up(bool on_network, int version)
{
    // A write-ahead log needs memory shared between the programs that use
    // it, which a network file system cannot give.
    int code = sqlite3_exec(db_, on_network ? "PRAGMA journal_mode=DELETE" : "PRAGMA journal_mode=WAL", nullptr,
                            nullptr, nullptr);
    if (code == SQLITE_OK)
        code = sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK || version >= schema_version)
        return code;
    code = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        return code;
    {
        statement again(db_, "PRAGMA user_version");
        code = again.step();
        const int found = code == SQLITE_ROW ? sqlite3_column_int(again.get(), 0) : schema_version;
        if (found < schema_version) {
            code = found == 0 ? sqlite3_exec(db_, schema, nullptr, nullptr, nullptr)
                : found == 2  ? sqlite3_exec(db_, version_2_scans, nullptr, nullptr, nullptr)
                              : SQLITE_OK;
            if (code == SQLITE_OK)
                code = sqlite3_exec(db_, scans_schema, nullptr, nullptr, nullptr);
            if (code == SQLITE_OK)
                code = sqlite3_exec(db_, ("PRAGMA user_version=" + std::to_string(schema_version)).c_str(), nullptr,
                                    nullptr, nullptr);
        } else if (code == SQLITE_ROW || code == SQLITE_DONE) {
            code = SQLITE_OK;
        }
    }
    return code == SQLITE_OK ? sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) : code;
}

read_cache::~read_cache()
{
    sqlite3_close_v2(db_);
}

void read_cache::fail(int code)
{
    QString reason = QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code));
    if (db_ && sqlite3_get_autocommit(db_) == 0)
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw cache_failure(QStringLiteral("%1: %2").arg(escaped(display_path(path_)), reason).toStdString());
}

void read_cache::execute(const char *sql)
{
    const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        fail(code);
}

namespace {

// The read in the current row of `s` (size, modified_ns, changed_ns,
// reading, vals, seen_day from column `first` on) when it is of `key`'s
// file read as `reading` says.
std::optional<remembered_read> read_in_row(const statement &s, int first, const file_key &key,
                                           const std::string &reading, std::int64_t day)
{
    sqlite3_stmt *row = s.get();
    const auto *text = static_cast<const char *>(sqlite3_column_blob(row, first + 3));
    const auto text_size = std::size_t(sqlite3_column_bytes(row, first + 3));
    if (sqlite3_column_int64(row, first) != key.size || sqlite3_column_int64(row, first + 1) != key.modified_ns
        || sqlite3_column_int64(row, first + 2) != key.changed_ns || text_size != reading.size()
        || (text_size != 0 && std::memcmp(text, reading.data(), text_size) != 0))
        return std::nullopt;
    const auto *blob = static_cast<const char *>(sqlite3_column_blob(row, first + 4));
    std::optional<read_values> values = decode_values(blob, std::size_t(sqlite3_column_bytes(row, first + 4)));
    if (!values)
        return std::nullopt;
    return remembered_read{std::move(*values), sqlite3_column_int64(row, first + 5) >= day};
}

// An inode number as the table holds it.
std::int64_t stored(std::uint64_t inode)
{
    return std::int64_t(inode);
}

// Reads the rows of the keys order[k..end) (one device, by inode) in one
// pass over the range of their inodes. Returns where it stopped: `end`,
// or the first key not looked up when the range held too many rows of
// other files; `code` gets SQLite's last result.
std::size_t find_range(statement &range, const std::vector<file_key> &keys, const std::vector<std::size_t> &order,
                       std::size_t k, std::size_t end, const std::string &reading, std::int64_t day,
                       std::vector<std::optional<remembered_read>> &found, int &code)
{
    bind_file(range, keys[order[k]]);
    range.bind(3, stored(keys[order[end - 1]].inode));
    // Rows of files not asked for, allowed before giving up on the range:
    // about twice those asked for, so that a range costs at most about
    // what the look-ups one by one would.
    const std::size_t allowed = 2 * (end - k) + 64;
    std::size_t others = 0;
    code = SQLITE_ROW;
    while (k < end && (code = range.step()) == SQLITE_ROW) {
        const std::int64_t inode = sqlite3_column_int64(range.get(), 0);
        while (k < end && stored(keys[order[k]].inode) < inode)
            ++k;
        if (k == end || stored(keys[order[k]].inode) != inode) {
            if (++others > allowed)
                break;
            continue;
        }
        // Every name of the file (hard links) gets its read.
        for (; k < end && stored(keys[order[k]].inode) == inode; ++k)
            found[order[k]] = read_in_row(range, 1, keys[order[k]], reading, day);
    }
    range.reset();
    return code == SQLITE_DONE ? end : k;
}

} // namespace

std::vector<std::optional<remembered_read>> read_cache::find(const std::vector<file_key> &keys,
                                                             const std::string &reading)
{
    std::vector<std::optional<remembered_read>> found(keys.size());
    // By device and inode, the order of the table: the inodes of one
    // folder's files are mostly close together, and a range of them is
    // read in one pass instead of one look-up each.
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) {
        return std::make_pair(keys[a].device, stored(keys[a].inode))
            < std::make_pair(keys[b].device, stored(keys[b].inode));
    });
    statement one(db_, "SELECT size, modified_ns, changed_ns, reading, vals, seen_day FROM reads"
                       " WHERE device=?1 AND inode=?2");
    statement range(db_, "SELECT inode, size, modified_ns, changed_ns, reading, vals, seen_day FROM reads"
                         " WHERE device=?1 AND inode BETWEEN ?2 AND ?3 ORDER BY inode");
    for (const statement *s : {&one, &range})
        if (s->prepared() != SQLITE_OK)
            fail(s->prepared());
    const std::int64_t day = today();
    execute("BEGIN");
    std::size_t k = 0;
    while (k < order.size()) {
        // The keys of one device.
        std::size_t end = k;
        while (end < order.size() && keys[order[end]].device == keys[order[k]].device)
            ++end;
        int code = SQLITE_OK;
        k = find_range(range, keys, order, k, end, reading, day, found, code);
        if (code != SQLITE_ROW && code != SQLITE_DONE)
            fail(code);
        // What the range left, where it held too many other files' rows,
        // one by one.
        for (; k < end; ++k) {
            const file_key &key = keys[order[k]];
            bind_file(one, key);
            const int code = one.step();
            if (code == SQLITE_ROW)
                found[order[k]] = read_in_row(one, 0, key, reading, day);
            else if (code != SQLITE_DONE)
                fail(code);
            one.reset();
        }
    }
    execute("COMMIT");
    return found;
}

void read_cache::update(const std::vector<read_to_remember> &reads, const std::string &reading,
                        const std::vector<file_key> &seen)
{
    const std::int64_t day = today();
    statement store(db_, "INSERT OR REPLACE INTO reads VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    statement mark(db_, "UPDATE reads SET seen_day=?3 WHERE device=?1 AND inode=?2 AND seen_day<?3");
    statement pruned(db_, "SELECT value FROM cache_state WHERE name='pruned_day'");
    for (const statement *s : {&store, &mark, &pruned})
        if (s->prepared() != SQLITE_OK)
            fail(s->prepared());
    // Taken at once for writing: a read turned write could not wait for
    // another program's write to end.
    execute("BEGIN IMMEDIATE");
    for (const read_to_remember &read : reads) {
        bind_file(store, read.key);
        store.bind(3, read.key.size);
        store.bind(4, read.key.modified_ns);
        store.bind(5, read.key.changed_ns);
        store.bind(6, reading);
        store.bind_blob(7, encode_values(read.values));
        store.bind(8, day);
        if (const int code = store.step(); code != SQLITE_DONE)
            fail(code);
        store.reset();
    }
    for (const file_key &key : seen) {
        bind_file(mark, key);
        mark.bind(3, day);
        if (const int code = mark.step(); code != SQLITE_DONE)
            fail(code);
        mark.reset();
    }
    const int code = pruned.step();
    if (code != SQLITE_ROW && code != SQLITE_DONE)
        fail(code);
    if (code == SQLITE_DONE || sqlite3_column_int64(pruned.get(), 0) < day) {
        pruned.reset();
        execute(("DELETE FROM reads WHERE seen_day < " + std::to_string(day - days_kept_unseen)).c_str());
        execute(("INSERT OR REPLACE INTO cache_state VALUES ('pruned_day', " + std::to_string(day) + ")").c_str());
    }
    pruned.reset();
    execute("COMMIT");
}

void read_cache::forget(const std::vector<file_key> &files)
{
    statement s(db_, "DELETE FROM reads WHERE device=?1 AND inode=?2");
    if (s.prepared() != SQLITE_OK)
        fail(s.prepared());
    execute("BEGIN IMMEDIATE");
    for (const file_key &key : files) {
        bind_file(s, key);
        if (const int code = s.step(); code != SQLITE_DONE)
            fail(code);
        s.reset();
    }
    execute("COMMIT");
}

void read_cache::remember_scan(const file_key &folder, const remembered_scan &scan, const std::string &reading)
{
    statement add(db_, "INSERT INTO scans (folder_device, folder_inode, report_name, made_ns, reading, files)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (add.prepared() != SQLITE_OK)
        fail(add.prepared());
    const std::string files = encode_files(scan.files);
    execute("BEGIN IMMEDIATE");
    bind_file(add, folder);
    add.bind_blob(3, scan.report_name);
    add.bind(4, scan.made_ns);
    add.bind(5, reading);
    add.bind_blob(6, files);
    if (const int code = add.step(); code != SQLITE_DONE)
        fail(code);
    const std::int64_t oldest =
        scan.made_ns - std::int64_t(days_scans_kept) * 24 * 3600 * std::int64_t(1000000000);
    execute(("DELETE FROM scans WHERE made_ns < " + std::to_string(oldest)
             + " OR id IN (SELECT id FROM scans WHERE folder_device = " + std::to_string(std::int64_t(folder.device))
             + " AND folder_inode = " + std::to_string(stored(folder.inode)) + " ORDER BY id DESC LIMIT -1 OFFSET "
             + std::to_string(scans_kept_per_folder) + ")"
             + " OR id IN (SELECT id FROM scans ORDER BY id DESC LIMIT -1 OFFSET " + std::to_string(scans_kept) + ")")
                .c_str());
    execute("COMMIT");
}

std::vector<remembered_scan> read_cache::scans_of(const file_key &folder, const std::string &reading)
{
    statement scans(db_, "SELECT report_name, made_ns, files FROM scans"
                         " WHERE folder_device=?1 AND folder_inode=?2 AND reading=?3 ORDER BY id DESC");
    if (scans.prepared() != SQLITE_OK)
        fail(scans.prepared());
    const auto blob = [](const statement &s, int column) {
        const auto *data = static_cast<const char *>(sqlite3_column_blob(s.get(), column));
        return std::string(data ? data : "", std::size_t(sqlite3_column_bytes(s.get(), column)));
    };
    std::vector<remembered_scan> found;
    bind_file(scans, folder);
    scans.bind(3, reading);
    int code = SQLITE_ROW;
    while ((code = scans.step()) == SQLITE_ROW) {
        std::optional<std::vector<scanned_file>> files = decode_files(blob(scans, 2));
        if (files)
            found.push_back({blob(scans, 0), sqlite3_column_int64(scans.get(), 1), std::move(*files)});
    }
    if (code != SQLITE_DONE)
        fail(code);
    return found;
}

std::size_t read_cache::clear()
{
    // Freed pages are overwritten with zeros; VACUUM then writes the file
    // anew, and the checkpoint empties the log, where old pages may stay.
    execute("PRAGMA secure_delete=ON");
    execute("BEGIN IMMEDIATE");
    execute("DELETE FROM reads");
    const auto forgotten = std::size_t(sqlite3_changes64(db_));
    execute("DELETE FROM scans");
    execute("COMMIT");
    execute("VACUUM");
    execute("PRAGMA wal_checkpoint(TRUNCATE)");
    return forgotten;
}

std::size_t clear_read_cache(const std::string &path)
{
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT)
        return 0;
    try {
        read_cache cache(path, default_busy_timeout, false);
        return cache.clear();
    } catch (const cache_failure &) {
        // A file that is no database at all holds nothing to keep: it
        // goes, with what SQLite kept beside it.
        sqlite3 *db = nullptr;
        int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        if (code == SQLITE_OK)
            code = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db);
        if (code != SQLITE_NOTADB && code != SQLITE_CORRUPT)
            throw;
        for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
            const std::string file = path + suffix;
            if (::unlink(file.c_str()) != 0 && errno != ENOENT)
                throw cache_failure(QStringLiteral("cannot remove %1: %2")
                                        .arg(escaped(display_path(file)), system_reason(errno))
                                        .toStdString());
        }
    }
    return 0;
}

} // namespace clipvane
