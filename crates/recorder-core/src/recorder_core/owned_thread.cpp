#include "recorder_core/owned_thread.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace recorder_core {

void OwnedThread::join() {
    if (!thread_.joinable()) return;
    try {
        thread_.join();
    } catch (const std::system_error& e) {
        // Only a thread joining itself or a broken system gets here: going on would leave a
        // thread running over freed state.
        std::fprintf(stderr, "failed to join thread: %s\n", e.what());
        std::abort();
    }
}

std::string ThreadStartError::display() const { return fmt::format("impossible de lancer le thread {}", name); }

}  // namespace recorder_core
