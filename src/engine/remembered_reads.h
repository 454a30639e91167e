#pragma once

// The read cache's part in a scan: before the reader pool, the files whose
// reads are remembered; after it, the reads to remember. A cache that
// cannot be used never fails the scan: it says why on standard error, once
// ("Not using the read cache: <reason>"), and every file is read.

#include "cache/read_cache.h"
#include "engine/reader_protocol.h"
#include "engine/scan_settings.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace clipvane {

class remembered_reads {
public:
    // Uses settings.cache_file; with none, remembers nothing.
    explicit remembered_reads(const scan_settings &settings);
    ~remembered_reads();
    remembered_reads(const remembered_reads &) = delete;
    remembered_reads &operator=(const remembered_reads &) = delete;

    // The next file of the scan, `name` (a name beneath the open folder
    // `folder`), as the system describes it now.
    void add(int folder, const std::string &name);

    // Each added file's remembered reply, by the order added; std::nullopt
    // for each file to read. Starts a reader to learn the library's
    // version. From now, reads that end are taken for remembering.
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

    const scan_settings &settings_;
    std::unique_ptr<read_cache> cache_;
    std::vector<file> files_;
    int folder_ = -1; // the open folder the files were added from
    std::vector<file_key> seen_;
    // By the added file's index: the library version the read was made
    // with, and the read.
    std::map<std::size_t, std::pair<std::string, read_to_remember>> read_;
    std::chrono::system_clock::time_point start_;
};

} // namespace clipvane
