#pragma once

// One untrusted file per process. A worker program that has loaded its
// library and entered its sandbox as a fork server (sandbox::plan::forks)
// never parses a file itself: it runs each parse in a child of its own,
// which reads one file, answers on a pipe of its own and ends. A file that
// hijacks the library then holds a process that knows nothing of any other
// file, cannot answer for one, and is gone with its file.
//
// The reader serves the scan so; the writer and the check, which take one
// file each, can parse theirs in such a child the same way. Plain C++ and
// POSIX: the worker programs link it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace clipvane {

// What a child wrote on its pipe, and how it ended.
struct child_answer {
    std::string bytes;  // at most `max_bytes` of what it wrote
    bool over = false;  // it wrote more than that: it was killed then
    int status = 0;     // its wait status
};

// Runs `work(answer_fd)` in a child process and returns what it wrote on
// `answer_fd` (a pipe to this process) and how it ended; `work`'s return
// is the child's exit status. Before `work` runs, the child is tied to
// this process (it is killed when this process ends, and never starts
// once this one is gone already), and has /dev/null for its standard
// input and output, so that it holds none of its caller's pipes; `work`
// enters the child's own sandbox layer first (sandbox::enter_child).
// Reading stops once more than `max_bytes` came, and the child is then
// killed; once `whole` says what came is a whole answer, the child has
// `grace` to end (anything more it sends is read with it), and is killed
// after. The child is always reaped before this returns: none outlives a
// call. std::nullopt when no child could be made (errno says why). Call it
// with one thread.
std::optional<child_answer> run_in_child(const std::function<int(int answer_fd)> &work, std::size_t max_bytes,
                                         const std::function<bool(const std::string &bytes)> &whole,
                                         std::chrono::milliseconds grace);

// Ends this process as `status` (a wait status) says its child ended: with
// the same exit status, or killed by the same signal; for a server whose
// caller learns of a child's end by its own.
[[noreturn]] void end_as(int status);

} // namespace clipvane
