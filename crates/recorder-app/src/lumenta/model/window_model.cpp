/*
 * Holds the recorder window's state and turns panel requests into configuration and form edits and
 * into commands on the engine and cloud senders. Engine events arrive one at a time through
 * apply_engine_event and cloud events in batches; both update engine_state, sources, timers and
 * toasts. The configuration reaches the engine only through apply_config, which sends while Idle
 * and remembers sent_config; a change made while the engine is busy goes out when a StateChanged
 * event brings Idle back. When the chosen source is a window, a REC start or a session start waits
 * for a fresh source list. start_when_listed and the start_listing_for/start_listed_for pair hold
 * that pending start until the Sources event arrives.
 */
#include "lumenta/model/window_model.hpp"

#include <fmt/format.h>

#include <utility>

#include "lumenta/crash_report/client.hpp"
#include "lumenta/headless/headless.hpp"
#include "lumenta/process/stop_signals.hpp"
#include "recorder_capture/source_loss.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/text.hpp"

namespace lumenta::model {

namespace {

using recorder_cloud::worker::CloudCommand;
using recorder_cloud::worker::CloudEvent;
using recorder_engine::EngineCommand;
using recorder_engine::EngineEvent;
using recorder_engine::EngineState;

// Compared after truncation to whole seconds in expire_toasts, so a toast lives between 6 and just
// under 7 seconds.
constexpr auto TOAST_LIFE = std::chrono::seconds(6);

// apply_sources uses this to recognise the first list, which is sent to the engine even when it
// changes nothing.
bool all_empty(const recorder_core::SourceList& s) { return s.video.empty() && s.inputs.empty() && s.outputs.empty(); }

}  // namespace

// Accepted when no click has acted yet, when the gap has passed, or when now is earlier than the
// last stamp, so a stamp ahead of now cannot lock the button. Example: last act at 1000 ms; a
// click at 1400 ms is ignored and one at 1500 ms acts.
bool rec_stop_click_accepted(std::optional<Instant> last_acted, Instant now) {
    return !last_acted || now - *last_acted >= REC_STOP_CLICK_GAP || now < *last_acted;
}

QualityFields quality_fields(QualityPreset preset) {
    switch (preset) {
    case QualityPreset::Performance: return {recorder_core::EncoderPreset::UltraFast, 4000};
    case QualityPreset::Balanced: return {recorder_core::EncoderPreset::VeryFast, 4500};
    case QualityPreset::Quality: return {recorder_core::EncoderPreset::Fast, 7000};
    }
    // Reached only for a value outside the enum; it matches Balanced.
    return {recorder_core::EncoderPreset::VeryFast, 4500};
}

// output_dir_text reads config, so it depends on config being declared before it in the class, as
// it is. Nothing is sent here and sent_config stays empty until the first apply_config.
WindowModel::WindowModel(recorder_engine::runtime::CommandSender engine,
                         recorder_core::channel::Sender<CloudCommand> cloud, recorder_core::RecordingConfig initial)
    : config(std::move(initial)),
      // The field shows text: a folder name that is not UTF-8 is shown with replacement characters.
      output_dir_text(recorder_core::text::utf8_lossy(config.output_dir.string())),
      engine_commands(std::move(engine)),
      cloud_commands(std::move(cloud)) {}

void WindowModel::push_toast(std::string text) {
    // Every push is logged, including one that only refreshes an existing toast.
    recorder_core::log::info("lumenta::app", text);
    const auto now = std::chrono::steady_clock::now();
    // A service out of reach reports the same error at every refresh: one live toast per text,
    // its age refreshed, so that the stack never buries the window.
    for (auto& toast : toasts) {
        // The match keeps its place in the stack, and its six seconds restart from this push.
        if (toast.text == text) {
            toast.created_at = now;
            return;
        }
    }
    toasts.push_back(Toast{now, std::move(text)});
}

void WindowModel::apply_config() {
    // A change dropped here is not lost once sent_config exists: the next StateChanged to Idle
    // compares config with it and resends.
    if (engine_state != EngineState::Idle) return;
    engine_commands.send(EngineCommand::Configure{config});
    sent_config = config;
}

// Only the preset and bitrate depend on the choice; fps, size and codec are fixed. Example:
// Quality gives Fast at 7000 kbps, 30 fps, 1920×1080, HEVC. Nothing is sent here.
void WindowModel::choose_quality(QualityPreset preset) {
    const auto fields = quality_fields(preset);
    quality = preset;
    config.preset = fields.preset;
    config.video_bitrate_kbps = fields.video_bitrate_kbps;
    config.fps = 30;
    config.max_width = 1920;
    config.max_height = 1080;
    config.codec = recorder_core::VideoCodec::Hevc;
}

bool WindowModel::commit_output_dir() {
    // The field text is made valid UTF-8 and then trimmed, so "  clips " is validated as "clips".
    const std::string text = recorder_core::text::utf8_lossy(output_dir_text);
    std::filesystem::path typed(std::string(recorder_core::text::trim(text)));
    if (auto valid = recorder_core::config::validate_output_dir(typed); !valid) {
        // The field shows where the next take goes, never a folder that was refused.
        output_dir_text = config.output_dir.string();
        push_toast(valid.error().display());
        return false;
    }
    // The caller sends the change; this method does not call apply_config.
    config.output_dir = std::move(typed);
    return true;
}

bool WindowModel::choose_video_source(const recorder_core::VideoSource& source) {
    // An unchanged choice returns false so the caller skips a needless Configure.
    if (config.video_source == source) return false;
    config.video_source = source;
    return true;
}

bool WindowModel::choose_audio_device(recorder_core::AudioInputKind input,
                                      std::optional<recorder_core::AudioDeviceId> device) {
    auto& chosen = input == recorder_core::AudioInputKind::Microphone ? config.microphone : config.system_audio;
    if (chosen.device == device) return false;
    chosen.device = std::move(device);
    return true;
}

// Sent at once, whatever the engine state. Because config also changes, a Configure follows when
// the engine next returns to Idle, provided a configuration was sent before.
void WindowModel::set_muted(recorder_core::AudioInputKind input, bool muted) {
    auto& chosen = input == recorder_core::AudioInputKind::Microphone ? config.microphone : config.system_audio;
    chosen.muted = muted;
    engine_commands.send(EngineCommand::SetMuted{input, muted});
}

void WindowModel::set_gain(recorder_core::AudioInputKind input, float gain) {
    auto& chosen = input == recorder_core::AudioInputKind::Microphone ? config.microphone : config.system_audio;
    chosen.gain = gain;
    engine_commands.send(EngineCommand::SetGain{gain, input});
}

void WindowModel::list_sources() { engine_commands.send(EngineCommand::ListSources{}); }

// True when nothing is due, when the source is not a window, or when the list for this very start
// has already come. Otherwise a list is requested only once per due start, and false is returned
// until the Sources event moves start_listing_for into start_listed_for.
bool WindowModel::may_arm_session_start() {
    const auto due = session::start_to_arm(controller, engine_state);
    if (!due || !config.video_source || !config.video_source->is_window() || start_listed_for == due) return true;
    if (start_listing_for != due) {
        start_listing_for = due;
        list_sources();
    }
    return false;
}

void WindowModel::on_focus(bool focused) {
    // Only a false-to-true change counts, so keeping focus across frames does not list again.
    const bool gained = focused && !focused_;
    focused_ = focused;
    if (gained && engine_state == EngineState::Idle && config.video_source && config.video_source->is_window()) {
        list_sources();
    }
}

std::optional<std::string> listed_label(const std::vector<recorder_core::VideoSourceInfo>& list,
                                        const recorder_core::VideoSource& source) {
    for (const auto& info : list) {
        // The first entry whose source matches gives the label.
        if (info.source == source) return info.label;
    }
    return std::nullopt;
}

std::string gone_window_text(const std::optional<std::string>& window, const std::optional<std::string>& display) {
    // Without a known label the toast names no window; without a display it says there is nothing
    // to film.
    const std::string gone = window ? fmt::format("La fenêtre « {} » est fermée", *window) : "La fenêtre choisie est fermée";
    if (!display) return gone + " : aucune source vidéo à filmer.";
    return fmt::format("{} : l'écran « {} » est filmé à sa place.", gone, *display);
}

void WindowModel::apply_cloud_events(std::vector<CloudEvent> batch) {
    // Texts are collected and pushed only after the whole batch has been handled.
    std::vector<std::string> texts;
    for (auto& event : batch) {
        // Sign-in and sign-out update the crash reporter and still go through
        // session::apply_cloud_event below, since they do not skip it with continue.
        if (const auto* signed_in = event.get_if<CloudEvent::SignedIn>()) {
            crash_report::set_user(signed_in->user.id, signed_in->user.username);
        } else if (event.is<CloudEvent::SignedOut>()) {
            crash_report::clear_user();
        } else if (const auto* sent = event.get_if<CloudEvent::BugReportSent>()) {
            // A fresh form also has open and sending false, so the dialog closes.
            bug_report = BugReportForm{};
            texts.push_back(fmt::format("Merci ! Votre signalement n° {} est bien arrivé.", sent->issue_number));
            continue;
        } else if (const auto* failed = event.get_if<CloudEvent::BugReportFailed>()) {
            bug_report.sending = false;
            bug_report.error = failed->message;
            continue;
        } else if (auto* results = event.get_if<CloudEvent::GameResults>()) {
            // Answers to an older query are dropped: the user typed on since.
            auto& search = publish_form.search;
            // Results are kept only while a search is open and the answer matches the last query
            // sent.
            if (search && search->query_sent == results->query) search->results = std::move(results->games);
            continue;
        }
        if (auto text = session::apply_cloud_event(controller, std::move(event))) texts.push_back(std::move(*text));
    }
    for (auto& text : texts) push_toast(std::move(text));
}

void WindowModel::apply_engine_event(const EngineEvent& event) {
    // The session controller sees every event before the model's own handling.
    session::on_session_engine_event(controller, event, cloud_commands);
    if (const auto* changed = event.get_if<EngineEvent::StateChanged>()) {
        engine_state = changed->state;
        // Back to idle, no take runs: a take that broke (its error came while it still recorded)
        // must not lend its start to the next take's timer.
        if (engine_state == EngineState::Idle) recording_started_at.reset();
        // A take that starts after the stop signal (armed before it) stops at once, unless the
        // player chose to stay.
        if (session::stop_take_started_after_signal(controller, engine_state, engine_commands)) {
            signal_stop.awaits_start_until.reset();
        }
        // A choice made while the engine was busy (say, the output folder during a configure)
        // would otherwise never reach it, and the next take would go to the old folder.
        if (engine_state == EngineState::Idle && sent_config && config != *sent_config) apply_config();
    } else if (const auto* listed = event.get_if<EngineEvent::Sources>()) {
        // Taken before apply_sources, which may replace a window that has gone; REC then starts
        // only if the same source is still chosen.
        const auto chosen = config.video_source;
        apply_sources(listed->sources);
        // This lets may_arm_session_start return true for that start on its next call.
        if (start_listing_for) start_listed_for = std::exchange(start_listing_for, std::nullopt);
        // The REC that waited for this list: the window it films is still there.
        if (std::exchange(start_when_listed, false) && chosen && config.video_source == chosen &&
            engine_state == EngineState::Idle) {
            engine_commands.send(EngineCommand::Start{});
        }
    } else if (const auto* started = event.get_if<EngineEvent::RecordingStarted>()) {
        recording_started_at = started->started_at;
        // Cleared so that the previous take's encoder does not show until this take's
        // EncoderStarted arrives.
        encoder_line.reset();
    } else if (const auto* encoder = event.get_if<EngineEvent::EncoderStarted>()) {
        // The frame rate shown is the configured one, not a measured one.
        encoder_line = encoder_line_text(encoder->encoder, encoder->width, encoder->height, config.fps);
    } else if (const auto* finished = event.get_if<EngineEvent::RecordingFinished>()) {
        recording_started_at.reset();
        // The file is flagged unsent when its path is in the controller's unsent_files.
        push_toast(recorded_toast_text(*finished, controller.unsent_files.contains(finished->path)));
        last_recording = *finished;
    } else if (const auto* error = event.get_if<EngineEvent::Error>()) {
        // A list that failed holds the session's start no longer: it starts with the source chosen.
        if (start_listing_for) start_listed_for = std::exchange(start_listing_for, std::nullopt);
        if (engine_state == EngineState::Idle) recording_started_at.reset();
        // The armed start may have failed: nothing to wait for before closing.
        if (engine_state == EngineState::Idle) signal_stop.awaits_start_until.reset();
        push_toast(error->text);
    }
}

void WindowModel::apply_sources(recorder_core::SourceList new_sources) {
    // Computed from the old list, before it is replaced below.
    const bool first = all_empty(sources);
    const auto before = config;
    headless::reconcile_sources(config, new_sources);
    // The old window's label comes from the old list and its replacement's from the new one, which
    // is why sources is assigned only afterwards.
    if (before.video_source && before.video_source->is_window() && config.video_source != before.video_source) {
        push_toast(gone_window_text(listed_label(sources.video, *before.video_source),
                                    config.video_source ? listed_label(new_sources.video, *config.video_source)
                                                        : std::nullopt));
    }
    sources = std::move(new_sources);
    // Paths compare component by component, device ids as strings and gains exactly.
    if (first || config != before) apply_config();
}

std::optional<recorder_core::GameHint> WindowModel::chosen_game_hint() const {
    if (!config.video_source) return std::nullopt;
    for (const auto& info : sources.video) {
        if (info.source == *config.video_source) return info.game_hint;
    }
    return std::nullopt;
}

void WindowModel::send_game_hint() {
    // Without a session, the last hint is forgotten, so the next session sends its first hint.
    if (!controller.session) {
        last_game_hint.reset();
        return;
    }
    if (controller.session->status == recorder_cloud::api::SessionStatus::Closed) return;
    auto hint = chosen_game_hint();
    const auto& last = last_game_hint;
    // The same hint for the same session is sent only once; a new session id sends again even when
    // the hint is unchanged.
    if (last && last->session_id == controller.session->id && last->hint == hint) return;
    cloud_commands.send(CloudCommand::SetGameHint{hint});
    last_game_hint = SentGameHint{controller.session->id, std::move(hint)};
}

QuitDecision WindowModel::step_quit(bool close_requested, QuitAction action) {
    // Mode and failure count are stored back, so the next frame's step continues from this
    // decision.
    auto decision = quit_step(QuitInput{quit_mode, session::upload_status(controller).has_value(),
                                        controller.failed_uploads, quit_failures_seen, close_requested, action});
    quit_mode = decision.mode;
    quit_failures_seen = decision.failures_seen;
    if (decision.toast) push_toast(*decision.toast);
    return decision;
}

void WindowModel::rec_stop(RecStopAction action, Instant now) {
    // A None action returns before stamping, so it does not start the gap.
    if (action == RecStopAction::None || !rec_stop_click_accepted(rec_stop_acted_at, now)) return;
    // Stamped before the switch, so a start that waits for a list still blocks a second click.
    rec_stop_acted_at = now;
    switch (action) {
    case RecStopAction::EngineStart:
        // A window may close without a word to us: the list says whether it is still there.
        if (config.video_source && config.video_source->is_window()) {
            start_when_listed = true;
            list_sources();
        } else {
            engine_commands.send(EngineCommand::Start{});
        }
        break;
    case RecStopAction::EngineStop: engine_commands.send(EngineCommand::Stop{}); break;
    case RecStopAction::CloudStart: cloud_commands.send(CloudCommand::StartRecording{}); break;
    case RecStopAction::CloudStop: cloud_commands.send(CloudCommand::StopRecording{}); break;
    case RecStopAction::None: break;
    }
}

void WindowModel::place_marker(std::chrono::system_clock::time_point pressed) {
    session::place_marker(controller, pressed, cloud_commands, *this);
}

// The title is trimmed, and the game choice is taken out, leaving the next take to follow the
// detected game. The title empties and the search closes.
void WindowModel::publish() {
    cloud_commands.send(CloudCommand::Publish{std::string(recorder_core::text::trim(publish_form.title)),
                                              std::exchange(publish_form.game, std::nullopt)});
    publish_form.title.clear();
    publish_form.search.reset();
}

// The title is kept, so the player's text survives a discarded take.
void WindowModel::discard() {
    cloud_commands.send(CloudCommand::Discard{});
    publish_form.game.reset();
    publish_form.search.reset();
}

void WindowModel::search_games(std::string query) { cloud_commands.send(CloudCommand::SearchGames{std::move(query)}); }

void WindowModel::toggle_game_search() {
    if (publish_form.search) publish_form.search.reset();
    else publish_form.search = GameSearch{};
    // Reset in both directions, so a debounce pending from an earlier search never fires.
    publish_form.search_edited_at.reset();
}

void WindowModel::choose_no_game() { publish_form.game = GameChoice{GameChoice::NoGame{}}; }

void WindowModel::follow_detected_game() {
    publish_form.game.reset();
    publish_form.search.reset();
}

void WindowModel::choose_game(GameChoice game) {
    publish_form.game = std::move(game);
    publish_form.search.reset();
}

// A closed search does nothing; an edit restarts the rest period before the debounce step runs.
std::optional<std::chrono::steady_clock::duration> WindowModel::step_game_search(bool edited, Instant now) {
    if (!publish_form.search) return std::nullopt;
    if (edited) publish_form.search_edited_at = now;
    auto step = debounce_game_search(*publish_form.search, publish_form.search_edited_at, now);
    if (step.send) search_games(std::move(*step.send));
    return step.repaint_after;
}

// Example: an edit at t and a call at t+120 ms gives repaint_after of 180 ms. At t+300 ms
// edited_at clears; "  ab " trims to "ab", which has 2 characters and differs from query_sent, so
// the results empty and "ab" is sent. A one-character query clears edited_at and sends nothing.
DebounceStep debounce_game_search(GameSearch& search, std::optional<Instant>& edited_at, Instant now) {
    DebounceStep step;
    if (!edited_at) return step;
    const auto rested = now - *edited_at;
    if (rested < GAME_SEARCH_DEBOUNCE) {
        step.repaint_after = GAME_SEARCH_DEBOUNCE - rested;
        return step;
    }
    edited_at.reset();
    auto query = std::string(recorder_core::text::trim(search.query));
    if (recorder_core::text::count_chars(query) >= GAME_QUERY_MIN_CHARS && query != search.query_sent) {
        // What is listed must belong to what is typed: the last answer goes with its query.
        search.results.clear();
        search.query_sent = query;
        step.send = std::move(query);
    }
    return step;
}

void WindowModel::sign_in() { cloud_commands.send(CloudCommand::Login{}); }
void WindowModel::sign_out() { cloud_commands.send(CloudCommand::Logout{}); }
void WindowModel::create_session() { cloud_commands.send(CloudCommand::CreateSession{}); }
void WindowModel::leave_session() { cloud_commands.send(CloudCommand::LeaveSession{}); }
void WindowModel::set_ready(bool ready) { cloud_commands.send(CloudCommand::SetReady{ready}); }

void WindowModel::open_bug_report() {
    bug_report.open = true;
    // The last refusal is cleared, so the form opens without it.
    bug_report.error.reset();
}

void WindowModel::close_bug_report() {
    // While a report is sending, the dialog stays open until BugReportSent or BugReportFailed
    // arrives.
    if (!bug_report.sending) bug_report.open = false;
}

// The form stores the inverse of the checkbox.
void WindowModel::attach_technical_info(bool attach) { bug_report.omit_technical = !attach; }

void WindowModel::refuse_bug_report(std::string reason) { bug_report.error = std::move(reason); }

void WindowModel::start_shortcut_capture() {
    capturing_shortcut = true;
    shortcut_error.reset();
}

void WindowModel::end_shortcut_capture() {
    capturing_shortcut = false;
    shortcut_error.reset();
}

void WindowModel::refuse_shortcut(std::string reason) { shortcut_error = std::move(reason); }

void WindowModel::set_shortcut_forced(bool forced) { shortcut_forced = forced; }

void WindowModel::expire_toasts(Instant now) { model::expire_toasts(toasts, now); }

// GameQuery calls value(), which throws std::bad_optional_access if the search is closed; callers
// must check publish_form.search first.
std::string& WindowModel::text_input(TextInput field) {
    switch (field) {
    case TextInput::OutputDir: return output_dir_text;
    case TextInput::JoinCode: return join_code;
    case TextInput::PublishTitle: return publish_form.title;
    case TextInput::GameQuery: return publish_form.search.value().query;
    case TextInput::BugTitle: return bug_report.title;
    case TextInput::BugDescription: return bug_report.description;
    }
    // Reached only for a value outside the enum.
    return output_dir_text;
}

void WindowModel::send_bug_report(recorder_cloud::api::BugReport report) {
    bug_report.error.reset();
    // sending blocks close_bug_report until the worker answers.
    bug_report.sending = true;
    cloud_commands.send(CloudCommand::SendBugReport{std::move(report)});
}

void WindowModel::join_session(std::string code) {
    // The field empties as soon as the code is sent, whatever the service answers.
    cloud_commands.send(CloudCommand::JoinSession{std::move(code)});
    join_code.clear();
}

int WindowModel::exit_status() const {
    // A declined signal ends the run normally with 0.
    if (signal_stop.signal == 0 || signal_stop.declined) return 0;
    return process::stop_signals::exit_status(signal_stop.signal);
}

std::string recorded_toast_text(const EngineEvent::RecordingFinished& finished, bool unsent) {
    std::string text = fmt::format("Enregistré : {}", finished.path.string());
    // Lost sources and the unsent mark are appended in that order, each after " · ".
    if (!finished.lost.empty()) text += " · " + recorder_capture::describe(finished.lost);
    if (unsent) text += " · non envoyé";
    return text;
}

void expire_toasts(std::vector<Toast>& toasts, Instant now) {
    // Example: a toast 5.9 s old truncates to 5 s and stays; one 6.2 s old truncates to 6 s and is
    // dropped.
    std::erase_if(toasts, [now](const Toast& toast) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - toast.created_at) >= TOAST_LIFE;
    });
}

std::string encoder_line_text(std::string_view encoder, std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    // Example: width 1920, height 1080, fps 30 gives "<encoder> · 1920×1080 · 30 FPS".
    return fmt::format("{} · {}×{} · {} FPS", encoder, width, height, fps);
}

}  // namespace lumenta::model
