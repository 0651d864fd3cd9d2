/*
 * Turns the program's arguments into a launch mode. The options are tried in a fixed order: host
 * session, then join session, then record. The first one present wins, wherever it stands among
 * the arguments. With none of them present, the plain window mode is chosen. Counts and durations
 * are read with `parse_u64`. A missing or non-numeric required value gives that option's usage
 * text as the error.
 */
#include "lumenta/process/command_line.hpp"

#include <algorithm>
#include <limits>

namespace lumenta::process::command_line {
using recorder_core::Err;

// Takes one optional leading '+' and then decimal digits only, so "", "+" and "-5" are refused.
// The guard refuses any digit that would carry the value past the maximum: "18446744073709551615"
// is the maximum and is accepted, while "18446744073709551616" fails at its last digit.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

recorder_core::Result<Mode::Value, std::string> parse(const std::vector<std::string>& args) {
    // The values of an option are the arguments that follow it.
    auto values_after = [&](std::string_view option) -> std::optional<std::vector<std::string>> {
        // Only the first occurrence counts, and every later argument becomes a value, even another
        // option: "--record 5 --x" gives ["5", "--x"].
        auto it = std::find(args.begin(), args.end(), option);
        if (it == args.end()) return std::nullopt;
        return std::vector<std::string>(it + 1, args.end());
    };
    auto at = [](const std::vector<std::string>& v, std::size_t i) -> std::optional<std::string> {
        return i < v.size() ? std::optional<std::string>(v[i]) : std::nullopt;
    };
    auto number_at = [](const std::vector<std::string>& v, std::size_t i) -> std::optional<std::uint64_t> {
        return i < v.size() ? parse_u64(v[i]) : std::nullopt;
    };

    if (auto v = values_after("--host-session")) {
        const auto players = number_at(*v, 0);
        const auto seconds = number_at(*v, 1);
        auto title = at(*v, 2);
        if (!players || !seconds || !title) return Err(std::string(HOST_USAGE));
        // A missing or non-numeric fourth value both give 1 take.
        const auto takes = number_at(*v, 3).value_or(1);
        return Mode::Value{Mode::HostSession{*players, *seconds, *title, takes}};
    }
    if (auto v = values_after("--join-session")) {
        auto code = at(*v, 0);
        if (!code) return Err(std::string(JOIN_USAGE));
        return Mode::Value{Mode::JoinSession{*code}};
    }
    if (auto v = values_after("--record")) {
        const auto seconds = number_at(*v, 0);
        if (!seconds) return Err(std::string(RECORD_USAGE));
        return Mode::Value{Mode::Record{*seconds}};
    }
    return Mode::Value{Mode::Window{}};
}

}  // namespace lumenta::process::command_line
