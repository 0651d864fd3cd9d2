#pragma once
// What the headless modes share: a repaint hook that does nothing, the headless configuration
// and the rule that fits a configuration to a new source list (the window uses it too).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "lumenta/process/run_main.hpp"
#include "recorder_core/config.hpp"
#include "recorder_core/result.hpp"
#include "recorder_core/source.hpp"

namespace lumenta::headless {

// Stands in for the window's repaint hooks.
std::shared_ptr<const std::function<void()>> noop_repaint();

// The defaults with the output folder from `default_output_dir`.
recorder_core::RecordingConfig headless_config();

// Keeps the chosen video source while it is listed, else takes the first listed one; gives an
// input without a device the default device of its list, else the first. A device already
// chosen stays chosen even when it is no longer listed.
void reconcile_sources(recorder_core::RecordingConfig& config, const recorder_core::SourceList& sources);

// `--record <secondes>`: one timed local recording with the engine alone; prints the result line.
// SIGINT, SIGTERM or SIGHUP (`stop_signals`) stops the take early the way its timed end does:
// the file is finalised, the result line printed, and the status is 128 + the signal's number.
// A signal that comes once the timed stop was sent changes nothing: the take is whole, status 0.
// A signal before the start was asked for ends the run without a take. The run fails with
// "délai dépassé" 30 s after the take's planned end, a time-out that each event of the engine
// after the stop (the encoder's progress while it finalises) moves to 30 s after that event.
process::RunResult run_headless_record(std::uint64_t seconds);

// Writes one whole line (a line feed added) to standard output in one go, so that it never mixes
// with another.
void print_line(const std::string& line);

// `--host-session <joueurs> <secondes> <titre> [prises]`.
struct HostSessionParams {
    std::string title;
    std::chrono::seconds take_length{0};
    std::uint64_t players = 0;
    std::uint64_t takes = 1;
};

// `--join-session <code>`; the code as typed.
struct JoinSessionParams {
    std::string code;
};

using SessionParams = std::variant<HostSessionParams, JoinSessionParams>;

// The take length given in seconds; lengths beyond any real take are cut so that instants stay
// representable.
std::chrono::seconds take_length(std::uint64_t seconds);

// Runs a capture session without a window: the host creates it and drives every take, a guest
// joins it and records each take on this machine. Prints "CODE={}", "enregistré : {} ({} frames)",
// "PRISE {} review={}" and "session terminée" on standard output, and "non envoyé : {}" for each
// file recorded here for a take that did not reach the service (the run then never ends well);
// fails with "délai dépassé" after 900 s, "upload en échec" when this player's upload failed on
// the service, or the service's text when it refuses any request of the session (the worker sends
// a request again after a failure it may get over: no answer, a cut, 429, 5xx). A take that fails
// on this machine names its partial file "enregistré : {} (incomplet)", reports what it has, is
// uploaded with the take, and the run fails with the engine's text; a host whose take fails stops
// it for everyone.
//
// A host does not wait for ever for the others: a player whose take length has not come 30 s
// after the stop is not waited for (the take is published or discarded without it), and the
// others' videos get 120 s after this host's own upload ended; the run then fails naming whose
// video the review lacks.
//
// SIGINT, SIGTERM or SIGHUP (`stop_signals`) stops this machine's take at once, as if STOP had
// come (a start still waited for is called off), and starts no other; the host sends STOP for
// the running take and publishes or discards it without waiting for the others' lengths, a guest
// waits at most 60 s for the host to do so. The run then ends once this player's own file is
// finished and its own upload done or failed, never waiting for the others' uploads, with
// 128 + the signal's number.
process::RunResult run_headless_session(SessionParams params);

// "CODE={}" on standard output, at most once per process.
void print_invite_code(std::string_view code);

}  // namespace lumenta::headless
