#pragma once
// Collects child processes that were started and not waited for (an opener that may run as long
// as the browser it starts), so that none stays a zombie: one "reaper" thread, started with the
// first child, waits for all of them at once. Its owner's end ends the thread at once; children
// still running then are left to end on their own, outside this process's care.
//
// Thread-safety: `adopt` from any thread; the destructor from the owner's.

#include <sys/types.h>

#include <mutex>
#include <vector>

#include "recorder_core/owned_thread.hpp"

namespace recorder_core {

class ChildReaper {
public:
    ChildReaper() = default;
    ~ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // Waits for `pid` in the background. False when no thread could be started for it: the
    // child then stays a zombie until this process ends.
    bool adopt(pid_t pid);

private:
    void run();

    std::mutex mutex_;
    std::vector<pid_t> adopted_;  // handed over, not yet watched by the thread
    bool stopping_ = false;
    int wake_ = -1;  // eventfd: a new child or the end
    OwnedThread thread_;
};

}  // namespace recorder_core
