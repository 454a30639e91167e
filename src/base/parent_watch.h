#pragma once

// A worker program ends with the program that started it, even when that
// one is killed: a worker nobody waits for must not go on writing.

#include <sys/types.h>

namespace clipvane {

// Makes this process end once `parent` is gone: killed by the system on
// Linux, and on macOS ended by a watcher thread with `exit_status`, after
// `last_words` (when given) has run on that thread. False when `parent`
// is gone already, or is not this process's parent.
bool die_with_parent(pid_t parent, int exit_status, void (*last_words)() = nullptr);

} // namespace clipvane
