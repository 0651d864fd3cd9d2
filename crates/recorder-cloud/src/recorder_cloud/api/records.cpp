/*
 * Turns the status enumerations into fixed strings: capitalized names for display and lowercase
 * names for JSON, each function mapping every enumerator through its own switch.
 */
#include "recorder_cloud/api/records.hpp"

namespace recorder_cloud::api {

std::string_view printed_name(SessionStatus status) {
    switch (status) {
        case SessionStatus::Lobby: return "Lobby";
        case SessionStatus::Recording: return "Recording";
        case SessionStatus::Stopped: return "Stopped";
        case SessionStatus::Closed: return "Closed";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an out-of-range
    // integer; it falls back to the first status.
    return "Lobby";
}

std::string_view json_name(SessionStatus status) {
    switch (status) {
        case SessionStatus::Lobby: return "lobby";
        case SessionStatus::Recording: return "recording";
        case SessionStatus::Stopped: return "stopped";
        case SessionStatus::Closed: return "closed";
    }
    return "lobby";
}

std::string_view json_name(TakeUploadStatus status) {
    switch (status) {
        case TakeUploadStatus::Pending: return "pending";
        case TakeUploadStatus::Uploading: return "uploading";
        case TakeUploadStatus::Uploaded: return "uploaded";
        case TakeUploadStatus::Failed: return "failed";
    }
    // Out-of-range values likewise fall back to the first status.
    return "pending";
}

}  // namespace recorder_cloud::api
