#pragma once

// The read lease a write holds on the original, to notice another
// program writing it.

#include <QString>

namespace clipvane {

// A read lease on the original, held from before the copy until after the
// swap. The system then refuses it while another program of this machine
// has the file open for writing, and tells us (by breaking it) when one
// opens it. The break is signalled with SIGURG, whose default is to be
// ignored: the lease is looked at between steps instead.
class read_lease {
public:
    read_lease() = default;
    read_lease(const read_lease &) = delete;
    read_lease &operator=(const read_lease &) = delete;
    ~read_lease() { release(); }

    // Takes it on `fd`, open read-only. Returns the refusal, or empty
    // (also where no lease can be had: not the owner, a network file
    // system; the checks by time and size stand alone there).
    QString take(int fd);

    // The reason to stop: another program opened the file for writing.
    QString broken() const;

    // Gives it back, so that a program waiting to write goes on at once.
    void release();

private:
    int fd_ = -1;
    bool held_ = false;
};

} // namespace clipvane
