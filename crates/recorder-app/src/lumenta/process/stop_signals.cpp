#include "lumenta/process/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "recorder_core/thread_name.hpp"

namespace lumenta::process::stop_signals {

namespace {

constexpr int SIGNALS[3] = {SIGINT, SIGTERM, SIGHUP};

// What the handler reaches: the first signal and the guard's wake pipe.
std::atomic<int> first_signal{0};
std::atomic<int> wake_write{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read and written by a signal handler");

// Only what is safe in a handler: atomics, one write to a non-blocking pipe and, for a second
// signal, sigaction and raise.
extern "C" void on_stop_signal(int signal) {
    const int saved_errno = errno;
    int none = 0;
    if (first_signal.compare_exchange_strong(none, signal)) {
        if (const int fd = wake_write.load(); fd >= 0) {
            const char byte = 1;
            [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
        }
        errno = saved_errno;
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // Blocked while this handler runs: it acts, with its default action, as soon as it returns.
    ::raise(signal);
    errno = saved_errno;
}

void close_pair(int (&fds)[2]) {
    for (int& fd : fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// Sleeps until the first signal (the guard's pipe) or the watcher's end (its own pipe).
void watch(int wake, int stop, std::function<void()> on_signal) {
    recorder_core::set_current_thread_name("stop-signals");
    pollfd fds[2] = {{wake, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
            // Only the first signal counts: a second ends the process.
            if (received() != 0) on_signal();
            return;
        }
    }
}

}  // namespace

Guard::Guard() {
    first_signal.store(0);
    // Non-blocking: the handler must never wait on it.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    wake_write.store(wake_[1]);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : SIGNALS) sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        ::sigaction(SIGNALS[i], nullptr, &previous_[i]);
        // A signal ignored from the start stays ignored (nohup, a shell's background job).
        if (previous_[i].sa_handler == SIG_IGN) continue;
        ::sigaction(SIGNALS[i], &action, nullptr);
    }
    // A reader of standard output or error that went away (a closed pipe) must not kill the run
    // before it finalises its file: such writes fail with EPIPE instead, and are given up.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous_pipe_);
}

Guard::~Guard() {
    for (int i = 0; i < 3; ++i) ::sigaction(SIGNALS[i], &previous_[i], nullptr);
    ::sigaction(SIGPIPE, &previous_pipe_, nullptr);
    wake_write.store(-1);
    close_pair(wake_);
}

Watcher::Watcher(const Guard& guard, std::function<void()> on_signal) {
    const int wake = guard.wake_fd();
    // Without a thread, the flag is still read by the next frame that comes for any reason.
    if (wake < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    auto started = recorder_core::OwnedThread::start(
        "stop-signals",
        [wake, stop = stop_[0], on_signal = std::move(on_signal)]() mutable { watch(wake, stop, std::move(on_signal)); },
        [stop = stop_[1]] {
            const char byte = 1;
            [[maybe_unused]] const auto written = ::write(stop, &byte, 1);
        });
    if (!started.ok()) {
        close_pair(stop_);
        return;
    }
    thread_ = std::move(started).value();
}

Watcher::~Watcher() {
    thread_.stop_and_join();
    close_pair(stop_);
}

int received() { return first_signal.load(); }

int exit_status(int signal) { return 128 + signal; }

const char* name(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal";
    }
}

}  // namespace lumenta::process::stop_signals
