#pragma once
// The session's two lists: the right-hand list while a take is recorded (players and markers) and
// the takes card of the session panel (published takes, own upload state, review links).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lumenta/session/session_controller.hpp"
#include "recorder_cloud/worker/cloud_worker.hpp"
#include "recorder_core/child_reaper.hpp"

namespace lumenta::session {

// Opens an address in the browser; the window's is `app::open_detached`.
using OpenLink = std::function<void(const std::string& address)>;

// The right-hand list; `elapsed`: the local recording's time, none without a local recording.
void session_side_list(const SessionController& controller, std::optional<std::chrono::nanoseconds> elapsed);

// The takes card ("Prises publiées"), newest first, at most three rows; nothing without a take.
void takes_card(const SessionController& controller, const recorder_cloud::worker::CloudHandle& cloud,
                const OpenLink& open);

// The window's opener: xdg-open without a shell, not waited for (`openers` collects it); a
// failure is logged.
void open_in_browser(recorder_core::ChildReaper& openers, const std::string& address);

}  // namespace lumenta::session
