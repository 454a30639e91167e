#pragma once

// What the worker programs' sandbox tells the programs that start them:
// which system call made it stop a worker, and what it does on this
// system. Plain C++: the worker programs are built with it, and the
// programs that start them never link the sandbox itself.

#include <array>
#include <string>

namespace clipvane::sandbox {

// The system calls a sandboxed worker is stopped for making (those it may
// not make in some cases, such as kill of another process, are among
// them; "truncate", by name, since Landlock before ABI 3 lets it cut any
// file; every call that changes a file's mode, owner, times or extended
// attributes, which Landlock has no right for). A stopped worker says
// which on standard error and exits with first_stop_status plus the
// call's place in this list.
inline constexpr std::array<const char *, 63> stopped_calls = {
    "execve", "execveat", "ptrace", "process_vm_readv", "process_vm_writev", "pidfd_getfd",
    "socket", "connect", "bind", "mount", "umount2", "pivot_root", "chroot", "unshare", "setns",
    "keyctl", "add_key", "request_key", "bpf", "perf_event_open", "io_uring_setup",
    "init_module", "finit_module", "kexec_load", "setuid", "setgid", "setreuid", "setregid",
    "setresuid", "setresgid", "setfsuid", "setfsgid", "setgroups", "kill", "tkill", "tgkill",
    "rt_sigqueueinfo", "rt_tgsigqueueinfo", "pidfd_send_signal", "ioctl", "truncate",
    "chmod", "fchmod", "fchmodat", "fchmodat2", "chown", "fchown", "lchown", "fchownat",
    "utime", "utimes", "utimensat", "futimesat", "setxattr", "lsetxattr", "fsetxattr",
    "removexattr", "lremovexattr", "fremovexattr", "setxattrat", "removexattrat", "file_setattr",
    "kexec_file_load"};
inline constexpr int first_stop_status = 160;
// An exit status is one byte: every call's status must fit in it, above
// the statuses the workers give for other ends (99 and below).
static_assert(first_stop_status > 99 && first_stop_status + int(stopped_calls.size()) - 1 <= 255,
              "a stopped call's exit status must fit in one byte");

// The environment variable that turns the sandbox off, or parts of it,
// for measuring only: "off", or any of "no-landlock", "no-seccomp" and
// "landlock-abi=N" (use no newer Landlock than N) separated by commas.
inline constexpr const char *switch_variable = "CLIPVANE_SANDBOX";

// The call the sandbox stopped a worker for, from the worker's wait
// status; nullptr when it ended otherwise.
const char *stopped_call(int wait_status);

// What the sandbox of the worker programs does here, as the reader
// `reader_program` says with --sandbox: "Landlock ABI 7: files, network,
// scoping; seccomp: on", or what is missing and why; "unknown (...)" when
// the reader cannot say.
std::string summary(const std::string &reader_program);

} // namespace clipvane::sandbox
