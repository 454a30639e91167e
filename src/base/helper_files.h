#pragma once

// The private files an MKV write passes between mkvtoolnix and the
// writer.

#include "base/unique_fd.h"

#include <cstdint>
#include <string>

namespace clipvane {

// Where the files that an MKV write passes between mkvtoolnix and the
// writer live (the tags, the options). They hold the user's title and
// comment, so they never land in a shared folder: on Linux they are
// memory files that the programs reach as /proc/self/fd/N (each program
// is handed the descriptors of the files it is given, at the same
// numbers) and this folder is nothing; elsewhere it is a folder
// "clipvane-writer-<pid>-<n>" of mode 0700 in the temporary folder,
// removed with its files on destruction. Plain C++ and POSIX.
class helper_folder {
public:
    // Throws std::runtime_error when the folder cannot be made.
    helper_folder();
    ~helper_folder();
    helper_folder(const helper_folder &) = delete;
    helper_folder &operator=(const helper_folder &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// One empty file of `folder`, open for reading and writing. Throws
// std::runtime_error when it cannot be made.
class helper_file {
public:
    helper_file(const helper_folder &folder, const std::string &name);
    ~helper_file();
    helper_file(const helper_file &) = delete;
    helper_file &operator=(const helper_file &) = delete;

    // The name to give a tool.
    const std::string &path() const { return path_; }
    // The open descriptor (close-on-exec), to hand down to a tool.
    int fd() const { return fd_.get(); }
    // Replaces its contents with `bytes`; throws when that fails.
    void set(const std::string &bytes);
    // Empties it and puts the descriptor's offset back at the start.
    void clear();
    // Its contents as a tool left them; throws when it cannot be read.
    std::string contents() const;
    // Its length in bytes as it is now; throws when it cannot be told.
    std::int64_t size() const;

private:
    unique_fd fd_;
    std::string path_;
};

// Removes the helper folders, ours by owner, of processes no longer
// running (one killed mid-write leaves its folder behind). Does nothing on
// Linux, where there are none.
void remove_stale_helper_folders();

} // namespace clipvane
