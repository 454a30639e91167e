#include "base/parent_watch.h"

#include <unistd.h>

#ifdef __linux__
#include <signal.h>
#include <sys/prctl.h>
#else
#include <thread>
#endif

namespace clipvane {

bool die_with_parent(pid_t parent, [[maybe_unused]] int exit_status, [[maybe_unused]] void (*last_words)())
{
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may be gone already, before the call above was made.
    return ::getppid() == parent;
#else
    if (::getppid() != parent)
        return false;
    // No parent-death signal here: watch for being handed to another
    // parent, which happens the moment the parent is gone.
    std::thread([parent, exit_status, last_words] {
        while (::getppid() == parent)
            ::usleep(100000);
        if (last_words)
            last_words();
        _exit(exit_status);
    }).detach();
    return true;
#endif
}

} // namespace clipvane
