#pragma once
// The process entry: start-up in order, then the mode the command line chose.

#include <optional>
#include <string>
#include <vector>

#include "recorder_core/result.hpp"

namespace lumenta::process {

inline constexpr const char* VERSION = "0.4.1";

// The error of a run. Only a few errors wrap a cause; they print it under "Caused by:".
struct RunError {
    std::string text;
    std::optional<std::string> cause;

    // What `main` writes to standard error.
    std::string report() const;
};

// A run that ends without error gives its exit status: 0, or 128 + the number of the signal
// (SIGINT, SIGTERM, SIGHUP) that cut the run short (see `stop_signals`).
using RunResult = recorder_core::Result<int, RunError>;

// `args` excludes the program name.
RunResult run_main(const std::vector<std::string>& args);

}  // namespace lumenta::process
