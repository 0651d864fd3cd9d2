#pragma once
// What the headless modes share: a repaint hook that does nothing, the headless configuration
// and the rule that fits a configuration to a new source list (the window uses it too).

#include <cstdint>
#include <functional>
#include <memory>

#include "lumenta/run_main.hpp"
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
recorder_core::Result<void, RunError> run_headless_record(std::uint64_t seconds);

}  // namespace lumenta::headless
