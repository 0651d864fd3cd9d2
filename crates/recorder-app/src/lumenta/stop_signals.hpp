#pragma once
// The process-ending signals (SIGINT, SIGTERM, SIGHUP) of the headless modes, handled in this
// one place: the handler only records the first signal in a lock-free flag, and the mode's loop
// reads it between two rounds and stops its take the way its normal end does. A second signal,
// of any of the three, ends the process at once: the handler gives the signal back its default
// action and raises it again, so the process dies of it as if nothing had been installed.
//
// Thread-safety: `received` may be read from any thread; the guard is made and destroyed on the
// main thread, before and after the mode's threads run.

#include <csignal>

namespace lumenta::stop_signals {

// While it lives, the three signals are caught (and SIGPIPE ignored, so that a reader gone from
// standard output or error does not end the run before its file is finalised); destroying it
// puts the previous actions back. One at a time per process.
class Guard {
public:
    Guard();
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    struct sigaction previous_[3];
    struct sigaction previous_pipe_;
};

// The first of the three signals caught since the guard was made; 0 while none came.
int received();

// What a run that the signal ended exits with: 128 + the signal's number (130 for SIGINT, 143
// for SIGTERM, 129 for SIGHUP), as a shell reports a program that the signal killed.
int exit_status(int signal);

// The signal's name for the log ("SIGINT"); "signal" for any other number.
const char* name(int signal);

}  // namespace lumenta::stop_signals
