#pragma once
// The window's whole application state: the engine and cloud-worker handles, the session
// controller, the marker hotkey, the settings, the recording configuration and everything the
// panels and dialogs show. Main thread only; the background threads reach it through their
// channels and wake the window with the repaint hooks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumenta/app/shortcut_capture.hpp"
#include "lumenta/hotkey.hpp"
#include "lumenta/preview/preview_texture.hpp"
#include "lumenta/session.hpp"
#include "lumenta/settings.hpp"
#include "lumenta/theme/fonts.hpp"
#include "lumenta/theme/texture.hpp"
#include "lumenta/window/shell.hpp"
#include "recorder_cloud/worker.hpp"
#include "recorder_core/child_reaper.hpp"
#include "recorder_core/config.hpp"
#include "recorder_core/source.hpp"
#include "recorder_engine/runtime.hpp"

namespace lumenta::app {

using Instant = std::chrono::steady_clock::time_point;

struct Toast {
    Instant created_at;
    std::string text;
};

struct BugReportForm {
    std::string title;
    std::string description;
    std::optional<std::string> error;
    bool open = false;
    bool omit_technical = false;
    bool sending = false;
};

enum class QuitMode { Normal, Confirming, AfterUploads, Closing };

// A stop signal (SIGINT, SIGTERM, SIGHUP) ends the window as STOP, then the close button, would.
struct SignalStop {
    int signal = 0;             // the one acted on; 0 while none came
    // A take armed before it had not started yet: it is stopped once it records, and the window
    // waits for that until this instant at most (a start that failed says nothing more).
    std::optional<Instant> awaits_start_until;
    bool close_sent = false;
    bool held = false;      // the quit flow held that close back
    bool declined = false;  // the player stayed in the quit dialog: the run no longer ends by the signal
};

// A close asked while this machine takes part in a session take: the take stops first, as STOP
// would, and the window closes once its file is finalised.
struct CloseStop {
    bool active = false;
    bool done = false;  // the close went on; it is not held again
    // Host: when the stop for everyone goes out (never before the take's start instant).
    std::optional<Instant> stop_for_all_at;
    // Host: the service's answer is awaited until then; past it, this machine stops on its own.
    std::optional<Instant> answer_until;
    // A take that never ends (a start that failed silently) does not keep the window forever.
    std::optional<Instant> give_up_at;
};

enum class QualityPreset { Performance, Balanced, Quality };

// The window's error when the GL renderer is missing.
inline constexpr const char* NO_RENDERER_ERROR = "le rendu OpenGL est nécessaire pour afficher la fenêtre";

class RecorderApp final : public window::App, public session::ToastSink {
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

    // Appends a toast created now and logs its text.
    void push_toast(std::string text) override;
    // Queues the configuration while the engine is idle; otherwise the change is not sent.
    void apply_config();

    // Collects the folder and link openers (xdg-open) as they end; the ones still running at the
    // end are left to the system.
    recorder_core::ChildReaper openers;

    // --- Display
    std::optional<window::RenderState> render_state;
    std::unique_ptr<theme::FontSet> fonts;  // absent in tests that draw with a shared atlas
    std::optional<preview::PreviewTexture> preview;
    std::uint64_t preview_generation = 0;
    std::optional<theme::Texture> logo;
    std::vector<Toast> toasts;
    std::optional<std::string> encoder_line;
    std::optional<recorder_engine::EngineEvent::RecordingFinished> last_recording;
    std::optional<Instant> recording_started_at;
    // When a click on REC/STOP last acted: the next one within the gap is ignored.
    std::optional<Instant> rec_stop_acted_at;

    // --- Dialogs and quitting
    BugReportForm bug_report;
    QuitMode quit_mode = QuitMode::Normal;
    std::uint32_t quit_failures_seen = 0;
    bool quit_menu_patched = false;
    SignalStop signal_stop;
    CloseStop close_stop;

    // --- Recording configuration
    recorder_core::RecordingConfig config;
    // The configuration the engine was last sent: a change made while it was busy goes out once
    // it is idle again, instead of being lost.
    std::optional<recorder_core::RecordingConfig> sent_config;
    std::string output_dir_text;
    QualityPreset quality = QualityPreset::Balanced;

    // --- Marker shortcut
    settings::Settings settings;
    bool capturing_shortcut = false;
    std::optional<std::string> shortcut_error;
    bool shortcut_forced = false;
    // Key presses the window took while capturing the shortcut, for the next frame.
    std::vector<CapturedKey> captured_keys;

    // Members are destroyed in reverse order: the engine first (it finalises a recording in
    // progress), then the cloud worker, then the session controller, the hotkey and the rest.
    hotkey::MarkerHotkey hotkey;
    session::SessionController controller;
    recorder_engine::EngineState engine_state = recorder_engine::EngineState::Idle;
    recorder_core::SourceList sources;
    recorder_cloud::worker::CloudHandle cloud;
    recorder_engine::EngineHandle engine;
};

// The window shell's application factory: `RecorderApp::create`, boxed.
recorder_core::Result<std::unique_ptr<window::App>, std::string> app_creator(window::CreationContext& context);

// The initial configuration: the defaults with the output folder from `default_output_dir`.
recorder_core::RecordingConfig initial_config();

}  // namespace lumenta::app
