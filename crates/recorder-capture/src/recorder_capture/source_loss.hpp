#pragma once
// A capture source that stopped during a take (the sound server gone, the X server gone, the
// recorded window closed): which one, when in the take, and the error that ended it. The take
// goes on without it; the end of the take says what was lost and when.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace recorder_capture {

struct SourceLoss {
    enum class Source : std::uint8_t { Video, Microphone, SystemSound };
    Source source;
    std::chrono::nanoseconds at;  // since the take's start instant
    std::string reason;          // the error's display text

    friend bool operator==(const SourceLoss&, const SourceLoss&) = default;
};

// "son du jeu perdu à 5,0 s"
std::string describe(const SourceLoss& loss);
// Every loss described, joined by ", "; empty without any.
std::string describe(const std::vector<SourceLoss>& losses);

}  // namespace recorder_capture
