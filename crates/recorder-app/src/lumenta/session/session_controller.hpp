#pragma once
// The capture-session controller: turns the cloud worker's view of a capture session into engine
// and cloud commands on this player's machine. It arms the synchronised start of every take,
// stops the engine at the service's stop time, reports the take's real start and length, lays
// markers, remembers which local file belongs to which take and hands the player's own file of
// each published take to the worker for upload.
//
// The window and the headless session modes each hold one and drive it with the same operations.
// It owns no thread and never blocks: every operation runs on the owner's thread and talks to the
// engine and the worker only by queueing commands; a command whose receiver is gone is dropped.
// Nothing here depends on the GUI.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "recorder_cloud/api/records.hpp"
#include "recorder_cloud/clock.hpp"
#include "recorder_cloud/worker/cloud_worker.hpp"
#include "recorder_core/channel.hpp"
#include "recorder_core/source.hpp"
#include "recorder_engine/error.hpp"
#include "recorder_engine/runtime.hpp"

namespace lumenta::session {

using Instant = std::chrono::steady_clock::time_point;
using WallClock = std::chrono::system_clock::time_point;
using EngineSender = recorder_engine::runtime::CommandSender;
using CloudSender = recorder_core::channel::Sender<recorder_cloud::worker::CloudCommand>;

// The last synchronised start scheduled on the engine.
struct ArmedStart {
    std::string session_id;
    std::uint64_t start_ms = 0;  // service ms, whole

    friend bool operator==(const ArmedStart&, const ArmedStart&) = default;
};

struct UploadProgress {
    std::uint64_t sent = 0;
    std::uint64_t total = 0;

    friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
};

// What this player still has to send of the session's published takes.
struct UploadStatus {
    // A take was published with a slot for this player; the engine is still finishing its file.
    struct Finalising {
        friend bool operator==(const Finalising&, const Finalising&) = default;
    };
    // A file of a published take exists locally but nothing of it is being sent yet.
    struct Preparing {
        friend bool operator==(const Preparing&, const Preparing&) = default;
    };
    // Sums over the uploads that reported progress.
    struct Sending {
        std::uint64_t sent = 0;
        std::uint64_t total = 0;
        std::uint64_t count = 0;
        friend bool operator==(const Sending&, const Sending&) = default;
    };

    std::variant<Finalising, Preparing, Sending> value;

    friend bool operator==(const UploadStatus&, const UploadStatus&) = default;
};

struct SessionController {
    // Session and account.
    std::optional<recorder_cloud::api::CaptureSession> session;  // the latest snapshot
    std::optional<recorder_cloud::api::UserInfo> user;
    bool login_pending = false;
    recorder_cloud::clock::ServerClock clock;

    // Take bookkeeping: always describes the take of `armed_start`.
    std::optional<ArmedStart> armed_start;
    std::optional<Instant> stop_at;
    // The service time `stop_at` was taken from; 0 for a stop forced by the lobby or a close.
    double stop_at_server_ms = 0;
    std::optional<WallClock> take_started_at;
    // The file the engine writes for this take, and how much of it the encoder has made so far.
    std::optional<std::filesystem::path> take_path;
    std::chrono::nanoseconds take_encoded{0};
    // The engine failed during this take (or before it began): what it has was reported.
    bool take_failed = false;
    bool take_closed = false;  // the take's stop was handled: no second stop, no more markers
    // The host's stop has not reached the service yet; the worker keeps sending it.
    bool stop_sending = false;
    std::vector<WallClock::duration> markers;  // offsets from `take_started_at`, in the order laid
    std::uint32_t marker_count = 0;
    std::optional<WallClock> last_marker_at;
    // The session ended (or was replaced) while this machine's take was armed or recording: the
    // engine must still be stopped, though the take bookkeeping is gone with the session.
    enum class LeftTake { None, Armed, Started };
    LeftTake left_take = LeftTake::None;
    // A stop signal came (and the player did not choose to stay): a take armed before it stops as
    // soon as the engine records.
    bool stopped_by_signal = false;

    // Files and uploads.
    std::map<std::uint64_t, std::filesystem::path> local_files;  // by the take's start (service ms)
    std::set<std::string> queued_uploads;                        // pov ids handed to the worker
    // From queueing until the worker reports it done or failed; no progress before it started.
    std::map<std::string, std::optional<UploadProgress>> uploads;
    std::uint32_t failed_uploads = 0;  // since start; never reset
    // pov id → the file handed to the worker for it.
    std::map<std::string, std::filesystem::path> upload_files;
    // Files recorded here for a session take that will not reach the service: their upload
    // failed, or the session ended before it could start. Never reset.
    std::set<std::filesystem::path> unsent_files;
    // The session ended during this machine's take: the file it finishes will not be sent.
    bool take_left_unsent = false;
};

// Where `place_marker` says that a marker was laid (the window's toasts).
class ToastSink {
public:
    virtual ~ToastSink() = default;
    virtual void push_toast(std::string text) = 0;
};

// The user's own participant: the first one marked as this player.
const recorder_cloud::api::Participant* own_participant(const recorder_cloud::api::CaptureSession& session);
// The own participant exists and hosts the session.
bool user_is_host(const recorder_cloud::api::CaptureSession& session);
// The take's first upload slot marked as this player's.
const recorder_cloud::api::TakeUpload* own_upload(const recorder_cloud::api::Take& take);

// A take's start time as the key of `local_files`: truncated toward zero, negative (or not a
// number) as 0.
std::uint64_t whole_ms(double service_ms);

// Stores a new snapshot from the worker. Entering, leaving or changing session resets the take
// bookkeeping first (and forgets the local files and queued uploads); the same session only
// replaces the snapshot.
// Files recorded here that the ended session leaves unsent join `unsent_files` and are returned.
std::vector<std::filesystem::path> replace_session(SessionController& controller,
                                                   std::optional<recorder_cloud::api::CaptureSession> snapshot);

// Applies one cloud event to the controller as the window does and returns the text the window
// shows as a toast, if any. Bug-report events, game results and the crash-report user belong to
// the caller: they leave the controller as it is and give no text here.
std::optional<std::string> apply_cloud_event(SessionController& controller, recorder_cloud::worker::CloudEvent event);

// Once per frame (or polling round): queues the uploads of published takes, arms a new
// synchronised start (unless `may_arm` is false), decides and handles the stop. Returns when to
// call again, if a timed wake-up is needed.
std::optional<std::chrono::steady_clock::duration> session_tick(SessionController& controller,
                                                                recorder_engine::EngineState engine_state,
                                                                EngineSender& engine, CloudSender& cloud,
                                                                bool may_arm = true);

// The synchronised start that session_tick would arm now, if any: the session runs a take with a
// start instant, the engine is idle and this start is not armed yet.
std::optional<ArmedStart> start_to_arm(const SessionController& controller, recorder_engine::EngineState engine_state);

// This machine's take stops now, whatever the session does (a stop signal): the engine stops
// if it records, and an armed take counts as handled, so that the controller sends no second
// stop. A take still waiting for its start instant is stopped by the caller once the engine says
// that it records.
void stop_own_take(SessionController& controller, recorder_engine::EngineState engine_state, EngineSender& engine);

// This machine's take stops now and a start still armed is called off (the engine reads its
// commands while it waits), so that no file begins after it.
void stop_this_machine(SessionController& controller, recorder_engine::EngineState engine_state, EngineSender& engine);

// What a start armed before a stop signal becomes.
enum class ArmedAtSignal {
    StopsOnceStarted,  // it starts, and stops at once (the window waits for it)
    CalledOff,         // it is cancelled now (a headless run leaves without it)
};

// A stop signal came: `stopped_by_signal` is set and this machine's take stops now.
void stop_for_signal(SessionController& controller, recorder_engine::EngineState engine_state, EngineSender& engine,
                     ArmedAtSignal armed);

// A start is armed and has not begun, the engine idle: the engine waits for the start instant
// (unless a stop has called it off).
bool start_armed(const SessionController& controller, recorder_engine::EngineState engine_state);

// After a stop signal (`stopped_by_signal`), the engine's new state: a take armed before the
// signal that now records is stopped at once. True when it was.
bool stop_take_started_after_signal(SessionController& controller, recorder_engine::EngineState engine_state,
                                    EngineSender& engine);

// This machine's take is over or was never armed: nothing of it records, waits for its start
// instant or waits for its stop.
bool own_take_finished(const SessionController& controller, recorder_engine::EngineState engine_state);

// Called with every engine event before the caller's own handling. Does nothing until a start
// was armed, so recordings outside a session are left alone. A take the engine fails reports what
// it has to the service at once (the length encoded so far, or none), so that nobody waits for
// it, and its partial file is kept for upload like a finished one.
void on_session_engine_event(SessionController& controller, const recorder_engine::EngineEvent& event,
                             CloudSender& cloud);

// Lays a marker at `pressed` (a hotkey press or a click) when a take of a recording session runs,
// at least 400 ms after the previous one; toasts "Marqueur {} posé".
void place_marker(SessionController& controller, WallClock pressed, CloudSender& cloud, ToastSink& toasts);

// A pure read for the quit flow and the panels; none when nothing of this player's is pending.
std::optional<UploadStatus> upload_status(const SessionController& controller);

}  // namespace lumenta::session
