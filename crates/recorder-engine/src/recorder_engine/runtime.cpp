#include "recorder_engine/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include "recorder_capture/pacing.hpp"
#include "recorder_capture/sources.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/thread_name.hpp"

namespace recorder_engine::runtime {
namespace {

namespace log = recorder_core::log;
namespace channel = recorder_core::channel;
using recorder_capture::CaptureError;
using recorder_core::AudioBlock;
using recorder_capture::audio::AudioCapture;
using recorder_capture::video::VideoCapture;
using recorder_core::Err;
using recorder_core::RecordingConfig;
using recorder_core::Result;
using recorder_encoder::EncoderEvent;
using recorder_encoder::EncoderHandle;

constexpr std::string_view TARGET = "recorder_engine::runtime";

// The sound of the start of a take that reaches the encoder whatever its input holds: the video
// capture's start and the encoder's opening, both slow on a loaded machine, and the video's kept
// start. Small: 10 ms of sound is under 4 KiB.
constexpr std::chrono::seconds AUDIO_KEPT_START{30};

// The running capture. Stopping it stops the video thread first, then the audio thread; the
// encoder inputs they own close with them.
struct CapturePipeline {
    std::optional<AudioCapture> audio;
    std::optional<VideoCapture> video;
    WallClock wall_clock;

    CapturePipeline() = default;
    CapturePipeline(CapturePipeline&&) noexcept = default;
    CapturePipeline& operator=(CapturePipeline&&) noexcept = default;
    ~CapturePipeline() {
        video.reset();
        audio.reset();
    }
};

struct RecordingSession {
    channel::Receiver<EncoderEvent> events;
    std::filesystem::path path;
    std::string encoder;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t last_frames = 0;
    Instant started_at;
    EncoderHandle encoder_handle;
    std::vector<recorder_capture::SourceLoss> lost;
};

class Engine {
public:
    Engine(channel::Sender<EngineEvent> events, std::shared_ptr<recorder_core::AudioControls> controls,
           std::shared_ptr<recorder_core::AudioLevels> levels, std::shared_ptr<preview::PreviewSlot> preview,
           RepaintCallback repaint, bool preview_fed)
        : events_(std::move(events)),
          controls_(std::move(controls)),
          levels_(std::move(levels)),
          preview_(std::move(preview)),
          repaint_(std::move(repaint)),
          preview_fed_(preview_fed) {}

    ~Engine() {
        // Video first, then audio, before the recording's encoder handle goes.
        capture_.reset();
    }

    void run(channel::Receiver<EngineCommand>& commands);

private:
    bool handle_command(EngineCommand command);  // false: end the loop
    void handle_encoder_event(EncoderEvent event);
    void finish_recording(Result<recorder_encoder::EncoderStats, recorder_encoder::EncoderError> result);

    // What ended the wait of a start armed for a later instant.
    enum class ArmedWait { Reached, Cancelled, ShutDown };
    ArmedWait wait_for_start(Instant at);

    void configure(RecordingConfig config);
    void start(std::optional<Instant> at);
    bool shutdown();

    Result<void, EngineError> start_recording(std::optional<Instant> at);
    Result<CapturePipeline, EngineError> start_capture(const RecordingConfig& config,
                                                       std::optional<channel::Sender<recorder_core::VideoFrame>> frames,
                                                       std::optional<channel::Sender<AudioBlock>> audio,
                                                       std::optional<Instant> at,
                                                       std::vector<recorder_capture::audio::Input> open_audio = {},
                                                       std::function<void()> on_live = {});
    // Stops the running capture, if any, video first; what of it was lost during the take
    // joins the running recording's losses. During a take the sound is mixed up to the end of
    // its last picture, and its inputs are kept running for the next capture.
    void stop_capture_noting_losses();
    // The audio part of a capture; absent (an error event sent) when it cannot start.
    std::optional<AudioCapture> spawn_audio(const RecordingConfig& config, std::optional<channel::Sender<AudioBlock>> audio,
                                            std::vector<recorder_capture::audio::Input> open_audio,
                                            std::function<void()> on_live = {});
    // Between takes: the window's preview, or without a window only the sound inputs, kept
    // running so that the next take's sound is whole from its first instant.
    void restart_idle_capture();
    // Stops the running capture, if any; its audio inputs are handed back still running.
    std::vector<recorder_capture::audio::Input> stop_capture_keeping_audio();

    void send_event(EngineEvent event);
    void set_state(EngineState next);
    void report(const EngineError& error);

    channel::Sender<EngineEvent> events_;
    std::optional<CapturePipeline> capture_;
    std::optional<RecordingSession> recording_;
    std::optional<RecordingConfig> config_;
    std::shared_ptr<recorder_core::AudioControls> controls_;
    std::shared_ptr<recorder_core::AudioLevels> levels_;
    std::shared_ptr<preview::PreviewSlot> preview_;
    // Pixel buffers shared by the successive captures (preview, take, preview again).
    std::shared_ptr<recorder_capture::stream::BufferPool> pool_ = std::make_shared<recorder_capture::stream::BufferPool>();
    RepaintCallback repaint_;
    // False without a window: nobody sees a preview.
    bool preview_fed_;
    EngineState state_ = EngineState::Idle;
    // Set while `run` runs: an armed start reads its commands while it waits.
    channel::Receiver<EngineCommand>* commands_ = nullptr;
    // The last take's sound inputs, still running, for the capture after it.
    std::vector<recorder_capture::audio::Input> kept_audio_;
    // Commands that need the wait over (configure, start), handled after it in arrival order.
    std::deque<EngineCommand> deferred_;
    std::optional<ArmedWait> armed_wait_;  // how the last armed wait ended, when it did not reach its instant
};

void Engine::send_event(EngineEvent event) {
    events_.send(std::move(event));
    if (repaint_ && *repaint_) (*repaint_)();
}

void Engine::set_state(EngineState next) {
    if (next == state_) return;
    log::debug(TARGET, "transition",
               {log::Field::raw("from", std::string(state_name(state_))), log::Field::raw("to", std::string(state_name(next)))});
    state_ = next;
    send_event(EngineEvent::StateChanged{next});
}

void Engine::report(const EngineError& error) {
    const std::string text = error.display();
    log::warn(TARGET, text);
    send_event(EngineEvent::Error{text});
}

void Engine::run(channel::Receiver<EngineCommand>& commands) {
    commands_ = &commands;
    for (;;) {
        if (armed_wait_ == ArmedWait::ShutDown) break;
        if (!deferred_.empty()) {
            auto command = std::move(deferred_.front());
            deferred_.pop_front();
            if (!handle_command(std::move(command))) break;
            continue;
        }
        if (recording_) {
            auto ready = channel::select(commands, recording_->events);
            if (ready.which == channel::Selected::First) {
                if (ready.first.disconnected()) break;
                if (!handle_command(std::move(*ready.first))) break;
            } else if (ready.which == channel::Selected::Second) {
                if (ready.second.disconnected()) {
                    // The encoder thread ended without its final result: end the take as a
                    // failure rather than wait on a closed channel.
                    finish_recording(Err(recorder_encoder::EncoderError(
                        recorder_encoder::EncoderError::Thread{"arrêté sans résultat final"})));
                } else {
                    handle_encoder_event(std::move(*ready.second));
                }
            }
        } else {
            auto command = commands.recv();
            if (!command) break;
            if (!handle_command(std::move(*command))) break;
        }
    }
    commands_ = nullptr;
    log::info(TARGET, "engine arrêté");
}

Engine::ArmedWait Engine::wait_for_start(Instant at) {
    // The other players start at the same instant: the last moments are waited for precisely,
    // not on the command channel, whose wake-up a loaded machine delays by milliseconds.
    const Instant approach = at - recorder_capture::pacing::FINAL_APPROACH;
    if (commands_ == nullptr) {
        recorder_capture::pacing::arrive_at(at);
        return ArmedWait::Reached;
    }
    using C = EngineCommand;
    for (;;) {
        auto received = commands_->recv_until(approach);
        if (received.disconnected()) return ArmedWait::ShutDown;
        if (!received.ok()) {
            recorder_capture::pacing::arrive_at(at);
            return ArmedWait::Reached;
        }
        auto& command = *received;
        if (command.is<C::Stop>()) return ArmedWait::Cancelled;
        if (command.is<C::Shutdown>()) return ArmedWait::ShutDown;
        if (command.is<C::Configure>() || command.is<C::Start>() ||
            command.is<C::StartAt>()) {
            deferred_.push_back(std::move(command));
        } else {
            handle_command(std::move(command));  // gains, mutes, the source list: now
        }
    }
}

bool Engine::handle_command(EngineCommand command) {
    using C = EngineCommand;
    if (command.is<C::Shutdown>()) return shutdown();
    command.visit(recorder_core::Overloaded{
        [&](C::ListSources&) {
            auto listed = recorder_capture::sources::list_sources();
            if (listed) {
                send_event(EngineEvent::Sources{std::move(*listed)});
            } else {
                report(EngineError{EngineError::Capture{listed.error()}});
            }
        },
        [&](C::Configure& c) { configure(std::move(c.config)); },
        [&](C::SetGain& c) { controls_->set_gain(c.source, clamp_gain(c.gain)); },
        [&](C::SetMuted& c) { controls_->set_muted(c.source, c.muted); },
        [&](C::Start&) { start(std::nullopt); },
        [&](C::StartAt& c) { start(c.instant); },
        [&](C::Stop&) {
            if (state_ == EngineState::Recording) {
                set_state(EngineState::Stopping);
                stop_capture_noting_losses();
            } else {
                report(EngineError{EngineError::InvalidCommand{"stop", state_}});
            }
        },
        [](C::Shutdown&) {},  // handled above
    });
    return armed_wait_ != ArmedWait::ShutDown;
}

void Engine::configure(RecordingConfig config) {
    if (state_ != EngineState::Idle) {
        report(EngineError{EngineError::InvalidCommand{"configure", state_}});
        return;
    }
    set_state(EngineState::Configuring);
    if (auto valid = config.validate(); !valid) {
        set_state(EngineState::Idle);
        report(EngineError{EngineError::Config{valid.error()}});
        return;
    }
    using recorder_core::AudioInputKind;
    controls_->set_gain(AudioInputKind::Microphone, config.microphone.gain);
    controls_->set_muted(AudioInputKind::Microphone, config.microphone.muted);
    controls_->set_gain(AudioInputKind::System, config.system_audio.gain);
    controls_->set_muted(AudioInputKind::System, config.system_audio.muted);

    auto open_audio = stop_capture_keeping_audio();
    preview_->clear();

    // Told from the capture thread, straight to whoever reads the events.
    auto on_live = [events = events_, repaint = repaint_]() mutable {
        events.send(EngineEvent::SoundLive{});
        if (repaint && *repaint) (*repaint)();
    };
    auto pipeline = start_capture(config, std::nullopt, std::nullopt, std::nullopt, std::move(open_audio), on_live);
    if (!pipeline) {
        set_state(EngineState::Idle);
        report(pipeline.error());
        return;
    }
    const bool sound = config.microphone.device || config.system_audio.device;
    capture_.emplace(std::move(*pipeline));
    config_ = std::move(config);
    send_event(EngineEvent::Configured{recorder_encoder::available_video_encoders()});
    if (!sound) send_event(EngineEvent::SoundLive{});
    set_state(EngineState::Idle);
}

void Engine::start(std::optional<Instant> at) {
    if (state_ != EngineState::Idle) {
        report(EngineError{EngineError::InvalidCommand{"start", state_}});
        return;
    }
    if (auto started = start_recording(at); !started) report(started.error());
}

bool Engine::shutdown() {
    capture_.reset();
    if (!recording_) return false;
    RecordingSession recording = std::move(*recording_);
    recording_.reset();
    recording.encoder_handle.join();
    log::info(TARGET, "enregistrement finalisé à la fermeture", {{"path", recording.path.string()}});
    return false;
}

Result<void, EngineError> Engine::start_recording(std::optional<Instant> at) {
    if (!config_) return Err(EngineError{EngineError::NoConfig{}});
    const RecordingConfig config = *config_;
    const std::filesystem::path path = config.output_path();

    recorder_encoder::EncoderConfig encoder_config;
    encoder_config.output_path = path;
    encoder_config.fps = config.fps;
    encoder_config.max_width = config.max_width;
    encoder_config.max_height = config.max_height;
    encoder_config.video_bitrate_kbps = config.video_bitrate_kbps;
    encoder_config.audio_bitrate_kbps = config.audio_bitrate_kbps;
    encoder_config.preset = config.preset;
    encoder_config.prefer_hevc = config.codec == recorder_core::VideoCodec::Hevc;
    encoder_config.audio = config.microphone.device.has_value() || config.system_audio.device.has_value();

    // The preview's sound streams run on into the take: reopened, the first sound of the take
    // would be lost (a sink renders ahead of its playing as soon as no capture asks it not to).
    auto open_audio = stop_capture_keeping_audio();

    auto [event_tx, event_rx] = channel::unbounded<EncoderEvent>();
    auto prepared = EncoderHandle::prepare(encoder_config, std::move(event_tx));
    if (!prepared) return Err(EngineError{EngineError::Encoder{prepared.error()}});
    EncoderHandle encoder = std::move(*prepared);

    // The encoder thread starts once the capture runs: its wait for the first frame counts from
    // there, not from before a scheduled start's wait or a slow capture start.
    auto frames = std::move(encoder.frames);
    auto audio = std::move(encoder.audio);
    armed_wait_.reset();
    auto pipeline = start_capture(config, std::move(frames), std::move(audio), at, std::move(open_audio));
    if (armed_wait_) {
        // Nothing started and the encoder never ran: no take, no file. The preview comes back
        // unless the engine ends.
        if (*armed_wait_ == ArmedWait::Cancelled) {
            log::info(TARGET, "départ programmé annulé");
            armed_wait_.reset();
            if (auto preview_only = start_capture(config, std::nullopt, std::nullopt, std::nullopt)) {
                capture_.emplace(std::move(*preview_only));
            }
        }
        return {};
    }
    std::optional<EngineError> failure;
    if (!pipeline) {
        failure = std::move(pipeline).error();
    } else if (auto started = encoder.start(); !started) {
        failure = EngineError{EngineError::Encoder{std::move(started).error()}};
        pipeline = Err(*failure);  // stops the capture that runs
    }
    if (failure) {
        // The encoder never ran: no file was made.
        if (auto preview_only = start_capture(config, std::nullopt, std::nullopt, std::nullopt)) {
            capture_.emplace(std::move(*preview_only));
        }
        return Err(std::move(*failure));
    }
    const WallClock wall_clock = pipeline->wall_clock;
    capture_.emplace(std::move(*pipeline));
    recording_.emplace(RecordingSession{std::move(event_rx), path, {}, 0, 0, 0, std::chrono::steady_clock::now(),
                                        std::move(encoder), {}});
    set_state(EngineState::Recording);
    send_event(EngineEvent::RecordingStarted{path, recording_->started_at, wall_clock});
    return {};
}

void Engine::stop_capture_noting_losses() {
    if (!capture_) return;
    std::vector<recorder_capture::SourceLoss> lost;
    std::optional<std::chrono::nanoseconds> video_end;
    if (capture_->video) {
        if (auto loss = capture_->video->stop_noting_loss()) lost.push_back(std::move(*loss));
        const auto ticks = capture_->video->ticks_pushed();
        if (ticks && recording_ && config_ && config_->fps > 0) {
            video_end = std::chrono::nanoseconds(static_cast<std::int64_t>(*ticks * 1'000'000'000 / config_->fps));
        }
        capture_->video.reset();
    }
    if (capture_->audio) {
        auto finished = capture_->audio->finish(video_end, recording_.has_value());
        if (finished.outcome.ok()) {
            lost.insert(lost.end(), finished.outcome->lost.begin(), finished.outcome->lost.end());
        }
        kept_audio_ = std::move(finished.inputs);
        capture_->audio.reset();
    }
    capture_.reset();
    if (!recording_) return;
    recording_->lost.insert(recording_->lost.end(), lost.begin(), lost.end());
    std::stable_sort(recording_->lost.begin(), recording_->lost.end(),
                     [](const auto& a, const auto& b) { return a.at < b.at; });
}

std::vector<recorder_capture::audio::Input> Engine::stop_capture_keeping_audio() {
    std::vector<recorder_capture::audio::Input> open_audio = std::move(kept_audio_);
    kept_audio_.clear();
    if (capture_) {
        capture_->video.reset();
        if (capture_->audio) open_audio = capture_->audio->hand_over();
        capture_.reset();
    }
    return open_audio;
}

Result<CapturePipeline, EngineError> Engine::start_capture(
    const RecordingConfig& config, std::optional<channel::Sender<recorder_core::VideoFrame>> frames,
    std::optional<channel::Sender<AudioBlock>> audio, std::optional<Instant> at,
    std::vector<recorder_capture::audio::Input> open_audio, std::function<void()> on_live) {
    if (!config.video_source) {
        return Err(EngineError{EngineError::Config{recorder_core::ConfigError::no_video_source()}});
    }
    recorder_capture::video::Sinks sinks;
    // Without a window nobody sees a preview: the take's pictures go to the encoder alone (and
    // may then come converted for it), and between takes the capture rests.
    if (preview_fed_) sinks.push_back(std::make_unique<preview::PreviewSink>(preview_, repaint_));
    if (frames) {
        sinks.push_back(std::make_unique<recorder_capture::video::FrameChannelSink>(
            std::move(*frames), recorder_encoder::FRAME_CHANNEL_KEPT_START));
    }

    CapturePipeline pipeline;
    if (auto spawned = spawn_audio(config, std::move(audio), std::move(open_audio), std::move(on_live))) {
        pipeline.audio.emplace(std::move(*spawned));
    }

    bool slept_until_start = false;
    if (at) {
        const auto now = std::chrono::steady_clock::now();
        if (now < *at) {
            if (const auto waited = wait_for_start(*at); waited != ArmedWait::Reached) {
                armed_wait_ = waited;
                return Err(EngineError{EngineError::NoConfig{}});  // not reported: the caller sees why
            }
            slept_until_start = true;
        } else {
            const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(now - *at).count();
            log::warn(TARGET, "démarrage programmé en retard", {{"late_ms", static_cast<std::uint64_t>(late)}});
        }
    }

    // After sleeping until a scheduled start, the take's time line begins at that very instant,
    // shared with the other players: a wake-up the machine delayed then leaves the first picture
    // and sound of the take that much later on it, and moves nothing else.
    const Instant now = std::chrono::steady_clock::now();
    const Instant start = slept_until_start ? *at : now;
    pipeline.wall_clock = std::chrono::system_clock::now() -
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(now - start);
    if (pipeline.audio) pipeline.audio->start(start);
    auto video = VideoCapture::spawn(
        recorder_capture::video::VideoCaptureConfig{*config.video_source, start, config.fps, config.max_width,
                                                    config.max_height, pool_},
        std::move(sinks));
    if (!video) {
        pipeline.audio.reset();
        return Err(EngineError{EngineError::Capture{video.error()}});
    }
    pipeline.video.emplace(std::move(*video));
    return pipeline;
}

std::optional<AudioCapture> Engine::spawn_audio(const RecordingConfig& config,
                                                std::optional<channel::Sender<AudioBlock>> audio,
                                                std::vector<recorder_capture::audio::Input> open_audio,
                                                std::function<void()> on_live) {
    // Without inputs the encoder sees its audio input closed at once.
    if (!config.microphone.device && !config.system_audio.device) return std::nullopt;
    recorder_capture::audio::AudioCaptureConfig audio_config{config.microphone.device, config.system_audio.device,
                                                             controls_, levels_, std::move(audio)};
    audio_config.open_inputs = std::move(open_audio);
    audio_config.on_live = std::move(on_live);
    // The encoder opens once the video capture runs: the sound of that wait is kept too.
    if (audio_config.encoder) audio_config.encoder_kept_start = AUDIO_KEPT_START;
    audio_config.picture_delay = recorder_capture::stream::picture_delay(config.fps);
    // The meters are drawn with the preview: a paused preview means nobody sees them.
    audio_config.levels_watched = [slot = preview_] { return !slot->paused(); };
    auto spawned = AudioCapture::spawn(std::move(audio_config));
    if (!spawned) {
        send_event(EngineEvent::Error{fmt::format("audio indisponible : {}", spawned.error().display())});
        return std::nullopt;
    }
    return std::move(*spawned);
}

void Engine::restart_idle_capture() {
    if (!config_) return;
    auto open_audio = std::move(kept_audio_);
    kept_audio_.clear();
    if (!preview_fed_) {
        // Nobody sees a preview: no picture is captured until the next take.
        CapturePipeline pipeline;
        if (auto audio = spawn_audio(*config_, std::nullopt, std::move(open_audio))) {
            audio->start(std::chrono::steady_clock::now());
            pipeline.audio.emplace(std::move(*audio));
            capture_.emplace(std::move(pipeline));
        }
        return;
    }
    auto restarted = start_capture(*config_, std::nullopt, std::nullopt, std::nullopt, std::move(open_audio));
    if (restarted) {
        capture_.emplace(std::move(*restarted));
    } else {
        send_event(EngineEvent::Error{restarted.error().display()});
    }
}

void Engine::handle_encoder_event(EncoderEvent event) {
    if (!recording_) return;
    event.visit(recorder_core::Overloaded{
        [&](EncoderEvent::Started& e) {
            recording_->encoder = e.encoder;
            recording_->width = e.width;
            recording_->height = e.height;
            send_event(EngineEvent::EncoderStarted{e.encoder, e.width, e.height});
        },
        [&](EncoderEvent::Progress& e) {
            recording_->last_frames = e.video_frames;
            send_event(EngineEvent::Progress{e.video_frames, e.duration});
        },
        [&](EncoderEvent::Finished& e) { finish_recording(std::move(e.result)); },
    });
}

void Engine::finish_recording(Result<recorder_encoder::EncoderStats, recorder_encoder::EncoderError> result) {
    stop_capture_noting_losses();  // after an encoder failure the capture is still running
    RecordingSession recording = std::move(*recording_);
    recording_.reset();
    recording.encoder_handle.join();
    if (!result) {
        send_event(EngineEvent::Error{fmt::format("enregistrement interrompu : {}", result.error().display())});
    } else {
        const auto& stats = *result;
        auto elapsed = std::chrono::steady_clock::now() - recording.started_at;
        if (elapsed < elapsed.zero()) elapsed = elapsed.zero();
        send_event(EngineEvent::RecordingFinished{recording.path, stats.video_encoder,
                                                  std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                                                  stats.video_frames, stats.bytes_written, stats.width, stats.height,
                                                  std::move(recording.lost)});
    }
    set_state(EngineState::Idle);
    restart_idle_capture();
}

}  // namespace

float clamp_gain(float gain) {
    // NaN passes unchanged: both comparisons are false for it.
    if (gain < 0.0f) return 0.0f;
    if (gain > 4.0f) return 4.0f;
    return gain;
}

Result<EngineHandle, recorder_core::ThreadStartError> EngineHandle::spawn(RepaintCallback repaint) {
    return spawn_engine(std::move(repaint), true);
}

Result<EngineHandle, recorder_core::ThreadStartError> EngineHandle::spawn_windowless() {
    return spawn_engine(nullptr, false);
}

Result<EngineHandle, recorder_core::ThreadStartError> EngineHandle::spawn_engine(RepaintCallback repaint,
                                                                                 bool preview_fed) {
    auto [command_tx, command_rx] = channel::unbounded<EngineCommand>();
    auto [event_tx, event_rx] = channel::unbounded<EngineEvent>();
    EngineHandle handle;
    handle.commands = std::move(command_tx);
    handle.events = std::move(event_rx);
    handle.preview = std::make_shared<preview::PreviewSlot>();
    handle.levels = std::make_shared<recorder_core::AudioLevels>();
    auto controls = std::make_shared<recorder_core::AudioControls>();

    auto engine = std::make_unique<Engine>(std::move(event_tx), controls, handle.levels, handle.preview,
                                           std::move(repaint), preview_fed);
    auto started = recorder_core::OwnedThread::start(
        "engine", [engine = std::move(engine), commands = std::move(command_rx)]() mutable {
            recorder_core::set_current_thread_name("engine");
            engine->run(commands);
            engine.reset();
        });
    if (!started.ok()) return Err(std::move(started).error());
    handle.thread = std::move(started).value();
    handle.send(EngineCommand::ListSources{});
    return handle;
}

void EngineHandle::send(EngineCommand command) { commands.send(std::move(command)); }

EngineHandle EngineHandle::on_channels(CommandSender commands, channel::Receiver<EngineEvent> events) {
    EngineHandle handle;
    handle.commands = std::move(commands);
    handle.events = std::move(events);
    handle.preview = std::make_shared<preview::PreviewSlot>();
    handle.levels = std::make_shared<recorder_core::AudioLevels>();
    return handle;
}

EngineHandle::~EngineHandle() {
    if (commands.valid()) commands.send(EngineCommand::Shutdown{});
    thread.join();
}

}  // namespace recorder_engine::runtime
