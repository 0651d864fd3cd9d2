#include "lumenta/headless/headless.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "recorder_core/log.hpp"
#include "recorder_core/text.hpp"
#include "recorder_core/write_all.hpp"
#include "recorder_engine/runtime.hpp"

#include "lumenta/settings/settings_file.hpp"
#include "lumenta/process/stop_signals.hpp"

namespace lumenta::headless {

std::shared_ptr<const std::function<void()>> noop_repaint() {
    return std::make_shared<const std::function<void()>>([] {});
}

recorder_core::RecordingConfig headless_config() {
    recorder_core::RecordingConfig config;
    config.output_dir = settings::default_output_dir();
    return config;
}

namespace {

void fill_device(recorder_core::AudioInputConfig& input, const std::vector<recorder_core::AudioDevice>& devices) {
    if (input.device || devices.empty()) return;
    auto it = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.is_default; });
    input.device = (it != devices.end() ? *it : devices.front()).id;
}

}  // namespace

void reconcile_sources(recorder_core::RecordingConfig& config, const recorder_core::SourceList& sources) {
    const bool still_listed =
        config.video_source && std::any_of(sources.video.begin(), sources.video.end(),
                                           [&](const auto& info) { return info.source == *config.video_source; });
    if (!still_listed) {
        config.video_source = sources.video.empty() ? std::nullopt
                                                    : std::optional<recorder_core::VideoSource>(sources.video.front().source);
    }
    fill_device(config.microphone, sources.inputs);
    fill_device(config.system_audio, sources.outputs);
}

namespace {

constexpr std::string_view TARGET = "lumenta::headless";
// How long a take waits at most for its sound inputs, just opened, to be live: a sink renders up
// to two seconds ahead of its playing, and a stream that connects hears nothing of that.
constexpr std::chrono::milliseconds SOUND_LIVE_WAIT{2000};

std::string debug_device(const std::optional<recorder_core::AudioDeviceId>& id) {
    return id ? fmt::format("Some({})", id->debug()) : "None";
}

std::string debug_source(const std::optional<recorder_core::VideoSource>& source) {
    return source ? fmt::format("Some({})", source->debug()) : "None";
}

}  // namespace

void print_line(const std::string& line) { recorder_core::write_all(STDOUT_FILENO, line + "\n"); }

process::RunResult run_headless_record(std::uint64_t seconds) {
    using namespace recorder_engine;
    using Clock = std::chrono::steady_clock;
    using recorder_core::Err;

    auto spawned = EngineHandle::spawn_windowless();
    if (!spawned.ok()) return Err(process::RunError{spawned.error().display(), std::nullopt});
    EngineHandle engine = std::move(spawned).value();
    recorder_core::RecordingConfig config = headless_config();
    const auto length = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 1ull << 40)));
    constexpr auto GRACE = std::chrono::seconds(30);
    auto deadline = Clock::now() + length + GRACE;
    std::optional<Clock::time_point> stop_at;
    // Configured, its take not asked for yet: since when.
    bool configured = false;
    Clock::time_point configured_at{};
    // The inputs of the configuration last sent are live. Told from the capture thread, this can
    // come before `Configured`.
    bool sound_live = false;
    bool start_sent = false;
    bool started = false;
    std::optional<std::filesystem::path> file;  // the take's file, once started
    bool stop_sent = false;
    bool signal_seen = false;
    int status = 0;  // what a successful end exits with

    constexpr auto ROUND = std::chrono::milliseconds(20);
    for (;;) {
        if (const int signal = process::stop_signals::received(); signal != 0 && !signal_seen) {
            // Read here, between two rounds: the handler only records it.
            signal_seen = true;
            const char* name = process::stop_signals::name(signal);
            if (stop_sent) {
                recorder_core::log::info(TARGET, fmt::format("{} reçu : la prise, déjà arrêtée, se finalise", name));
            } else if (!start_sent) {
                recorder_core::log::info(TARGET, fmt::format("{} reçu avant le début de la prise : rien n'est enregistré", name));
                return process::stop_signals::exit_status(signal);
            } else {
                recorder_core::log::info(
                    TARGET,
                    fmt::format("{} reçu : arrêt de la prise et finalisation du fichier (un second signal quitte sans finaliser)",
                                name));
                status = process::stop_signals::exit_status(signal);
                if (started) {
                    engine.send(EngineCommand::Stop{});
                    stop_sent = true;
                    stop_at.reset();
                }
                // Not started yet: stopped as soon as it has started (below).
            }
        }

        // Events are handled as they come; a quiet round lasts at most 20 ms.
        auto received = engine.events.recv_until(Clock::now() + ROUND);
        if (!received) {
            if (received.disconnected()) std::this_thread::sleep_for(ROUND);  // only the deadline ends it now
            const auto now = Clock::now();
            if (configured && !start_sent && now >= configured_at + SOUND_LIVE_WAIT) {
                recorder_core::log::info(TARGET, "son pas encore arrivé : la prise commence sans l'attendre");
                engine.send(EngineCommand::Start{});
                start_sent = true;
            }
            if (stop_at && now >= *stop_at) {
                engine.send(EngineCommand::Stop{});
                stop_sent = true;
                stop_at.reset();
            }
            if (now > deadline) return Err(process::RunError{"enregistrement sans UI", "délai dépassé"});
            continue;
        }
        auto& event = *received;
        // Once stopped, what still comes from the engine (the encoder's progress) shows that the
        // finalisation is under way: a loaded machine's slow encoder gets 30 s more each time.
        if (stop_sent) deadline = std::max(deadline, Clock::now() + GRACE);
        if (auto* sources = event.get_if<EngineEvent::Sources>()) {
            reconcile_sources(config, sources->sources);
            recorder_core::log::info(TARGET, "sources retenues",
                                     {recorder_core::log::Field::raw("video", debug_source(config.video_source)),
                                      recorder_core::log::Field::raw("mic", debug_device(config.microphone.device)),
                                      recorder_core::log::Field::raw("system", debug_device(config.system_audio.device))});
            sound_live = false;
            engine.send(EngineCommand::Configure{config});
        } else if (event.is<EngineEvent::Configured>() || event.is<EngineEvent::SoundLive>()) {
            if (event.is<EngineEvent::Configured>()) {
                configured = true;
                configured_at = Clock::now();
            }
            if (event.is<EngineEvent::SoundLive>()) sound_live = true;
            if (configured && sound_live && !start_sent) {
                // The sound just opened reaches the capture: the take starts with it.
                engine.send(EngineCommand::Start{});
                start_sent = true;
            }
        } else if (auto* recording = event.get_if<EngineEvent::RecordingStarted>()) {
            recorder_core::log::info(TARGET, fmt::format("enregistrement → {}", recording->path.string()));
            started = true;
            file = recording->path;
            // A signal that came while it started stops it at once, as `--record 0` does.
            stop_at = Clock::now() + (status != 0 ? std::chrono::seconds(0) : length);
        } else if (auto* finished = event.get_if<EngineEvent::RecordingFinished>()) {
            const double secs = std::chrono::duration<double>(finished->duration).count();
            std::string line = fmt::format("{} · {} · {}x{} · {} frames · {:.1f} s · {} octets",
                                           recorder_core::text::printable(finished->path.string()), finished->encoder,
                                           finished->width, finished->height, finished->video_frames, secs,
                                           finished->bytes_written);
            // A source that stopped during the take: the file lacks it from then on.
            if (!finished->lost.empty()) line += " · " + recorder_capture::describe(finished->lost);
            print_line(line);
            engine.send(EngineCommand::Shutdown{});
            return status;
        } else if (auto* error = event.get_if<EngineEvent::Error>()) {
            // What was written before the failure plays up to its last whole fragment.
            if (file) print_line(fmt::format("{} (incomplet)", recorder_core::text::printable(file->string())));
            return Err(process::RunError{error->text, std::nullopt});
        }
    }
}

}  // namespace lumenta::headless
