#pragma once
// The window's state without the window: what the panels and dialogs show, and every change of
// it. The panels draw from it and hand back what the player asked for through its methods; they
// assign none of its fields (tests/drawing_writes_check.sh checks it), except the text fields'
// strings, which the toolkit edits in place through `text_input`. Engine and cloud commands leave
// through the two senders it holds. Main thread only; no GUI toolkit, so that tests drive it as it
// is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumenta/model/quit_state.hpp"
#include "lumenta/session/session_controller.hpp"
#include "recorder_cloud/api/records.hpp"
#include "recorder_cloud/worker/cloud_worker.hpp"
#include "recorder_core/config.hpp"
#include "recorder_core/source.hpp"
#include "recorder_engine/runtime.hpp"

namespace lumenta::model {

using Instant = std::chrono::steady_clock::time_point;
using recorder_cloud::api::GameChoice;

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

struct QualityFields {
    recorder_core::EncoderPreset preset;
    std::uint32_t video_bitrate_kbps;
};
QualityFields quality_fields(QualityPreset preset);

// The publish dialog's open game search.
struct GameSearch {
    std::string query;
    std::string query_sent;  // the last query sent to the worker; empty before the first
    std::vector<recorder_cloud::api::GameSummary> results;
};

// How long the game search's query rests before it is searched, and how long it must be.
inline constexpr auto GAME_SEARCH_DEBOUNCE = std::chrono::milliseconds(300);
inline constexpr std::size_t GAME_QUERY_MIN_CHARS = 2;

struct DebounceStep {
    std::optional<std::string> send;  // the query to search now
    std::optional<std::chrono::steady_clock::duration> repaint_after;
};

// One frame of the search's debounce: nothing is sent until the query has rested 300 ms; then the
// trimmed query is searched once if it has 2 characters or more and is not the one sent last.
DebounceStep debounce_game_search(GameSearch& search, std::optional<Instant>& edited_at, Instant now);

// The publish dialog's form; it outlives sessions, as the player typed it.
struct PublishForm {
    std::string title;
    // None: follow the detected game (the publish then carries no game choice).
    std::optional<GameChoice> game;
    std::optional<GameSearch> search;
    std::optional<Instant> search_edited_at;
};

// The text fields the panels draw, each bound to the string it edits.
enum class TextInput { OutputDir, JoinCode, PublishTitle, GameQuery, BugTitle, BugDescription };

// What a click on REC/STOP asks for.
enum class RecStopAction { None, EngineStart, EngineStop, CloudStart, CloudStop };

// One click, one action: a click within this time of the click that last acted is ignored (a
// double click would otherwise start and stop at once).
inline constexpr std::chrono::milliseconds REC_STOP_CLICK_GAP{500};
bool rec_stop_click_accepted(std::optional<Instant> last_acted, Instant now);

class WindowModel final : public session::ToastSink {
public:
    WindowModel(recorder_engine::runtime::CommandSender engine_commands,
                recorder_core::channel::Sender<recorder_cloud::worker::CloudCommand> cloud_commands,
                recorder_core::RecordingConfig initial_config);

    // Appends a toast created now and logs its text; one live toast per text.
    void push_toast(std::string text) override;
    // Queues the configuration while the engine is idle; otherwise the change is not sent.
    void apply_config();

    // Configuration edits. A quality preset stores itself and fills the configuration's fields it
    // decides; sending them is `apply_config`'s.
    void choose_quality(QualityPreset preset);
    // The output folder field's text, once the player leaves it: a folder the takes can go to
    // becomes the configuration's (true: to be sent); any other is refused with a toast and the
    // field shows the folder in use again.
    bool commit_output_dir();
    // The source picker's and the device pickers' choices; true when the choice changed (to be sent).
    bool choose_video_source(const recorder_core::VideoSource& source);
    bool choose_audio_device(recorder_core::AudioInputKind input, std::optional<recorder_core::AudioDeviceId> device);
    // Mutes and gains act at once, in any engine state.
    void set_muted(recorder_core::AudioInputKind input, bool muted);
    void set_gain(recorder_core::AudioInputKind input, float gain);
    // The source picker opens: the engine lists the sources again.
    void list_sources();
    // The window's focus in this frame. Coming back to the window, the player may have closed the
    // window it films: the list is asked again, so that the picker shows what is there.
    void on_focus(bool focused);
    // Whether the session's synchronised start may be armed now. A chosen window may have closed
    // without a word to us: the start waits for a fresh list, which puts the display in its place.
    bool may_arm_session_start();

    // Cloud events in arrival order; the toasts they produce are pushed after the last.
    void apply_cloud_events(std::vector<recorder_cloud::worker::CloudEvent> batch);
    // One engine event, first through the session controller.
    void apply_engine_event(const recorder_engine::EngineEvent& event);
    // Fits the configuration to a new source list and pushes it when it changed (or on the first list).
    void apply_sources(recorder_core::SourceList new_sources);
    // Tells the service which game is on screen: on the first frame of a session and on every change.
    void send_game_hint();
    // The hint of the chosen source, if it is listed and has one.
    std::optional<recorder_core::GameHint> chosen_game_hint() const;

    // One frame of the quit state machine, with the close asked in this frame and what the
    // player chose in the quit dialog or on the banner.
    QuitDecision step_quit(bool close_requested, QuitAction action = QuitAction::None);

    // A click on REC/STOP at `now` that the button allowed.
    void rec_stop(RecStopAction action, Instant now);
    // A marker at `pressed` (the hotkey or the marker button).
    void place_marker(std::chrono::system_clock::time_point pressed);

    // The publish dialog's buttons: the take goes to a new review, or nowhere.
    void publish();
    void discard();
    // A game search for `query` (the dialog's debounce decides when).
    void search_games(std::string query);
    // The game row's "Changer" opens an empty search; its "Fermer" closes it.
    void toggle_game_search();
    // "Aucun jeu": the take goes without a game; an open search stays open.
    void choose_no_game();
    // "Reprendre le jeu détecté": the detected game again, and the search closes.
    void follow_detected_game();
    // A game picked in the search (a listed one or the free name); the search closes.
    void choose_game(GameChoice game);
    // One frame of the open search, `edited` when its field changed in it: the query is searched
    // once it has rested (`debounce_game_search`). Returns when to look again while it rests.
    std::optional<std::chrono::steady_clock::duration> step_game_search(bool edited, Instant now);

    // Account and session buttons.
    void sign_in();
    void sign_out();
    void create_session();
    void leave_session();
    void set_ready(bool ready);

    // The bug-report form: "Signaler un bug" opens it without the last refusal; the dialog's
    // cancel, its backdrop and Escape close it, unless a report is on its way.
    void open_bug_report();
    void close_bug_report();
    void attach_technical_info(bool attach);
    // The dialog's checks refused the texts: the reason shows in the form.
    void refuse_bug_report(std::string reason);
    // A bug report that passed the dialog's checks goes out; the dialog waits for its answer.
    void send_bug_report(recorder_cloud::api::BugReport report);

    // The marker shortcut editor: "Modifier" starts capturing the next keys; "Annuler", Escape or
    // a shortcut taken ends it, and the last refusal goes with it. A refused key shows its reason
    // while capturing goes on.
    void start_shortcut_capture();
    void end_shortcut_capture();
    void refuse_shortcut(std::string reason);
    // The shortcut in use was forced at start rather than read from the settings.
    void set_shortcut_forced(bool forced);

    // Drops the toasts that have had their time.
    void expire_toasts(Instant now);

    // The string a text field edits in place; the game query only while the search is open.
    std::string& text_input(TextInput field);

    // The lobby's "Rejoindre": `code` (the field's text as it is sent) goes to the worker and the
    // field empties.
    void join_session(std::string code);

    // The first stop signal (`received`; 0 while none came) stops this machine's take as STOP
    // does (in a session, only here); once the engine is idle again, true once: the window is
    // asked to close as its close button asks, so that the quit flow applies.
    bool on_stop_signal(int received, Instant now = std::chrono::steady_clock::now());

    // A close of the window (its close button, the window manager) while this machine takes part
    // in a session take: the close is held, the take stops first (the host's for everyone, waiting
    // a few seconds for the service's answer; a guest's on its own), and once the file is
    // finalised the close is asked again, so that the quit flow applies.
    struct CloseStep {
        bool cancel_close = false;
        bool request_close = false;
    };
    CloseStep on_close_request(bool close_requested, Instant now = std::chrono::steady_clock::now());

    // 128 + the stop signal when the window closed because of it; otherwise 0.
    int exit_status() const;

    // The earliest delay after which the model asked to be looked at again without input, since
    // the last call.
    std::optional<std::chrono::steady_clock::duration> take_wake();

    // --- Session and engine
    session::SessionController controller;
    // The game hint last sent to the worker and the session it was sent for.
    struct SentGameHint {
        std::string session_id;
        std::optional<recorder_core::GameHint> hint;
    };
    std::optional<SentGameHint> last_game_hint;
    recorder_engine::EngineState engine_state = recorder_engine::EngineState::Idle;
    recorder_core::SourceList sources;

    // --- Recording configuration
    recorder_core::RecordingConfig config;
    // The configuration the engine was last sent: a change made while it was busy goes out once
    // it is idle again, instead of being lost.
    std::optional<recorder_core::RecordingConfig> sent_config;
    std::string output_dir_text;
    QualityPreset quality = QualityPreset::Balanced;

    // --- Marker shortcut editor
    bool capturing_shortcut = false;
    std::optional<std::string> shortcut_error;
    bool shortcut_forced = false;

    // --- What the panels show
    std::vector<Toast> toasts;
    std::optional<std::string> encoder_line;
    std::optional<recorder_engine::EngineEvent::RecordingFinished> last_recording;
    std::optional<Instant> recording_started_at;
    // When a click on REC/STOP last acted: the next one within the gap is ignored.
    std::optional<Instant> rec_stop_acted_at;
    // REC with a window as the source waits for a fresh list: the take starts only if it is there.
    bool start_when_listed = false;
    // The session start whose fresh list is asked for, and the one whose list came.
    std::optional<session::ArmedStart> start_listing_for;
    std::optional<session::ArmedStart> start_listed_for;

    // --- Forms, dialogs and quitting
    PublishForm publish_form;
    std::string join_code;  // the lobby's invitation-code field
    BugReportForm bug_report;
    QuitMode quit_mode = QuitMode::Normal;
    std::uint32_t quit_failures_seen = 0;
    SignalStop signal_stop;
    CloseStop close_stop;

    recorder_engine::runtime::CommandSender engine_commands;
    recorder_core::channel::Sender<recorder_cloud::worker::CloudCommand> cloud_commands;

private:
    void wake_after(std::chrono::steady_clock::duration delay);
    bool focused_ = false;
    std::optional<std::chrono::steady_clock::duration> wake_;
};

// How long the host's close waits for the service to answer its stop.
inline constexpr std::chrono::seconds CLOSE_STOP_ANSWER_WAIT{5};

// "Enregistré : {path}", then the sources lost during the take and "non envoyé" for a session
// take's file that will not reach the service.
std::string recorded_toast_text(const recorder_engine::EngineEvent::RecordingFinished& finished, bool unsent);

// The label of `source` in `list`, if it is there.
std::optional<std::string> listed_label(const std::vector<recorder_core::VideoSourceInfo>& list,
                                        const recorder_core::VideoSource& source);
// The toast when the chosen window is gone from the list: its label if it was known, and the
// display filmed instead (none: nothing left to film).
std::string gone_window_text(const std::optional<std::string>& window, const std::optional<std::string>& display);

// Drops toasts 6 s old or more (in whole seconds).
void expire_toasts(std::vector<Toast>& toasts, Instant now);

// "{} · {}×{} · {} FPS".
std::string encoder_line_text(std::string_view encoder, std::uint32_t width, std::uint32_t height, std::uint32_t fps);

}  // namespace lumenta::model
