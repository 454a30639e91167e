#pragma once

// The reader processes of a scan: starting them, handing each its files,
// reading their replies and stopping one that is over its limits.

#include "base/cancel_token.h"
#include "engine/scan_settings.h"
#include "protocol/reader_protocol.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace clipvane {

// What reading one file gave: the reader's reply, or why there is none.
struct read_outcome {
    std::optional<protocol::reply> reply;
    QString skip_reason;
    std::string library_version = {}; // with a reply: the reader's, from its hello
};

// How many readers read `files` files: `jobs` (at least 1), fewer when
// there are fewer files or the open-file limit leaves room for fewer, but
// never none while there is a file.
std::size_t reader_count(int jobs, std::size_t files, std::uint64_t open_file_limit);

// Reads every path (a name in the open folder `folder`, which each reader
// is given as its working folder) through up to settings.jobs reader
// processes, all started and reaped on the calling thread.
// Each reader has its next file waiting in its pipe. A reader that spends
// more than settings.file_timeout of processor time on one file, or
// neither uses processor time nor reads for settings.stall_limit, is
// killed and replaced; one that dies costs its current file. Files a
// killed or dead reader never started are read by another. Each request
// is numbered and its reply must carry the number; a reader whose reply
// answers another request, comes twice or after the last request, cannot
// be read or is longer than protocol::max_reply_size is ended: one file
// is skipped for it ("the reader answered out of turn"), and every other
// file it ever finished is read again by another reader. `done` is
// called on the calling thread once per path, in the order the files
// finish, and again for a file read again so (the later outcome is the
// one that holds). A reader's first frame is its hello: one that sends
// anything else first speaks nonsense. Returns false when cancelled:
// every reader is then killed and no more calls are made. Throws
// std::runtime_error when a reader cannot be started or speaks nonsense.
bool read_files(int folder, const std::vector<std::string> &paths, const scan_settings &settings,
                const std::function<void(std::size_t index, read_outcome outcome)> &done,
                const cancel_token *cancel);

} // namespace clipvane
