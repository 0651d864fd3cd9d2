#pragma once
// The process-ending signals (SIGINT, SIGTERM, SIGHUP), handled in this one place for every
// mode: the handler only records the first signal in a lock-free flag (and writes one byte to a
// pipe, so that a sleeping reader can be woken), and the mode reads the flag and stops its take
// the way its normal end does. A second signal, of any of the three, ends the process at once:
// the handler gives the signal back its default action and raises it again, so the process dies
// of it as if nothing had been installed.
//
// Thread-safety: `received` may be read from any thread; the guard is made and destroyed on the
// main thread, before and after the mode's threads run.

#include <csignal>
#include <functional>

#include "recorder_core/owned_thread.hpp"

namespace lumenta::process::stop_signals {

// While it lives, the three signals are caught (and SIGPIPE ignored, so that a reader gone from
// standard output or error does not end the run before its file is finalised); destroying it
// puts the previous actions back. One at a time per process.
class Guard {
public:
    Guard();
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Readable once the first signal came; -1 when the pipe could not be made.
    int wake_fd() const { return wake_[0]; }

private:
    struct sigaction previous_[3];
    struct sigaction previous_pipe_;
    int wake_[2] = {-1, -1};
};

// Calls `on_signal` once, from a thread of its own that sleeps until the guard's first signal
// came, for a loop that sleeps in a call the handler cannot cut short (the window's event wait).
// No wake-up at all while no signal comes. Destroy it before the guard.
class Watcher {
public:
    Watcher(const Guard& guard, std::function<void()> on_signal);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

private:
    int stop_[2] = {-1, -1};
    recorder_core::OwnedThread thread_;
};

// The first of the three signals caught since the guard was made; 0 while none came.
int received();

// What a run that the signal ended exits with: 128 + the signal's number (130 for SIGINT, 143
// for SIGTERM, 129 for SIGHUP), as a shell reports a program that the signal killed.
int exit_status(int signal);

// The signal's name for the log ("SIGINT"); "signal" for any other number.
const char* name(int signal);

}  // namespace lumenta::process::stop_signals
