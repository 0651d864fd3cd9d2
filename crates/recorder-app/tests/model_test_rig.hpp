/*
 * Builds a WindowModel wired to channels whose receiving ends the test keeps, so each test feeds
 * engine events or edits the controller directly, then drains what the model sent to the engine
 * and the cloud worker. Draining empties a receiver, so a take_* call after an earlier one shows
 * only commands sent in between.
 */
#pragma once
// The window model alone on test channels: the test plays the engine and the cloud worker and
// reads what the model sent them. No GUI toolkit.

#include <cstddef>
#include <memory>
#include <vector>

#include "lumenta/model/window_model.hpp"
#include "recorder_core/channel.hpp"

namespace lumenta::model::testing {

using recorder_cloud::worker::CloudCommand;
using recorder_cloud::worker::CloudEvent;
using recorder_engine::EngineCommand;
using recorder_engine::EngineEvent;

struct Rig {
    Rig() {
        namespace channel = recorder_core::channel;
        // Unbounded channels: the model's sends never block during a test, and commands stay
        // queued until drained.
        auto [engine_tx, engine_rx] = channel::unbounded<EngineCommand>();
        auto [cloud_tx, cloud_rx] = channel::unbounded<CloudCommand>();
        engine = std::move(engine_rx);
        cloud = std::move(cloud_rx);
        model = std::make_unique<WindowModel>(std::move(engine_tx), std::move(cloud_tx), recorder_core::RecordingConfig{});
    }
    template <class T>
    static std::vector<T> drain(recorder_core::channel::Receiver<T>& rx) {
        std::vector<T> out;
        // try_recv stops at the first empty result, so draining never waits for commands.
        for (auto r = rx.try_recv(); r.ok(); r = rx.try_recv()) out.push_back(std::move(*r));
        return out;
    }
    std::vector<EngineCommand> take_engine_commands() { return drain(engine); }
    std::vector<CloudCommand> take_cloud_commands() { return drain(cloud); }
    template <class Command>
    static std::size_t count_engine(const std::vector<EngineCommand>& commands) {
        std::size_t n = 0;
        // The template keyword is needed because is<Command> is called on a dependent type.
        for (const auto& c : commands) n += c.template is<Command>() ? 1 : 0;
        return n;
    }

    recorder_core::channel::Receiver<EngineCommand> engine;
    recorder_core::channel::Receiver<CloudCommand> cloud;
    std::unique_ptr<WindowModel> model;
};

}  // namespace lumenta::model::testing
