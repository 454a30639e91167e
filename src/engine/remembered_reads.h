#pragma once

// The read cache's part in a scan: before the reader pool, the files whose
// reads are remembered; after it, the reads to remember. A cache that
// cannot be used never fails the scan: it says why on standard error, once
// ("Not using the read cache: <reason>"), and every file is read.

#include "base/child_process.h"
#include "cache/read_cache.h"
#include "engine/scan_settings.h"
#include "protocol/reader_protocol.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace clipvane {

class remembered_reads {
public:
    // Uses settings.cache_file; with none, remembers nothing. When the
    // cache file is there, starts a reader at once to learn the library's
    // version, so that its start overlaps the listing; it is ended by
    // recall() or with this object.
    explicit remembered_reads(const scan_settings &settings);
    ~remembered_reads();
    remembered_reads(const remembered_reads &) = delete;
    remembered_reads &operator=(const remembered_reads &) = delete;

    // The next file of the scan, `name` (a name beneath the open folder
    // `folder`), with its own facts as the listing looked at them (not
    // following a link); std::nullopt for a file reached through a link,
    // which is never remembered: it may name another file by the time the
    // reader opens it, whose values would be kept under this file's key.
    void add(int folder, const std::string &name, const std::optional<file_stat> &facts);

    // Each added file's remembered reply, by the order added; std::nullopt
    // for each file to read. Hears the library's version from the reader
    // started with this object (and ends it). From now, reads that end are
    // taken for remembering.
    std::vector<std::optional<protocol::reply>> recall();

    // The added file `index` was read: its reply, from a reader with this
    // library. Only a video's values and facts are kept: a file the
    // library did not know, and one that could not be read, are read
    // again next time. And only when its name still leads to the file it
    // led to when added (the reader opens the name: a folder on its way
    // renamed and replaced since makes it another file).
    void read(std::size_t index, const protocol::reply &reply, const std::string &library_version);
    // What was taken of the added file `index` is void: its reader broke
    // the protocol after it.
    void drop(std::size_t index);

    // Writes what this scan read and saw into the cache.
    void save();

private:
    struct file {
        file_key key;
        file_system_trust trust;
        std::string name;
    };
    bool usable() const { return cache_ != nullptr; }
    void give_up(const std::exception &why);
    std::string reading(const std::string &library_version) const;
    void end_version_reader();

    const scan_settings &settings_;
    std::unique_ptr<read_cache> cache_;
    // The reader that says the library's version; none without a cache
    // file.
    child_process version_reader_;
    bool cache_was_there_ = false; // when this scan began
    std::vector<file> files_;
    int folder_ = -1; // the open folder the files were added from
    std::vector<file_key> seen_;
    // By the added file's index: the library version the read was made
    // with, and the read.
    std::map<std::size_t, std::pair<std::string, read_to_remember>> read_;
    std::chrono::system_clock::time_point start_;
};

} // namespace clipvane
