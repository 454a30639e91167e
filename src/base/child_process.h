#pragma once

// Starting, watching and ending a child program: argv only, never a
// shell. Plain C++ and POSIX: the worker programs start children too.

#include "base/cancel_token.h"
#include "base/unique_fd.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace clipvane {

// What one of a child's standard streams is joined to.
enum class child_stream {
    inherit, // the same as ours
    pipe,    // a pipe to us: input(), output() or errors()
    null,    // /dev/null
};

struct child_setup {
    std::vector<std::string> argv; // argv[0] is the file run unless `program` is set
    std::string program;           // the file to run, when not argv[0]
    // The file to run, handed to the system at this very address (a
    // sandbox lets a worker run only names at addresses it knows);
    // overrides `program`.
    const char *pinned_program = nullptr;
    // Its whole environment, "NAME=value" each; absent: ours.
    std::optional<std::vector<std::string>> environment;
    child_stream in = child_stream::inherit;
    child_stream out = child_stream::inherit;
    child_stream err = child_stream::inherit;
    // Descriptors of ours it gets, each as {ours, its number}, close-on-exec
    // or not (a stream given here stays `inherit`). It gets no other
    // descriptor of ours that is close-on-exec, and on macOS no other at all.
    std::vector<std::pair<int, int>> hand_down;
    // An open folder it starts in (its working folder), so that the names
    // it is given are found there wherever that folder has been moved
    // since; -1: ours.
    int working_folder = -1;
};

// Which step of starting a child failed, and the errno value it gave.
struct start_failure {
    bool making_pipe; // true: making a pipe; false: starting the program
    int error;
};

// Why a child run to its end (child_process::run_to_end) was killed.
enum class child_kill { none, over_time, cancelled, stopped, over_output_cap };

// Limits for a child run to its end.
struct child_watch {
    std::chrono::milliseconds timeout{}; // killed when over it
    // The time counts from its last output on standard output, not from
    // its start: a child that reports progress runs as long as it makes it.
    bool output_is_progress = false;
    const cancel_token *cancel = nullptr;
    // Asked every 50 ms or so while it runs: true to kill it.
    std::function<bool()> stop;
    // Killed once its standard output is longer than this; 0: kept up to
    // max_frame_size, the rest dropped.
    std::size_t output_cap = 0;
};

struct child_run {
    std::optional<int> status; // its wait status; absent when it was killed
    child_kill killed = child_kill::none;
    int wait_error = 0;        // errno when watching it failed; it is killed then
    std::string out, err;      // what it wrote, each kept up to max_frame_size
};

// One child process of ours and our ends of its pipes.
class child_process {
public:
    child_process() = default;
    // Kills a child still running, then reaps it as reap(1 s) does.
    ~child_process();
    child_process(child_process &&other) noexcept;
    child_process &operator=(child_process &&other) noexcept;
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    // Starts a child (this object must hold none); std::nullopt once it
    // runs. Its pipes are close-on-exec on our side. Writing to a pipe
    // whose child is gone fails with EPIPE from then on (see ignore_sigpipe).
    std::optional<start_failure> start(const child_setup &setup);

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Our ends of its pipes; -1 for a stream that is not a pipe or is closed.
    int input() const { return in_.get(); }
    int output() const { return out_.get(); }
    int errors() const { return err_.get(); }
    void close_input() { in_.reset(); }
    // Closes our ends of all its pipes.
    void close_pipes();

    // Kills it (SIGKILL) and closes its pipes; reap() collects it.
    void kill();
    // Waits up to `grace` for it to be gone: its wait status, or
    // std::nullopt when it is not gone by then (one stuck in the kernel, on
    // a dead network share); that one is waited for in the background until
    // it is, so that no child of ours is ever left a zombie. Either way the
    // object then holds no child.
    std::optional<int> reap(std::chrono::milliseconds grace);
    // Waits for it as long as it takes: its wait status, or std::nullopt
    // when waiting fails (errno says why).
    std::optional<int> wait();

    // For a child started with all three streams as pipes: writes `input`
    // to it, collects its output and errors until both end, kills it when
    // over its time, cancelled or stopped, and reaps it.
    child_run run_to_end(std::string_view input, const child_watch &watch);

private:
    pid_t pid_ = -1;
    unique_fd in_, out_, err_;
};

// Makes a write to a pipe whose reader died fail with EPIPE instead of
// ending the process, once for the whole process.
void ignore_sigpipe();

// How a child ended, from its wait status: "exit status N" or "signal N".
std::string ending_text(int status);

// A time limit in seconds as people read it: "30", or "1.500".
std::string seconds_text(std::chrono::milliseconds budget);
// "did not finish within N s", N as seconds_text gives it.
std::string over_time_text(std::chrono::milliseconds budget);

} // namespace clipvane
