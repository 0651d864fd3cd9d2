#pragma once
// Test helper: the threads of this process, to see that an owner leaves none behind.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace recorder_core::testing {

inline std::size_t thread_count() {
    // A sanitizer starts a thread of its own along with the process's first thread: start one
    // before counting, so that a count taken before any other thread matches a later one.
    static const bool runtime_threads_started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtime_threads_started;
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A thread that has returned may still show for a moment while the system removes it.
inline std::size_t thread_count_settled(std::size_t expected, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t n = thread_count();
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = thread_count();
    }
    return n;
}

}  // namespace recorder_core::testing
