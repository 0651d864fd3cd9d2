#pragma once
// Opens a folder or an address with the desktop's opener (xdg-open), without a shell and without
// waiting: the window's thread never blocks on it. The caller's reaper collects the opener when it ends.

#include <string>
#include <string_view>

#include "recorder_core/child_reaper.hpp"
#include "recorder_core/result.hpp"

namespace lumenta::app {

// Starts `opener` with `target` as its one argument. The child's environment lacks the login token
// (KR_TOKEN), so that nothing the opener starts inherits it. The error is the system's text.
recorder_core::Result<void, std::string> open_detached(std::string_view target, recorder_core::ChildReaper& reaper,
                                                       const char* opener = "xdg-open");

}  // namespace lumenta::app
