#include "lumenta/stop_signals.hpp"

#include <atomic>

namespace lumenta::stop_signals {

namespace {

constexpr int SIGNALS[3] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written by a signal handler");

// Only what is safe in a handler: one atomic exchange and, for a second signal, sigaction and
// raise.
extern "C" void on_stop_signal(int signal) {
    int none = 0;
    if (first_signal.compare_exchange_strong(none, signal)) return;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // Blocked while this handler runs: it acts, with its default action, as soon as it returns.
    ::raise(signal);
}

}  // namespace

Guard::Guard() {
    first_signal.store(0);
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

}  // namespace lumenta::stop_signals
