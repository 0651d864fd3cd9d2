#pragma once
// Posts envelopes to the report server over libcurl. A transfer can be cut short from another
// thread: after `give_up_at`, a transfer in progress ends by that instant at the latest.
//
// Thread-safety: `post` is called by the sending thread only; `give_up_at` from any thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace lumenta::crash_report {

class Transport {
public:
    using Clock = std::chrono::steady_clock;

    enum class Outcome {
        Accepted,  // 2xx
        Rejected,  // refused for good (4xx other than 429): sending again would not help
        Failed,    // network error, time-out, 429, 5xx or given up: worth trying again later
    };

    Transport(std::string url, std::string auth_header, std::string user_agent);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // False when libcurl could not be set up; `post` then always fails.
    bool valid() const;

    Outcome post(const std::string& envelope);

    void give_up_at(Clock::time_point deadline);
    bool given_up() const;

private:
    struct Handles;
    Clock::time_point deadline() const;

    std::string url_;
    std::unique_ptr<Handles> handles_;
    std::atomic<Clock::rep> give_up_{Clock::time_point::max().time_since_epoch().count()};
};

}  // namespace lumenta::crash_report
