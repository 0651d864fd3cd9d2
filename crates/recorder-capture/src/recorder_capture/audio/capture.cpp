/*
 * Runs audio capture on its own thread: it opens the wanted microphone and system inputs, or
 * reuses matching ones handed over in the config, and reports success or failure on a status
 * channel. It then waits for a start instant while keeping the inputs drained. After that it mixes
 * all inputs block by block, paced MIX_DELAY behind real time, into the encoder until the stop
 * flag and end position say otherwise. AudioCapture::spawn blocks on that status report before
 * returning. finish and hand_over publish the end position and whether to keep the inputs through
 * the shared Kept object, then join the thread. Inputs are kept only after the thread has
 * returned.
 */
#include "recorder_capture/audio/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "recorder_capture/audio/input.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/thread_name.hpp"

namespace recorder_capture::audio {

namespace {

using recorder_core::AudioBlock;
using recorder_core::Err;
using recorder_core::AudioInputKind;
using recorder_core::channel::Receiver;
using recorder_core::channel::RecvStatus;
using recorder_core::channel::Sender;
using recorder_core::channel::SendStatus;
using Outcome = recorder_core::Result<AudioStats, CaptureError>;
using Status = recorder_core::Result<void, CaptureError>;

constexpr std::string_view LOG_TARGET = "recorder_capture::audio";
// How often each input's buffered frame count is logged during the mix loop.
constexpr std::chrono::seconds FIFO_REPORT_INTERVAL{1};

// Frames due at `now`: the mix runs MIX_DELAY behind real time.
std::uint64_t target_position(Instant start, Instant now) {
    // A negative elapsed time, when `now` is before `start`, also falls under the MIX_DELAY check
    // and yields position 0.
    const auto elapsed = now - start;
    if (elapsed < MIX_DELAY) return 0;
    // Whole seconds and the sub-second remainder are scaled separately so ns * OUTPUT_RATE is
    // never formed for long takes; e.g. 1.5 s past the delay gives OUTPUT_RATE + OUTPUT_RATE / 2
    // frames.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - MIX_DELAY).count();
    const auto ns_per_s = std::int64_t{1'000'000'000};
    return static_cast<std::uint64_t>(ns / ns_per_s) * OUTPUT_RATE +
           static_cast<std::uint64_t>((ns % ns_per_s) * OUTPUT_RATE / ns_per_s);
}

}  // namespace

// Mixing falls back to the slower resting pace only when nothing is being recorded and nobody
// watches the levels.
std::chrono::milliseconds mix_interval(bool recording, bool levels_watched) {
    return recording || levels_watched ? MIX_INTERVAL : RESTING_MIX_INTERVAL;
}

namespace {

// Moves what every input's device delivered into its FIFO; the resampler's error, if any.
std::optional<std::string> drain_all(std::vector<Input>& inputs, std::uint64_t mixed, AudioStats* stats) {
    // Stops at the first input whose drain fails, so later inputs are not drained that round.
    for (Input& input : inputs) {
        auto trimmed = input.drain(mixed);
        if (!trimmed.ok()) return std::move(trimmed).error();
        // stats is null while waiting for the start instant, so frames trimmed then are not
        // counted in the take's stats.
        if (stats) stats->trimmed_frames += *trimmed;
    }
    return std::nullopt;
}

// `noted` runs parallel to `inputs`, so each input's stream error is logged and recorded in
// stats.lost once; the loss time is clamped to zero if the clock is not past `start`.
void note_lost_inputs(const std::vector<Input>& inputs, std::vector<bool>& noted, Instant start, AudioStats& stats) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (noted[i]) continue;
        auto error = inputs[i].stream_error();
        if (!error) continue;
        noted[i] = true;
        const auto now = std::chrono::steady_clock::now();
        const auto at = now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start)
                                    : std::chrono::nanoseconds(0);
        SourceLoss loss{inputs[i].kind() == AudioInputKind::Microphone ? SourceLoss::Source::Microphone
                                                                       : SourceLoss::Source::SystemSound,
                        at, *error};
        recorder_core::log::warn(LOG_TARGET, fmt::format("{} : {}", describe(loss), loss.reason),
                                 {{"device", inputs[i].device()}});
        stats.lost.push_back(std::move(loss));
    }
}

// `inputs` stay with the caller: it closes them, or hands them over, once this returns.
Outcome run_capture(AudioCaptureConfig& config, std::vector<Input>& inputs, Receiver<Instant>& start_rx,
                    Sender<Status>& status, const std::atomic<bool>& stop, const std::atomic<std::int64_t>& end_ns) {
    recorder_core::set_current_thread_name("capture-audio");

    // Pre-opened inputs from the config are moved out first; any that match no wanted device are
    // dropped at the clear below.
    std::vector<Input> open = std::move(config.open_inputs);
    const std::pair<const std::optional<recorder_core::AudioDeviceId>*, AudioInputKind> wanted[] = {
        {&config.microphone, AudioInputKind::Microphone},
        {&config.system, AudioInputKind::System},
    };
    for (const auto& [device, kind] : wanted) {
        if (!device->has_value()) continue;
        // An input is reused only when both its kind and its device text match the wanted device.
        const auto same = std::find_if(open.begin(), open.end(), [kind = kind, &text = (*device)->text](const Input& i) {
            return i.kind() == kind && i.device() == text;
        });
        if (same != open.end()) {
            inputs.push_back(std::move(*same));
            open.erase(same);
            continue;
        }
        auto input = open_input((*device)->text, kind == AudioInputKind::System, kind);
        // The error goes to spawn through the status channel and is also returned as the thread's
        // outcome.
        if (!input.ok()) {
            (void)status.send(Err(input.error()));
            return Err(std::move(input).error());
        }
        inputs.push_back(std::move(*input));
    }
    open.clear();
    (void)status.send(Status{});
    bool live_told = false;
    // Calls on_live at most once, and only when every input reports sound from `picture_delay`
    // before now.
    auto tell_live = [&] {
        if (live_told || !config.on_live) return;
        // Live once every input has sound for a take that would start now, its sound placed
        // `picture_delay` before.
        const Instant from = std::chrono::steady_clock::now() - config.picture_delay;
        if (!std::all_of(inputs.begin(), inputs.end(), [from](const Input& i) { return i.live(from); })) return;
        live_told = true;
        recorder_core::log::debug(LOG_TARGET, "son prêt pour une prise");
        config.on_live();
    };

    // Until the start instant, what the devices deliver is kept, dated from when the wait began:
    // a sample captured at or after the instant belongs to the take, even when it arrived before
    // (a sink hands its sound over ahead of playing it). The rest is dropped at the start.
    const Instant waiting = std::chrono::steady_clock::now();
    // Inputs are dated from the wait's start so early-arriving samples that belong to the take are
    // not lost.
    for (Input& input : inputs) input.set_start(waiting - config.picture_delay);
    Instant start;
    for (;;) {
        // A stop before any start instant ends with empty stats and no error.
        if (stop.load(std::memory_order_acquire)) return AudioStats{};
        // The timeout paces the waiting loop: the inputs are drained and checked for liveness
        // about every MIX_INTERVAL.
        auto instant = start_rx.recv_timeout(MIX_INTERVAL);
        if (instant.ok()) {
            start = *instant.value;
            break;
        }
        // Nobody can start the capture any more.
        if (instant.status == RecvStatus::Disconnected) return AudioStats{};
        if (auto failed = drain_all(inputs, 0, nullptr)) return Err(CaptureError::resampler(std::move(*failed)));
        tell_live();
    }
    // A last drain under the waiting dates, before every input is re-dated to the real start.
    if (auto failed = drain_all(inputs, 0, nullptr)) return Err(CaptureError::resampler(std::move(*failed)));
    for (Input& input : inputs) input.set_start(start - config.picture_delay);

    const recorder_core::AudioControls& controls = *config.controls;
    recorder_core::AudioLevels& levels = *config.levels;
    AudioStats stats;
    std::uint64_t position = 0;
    // The number of frames in the first encoder_kept_start of the take; blocks starting before it
    // use send_past_capacity instead of try_send.
    const std::uint64_t kept_frames = target_position(start, start + MIX_DELAY + config.encoder_kept_start);
    Instant last_report = std::chrono::steady_clock::now();
    std::vector<bool> lost(inputs.size(), false);
    // The position the take ends at once stopped: none until the stop flag is seen.
    std::optional<std::uint64_t> end;
    for (;;) {
        // The end is read once. A negative end_ns ends the loop at once; otherwise it becomes a
        // frame position and mixing continues until that position is reached.
        if (!end && stop.load(std::memory_order_acquire)) {
            const std::int64_t at = end_ns.load(std::memory_order_acquire);
            if (at < 0) break;
            end = target_position(start, start + MIX_DELAY + std::chrono::nanoseconds(at));
        }
        if (end && position >= *end) break;
        // A take goes on without an input whose stream stopped; its end says which and when.
        if (config.encoder) note_lost_inputs(inputs, lost, start, stats);
        const auto interval =
            mix_interval(config.encoder.has_value(), !config.levels_watched || config.levels_watched());
        for (Input& input : inputs) input.set_resting(interval != MIX_INTERVAL);
        // A drain failure ends the capture with a resampler error after clearing the level meters.
        if (auto failed = drain_all(inputs, position, &stats)) {
            levels.reset();
            return Err(CaptureError::resampler(std::move(*failed)));
        }
        tell_live();

        const Instant now = std::chrono::steady_clock::now();
        if (now - last_report >= FIFO_REPORT_INTERVAL) {
            for (const Input& input : inputs) {
                recorder_core::log::debug(
                    LOG_TARGET, "fifo audio",
                    {recorder_core::log::Field::raw("channel", std::string(recorder_core::levels::debug_name(input.kind()))),
                     {"buffered", input.buffered_frames()}});
            }
            last_report = now;
        }

        const std::uint64_t due = target_position(start, now);
        // Up to what every input has delivered, but never more than MIX_WAIT behind.
        std::uint64_t target = due;
        for (const Input& input : inputs) target = std::min<std::uint64_t>(target, position + input.ready_from(position));
        const std::uint64_t wait_frames = static_cast<std::uint64_t>(MIX_WAIT.count()) * OUTPUT_RATE / 1000;
        if (due > wait_frames) target = std::max(target, due - wait_frames);
        // The mix never runs past the take's end, and never moves backwards.
        if (end) target = std::min(target, *end);
        target = std::max(target, position);
        const std::uint64_t frames = target - position;
        if (frames == 0) {
            // Once an end is set, the short interval keeps the final blocks from waiting a resting
            // interval.
            std::this_thread::sleep_for(end ? MIX_INTERVAL : interval);
            continue;
        }
        std::vector<float> mix = mix_block(inputs, position, frames, controls, levels, stats);
        if (config.encoder) {
            AudioBlock block{std::move(mix), position, OUTPUT_RATE, 2};
            // The take's first kept frames use send_past_capacity; later blocks use try_send,
            // where a full queue counts as a dropped block.
            const SendStatus sent = position < kept_frames ? config.encoder->send_past_capacity(std::move(block))
                                                           : config.encoder->try_send(std::move(block));
            if (sent == SendStatus::Full) ++stats.dropped_blocks;
            // A closed encoder channel ends the capture normally, with the stats so far.
            if (sent == SendStatus::Disconnected) break;
        }
        position = target;
        stats.frames_out = target;
        std::this_thread::sleep_for(interval);
    }

    // Clears the level meters so no stale levels remain after the capture.
    levels.reset();
    recorder_core::log::info(LOG_TARGET, "capture audio terminée",
                             {recorder_core::log::Field::raw("stats", stats.debug())});
    return stats;
}

}  // namespace

recorder_core::Result<AudioCapture, CaptureError> AudioCapture::spawn(AudioCaptureConfig config) {
    // Missing controls or levels get fresh defaults, so run_capture can dereference both.
    if (!config.controls) config.controls = std::make_shared<recorder_core::AudioControls>();
    if (!config.levels) config.levels = std::make_shared<recorder_core::AudioLevels>();
    auto [start_tx, start_rx] = recorder_core::channel::bounded<Instant>(1);
    auto [status_tx, status_rx] = recorder_core::channel::bounded<Status>(1);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto kept = std::make_shared<Kept>();
    std::promise<Outcome> promise;
    std::future<Outcome> outcome = promise.get_future();

    auto started = recorder_core::OwnedThread::start(
        "capture-audio",
        [config = std::move(config), start_rx = std::move(start_rx), status_tx = std::move(status_tx), stop, kept,
         promise = std::move(promise)]() mutable {
            std::vector<Input> inputs;
            // Stays thread_died if run_capture throws; the exception is swallowed and the promise
            // is still fulfilled.
            Outcome result = Err(CaptureError::thread_died());
            try {
                result = run_capture(config, inputs, start_rx, status_tx, *stop, kept->end_ns);
            } catch (...) {
                // Before its report, the thread's end closes the status channel unanswered.
            }
            // Kept running for the next capture, or closed here: their streams stop.
            if (kept->wanted.load(std::memory_order_acquire)) {
                // A stream that stopped would give the next capture nothing.
                for (Input& input : inputs) {
                    // Kept inputs are moved into the shared Kept object, which finish reads after
                    // the join.
                    if (!input.stream_error()) kept->inputs.push_back(std::move(input));
                }
                inputs.clear();
            } else {
                inputs.clear();
            }
            // The promise is set last, so the outcome is ready once the thread has been joined.
            promise.set_value(std::move(result));
        },
        [stop] { stop->store(true, std::memory_order_seq_cst); });
    if (!started.ok()) return Err(CaptureError::thread_died());
    recorder_core::OwnedThread thread = std::move(started).value();

    // Blocks until run_capture reports that its inputs opened, or the thread ends without
    // reporting.
    auto status = status_rx.recv();
    if (!status) {
        // Only the thread's end closes the channel unanswered: the join is immediate.
        thread.join();
        return Err(CaptureError::thread_died());
    }
    if (!status->ok()) {
        thread.join();
        return Err(std::move(*status).error());
    }
    return AudioCapture(std::move(start_tx), std::move(stop), std::move(kept), std::move(thread), std::move(outcome));
}

AudioCapture::AudioCapture(Sender<Instant> start, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Kept> kept,
                           recorder_core::OwnedThread thread, std::future<Outcome> outcome)
    : start_(std::move(start)),
      stop_(std::move(stop)),
      kept_(std::move(kept)),
      thread_(std::move(thread)),
      outcome_(std::move(outcome)) {}

AudioCapture& AudioCapture::operator=(AudioCapture&& other) noexcept {
    // The capture this object already holds is stopped and joined before the other's state is
    // taken over.
    if (this != &other) {
        (void)stop();
        start_ = std::move(other.start_);
        stop_ = std::move(other.stop_);
        kept_ = std::move(other.kept_);
        thread_ = std::move(other.thread_);
        outcome_ = std::move(other.outcome_);
    }
    return *this;
}

AudioCapture::~AudioCapture() { (void)stop(); }

// The send's status is ignored; the start channel holds one instant.
void AudioCapture::start(Instant instant) { (void)start_.try_send(instant); }

// No end position is given, and the inputs are kept for the caller.
std::vector<Input> AudioCapture::hand_over() { return finish(std::nullopt, true).inputs; }

AudioCapture::Finished AudioCapture::finish(std::optional<std::chrono::nanoseconds> end, bool keep_inputs) {
    if (!thread_.running()) return {Err(CaptureError::thread_died()), {}};
    // Negative end offsets are clamped to zero, so an explicit end never triggers the immediate
    // break that a negative end_ns causes.
    if (end) kept_->end_ns.store(std::max<std::int64_t>(end->count(), 0), std::memory_order_release);
    // Published before the join so the thread body sees it after run_capture returns.
    kept_->wanted.store(keep_inputs, std::memory_order_release);
    auto outcome = stop();
    // Kept inputs are read only after stop has joined the thread.
    return {std::move(outcome), std::move(kept_->inputs)};
}

recorder_core::Result<AudioStats, CaptureError> AudioCapture::stop() {
    if (!thread_.running()) return Err(CaptureError::thread_died());
    thread_.stop_and_join();
    // Replacing the sender closes the old start channel.
    start_ = Sender<Instant>{};
    return outcome_.get();
}

}  // namespace recorder_capture::audio
