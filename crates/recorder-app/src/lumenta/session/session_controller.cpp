/*
 * Drives this machine's side of a synchronised capture session through the SessionController
 * record. Cloud events replace the session snapshot and update login, clock and upload state,
 * while engine events record the take's start, length, file or failure and report them to the
 * service. session_tick is the periodic driver: it first stops any take left by a previous
 * session, then queues uploads, arms the engine's start at the service's start instant and decides
 * when the take stops. It returns how long to wait before it should look again. Local files are
 * keyed by the take's whole-millisecond service start, the key that queue_uploads, left_unsent and
 * upload_status all look up.
 */
#include "lumenta/session/session_controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "recorder_core/log.hpp"

namespace lumenta::session {

namespace api = recorder_cloud::api;
namespace log = recorder_core::log;
using recorder_cloud::worker::CloudCommand;
using recorder_cloud::worker::CloudEvent;
using recorder_cloud::worker::UploadJob;
using recorder_engine::EngineCommand;
using recorder_engine::EngineEvent;
using recorder_engine::EngineState;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view TARGET = "lumenta::session";

// How soon to look again while a due stop waits for the engine.
constexpr auto STOP_RETRY = 50ms;
// Presses closer than this to the previous marker are the same marker.
constexpr auto MARKER_GAP = 400ms;

using recorder_core::Overloaded;

// Clears only the state of the current take. left_take, take_left_unsent, local files, uploads,
// unsent files and stop_sending are kept, since they outlast a take.
void reset_take(SessionController& c) {
    c.armed_start.reset();
    c.stop_at.reset();
    c.stop_at_server_ms = 0;
    c.take_started_at.reset();
    c.take_path.reset();
    c.take_encoded = {};
    c.take_failed = false;
    c.last_marker_at.reset();
    c.take_closed = false;
    c.marker_count = 0;
    c.markers.clear();
}

// One Upload job is sent for each take whose own slot is Pending and has both a review id and a
// pov id, when that take's file was recorded here. queued_uploads keeps a take from being queued
// again on later ticks. The empty progress entry makes upload_status show Preparing until the
// worker starts.
void queue_uploads(SessionController& c, const api::CaptureSession& session, CloudSender& cloud) {
    for (const auto& take : session.takes) {
        const api::TakeUpload* slot = own_upload(take);
        if (slot == nullptr || !take.review_id || !slot->pov_id || slot->status != api::TakeUploadStatus::Pending) {
            continue;
        }
        const std::string& pov_id = *slot->pov_id;
        if (c.queued_uploads.contains(pov_id)) continue;
        auto file = c.local_files.find(whole_ms(take.start_at_ms));
        if (file == c.local_files.end()) continue;
        cloud.send(CloudCommand::Upload{UploadJob{*take.review_id, pov_id, file->second, slot->username}});
        c.queued_uploads.insert(pov_id);
        c.upload_files.insert_or_assign(pov_id, file->second);
        c.uploads.try_emplace(pov_id, std::nullopt);
    }
}

// This machine's wall clock at a service instant.
WallClock wall_clock_for(const SessionController& c, std::uint64_t service_ms) {
    // The instant's distance from now on the steady clock is added to the wall clock's now; for
    // example, an instant 2 s ahead gives wall now + 2 s.
    const auto ahead = c.clock.instant_for(static_cast<double>(service_ms)) - std::chrono::steady_clock::now();
    return WallClock::clock::now() + std::chrono::duration_cast<WallClock::duration>(ahead);
}

// The service records, or stopped after its start, the take that starts at `start_ms`. A stop
// time not after the start (stopped during the countdown) leaves nothing to record.

bool service_has_take(const api::CaptureSession& session, std::uint64_t start_ms) {
    // For example, with a start of 1000: Recording gives true; Stopped with a stop at 5000, or
    // with no stop time, gives true; Stopped with a stop at 900 gives false.
    if (!session.start_at_ms || whole_ms(*session.start_at_ms) != start_ms) return false;
    if (session.status == api::SessionStatus::Recording) return true;
    return session.status == api::SessionStatus::Stopped &&
           !(session.stop_at_ms && whole_ms(*session.stop_at_ms) <= start_ms);
}

// Armed, and neither started nor stopped: as far as this record knows, the engine still waits
// for the start instant.
bool start_waiting(const SessionController& c) { return c.armed_start && !c.take_started_at && !c.take_closed; }

// A start is wanted only when the session is Recording or Stopped, has a start time and the engine
// is Idle. A start equal to the one already armed (same session id and start ms) gives nothing, so
// each start is sent only once.
std::optional<ArmedStart> start_of(const SessionController& c, const api::CaptureSession& session,
                                   EngineState engine_state) {
    const bool running = session.status == api::SessionStatus::Recording ||
                         session.status == api::SessionStatus::Stopped;
    if (!running || !session.start_at_ms || engine_state != EngineState::Idle) return std::nullopt;
    ArmedStart wanted{session.id, whole_ms(*session.start_at_ms)};
    if (c.armed_start == wanted) return std::nullopt;
    return wanted;
}

void arm_start(SessionController& c, const api::CaptureSession& session, EngineState engine_state,
               EngineSender& engine) {
    auto start = start_of(c, session, engine_state);
    if (!start) return;
    ArmedStart wanted = std::move(*start);

    // A start still waiting for its instant is cancelled first: the engine would run it and then
    // refuse this one.
    if (start_waiting(c)) engine.send(EngineCommand::Stop{});
    reset_take(c);
    // The time left before the start is clamped to 0 when the start is already past, and is used
    // only for the log.
    const Instant instant = c.clock.instant_for(*session.start_at_ms);
    const auto ahead = instant - std::chrono::steady_clock::now();
    const std::uint64_t in_ms =
        ahead > ahead.zero() ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(ahead).count())
                             : 0;
    log::info(TARGET, "départ synchronisé programmé", {{"in_ms", in_ms}});
    // The engine gets a steady-clock instant; it is sent even when that instant is already past.
    engine.send(EngineCommand::StartAt{instant});
    c.armed_start = std::move(wanted);
}

void decide_stop(SessionController& c, const api::CaptureSession& session) {
    // At most one stop is set per take: nothing changes while a stop is pending, while nothing is
    // armed, or once the take is closed.
    if (c.stop_at || !c.armed_start || c.take_closed) return;
    // The service records or stopped another take than the one armed here (a start discarded and
    // started again): this one stops now.
    if (!service_has_take(session, c.armed_start->start_ms) && session.status != api::SessionStatus::Lobby &&
        session.status != api::SessionStatus::Closed) {
        // Service time 0 maps to an instant long past, so session_tick stops at its next look. A
        // stop_at_server_ms of 0 is also what session_tick's Idle branch reads as an abandoned
        // take.
        c.stop_at = c.clock.instant_for(0);
        c.stop_at_server_ms = 0;
        return;
    }
    switch (session.status) {
        case api::SessionStatus::Stopped:
            if (session.stop_at_ms) {
                c.stop_at = c.clock.instant_for(*session.stop_at_ms);
                c.stop_at_server_ms = *session.stop_at_ms;
            }
            break;
        case api::SessionStatus::Lobby:
        case api::SessionStatus::Closed:
            // Service time 0 is long gone: stop now.
            c.stop_at = c.clock.instant_for(0);
            c.stop_at_server_ms = 0;
            break;
        // While the service records, no stop time is known yet.
        case api::SessionStatus::Recording:
            break;
    }
}

// The take of a session that ended under it (left, closed, gone): stopped, or its start cancelled.
std::optional<std::chrono::steady_clock::duration> stop_left_take(SessionController& c, EngineState engine_state,
                                                                  EngineSender& engine) {
    using Left = SessionController::LeftTake;
    // left_take is set by replace_session when a session goes away with an armed take that is not
    // closed. While the engine is Configuring nothing is sent and the check repeats after
    // STOP_RETRY; in any other state the take is dealt with once and cleared.
    if (c.left_take == Left::None) return std::nullopt;
    switch (engine_state) {
        case EngineState::Configuring:
            return STOP_RETRY;
        case EngineState::Recording:
            engine.send(EngineCommand::Stop{});
            break;
        case EngineState::Stopping:
            break;
        case EngineState::Idle:
            // An armed start still waits for its instant; a started take has already ended.
            if (c.left_take == Left::Armed) engine.send(EngineCommand::Stop{});
            break;
    }
    log::info(TARGET, "la session a pris fin pendant la prise : arrêt de l'enregistrement");
    c.left_take = Left::None;
    return std::nullopt;
}

}  // namespace

// Returns the first participant flagged is_me, or null when there is none.
const api::Participant* own_participant(const api::CaptureSession& session) {
    const auto it = std::find_if(session.participants.begin(), session.participants.end(),
                                 [](const auto& p) { return p.is_me; });
    return it == session.participants.end() ? nullptr : &*it;
}

bool user_is_host(const api::CaptureSession& session) {
    const auto* me = own_participant(session);
    return me != nullptr && me->is_host;
}

const api::TakeUpload* own_upload(const api::Take& take) {
    const auto it = std::find_if(take.uploads.begin(), take.uploads.end(), [](const auto& u) { return u.is_me; });
    return it == take.uploads.end() ? nullptr : &*it;
}

// Fractions are truncated, and values from 2^64 upward saturate. For example, 1500.9 gives 1500,
// and -3 or NaN give 0.
std::uint64_t whole_ms(double service_ms) {
    if (!(service_ms > 0)) return 0;  // negative, zero or not a number
    if (service_ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(service_ms);
}

// The files recorded here for the session that ends whose upload never started: neither handed
// to the worker nor discarded by the host (the session back in the lobby, or on to another
// take, without publishing it).
std::vector<std::filesystem::path> left_unsent(const SessionController& c) {
    std::vector<std::filesystem::path> unsent;
    if (!c.session) return unsent;
    const api::CaptureSession& session = *c.session;
    // A file counts as unsent unless its take's upload was queued here or the service already
    // shows it as Uploaded. A file whose take is not in the snapshot counts only while the session
    // is still on that same start.
    for (const auto& [start, path] : c.local_files) {
        const auto take = std::find_if(session.takes.begin(), session.takes.end(),
                                       [&, start = start](const auto& t) { return whole_ms(t.start_at_ms) == start; });
        if (take != session.takes.end()) {
            const api::TakeUpload* slot = own_upload(*take);
            if (slot != nullptr && slot->pov_id && c.queued_uploads.contains(*slot->pov_id)) continue;
            if (slot != nullptr && slot->status == api::TakeUploadStatus::Uploaded) continue;
        } else {
            const bool moved_on = session.status == api::SessionStatus::Lobby || !session.start_at_ms ||
                                  whole_ms(*session.start_at_ms) != start;
            if (moved_on) continue;
        }
        unsent.push_back(path);
    }
    return unsent;
}

// A snapshot with the same id only replaces the stored copy. A new, different or absent session
// first collects the old session's unsent files and marks an armed, unclosed take as left, so that
// session_tick stops it. It then clears per-session state. Returns the files found unsent; with no
// session before or after, nothing is returned.
std::vector<std::filesystem::path> replace_session(SessionController& c, std::optional<api::CaptureSession> snapshot) {
    std::vector<std::filesystem::path> unsent;
    if (!snapshot && !c.session) return unsent;
    const bool same_session = snapshot && c.session && snapshot->id == c.session->id;
    if (!same_session) {
        unsent = left_unsent(c);
        c.unsent_files.insert(unsent.begin(), unsent.end());
        // Its file, finished after the session is gone, is sent nowhere.
        if (c.armed_start && c.take_started_at && !c.local_files.contains(c.armed_start->start_ms)) {
            c.take_left_unsent = true;
        }
        if (c.armed_start && !c.take_closed) {
            c.left_take = c.take_started_at ? SessionController::LeftTake::Started : SessionController::LeftTake::Armed;
        }
        reset_take(c);
        c.stop_sending = false;
        c.local_files.clear();
        c.queued_uploads.clear();
    }
    c.session = std::move(snapshot);
    return unsent;
}

// Updates the record from one worker event and returns the text to show to the user, if there is
// any.
std::optional<std::string> apply_cloud_event(SessionController& c, CloudEvent event) {
    return event.visit(
        Overloaded{
            [&](CloudEvent::LoginStarted&) -> std::optional<std::string> {
                c.login_pending = true;
                return std::nullopt;
            },
            [&](CloudEvent::SignedIn& e) -> std::optional<std::string> {
                c.login_pending = false;
                std::string text = fmt::format("Connecté à Korvala : {}", e.user.username);
                c.user = std::move(e.user);
                return text;
            },
            [&](CloudEvent::SignedOut&) -> std::optional<std::string> {
                c.login_pending = false;
                c.user.reset();
                return std::nullopt;
            },
            [&](CloudEvent::Session& e) -> std::optional<std::string> {
                const auto unsent = replace_session(c, std::move(e.session));
                if (unsent.empty()) return std::nullopt;
                std::string text;
                // Each unsent file gets a line of its own; for example, two files give two lines
                // joined by one newline.
                for (const auto& path : unsent) {
                    if (!text.empty()) text += "\n";
                    text += fmt::format("Vidéo non envoyée : {}", path.string());
                }
                return text;
            },
            [&](CloudEvent::ClockSynced& e) -> std::optional<std::string> {
                c.clock = e.clock;
                return std::nullopt;
            },
            [&](CloudEvent::UploadStarted& e) -> std::optional<std::string> {
                // Progress entries replace the empty entry that queue_uploads placed.
                c.uploads.insert_or_assign(std::move(e.pov_id), UploadProgress{0, 0});
                return std::nullopt;
            },
            [&](CloudEvent::UploadProgress& e) -> std::optional<std::string> {
                c.uploads.insert_or_assign(std::move(e.pov_id), UploadProgress{e.sent, e.total});
                return std::nullopt;
            },
            [&](CloudEvent::UploadDone& e) -> std::optional<std::string> {
                c.uploads.erase(e.pov_id);
                return std::string("Vidéo envoyée sur Korvala");
            },
            [&](CloudEvent::GameResults&) -> std::optional<std::string> { return std::nullopt; },
            [&](CloudEvent::UploadFailed& e) -> std::optional<std::string> {
                // The failed upload's file, when known, joins unsent_files and is named in the
                // message; otherwise only the worker's message is returned.
                c.uploads.erase(e.pov_id);
                c.failed_uploads += 1;
                if (auto file = c.upload_files.find(e.pov_id); file != c.upload_files.end()) {
                    c.unsent_files.insert(file->second);
                    return fmt::format("Échec de l'envoi de la vidéo : {} · non envoyé : {}", e.message,
                                       file->second.string());
                }
                return fmt::format("Échec de l'envoi de la vidéo : {}", e.message);
            },
            [&](CloudEvent::BugReportSent&) -> std::optional<std::string> { return std::nullopt; },
            [&](CloudEvent::BugReportFailed&) -> std::optional<std::string> { return std::nullopt; },
            [&](CloudEvent::Error& e) -> std::optional<std::string> { return std::move(e.message); },
            [&](CloudEvent::StopSending& e) -> std::optional<std::string> {
                // The flag is set to the event's `sending` value as it is.
                c.stop_sending = e.sending;
                return std::nullopt;
            },
        });
}

std::optional<ArmedStart> start_to_arm(const SessionController& c, EngineState engine_state) {
    if (!c.session) return std::nullopt;
    return start_of(c, *c.session, engine_state);
}

std::optional<std::chrono::steady_clock::duration> session_tick(SessionController& c, EngineState engine_state,
                                                                EngineSender& engine, CloudSender& cloud, bool may_arm) {
    // A take left by a previous session is handled first. While its stop waits, nothing else runs,
    // so the new session's start is not armed over it.
    const auto left_wait = stop_left_take(c, engine_state, engine);
    if (!c.session) return left_wait;
    if (left_wait) return left_wait;  // the new session's take waits until the old one is stopped
    const api::CaptureSession session = *c.session;

    queue_uploads(c, session, cloud);
    if (may_arm) arm_start(c, session, engine_state, engine);
    // Uploads are queued before arming. Stop detection runs after arming, because arm_start resets
    // the take state that decide_stop reads.
    decide_stop(c, session);

    // The result is the time until a pending stop, STOP_RETRY while the engine cannot take the
    // stop, or nothing when there is no need to look again soon.
    if (!c.stop_at) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now < *c.stop_at) return *c.stop_at - now;

    // A due stop: a Recording engine gets Stop, Configuring or Stopping is retried, and an Idle
    // engine counts as done once the take has started.
    bool handled = false;
    switch (engine_state) {
        case EngineState::Recording:
            engine.send(EngineCommand::Stop{});
            handled = true;
            break;
        case EngineState::Configuring:
        case EngineState::Stopping:
            return STOP_RETRY;
        case EngineState::Idle:
            if (c.take_started_at) {
                handled = true;  // the take ran and has already ended
            } else {
                // The engine was told to start and has not said so yet. When the service no
                // longer has this take (back in the lobby, closed, another take, or stopped
                // before it began), the armed start is cancelled: the engine reads its commands
                // while it waits, and a take that began meanwhile stops.
                const bool abandoned = session.status == api::SessionStatus::Lobby ||
                                       session.status == api::SessionStatus::Closed || c.stop_at_server_ms == 0;
                if (abandoned) {
                    log::info(TARGET, "la prise n'a plus cours sur Korvala : départ programmé annulé");
                    engine.send(EngineCommand::Stop{});
                }
                handled = abandoned;
            }
            break;
    }
    // Idle and not started while the service still stops at a real time: this retries until the
    // start is reported or the take is abandoned.
    if (!handled) return STOP_RETRY;
    c.stop_at.reset();
    // take_closed keeps decide_stop from setting another stop for this take.
    c.take_closed = true;
    return std::nullopt;
}

// Stops a recording engine and closes an armed take, so that a later service stop time is not
// applied. A start still waiting for its instant is not cancelled here.
void stop_own_take(SessionController& c, EngineState engine_state, EngineSender& engine) {
    if (engine_state == EngineState::Recording) engine.send(EngineCommand::Stop{});
    if (c.armed_start && !c.take_closed) {
        c.take_closed = true;
        c.stop_at.reset();
    }
}

void stop_this_machine(SessionController& c, EngineState engine_state, EngineSender& engine) {
    // start_armed is read before stop_own_take closes the take, so a start still waiting also gets
    // a Stop. Since start_armed needs Idle and stop_own_take sends only while Recording, at most
    // one Stop is sent.
    const bool armed = start_armed(c, engine_state) && !c.take_closed;
    stop_own_take(c, engine_state, engine);
    if (armed) engine.send(EngineCommand::Stop{});
}

void stop_for_signal(SessionController& c, EngineState engine_state, EngineSender& engine, ArmedAtSignal armed) {
    // The flag lets stop_take_started_after_signal stop a take that starts only after the signal.
    c.stopped_by_signal = true;
    if (armed == ArmedAtSignal::CalledOff) {
        stop_this_machine(c, engine_state, engine);
    } else {
        stop_own_take(c, engine_state, engine);
    }
}

bool start_armed(const SessionController& c, EngineState engine_state) {
    return c.armed_start && !c.take_started_at && engine_state == EngineState::Idle;
}

bool stop_take_started_after_signal(SessionController& c, EngineState engine_state, EngineSender& engine) {
    // Applies only while Recording after a signal; it returns whether a stop was sent.
    if (!c.stopped_by_signal || engine_state != EngineState::Recording) return false;
    stop_own_take(c, engine_state, engine);
    return true;
}

bool own_take_finished(const SessionController& c, EngineState engine_state) {
    // Finished once the engine is Idle, any armed take is closed and no take of a previous session
    // remains to be stopped.
    return engine_state == EngineState::Idle && (!c.armed_start || c.take_closed) &&
           c.left_take == SessionController::LeftTake::None;
}

void on_session_engine_event(SessionController& c, const EngineEvent& event, CloudSender& cloud) {
    // A new take: the file the ended session left is behind it (or was never finished).
    if (event.is<EngineEvent::RecordingStarted>()) c.take_left_unsent = false;
    if (!c.armed_start) {
        // With nothing armed, only the file of a take that was left running matters; it is added
        // to unsent_files.
        if (const auto* finished = event.get_if<EngineEvent::RecordingFinished>(); finished && c.take_left_unsent) {
            c.unsent_files.insert(finished->path);
            c.take_left_unsent = false;
        }
        return;
    }
    // same_take holds while the session still starts at the armed start, so reports go to the take
    // that the service knows.
    const bool same_take = c.session && c.session->start_at_ms &&
                           whole_ms(*c.session->start_at_ms) == c.armed_start->start_ms;
    if (const auto* started = event.get_if<EngineEvent::RecordingStarted>()) {
        c.take_started_at = started->wall_clock;
        c.take_path = started->path;
        // A start that beat its cancellation: the stop is on its way and the service has no
        // such take to report to.
        if (c.take_closed && !c.session) return;
        // A start whose take was cancelled before it began, and which the service does not have,
        // is recorded locally but not reported.
        if (c.take_closed && !service_has_take(*c.session, c.armed_start->start_ms)) return;
        cloud.send(CloudCommand::Report{started->wall_clock, std::nullopt});
    } else if (const auto* progress = event.get_if<EngineEvent::Progress>()) {
        c.take_encoded = progress->duration;
    } else if (const auto* finished = event.get_if<EngineEvent::RecordingFinished>()) {
        // The file is stored under the armed start even if the session moved on. queue_uploads
        // uses it only if a take with that start is listed.
        c.local_files.insert_or_assign(c.armed_start->start_ms, finished->path);
        if (same_take && c.take_started_at) {
            const double seconds = std::chrono::duration<double>(finished->duration).count();
            cloud.send(CloudCommand::Report{*c.take_started_at, seconds});
        }
    } else if (event.is<EngineEvent::Error>() && !c.take_failed && !c.local_files.contains(c.armed_start->start_ms)) {
        c.take_failed = true;
        if (c.take_path) c.local_files.insert_or_assign(c.armed_start->start_ms, *c.take_path);
        if (!same_take) return;
        // What fitted before the failure, or nothing from the take's start on.
        const WallClock origin = c.take_started_at ? *c.take_started_at : wall_clock_for(c, c.armed_start->start_ms);
        const double seconds = c.take_started_at ? std::chrono::duration<double>(c.take_encoded).count() : 0.0;
        log::warn(TARGET, fmt::format("la prise a échoué ici : {:.1f} s enregistrées, signalées à Korvala", seconds));
        cloud.send(CloudCommand::Report{origin, seconds});
    }
}

void place_marker(SessionController& c, WallClock pressed, CloudSender& cloud, ToastSink& toasts) {
    // Markers are placed only during a started, open take while the service records, and never
    // before the take's start.
    if (!c.take_started_at || c.take_closed) return;
    if (!c.session || c.session->status != api::SessionStatus::Recording) return;
    if (pressed < *c.take_started_at) return;
    // A press less than 400 ms after the last accepted marker is dropped. For example, with a
    // marker at 10.0 s, a press at 10.3 s is dropped and one at 10.5 s is kept. A press earlier
    // than the last marker is not merged.
    if (c.last_marker_at && pressed >= *c.last_marker_at && pressed - *c.last_marker_at < MARKER_GAP) return;

    cloud.send(CloudCommand::AddMarker{pressed});
    c.last_marker_at = pressed;
    c.marker_count += 1;
    // Markers are stored as offsets from the take's start.
    c.markers.push_back(pressed - *c.take_started_at);
    toasts.push_toast(fmt::format("Marqueur {} posé", c.marker_count));
}

// Sending sums sent and total over the uploads the worker has reported. Uploads still without
// progress give Preparing. With nothing in flight, a Pending own slot whose file is here gives
// Preparing, since the next tick queues it. A Pending slot for the armed take with no file yet
// gives Finalising.
std::optional<UploadStatus> upload_status(const SessionController& c) {
    if (!c.uploads.empty()) {
        UploadStatus::Sending sending;
        for (const auto& [pov_id, progress] : c.uploads) {
            if (!progress) continue;
            sending.sent += progress->sent;
            sending.total += progress->total;
            sending.count += 1;
        }
        if (sending.count > 0) return UploadStatus{sending};
        return UploadStatus{UploadStatus::Preparing{}};
    }
    if (!c.session) return std::nullopt;
    bool finalising = false;
    for (const auto& take : c.session->takes) {
        const api::TakeUpload* slot = own_upload(take);
        if (!take.review_id || slot == nullptr || slot->status != api::TakeUploadStatus::Pending) continue;
        const std::uint64_t start = whole_ms(take.start_at_ms);
        if (c.local_files.contains(start)) return UploadStatus{UploadStatus::Preparing{}};
        if (c.armed_start && c.armed_start->start_ms == start) finalising = true;
    }
    if (finalising) return UploadStatus{UploadStatus::Finalising{}};
    return std::nullopt;
}

}  // namespace lumenta::session
