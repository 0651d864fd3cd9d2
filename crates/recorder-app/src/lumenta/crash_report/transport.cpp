/*
 * Posts one envelope per `post` call with fixed content-type, auth and user-agent headers. It
 * sorts the answer into accepted, refused for good, or worth retrying, and a cancel flag lets
 * another thread cut a transfer short.
 */
#include "lumenta/crash_report/transport.hpp"

namespace lumenta::crash_report {
namespace {

constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(10);
constexpr auto TRANSFER_TIMEOUT = std::chrono::seconds(30);
// The server's answer is not read; a longer one is not kept either.
constexpr std::size_t MAX_ANSWER = 64 * 1024;

}  // namespace

Transport::Transport(std::string url, std::string auth_header, std::string user_agent)
    : url_(std::move(url)),
      headers_{"Content-Type: application/x-sentry-envelope", "X-Sentry-Auth: " + auth_header,
               "User-Agent: " + user_agent},
      agent_(TRANSFER_TIMEOUT, MAX_ANSWER, CONNECT_TIMEOUT) {
    // Gives the agent the give-up flag, so a deadline set later ends a transfer already in
    // progress.
    agent_.watch(give_up_);
}

Transport::Outcome Transport::post(const std::string& envelope) {
    if (!valid() || given_up()) return Outcome::Failed;
    auto answer = agent_.send({"POST", url_, headers_, envelope});
    if (!answer) return Outcome::Failed;
    const long status = answer->status;
    // For example, 204 gives Accepted, 404 gives Rejected, and 429, 503 or any 1xx give Failed.
    if (status >= 200 && status < 300) return Outcome::Accepted;
    if (status == 429 || status >= 500 || status < 200) return Outcome::Failed;
    return Outcome::Rejected;
}

}  // namespace lumenta::crash_report
