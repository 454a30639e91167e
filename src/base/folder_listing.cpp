/*
 * Reopens the folder through "." and walks the new handle with readdir, passing each name on as it
 * comes. The outcome travels in errno, so it is saved around the closing calls, which may change
 * it.
 */
#include "base/folder_listing.h"

#include "base/unique_fd.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>

namespace clipvane {

namespace {

struct close_listing {
    void operator()(DIR *dir) const { ::closedir(dir); }
};

} // namespace

bool list_folder(int folder, const std::function<void(const std::string &name, unsigned char type)> &each)
{
    unique_fd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return false;
    std::unique_ptr<DIR, close_listing> dir(::fdopendir(fd.get()));
    if (!dir) {
        const int error = errno;
        fd.reset();
        errno = error;
        return false;
    }
    fd.release(); // the listing's now
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart;
        // the callback may have left a value in it.
        errno = 0;
        const dirent *found = ::readdir(dir.get());
        if (!found)
            break;
        const std::string name = found->d_name;
        if (name != "." && name != "..")
            each(name, found->d_type);
    }
    const int error = errno;
    dir.reset();
    errno = error;
    return error == 0;
}

} // namespace clipvane
