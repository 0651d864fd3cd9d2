#pragma once
// A flag shared between the owner of a blocking client and the thread that runs it: once set,
// or once the instant it was set for has come, the request in progress ends at once and every
// later one fails at once. Any HTTP client of ours may watch one.
//
// Thread-safety: `cancel` and `cancel_at` from any thread; copies share the flag.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/eventfd.h>
#include <unistd.h>

namespace recorder_cloud::http {

class CancelFlag {
    struct State;

public:
    using Clock = std::chrono::steady_clock;

    CancelFlag() : state_(std::make_shared<State>()) {}

    // A moved-from flag is never set.
    void cancel() const { cancel_at(Clock::time_point::min()); }

    // From `when` on the flag counts as set; an earlier instant given before stays.
    void cancel_at(Clock::time_point when) const {
        if (!state_) return;
        const Clock::rep wanted = when.time_since_epoch().count();
        Clock::rep current = state_->deadline.load();
        while (wanted < current && !state_->deadline.compare_exchange_weak(current, wanted)) {
        }
        // Clients waiting on the network look at the new instant now rather than at their next wake-up.
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, wake] : state_->waiting) wake();
    }

    bool cancelled() const { return state_ && Clock::now() >= deadline(); }

    // The instant the flag counts as set from (never: the clock's largest value).
    Clock::time_point deadline() const {
        return state_ ? Clock::time_point(Clock::duration(state_->deadline.load())) : Clock::time_point::max();
    }

    // Calls `wake` on every later `cancel`/`cancel_at` while the returned registration lives;
    // `wake` must not block.
    class Waiting {
    public:
        Waiting() = default;
        Waiting(Waiting&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
        Waiting& operator=(Waiting&&) = delete;
        Waiting(const Waiting&) = delete;
        ~Waiting() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->waiting.erase(id_);
        }

    private:
        friend class CancelFlag;
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    Waiting on_cancel(std::function<void()> wake) const {
        Waiting waiting;
        if (!state_) return waiting;
        std::lock_guard lock(state_->mutex);
        waiting.id_ = ++state_->next_id;
        state_->waiting.emplace(waiting.id_, std::move(wake));
        waiting.state_ = state_;
        return waiting;
    }

    // Waits `delay`, or less when the flag is set meanwhile; false when it is set.
    bool sleep_for(Clock::duration delay) const {
        const auto until = Clock::now() + delay;
        std::mutex mutex;
        std::condition_variable woken;
        // Declared after what it touches: unregistered before they go.
        const Waiting waiting = on_cancel([&] {
            std::lock_guard lock(mutex);
            woken.notify_all();
        });
        std::unique_lock lock(mutex);
        for (auto now = Clock::now(); !cancelled() && now < until; now = Clock::now()) {
            woken.wait_until(lock, std::max(now, std::min(until, deadline())));
        }
        return !cancelled();
    }

private:
    struct State {
        std::atomic<Clock::rep> deadline{Clock::time_point::max().time_since_epoch().count()};
        std::mutex mutex;
        std::map<std::uint64_t, std::function<void()>> waiting;
        std::uint64_t next_id = 0;
    };
    std::shared_ptr<State> state_;
};

// A descriptor that becomes readable when the flag is set (or given an instant), for waits in
// poll() beside other descriptors; -1 when the system refuses one.
class CancelWake {
public:
    explicit CancelWake(const CancelFlag& flag) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ >= 0) {
            waiting_.emplace(flag.on_cancel([fd = fd_] {
                const std::uint64_t one = 1;
                [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
            }));
        }
    }
    ~CancelWake() {
        waiting_.reset();  // no wake after the close
        if (fd_ >= 0) ::close(fd_);
    }
    CancelWake(const CancelWake&) = delete;
    CancelWake& operator=(const CancelWake&) = delete;

    int fd() const { return fd_; }
    // Empties the descriptor after a wake that was an instant given, not the flag set.
    void clear() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(fd_, &count, sizeof count);
    }

private:
    int fd_;
    std::optional<CancelFlag::Waiting> waiting_;
};

// The transport's text of a request cut short by its owner.
inline constexpr const char* CANCELLED_TEXT = "requête annulée";

}  // namespace recorder_cloud::http
