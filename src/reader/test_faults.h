#pragma once

// Faults the test build of the reader makes on files named for them, the
// way a damaged file or a hijacked library can make a reader fail, so
// that the scan around it has something real to find.

#include "protocol/reader_protocol.h"

#include <functional>
#include <string>
#include <vector>

namespace clipvane::test_faults {

// Before the sandbox, with `names` the files it may be asked for (the
// folder's entries when `serving` a folder): opens the log named by
// CLIPVANE_TEST_READ_LOG, to which a line is appended for every file
// begun; makes the mark named by CLIPVANE_TEST_HIJACK_MARK when serving
// (the first reader to make it is hijacked: it forges every title it
// sends); makes the marker "<name>.aborted" of each "abort-once" file
// that has none yet (this reader dies on those; a later one reads them).
void prepare(const std::vector<std::string> &names, bool serving);

// Before the file `path` is read: what a hijacked library might try on
// "escape-<what>" files (sandbox/test_escape.h; each must fail), then the
// file's fault: "abort-reader" and "abort-once" abort, "exit-reader" ends
// as a reader that cannot run, "eat-memory" eats past what the file is
// allowed (after `allow_memory` on the open file, as a read would),
// "pause-reader" waits for "<path>.go" (beneath `root_folder` when it is
// one), "hang-reader" spins, "stall-reader" waits for ever, and
// "trickle-reader" reads a byte every 200 ms for 2 s, then goes on.
void misbehave_on(const std::string &path, int root_folder, const std::function<void(int fd)> &allow_memory);

// Sends the reply for `path` as a hijacked library could on files named
// "reply-…": for another request, twice, without end, with a length far
// over the cap, or with a processor time of its own in the reply; a
// hijacked reader (see prepare) forges every title first. Otherwise sends
// it as the reader does; ends the process when standard output is gone.
void misreply_on(const std::string &path, protocol::reply reply);

} // namespace clipvane::test_faults
