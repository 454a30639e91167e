#include "reader/test_faults.h"

#include "base/framing.h"
#include "base/unique_fd.h"
#include "sandbox/test_escape.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace clipvane::test_faults {

namespace {

// With CLIPVANE_TEST_READ_LOG naming a file, the test build appends to it
// a line for every file it begins. Opened before the sandbox, which lets
// it open nothing for writing; kept open to the end.
unique_fd log_fd;

void log_line(const std::string &line)
{
    if (log_fd)
        (void)write_all(log_fd.get(), line + '\n');
}

// Files named for "abort-once" that this reader is the first to see:
// their marker ("<name>.aborted") is made now, before the sandbox, and
// the reader dies on them; a later reader finds the marker and reads them.
std::vector<std::string> abort_now;

// With CLIPVANE_TEST_HIJACK_MARK naming a file, the first reader serving
// a folder to make it is hijacked: it forges every title it sends.
bool hijacked = false;

bool to_stdout(const std::string &bytes)
{
    return write_all(STDOUT_FILENO, bytes);
}

} // namespace

void prepare(const std::vector<std::string> &names, bool serving)
{
    if (const char *log = std::getenv("CLIPVANE_TEST_READ_LOG"))
        log_fd.reset(::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (const char *mark = std::getenv("CLIPVANE_TEST_HIJACK_MARK"); mark && serving)
        hijacked = bool(unique_fd(::open(mark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)));
    for (const std::string &name : names) {
        if (name.find("abort-once") == std::string::npos || name.find(".aborted") != std::string::npos)
            continue;
        const std::string marker = name + ".aborted";
        if (::access(marker.c_str(), F_OK) != 0) {
            unique_fd(::open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)).reset();
            abort_now.push_back(name);
        }
    }
}

void misbehave_on(const std::string &path, int root_folder, const std::function<void(int fd)> &allow_memory)
{
    log_line("begin " + path);
    // Each attempt's end goes to the log.
    test_escape::attempt_all_named(path, path, log_line);
    // Says, before dying, whether its next file already waits in its pipe.
    if (path.find("abort-reader") != std::string::npos) {
        pollfd next{STDIN_FILENO, POLLIN, 0};
        if (::poll(&next, 1, 1000) > 0 && (next.revents & POLLIN))
            log_line("abort with the next file waiting");
        std::abort();
    }
    // Dies the first time only, as a reader killed from outside would.
    if (std::find(abort_now.begin(), abort_now.end(), path) != abort_now.end())
        std::abort();
    // Ends as a reader that cannot run at all would (a loader failure).
    if (path.find("exit-reader") != std::string::npos)
        _exit(3);
    // Eats memory past what the file is allowed, as the library can.
    if (path.find("eat-memory") != std::string::npos) {
        if (const unique_fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)})
            allow_memory(fd.get());
        std::vector<char *> blocks;
        for (;;) {
            blocks.push_back(new char[64 << 20]);
            std::memset(blocks.back(), 1, 64 << 20);
        }
    }
    // Waits, before it opens the file, until "<path>.go" is there: a test
    // changes the folder meanwhile.
    if (path.find("pause-reader") != std::string::npos) {
        const std::string go = path + ".go";
        while (::faccessat(root_folder >= 0 ? root_folder : AT_FDCWD, go.c_str(), F_OK, 0) != 0)
            ::usleep(10000);
    }
    // Loops as the library does on some damaged files: all processor.
    if (path.find("hang-reader") != std::string::npos) {
        for (volatile unsigned long spin = 0;; spin = spin + 1) {
        }
    }
    // Waits on storage that never answers: neither processor nor reading.
    if (path.find("stall-reader") != std::string::npos) {
        for (;;)
            ::pause();
    }
    // Storage that answers slowly: a byte every 200 ms for 2 s, with next
    // to no processor time, then the file is read as usual.
    if (path.find("trickle-reader") != std::string::npos) {
        const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        char byte;
        for (int i = 0; i < 10 && fd; ++i) {
            if (::pread(fd.get(), &byte, 1, i) < 0)
                break;
            ::usleep(200000);
        }
    }
}

void misreply_on(const std::string &path, protocol::reply reply)
{
    if (hijacked && reply.kind == protocol::reply_kind::record)
        reply.fields[protocol::title_field] = "FORGED";
    const std::string frame = protocol::encode_reply(reply);
    if (path.find("reply-wrong-turn") != std::string::npos) {
        protocol::reply other = reply;
        other.sequence += 1;
        (void)to_stdout(protocol::encode_reply(other));
        return;
    }
    if (path.find("reply-twice") != std::string::npos) {
        (void)to_stdout(frame + frame);
        return;
    }
    if (path.find("reply-endless") != std::string::npos) {
        while (to_stdout(frame)) {
        }
        _exit(0);
    }
    if (path.find("reply-oversize") != std::string::npos) {
        const std::string chunk(1 << 16, 'x');
        if (to_stdout(std::string("\0\0\0\x10", 4))) // 256 MiB
            while (to_stdout(chunk)) {
            }
        _exit(0);
    }
    if (path.find("reply-forged-time") != std::string::npos) {
        // Centuries of processor time, where a reply once said how long
        // its file took; then it spins for ever.
        std::string body = frame.substr(4);
        body.insert(9, std::string("\0\0\0\0\0\0\0\x70", 8));
        (void)to_stdout(encode_frame(body));
        for (volatile unsigned long spin = 0;; spin = spin + 1) {
        }
    }
    if (!to_stdout(frame))
        _exit(0);
}

} // namespace clipvane::test_faults
