/*
 * Lets a program that starts workers explain their sandbox: stopped_call turns a wait status back
 * into a system call's name, and summary runs the reader once and passes on the first line it
 * prints. Each failure in summary becomes an "unknown (...)" text, so callers get a line to show
 * in every case.
 */
#include "base/sandbox_status.h"

#include "base/child_process.h"
#include "base/helper_programs.h"

#include <sys/wait.h>

namespace clipvane::sandbox {

const char *stopped_call(int wait_status)
{
    if (!WIFEXITED(wait_status))
        return nullptr;
    // Status 160 gives index 0, "execve", and 162 gives "ptrace"; statuses below 160 turn negative
    // and name no call.
    const int index = WEXITSTATUS(wait_status) - first_stop_status;
    if (index < 0 || std::size_t(index) >= stopped_calls.size())
        return nullptr;
    return stopped_calls[std::size_t(index)];
}

std::string summary(const std::string &reader_program)
{
    if (reader_program.empty())
        return "unknown (cannot find clipvane-reader)";
    child_setup setup;
    reader_arguments summary;
    summary.sandbox_summary = true;
    setup.argv = reader_command(reader_program, summary);
    setup.in = setup.out = setup.err = child_stream::pipe;
    child_process reader;
    if (const std::optional<start_failure> failed = reader.start(setup))
        return "unknown (cannot start clipvane-reader)";
    child_watch watch;
    watch.timeout = std::chrono::seconds(10);
    const child_run run = reader.run_to_end({}, watch);
    std::string line = run.out.substr(0, run.out.find('\n'));
    if (!run.status || !WIFEXITED(*run.status) || WEXITSTATUS(*run.status) != 0 || line.empty())
        return "unknown (clipvane-reader --sandbox failed)";
    return line;
}

} // namespace clipvane::sandbox
