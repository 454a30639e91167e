#include "fix/write_back.h"

#include "base/unique_fd.h"
#include "engine/media_scan.h"
#include "engine/reader_pool.h"
#include "engine/reader_protocol.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

extern char **environ;

namespace clipvane {

namespace {

using clock = std::chrono::steady_clock;

const char temporary_suffix[] = ".clipvane-tmp";
const char backup_suffix[] = ".clipvane-orig";
// The longest name a folder entry may have on the file systems we write
// to (ext4, XFS, APFS, exFAT and FAT count 255 bytes or UTF-16 units).
constexpr std::size_t name_max = 255;

std::string folder_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `name` in the folder of `path`.
std::string beside(const std::string &path, const std::string &name)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

std::int64_t nanoseconds(const struct timespec &t)
{
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

file_identity identity_of(const struct stat &info)
{
#ifdef __APPLE__
    return {std::int64_t(info.st_size), nanoseconds(info.st_mtimespec), nanoseconds(info.st_ctimespec)};
#else
    return {std::int64_t(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
#endif
}

bool same_identity(const file_identity &a, const file_identity &b)
{
    return a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The same file, unchanged: same inode, size, modification and change time.
bool same_file(const struct stat &a, const struct stat &b)
{
    return same_inode(a, b) && same_identity(identity_of(a), identity_of(b));
}

// `prefix` + `name` + `suffix` when that fits a folder entry; otherwise
// the name's start, cut at a character boundary, "~" and 16 hex digits
// of a hash of the whole name, so that two long names stay apart.
std::string fitted_name(const std::string &prefix, const std::string &name, const std::string &suffix)
{
    if (prefix.size() + name.size() + suffix.size() <= name_max)
        return prefix + name + suffix;
    const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(name), QCryptographicHash::Sha256)
                                .toHex()
                                .left(16);
    std::size_t keep = name_max - prefix.size() - suffix.size() - 1 - std::size_t(hash.size());
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep; // not inside a UTF-8 character
    return prefix + name.substr(0, keep) + '~' + hash.toStdString() + suffix;
}

std::string backup_suffix_for(int n)
{
    return n == 1 ? std::string(backup_suffix) : std::string(backup_suffix) + '-' + std::to_string(n);
}

// A path handed to a child program: one that starts with "-" (a folder
// given as "-clips") would be taken for an option.
std::string as_operand(const std::string &path)
{
    return path[0] == '-' ? "./" + path : path;
}

// --- Child programs ----------------------------------------------------------

struct child_options {
    std::chrono::milliseconds timeout{};
    // The time limit counts from the child's last output, not its start:
    // a check that reads a large file on slow storage keeps going while
    // it makes progress.
    bool output_is_progress = false;
    const cancel_token *cancel = nullptr;
    // Asked while the child runs: a reason to stop it, or empty.
    std::function<QString()> stop_reason;
};

struct child_result {
    std::optional<int> status; // absent when it was killed: over its time or stopped
    QString stopped;           // why it was stopped ("cancelled", ...)
    std::string out;
    std::string err;
};

void make_pipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe: " + system_reason(errno).toStdString());
}

// Runs a program with `input` on its standard input and its output
// collected through pipes: nothing of the values passed or read lands in
// a file. Kills it when over its time, cancelled or stopped.
child_result run_child(const std::vector<std::string> &arguments, const std::string &input,
                       const child_options &options)
{
    ignore_sigpipe();
    int in[2], out[2], err[2];
    make_pipe(in);
    unique_fd in_read(in[0]), in_write(in[1]);
    make_pipe(out);
    unique_fd out_read(out[0]), out_write(out[1]);
    make_pipe(err);
    unique_fd err_read(err[0]), err_write(err[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT);
#endif
    std::vector<std::string> copy = arguments;
    std::vector<char *> argv;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        throw std::runtime_error(QStringLiteral("cannot start %1: %2")
                                     .arg(display_path(arguments[0]), system_reason(error))
                                     .toStdString());
    in_read.reset();
    out_write.reset();
    err_write.reset();
    ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
    if (input.empty())
        in_write.reset();

    child_result result;
    std::size_t sent = 0;
    auto give_up = clock::now() + options.timeout;
    bool killed = false;
    const auto kill_child = [&] {
        ::kill(pid, SIGKILL);
        killed = true;
        in_write.reset();
    };
    char buffer[65536];
    while (out_read || err_read) {
        pollfd fds[3];
        nfds_t count = 0;
        for (const unique_fd *fd : {&out_read, &err_read})
            if (*fd)
                fds[count++] = {fd->get(), POLLIN, 0};
        if (in_write)
            fds[count++] = {in_write.get(), POLLOUT, 0};
        const int ready = ::poll(fds, count, 50);
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error("cannot wait for a child: " + system_reason(errno).toStdString());
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (in_write && fds[i].fd == in_write.get()) {
                const ssize_t n = ::write(in_write.get(), input.data() + sent, input.size() - sent);
                if (n > 0)
                    sent += std::size_t(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size())
                    in_write.reset(); // done, or the child stopped reading
                continue;
            }
            unique_fd &source = fds[i].fd == out_read.get() ? out_read : err_read;
            std::string &sink = &source == &out_read ? result.out : result.err;
            const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
            if (n > 0) {
                // What a program of ours says is small; a runaway one is cut.
                if (sink.size() < protocol::max_frame_size)
                    sink.append(buffer, std::size_t(n));
                if (&source == &out_read && options.output_is_progress)
                    give_up = clock::now() + options.timeout;
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                source.reset();
            }
        }
        if (killed)
            continue;
        if (options.cancel && options.cancel->cancelled())
            result.stopped = QStringLiteral("cancelled");
        else if (options.stop_reason)
            result.stopped = options.stop_reason();
        if (!result.stopped.isEmpty() || clock::now() >= give_up)
            kill_child();
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!killed)
        result.status = status;
    return result;
}

bool exited_zero(const child_result &r)
{
    return r.status && WIFEXITED(*r.status) && WEXITSTATUS(*r.status) == 0;
}

// Why a child program failed, in words; `who` names it ("the writer").
QString child_failure(const QString &who, const child_result &r, const child_options &options)
{
    if (!r.stopped.isEmpty())
        return r.stopped;
    const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count();
    if (!r.status)
        return options.output_is_progress ? QStringLiteral("%1 made no progress for %2 s").arg(who).arg(seconds)
                                          : QStringLiteral("%1 did not finish within %2 s").arg(who).arg(seconds);
    if (WIFSIGNALED(*r.status))
        return QStringLiteral("%1 stopped (signal %2)").arg(who).arg(WTERMSIG(*r.status));
    QString message = QString::fromUtf8(r.err.data(), qsizetype(r.err.size())).trimmed();
    if (message.isEmpty())
        message = QStringLiteral("exit status %1").arg(WEXITSTATUS(*r.status));
    return QStringLiteral("%1 failed: %2").arg(who, message);
}

// Every field of every stream of one file, as "<kind>#<n>/<name>" ->
// value, read through the reader; std::nullopt when the output is not
// what the reader writes.
std::optional<std::map<std::string, std::string>> parse_all_fields(std::string buffer)
{
    std::map<std::string, std::string> fields;
    while (std::optional<std::string> body = protocol::take_frame(buffer)) {
        const std::size_t nul = body->find('\0');
        if (nul == std::string::npos)
            return std::nullopt;
        fields[body->substr(0, nul)] = body->substr(nul + 1);
    }
    if (!buffer.empty())
        return std::nullopt;
    return fields;
}

// Fields a tag write changes by nature: sizes, bit rates, dates, where
// the data lies, the file's own properties, and the values written.
bool changes_with_tags(const std::string &key)
{
    const std::string name = key.substr(key.find('/') + 1);
    const std::string base = name.substr(0, name.find('/'));
    static const char *const exact[] = {"Title", "Title_More", "Comment", "Comment_More", "Movie",
                                        "Movie_More", "Count", "IsStreamable", "CompleteName",
                                        "FolderName", "FileName", "FileNameExtension", "FileExtension",
                                        "HeaderSize", "DataSize", "FooterSize", "StreamSize"};
    for (const char *e : exact) {
        if (base == e)
            return true;
    }
    return base.rfind("File", 0) == 0 || base.find("Size") != std::string::npos
        || base.find("BitRate") != std::string::npos || base.find("Date") != std::string::npos;
}

QString field_text(const std::map<std::string, std::string> &fields, const std::string &key)
{
    const auto it = fields.find(key);
    return it == fields.end() ? QString() : QString::fromStdString(it->second);
}

// Why the written copy is not what was asked; empty when it is.
QString verify(const std::map<std::string, std::string> &before,
               const std::map<std::string, std::string> &after, const tag_values &values)
{
    const std::pair<const char *, const std::optional<QString> *> written[] = {
        {"Title", &values.title}, {"Comment", &values.comment}};
    for (const auto &[name, value] : written) {
        const std::string key = std::string("General#0/") + name;
        const QString expected = *value ? library_form(**value) : field_text(before, key);
        const QString got = field_text(after, key);
        if (got != expected)
            return QStringLiteral("the written %1 reads back as \"%2\"")
                .arg(QString::fromLatin1(name).toLower(),
                     got.size() > 80 ? got.left(80) + QStringLiteral("…") : got);
    }
    std::map<std::string, std::string> all = before;
    all.insert(after.begin(), after.end());
    for (const auto &[key, unused] : all) {
        if (changes_with_tags(key))
            continue;
        const auto old_value = before.find(key), new_value = after.find(key);
        if (old_value == before.end() || new_value == after.end() || old_value->second != new_value->second)
            return QStringLiteral("writing changed another field (%1)").arg(QString::fromStdString(key));
    }
    return {};
}

// --- Copies --------------------------------------------------------------------

constexpr std::int64_t copy_chunk = std::int64_t(64) << 20;

// Copies all of `from` into the empty `to`: shared extents where the file
// system can (a reflink costs no space), else copy_file_range, else plain
// reads and writes, a chunk at a time; `stop` is asked between chunks.
// Returns 0, an errno value, or ECANCELED when stopped.
int copy_contents(int from, int to, std::int64_t size, const std::function<bool()> &stop)
{
#ifdef __linux__
    if (::ioctl(to, FICLONE, from) == 0)
        return 0;
    loff_t in_at = 0, out_at = 0;
    while (in_at < size) {
        if (stop())
            return ECANCELED;
        const ssize_t n = ::copy_file_range(from, &in_at, to, &out_at,
                                            std::size_t(std::min(size - in_at, copy_chunk)), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EIO))
                return errno;
            break; // not supported here: fall back to a plain copy
        }
    }
    if (in_at == size)
        return 0;
    if (::ftruncate(to, 0) != 0)
        return errno;
#endif
    std::vector<char> buffer(1 << 20);
    for (off_t at = 0;;) {
        if (at % copy_chunk == 0 && stop())
            return ECANCELED;
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(to, buffer.data() + done, std::size_t(n - done), at + done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return w < 0 ? errno : EIO;
            done += w;
        }
        at += n;
    }
}

// True for the errors a file system gives for what it does not keep at
// all (owners on FAT, hard links on exFAT, attributes on some shares).
bool not_kept_here(int error)
{
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// Gives `to`, a new copy, the original's owner, group, mode and extended
// attributes; what the file system of `to` cannot keep is skipped when the
// copy has it anyway (a FAT drive gives every file one owner). Returns
// the reason it cannot, or empty.
QString copy_attributes(int from, int to, const struct stat &info)
{
    struct stat copy {};
    if (::fstat(to, &copy) != 0)
        return QStringLiteral("cannot read its copy (%1)").arg(system_reason(errno));
    if (copy.st_uid != info.st_uid && ::fchown(to, info.st_uid, gid_t(-1)) != 0)
        return QStringLiteral("cannot keep its owner (%1)").arg(system_reason(errno));
    if (copy.st_gid != info.st_gid && ::fchown(to, uid_t(-1), info.st_gid) != 0)
        return QStringLiteral("cannot keep its group (%1)").arg(system_reason(errno));
    // After the owner: a change of owner clears the set-id bits.
    if (::fchmod(to, info.st_mode & 07777) != 0
        && !(not_kept_here(errno) && ::fstat(to, &copy) == 0 && (copy.st_mode & 07777) == (info.st_mode & 07777)))
        return QStringLiteral("cannot keep its mode (%1)").arg(system_reason(errno));
#ifdef __linux__
    std::vector<char> names(65536);
    const ssize_t length = ::flistxattr(from, names.data(), names.size());
    if (length < 0)
        return errno == ENOTSUP ? QString() : QStringLiteral("cannot read its extended attributes (%1)").arg(system_reason(errno));
    for (const char *name = names.data(); name < names.data() + length; name += std::strlen(name) + 1) {
        std::vector<char> value(65536);
        const ssize_t n = ::fgetxattr(from, name, value.data(), value.size());
        if (n < 0)
            return QStringLiteral("cannot read its extended attributes (%1)").arg(system_reason(errno));
        if (::fsetxattr(to, name, value.data(), std::size_t(n), 0) != 0)
            return QStringLiteral("cannot keep its extended attributes (%1)").arg(system_reason(errno));
    }
#endif
    return {};
}

// Free bytes in the folder of `path`; std::nullopt when unknown.
std::optional<std::uint64_t> free_space(const std::string &folder)
{
    struct statvfs space {};
    if (::statvfs(folder.c_str(), &space) != 0)
        return std::nullopt;
    return std::uint64_t(space.f_bavail) * space.f_frsize;
}

QString refusal(const struct stat &info, const std::string &path, const file_identity &scanned)
{
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("it is not a regular file");
    if (info.st_nlink > 1)
        return QStringLiteral("it has other hard links");
    // By its mode, not by access(): root may write anything, and a file
    // its owner marked read-only is one nobody meant to change.
    if ((info.st_mode & S_IWUSR) == 0)
        return QStringLiteral("it is read-only");
    if (!same_identity(identity_of(info), scanned))
        return QStringLiteral("it changed since it was scanned");
    if (!is_valid_utf8(name_of(path)))
        return QStringLiteral("its name is not valid UTF-8");
    return {};
}

// A write killed between keeping the backup (a hard link) and putting
// the new copy in place leaves a backup name as a second name of the
// unchanged file. Such names are no backups of anything: they go, so
// that the file can be written again.
void drop_unfinished_backups(const std::string &path, const struct stat &info)
{
    auto links = info.st_nlink;
    for (int n = 1; n <= 9999 && links > 1; ++n) {
        const std::string candidate = backup_path(path, n);
        struct stat other {};
        if (::lstat(candidate.c_str(), &other) == 0 && same_inode(other, info) && ::unlink(candidate.c_str()) == 0)
            --links;
    }
}

std::string encode_value(const std::optional<QString> &value)
{
    std::string body(1, value ? '\1' : '\0');
    if (value)
        body += value->toUtf8().toStdString();
    return protocol::encode_request(body);
}

// True while `path` names the file `file` (not following a link).
bool names(const std::string &path, const struct stat &file)
{
    struct stat named {};
    return ::lstat(path.c_str(), &named) == 0 && same_inode(named, file);
}

// Removes `name` in `dir`, a temporary copy, unless a live write holds it:
// a write keeps its copy locked until it ends, and the lock goes with the
// process however it ends. Returns false when a live write holds it.
bool remove_unless_held(int dir, const char *name)
{
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP) // a link under our name is nobody's copy
            ::unlinkat(dir, name, 0);
        return true;
    }
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held) {
        // Only the file locked here: another write may have replaced it.
        struct stat locked {}, named {};
        if (::fstat(fd, &locked) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0
            && same_inode(locked, named))
            ::unlinkat(dir, name, 0);
    }
    ::close(fd);
    return !held;
}

// A read lease on the original, held from before the copy until after the
// swap. The system then refuses it while another program of this machine
// has the file open for writing, and tells us (by breaking it) when one
// opens it. The break is signalled with SIGURG, whose default is to be
// ignored: the lease is looked at between steps instead.
class read_lease {
public:
    read_lease() = default;
    read_lease(const read_lease &) = delete;
    read_lease &operator=(const read_lease &) = delete;
    ~read_lease()
    {
#ifdef __linux__
        if (held_)
            ::fcntl(fd_, F_SETLEASE, F_UNLCK);
#endif
    }

    // Takes it on `fd`, open read-only. Returns the refusal, or empty
    // (also where no lease can be had: not the owner, a network file
    // system; the checks by time and size stand alone there).
    QString take(int fd)
    {
#ifdef __linux__
        fd_ = fd;
        if (::fcntl(fd, F_SETSIG, SIGURG) != 0)
            return {};
        if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            held_ = true;
            return {};
        }
        if (errno == EAGAIN)
            return QStringLiteral("another program has it open for writing");
#else
        (void)fd;
#endif
        return {};
    }

    // The reason to stop: another program opened the file for writing.
    QString broken() const
    {
#ifdef __linux__
        if (held_ && ::fcntl(fd_, F_GETLEASE) != F_RDLCK)
            return QStringLiteral("another program opened it for writing");
#endif
        return {};
    }

    // Gives it back, so that a program waiting to write goes on at once.
    void release()
    {
#ifdef __linux__
        if (held_)
            ::fcntl(fd_, F_SETLEASE, F_UNLCK);
#endif
        held_ = false;
    }

private:
    int fd_ = -1;
    bool held_ = false;
};

// One write of one file: the steps in order, each returning the reason
// it cannot go on, or empty. Owns the descriptors, the lease, the lock and
// the copy, and removes the copy unless it was put in place.
class tag_write {
public:
    tag_write(const std::string &path, const tag_values &values, const write_settings &settings,
              const cancel_token *cancel)
        : path_(path), folder_(folder_of(path)), temporary_(temporary_path(path)), values_(values),
          settings_(settings), cancel_(cancel)
    {
    }
    ~tag_write()
    {
        if (copy_created_ && !swapped_ && names(temporary_, created_))
            ::unlink(temporary_.c_str());
    }
    tag_write(const tag_write &) = delete;
    tag_write &operator=(const tag_write &) = delete;

    QString check_values() const;
    QString check_file(const file_identity &scanned);
    QString check_writable();
    QString open_original();
    QString make_locked_copy();
    QString run_writer();
    QString prove_copy();
    QString seal_copy();
    QString swap_in();

    std::string backup() const { return backup_; }
    // The reason as the user reads it: cancelled when cancelled, and the
    // user's file named instead of our hidden copy.
    QString in_user_terms(const QString &reason) const;

private:
    bool cancelled() const { return cancel_ && cancel_->cancelled(); }
    // Why to stop now: cancelled, or another program opened the file.
    QString stop_reason() const
    {
        return cancelled() ? QStringLiteral("cancelled") : lease_.broken();
    }
    child_options options(bool output_is_progress = false) const
    {
        child_options o;
        o.timeout = settings_.timeout;
        o.output_is_progress = output_is_progress;
        o.cancel = cancel_;
        o.stop_reason = [this] { return lease_.broken(); };
        return o;
    }
    // The original as it is now, against what this write started from.
    QString original_unchanged() const;
    QString read_fields(const std::string &file, const QString &which,
                        std::map<std::string, std::string> &fields) const;
    QString keep_backup();
    // A disk that fills up under the writer may show only as a value that
    // does not read back, or a copy the library cannot read: say so.
    QString or_full_disk(const QString &reason) const;

    const std::string path_, folder_, temporary_;
    const tag_values &values_;
    const write_settings &settings_;
    const cancel_token *cancel_;
    std::string container_;
    struct stat info_ {};    // the original when this write began
    struct stat created_ {}; // the copy as created
    bool copy_created_ = false;
    bool swapped_ = false;
    unique_fd original_, copy_, lock_;
    read_lease lease_;
    std::string backup_;
};

QString tag_write::in_user_terms(const QString &reason) const
{
    if (cancelled())
        return QStringLiteral("cancelled");
    QString text = reason;
    text.replace(display_path(temporary_), display_path(path_));
    text.replace(display_path(name_of(temporary_)), display_path(name_of(path_)));
    return text;
}

QString tag_write::check_values() const
{
    const std::pair<const char *, const std::optional<QString> *> written[] = {
        {"title", &values_.title}, {"comment", &values_.comment}};
    for (const auto &[name, value] : written) {
        if (*value && (*value)->toUtf8().size() > max_value_bytes)
            return QStringLiteral("the %1 is over 1 MiB").arg(QLatin1String(name));
    }
    return {};
}

QString tag_write::check_file(const file_identity &scanned)
{
    if (::lstat(path_.c_str(), &info_) != 0)
        return QStringLiteral("cannot read it (%1)").arg(system_reason(errno));
    file_identity expected = scanned;
    if (S_ISREG(info_.st_mode) && info_.st_nlink > 1 && same_identity(identity_of(info_), scanned)) {
        drop_unfinished_backups(path_, info_);
        if (::lstat(path_.c_str(), &info_) != 0)
            return QStringLiteral("cannot read it (%1)").arg(system_reason(errno));
        // Dropping a name changes the file's change time, nothing else.
        expected.ctime_ns = identity_of(info_).ctime_ns;
    }
    if (QString reason = refusal(info_, path_, expected); !reason.isEmpty())
        return reason;
    if (settings_.writer_program.empty() || settings_.reader_program.empty() || settings_.check_program.empty())
        return QStringLiteral("cannot find the programs clipvane-writer, clipvane-check and clipvane-reader");
    const QString lower = display_path(name_of(path_)).toLower();
    container_ = lower.endsWith(QLatin1String(".mkv")) ? "mkv" : "mp4";
    return {};
}

QString tag_write::check_writable()
{
    const child_result r = run_child({settings_.check_program, "--parent", std::to_string(::getpid()),
                                      "--writable", as_operand(path_)},
                                     {}, options());
    if (exited_zero(r))
        return {};
    if (r.status && WIFEXITED(*r.status) && WEXITSTATUS(*r.status) == 1 && !r.err.empty())
        return QString::fromUtf8(r.err.data(), qsizetype(r.err.size())).trimmed();
    return child_failure(QStringLiteral("the media check"), r, options());
}

QString tag_write::open_original()
{
    // A killed write's left-over goes; a live one's stays, and this write
    // waits for another day.
    if (!remove_unless_held(AT_FDCWD, temporary_.c_str()))
        return QStringLiteral("another write of it is in progress");
    if (const std::optional<std::uint64_t> free_bytes = free_space(folder_)) {
        std::uint64_t needed = std::uint64_t(info_.st_size) + (std::uint64_t(1) << 20);
        for (const std::optional<QString> *v : {&values_.title, &values_.comment})
            needed += *v ? std::uint64_t((*v)->toUtf8().size()) * 2 : 0;
        if (*free_bytes < needed)
            return QStringLiteral("not enough free space (%1 bytes needed, %2 free)").arg(needed).arg(*free_bytes);
    }
    original_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!original_)
        return QStringLiteral("cannot open it (%1)").arg(system_reason(errno));
    struct stat opened {};
    if (::fstat(original_.get(), &opened) != 0 || !same_file(opened, info_))
        return QStringLiteral("it changed since it was scanned");
    if (QString refused = lease_.take(original_.get()); !refused.isEmpty())
        return refused;
    return {};
}

QString tag_write::make_locked_copy()
{
    copy_.reset(::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!copy_)
        return errno == EEXIST ? QStringLiteral("another write of it is in progress")
                               : QStringLiteral("cannot make a copy beside it (%1)").arg(system_reason(errno));
    // Held until this write ends: no other write removes the copy, and the
    // copy swapped in is the one written and checked here.
    lock_.reset(::fcntl(copy_.get(), F_DUPFD_CLOEXEC, 0));
    if (!lock_ || ::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(lock_.get(), &created_) != 0)
        return QStringLiteral("cannot lock its copy (%1)").arg(system_reason(errno));
    copy_created_ = true;
    // On the empty copy, before the long copy: a drive that cannot keep
    // the file's owner or attributes says so now.
    if (QString reason = copy_attributes(original_.get(), copy_.get(), info_); !reason.isEmpty())
        return reason;
    const int error = copy_contents(original_.get(), copy_.get(), std::int64_t(info_.st_size),
                                    [this] { return !stop_reason().isEmpty(); });
    if (error == ECANCELED)
        return stop_reason();
    if (error != 0)
        return QStringLiteral("cannot make a copy beside it (%1)").arg(system_reason(error));
    if (const int closed = copy_.reset(); closed != 0)
        return QStringLiteral("cannot make a copy beside it (%1)").arg(system_reason(closed));
    return {};
}

QString tag_write::run_writer()
{
    const child_options o = options();
    const child_result writer = run_child(
        {settings_.writer_program, "--parent", std::to_string(::getpid()), "--container", container_,
         as_operand(temporary_)},
        encode_value(values_.title) + encode_value(values_.comment), o);
    if (exited_zero(writer))
        return {};
    return writer.stopped.isEmpty() ? or_full_disk(child_failure(QStringLiteral("the writer"), writer, o))
                                    : writer.stopped;
}

QString tag_write::or_full_disk(const QString &reason) const
{
    const std::optional<std::uint64_t> free_bytes = free_space(folder_);
    if (free_bytes && *free_bytes < (64u << 10))
        return QStringLiteral("not enough free space (the disk filled up while it was written)");
    return reason;
}

QString tag_write::original_unchanged() const
{
    if (QString broken = lease_.broken(); !broken.isEmpty())
        return broken;
    struct stat now {};
    if (::lstat(path_.c_str(), &now) != 0 || !same_file(now, info_) || now.st_nlink != 1)
        return QStringLiteral("another program changed it while it was being written");
    return {};
}

QString tag_write::read_fields(const std::string &file, const QString &which,
                               std::map<std::string, std::string> &fields) const
{
    const child_options o = options();
    const child_result r = run_child({settings_.reader_program, "--parent", std::to_string(::getpid()),
                                      "--all", as_operand(file)},
                                     {}, o);
    if (!r.stopped.isEmpty())
        return r.stopped;
    if (!r.status)
        return QStringLiteral("the media library did not finish reading %1 within %2 s")
            .arg(which)
            .arg(std::chrono::duration_cast<std::chrono::seconds>(o.timeout).count());
    if (WIFSIGNALED(*r.status))
        return QStringLiteral("the media library stopped on %1 (signal %2)").arg(which).arg(WTERMSIG(*r.status));
    if (WEXITSTATUS(*r.status) == protocol::out_of_memory_status)
        return QStringLiteral("the media library used more than 1 GiB of memory on %1").arg(which);
    std::optional<std::map<std::string, std::string>> parsed;
    if (WEXITSTATUS(*r.status) == 0)
        parsed = parse_all_fields(r.out);
    if (!parsed)
        return QStringLiteral("the media library cannot read %1").arg(which);
    fields = std::move(*parsed);
    return {};
}

QString tag_write::prove_copy()
{
    std::map<std::string, std::string> before, after;
    if (QString reason = read_fields(path_, QStringLiteral("it"), before); !reason.isEmpty())
        return reason;
    if (QString reason = read_fields(temporary_, QStringLiteral("the written copy"), after); !reason.isEmpty())
        return or_full_disk(reason);
    // A difference is the writer's only when nobody else changed the file.
    if (QString wrong = verify(before, after, values_); !wrong.isEmpty()) {
        const QString changed = original_unchanged();
        return changed.isEmpty() ? or_full_disk(wrong) : changed;
    }
    const child_options o = options(true);
    const child_result check = run_child({settings_.check_program, "--parent", std::to_string(::getpid()),
                                          "--compare", as_operand(path_), as_operand(temporary_)},
                                         {}, o);
    if (exited_zero(check))
        return {};
    const QString changed = original_unchanged();
    if (!changed.isEmpty() && check.stopped.isEmpty())
        return changed;
    if (check.status && WIFEXITED(*check.status) && WEXITSTATUS(*check.status) == 1 && !check.err.empty())
        return QString::fromUtf8(check.err.data(), qsizetype(check.err.size())).trimmed();
    return child_failure(QStringLiteral("the media check"), check, o);
}

QString tag_write::seal_copy()
{
    copy_.reset(::open(temporary_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!copy_)
        return QStringLiteral("cannot reopen the written copy (%1)").arg(system_reason(errno));
    struct stat reopened {};
    if (::fstat(copy_.get(), &reopened) != 0 || !same_inode(reopened, created_))
        return QStringLiteral("its copy was replaced while it was being written");
    // Writing may clear the set-id bits.
    if ((reopened.st_mode & 07777) != (info_.st_mode & 07777) && ::fchmod(copy_.get(), info_.st_mode & 07777) != 0
        && !not_kept_here(errno))
        return QStringLiteral("cannot keep its mode (%1)").arg(system_reason(errno));
    if (::fsync(copy_.get()) != 0)
        return QStringLiteral("cannot flush the written copy to disk (%1)").arg(system_reason(errno));
    return {};
}

QString tag_write::keep_backup()
{
    // A hard link: the backup is the original itself, byte for byte, and
    // costs no space beyond the new file.
    for (int n = 1;; ++n) {
        const std::string candidate = backup_path(path_, n);
        if (::link(path_.c_str(), candidate.c_str()) == 0) {
            backup_ = candidate;
            return {};
        }
        if (errno == EEXIST && n < 9999)
            continue;
        if (!not_kept_here(errno) && errno != EMLINK)
            return QStringLiteral("cannot keep a backup (%1)").arg(system_reason(errno));
        break;
    }
    // A drive without hard links (exFAT, FAT, some shares): a copy.
    if (const std::optional<std::uint64_t> free_bytes = free_space(folder_)) {
        const std::uint64_t needed = std::uint64_t(info_.st_size) + (std::uint64_t(1) << 20);
        if (*free_bytes < needed)
            return QStringLiteral("not enough free space for a backup (%1 bytes needed, %2 free)")
                .arg(needed)
                .arg(*free_bytes);
    }
    for (int n = 1;; ++n) {
        const std::string candidate = backup_path(path_, n);
        unique_fd backup(::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!backup) {
            if (errno == EEXIST && n < 9999)
                continue;
            return QStringLiteral("cannot keep a backup (%1)").arg(system_reason(errno));
        }
        backup_ = candidate;
        QString reason = copy_attributes(original_.get(), backup.get(), info_);
        if (reason.isEmpty()) {
            const int error = copy_contents(original_.get(), backup.get(), std::int64_t(info_.st_size),
                                            [this] { return !stop_reason().isEmpty(); });
            if (error == ECANCELED)
                reason = stop_reason();
            else if (error != 0 || ::fsync(backup.get()) != 0)
                reason = QStringLiteral("cannot keep a backup (%1)").arg(system_reason(error ? error : errno));
        }
        if (!reason.isEmpty()) {
            ::unlink(candidate.c_str());
            backup_.clear();
        }
        return reason;
    }
}

QString tag_write::swap_in()
{
    // The last look before the swap: nobody may have changed the original
    // while the copy was being written.
    if (QString changed = original_unchanged(); !changed.isEmpty())
        return changed;
    if (!names(temporary_, created_))
        return QStringLiteral("its copy was replaced while it was being written");
    if (cancelled())
        return QStringLiteral("cancelled");
    if (settings_.keep_backup) {
        if (QString reason = keep_backup(); !reason.isEmpty())
            return reason;
        // The link changed the original's change time: only the lease
        // can tell now.
        if (QString broken = lease_.broken(); !broken.isEmpty()) {
            ::unlink(backup_.c_str());
            backup_.clear();
            return broken;
        }
    }
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        if (!backup_.empty())
            ::unlink(backup_.c_str());
        backup_.clear();
        return QStringLiteral("cannot put the written copy in place (%1)").arg(system_reason(error));
    }
    swapped_ = true;
    lease_.release();
    if (unique_fd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.get());
    return {};
}

} // namespace

QString library_form(const QString &value)
{
    QString text = value;
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" / "));
    text.replace(QLatin1Char('\n'), QStringLiteral(" / "));
    text.replace(QLatin1Char('\r'), QStringLiteral(" / "));
    return text;
}

std::optional<file_identity> identify(const std::string &path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return identity_of(info);
}

std::map<std::string, file_identity> identify_folder(const std::string &folder)
{
    std::map<std::string, file_identity> identities;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return identities;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat info {};
        if (is_video_name(display_path(name)) && ::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            identities.emplace(name, identity_of(info));
    }
    ::closedir(dir);
    return identities;
}

bool shown_name_is_ambiguous(const std::map<std::string, file_identity> &identities, const QString &shown)
{
    if (!shown.contains(QChar::ReplacementCharacter))
        return false;
    int alike = 0;
    for (const auto &entry : identities)
        alike += display_path(entry.first) == shown;
    return alike > 1;
}

QString ambiguous_name_reason()
{
    return QStringLiteral("its name looks the same as another file's that is not valid UTF-8");
}

std::string temporary_path(const std::string &path)
{
    return beside(path, fitted_name(".", name_of(path), temporary_suffix));
}

std::string backup_path(const std::string &path, int n)
{
    return beside(path, fitted_name({}, name_of(path), backup_suffix_for(n)));
}

void remove_leftovers(const std::string &folder)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const std::string suffix = temporary_suffix;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > suffix.size() + 1 && name[0] == '.'
            && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            remove_unless_held(::dirfd(dir), name.c_str());
    }
    ::closedir(dir);
}

write_result write_tags(const std::string &path, const tag_values &values,
                        const file_identity &scanned, const write_settings &settings,
                        const cancel_token *cancel)
{
    write_result result;
    tag_write write(path, values, settings, cancel);
    const std::function<QString()> steps[] = {
        [&] { return write.check_values(); },
        [&] { return write.check_file(scanned); },
        [&] { return write.check_writable(); },
        [&] { return write.open_original(); },
        [&] { return write.make_locked_copy(); },
        [&] { return write.run_writer(); },
        [&] { return write.prove_copy(); },
        [&] { return write.seal_copy(); },
        [&] { return write.swap_in(); },
    };
    try {
        for (const std::function<QString()> &step : steps) {
            if (cancel && cancel->cancelled()) {
                result.reason = QStringLiteral("cancelled");
                return result;
            }
            if (const QString reason = step(); !reason.isEmpty()) {
                result.reason = write.in_user_terms(reason);
                return result;
            }
        }
    } catch (const std::exception &failure) {
        result.reason = write.in_user_terms(QString::fromUtf8(failure.what()));
        return result;
    }
    result.written = true;
    result.backup_path = write.backup();
    return result;
}

} // namespace clipvane
