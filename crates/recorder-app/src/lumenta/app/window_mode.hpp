#pragma once
// `lumenta` without a mode: the window, until it closes.

#include "lumenta/run_main.hpp"

namespace lumenta::app {

// A failure of the window layer (no OpenGL 3.3, no window, a failed construction) is "{layer} : {text}".
recorder_core::Result<void, RunError> run_window_mode();

}  // namespace lumenta::app
