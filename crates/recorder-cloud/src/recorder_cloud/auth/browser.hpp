#pragma once
// Opens an address in the user's browser.

#include <chrono>
#include <optional>
#include <string_view>

#include "recorder_cloud/error.hpp"
#include "recorder_cloud/http/cancel.hpp"
#include "recorder_core/child_reaper.hpp"
#include "recorder_core/result.hpp"

namespace recorder_cloud::auth {

// How long the opener may run before it counts as started: without a desktop environment
// xdg-open runs the browser itself and returns only when the browser closes.
inline constexpr std::chrono::milliseconds OPENER_WAIT{10'000};

// Runs xdg-open on the address, without a shell (so the usual BROWSER setting applies), with its
// standard streams discarded, and waits for it, at most `wait` and no longer than `cancel` is
// unset; an opener still running then is handed to `reaper`. Failure: Cancelled "navigateur : {}".
recorder_core::Result<void, CloudError> open_in_browser(std::string_view url, recorder_core::ChildReaper& reaper,
                                                        std::chrono::milliseconds wait = OPENER_WAIT,
                                                        const std::optional<http::CancelFlag>& cancel = std::nullopt);

}  // namespace recorder_cloud::auth
