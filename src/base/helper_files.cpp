/*
 * Keeps a write's scratch data in files that other programs can open by path. On Linux each
 * helper_file is a memory file named through /proc/self/fd, so the folder class holds nothing and
 * there is nothing stale to remove; elsewhere the folder is a real directory whose name carries
 * its owner's pid. set and clear work on the open descriptor, while size and contents go through
 * the path. Failures to make, write or read a file are thrown with the system's reason, but
 * removal in the destructors is silent.
 */
#include "base/helper_files.h"

#include "base/folder_listing.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace clipvane {

namespace {

[[noreturn]] void fail(const std::string &what, int error)
{
    throw std::runtime_error(what + " (" + std::strerror(error) + ")");
}

#ifndef __linux__

const char folder_prefix[] = "clipvane-writer-";

std::string temporary_folder()
{
    const char *tmpdir = std::getenv("TMPDIR");
    std::string folder = tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp";
    // "/var/tmp//" becomes "/var/tmp", while a lone "/" is kept.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// Removes the files in the folder `name` of `parent`, then the folder.
void remove_folder(int parent, const char *name)
{
    // With O_NOFOLLOW a link of this name is not entered, so nothing in the folder it points to is
    // deleted.
    const unique_fd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder)
        list_folder(folder.get(), [&folder](const std::string &entry, unsigned char) {
            ::unlinkat(folder.get(), entry.c_str(), 0);
        });
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

#endif

} // namespace

#ifdef __linux__

helper_folder::helper_folder() = default;
helper_folder::~helper_folder() = default;

helper_file::helper_file(const helper_folder &, const std::string &name)
{
    // Handed down only to the tools that open it through /proc/self/fd.
    fd_.reset(::memfd_create(name.c_str(), MFD_CLOEXEC));
    if (!fd_)
        fail("cannot make a file in memory", errno);
    path_ = "/proc/self/fd/" + std::to_string(fd_.get());
}

helper_file::~helper_file() = default;

void remove_stale_helper_folders() {}

#else

helper_folder::helper_folder()
{
    // One process may hold several at once (writes side by side).
    static std::atomic<unsigned> made{0};
    // remove_stale_helper_folders reads the pid back out of this name, so the two must change
    // together. The first folder of process 4321 ends in "clipvane-writer-4321-1".
    path_ = temporary_folder() + '/' + folder_prefix + std::to_string(::getpid()) + '-' + std::to_string(++made);
    if (::mkdir(path_.c_str(), 0700) != 0)
        fail("cannot make a private temporary folder", errno);
}

helper_folder::~helper_folder()
{
    const std::size_t slash = path_.rfind('/');
    const unique_fd parent(::open(path_.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent)
        remove_folder(parent.get(), path_.c_str() + slash + 1);
}

helper_file::helper_file(const helper_folder &folder, const std::string &name)
{
    path_ = folder.path() + '/' + name;
    // O_EXCL makes an existing entry an error, so files living in one folder at the same time need
    // different names.
    fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_)
        fail("cannot make a file in a private temporary folder", errno);
}

helper_file::~helper_file()
{
    fd_.reset();
    ::unlink(path_.c_str());
}

void remove_stale_helper_folders()
{
    const unique_fd parent(::open(temporary_folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        return;
    const std::size_t prefix = sizeof folder_prefix - 1;
    list_folder(parent.get(), [&parent, prefix](const std::string &name, unsigned char) {
        const std::size_t dash = name.find('-', prefix);
        // Passes only the prefix, one to nine digits, a dash and then nothing but digits. In
        // "clipvane-writer-4321-1" the prefix is 16 long and the dash is at 20, so the pid has 4
        // digits. The cap of nine keeps the number within a 32-bit pid_t.
        if (name.size() <= prefix || name.compare(0, prefix, folder_prefix) != 0 || dash == std::string::npos
            || dash == prefix || dash - prefix > 9 || name.find_first_not_of("0123456789", prefix) != dash
            || name.find_first_not_of("0123456789", dash + 1) != std::string::npos)
            return;
        // The entry itself is examined, not what a link points to, and folders of other users are
        // left alone.
        struct stat info {};
        if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)
            || info.st_uid != ::geteuid())
            return;
        // Our own pid's folders are ours to keep while in use; another
        // pid's go when it is free.
        const pid_t pid = pid_t(std::atol(name.c_str() + prefix));
        // Signal 0 sends nothing and only tests for the process. ESRCH alone proves it gone: EPERM
        // means that it runs under another user, and the folder stays.
        if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
            remove_folder(parent.get(), name.c_str());
    });
}

#endif

void helper_file::set(const std::string &bytes)
{
    clear();
    for (std::size_t done = 0; done < bytes.size();) {
        // pwrite does not move the offset, so it stays at the start, where clear put it, for
        // whoever reads through the same descriptor.
        const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes sets no errno, so EIO is reported in its place.
        if (n <= 0)
            fail("cannot write a helper file", n < 0 ? errno : EIO);
        done += std::size_t(n);
    }
}

void helper_file::clear()
{
    // Truncating does not move the offset; without the seek, a later write through it could leave
    // a gap of zeros at the front.
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)
        fail("cannot empty a helper file", errno);
}

std::int64_t helper_file::size() const
{
    // By name, as contents() reads it.
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0)
        fail("cannot read a helper file", errno);
    return std::int64_t(info.st_size);
}

std::string helper_file::contents() const
{
    // By name: a tool may have replaced the file rather than written to it.
    const unique_fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        fail("cannot read a helper file", errno);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot read a helper file", errno);
        if (n == 0)
            break;
        bytes.append(buffer, std::size_t(n));
    }
    return bytes;
}

} // namespace clipvane
