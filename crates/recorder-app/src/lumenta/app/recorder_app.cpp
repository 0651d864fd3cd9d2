#include "lumenta/app/recorder_app.hpp"

#include <GLFW/glfw3.h>

#include "lumenta/headless.hpp"
#include "lumenta/theme/theme.hpp"
#include "recorder_cloud/config.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/text.hpp"

namespace lumenta::app {

using recorder_core::Err;

namespace {

// The repaint hooks only post an empty event: calls before the first frame, or from any thread,
// are harmless.
std::shared_ptr<const std::function<void()>> repaint_hook(const window::Waker& waker) {
    return std::make_shared<const std::function<void()>>([waker] { waker.wake(); });
}

}  // namespace

recorder_core::RecordingConfig initial_config() { return headless::headless_config(); }

recorder_core::Result<std::unique_ptr<RecorderApp>, std::string> RecorderApp::create(window::CreationContext& context) {
    auto fonts = theme::install(context.pixels_per_point);
    if (!context.render_state) return Err(std::string(NO_RENDERER_ERROR));

    const auto engine_repaint_hook = repaint_hook(context.waker);
    const auto cloud_repaint_hook = repaint_hook(context.waker);
    auto engine = recorder_engine::EngineHandle::spawn(engine_repaint_hook);
    auto cloud = recorder_cloud::worker::CloudHandle::spawn(recorder_cloud::CloudConfig::from_env(),
                                                            [hook = cloud_repaint_hook] { (*hook)(); });
    auto settings = settings::Settings::load();
    auto hotkey = hotkey::MarkerHotkey::start(settings, [hook = cloud_repaint_hook] { (*hook)(); });
    auto app = std::make_unique<RecorderApp>(std::move(engine), std::move(cloud), std::move(settings),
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
    if (!fonts || !fonts->take_missing(atlas, missing)) return false;
    fonts->build(atlas);
    return true;
}

RecorderApp::RecorderApp(recorder_engine::EngineHandle engine_handle, recorder_cloud::worker::CloudHandle cloud_handle,
                         settings::Settings loaded_settings, hotkey::MarkerHotkey::Started started_hotkey,
                         std::optional<window::RenderState> render)
    : render_state(std::move(render)),
      config(initial_config()),
      output_dir_text(config.output_dir.string()),
      settings(std::move(loaded_settings)),
      shortcut_forced(started_hotkey.shortcut_forced),
      hotkey(std::move(started_hotkey.hotkey)),
      cloud(std::move(cloud_handle)),
      engine(std::move(engine_handle)) {
    // The field shows text: a folder name that is not UTF-8 is shown with replacement characters.
    output_dir_text = recorder_core::text::utf8_lossy(output_dir_text);
}

RecorderApp::~RecorderApp() = default;

void RecorderApp::push_toast(std::string text) {
    recorder_core::log::info("lumenta::app", text);
    const auto now = std::chrono::steady_clock::now();
    // A service out of reach reports the same error at every refresh: one live toast per text,
    // its age refreshed, so that the stack never buries the window.
    for (auto& toast : toasts) {
        if (toast.text == text) {
            toast.created_at = now;
            return;
        }
    }
    toasts.push_back(Toast{now, std::move(text)});
}

void RecorderApp::apply_config() {
    if (engine_state != recorder_engine::EngineState::Idle) return;
    engine.send(recorder_engine::EngineCommand::Configure{config});
    sent_config = config;
}

recorder_core::Result<std::unique_ptr<window::App>, std::string> app_creator(window::CreationContext& context) {
    auto app = RecorderApp::create(context);
    if (!app) return Err(app.error());
    return std::unique_ptr<window::App>(std::move(*app));
}

}  // namespace lumenta::app
