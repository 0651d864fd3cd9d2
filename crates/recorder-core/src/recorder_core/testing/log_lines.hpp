#pragma once
// Test helper: the log lines written while it lives, from any thread, so that a test reads what
// it caused itself and not what an earlier test of the same process left in the ring.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recorder_core/log.hpp"

namespace recorder_core::testing {

class LogLines {
public:
    LogLines() : mark_(log::ring_mark()) {}

    std::vector<std::string> lines() const { return log::ring_lines_since(mark_); }
    // The lines holding `text`.
    std::vector<std::string> containing(std::string_view text) const {
        std::vector<std::string> found;
        for (std::string& line : lines()) {
            if (line.find(text) != std::string::npos) found.push_back(std::move(line));
        }
        return found;
    }
    std::size_t count(std::string_view text) const { return containing(text).size(); }
    bool has(std::string_view text) const { return count(text) > 0; }

private:
    log::RingMark mark_;
};

}  // namespace recorder_core::testing
