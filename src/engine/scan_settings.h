#pragma once

// How a scan reads files: the reader program, how many at once, their
// limits, the read cache and whether to keep each file's identity.

#include <chrono>
#include <cstdint>
#include <string>

namespace clipvane {

// How files are read. Each file is read by a reader process (the program
// clipvane-reader); a reader that is over its time, crashes or runs out of
// memory costs that one file.
struct scan_settings {
    std::string reader_program;   // path of clipvane-reader
    int jobs = 0;                 // readers at once; 0: one per core
    // The processor time a reader may spend on one file. Time spent
    // waiting for the file's bytes is not counted: slow storage never
    // costs a file.
    std::chrono::milliseconds file_timeout{std::chrono::seconds(30)};
    // How long a reader may go without using processor time or reading a
    // byte (a dead share) before its file is given up.
    std::chrono::milliseconds stall_limit{std::chrono::minutes(10)};
    // What all readers may take together, in bytes; 0: half of this
    // machine's memory, at least 1 GiB. Each reader gets its share, and
    // each file what its index needs; a file that needs more than a
    // share is read at the end, alone, with all of it.
    std::uint64_t memory_limit = 0;
    // Read with the library's default parsing options instead of the fast
    // ones (which give the same values; kept to prove it).
    bool library_defaults = false;
    // Read the files of every folder beneath too (see list_video_files);
    // rows are then named by their path beneath the folder.
    bool subfolders = false;
    // With subfolders: walk folders on other file systems too.
    bool cross_mounts = false;
    // The walk's lines ("Left out ...", "Cannot list folder ...") are not
    // written: an earlier scan of the same folder in this run wrote them.
    bool quiet_walk = false;
    // Keep each listed file's own facts (scan_result::identities), so that
    // a write made later can tell whether the file changed since.
    bool identify = false;
    // The read cache (cache/read_cache.h) that remembers reads of files
    // that have not changed since; empty: every file is read.
    std::string cache_file;
    // How long to wait for another program's use of the cache to end
    // before going on without it.
    std::chrono::milliseconds cache_busy_timeout{std::chrono::seconds(5)};
};

} // namespace clipvane
