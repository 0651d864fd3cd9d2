#pragma once
// libcurl's process-wide set-up, done once by whichever HTTP client starts first and never
// undone: clients on other threads may still be running when one of them ends.
//
// Thread-safety: any thread.

namespace recorder_cloud::http {

// True when libcurl is ready; the answer of the first call is kept.
bool init_curl();

}  // namespace recorder_cloud::http
