#pragma once
// The window's application: the frame's wiring around the window model (lumenta/model), which
// holds what the panels show and every change of it. Here: the engine and cloud-worker handles,
// the marker hotkey and the settings file, the fonts, the logo and the preview's texture. Main
// thread only; the background threads reach it through their channels and wake the window with
// the repaint hooks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumenta/app/shortcut_capture.hpp"
#include "lumenta/hotkey/marker_hotkey.hpp"
#include "lumenta/model/window_model.hpp"
#include "lumenta/preview/preview_texture.hpp"
#include "lumenta/settings/settings_file.hpp"
#include "lumenta/theme/fonts.hpp"
#include "lumenta/theme/texture.hpp"
#include "lumenta/window/shell.hpp"
#include "recorder_cloud/worker/cloud_worker.hpp"
#include "recorder_core/child_reaper.hpp"
#include "recorder_engine/runtime.hpp"

namespace lumenta::app {

using Instant = std::chrono::steady_clock::time_point;
using model::BugReportForm;
using model::CloseStop;
using model::QualityPreset;
using model::QuitMode;
using model::SignalStop;
using model::Toast;

// The window's error when the GL renderer is missing.
inline constexpr const char* NO_RENDERER_ERROR = "le rendu OpenGL est nécessaire pour afficher la fenêtre";

class RecorderApp final : public window::App {
public:
    // Fonts and theme, the renderer check, then the engine, the cloud worker, the settings, the
    // marker hotkey, the configuration and the logo, in this order. Fails (starting nothing)
    // without a GL renderer.
    static recorder_core::Result<std::unique_ptr<RecorderApp>, std::string> create(window::CreationContext& context);

    // From handles already started: `create` uses it, and tests give handles on test channels.
    RecorderApp(recorder_engine::EngineHandle engine, recorder_cloud::worker::CloudHandle cloud,
                settings::Settings settings, hotkey::MarkerHotkey::Started hotkey,
                std::optional<window::RenderState> render_state);
    ~RecorderApp() override;

    void update(window::Frame& frame) override;
    bool bake_glyphs(const std::vector<theme::MissingGlyph>& missing) override;
    // 128 + the stop signal when the window closed because of it; otherwise 0.
    int exit_status() const override;
    // Without a window, a running take stops and its file is finished as at a logout (SIGHUP);
    // the process then exits as after that signal.
    int display_lost() override;

    // Members are destroyed in reverse order: the engine first (it finalises a recording in
    // progress), then the cloud worker, then the model with the session controller, the hotkey
    // and the rest.
    settings::Settings settings;
    hotkey::MarkerHotkey hotkey;
    // Key presses the window took while capturing the shortcut, for the next frame.
    std::vector<CapturedKey> captured_keys;
    bool quit_menu_patched = false;

    // Collects the folder and link openers (xdg-open) as they end; the ones still running at the
    // end are left to the system.
    recorder_core::ChildReaper openers;

    // --- Display
    std::optional<window::RenderState> render_state;
    std::unique_ptr<theme::FontSet> fonts;  // absent in tests that draw with a shared atlas
    std::optional<preview::PreviewTexture> preview;
    std::uint64_t preview_generation = 0;
    std::optional<theme::Texture> logo;

    model::WindowModel model;
    recorder_cloud::worker::CloudHandle cloud;
    recorder_engine::EngineHandle engine;
};

// The window shell's application factory: `RecorderApp::create`, boxed.
recorder_core::Result<std::unique_ptr<window::App>, std::string> app_creator(window::CreationContext& context);

// The initial configuration: the defaults with the output folder from `default_output_dir`.
recorder_core::RecordingConfig initial_config();

}  // namespace lumenta::app
