#pragma once
// Pieces shared by the worker's source files; not part of the worker's interface.

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "recorder_cloud/error.hpp"
#include "recorder_cloud/worker/cloud_worker.hpp"
#include "recorder_core/channel.hpp"
#include "recorder_core/result.hpp"
#include "recorder_core/text.hpp"
#include "recorder_core/thread_name.hpp"

namespace recorder_cloud::worker {

inline constexpr std::string_view TARGET = "recorder_cloud::worker";

using recorder_core::Overloaded;

// Sends an event (a window that is gone drops it) and wakes the window.
inline void send_event(recorder_core::channel::Sender<CloudEvent>& events, const Repaint& repaint, CloudEvent event) {
    events.send(std::move(event));
    if (repaint) repaint();
}

// The worker's own refusal of a command that needs a session.
inline CloudError no_session() { return CloudError::Rejected{"aucune session", 0}; }

// White space removed at both ends (Unicode white space when the text is valid UTF-8).
inline std::string trimmed(std::string_view text) {
    if (recorder_core::text::is_valid_utf8(text)) return std::string(recorder_core::text::trim(text));
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace recorder_cloud::worker
