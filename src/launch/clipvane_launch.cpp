// clipvane-launch: runs one mkvtoolnix program for a write, shut in a
// sandbox of its own, so that no worker program ever needs to run one:
// the writer, the reader and the check may run nothing at all.
//
//   clipvane-launch [--parent PID] [--read FILE | --write FILE] -- PROGRAM [ARGUMENT...]
//       enters the sandbox (sandbox/sandbox.h), then becomes PROGRAM (a
//       full path) with the arguments and the environment it was given.
//       The program may read FILE (--read), or read and write it
//       (--write, never make or remove it), use the descriptors it was
//       handed (the helper files, as /proc/self/fd/N), read the system's
//       libraries, and nothing else of the user's; it cannot run another
//       program, and sends signals to itself only: the filter compares
//       with this process's ID, which the program keeps, so it cannot end
//       the writer or the program that started it. Exit status: the
//       program's; 127 with one line on standard error when it cannot be
//       run; 2 for a wrong command line. With --parent, it (and the
//       program it becomes) dies with that process.
//
// It reads no file itself: what it runs is ours to name, and it names
// the program by a copy of its path at an address the filter knows, the
// one way to start a program the filter leaves open. Once the program
// runs, that address is gone with the rest of this one's memory.

#include "base/parent_watch.h"
#include "sandbox/sandbox.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

extern char **environ;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: clipvane-launch [--parent PID] [--read FILE | --write FILE] -- PROGRAM [ARGUMENT...]\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    namespace sandbox = clipvane::sandbox;
    long parent = 0;
    std::string file;
    sandbox::access file_access = sandbox::access::read;
    int program = 0; // argv index of PROGRAM
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--parent" && i + 1 < argc && parent == 0) {
            char *end = nullptr;
            parent = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || parent <= 0)
                return usage();
        } else if ((arg == "--read" || arg == "--write") && i + 1 < argc && file.empty() && argv[i + 1][0] != '\0') {
            file_access = arg == "--read" ? sandbox::access::read : sandbox::access::read_write;
            file = argv[++i];
        } else if (arg == "--" && i + 1 < argc && argv[i + 1][0] == '/') {
            program = i + 1;
            break;
        } else {
            return usage();
        }
    }
    if (program == 0)
        return usage();
    // Die with the program that started us, even when it is killed (on
    // Linux the system's signal, which the program keeps); one named by
    // --parent must still be there.
    const pid_t caller = parent > 0 ? pid_t(parent) : ::getppid();
    if (!clipvane::die_with_parent(caller, 1) && parent > 0) {
        std::fprintf(stderr, "the launcher's caller is gone\n");
        return 1;
    }
    const char *pinned = sandbox::pinned_path(argv[program]);
    if (!pinned) {
        std::fprintf(stderr, "cannot run %s: %s\n", argv[program], std::strerror(errno));
        return 127;
    }
    sandbox::plan plan;
    // Run by root: the copy the caller prepared may be another user's.
    plan.capability = sandbox::keep::write_any;
    if (!file.empty())
        plan.grants.push_back({file, -1, file_access});
    plan.grants.push_back({argv[program], -1, sandbox::access::run});
    plan.programs.push_back(pinned);
    plan.speaker = "clipvane-launch";
    sandbox::enter(plan);
    ::execve(pinned, argv + program, environ);
    std::fprintf(stderr, "cannot run %s: %s\n", argv[program], std::strerror(errno));
    return 127;
}
