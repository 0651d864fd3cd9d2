#pragma once
// Multi-producer, single-consumer channels, bounded or unbounded, with deadlines and a select
// over two receivers. A channel is disconnected for the receiver once every sender is gone and
// the queue is drained, and for senders once the receiver is gone.
//
// Thread-safety: a Sender may be copied and each copy used from its own thread; a Receiver is
// move-only and used by one thread at a time.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace recorder_core::channel {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

enum class SendStatus { Ok, Full, Disconnected };
enum class RecvStatus { Ok, Empty, Timeout, Disconnected };

template <class T>
struct Received {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value;

    bool ok() const noexcept { return status == RecvStatus::Ok; }
    explicit operator bool() const noexcept { return ok(); }
    bool disconnected() const noexcept { return status == RecvStatus::Disconnected; }
    T& operator*() { return *value; }
    T* operator->() { return &*value; }
};

namespace detail {

// Woken by any channel a select is waiting on.
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;

    void notify() {
        {
            std::lock_guard lock(mutex);
            signalled = true;
        }
        cv.notify_one();
    }
};

// A first-in first-out ring. A bounded channel sizes it once, so that sending never allocates
// (the audio callback sends on one); an unbounded channel's ring doubles when full. It counts
// apart the values that take room in a bounded channel.
template <class T>
class Ring {
public:
    explicit Ring(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {}

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // Values pushed as taking room.
    std::size_t counted() const { return counted_; }

    void push_back(T value, bool counted = true) {
        if (size_ == slots_.size()) grow();
        Slot& slot = slots_[(head_ + size_) % slots_.size()];
        slot.value.emplace(std::move(value));
        slot.counted = counted;
        ++size_;
        if (counted) ++counted_;
    }

    T pop_front() {
        Slot& slot = slots_[head_];
        T value = std::move(*slot.value);
        slot.value.reset();
        if (slot.counted) --counted_;
        head_ = (head_ + 1) % slots_.size();
        --size_;
        return value;
    }

    void swap(Ring& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
        std::swap(counted_, other.counted_);
    }

private:
    struct Slot {
        std::optional<T> value;
        bool counted = true;
    };

    void grow() {
        std::vector<Slot> bigger(slots_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<Slot> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t counted_ = 0;
};

template <class T>
struct State {
    explicit State(std::size_t cap) : queue(cap != 0 ? cap : 16), capacity(cap) {}

    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    Ring<T> queue;
    const std::size_t capacity;  // 0: unbounded
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::vector<Waiter*> waiters;

    bool full() const { return capacity != 0 && queue.counted() >= capacity; }
    bool ready() const { return !queue.empty() || senders == 0; }
    void wake_receiver() {
        not_empty.notify_one();
        for (Waiter* w : waiters) w->notify();
    }
};

template <class Cv, class Lock, class Pred>
bool wait_until(Cv& cv, Lock& lock, Deadline deadline, Pred pred) {
    if (deadline == Deadline::max()) {
        cv.wait(lock, pred);
        return true;
    }
    return cv.wait_until(lock, deadline, pred);
}

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            swap(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    void swap(Sender& other) noexcept { state_.swap(other.state_); }
    bool valid() const noexcept { return state_ != nullptr; }

    // Blocks while a bounded channel is full. Disconnected when the receiver is gone.
    SendStatus send(T value) {
        if (!state_) return SendStatus::Disconnected;
        std::unique_lock lock(state_->mutex);
        state_->not_full.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
        if (!state_->receiver_alive) return SendStatus::Disconnected;
        state_->queue.push_back(std::move(value));
        state_->wake_receiver();
        return SendStatus::Ok;
    }

    // Never blocks: a full bounded channel refuses the value.
    SendStatus try_send(T value) {
        if (!state_) return SendStatus::Disconnected;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return SendStatus::Disconnected;
        if (state_->full()) return SendStatus::Full;
        state_->queue.push_back(std::move(value));
        state_->wake_receiver();
        return SendStatus::Ok;
    }

    // Never blocks and never refuses a value for want of room: a full bounded channel takes it
    // all the same, its ring growing past the capacity (the only time a bounded channel
    // allocates). The capacity holds again for `send` and `try_send` once the queue is back
    // under it. For a burst that must not be lost, such as the start of a recording.
    SendStatus send_past_capacity(T value) {
        if (!state_) return SendStatus::Disconnected;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return SendStatus::Disconnected;
        state_->queue.push_back(std::move(value));
        state_->wake_receiver();
        return SendStatus::Ok;
    }

    // Never blocks, never refused for want of room, and takes none: the capacity bounds the
    // other values only. For a value that costs the receiver nothing to hold, such as a repeat
    // sharing a buffer already queued, so that it does not crowd out the values that do cost.
    SendStatus send_uncounted(T value) {
        if (!state_) return SendStatus::Disconnected;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return SendStatus::Disconnected;
        state_->queue.push_back(std::move(value), false);
        state_->wake_receiver();
        return SendStatus::Ok;
    }

    bool is_disconnected() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->wake_receiver();
        }
        state_.reset();
    }

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    bool valid() const noexcept { return state_ != nullptr; }

    // Blocks until a value arrives; empty once disconnected and drained.
    std::optional<T> recv() {
        auto r = recv_until(Deadline::max());
        return std::move(r.value);
    }

    Received<T> try_recv() {
        if (!state_) return {RecvStatus::Disconnected, std::nullopt};
        std::lock_guard lock(state_->mutex);
        return take_locked(RecvStatus::Empty);
    }

    Received<T> recv_until(Deadline deadline) {
        if (!state_) return {RecvStatus::Disconnected, std::nullopt};
        std::unique_lock lock(state_->mutex);
        detail::wait_until(state_->not_empty, lock, deadline, [&] { return state_->ready(); });
        return take_locked(RecvStatus::Timeout);
    }

    template <class Rep, class Period>
    Received<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        return recv_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
    }

    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

    // Drops queued values and disconnects the senders.
    void close() {
        if (!state_) return;
        detail::Ring<T> dropped(1);
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_->not_full.notify_all();
        state_.reset();
    }

private:
    template <class A, class B>
    friend class SelectPair;

    Received<T> take_locked(RecvStatus when_none) {
        if (!state_->queue.empty()) {
            Received<T> r{RecvStatus::Ok, state_->queue.pop_front()};
            if (state_->capacity != 0) state_->not_full.notify_one();
            return r;
        }
        if (state_->senders == 0) return {RecvStatus::Disconnected, std::nullopt};
        return {when_none, std::nullopt};
    }

    void add_waiter(detail::Waiter* w) {
        std::lock_guard lock(state_->mutex);
        state_->waiters.push_back(w);
    }
    void remove_waiter(detail::Waiter* w) {
        std::lock_guard lock(state_->mutex);
        auto& ws = state_->waiters;
        ws.erase(std::remove(ws.begin(), ws.end(), w), ws.end());
    }

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    auto state = std::make_shared<detail::State<T>>(0);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A capacity of zero is raised to one: there are no rendezvous channels here.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    auto state = std::make_shared<detail::State<T>>(std::max<std::size_t>(capacity, 1));
    return {Sender<T>(state), Receiver<T>(state)};
}

enum class Selected { First, Second, Timeout };

template <class A, class B>
struct SelectResult {
    Selected which = Selected::Timeout;
    Received<A> first;   // filled when which == First (a value or Disconnected)
    Received<B> second;  // filled when which == Second
};

template <class A, class B>
class SelectPair {
public:
    // Waits until either receiver has a value or is disconnected, or the deadline passes.
    // When both are ready, each is chosen with equal chance so neither starves the other.
    static SelectResult<A, B> run(Receiver<A>& a, Receiver<B>& b, Deadline deadline) {
        SelectResult<A, B> out;
        if (!a.state_ || !b.state_) {
            if (!a.state_ && !b.state_) return out;
            // A missing receiver never becomes ready; wait on the other alone.
            if (a.state_) {
                out.first = a.recv_until(deadline);
                if (out.first.status != RecvStatus::Timeout) out.which = Selected::First;
            } else {
                out.second = b.recv_until(deadline);
                if (out.second.status != RecvStatus::Timeout) out.which = Selected::Second;
            }
            return out;
        }
        thread_local std::minstd_rand coin{std::random_device{}()};
        detail::Waiter waiter;
        a.add_waiter(&waiter);
        b.add_waiter(&waiter);
        for (;;) {
            const bool a_first = (coin() & 1u) != 0;
            if (a_first ? try_first(a, out) || try_second(b, out) : try_second(b, out) || try_first(a, out)) break;
            std::unique_lock lock(waiter.mutex);
            if (!waiter.signalled) {
                if (!detail::wait_until(waiter.cv, lock, deadline, [&] { return waiter.signalled; })) {
                    lock.unlock();
                    // One last look: a value may have landed exactly at the deadline.
                    if (!try_first(a, out)) try_second(b, out);
                    break;
                }
            }
            waiter.signalled = false;
        }
        a.remove_waiter(&waiter);
        b.remove_waiter(&waiter);
        return out;
    }

private:
    static bool try_first(Receiver<A>& a, SelectResult<A, B>& out) {
        auto r = a.try_recv();
        if (r.status == RecvStatus::Empty) return false;
        out.which = Selected::First;
        out.first = std::move(r);
        return true;
    }
    static bool try_second(Receiver<B>& b, SelectResult<A, B>& out) {
        auto r = b.try_recv();
        if (r.status == RecvStatus::Empty) return false;
        out.which = Selected::Second;
        out.second = std::move(r);
        return true;
    }
};

template <class A, class B>
SelectResult<A, B> select(Receiver<A>& a, Receiver<B>& b, Deadline deadline = Deadline::max()) {
    return SelectPair<A, B>::run(a, b, deadline);
}

}  // namespace recorder_core::channel
