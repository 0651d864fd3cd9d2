#pragma once
// The checked reader of the service's replies.
//
// Every reply record is read by one set of rules: members named in camelCase, unknown members
// skipped whatever they hold, optional members absent or null, required members present, no
// listed member twice, integers written without fraction or exponent and within their width,
// enumerations by their strings. Any breach anywhere makes the whole reply unreadable; the
// error is the first fault's description followed by " at line {} column {}" (the byte column
// of the last byte read, counted from 1).

#include <string>
#include <string_view>
#include <vector>

#include "recorder_cloud/api/records.hpp"
#include "recorder_core/result.hpp"

namespace recorder_cloud::api {

// Reads `text` as one T. Defined for the reply records below.
template <class T>
recorder_core::Result<T, std::string> read_reply(std::string_view text);

extern template recorder_core::Result<CaptureSession, std::string> read_reply(std::string_view);
extern template recorder_core::Result<Participant, std::string> read_reply(std::string_view);
extern template recorder_core::Result<Take, std::string> read_reply(std::string_view);
extern template recorder_core::Result<DetectedGame, std::string> read_reply(std::string_view);
extern template recorder_core::Result<GameRef, std::string> read_reply(std::string_view);
extern template recorder_core::Result<std::vector<GameSummary>, std::string> read_reply(std::string_view);
extern template recorder_core::Result<UserInfo, std::string> read_reply(std::string_view);
extern template recorder_core::Result<TokenResponse, std::string> read_reply(std::string_view);
extern template recorder_core::Result<TimeResponse, std::string> read_reply(std::string_view);
extern template recorder_core::Result<UploadUrl, std::string> read_reply(std::string_view);
extern template recorder_core::Result<ErrorBody, std::string> read_reply(std::string_view);
extern template recorder_core::Result<BugReportCreated, std::string> read_reply(std::string_view);

}  // namespace recorder_cloud::api
