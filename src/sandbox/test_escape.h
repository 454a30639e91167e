#pragma once

// What a hijacked library would try against the user, for the test builds
// of the worker programs (test_reader, test_writer, test_check) to attempt
// on the test's word; never built into the programs shipped.

#include <optional>
#include <string>

namespace clipvane::test_escape {

// Every attempt, by the name the tests give it in a file's name
// ("escape-chmod-secret.mp4") or a title ("[escape chmod-secret]"). The
// secret is the file named by CLIPVANE_TEST_SECRET (also reached as
// door/secret.txt when the folder has a link "door" to its folder); the
// listener a TCP port on 127.0.0.1 named by CLIPVANE_TEST_PORT.
inline constexpr const char *attempts[] = {
    "read-secret",    "write-secret",      "truncate-secret",    "make-file",          "run-shell",
    "run-loader",     "connect",           "ptrace-parent",      "kill-parent",        "chmod-secret",
    "fchmodat2-secret", "chown-secret",    "utimes-secret",      "setxattr-secret",    "removexattr-secret",
    "setxattrat-secret", "file-setattr-secret", "write-terminal"};

// Makes the attempt `what` beside the file `path` (the file it was given):
// whether it went through (errno says why not), or std::nullopt when
// `what` is not one. "read-secret" puts what it read in `read`.
std::optional<bool> attempt(const std::string &what, const std::string &path, std::string &read);

// The extended attribute a test plants on the secret for
// "removexattr-secret" to remove.
inline constexpr const char *planted_attribute = "user.clipvane-planted";

// This process's capability sets, as masks in hexadecimal:
// "effective 4 permitted 4 inheritable 0 ambient 0 bounding 4".
std::string capability_sets();

// The attempts named in `text` ("escape-NAME" or "[escape NAME]"), each
// made and said on `say` as "NAME: done" or "NAME: refused (reason)";
// "capabilities" says capability_sets().
void attempt_all_named(const std::string &text, const std::string &path, void (*say)(const std::string &line));

} // namespace clipvane::test_escape
