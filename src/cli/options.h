#pragma once

// What clipvane-scan's arguments ask for. Arguments are taken as bytes: a
// folder's name need not be valid UTF-8 and must reach the system
// unchanged.

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace clipvane {

// clipvane-scan's exit statuses, as its help lists them.
enum exit_status { all_good = 0, notes_found = 1, failed = 2, no_video_files = 3, files_skipped = 4 };

// A scan to run, every value checked.
struct scan_options {
    std::string folder;                               // as given, never empty
    std::optional<std::string> export_dir;            // as given, never empty
    std::optional<int> jobs;                          // 1 to 1024
    std::optional<std::chrono::seconds> file_timeout; // 1 s to a year
    std::optional<std::string> apply_path;            // the edited report, never empty
    bool keep_backup = true;                          // false only with apply_path
    std::optional<std::uint64_t> memory_limit;        // bytes: 512 MiB to 16 TiB
    bool recursive = false;                           // every folder beneath FOLDER too
    bool cross_mounts = false;                        // only with recursive
    bool json = false;                                // a JSON document on standard output
    bool write_report = true;                         // false only with json
    std::optional<std::string> cache_file = {};       // --cache, never empty
    bool no_cache = false;                            // --no-cache; never with cache_file
};

// Arguments that end the run before any work: help, the version or a
// usage error. The program prints `text` and a line feed on standard
// output, or on standard error when `to_standard_error`, and exits with
// `status` (with `failed` when the text cannot be printed).
struct early_exit {
    QString text;
    bool to_standard_error = false;
    int status = failed;
    bool version = false; // the version: the program adds a line on its sandbox
};

// The scan the arguments `argv[1]` to `argv[argc - 1]` ask for, or how the
// run ends at once. The first of help, version, an unknown option or a
// missing value ends it; the folder, then the values, are checked once
// every argument has been read. Needs no QCoreApplication.
std::variant<scan_options, early_exit> parse_options(int argc, const char *const *argv);

} // namespace clipvane
