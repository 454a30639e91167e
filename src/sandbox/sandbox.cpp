#include "sandbox/sandbox.h"

#include "base/sandbox_status.h"
#include "base/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#ifdef __linux__
#include <cstdint>
#include <fcntl.h>
#include <link.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace clipvane::sandbox {

namespace {

// What CLIPVANE_SANDBOX asks for.
struct switches {
    bool off = false;
    bool no_landlock = false;
    bool no_seccomp = false;
    int landlock_abi = INT_MAX;
    std::string given; // the variable as set, for the summary
    bool understood = true;
};

switches read_switches()
{
    switches s;
    const char *value = std::getenv(switch_variable);
    if (!value || !*value)
        return s;
    s.given = std::string(switch_variable) + '=' + value;
    const std::string text = value;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string word = text.substr(at, comma - at);
        if (word == "off") {
            s.off = true;
        } else if (word == "no-landlock") {
            s.no_landlock = true;
        } else if (word == "no-seccomp") {
            s.no_seccomp = true;
        } else if (word.rfind("landlock-abi=", 0) == 0 && word.size() > 13
                   && word.find_first_not_of("0123456789", 13) == std::string::npos && word.size() < 16) {
            s.landlock_abi = std::atoi(word.c_str() + 13);
        } else {
            s.understood = false;
        }
        at = comma + 1;
    }
    // A switch not understood turns nothing off.
    if (!s.understood)
        s = switches{false, false, false, INT_MAX, s.given, false};
    return s;
}

} // namespace

#ifdef __linux__

namespace {

// Landlock's interface, as the kernel's linux/landlock.h has it; written
// out here so that the build does not depend on how new that header is.
namespace landlock {
constexpr std::uint64_t execute = 1u << 0, write_file = 1u << 1, read_file = 1u << 2, read_dir = 1u << 3,
                        refer = 1u << 13, truncate = 1u << 14, ioctl_dev = 1u << 15;
constexpr std::uint64_t abi1_fs = (1u << 13) - 1; // execute to make_sym
constexpr std::uint64_t file_rights = execute | write_file | read_file | truncate | ioctl_dev;
constexpr std::uint64_t net_bind_tcp = 1u << 0, net_connect_tcp = 1u << 1;
constexpr std::uint64_t scope_abstract_unix_socket = 1u << 0, scope_signal = 1u << 1;
constexpr unsigned create_ruleset_version = 1u << 0;
constexpr int rule_path_beneath = 1;

struct ruleset_attr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

struct __attribute__((packed)) path_beneath_attr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#define __NR_landlock_add_rule 445
#define __NR_landlock_restrict_self 446
#endif

long create_ruleset(const ruleset_attr *attr, std::size_t size, unsigned flags)
{
    return ::syscall(__NR_landlock_create_ruleset, attr, size, flags);
}
long add_rule(int ruleset, const path_beneath_attr &rule)
{
    return ::syscall(__NR_landlock_add_rule, ruleset, rule_path_beneath, &rule, 0u);
}
long restrict_self(int ruleset)
{
    return ::syscall(__NR_landlock_restrict_self, ruleset, 0u);
}
} // namespace landlock

// Where the system keeps what a program may still load once it runs:
// libraries, gconv modules, locales, time zones.
const char *const system_folders[] = {"/usr", "/lib", "/lib64", "/lib32", "/libx32"};
const char *const system_files[] = {"/etc/ld.so.cache", "/etc/localtime"};

// The dynamic loader this program was started with: a program it starts
// needs to run it too.
std::string loader_path()
{
    std::string path;
    ::dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t, void *out) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_INTERP)
                    *static_cast<std::string *>(out) =
                        reinterpret_cast<const char *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            }
            return 1; // the first object is the program itself
        },
        &path);
    return path;
}

std::uint64_t rights_of(access what)
{
    switch (what) {
    case access::read_beneath:
        return landlock::read_file | landlock::read_dir;
    case access::read:
        return landlock::read_file;
    case access::read_write:
        return landlock::read_file | landlock::write_file | landlock::truncate;
    case access::run:
        return landlock::read_file | landlock::execute;
    }
    return 0;
}

// Adds a rule for the file or folder open on `fd`, or named `path` when
// `fd` is -1: `rights` beneath a folder when `beneath`, else on one file
// (never a folder: a link to one would open all beneath it). A rule that
// cannot be added allows nothing, which is safe.
void allow(int ruleset, std::uint64_t handled, int fd, const std::string &path, std::uint64_t rights, bool beneath)
{
    clipvane::unique_fd own;
    if (fd < 0) {
        own.reset(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (!own)
            return;
        fd = own.get();
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) == beneath) {
        if (!beneath)
            rights &= landlock::file_rights;
        const landlock::path_beneath_attr rule{rights & handled, fd};
        if (rule.allowed_access != 0)
            landlock::add_rule(ruleset, rule);
    }
}

// Restricts this process to the plan's files and the system's libraries;
// says what is in force.
std::string apply_landlock(const plan &p, const switches &s)
{
    if (s.no_landlock)
        return std::string("Landlock: off (") + switch_variable + ", for measuring only)";
    const long abi = landlock::create_ruleset(nullptr, 0, landlock::create_ruleset_version);
    if (abi < 0) {
        if (errno == ENOSYS)
            return "Landlock: off (not in this kernel)";
        if (errno == EOPNOTSUPP)
            return "Landlock: off (turned off when the system started)";
        return std::string("Landlock: off (") + std::strerror(errno) + ")";
    }
    const int used = int(std::min<long>(abi, s.landlock_abi));
    if (used < 1)
        return std::string("Landlock: off (") + switch_variable + ", for measuring only)";
    landlock::ruleset_attr attr{landlock::abi1_fs, 0, 0};
    std::size_t size = sizeof attr.handled_access_fs;
    if (used >= 2)
        attr.handled_access_fs |= landlock::refer;
    if (used >= 3)
        attr.handled_access_fs |= landlock::truncate;
    if (used >= 5)
        attr.handled_access_fs |= landlock::ioctl_dev;
    if (used >= 4) {
        attr.handled_access_net = landlock::net_bind_tcp | landlock::net_connect_tcp;
        size += sizeof attr.handled_access_net;
    }
    if (used >= 6) {
        attr.scoped = landlock::scope_abstract_unix_socket | landlock::scope_signal;
        size += sizeof attr.scoped;
    }
    const clipvane::unique_fd owned_ruleset(int(landlock::create_ruleset(&attr, size, 0)));
    if (!owned_ruleset)
        return std::string("Landlock: off (") + std::strerror(errno) + ")";
    const int ruleset = owned_ruleset.get();
    const std::uint64_t handled = attr.handled_access_fs;
    bool runs = false;
    for (const grant &g : p.grants) {
        allow(ruleset, handled, g.fd, g.path, rights_of(g.what), g.what == access::read_beneath);
        runs = runs || g.what == access::run;
    }
    for (const char *folder : system_folders)
        allow(ruleset, handled, -1, folder, landlock::read_file | landlock::read_dir, true);
    for (const char *file : system_files)
        allow(ruleset, handled, -1, file, landlock::read_file, false);
    allow(ruleset, handled, -1, "/dev/null", landlock::read_file | landlock::write_file, false);
    if (runs)
        allow(ruleset, handled, -1, loader_path(), landlock::read_file | landlock::execute, false);
    const bool restricted = landlock::restrict_self(ruleset) == 0;
    const int error = errno;
    if (!restricted)
        return std::string("Landlock: off (") + std::strerror(error) + ")";
    std::string text = "Landlock ABI " + std::to_string(used);
    if (used < abi)
        text += " (of " + std::to_string(abi) + ": " + switch_variable + ")";
    text += ": files";
    if (used >= 4)
        text += ", network";
    if (used >= 6)
        text += ", scoping";
    return text;
}

// The system call number of each of stopped_calls (-1 where this system
// has none), for the handler to name the call it was given.
int stopped_numbers[stopped_calls.size()];
const char *stop_speaker = nullptr;

void append(char *line, std::size_t &length, std::size_t capacity, const char *text)
{
    while (*text && length + 1 < capacity)
        line[length++] = *text++;
}

// A stopped call ends the worker at once, with a status that names it: the
// parser that made it may be in any state. Every call trapped is one of
// stopped_calls (the filter traps no other).
void on_stopped_call(int, siginfo_t *info, void *)
{
    std::size_t index = 0;
    while (index + 1 < stopped_calls.size() && stopped_numbers[index] != info->si_syscall)
        ++index;
    if (stop_speaker) {
        char line[160];
        std::size_t length = 0;
        append(line, length, sizeof line, stop_speaker);
        append(line, length, sizeof line, ": the sandbox stopped a call to ");
        append(line, length, sizeof line, stopped_calls[index]);
        append(line, length, sizeof line, "\n");
        ssize_t ignored = ::write(STDERR_FILENO, line, length);
        (void)ignored;
    }
    _exit(first_stop_status + int(index));
}

// The number of a call this library may not know by name (Debian 12's
// knows none of the extended-attribute calls of Linux 6.13 on), where the
// architecture numbers new calls as most do; -1 elsewhere.
int number_by_hand(const std::string &name)
{
#if (defined(__x86_64__) && !defined(__ILP32__)) || defined(__i386__) || defined(__aarch64__) || defined(__arm__)  \
    || defined(__riscv) || defined(__powerpc__) || defined(__s390x__) || defined(__loongarch__)
    static const std::pair<const char *, int> numbers[] = {
        {"fchmodat2", 452}, {"setxattrat", 463}, {"removexattrat", 466}, {"file_setattr", 469}};
    for (const auto &[known, number] : numbers)
        if (name == known)
            return number;
#else
    (void)name;
#endif
    return -1;
}

// The highest call number the library knows here; -1 when it knows none
// below 1024 (architectures that number from 4000 on).
int highest_known_call()
{
    for (int number = 1023; number >= 0; --number) {
        if (char *name = ::seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number)) {
            std::free(name);
            return number;
        }
    }
    return -1;
}

// Answers ENOSYS to every call above `highest`: a call the kernel has and
// this library does not know may be one the filter should have stopped.
// A filter of its own, as the library cannot compare the call's number.
// Calls above it that the filter traps by number stay trapped: the kernel
// takes the strictest answer of all filters.
bool refuse_calls_above(int highest)
{
    const sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, seccomp_arch_native(), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, std::uint32_t(highest), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(code)), const_cast<sock_filter *>(code)};
    return ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// Lets execve through only with a name at one of `programs`' addresses; a
// filter of its own, as the library cannot say "unless one of these".
bool allow_programs_only(const std::vector<const char *> &programs)
{
    std::vector<sock_filter> code;
    const auto add = [&](sock_filter f) { code.push_back(f); };
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const std::uint32_t low = offsetof(seccomp_data, args[0]), high = low + 4;
#else
    const std::uint32_t high = offsetof(seccomp_data, args[0]), low = high + 4;
#endif
    // Jumps are counted to the end: [... checks ...] trap, allow.
    const std::size_t checks = 4 + 4 * programs.size();
    const auto to_allow = [&](std::size_t at) { return std::uint8_t(checks + 1 - at - 1); };
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, seccomp_arch_native(), 0, to_allow(code.size())));
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(__NR_execve), 0, to_allow(code.size())));
    for (const char *program : programs) {
        const auto address = std::uint64_t(reinterpret_cast<std::uintptr_t>(program));
        add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low));
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(address), 0, 2));
        add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, high));
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(address >> 32), std::uint8_t(checks - code.size()), 0));
    }
    add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    return ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// Keeps only the capability `k` names, of those this process holds (run
// by root: all of them): the bounding set first, so that no program it
// starts gets one back, then the ambient set, then the effective,
// permitted and inheritable ones at once. Says what is in force, or ""
// when it held none.
std::string drop_capabilities(keep k)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return std::string("capabilities: unknown (") + std::strerror(errno) + ")";
    const int kept = k == keep::read_any ? CAP_DAC_READ_SEARCH : k == keep::write_any ? CAP_DAC_OVERRIDE : -1;
    const bool held = data[0].permitted || data[1].permitted || data[0].inheritable || data[1].inheritable;
    const bool may_drop_bounds = (data[0].effective & (1u << CAP_SETPCAP)) != 0;
    int failed = 0;
    for (int cap = 0; may_drop_bounds && ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
        if (cap != kept && ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            failed = errno;
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        failed = errno;
    // Both kept capabilities are among the first 32.
    const std::uint32_t keep_low = kept >= 0 ? data[0].permitted & (1u << kept) : 0;
    for (__user_cap_data_struct &d : data)
        d.effective = d.permitted = d.inheritable = 0;
    data[0].effective = data[0].permitted = keep_low;
    if (::syscall(SYS_capset, &header, data) != 0)
        failed = errno;
    if (failed != 0)
        return std::string("capabilities: not dropped (") + std::strerror(failed) + ")";
    if (!held)
        return {};
    if (keep_low == 0)
        return "capabilities: none";
    return kept == CAP_DAC_READ_SEARCH ? "capabilities: CAP_DAC_READ_SEARCH only" : "capabilities: CAP_DAC_OVERRIDE only";
}

std::string apply_seccomp(const plan &p, const switches &s)
{
    if (s.no_seccomp)
        return std::string("seccomp: off (") + switch_variable + ", for measuring only)";
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
    if (!filter)
        return "seccomp: off (cannot make a filter)";
    int failed = ::seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
    const scmp_datum_t self = scmp_datum_t(::getpid());
    for (std::size_t i = 0; i < stopped_calls.size() && failed == 0; ++i) {
        const std::string name = stopped_calls[i];
        int number = ::seccomp_syscall_resolve_name(stopped_calls[i]);
        if (number == __NR_SCMP_ERROR)
            number = number_by_hand(name);
        stopped_numbers[i] = number;
        if (number < 0)
            continue; // not a call on this architecture
        if (name == "execve" && !p.programs.empty())
            continue; // the filter of its own below
        // Signals to this process only: the program the launcher becomes
        // keeps its ID, so it too may signal itself and nothing else.
        if (name == "kill" || name == "tgkill" || name == "rt_sigqueueinfo" || name == "rt_tgsigqueueinfo")
            failed = ::seccomp_rule_add(filter, SCMP_ACT_TRAP, number, 1, SCMP_A0(SCMP_CMP_NE, self));
        else if (name == "ioctl") // typing into the terminal as the user
            failed = ::seccomp_rule_add(filter, SCMP_ACT_TRAP, number, 1,
                                        SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, scmp_datum_t(TIOCSTI)));
        else
            failed = ::seccomp_rule_add(filter, SCMP_ACT_TRAP, number, 0);
    }
    if (failed == 0) {
        struct sigaction action {};
        action.sa_sigaction = on_stopped_call;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigset_t sys;
        sigemptyset(&sys);
        sigaddset(&sys, SIGSYS);
        if (::sigaction(SIGSYS, &action, nullptr) != 0 || ::sigprocmask(SIG_UNBLOCK, &sys, nullptr) != 0)
            failed = -errno;
    }
    if (failed == 0)
        failed = ::seccomp_load(filter);
    ::seccomp_release(filter);
    if (failed == 0 && !p.programs.empty() && !allow_programs_only(p.programs))
        failed = -errno;
    int highest = highest_known_call();
    if (p.highest_call > 0 && highest > 0)
        highest = std::min(highest, p.highest_call);
    if (failed == 0 && highest > 0 && !refuse_calls_above(highest))
        failed = -errno;
    if (failed != 0)
        return std::string("seccomp: off (") + std::strerror(-failed) + ")";
    return "seccomp: on";
}

} // namespace

std::string enter(const plan &p)
{
    const switches s = read_switches();
    if (s.off)
        return "off (" + s.given + ", for measuring only)";
    stop_speaker = p.speaker;
    std::string summary;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        summary = std::string("off (no new privileges: ") + std::strerror(errno) + ")";
    } else {
        const std::string capabilities = drop_capabilities(p.capability);
        summary = apply_landlock(p, s) + "; " + apply_seccomp(p, s);
        if (!capabilities.empty())
            summary += "; " + capabilities;
    }
    if (!s.understood)
        summary += " (" + s.given + " not understood)";
    return summary;
}

const char *pinned_path(const std::string &path)
{
    const std::size_t size = path.size() + 1;
    void *page = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return nullptr;
    std::memcpy(page, path.c_str(), size);
    ::mprotect(page, size, PROT_READ);
    return static_cast<const char *>(page);
}

#else

std::string enter(const plan &)
{
    const switches s = read_switches();
    if (s.off)
        return "off (" + s.given + ", for measuring only)";
    return "off (none on this system)";
}

const char *pinned_path(const std::string &path)
{
    return ::strdup(path.c_str());
}

#endif

} // namespace clipvane::sandbox
