#include "recorder_capture/video.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "recorder_capture/pacing.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/text.hpp"
#include "recorder_core/thread_name.hpp"

namespace recorder_capture::video {

namespace detail {

// Written once by the capture thread as it ends; empty when it died.
struct CaptureOutcome {
    std::mutex mutex;
    std::optional<recorder_core::Result<VideoStats, CaptureError>> result;
    // The source, failing when the capture ended: since when in the take, and why.
    std::optional<SourceLoss> lost;
};

}  // namespace detail

namespace {

namespace log = recorder_core::log;
using recorder_core::Err;
using recorder_core::Result;
using recorder_core::VideoFrame;
using stream::Picture;
using PictureResult = Result<std::optional<Picture>, CaptureError>;
using StatusReport = Result<void, CaptureError>;

constexpr const char* TARGET = "recorder_capture::video";

class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual PictureResult take() = 0;
    // Whether the source holds a change it has not delivered yet (read before `take`).
    virtual bool behind() const { return false; }
    // The instant of the loop's next tick.
    virtual void next_tick(Instant) {}
    // Whether the pictures may come in 4:2:0 from now on.
    virtual void take_i420(bool) {}
};

// A new picture only when the stream stored one since the previous tick.
class StreamSource final : public FrameSource {
public:
    StreamSource(std::unique_ptr<stream::ScreenStream> stream, stream::FrameSlotReader reader)
        : stream_(std::move(stream)), slot_(stream_->slot()), reader_(reader) {}

    PictureResult take() override { return slot_->take(reader_); }
    bool behind() const override { return slot_->behind(); }
    void next_tick(Instant tick) override { slot_->set_next_tick(tick); }
    void take_i420(bool taken) override { slot_->set_i420_taken(taken); }

private:
    std::unique_ptr<stream::ScreenStream> stream_;
    std::shared_ptr<stream::FrameSlot> slot_;
    stream::FrameSlotReader reader_;
};

// Every successful grab is a new picture.
class ScreenshotSource final : public FrameSource {
public:
    explicit ScreenshotSource(std::unique_ptr<ScreenshotGrabber> grabber) : grabber_(std::move(grabber)) {}

    PictureResult take() override {
        auto picture = grabber_->grab();
        if (!picture.ok()) return Err(std::move(picture).error());
        return std::optional<Picture>(std::move(picture).value());
    }

private:
    std::unique_ptr<ScreenshotGrabber> grabber_;
};

struct StartedSource {
    std::unique_ptr<FrameSource> source;
    Picture first;
};

bool grabber_forced(const std::string& grabber_name) {
    const char* value = std::getenv(CAPTURE_VARIABLE);
    if (value == nullptr || !recorder_core::text::is_valid_utf8(value)) return false;
    return grabber_name == value;
}

Result<StartedSource, CaptureError> start_stream(CapturePlatform& platform, const VideoCaptureConfig& config) {
    auto started = platform.start_stream(config.source, config.fps, config.max_width, config.max_height, config.pool);
    if (!started.ok()) return Err(std::move(started).error());
    std::unique_ptr<stream::ScreenStream> stream = std::move(started).value();
    auto slot = stream->slot();
    stream::FrameSlotReader reader;
    const auto deadline = std::chrono::steady_clock::now() + FIRST_PICTURE_WAIT;
    for (;;) {
        auto taken = slot->take(reader);
        if (!taken.ok()) return Err(std::move(taken).error());
        if (taken.value()) {
            Picture first = std::move(*taken.value());
            return StartedSource{std::make_unique<StreamSource>(std::move(stream), reader), std::move(first)};
        }
        if (std::chrono::steady_clock::now() >= deadline) return Err(CaptureError::stream("aucune image reçue"));
        std::this_thread::sleep_for(FIRST_PICTURE_POLL);
    }
}

Result<StartedSource, CaptureError> start_screenshot(CapturePlatform& platform, const VideoCaptureConfig& config) {
    auto opened = platform.open_grabber(config.source);
    if (!opened.ok()) return Err(std::move(opened).error());
    std::unique_ptr<ScreenshotGrabber> grabber = std::move(opened).value();
    auto first = grabber->grab();
    if (!first.ok()) return Err(std::move(first).error());
    return StartedSource{std::make_unique<ScreenshotSource>(std::move(grabber)), std::move(first).value()};
}

Result<VideoStats, CaptureError> run_loop(const VideoCaptureConfig& config, FrameSource& source,
                                          std::optional<Picture> pending, Sinks sinks,
                                          const std::atomic<bool>& stop, std::optional<SourceLoss>& lost) {
    pacing::FramePacer pacer(config.start, config.fps);
    FrameDispatcher dispatcher(std::move(sinks), repeat_hold_ticks(config.fps));
    auto since_start = [&](std::chrono::steady_clock::time_point now) {
        return now > config.start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - config.start)
                                  : std::chrono::nanoseconds(0);
    };
    // The first picture is already grabbed: it always goes out, so that a recording stopped at
    // once still holds one frame instead of failing for want of any.
    // The run of failed grabs going on, and its last error: a source gone (the window closed,
    // the display lost) fails every grab from then on.
    bool failing = false;
    std::chrono::nanoseconds failing_since{0};
    std::string failing_error;
    auto note_loss = [&](std::chrono::nanoseconds at, std::string reason) {
        lost = SourceLoss{SourceLoss::Source::Video, at, std::move(reason)};
        log::warn(TARGET, fmt::format("{} : {}", describe(*lost), lost->reason));
    };
    while (pending || !stop.load(std::memory_order_acquire)) {
        // Nobody wants frames (a paused preview, nothing records): no take, so the stream rests
        // too. The ticks slept through are filled as a stall's are when a sink wants frames again.
        if (!pending && !dispatcher.wanted()) {
            std::this_thread::sleep_for(REST_CHECK);
            continue;
        }
        // Told before every tick: a sink that starts or stops wanting frames (the preview shown
        // or hidden) changes what the stream's next pictures must be.
        source.take_i420(dispatcher.i420_taken());
        const pacing::Tick tick = pacer.wait_next();
        const auto timestamp = since_start(std::chrono::steady_clock::now());
        const bool behind = !pending && source.behind();
        PictureResult picture = pending ? PictureResult(std::exchange(pending, std::nullopt)) : source.take();
        std::optional<std::uint64_t> grabbed_tick;
        if (picture.ok() && picture.value() && picture.value()->grabbed) {
            grabbed_tick = pacer.tick_for(*picture.value()->grabbed);
            // Read after this tick's instant (this thread woke late): it belongs to the next.
            if (*grabbed_tick > tick.index) {
                pending = std::move(*picture.value());
                picture = PictureResult(std::optional<Picture>());
                grabbed_tick.reset();
            }
        }
        if (!picture.ok()) {
            if (!failing) failing_since = timestamp;
            failing = true;
            failing_error = picture.error().display();
        } else {
            failing = false;
        }
        if (auto ended =
                dispatcher.on_tick(tick.index, tick.skipped, timestamp, std::move(picture), grabbed_tick, behind)) {
            dispatcher.release_held(timestamp);
            note_loss(failing ? failing_since : timestamp, ended->display());
            return Err(std::move(*ended));
        }
        source.next_tick(pacer.deadline());
    }
    // Ticks that passed during the last one (a grab that took long on a loaded machine) are
    // filled with the last picture, as a late tick's are: the video lasts until the stop.
    if (const auto now = std::chrono::steady_clock::now(); now >= pacer.deadline()) {
        const pacing::Tick tick = pacer.tick_at(now);
        PictureResult none = std::optional<Picture>();
        (void)dispatcher.on_tick(tick.index, tick.skipped, since_start(now), std::move(none));
    }
    dispatcher.release_held(since_start(std::chrono::steady_clock::now()));
    // Stopped before the failures ended the capture: the source was lost all the same.
    if (failing) note_loss(failing_since, failing_error);
    if (const auto kept = kept_rate(dispatcher.stats(), config.fps)) {
        log::warn(TARGET,
                  fmt::format("capture vidéo en retard : {:.1f} images nouvelles par seconde sur {}", *kept, config.fps),
                  {{"late", dispatcher.stats().late}, {"captured", dispatcher.stats().captured}});
    }
    log::info(TARGET, "capture vidéo terminée", {log::Field::raw("stats", dispatcher.stats().debug())});
    return dispatcher.stats();
}

void run_capture_thread(std::shared_ptr<CapturePlatform> platform, VideoCaptureConfig config, Sinks sinks,
                        std::shared_ptr<std::atomic<bool>> stop,
                        recorder_core::channel::Sender<StatusReport> status,
                        std::shared_ptr<detail::CaptureOutcome> outcome) {
    try {
        recorder_core::set_current_thread_name("capture-video");
        pacing::use_small_timer_slack();
        const std::string grabber_name = platform->grabber_name();

        std::optional<StartedSource> started;
        if (!grabber_forced(grabber_name)) {
            auto streamed = start_stream(*platform, config);
            if (streamed.ok()) {
                started = std::move(streamed).value();
            } else {
                log::warn(TARGET, fmt::format("capture en flux indisponible, repli sur {} : {}", grabber_name,
                                              streamed.error().display()));
            }
        }
        if (!started) {
            auto grabbed = start_screenshot(*platform, config);
            if (!grabbed.ok()) {
                status.send(Err(std::move(grabbed).error()));
                return;
            }
            started = std::move(grabbed).value();
        }

        status.send(StatusReport{});
        status = {};

        std::optional<SourceLoss> lost;
        auto result = run_loop(config, *started->source, std::move(started->first), std::move(sinks), *stop, lost);
        std::lock_guard lock(outcome->mutex);
        outcome->result.emplace(std::move(result));
        outcome->lost = std::move(lost);
    } catch (...) {
        // Leaves no report and no outcome: the engine sees ThreadDied.
    }
}

}  // namespace

std::string VideoStats::debug() const {
    return fmt::format("VideoStats {{ captured: {}, duplicated: {}, dropped: {}, failures: {}, late: {}, missed: {} }}",
                       captured, duplicated, dropped, failures, late, missed);
}

std::optional<double> kept_rate(const VideoStats& stats, std::uint32_t fps) {
    const std::uint64_t wanted = stats.captured + stats.late;
    if (stats.late < fps || stats.late * LATE_SHARE_ALLOWED <= wanted) return std::nullopt;
    return static_cast<double>(fps) * static_cast<double>(stats.captured) / static_cast<double>(wanted);
}

bool FrameChannelSink::push_closing_repeat(const VideoFrame& frame) {
    // It shares the buffer the encoder already holds: it takes none of the queue's room, which
    // the new picture right behind it needs.
    return sender_.send_uncounted(frame) == recorder_core::channel::SendStatus::Ok;
}

bool FrameChannelSink::push(const VideoFrame& frame) {
    using recorder_core::channel::SendStatus;
    if (!first_) first_ = frame.timestamp;
    if (frame.timestamp - *first_ < kept_start_) return sender_.send_past_capacity(frame) == SendStatus::Ok;
    return sender_.try_send(frame) == SendStatus::Ok;
}

std::optional<CaptureError> FrameDispatcher::on_tick(std::uint64_t index, std::uint64_t skipped, std::chrono::nanoseconds timestamp,
                                                     PictureResult picture, std::optional<std::uint64_t> grabbed_tick,
                                                     bool behind) {
    std::optional<Picture> fresh;
    if (!picture.ok()) {
        ++stats_.failures;
        ++consecutive_failures_;
        if (consecutive_failures_ >= MAX_CONSECUTIVE_FAILURES) {
            return CaptureError::too_many_failures(consecutive_failures_, picture.error().display());
        }
    } else {
        consecutive_failures_ = 0;
        fresh = std::move(picture).value();
    }

    stats_.missed += skipped;
    // Ticks up to here were seen before: their repeats are held, not missed.
    const std::uint64_t held_to = last_ ? std::max(seen_, last_->index) : 0;
    seen_ = std::max(seen_, index);
    if (last_ && behind && !fresh) {
        // The screen changed and its picture was not ready: this tick and those missed before
        // it will repeat the last picture late.
        for (std::uint64_t i = std::max(index - skipped, last_->index + 1); i <= index; ++i) {
            if (late_.empty() || late_.back() < i) late_.push_back(i);
        }
    }
    if (fresh) {
        // The ticks up to the one at which the screen was read still show the last picture;
        // from there on, this one (never at a tick already pushed, nor past this one).
        const std::uint64_t open = last_ ? last_->index + 1 : 0;
        const std::uint64_t place = grabbed_tick ? std::clamp(*grabbed_tick, open, index) : index;
        if (last_ && place > open) repeat_until(place - 1, std::nullopt, held_to, timestamp);
        // Ticks from here on show the new picture: none of them is late any more.
        while (!late_.empty() && late_.back() >= place) late_.pop_back();
        VideoFrame frame{timestamp, std::move(fresh->data), fresh->bytes_per_row, place,
                         fresh->width, fresh->height, fresh->format, fresh->number, fresh->changed_top,
                         fresh->changed_bottom};
        if (!last_) {
            for (std::uint64_t i = 0; i < place; ++i) {
                VideoFrame copy = frame;
                copy.index = i;
                push(copy);
                ++stats_.duplicated;
            }
        }
        push(frame);
        ++stats_.captured;
        last_ = std::move(frame);
    }
    if (last_ && index >= held_ticks_ && index - held_ticks_ > last_->index) {
        repeat_until(index - held_ticks_, held_ticks_ == 0 ? std::optional(timestamp) : std::nullopt, held_to,
                     timestamp);
    }
    return std::nullopt;
}

void FrameDispatcher::repeat_until(std::uint64_t upto, std::optional<std::chrono::nanoseconds> timestamp,
                                   std::uint64_t held_to, std::chrono::nanoseconds released_at) {
    const std::uint64_t open = last_->index + 1;
    if (upto < open) return;
    const std::uint64_t missed_end = timestamp ? upto : upto + 1;
    // Held repeats go out one by one without taking room in the encoder's queue (they share the
    // buffer it already holds), dated when they go out, so that none is lost however many wait.
    const std::uint64_t held_end = std::min(std::max(held_to + 1, open), missed_end);
    for (std::uint64_t i = open; i < held_end; ++i) {
        VideoFrame copy = *last_;
        copy.index = i;
        copy.timestamp = std::max(copy.timestamp, released_at);
        push(copy, true);
        count_repeat(i);
    }
    // Ticks missed because the thread was late (a loaded machine, the process stopped, the
    // machine suspended) carry the last picture with its own timestamp, or the time of the held
    // repeats just released before them, which are dated later: what reaches the sinks never
    // goes back in time. Every one gets its copy, so that the file's frames follow tick by tick
    // however long the stall; they share the buffer the sinks already hold, and a burst of them
    // takes no room from the new pictures after it.
    const auto missed_at = held_end > open ? std::max(last_->timestamp, released_at) : last_->timestamp;
    for (std::uint64_t i = held_end; i < missed_end; ++i) {
        VideoFrame copy = *last_;
        copy.index = i;
        copy.timestamp = missed_at;
        push(copy, true);
        count_repeat(i);
    }
    last_->index = upto;
    if (timestamp) {
        last_->timestamp = *timestamp;
        push(*last_);
        count_repeat(upto);
    }
}

void FrameDispatcher::count_repeat(std::uint64_t tick) {
    while (!late_.empty() && late_.front() < tick) late_.pop_front();
    if (!late_.empty() && late_.front() == tick) {
        late_.pop_front();
        ++stats_.late;
    } else {
        ++stats_.duplicated;
    }
}

void FrameDispatcher::release_held(std::chrono::nanoseconds now) {
    if (last_ && seen_ > last_->index) repeat_until(seen_, std::nullopt, seen_, now);
}

std::uint64_t repeat_hold_ticks(std::uint32_t fps) {
    const auto interval = pacing::tick_interval(fps);
    const auto hold = std::chrono::duration_cast<std::chrono::nanoseconds>(REPEAT_HOLD);
    return static_cast<std::uint64_t>((hold + interval - std::chrono::nanoseconds(1)) / interval);
}

bool FrameDispatcher::wanted() const {
    return std::any_of(sinks_.begin(), sinks_.end(), [](const auto& sink) { return sink->wants_frames(); });
}

bool FrameDispatcher::i420_taken() const {
    return wanted() && std::all_of(sinks_.begin(), sinks_.end(), [](const auto& sink) {
               return !sink->wants_frames() || sink->takes_i420();
           });
}

void FrameDispatcher::push(const VideoFrame& frame, bool closing) {
    for (const auto& sink : sinks_) {
        if (!(closing ? sink->push_closing_repeat(frame) : sink->push(frame))) ++stats_.dropped;
    }
}

Result<VideoCapture, CaptureError> VideoCapture::spawn(VideoCaptureConfig config, Sinks sinks) {
    return spawn_on(x11_platform(), std::move(config), std::move(sinks));
}

Result<VideoCapture, CaptureError> VideoCapture::spawn_on(std::shared_ptr<CapturePlatform> platform,
                                                          VideoCaptureConfig config, Sinks sinks) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::make_shared<detail::CaptureOutcome>();
    auto [status_tx, status_rx] = recorder_core::channel::bounded<StatusReport>(1);
    auto started = recorder_core::OwnedThread::start(
        "capture-video",
        [platform = std::move(platform), config = std::move(config), sinks = std::move(sinks), stop,
         status_tx = std::move(status_tx), outcome]() mutable {
            run_capture_thread(std::move(platform), std::move(config), std::move(sinks), stop, std::move(status_tx),
                               outcome);
        },
        [stop] { stop->store(true, std::memory_order_seq_cst); });
    if (!started.ok()) return Err(CaptureError::thread_died());
    recorder_core::OwnedThread thread = std::move(started).value();
    std::optional<StatusReport> report = status_rx.recv();
    if (!report) {
        // Only the thread's end closes the channel unanswered: the join is immediate.
        thread.join();
        return Err(CaptureError::thread_died());
    }
    if (!report->ok()) {
        thread.join();
        return Err(std::move(*report).error());
    }
    return VideoCapture(std::move(stop), std::move(thread), std::move(outcome));
}

std::optional<SourceLoss> VideoCapture::stop_noting_loss() {
    thread_.stop_and_join();
    if (!outcome_) return std::nullopt;
    std::lock_guard lock(outcome_->mutex);
    return outcome_->lost;
}

std::optional<std::uint64_t> VideoCapture::ticks_pushed() const {
    if (!outcome_ || thread_.running()) return std::nullopt;
    std::lock_guard lock(outcome_->mutex);
    if (!outcome_->result || !outcome_->result->ok()) return std::nullopt;
    const VideoStats& stats = outcome_->result->value();
    return stats.captured + stats.duplicated + stats.late;
}

Result<VideoStats, CaptureError> VideoCapture::join() {
    thread_.join();
    if (outcome_) {
        std::lock_guard lock(outcome_->mutex);
        if (outcome_->result) {
            auto result = std::move(*outcome_->result);
            outcome_->result.reset();
            return result;
        }
    }
    return Err(CaptureError::thread_died());
}

}  // namespace recorder_capture::video
