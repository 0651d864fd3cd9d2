/*
 * Builds the window's application and drives it frame by frame. create installs the fonts and
 * checks for a renderer. It then spawns the engine and cloud workers with hooks that wake the
 * window, loads the settings and starts the marker hotkey before assembling the app. Each update
 * takes in shortcut keys and worker events, turns focus, stop signals and close requests into
 * model changes, runs the quit flow and the session tick, and only then draws panels, dialogs and
 * toasts. Without a display, display_lost runs a bounded loop over the workers' channels in place
 * of frames.
 */
#include "lumenta/app/recorder_app.hpp"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include "lumenta/app/frame_update.hpp"
#include "lumenta/app/panels.hpp"
#include "lumenta/app/toast_layer.hpp"
#include "lumenta/app/window_layout.hpp"
#include "lumenta/headless/headless.hpp"
#include "lumenta/hotkey/quit_menu_item.hpp"
#include "lumenta/process/stop_signals.hpp"
#include "lumenta/theme/theme.hpp"
#include "lumenta/window/repaint.hpp"
#include "recorder_cloud/config.hpp"
#include "recorder_core/log.hpp"

namespace lumenta::app {

using recorder_core::Err;

namespace {

// How long a take may take to stop and finish once the X server is gone.
constexpr auto DISPLAY_LOST_FINISH_LIMIT = std::chrono::seconds(60);

// The repaint hooks only post an empty event: calls before the first frame, or from any thread,
// are harmless.
std::shared_ptr<const std::function<void()>> repaint_hook(const window::Waker& waker) {
    // The waker is copied into the lambda, so a hook stays usable for as long as anything holds
    // the shared pointer.
    return std::make_shared<const std::function<void()>>([waker] { waker.wake(); });
}

}  // namespace

recorder_core::RecordingConfig initial_config() { return headless::headless_config(); }

recorder_core::Result<std::unique_ptr<RecorderApp>, std::string> RecorderApp::create(window::CreationContext& context) {
    auto fonts = theme::install(context.pixels_per_point);
    // Checked before any worker is spawned, so a missing renderer returns before the engine and
    // cloud threads exist.
    if (!context.render_state) return Err(std::string(NO_RENDERER_ERROR));

    // Engine and cloud get separate hooks; the cloud hook is also handed to the marker hotkey,
    // whose presses wake the window the same way.
    const auto engine_repaint_hook = repaint_hook(context.waker);
    const auto cloud_repaint_hook = repaint_hook(context.waker);
    auto engine = recorder_engine::EngineHandle::spawn(engine_repaint_hook);
    if (!engine.ok()) return Err(engine.error().display());
    auto cloud = recorder_cloud::worker::CloudHandle::spawn(recorder_cloud::CloudConfig::from_env(),
                                                            [hook = cloud_repaint_hook] { (*hook)(); });
    if (!cloud.ok()) return Err(cloud.error().display());
    auto settings = settings::Settings::load();
    auto hotkey = hotkey::MarkerHotkey::start(settings, [hook = cloud_repaint_hook] { (*hook)(); });
    auto app = std::make_unique<RecorderApp>(std::move(engine).value(), std::move(cloud).value(), std::move(settings),
                                             std::move(hotkey), context.render_state);
    app->fonts = std::move(fonts);
    app->logo = theme::load_logo();
    if (context.key_listener) {
        // While the shortcut editor waits, its key presses go to it and not to the widgets.
        *context.key_listener = [raw = app.get()](const window::KeyEvent& key) { return take_capture_key(*raw, key); };
    }
    return app;
}

bool RecorderApp::bake_glyphs(const std::vector<theme::MissingGlyph>& missing) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    // No font set, or nothing new taken for the missing glyphs, leaves the atlas untouched and
    // reports false; true means the atlas was rebuilt.
    if (!fonts || !fonts->take_missing(atlas, missing)) return false;
    fonts->build(atlas);
    return true;
}

RecorderApp::RecorderApp(recorder_engine::EngineHandle engine_handle, recorder_cloud::worker::CloudHandle cloud_handle,
                         settings::Settings loaded_settings, hotkey::MarkerHotkey::Started started_hotkey,
                         std::optional<window::RenderState> render)
    : settings(std::move(loaded_settings)),
      hotkey(std::move(started_hotkey.hotkey)),
      render_state(std::move(render)),
      model(engine_handle.commands, cloud_handle.commands, initial_config()),
      cloud(std::move(cloud_handle)),
      engine(std::move(engine_handle)) {
    // The hotkey start reports whether its shortcut was forced; the model receives that flag once,
    // here.
    model.set_shortcut_forced(started_hotkey.shortcut_forced);
}

RecorderApp::~RecorderApp() = default;

void RecorderApp::update(window::Frame& frame) {
    if (model.capturing_shortcut) {
        // Keys taken since the last frame go to the capture exactly once; outside capture they are
        // dropped, so old presses never reach a later capture.
        auto presses = std::exchange(captured_keys, {});
        run_shortcut_capture(*this, presses);
    } else {
        captured_keys.clear();
    }
    if (!quit_menu_patched) hotkey::rewire_quit_menu_item(quit_menu_patched);
    // Worker events are applied before any decision or drawing, so this frame works with the
    // latest state.
    handle_cloud_events(*this);
    handle_marker_presses(*this);
    handle_engine_events(*this);
    model.on_focus(frame.focused());
    model.send_game_hint();
    // A stop signal the model accepts becomes a close request; after that, the window's own close
    // request is answered by cancelling or confirming it.
    if (model.on_stop_signal(process::stop_signals::received())) frame.request_close();
    const auto close = model.on_close_request(frame.close_requested());
    if (close.cancel_close) frame.cancel_close();
    if (close.request_close) frame.request_close();
    // Each delay the model or the session tick asks for becomes a timed repaint, since nothing
    // else would wake an idle window.
    if (auto delay = model.take_wake()) window::request_repaint_after(*delay);
    run_quit_flow(*this, frame);
    if (auto delay = session::session_tick(model.controller, model.engine_state, engine.commands, cloud.commands,
                                           model.may_arm_session_start())) {
        window::request_repaint_after(*delay);
    }
    draw_panels(*this, frame);
    publish_dialog(*this);
    bug_report_dialog(*this);
    quit_dialog(*this, frame);
    toast_layer(*this, std::chrono::steady_clock::now());
}

int RecorderApp::exit_status() const { return model.exit_status(); }

int RecorderApp::display_lost() {
    using Clock = std::chrono::steady_clock;
    namespace channel = recorder_core::channel;
    // A desktop that goes away ends its session: what a logout's SIGHUP does, driven by the
    // workers' events alone, since no frame comes any more. Bounded, as the close of a take is.
    const auto give_up = Clock::now() + DISPLAY_LOST_FINISH_LIMIT;
    // Up to 60 s: each pass drains both workers, asks the model whether SIGHUP may end things now,
    // ticks the session, then waits at most 200 ms, or less when a tick or wake is due sooner.
    while (Clock::now() < give_up) {
        handle_cloud_events(*this);
        handle_engine_events(*this);
        if (model.on_stop_signal(SIGHUP)) break;
        auto wait = std::chrono::milliseconds(200);
        if (auto delay = session::session_tick(model.controller, model.engine_state, engine.commands, cloud.commands)) {
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*delay));
        }
        if (auto delay = model.take_wake()) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*delay));
        // An engine event is applied on its own; a cloud event is wrapped as a batch of one for
        // apply_cloud_events.
        auto got = channel::select(engine.events, cloud.events, Clock::now() + wait);
        if (got.which == channel::Selected::First) {
            if (!got.first.ok()) break;  // the engine is gone: nothing left to finish
            model.apply_engine_event(*got.first);
        } else if (got.which == channel::Selected::Second && got.second.ok()) {
            std::vector<recorder_cloud::worker::CloudEvent> one;
            one.push_back(std::move(*got.second));
            model.apply_cloud_events(std::move(one));
        }
    }
    // With SIGHUP equal to 1 this gives 129, unless the model already holds a non-zero status of
    // its own.
    return model.exit_status() != 0 ? model.exit_status() : 128 + SIGHUP;
}

recorder_core::Result<std::unique_ptr<window::App>, std::string> app_creator(window::CreationContext& context) {
    auto app = RecorderApp::create(context);
    if (!app) return Err(app.error());
    return std::unique_ptr<window::App>(std::move(*app));
}

}  // namespace lumenta::app
