#pragma once
// The one way a handle owns a thread. `start` runs the body on a new thread; a thread the system
// will not start is an error value, never an exception. The owner gives at start what asks the
// body to end (a flag, a command on its channel); `stop_and_join` asks and then waits, and so
// do a move over it and its end. Moving hands the thread over; the moved-from owner holds none.
//
// Thread-safety: an owner belongs to one thread (its handle's).

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "recorder_core/result.hpp"

namespace recorder_core {

// A thread the system would not start: its name and the system's reason.
struct ThreadStartError {
    std::string name;
    std::error_code code;
    // "impossible de lancer le thread <name>"
    std::string display() const;
};

class OwnedThread {
public:
    OwnedThread() = default;

    template <class Body>
    static Result<OwnedThread, ThreadStartError> start(std::string_view name, Body&& body,
                                                  std::function<void()> ask_to_stop = {}) {
        try {
            return OwnedThread(std::thread(std::forward<Body>(body)), std::move(ask_to_stop));
        } catch (const std::system_error& e) {
            return Err(ThreadStartError{std::string(name), e.code()});
        }
    }

    OwnedThread(OwnedThread&& other) noexcept = default;
    OwnedThread& operator=(OwnedThread&& other) noexcept {
        if (this != &other) {
            stop_and_join();
            thread_ = std::move(other.thread_);
            ask_to_stop_ = std::move(other.ask_to_stop_);
        }
        return *this;
    }
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;
    ~OwnedThread() { stop_and_join(); }

    // Not yet joined.
    bool running() const { return thread_.joinable(); }
    // Asks the body to end, as given at start, and waits for it; nothing when not running.
    void stop_and_join() {
        if (!thread_.joinable()) return;
        if (ask_to_stop_) ask_to_stop_();
        join();
    }
    // Waits for the body to end on its own (the owner asked it some other way).
    void join();

private:
    OwnedThread(std::thread thread, std::function<void()> ask_to_stop)
        : thread_(std::move(thread)), ask_to_stop_(std::move(ask_to_stop)) {}

    std::thread thread_;
    std::function<void()> ask_to_stop_;
};

}  // namespace recorder_core
