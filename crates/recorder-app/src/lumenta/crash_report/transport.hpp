#pragma once
// Posts envelopes to the report server over the program's HTTP client. A transfer can be cut
// short from another thread: after `give_up_at`, a transfer in progress ends by that instant at
// the latest.
//
// Thread-safety: `post` is called by the sending thread only; `give_up_at` from any thread.

#include <chrono>
#include <string>

#include "recorder_cloud/http/agent.hpp"
#include "recorder_cloud/http/cancel.hpp"

namespace lumenta::crash_report {

class Transport {
public:
    using Clock = recorder_cloud::http::CancelFlag::Clock;

    enum class Outcome {
        Accepted,  // 2xx
        Rejected,  // refused for good (4xx other than 429): sending again would not help
        Failed,    // network error, time-out, 429, 5xx or given up: worth trying again later
    };

    Transport(std::string url, std::string auth_header, std::string user_agent);

    // False when libcurl could not be set up; `post` then always fails.
    bool valid() const { return agent_.ready(); }

    Outcome post(const std::string& envelope);

    void give_up_at(Clock::time_point deadline) { give_up_.cancel_at(deadline); }
    bool given_up() const { return give_up_.cancelled(); }

private:
    std::string url_;
    std::vector<std::string> headers_;
    recorder_cloud::http::Agent agent_;
    recorder_cloud::http::CancelFlag give_up_;
};

}  // namespace lumenta::crash_report
