#pragma once
// `lumenta` without a mode: the window, until it closes.

#include "lumenta/process/run_main.hpp"
#include "lumenta/process/stop_signals.hpp"

namespace lumenta::app {

// A failure of the window layer (no OpenGL 3.3, no window, a failed construction) is "{layer} : {text}".
// A window closed after a stop signal of `signals` gives 128 + the signal; otherwise 0.
process::RunResult run_window_mode(const process::stop_signals::Guard& signals);

}  // namespace lumenta::app
