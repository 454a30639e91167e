#pragma once

// A TagLib stream on a descriptor that keeps the first write failure.

#include <taglib/taglib.h>
#include <taglib/tiostream.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace clipvane {

// TagLib 2 gave its stream positions and sizes their own types; TagLib 1
// used long for positions and unsigned long for starts and sizes.
#if TAGLIB_MAJOR_VERSION >= 2
using taglib_position = TagLib::offset_t;
using taglib_start = TagLib::offset_t;
using taglib_size = std::size_t;
#else
using taglib_position = long;
using taglib_start = unsigned long;
using taglib_size = unsigned long;
#endif

// TagLib's own file stream drops the result of every write, so a save on
// a full or read-only disk still says it succeeded. This stream works on a
// descriptor with pread and pwrite, keeps the first failure's errno and
// the length the file has when every write went through; after the first
// failure it writes nothing more.
class fd_stream : public TagLib::IOStream {
public:
    // Works on `fd` (kept open by the caller), named `path` for TagLib.
    fd_stream(int fd, std::string path);

    // The errno of the first failed read, write or truncation; 0 if none.
    int error() const { return error_; }
    // The length the file should have now.
    std::int64_t expected_length() const { return length_; }

    TagLib::FileName name() const override;
    TagLib::ByteVector readBlock(taglib_size length) override;
    void writeBlock(const TagLib::ByteVector &data) override;
    void insert(const TagLib::ByteVector &data, taglib_start start = 0, taglib_size replace = 0) override;
    void removeBlock(taglib_start start = 0, taglib_size length = 0) override;
    bool readOnly() const override { return false; }
    bool isOpen() const override { return fd_ >= 0; }
    void seek(taglib_position offset, Position p = Beginning) override;
    taglib_position tell() const override { return taglib_position(position_); }
    taglib_position length() override { return taglib_position(length_); }
    void truncate(taglib_position length) override;

private:
    std::int64_t read_at(std::int64_t offset, char *data, std::int64_t size);
    void write_at(std::int64_t offset, const char *data, std::int64_t size);
    // Copies `size` bytes from `from` to `to` (the ranges may overlap).
    void move(std::int64_t from, std::int64_t to, std::int64_t size);

    int fd_;
    std::string path_;
    std::int64_t position_ = 0;
    std::int64_t length_ = 0;
    int error_ = 0;
};

} // namespace clipvane
