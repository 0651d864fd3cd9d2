#pragma once
// HTTP status codes as people read them.

#include <string>
#include <string_view>

namespace recorder_cloud::http {

// The standard reason phrase of a status code; empty when unknown.
std::string_view reason_phrase(long status);

// "201 Created": the status code and its standard reason phrase (the code alone when unknown).
std::string status_line(long status);

}  // namespace recorder_cloud::http
