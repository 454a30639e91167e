#pragma once

// The sandbox every worker program enters before it reads any file: no new
// privileges; run as root, no capability but the one it needs; Landlock
// (when the kernel has it) allowing only the files granted here and
// reading the system's libraries; a seccomp filter that stops the calls in
// base/sandbox_status.h and answers ENOSYS to every call newer than it
// knows. A worker stopped by the filter
// exits with the status that names the call. Where the system lacks a
// part, the rest still applies and the summary says what is missing. On
// systems other than Linux nothing is applied.

#include <string>
#include <vector>

namespace clipvane::sandbox {

enum class access {
    read_beneath, // a folder: read its files and list it, and all beneath it
    read,         // one file: read it
    read_write,   // one file: read and write it (never make or remove it)
    run,          // one program: read and run it (the launcher's mkvtoolnix program)
};

struct grant {
    std::string path; // used when fd is -1
    int fd = -1;      // an open handle (O_PATH will do), kept by the caller
    access what = access::read;
};

// The one capability a worker started by root keeps; every other is
// dropped for good, from the bounding set on.
enum class keep {
    nothing,
    read_any,  // read and list every file (CAP_DAC_READ_SEARCH): a root scan reads others' files
    write_any, // open every file for writing (CAP_DAC_OVERRIDE): the copy the caller prepared
};

struct plan {
    std::vector<grant> grants;
    keep capability = keep::nothing;
    // The programs it may start, at exactly these addresses (from
    // pinned_path); each also needs an access::run grant.
    std::vector<const char *> programs;
    // When stopped, say so on standard error first, after this name
    // ("clipvane-reader"); nullptr: say nothing (the caller knows by the
    // exit status).
    const char *speaker = nullptr;
    // Calls numbered above this are answered ENOSYS; 0, or any number
    // above it: the highest the installed libseccomp knows. Only a test
    // lowers it, to see that answer given to a call it can make.
    int highest_call = 0;
};

// Enters the sandbox for good, for this process and all it starts; call it
// while it has one thread. Returns what is in force, as summary() in
// base/sandbox_status.h gives it ("Landlock ABI 7: files, network,
// scoping; seccomp: on", or what is missing and why).
std::string enter(const plan &p);

// A copy of `path` on a page of its own, never written again: the filter
// lets a worker run a program only by a name at such an address.
const char *pinned_path(const std::string &path);

} // namespace clipvane::sandbox
