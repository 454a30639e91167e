/*
 * Gives TagLib random access to an already open descriptor through pread and pwrite, so the
 * descriptor's own file offset is never used. Reads and writes funnel into read_at and write_at,
 * and insert and removeBlock shift the file's tail with move before or after writing. They share
 * position_, length_ and error_: once error_ is set, writes, moves and truncations do nothing, so
 * a caller must look at error() after saving.
 */
#include "writer/fd_stream.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace clipvane {

namespace {

// Big enough that moving a large file's tail takes few system calls.
constexpr std::int64_t chunk_size = std::int64_t(1) << 20;

} // namespace

fd_stream::fd_stream(int fd, std::string path)
    : fd_(fd), path_(std::move(path))
{
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
        error_ = errno;
    else
        length_ = std::int64_t(info.st_size);
}

TagLib::FileName fd_stream::name() const
{
    return path_.c_str();
}

// Returns fewer bytes than asked at end of file, which alone is not an error; an earlier errno is
// kept.
std::int64_t fd_stream::read_at(std::int64_t offset, char *data, std::int64_t size)
{
    std::int64_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd_, data + got, std::size_t(size - got), off_t(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && error_ == 0)
            error_ = errno;
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

void fd_stream::write_at(std::int64_t offset, const char *data, std::int64_t size)
{
    for (std::int64_t done = 0; done < size && error_ == 0;) {
        const ssize_t n = ::pwrite(fd_, data + done, std::size_t(size - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // A pwrite that returns 0 sets no errno, so EIO stands in and the loop cannot spin.
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            return;
        }
        done += n;
        length_ = std::max(length_, offset + done);
    }
}

void fd_stream::move(std::int64_t from, std::int64_t to, std::int64_t size)
{
    std::vector<char> buffer(std::size_t(std::min(size, chunk_size)));
    // Backwards when moving towards the end, so that no byte is overwritten
    // before it is read; and so that the first write is the one that needs
    // new room, which fails before anything already there has changed.
    const bool backwards = to > from;
    for (std::int64_t done = 0; done < size && error_ == 0;) {
        const std::int64_t n = std::min(chunk_size, size - done);
        // Going backwards, 2.5 MiB moves as the chunks at 1.5 MiB, 0.5 MiB and then 0, the short
        // one last.
        const std::int64_t at = backwards ? size - done - n : done;
        if (read_at(from + at, buffer.data(), n) != n) {
            if (error_ == 0)
                error_ = EIO; // the file got shorter under us
            return;
        }
        write_at(to + at, buffer.data(), n);
        done += n;
    }
}

TagLib::ByteVector fd_stream::readBlock(taglib_size length)
{
    // Clamped to what lies past the position, so a huge length from a damaged file cannot force a
    // huge allocation.
    const std::int64_t wanted = std::min<std::int64_t>(std::int64_t(length),
                                                       std::max<std::int64_t>(0, length_ - position_));
    if (wanted <= 0)
        return {};
    TagLib::ByteVector buffer(static_cast<unsigned int>(wanted));
    const std::int64_t got = read_at(position_, buffer.data(), wanted);
    buffer.resize(static_cast<unsigned int>(got));
    position_ += got;
    return buffer;
}

void fd_stream::writeBlock(const TagLib::ByteVector &data)
{
    write_at(position_, data.data(), data.size());
    position_ += data.size();
}

void fd_stream::insert(const TagLib::ByteVector &data, taglib_start start, taglib_size replace)
{
    const std::int64_t at = std::int64_t(start);
    const std::int64_t size = data.size();
    if (size < std::int64_t(replace)) {
        write_at(at, data.data(), size);
        removeBlock(static_cast<taglib_start>(at + size), static_cast<taglib_size>(std::int64_t(replace) - size));
    } else {
        // The tail must move before the data lands on it: 10 bytes replacing 4 at 100 in a
        // 500-byte file move 396 bytes from 104 to 110, then fill 100 to 109, leaving 506.
        const std::int64_t tail = at + std::int64_t(replace);
        if (size > std::int64_t(replace))
            move(tail, at + size, std::max<std::int64_t>(0, length_ - tail));
        write_at(at, data.data(), size);
    }
    position_ = at + size;
}

void fd_stream::removeBlock(taglib_start start, taglib_size length)
{
    const std::int64_t at = std::int64_t(start);
    const std::int64_t tail_from = at + std::int64_t(length);
    // Zero when the block reaches past the end; the file is then simply cut at `start`.
    const std::int64_t tail = std::max<std::int64_t>(0, length_ - tail_from);
    move(tail_from, at, tail);
    truncate(taglib_position(at + tail));
}

void fd_stream::seek(taglib_position offset, Position p)
{
    const std::int64_t base = p == Beginning ? 0 : p == Current ? position_ : length_;
    // A target before the start leaves the position unchanged; one past the end is accepted, and
    // readBlock there returns nothing.
    if (base + offset >= 0)
        position_ = base + offset;
}

void fd_stream::truncate(taglib_position length)
{
    // After a failed move in removeBlock, cutting would lose tail bytes not yet copied down.
    if (error_ != 0)
        return;
    if (::ftruncate(fd_, off_t(length)) != 0)
        error_ = errno;
    else
        length_ = length;
}

} // namespace clipvane
