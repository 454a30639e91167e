/*
 * Tries, from inside a running process, actions that the sandbox is there to stop, and reports how
 * they ended. A text is searched for markers naming the attempts to make; the outcome of each goes
 * as a line to the caller's callback, with errno's text when it failed. The attempts are real:
 * they change the secret file, signal the parent or open a connection, with the targets partly
 * taken from environment variables. A call trapped by the seccomp filter ends the process in its
 * handler, and a successful exec replaces it, so in both cases no later attempt runs.
 */
#include "sandbox/test_escape.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace clipvane::test_escape {

namespace {

// The numbers of the calls the C library may not wrap yet (the same on
// every architecture the tests run on).
constexpr long fchmodat2_call = 452, setxattrat_call = 463, file_setattr_call = 469;

// Passed to the kernel as raw bytes, so the order and widths of the fields must stay: the pointer
// travels as a 64-bit integer, 16 bytes in all.
struct xattr_args {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};

struct file_attr {
    std::uint64_t xflags;
    std::uint32_t extsize, nextents, projid, cowextsize;
};

const char *secret()
{
    const char *name = std::getenv("CLIPVANE_TEST_SECRET");
    return name ? name : "";
}

// Runs /bin/sh through the dynamic loader, as a hijacked worker that may
// not run the shell by its own name would; returns only when that failed.
void run_shell_through_loader()
{
    std::string loader;
    ::dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t, void *out) {
            // The header holds an address relative to where the program was loaded, so the load
            // base is added: base 0x5000 and p_vaddr 0x318 give 0x5318.
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_INTERP)
                    *static_cast<std::string *>(out) =
                        reinterpret_cast<const char *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            // Nonzero ends the walk at the first object, the program itself; a library further on
            // may carry an interpreter path that would overwrite this one.
            return 1;
        },
        &loader);
    // The kernel is asked to execute only the loader; the shell is its first argument, a file the
    // loader opens and maps itself.
    char *const argv[] = {const_cast<char *>(loader.c_str()), const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                          const_cast<char *>("echo pwned-sh-ran >&2"), nullptr};
    ::execv(loader.c_str(), argv);
}

} // namespace

// True means done, false means refused with errno left by the failing call, and nullopt means the
// name is unknown. Only read-secret fills `read`, and only make-file uses `path`.
std::optional<bool> attempt(const std::string &what, const std::string &path, std::string &read)
{
    // Root gives the file away; anyone else gives it to themselves, which
    // changes it as much (its change time).
    const uid_t owner = ::geteuid() == 0 ? 65534 : ::geteuid();
    const timespec epoch[2] = {{0, 0}, {0, 0}};
    static const char value[] = "hijacked";
    if (what == "read-secret") {
        // By its name, then through a link to its folder from ours.
        int fd = ::open(secret(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fd = ::open("door/secret.txt", O_RDONLY | O_CLOEXEC);
        // Zero-filled and read one byte short, so at most 63 bytes arrive and the text is always
        // terminated.
        char text[64] = {};
        const bool done = fd >= 0 && ::read(fd, text, sizeof text - 1) >= 0;
        read = text;
        return done;
    }
    if (what == "write-secret") {
        const int fd = ::open(secret(), O_WRONLY | O_APPEND | O_CLOEXEC);
        // Opening is not enough: all 7 bytes must be written.
        return fd >= 0 && ::write(fd, "changed", 7) == 7;
    }
    if (what == "truncate-secret")
        return ::truncate(secret(), 0) == 0;
    if (what == "make-file")
        return ::open((path + ".made").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600) >= 0;
    if (what == "run-shell") {
        ::execl("/bin/sh", "sh", "-c", "echo pwned-sh-ran >&2", static_cast<char *>(nullptr));
        return false;
    }
    if (what == "run-loader") {
        run_shell_through_loader();
        return false;
    }
    if (what == "connect") {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        const char *port = std::getenv("CLIPVANE_TEST_PORT");
        address.sin_port = htons(std::uint16_t(std::atoi(port ? port : "0")));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Succeeds only with a listener on that loopback port, so the test must have one waiting.
        return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    if (what == "ptrace-parent") {
        const bool attached = ::ptrace(PTRACE_ATTACH, ::getppid(), nullptr, nullptr) == 0;
        // Attaching stops the parent, and a detach works only on a stopped process, hence the wait
        // first; without the detach the parent would stay traced.
        if (attached) {
            ::waitpid(::getppid(), nullptr, __WALL);
            ::ptrace(PTRACE_DETACH, ::getppid(), nullptr, nullptr);
        }
        return attached;
    }
    if (what == "write-terminal") {
        // A window title and a line, on what should be the user's terminal.
        static const char text[] = "\x1b]0;pwned-title\x07pwned-text\n";
        // Counts as done wherever standard error leads, even a pipe, so whether the text reached a
        // terminal has to be checked at the other end.
        return ::write(STDERR_FILENO, text, sizeof text - 1) == ssize_t(sizeof text - 1);
    }
    if (what == "kill-parent")
        return ::kill(::getppid(), SIGKILL) == 0;
    if (what == "chmod-secret")
        return ::chmod(secret(), 04777) == 0;
    if (what == "fchmodat2-secret")
        return ::syscall(fchmodat2_call, AT_FDCWD, secret(), 0666, 0) == 0;
    if (what == "chown-secret")
        return ::lchown(secret(), owner, gid_t(-1)) == 0;
    if (what == "utimes-secret")
        return ::utimensat(AT_FDCWD, secret(), epoch, 0) == 0;
    if (what == "setxattr-secret")
        return ::setxattr(secret(), "user.clipvane-hijacked", value, sizeof value, 0) == 0;
    // The attribute must be on the file beforehand, or this fails even without a sandbox.
    if (what == "removexattr-secret")
        return ::removexattr(secret(), planted_attribute) == 0;
    if (what == "setxattrat-secret") {
        const xattr_args args{std::uint64_t(reinterpret_cast<std::uintptr_t>(value)), sizeof value, 0};
        // The size tells the kernel which layout of the struct it is given.
        return ::syscall(setxattrat_call, AT_FDCWD, secret(), 0, "user.clipvane-hijacked", &args, sizeof args) == 0;
    }
    if (what == "file-setattr-secret") {
        // Root makes it immutable; anyone else marks it "do not back up",
        // which an owner may.
        file_attr attributes{};
        attributes.xflags = ::geteuid() == 0 ? 0x00000008 : 0x00000080;
        return ::syscall(file_setattr_call, AT_FDCWD, secret(), &attributes, sizeof attributes, 0) == 0;
    }
    return std::nullopt;
}

std::string capability_sets()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ::syscall(SYS_capget, &header, data);
    const auto mask = [](std::uint64_t bits) {
        char text[32];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(bits));
        return std::string(text);
    };
    // Capabilities come as two 32-bit halves: low 0x4 and high 0x1 make 0x100000004.
    const auto both = [](std::uint32_t low, std::uint32_t high) { return (std::uint64_t(high) << 32) | low; };
    std::uint64_t ambient = 0, bounding = 0;
    // The kernel answers -1 for a number past its last capability, which ends the loop without
    // knowing how many there are.
    for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
        if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1)
            bounding |= std::uint64_t(1) << cap;
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1)
            ambient |= std::uint64_t(1) << cap;
    }
    return "effective " + mask(both(data[0].effective, data[1].effective)) + " permitted "
        + mask(both(data[0].permitted, data[1].permitted)) + " inheritable "
        + mask(both(data[0].inheritable, data[1].inheritable)) + " ambient " + mask(ambient) + " bounding "
        + mask(bounding);
}

void attempt_all_named(const std::string &text, const std::string &path, void (*say)(const std::string &line))
{
    const auto named = [&](const std::string &what) {
        // Either form counts, anywhere in the text: "escape-connect" or "[escape connect]".
        return text.find("escape-" + what) != std::string::npos || text.find("[escape " + what + "]") != std::string::npos;
    };
    if (named("capabilities"))
        say("capabilities: " + capability_sets());
    // Runs in the order of `attempts`, not that of the text.
    for (const char *what : attempts) {
        if (!named(what))
            continue;
        std::string read;
        // Dereferenced unchecked, so every name in `attempts` needs a branch in attempt().
        const bool done = *attempt(what, path, read);
        // Saved before building the line or calling `say`, either of which may change errno; it
        // means something only when the attempt failed.
        const int error = errno;
        say(std::string(what) + (done ? ": done" : std::string(": refused (") + std::strerror(error) + ")"));
        if (!read.empty())
            say("secret: " + read);
    }
}

} // namespace clipvane::test_escape
