#pragma once
// The command line: which mode runs and with which values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "recorder_core/result.hpp"

namespace lumenta::process::command_line {

inline constexpr const char* HOST_USAGE = "usage : --host-session <joueurs> <secondes> <titre> [prises]";
inline constexpr const char* JOIN_USAGE = "usage : --join-session <code>";
inline constexpr const char* RECORD_USAGE = "usage : lumenta --record <secondes>";

struct Mode {
    struct Window {
        friend bool operator==(const Window&, const Window&) = default;
    };
    struct Record {
        std::uint64_t seconds;
        friend bool operator==(const Record&, const Record&) = default;
    };
    struct HostSession {
        std::uint64_t players;
        std::uint64_t seconds;
        std::string title;
        std::uint64_t takes;
        friend bool operator==(const HostSession&, const HostSession&) = default;
    };
    struct JoinSession {
        std::string code;
        friend bool operator==(const JoinSession&, const JoinSession&) = default;
    };
    using Value = std::variant<Window, Record, HostSession, JoinSession>;
};

// An unsigned 64-bit decimal: an optional "+", then digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// `args` excludes the program name. The error is the chosen mode's usage text.
recorder_core::Result<Mode::Value, std::string> parse(const std::vector<std::string>& args);

}  // namespace lumenta::process::command_line
