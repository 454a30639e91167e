/*
 * Replaces the title and comment stored in a video file without editing that file in place.
 * write_tags checks the file against the identity taken at scan time, copies it to a hidden,
 * locked name in the same folder and lets a writer child change the copy. It then has a reader
 * child list the fields of both files and goes on only if verify finds the requested values and no
 * unexpected difference. After that the copy gets the original's attributes, is flushed to disk
 * and is renamed over the original, which may survive as a hard-linked backup. Children exchange
 * data with this process through files in a temporary work folder, and an early return cleans up
 * through destructors, so the order in which those guards are declared matters.
 */
#include "media/write_back.h"

#include "media/media_scan.h"
#include "media/reader_protocol.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

// POSIX leaves this declaration to the program. run_child passes it on so that a child inherits
// this process's environment.
extern char **environ;

namespace clipvane {

namespace {

using clock = std::chrono::steady_clock;

// temporary_path appends this and remove_leftovers searches for it, so both must use the same text
// or left-over copies stay behind.
const char temporary_suffix[] = ".clipvane-tmp";

// "a/clip.mp4" gives "a", "clip.mp4" gives "." and "/clip.mp4" gives "/", where cutting at the
// slash would leave an empty string.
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

// Joins seconds and nanoseconds into one number, so 2 s and 5 ns become 2000000005. The seconds
// are widened to 64 bits before the multiplication so that it does not overflow a narrower type.
std::int64_t mtime_ns(const struct stat &info)
{
#ifdef __APPLE__
    return std::int64_t(info.st_mtimespec.tv_sec) * 1000000000 + info.st_mtimespec.tv_nsec;
#else
    return std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
#endif
}

// Decodes and encodes again: a malformed byte turns into the replacement character, which encodes
// to different bytes, so the comparison fails.
bool valid_utf8(const std::string &bytes)
{
    return QString::fromUtf8(QByteArray::fromStdString(bytes)).toUtf8().toStdString() == bytes;
}

// A private folder for a child's helper files, removed with everything in
// it when this goes out of scope.
struct work_folder {
    // Empty when the folder could not be made; the user of the object has to test this before
    // building file names from it.
    std::string path;
    work_folder()
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
        // then holds the real name.
        std::string pattern = QFile::encodeName(QDir::tempPath()).toStdString() + "/clipvane-XXXXXX";
        if (::mkdtemp(pattern.data()))
            path = pattern;
    }
    ~work_folder()
    {
        // An empty path must not reach QDir, which takes it as the current directory and would
        // delete that recursively.
        if (!path.empty())
            QDir(QFile::decodeName(QByteArray::fromStdString(path))).removeRecursively();
    }
};

// A path handed to a child program: one that starts with "-" (a folder
// given as "-clips") would be taken for an option.
std::string as_operand(const std::string &path)
{
    // "-clips/a.mp4" becomes "./-clips/a.mp4", which names the same file. An empty path passes
    // unchanged, since index 0 then reads the terminating null.
    return path[0] == '-' ? "./" + path : path;
}

// `status` is the raw value from waitpid, so it has to be taken apart with WIFEXITED and its
// relatives before it means anything.
struct child_result {
    std::optional<int> status; // absent when it was killed: over its time or cancelled
    bool cancelled = false;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives the same empty string as an empty file.
std::string slurp(const std::string &path)
{
    QFile file(QFile::decodeName(QByteArray::fromStdString(path)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

// Runs a program with `input` on its standard input and its output kept
// in `work`; kills it when over `timeout` or when `cancel` is cancelled.
child_result run_child(const std::vector<std::string> &arguments, const std::string &input,
                       const std::string &work, std::chrono::milliseconds timeout,
                       const scan_cancel *cancel)
{
    // Files rather than pipes mean that a child with much output cannot block on a full pipe while
    // this process merely polls. The names are fixed, so runs that share a work folder must follow
    // one another, and each run truncates the output of the one before.
    const std::string in = work + "/child.in", out = work + "/child.out", err = work + "/child.err";
    {
        QFile file(QFile::decodeName(QByteArray::fromStdString(in)));
        // Qt buffers writes, so the flush is what shows whether the whole input reached the file
        // before the child opens it.
        if (!file.open(QIODevice::WriteOnly)
            || file.write(input.data(), qint64(input.size())) != qint64(input.size()) || !file.flush())
            throw std::runtime_error("cannot pass the values on: " + file.errorString().toStdString());
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv needs writable character pointers. They point into this copy, which therefore has to
    // stay alive and unchanged until the spawn returns.
    std::vector<std::string> copy = arguments;
    std::vector<char *> argv;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, and it does not search PATH,
    // so the first argument must be a usable path.
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error(QStringLiteral("cannot start %1: %2")
                                     .arg(display_path(arguments[0]), system_reason(error))
                                     .toStdString());
    child_result result;
    // A steady clock keeps the limit right when the system time is set during the run.
    const auto give_up = clock::now() + timeout;
    for (;;) {
        int status = 0;
        // With WNOHANG the result is 0 while the child still runs. Asking before the time and
        // cancel tests lets a child that has already ended count as finished, even past the limit.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            result.status = status;
            break;
        }
        if (r < 0 && errno != EINTR)
            throw std::runtime_error("cannot wait for a child: " + system_reason(errno).toStdString());
        result.cancelled = cancel && cancel->cancelled();
        if (result.cancelled || clock::now() >= give_up) {
            ::kill(pid, SIGKILL);
            // The killed child still has to be collected or it would remain a zombie. Its status
            // is dropped on purpose: an absent status is how callers recognise a kill.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
}

// The order of the tests matters. A cancelled run has no status either, so it is told apart first,
// and the status may be dereferenced only after the test for its absence.
QString child_failure(const QString &who, const child_result &r, std::chrono::milliseconds timeout)
{
    if (r.cancelled)
        return QStringLiteral("cancelled");
    if (!r.status)
        return QStringLiteral("%1 did not finish within %2 s").arg(who).arg(timeout.count() / 1000);
    if (WIFSIGNALED(*r.status))
        return QStringLiteral("%1 stopped (signal %2)").arg(who).arg(WTERMSIG(*r.status));
    QString message = QString::fromUtf8(r.err.data(), qsizetype(r.err.size())).trimmed();
    if (message.isEmpty())
        message = QStringLiteral("exit status %1").arg(WEXITSTATUS(*r.status));
    // Passing both arguments in one call fills the placeholders in a single pass, so a "%1" inside
    // the child's message is left as it is.
    return QStringLiteral("%1 failed: %2").arg(who, message);
}

// Every field of every stream of one file, as "<kind>#<n>/<name>" ->
// value, read through the reader; std::nullopt when it cannot be read.
std::optional<std::map<std::string, std::string>> read_all_fields(const std::string &path,
                                                                  const write_settings &settings,
                                                                  const std::string &work,
                                                                  const scan_cancel *cancel)
{
    const child_result r = run_child({settings.reader_program, "--parent", std::to_string(::getpid()),
                                      "--all", path},
                                     {}, work, settings.timeout, cancel);
    // A child that was killed, crashed or reported an error may have left partial output, so its
    // fields are not used at all.
    if (!r.status || !WIFEXITED(*r.status) || WEXITSTATUS(*r.status) != 0)
        return std::nullopt;
    std::map<std::string, std::string> fields;
    std::string buffer = r.out;
    while (std::optional<std::string> body = protocol::take_frame(buffer)) {
        // The first null byte ends the key. Later ones belong to the value, and a frame without
        // any makes the whole reading fail.
        const std::size_t nul = body->find('\0');
        if (nul == std::string::npos)
            return std::nullopt;
        fields[body->substr(0, nul)] = body->substr(nul + 1);
    }
    // Bytes that do not form a whole frame mean the list is incomplete. Comparing it could blame
    // the write for fields that were merely cut off.
    if (!buffer.empty())
        return std::nullopt;
    return fields;
}

// Fields a tag write changes by nature: sizes, bit rates, dates, where
// the data lies, the file's own properties, and the values written.
bool changes_with_tags(const std::string &key)
{
    // "General#0/Duration/String" gives the name "Duration/String" and the base "Duration", so
    // variants of a field are judged like the field itself. A key without a slash is used whole,
    // because npos + 1 wraps to 0.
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
    // Searching position 0 only makes rfind a prefix test: "FileSize" matches by its start, while
    // "OverallBitRate" and "Encoded_Date" match by a part within the name.
    return base.rfind("File", 0) == 0 || base.find("Size") != std::string::npos
        || base.find("BitRate") != std::string::npos || base.find("Date") != std::string::npos;
}

// A missing field gives a null string, which Qt compares as equal to an empty one. So verify
// accepts an empty value whether the reader lists the field as empty or leaves it out.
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
        // A value that was not given must read back as it was before the write, so leaving out the
        // comment also checks that the comment survived.
        const QString expected = *value ? library_form(**value) : field_text(before, key);
        const QString got = field_text(after, key);
        if (got != expected)
            return QStringLiteral("the written %1 reads back as \"%2\"")
                .arg(QString::fromLatin1(name).toLower(),
                     got.size() > 80 ? got.left(80) + QStringLiteral("…") : got);
    }
    // The union of both key sets catches fields that vanished as well as fields that appeared.
    // insert keeps the old value on a shared key, which does no harm because the loop uses just
    // the keys.
    std::map<std::string, std::string> all = before;
    all.insert(after.begin(), after.end());
    for (const auto &[key, unused] : all) {
        if (changes_with_tags(key))
            continue;
        const auto old_value = before.find(key), new_value = after.find(key);
        // The two end() tests come first because the iterators may be dereferenced only when both
        // lists have the key.
        if (old_value == before.end() || new_value == after.end() || old_value->second != new_value->second)
            return QStringLiteral("writing changed another field (%1)").arg(QString::fromStdString(key));
    }
    return {};
}

// Copies all of `from` into `to`: shared extents where the file system
// can (a reflink costs no space), else copy_file_range, else plain reads
// and writes. Returns 0 or an errno value.
int copy_contents(int from, int to, std::int64_t size)
{
#ifdef __linux__
    // The request goes to the destination with the source as its argument. When it succeeds the
    // whole file is cloned and nothing is left to copy.
    if (::ioctl(to, FICLONE, from) == 0)
        return 0;
    std::int64_t copied = 0;
    while (copied < size) {
        // Null offsets make the kernel use and advance both file positions, so a short copy is
        // continued where it stopped.
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t(size - copied), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A full disk, an exceeded quota or an I/O error would hit the plain copy too, so it is
        // reported at once. Other errors, and a 0 before `size` is reached, lead to the plain
        // copy.
        if (n <= 0) {
            if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EIO))
                return errno;
            break; // not supported here: fall back to a plain copy
        }
        copied += n;
    }
    if (copied == size)
        return 0;
    // The attempt above may have moved both positions and written some bytes, so the plain copy
    // has to start again from an empty destination.
    if (::lseek(from, 0, SEEK_SET) < 0 || ::lseek(to, 0, SEEK_SET) < 0 || ::ftruncate(to, 0) != 0)
        return errno;
#endif
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        // If write_all fails with errno at 0, EIO stands in, because returning 0 would report a
        // broken copy as success.
        if (!protocol::write_all(to, std::string_view(buffer.data(), std::size_t(n))))
            return errno ? errno : EIO;
    }
}

// Gives the copy the original's owner, group, mode and extended attributes.
// Returns 0 or an errno value.
int copy_attributes(int from, int to, const struct stat &info)
{
    // A file that cannot keep its owner and group is not written at all.
    if (::fchown(to, info.st_uid, info.st_gid) != 0)
        return errno;
    // The mode comes after the owner because a change of owner can clear the set-user-ID and
    // set-group-ID bits. The mask drops the file type bits.
    if (::fchmod(to, info.st_mode & 07777) != 0)
        return errno;
#ifdef __linux__
    // 65536 bytes is Linux's limit both for the list of names and for a single value, so neither
    // needs a first call to ask for the size.
    std::vector<char> names(65536);
    const ssize_t length = ::flistxattr(from, names.data(), names.size());
    // A file system without extended attributes has nothing to copy, which counts as success.
    if (length < 0)
        return errno == ENOTSUP ? 0 : errno;
    // The list is a run of null-terminated names, so each step skips one name and its terminator.
    for (const char *name = names.data(); name < names.data() + length; name += std::strlen(name) + 1) {
        std::vector<char> value(65536);
        const ssize_t n = ::fgetxattr(from, name, value.data(), value.size());
        if (n < 0)
            return errno;
        if (::fsetxattr(to, name, value.data(), std::size_t(n), 0) != 0)
            return errno;
    }
#endif
    return 0;
}

// Device and inode tell whether it is the same file, size and modification time whether it was
// changed since. Contents are not compared.
bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && mtime_ns(a) == mtime_ns(b);
}

// `info` has to come from lstat, or a symbolic link would be judged by its target. Other hard
// links are refused because the final rename replaces one name, and the others would keep the old
// contents.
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
    if (info.st_size != scanned.size || mtime_ns(info) != scanned.mtime_ns)
        return QStringLiteral("it changed since it was scanned");
    if (!valid_utf8(name_of(path)))
        return QStringLiteral("its name is not valid UTF-8");
    return {};
}

// A write killed between keeping the backup (a hard link) and putting
// the new copy in place leaves "<name>.clipvane-orig" as a second name of
// the unchanged file. Such names are no backups of anything: they go, so
// that the file can be written again.
void drop_unfinished_backups(const std::string &path, const struct stat &info)
{
    const std::string stem = path + ".clipvane-orig";
    // Counts down the names still left, so with two links the search ends after the first removal
    // instead of trying all 9999 candidates.
    auto links = info.st_nlink;
    for (int n = 1; n <= 9999 && links > 1; ++n) {
        const std::string candidate = n == 1 ? stem : stem + '-' + std::to_string(n);
        struct stat other {};
        // Only a name for this very inode is removed. The backup of a completed write holds the
        // earlier file, which has another inode, and so it stays.
        if (::lstat(candidate.c_str(), &other) == 0 && other.st_dev == info.st_dev
            && other.st_ino == info.st_ino && ::unlink(candidate.c_str()) == 0)
            --links;
    }
}

// The leading byte tells an absent value (0) from a given one (1), so an empty title, a body of
// the single byte 1, differs from no title at all.
std::string encode_value(const std::optional<QString> &value)
{
    std::string body(1, value ? '\1' : '\0');
    if (value)
        body += value->toUtf8().toStdString();
    return protocol::encode_request(body);
}

} // namespace

std::string find_writer_program()
{
    return find_helper_program(QStringLiteral("clipvane-writer"));
}

QString library_form(const QString &value)
{
    QString text = value;
    // The pair has to go first: "a\r\nb" becomes "a / b", whereas replacing the single characters
    // first would put in two separators.
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" / "));
    text.replace(QLatin1Char('\n'), QStringLiteral(" / "));
    text.replace(QLatin1Char('\r'), QStringLiteral(" / "));
    return text;
}

// lstat describes a link itself rather than its target, in line with the checks in write_tags,
// which compares size and time with these values.
std::optional<file_identity> identify(const std::string &path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return file_identity{std::int64_t(info.st_size), mtime_ns(info)};
}

// The keys are the raw bytes of the names, not the text shown for them, so names that look alike
// stay apart. A folder that cannot be opened gives an empty map, the same as one without videos.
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
            identities.emplace(name, file_identity{std::int64_t(info.st_size), mtime_ns(info)});
    }
    ::closedir(dir);
    return identities;
}

// Text without a replacement character is taken as unambiguous straight away. Otherwise the names
// shown as this text are counted: two make it ambiguous, one does not.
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

namespace {

// Leaves out size and time, unlike same_file, because the temporary copy is meant to change while
// it is being written.
bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from hanging
    // on a FIFO of this name.
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP) // a link under our name is nobody's copy
            ::unlinkat(dir, name, 0);
        return true;
    }
    // The attempt does not wait. EWOULDBLOCK is the one error that shows another holder.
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

} // namespace

// The copy lies beside the original because rename cannot cross file systems. "/v/clip.mp4" gives
// "/v/.clip.mp4.clipvane-tmp", and the root folder is left out so that the result does not start
// with two slashes. The same path gives the same name each time, which is how two writes of one
// file notice each other.
std::string temporary_path(const std::string &path)
{
    const std::string folder = folder_of(path);
    return (folder == "/" ? "" : folder) + "/." + name_of(path) + temporary_suffix;
}

void remove_leftovers(const std::string &folder)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const std::string suffix = temporary_suffix;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The suffix has 13 characters, so a match needs at least 15: the leading dot, one
        // character of a file name and the suffix.
        if (name.size() > suffix.size() + 1 && name[0] == '.'
            && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            remove_unless_held(::dirfd(dir), name.c_str());
    }
    ::closedir(dir);
}

// `written` becomes true only after the rename. Any earlier return carries a reason, and the
// guards declared along the way close the descriptors and remove the copy.
write_result write_tags(const std::string &path, const tag_values &values,
                        const file_identity &scanned, const write_settings &settings,
                        const scan_cancel *cancel)
{
    write_result result;
    const auto refuse = [&](const QString &reason) {
        // Cancelling kills a running child, which would otherwise show up as a failure of that
        // child. Asking here reports it as "cancelled" whichever step noticed it, and lets callers
        // pass an empty reason.
        result.reason = cancel && cancel->cancelled() ? QStringLiteral("cancelled") : reason;
        return result;
    };
    if (cancel && cancel->cancelled())
        return refuse({});
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return refuse(QStringLiteral("cannot read it (%1)").arg(system_reason(errno)));
    if (S_ISREG(info.st_mode) && info.st_nlink > 1) {
        drop_unfinished_backups(path, info);
        // Removing stale names lowers the link count, so the information is read again before
        // refusal looks at it.
        if (::lstat(path.c_str(), &info) != 0)
            return refuse(QStringLiteral("cannot read it (%1)").arg(system_reason(errno)));
    }
    if (QString reason = refusal(info, path, scanned); !reason.isEmpty())
        return refuse(reason);
    if (settings.writer_program.empty() || settings.reader_program.empty())
        return refuse(QStringLiteral("cannot find the programs clipvane-writer and clipvane-reader"));
    const QString lower = display_path(name_of(path)).toLower();
    const std::string container = lower.endsWith(QLatin1String(".mkv")) ? "mkv" : "mp4";

    const std::string temporary = temporary_path(path);
    // A killed write's left-over goes; a live one's stays, and this write
    // waits for another day.
    if (!remove_unless_held(AT_FDCWD, temporary.c_str()))
        return refuse(QStringLiteral("another write of it is in progress"));

    const std::string folder = folder_of(path);
    struct statvfs space {};
    if (::statvfs(folder.c_str(), &space) == 0) {
        const std::uint64_t free_bytes = std::uint64_t(space.f_bavail) * space.f_frsize;
        // Reckons with a full copy, 1 MiB to spare and twice the UTF-8 size of each value. A file
        // of 500000000 bytes with a 10-byte title and no comment needs 500000000 + 1048576 + 20 =
        // 501048596 bytes.
        std::uint64_t needed = std::uint64_t(info.st_size) + (std::uint64_t(1) << 20);
        for (const std::optional<QString> *v : {&values.title, &values.comment})
            needed += *v ? std::uint64_t((*v)->toUtf8().size()) * 2 : 0;
        if (free_bytes < needed)
            return refuse(QStringLiteral("not enough free space (%1 bytes needed, %2 free)")
                              .arg(needed)
                              .arg(free_bytes));
    }

    // Stays open to the end, so that contents and attributes come from one file even if the path
    // is given to another meanwhile.
    int original = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (original < 0)
        return refuse(QStringLiteral("cannot open it (%1)").arg(system_reason(errno)));
    // Holds a reference to the variable, not a copy of its value, so setting the descriptor to -1
    // disarms it and a later reopening is covered again.
    struct closer {
        int &fd;
        ~closer()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } close_original{original};
    struct stat opened {};
    // The path may have been replaced between lstat and open, so the opened file itself is
    // compared with the one that passed the checks.
    if (::fstat(original, &opened) != 0 || !same_file(opened, info))
        return refuse(QStringLiteral("it changed since it was scanned"));

    // O_EXCL lets just one of two simultaneous writes create the copy. Mode 0600 keeps the
    // contents private until copy_attributes sets the original's mode.
    int copy = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (copy < 0)
        return refuse(errno == EEXIST ? QStringLiteral("another write of it is in progress")
                                      : QStringLiteral("cannot make a copy beside it (%1)").arg(system_reason(errno)));
    closer close_copy{copy};
    // Held until this write ends: no other write removes the copy, and the
    // copy swapped in is the one written and checked here.
    int lock = ::dup(copy);
    closer close_lock{lock};
    struct stat created {};
    // dup shares the open file description to which the lock belongs, so closing `copy` before the
    // children run does not release it. `created` records which inode this write owns.
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0 || ::fstat(lock, &created) != 0)
        return refuse(QStringLiteral("cannot lock its copy (%1)").arg(system_reason(errno)));
    // Declared after the lock's guard and therefore destroyed before it, so the copy is removed
    // while still locked. The names test spares a file that someone else has put under this name.
    struct remover {
        const std::string &path;
        const struct stat &created;
        bool keep = false;
        ~remover()
        {
            if (!keep && names(path, created))
                ::unlink(path.c_str());
        }
    } remove_copy{temporary, created};

    if (const int error = copy_contents(original, copy, std::int64_t(info.st_size)); error != 0)
        return refuse(QStringLiteral("cannot make a copy beside it (%1)").arg(system_reason(error)));
    // Some file systems report a failed write only on close. The descriptor is set to -1 in either
    // case, so the guard does not close a number that may have been reused.
    if (::close(copy) != 0) {
        copy = -1;
        return refuse(QStringLiteral("cannot make a copy beside it (%1)").arg(system_reason(errno)));
    }
    copy = -1;

    try {
        // Lives inside the try block, so the helper files are gone before the swap. A failure
        // thrown by run_child is turned into a reason below.
        work_folder work;
        if (work.path.empty())
            return refuse(QStringLiteral("cannot make a temporary folder (%1)").arg(system_reason(errno)));
        // The values travel on standard input, title before comment, each in its own frame, rather
        // than as arguments.
        const child_result writer = run_child(
            {settings.writer_program, "--container", container, "--work-dir", work.path, as_operand(temporary)},
            encode_value(values.title) + encode_value(values.comment), work.path, settings.timeout, cancel);
        // A disk that fills up under the writer may show only as a value
        // that does not read back: say so.
        const auto or_full_disk = [&folder](const QString &reason) {
            struct statvfs now {};
            // 64u << 10 is 65536 bytes; with less than that left, the full disk is given as the
            // reason in place of the symptom.
            if (::statvfs(folder.c_str(), &now) == 0 && std::uint64_t(now.f_bavail) * now.f_frsize < (64u << 10))
                return QStringLiteral("not enough free space (the disk filled up while it was written)");
            return reason;
        };
        if (!writer.status || !WIFEXITED(*writer.status) || WEXITSTATUS(*writer.status) != 0)
            return refuse(or_full_disk(child_failure(QStringLiteral("the writer"), writer, settings.timeout)));

        const auto before = read_all_fields(as_operand(path), settings, work.path, cancel);
        if (!before)
            return refuse(QStringLiteral("the media library cannot read it"));
        const auto after = read_all_fields(as_operand(temporary), settings, work.path, cancel);
        if (!after)
            return refuse(or_full_disk(QStringLiteral("the media library cannot read the written copy")));
        if (const QString wrong = verify(*before, *after, values); !wrong.isEmpty())
            return refuse(or_full_disk(wrong));
    } catch (const std::exception &failure) {
        return refuse(QString::fromUtf8(failure.what()));
    }

    copy = ::open(temporary.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (copy < 0)
        return refuse(QStringLiteral("cannot reopen the written copy (%1)").arg(system_reason(errno)));
    struct stat reopened {};
    // The lock and `created` belong to the inode made above. If the name now leads to another one,
    // the checked copy can no longer be vouched for.
    if (::fstat(copy, &reopened) != 0 || !same_inode(reopened, created))
        return refuse(QStringLiteral("its copy was replaced while it was being written"));
    if (const int error = copy_attributes(original, copy, info); error != 0)
        return refuse(QStringLiteral("cannot give the copy the original's owner and mode (%1)")
                          .arg(system_reason(error)));
    // The data has to be on disk before the rename, or a crash could leave the original's name on
    // an incomplete file.
    if (::fsync(copy) != 0)
        return refuse(QStringLiteral("cannot flush the written copy to disk (%1)").arg(system_reason(errno)));

    // The last look before the swap: nobody may have changed the original
    // while the copy was being written.
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || !same_file(now, info) || now.st_nlink != 1)
        return refuse(QStringLiteral("it changed since it was scanned"));
    if (!names(temporary, created))
        return refuse(QStringLiteral("its copy was replaced while it was being written"));
    // The last point at which a cancel is honoured; from here on the backup and the swap run
    // through.
    if (cancel && cancel->cancelled())
        return refuse({});

    if (settings.keep_backup) {
        // A hard link: the backup is the original itself, byte for byte,
        // and costs no space beyond the new file.
        const std::string stem = path + ".clipvane-orig";
        // link fails with EEXIST instead of overwriting, so earlier backups are kept and the next
        // number is tried. The limit of 9999 matches the search in drop_unfinished_backups.
        for (int n = 1;; ++n) {
            const std::string candidate = n == 1 ? stem : stem + '-' + std::to_string(n);
            if (::link(path.c_str(), candidate.c_str()) == 0) {
                result.backup_path = candidate;
                break;
            }
            if (errno != EEXIST || n >= 9999)
                return refuse(QStringLiteral("cannot keep a backup (%1)").arg(system_reason(errno)));
        }
    }
    // rename replaces the name in one step, so another program opening the path finds either the
    // old file or the new one, not a gap.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved first because the unlink below may change errno. The backup goes too, since it
        // would be a second hard link to the unchanged original and make the next write find two
        // links.
        const int error = errno;
        if (!result.backup_path.empty())
            ::unlink(result.backup_path.c_str());
        result.backup_path.clear();
        return refuse(QStringLiteral("cannot put the written copy in place (%1)").arg(system_reason(error)));
    }
    remove_copy.keep = true;
    // Flushing the folder makes the rename itself last through a crash. The swap has already
    // happened, so a folder that cannot be opened does not turn the result into a failure.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    result.written = true;
    return result;
}

} // namespace clipvane
