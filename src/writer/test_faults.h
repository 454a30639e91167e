#pragma once

// Faults the test build of the writer makes on request, so that the checks
// around a write have something real to find. Each throws
// std::runtime_error when it cannot do its part.

#include <string>

namespace clipvane::test_faults {

// What a title asks of the write of `path` before it begins: "[wait for
// go]" waits (up to a minute) until a file "go" appears beside it, then
// removes it, so that a test can change things meanwhile; "[die while
// writing]" cuts the file in half and aborts, as a crash would leave it;
// "[fill the disk]" fills its file system, as another program might;
// "[hang while writing]" never returns.
void before_writing(const std::string &path, const std::string &title);

// What a title asks the writer to try once it is in its sandbox, as a
// hijacked library might: "[escape read-secret]" and "[escape
// write-secret]" open the file named by CLIPVANE_TEST_SECRET, "[escape
// truncate-secret]" cuts it by its name, "[escape
// make-file]" makes a file beside `path`, "[escape run-shell]" runs
// /bin/sh, "[escape connect]" connects to the port on 127.0.0.1 named by
// CLIPVANE_TEST_PORT, "[escape ptrace-parent]" and "[escape kill-parent]"
// go for its caller. Each says on standard error "<what>: done" or
// "<what>: refused (<reason>)", and the write goes on.
void try_to_escape(const std::string &path, const std::string &title);

// Adds 1 to the first entry of the first chunk offset table (stco or
// co64) of the MP4 or MOV file open on `fd`: its media then reads wrong.
void shift_first_chunk_offset(int fd);

// Adds a global tag ARTIST "Someone else" to the Matroska file at `path`,
// in a tags element of its own at the end of its segment, where a reader
// of the whole file finds it: a field the write was not asked to change.
void add_artist_tag(const std::string &path);

// Moves every cluster position of the Matroska file's cues one byte on:
// seeking lands on a later cluster, while reading from the start gives the
// same packets as before.
void break_seeking(const std::string &path);

} // namespace clipvane::test_faults
