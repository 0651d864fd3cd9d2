#pragma once
// Opens an address in the user's browser.

#include <string_view>

#include "recorder_cloud/error.hpp"
#include "recorder_core/result.hpp"

namespace recorder_cloud::auth {

// Runs xdg-open on the address, without a shell (so the usual BROWSER setting applies), with its
// standard streams discarded, and waits for it. Failure: Cancelled "navigateur : {}".
recorder_core::Result<void, CloudError> open_in_browser(std::string_view url);

}  // namespace recorder_cloud::auth
