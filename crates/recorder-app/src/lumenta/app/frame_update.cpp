/*
 * Drains the cloud, hotkey and engine queues each frame and feeds what they hold to the window
 * model. Cloud events go to the model as one batch, while engine events and marker presses are
 * applied one at a time in arrival order.
 */
#include "lumenta/app/frame_update.hpp"

#include <utility>
#include <vector>

namespace lumenta::app {

namespace {

using recorder_cloud::worker::CloudEvent;
using recorder_engine::EngineEvent;

}  // namespace

void handle_cloud_events(RecorderApp& app) {
    std::vector<CloudEvent> batch;
    for (auto received = app.cloud.events.try_recv(); received.ok(); received = app.cloud.events.try_recv()) {
        batch.push_back(std::move(*received));
    }
    app.model.apply_cloud_events(std::move(batch));
}

void handle_marker_presses(RecorderApp& app) {
    std::vector<hotkey::MarkerPress> presses;
    while (auto press = app.hotkey.next_press()) presses.push_back(*press);
    for (const auto& press : presses) app.model.place_marker(press.time);
}

void handle_engine_events(RecorderApp& app) {
    std::vector<EngineEvent> batch;
    for (auto received = app.engine.events.try_recv(); received.ok(); received = app.engine.events.try_recv()) {
        batch.push_back(std::move(*received));
    }
    for (const auto& event : batch) app.model.apply_engine_event(event);
}

}  // namespace lumenta::app
