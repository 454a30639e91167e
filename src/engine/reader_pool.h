#pragma once

#include "engine/media_scan.h"
#include "engine/reader_protocol.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace clipvane {

// What reading one file gave: the reader's reply, or why there is none.
struct read_outcome {
    std::optional<protocol::reply> reply;
    QString skip_reason;
};

// Reads every path (a name in the open folder `folder`, which each reader
// is given as its working folder) through up to settings.jobs reader
// processes, all started and reaped on the calling thread. A reader over
// settings.file_timeout is killed and replaced; one that dies costs its
// current file. `done` is called on the calling thread once per path, in
// the order the files finish. Returns false when cancelled: every reader
// is then killed and no more calls are made. Throws std::runtime_error
// when a reader cannot be started or speaks nonsense.
bool read_files(int folder, const std::vector<std::string> &paths, const scan_settings &settings,
                const std::function<void(std::size_t index, read_outcome outcome)> &done,
                const cancel_token *cancel);

} // namespace clipvane
