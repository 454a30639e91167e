#include "report/report_file.h"

#include "base/file_system.h"
#include "base/system_text.h"
#include "base/unique_fd.h"

#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace clipvane {

namespace {

// "<stem>-9999<ext>" is the last name tried; beyond that something is
// wrong with the folder, and saying so beats looping on.
constexpr int last_candidate = 9999;

// A failure on its way up to the one place that words the message.
struct write_failure {
    std::string reason;
};

[[noreturn]] void fail(int error)
{
    throw write_failure{system_reason(error).toStdString()};
}

// Some file systems (NFS) report a failed write only when the file is
// closed. After EINTR the descriptor is gone all the same, and the data
// was already synced.
void close_checked(unique_fd &file)
{
    if (const int error = file.reset(); error != 0 && error != EINTR)
        fail(error);
}

// The report's folder and the names it may take.
struct report_name {
    std::string folder; // up to and including the last "/"; empty for none
    std::string stem;
    std::string extension;
    std::size_t cuttable = 0; // the stem's first bytes that may be cut

    std::string file(int number) const
    {
        return number == 1 ? stem + extension : stem + '-' + std::to_string(number) + extension;
    }
};

report_name split(const std::string &path, std::size_t cuttable)
{
    const std::size_t slash = path.rfind('/');
    report_name name;
    name.folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string file = path.substr(name.folder.size());
    if (file.empty())
        fail(EISDIR);
    const std::size_t dot = file.rfind('.');
    const bool has_extension = dot != std::string::npos && dot > 0;
    name.stem = has_extension ? file.substr(0, dot) : file;
    name.extension = has_extension ? file.substr(dot) : std::string();
    name.cuttable = std::min(cuttable, name.stem.size());
    return name;
}

// After the file system found a name too long: the stem's cuttable part
// cut to three quarters; false when none is left.
bool shorten(report_name &name)
{
    if (name.cuttable == 0)
        return false;
    const std::string kept = cut_at_character(name.stem.substr(0, name.cuttable), name.cuttable * 3 / 4);
    name.stem = kept + name.stem.substr(name.cuttable);
    name.cuttable = kept.size();
    return true;
}

[[noreturn]] void fail_all_taken(const report_name &name)
{
    throw write_failure{"every name from " + name.file(1) + " to " + name.file(last_candidate)
                        + " is taken"};
}

void write_all(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    std::size_t left = std::size_t(bytes.size());
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        // A regular file takes at least one byte or says why not; treat
        // anything else as the disk being full rather than loop forever.
        if (written == 0)
            fail(ENOSPC);
        data += written;
        left -= std::size_t(written);
    }
}

void sync(int fd)
{
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            fail(errno);
    }
}

void write_and_sync(int fd, const QByteArray &bytes)
{
    write_all(fd, bytes);
    sync(fd);
}

// A file system that cannot sync a folder (EINVAL) keeps the report as
// safe as it can; any other failure leaves its durability unknown.
void sync_folder(int folder)
{
    while (::fsync(folder) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP)
            return;
        fail(errno);
    }
}

int create_new(int folder, const std::string &name)
{
    // O_EXCL alone already refuses any entry, a dangling link included;
    // O_NOFOLLOW says so again for systems that get that wrong.
    return ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666);
}

// Hidden, and not ending in ".csv", so that nothing takes it for a report.
std::string temporary_name()
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".clipvane-";
    // The system generator: forked processes must not share a sequence.
    for (int i = 0; i < 12; ++i)
        name += alphabet[QRandomGenerator::system()->bounded(36)];
    return name + ".tmp";
}

// Links an O_TMPFILE file under `name`. The /proc form needs no rights;
// the descriptor form works without /proc for a process that may use it.
int link_unnamed(int fd, int folder, const std::string &name)
{
#if defined(__linux__)
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    return ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH);
#else
    (void)fd, (void)folder, (void)name;
    errno = ENOSYS;
    return -1;
#endif
}

// The number of the name taken, or nothing when the system cannot
// publish this way. An unnamed file that was never linked vanishes with
// its descriptor, even when the process dies half-way.
std::optional<int> publish_unnamed(int folder, report_name &name, const QByteArray &bytes)
{
#if defined(__linux__) && defined(O_TMPFILE)
    unique_fd file(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (file.get() < 0) {
        // EISDIR: a kernel older than O_TMPFILE took it for O_DIRECTORY.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return std::nullopt;
        fail(errno);
    }
    write_and_sync(file.get(), bytes);
    for (int number = 1; number <= last_candidate;) {
        const std::string final_name = name.file(number);
        if (link_unnamed(file.get(), folder, final_name) == 0) {
            try {
                close_checked(file);
            } catch (const write_failure &) {
                ::unlinkat(folder, final_name.c_str(), 0);
                throw;
            }
            return number;
        }
        if (errno == EEXIST) {
            ++number;
            continue;
        }
        if (errno == ENAMETOOLONG && shorten(name)) {
            number = 1;
            continue;
        }
        // No /proc and no right to link by descriptor.
        if (errno == ENOENT || is_refusal(errno))
            return std::nullopt;
        fail(errno);
    }
    fail_all_taken(name);
#else
    (void)folder, (void)name, (void)bytes;
    return std::nullopt;
#endif
}

// Creates `name` new in `folder` and writes and syncs `bytes` into it:
// 0, or EEXIST when the name is taken, or ENAMETOOLONG. On a failure
// the file is removed again.
int write_new_file(int folder, const std::string &name, const QByteArray &bytes)
{
    unique_fd file(create_new(folder, name));
    if (file.get() < 0) {
        if (errno == EEXIST || errno == ENAMETOOLONG)
            return errno;
        fail(errno);
    }
    try {
        write_and_sync(file.get(), bytes);
        close_checked(file);
    } catch (const write_failure &) {
        ::unlinkat(folder, name.c_str(), 0);
        throw;
    }
    return 0;
}

// A complete, synced temporary file in `folder`; its name.
std::string create_temporary(int folder, const QByteArray &bytes)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temporary = temporary_name();
        const int error = write_new_file(folder, temporary, bytes);
        if (error == 0)
            return temporary;
        if (error != EEXIST)
            fail(error);
    }
    fail(EEXIST);
}

// Renames or links a temporary file under the first free name; the
// number of the name taken, or nothing when the system refuses both ways
// (`method` is then create_exclusive and the temporary file is gone).
std::optional<int> publish_named(int folder, report_name &name, const QByteArray &bytes,
                                 publish_method &method)
{
    const std::string temporary = create_temporary(folder, bytes);
    try {
        for (int number = 1; number <= last_candidate;) {
            const std::string final_name = name.file(number);
            const bool renaming = method == publish_method::rename_no_replace;
            const int result = renaming
                ? rename_no_replace(folder, temporary, final_name)
                : ::linkat(folder, temporary.c_str(), folder, final_name.c_str(), 0);
            if (result == 0) {
                if (!renaming)
                    ::unlinkat(folder, temporary.c_str(), 0);
                return number;
            }
            if (errno == EEXIST) {
                ++number;
                continue;
            }
            if (errno == ENAMETOOLONG && shorten(name)) {
                number = 1;
                continue;
            }
            // FAT and exFAT have no hard links and say EPERM.
            if (!(is_refusal(errno) || (!renaming && (errno == EPERM || errno == EMLINK))))
                fail(errno);
            method = renaming ? publish_method::link_and_unlink : publish_method::create_exclusive;
            if (method == publish_method::create_exclusive) {
                ::unlinkat(folder, temporary.c_str(), 0);
                return std::nullopt;
            }
        }
        fail_all_taken(name);
    } catch (const write_failure &) {
        ::unlinkat(folder, temporary.c_str(), 0);
        throw;
    }
}

// The last resort: the final name itself, created new. A reader may see
// it before it is complete, but it never replaces anything.
int create_final(int folder, report_name &name, const QByteArray &bytes)
{
    for (int number = 1; number <= last_candidate;) {
        const int error = write_new_file(folder, name.file(number), bytes);
        if (error == 0)
            return number;
        if (error == ENAMETOOLONG && !shorten(name))
            fail(error);
        number = error == EEXIST ? number + 1 : 1;
    }
    fail_all_taken(name);
}

std::string publish(report_name name, const QByteArray &bytes, publish_method method, int held)
{
    // Every step works relative to this one opened folder, so that a
    // folder renamed or replaced meanwhile cannot send a step elsewhere.
    const unique_fd folder(held >= 0 ? ::fcntl(held, F_DUPFD_CLOEXEC, 0)
                                     : ::open(name.folder.empty() ? "." : name.folder.c_str(),
                                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        fail(errno);

    std::optional<int> number;
    if (method == publish_method::unnamed_temporary) {
        number = publish_unnamed(folder.get(), name, bytes);
        if (!number)
            method = publish_method::rename_no_replace;
    }
    if (!number && method != publish_method::create_exclusive)
        number = publish_named(folder.get(), name, bytes, method);
    if (!number)
        number = create_final(folder.get(), name, bytes);

    const std::string final_name = name.file(*number);
    try {
        sync_folder(folder.get());
    } catch (const write_failure &) {
        ::unlinkat(folder.get(), final_name.c_str(), 0);
        throw;
    }
    return name.folder + final_name;
}

} // namespace

std::string write_report_file(const std::string &path, const QByteArray &bytes, publish_method first,
                              std::size_t cuttable, int folder)
{
    try {
        return publish(split(path, cuttable), bytes, first, folder);
    } catch (const write_failure &failure) {
        throw std::runtime_error(QStringLiteral("Cannot write report %1: %2")
                                     .arg(display_path(path), QString::fromStdString(failure.reason))
                                     .toStdString());
    }
}

} // namespace clipvane
