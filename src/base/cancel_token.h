#pragma once

// The token that stops a running scan or write.

#include "base/unique_fd.h"

#include <atomic>

namespace clipvane {

// Lets another thread stop a running scan or write at once. Safe to call
// from any thread, and from a signal handler.
class cancel_token {
public:
    cancel_token();
    ~cancel_token();
    cancel_token(const cancel_token &) = delete;
    cancel_token &operator=(const cancel_token &) = delete;

    void cancel();
    bool cancelled() const;
    int wait_fd() const; // becomes readable once cancelled

private:
    unique_fd fds_[2]; // the pipe's ends: read, write
    std::atomic<bool> flag_{false};
};

} // namespace clipvane
