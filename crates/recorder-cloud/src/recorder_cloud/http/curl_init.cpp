/*
 * Runs libcurl's global initialisation at most once across threads and gives every caller that
 * first outcome.
 */
#include "recorder_cloud/http/curl_init.hpp"

#include <curl/curl.h>

#include <mutex>

namespace recorder_cloud::http {

bool init_curl() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

}  // namespace recorder_cloud::http
