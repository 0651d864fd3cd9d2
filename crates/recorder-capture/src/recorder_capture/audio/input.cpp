/*
 * Turns each device's delivered buffers into a 48 kHz stereo FIFO placed on the take's timeline.
 * On the layer's thread, `SampleFeed::deliver` converts a buffer to floats in a pooled buffer and
 * sends it over a bounded channel. On the capture thread, `Input::drain` dates it with `place`,
 * folds it to stereo, resamples it if needed, queues it with `push_frames` and returns the buffer
 * to the pool. `front_` is the FIFO's first frame counted from the `set_start` instant. `place`
 * keeps the FIFO in step with the device's dates, either at once or through the slow correction
 * that `push_frames` applies.
 */
#include "recorder_capture/audio/input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "recorder_core/log.hpp"

namespace recorder_capture::audio {

namespace {

constexpr std::string_view LOG_TARGET = "recorder_capture::audio";
constexpr std::string_view DEVICE_LOG_TARGET = "recorder_capture::audio::device";

template <class T>
T load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T, class Convert>
void convert_each(const void* data, std::size_t count, float* out, Convert convert) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // `count` is in samples, not frames.
    for (std::size_t i = 0; i < count; ++i) out[i] = convert(load<T>(bytes + i * sizeof(T)));
}

}  // namespace

std::string_view debug_name(InputMode mode) { return mode == InputMode::Mono ? "Mono" : "Stereo"; }

void convert_samples(device::SampleFormat format, const void* data, std::size_t count, float* out) {
    using device::SampleFormat;
    switch (format) {
        case SampleFormat::I8:
            convert_each<std::int8_t>(data, count, out, [](std::int8_t x) { return x / 128.0f; });
            break;
        case SampleFormat::U8:
            // Unsigned samples are centred first: 0 gives -1.0, 128 gives 0.0 and 255 gives
            // 127/128.
            convert_each<std::uint8_t>(data, count, out, [](std::uint8_t x) { return (x - 128) / 128.0f; });
            break;
        case SampleFormat::I16:
            // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
            convert_each<std::int16_t>(data, count, out, [](std::int16_t x) { return x / 32768.0f; });
            break;
        case SampleFormat::U16:
            convert_each<std::uint16_t>(data, count, out, [](std::uint16_t x) { return (x - 32768) / 32768.0f; });
            break;
        case SampleFormat::I32:
            convert_each<std::int32_t>(data, count, out,
                                       [](std::int32_t x) { return static_cast<float>(x / 2147483648.0); });
            break;
        case SampleFormat::F32:
            // Copying as bytes means the source need not be aligned for float.
            std::memcpy(out, data, count * sizeof(float));
            break;
        default:
            std::fill_n(out, count, 0.0f);  // never opened: refused when the input is opened
            break;
    }
}

void SampleFeed::deliver(const void* data, std::size_t bytes, std::optional<Instant> captured) {
    // This runs on the layer's thread, where the callback must not block, so both channel calls
    // are try-calls.
    const std::size_t size = device::sample_size(format_);
    if (size == 0) return;
    auto pooled = pool_.try_recv();
    // An empty pool, with every buffer in flight, falls back to a fresh buffer, which then
    // allocates.
    SampleBuffer buffer = pooled.ok() ? std::move(*pooled.value) : SampleBuffer{};
    // A trailing partial sample is ignored: 10 or 11 bytes of I16 both give 5 samples.
    const std::size_t count = bytes / size;
    buffer.samples.resize(count);  // within a pooled buffer's room: no allocation
    convert_samples(format_, data, count, buffer.samples.data());
    buffer.captured = captured;
    // A full or closed channel drops the buffer with its samples.
    (void)data_.try_send(std::move(buffer));
}

void append_stereo(InputMode mode, std::uint16_t channels, ChannelAnalysis* analysis, std::span<const float> in,
                   std::vector<float>& out) {
    if (channels == 0) return;
    const std::size_t c = channels;
    // Trailing samples short of a whole frame are dropped.
    const std::size_t frames = in.size() / c;
    // Stereo mode, and any single-channel device, copies channels rather than averaging them. One
    // channel is written to both sides, two are copied as they are, and with more only the first
    // two are kept.
    if (mode == InputMode::Stereo || c == 1) {
        if (c == 1) {
            for (std::size_t f = 0; f < frames; ++f) {
                out.push_back(in[f]);
                out.push_back(in[f]);
            }
        } else if (c == 2) {
            out.insert(out.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(frames * 2));
        } else {
            for (std::size_t f = 0; f < frames; ++f) {
                out.push_back(in[f * c]);
                out.push_back(in[f * c + 1]);
            }
        }
        return;
    }

    if (frames == 0) return;  // fewer samples than channels
    std::vector<std::uint8_t> all_active;
    const std::uint8_t* active = nullptr;
    // Each channel's mean square over this buffer is smoothed into `energy`. A channel counts as
    // active only if its energy reaches ACTIVE_RATIO of the loudest. A dead channel then does not
    // dilute the sound: samples 0.4 and 0.0 average to 0.2, but give 0.4 with only the live
    // channel counted.
    if (analysis) {
        float emax = 0.0f;
        for (std::size_t k = 0; k < c; ++k) {
            double sum = 0.0;
            for (std::size_t f = 0; f < frames; ++f) {
                const float x = in[f * c + k];
                sum += static_cast<double>(x) * x;
            }
            const float mean_square = static_cast<float>(sum / static_cast<double>(frames));
            float& e = analysis->energy[k];
            e = ChannelAnalysis::SMOOTHING * e + (1.0f - ChannelAnalysis::SMOOTHING) * mean_square;
            emax = std::max(emax, e);
        }
        // If even the loudest energy is not above the smallest normal float, or is NaN, every
        // channel counts.
        const bool silent = !(emax > std::numeric_limits<float>::min());
        for (std::size_t k = 0; k < c; ++k) {
            analysis->active[k] = silent || analysis->energy[k] >= ChannelAnalysis::ACTIVE_RATIO * emax;
        }
        active = analysis->active.data();
    } else {
        // Without analysis every channel is averaged.
        all_active.assign(c, 1);
        active = all_active.data();
    }
    std::size_t count = 0;
    for (std::size_t k = 0; k < c; ++k) count += active[k] ? 1 : 0;
    const float divisor = static_cast<float>(std::max<std::size_t>(count, 1));
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < c; ++k) {
            if (active[k]) sum += in[f * c + k];
        }
        const float mono = sum / divisor;
        // The mono value goes to both sides, so the output stays stereo.
        out.push_back(mono);
        out.push_back(mono);
    }
}

InputChannels InputChannels::create() {
    auto [data_tx, data_rx] = recorder_core::channel::bounded<SampleBuffer>(DATA_CHANNEL_CAPACITY);
    auto [pool_tx, pool_rx] = recorder_core::channel::bounded<SampleBuffer>(POOL_CAPACITY);
    // The pool starts full, each buffer reserved to POOL_BUFFER_SAMPLES, so deliveries up to that
    // size do not allocate on the layer's thread.
    for (std::size_t i = 0; i < POOL_CAPACITY; ++i) {
        SampleBuffer buffer;
        buffer.samples.reserve(POOL_BUFFER_SAMPLES);
        (void)pool_tx.try_send(std::move(buffer));
    }
    // The first pair is for the feed and the second for the `Input`. Buffers travel from the pool
    // to `deliver`, over the data channel to `drain`, then back through `recycle`.
    return {std::move(data_tx), std::move(pool_rx), std::move(data_rx), std::move(pool_tx)};
}

recorder_core::Result<Input, CaptureError> Input::create(recorder_core::AudioInputKind kind, std::string device,
                                                         std::uint32_t rate, std::uint16_t channels,
                                                         recorder_core::channel::Receiver<SampleBuffer> data,
                                                         recorder_core::channel::Sender<SampleBuffer> pool) {
    Input input(kind, std::move(device), rate, channels, std::move(data), std::move(pool));
    // A resampler is built only when the device rate differs from the output rate. A rate it
    // refuses fails the whole input.
    if (rate != Resampler::OUTPUT_RATE) {
        auto resampler = Resampler::create(rate);
        if (!resampler.ok()) return recorder_core::Err(CaptureError::resampler(std::move(resampler).error()));
        input.resampler_.emplace(std::move(*resampler));
    }
    return input;
}

// The channel count is raised to at least 1, so a device reporting 0 channels is read as mono.
Input::Input(recorder_core::AudioInputKind kind, std::string device, std::uint32_t rate, std::uint16_t channels,
             recorder_core::channel::Receiver<SampleBuffer> data, recorder_core::channel::Sender<SampleBuffer> pool)
    : kind_(kind),
      mode_(kind == recorder_core::AudioInputKind::Microphone ? InputMode::Mono : InputMode::Stereo),
      device_(std::move(device)),
      rate_(rate),
      channels_(std::max<std::uint16_t>(channels, 1)),
      data_(std::move(data)),
      pool_(std::move(pool)),
      fifo_(FIFO_INITIAL_SAMPLES) {
    // Channel analysis exists only where `append_stereo` averages several channels into one.
    if (mode_ == InputMode::Mono && channels_ > 1) analysis_.emplace(channels_);
}

// Called once a buffer's samples are consumed, so `deliver` can reuse the buffer.
void Input::recycle(SampleBuffer&& buffer) {
    // A full pool releases the buffer.
    (void)pool_.try_send(std::move(buffer));
}

namespace {

// 48 kHz frames in `d`, without overflow for any realistic take.
std::int64_t frames_in(std::chrono::nanoseconds d) {
    const std::int64_t ns = d.count();
    // Seconds and remainder are scaled apart so the product stays small. For example, 1.5 s gives
    // 1 × 48000 + 500 000 000 × 48000 / 10⁹ = 72000 frames.
    return ns / 1'000'000'000 * 48000 + ns % 1'000'000'000 * 48000 / 1'000'000'000;
}

}  // namespace

void Input::set_start(Instant start) {
    if (start_ && front_) {
        // The same stream runs on: its dates hold, only the origin moves.
        const std::int64_t moved = frames_in(start - *start_);
        start_ = start;
        *front_ -= moved;
        dry_from_ -= moved;
        joined_at_ -= moved;
        // Frames now before the new start are dropped from the front, at most as many as are
        // queued.
        if (*front_ < 0) {
            const std::size_t past = std::min<std::size_t>(static_cast<std::size_t>(-*front_), buffered_frames());
            fifo_.drop_front(past * 2);
            advance_front(past);
        }
        return;
    }
    // Undated samples cannot tell what came before the start.
    start_ = start;
    // Otherwise all queued sound and all drift state are cleared, so the next dated buffer anchors
    // the input afresh in `place`.
    fifo_.clear();
    staging_.clear();
    front_.reset();
    offset_count_ = 0;
    offset_next_ = 0;
    settled_ = false;
    held_ = false;
    correction_ = 0;
    since_correction_ = 0;
}

std::size_t Input::ready_from(std::uint64_t position) const {
    // An undated input has no position, so everything it holds counts as ready.
    if (!front_) return buffered_frames();
    // Example: a front at 1000 with 500 frames queued ends at 1500. From position 1200, 300 frames
    // are ready; from 1600, none are.
    const std::int64_t end = *front_ + static_cast<std::int64_t>(buffered_frames());
    const auto from = static_cast<std::int64_t>(position);
    return end > from ? static_cast<std::size_t>(end - from) : 0;
}

std::optional<std::int64_t> Input::drift() const {
    // There is no estimate until the window is full.
    if (offset_count_ < DRIFT_WINDOW) return std::nullopt;
    std::array<std::int64_t, DRIFT_WINDOW> sorted = offsets_;
    auto middle = sorted.begin() + DRIFT_WINDOW / 2;
    // The median of the window is taken on a copy, so the ring keeps its order. A single odd date
    // moves the median little.
    std::nth_element(sorted.begin(), middle, sorted.end());
    return *middle;
}

void Input::place(Instant captured, std::int64_t mixed) {
    using std::chrono::nanoseconds;
    // The buffer's first sample in frames from the start. `start_` must be set, which `drain`
    // checks before calling.
    const std::int64_t at = frames_in(std::chrono::duration_cast<nanoseconds>(captured - *start_));
    // Frames already on their way to the FIFO: the staging area and the resampler's filter.
    double pending = static_cast<double>(staging_.size() / 2);
    if (resampler_) pending = pending * resampler_->ratio() + resampler_->delay_frames();
    // The buffer's first frame comes after everything queued, so the FIFO front belongs at `at -
    // queued`. For example, at 48000 with 960 frames queued and nothing pending, the front is
    // 47040.
    const auto queued = static_cast<std::int64_t>(buffered_frames()) + std::llround(pending);
    // Samples are only ever placed at their own instant: what lands before `mixed` is past and
    // the mixer drops it, so that a stall leaves silence of its length and shifts nothing after it.
    if (!front_) {
        front_ = at - queued;
        joined_at_ = *front_;
        // Set from the first dating only, and stepped back by the queued frames to the instant of
        // the first sound held.
        if (!first_sound_) first_sound_ = captured - std::chrono::nanoseconds(queued * 1'000'000'000 / OUTPUT_FRAMES_PER_S);
        recorder_core::log::debug(LOG_TARGET, "son daté",
                                  {recorder_core::log::Field::raw("channel", std::string(recorder_core::levels::debug_name(kind_))),
                                   {"at_ms", at / 48}, {"queued", queued}, {"mixed", mixed}});
        return;
    }
    if (held_) {
        // The mix waited for this input in vain and went on with silence: its samples join the
        // timeline again where they belong.
        held_ = false;
        if (buffered_frames() == 0) {
            front_ = at - queued;
            // The gap runs from where the input ran dry to this buffer, or to the mix position if
            // that is later. It is logged as a warning only if the input had played STEADY_FRAMES
            // before running dry.
            const std::int64_t silent = std::max(at, mixed) - dry_from_;
            const bool steady = dry_from_ - joined_at_ >= STEADY_FRAMES;
            joined_at_ = *front_;
            recorder_core::log::emit(steady ? recorder_core::log::Level::Warn : recorder_core::log::Level::Debug, LOG_TARGET,
                                     "son interrompu puis repris à sa place",
                                     {recorder_core::log::Field::raw("channel", std::string(recorder_core::levels::debug_name(kind_))),
                                      {"silence_ms", std::max<std::int64_t>(silent, 0) / 48}, {"at_ms", at / 48}});
            // Offsets measured before the gap no longer apply.
            offset_count_ = 0;
            offset_next_ = 0;
            correction_ = 0;
            // A server back from a stall may date its first buffer from stale timing: the first
            // full window after it places the input at once, as at the start.
            settled_ = false;
            return;
        }
    }
    // Where the queue ends on the timeline, which is where the new buffer should start.
    const std::int64_t end = *front_ + queued;
    if (end <= mixed) {
        // All that is queued is past already (the tail of a stall, handed over late and maybe
        // in part lost): putting the timeline back at this buffer's instant moves nothing heard.
        front_ = at - queued;
        // Offsets gathered against the old anchor are discarded with it.
        offset_count_ = 0;
        offset_next_ = 0;
        correction_ = 0;
        return;
    }
    // A positive offset means the buffer is dated later than the queue's end, so samples went
    // missing. A negative one means the queue runs ahead of the dates.
    offsets_[offset_next_] = at - end;
    offset_next_ = (offset_next_ + 1) % DRIFT_WINDOW;
    offset_count_ = std::min(offset_count_ + 1, DRIFT_WINDOW);
    const auto drifted = drift();
    if (!drifted) return;
    // In a take's first seconds a loaded server's dates may still be settling (stale by the same
    // amount for a while): until then a window off by more than DRIFT_START_FRAMES is put right
    // at once, as the first one is, rather than worked off over most of the take.
    const bool first = !settled_ || at < SETTLING_FRAMES;
    settled_ = true;
    std::int64_t offset = *drifted;
    // A median beyond RESYNC_FRAMES, or beyond DRIFT_START_FRAMES while still settling, is applied
    // in one step instead of by the slow correction.
    if (std::abs(offset) > RESYNC_FRAMES || (first && std::abs(offset) > DRIFT_START_FRAMES)) {
        recorder_core::log::debug(LOG_TARGET, "son recalé",
                                  {recorder_core::log::Field::raw("channel", std::string(recorder_core::levels::debug_name(kind_))),
                                   {"offset_ms", offset / 48}, {"front_ms", *front_ / 48}, {"mixed_ms", mixed / 48}, {"first", first}});
        if (offset > 0) {
            // Samples the device never delivered: their time stays silent.
            fifo_.push_zeros(static_cast<std::size_t>(offset) * 2);
        } else {
            // The newest data wins over what is queued.
            const std::size_t cut = std::min<std::size_t>(static_cast<std::size_t>(-offset), buffered_frames());
            // If fewer frames are queued than the excess, the front itself moves back by the rest.
            // For example, an offset of -100 with 40 frames queued drops 40 and moves the front 60
            // earlier, so the queue again ends at `at`.
            fifo_.drop_back(cut * 2);
            *front_ += offset + static_cast<std::int64_t>(cut);
        }
        // The window restarts after a jump, since its offsets were measured before it.
        offset_count_ = 0;
        offset_next_ = 0;
        correction_ = 0;
        return;
    }
    // The slow correction starts beyond DRIFT_START_FRAMES. It stops only once the offset in its
    // own direction falls below DRIFT_SETTLED_FRAMES or changes sign.
    if (correction_ == 0 && std::abs(offset) > DRIFT_START_FRAMES) {
        correction_ = offset > 0 ? 1 : -1;
    } else if (correction_ != 0 && correction_ * offset < DRIFT_SETTLED_FRAMES) {
        correction_ = 0;
    }
}

void Input::push_frames(std::span<const float> stereo) {
    if (correction_ == 0) {
        fifo_.push(stereo);
        return;
    }
    const std::size_t frames = stereo.size() / 2;
    std::size_t done = 0;
    while (done < frames) {
        // `since_correction_` carries across calls, so a step falls every CORRECTION_STRIDE frames
        // whatever the buffer sizes.
        const std::size_t n = std::min(frames - done, CORRECTION_STRIDE - since_correction_);
        fifo_.push(stereo.subspan(done * 2, n * 2));
        done += n;
        since_correction_ += n;
        // The buffer ran out before the next step.
        if (since_correction_ < CORRECTION_STRIDE) break;
        since_correction_ = 0;
        if (correction_ > 0) {
            // Repeating the last pushed frame lengthens a queue that is behind its dates. Dropping
            // the newest frame shortens a queue that is ahead.
            fifo_.push(stereo.subspan((done - 1) * 2, 2));
        } else {
            fifo_.drop_back(2);
        }
    }
}

// `mixed` is the frame position the mixer has reached. The result is how many of the oldest frames
// were dropped to keep the FIFO within its limit.
recorder_core::Result<std::uint64_t, std::string> Input::drain(std::uint64_t mixed) {
    for (;;) {
        auto received = data_.try_recv();
        if (!received.ok()) break;
        SampleBuffer buffer = std::move(*received.value);
        delivered_ = true;
        // The buffer is dated before its samples are appended, because `place` counts only what is
        // queued ahead of it.
        if (start_ && buffer.captured) place(*buffer.captured, static_cast<std::int64_t>(mixed));
        append_stereo(mode_, channels_, analysis_ ? &*analysis_ : nullptr, buffer.samples, staging_);
        if (resampler_) {
            const std::size_t frames = staging_.size() / 2;
            std::size_t used = 0;
            // Resampling is done in whole chunks of the size the resampler asks for next.
            for (std::size_t need = resampler_->input_frames_next(); frames - used >= need;
                 need = resampler_->input_frames_next()) {
                resampled_.clear();
                auto done = resampler_->process(staging_.data() + used * 2, need, resampled_);
                if (!done.ok()) {
                    // The buffer goes back to the pool even when resampling fails.
                    recycle(std::move(buffer));
                    return recorder_core::Err(std::move(done).error());
                }
                push_frames(resampled_);
                used += need;
            }
            // Frames short of a whole chunk wait for the next buffer.
            staging_.erase(staging_.begin(), staging_.begin() + static_cast<std::ptrdiff_t>(used * 2));
        } else {
            push_frames(staging_);
            staging_.clear();
        }
        recycle(std::move(buffer));
    }
    const std::size_t frames = buffered_frames();
    // A dated input is held to FIFO_MAX_DATED_FRAMES and an undated one to FIFO_MAX_FRAMES. Older
    // frames beyond the limit go, and `advance_front` keeps the front's date right.
    const std::size_t limit = front_ ? FIFO_MAX_DATED_FRAMES : FIFO_MAX_FRAMES;
    if (frames <= limit) return std::uint64_t{0};
    const std::size_t cut = frames - limit;
    fifo_.drop_front(cut * 2);
    advance_front(cut);
    return static_cast<std::uint64_t>(cut);
}

// Returns every waiting buffer to the pool without reading its samples.
void Input::discard_pending() {
    for (;;) {
        auto received = data_.try_recv();
        if (!received.ok()) return;
        recycle(std::move(*received.value));
    }
}

recorder_core::Result<Input, CaptureError> open_input(device::Host& host, const std::string& id_text, bool loopback,
                                                      recorder_core::AudioInputKind kind) {
    using recorder_core::Err;
    // The channels are created first, because the feed needs its ends before the stream opens.
    InputChannels channels = InputChannels::create();

    const std::optional<std::string> id = device::parse_device_id(host.name(), id_text);
    // An id text of another host is reported as a device not found.
    if (!id) return Err(CaptureError::audio_device_not_found(id_text));
    auto found = host.find_device(*id);
    if (!found.ok()) return Err(CaptureError::audio(std::move(found).error()));
    if (!found->has_value()) return Err(CaptureError::audio_device_not_found(id_text));
    const device::Device& dev = **found;

    // A loopback capture of an output records what it plays, at the output's own configuration;
    // a ".monitor" source is already that capture.
    const device::Direction direction = loopback && !device::is_monitor_id(*id) ? device::Direction::Output
                                                                              : device::Direction::Input;
    auto config = host.default_config(dev, direction);
    if (!config.ok()) return Err(CaptureError::audio(std::move(config).error()));
    // The format is checked before opening, so a stream never delivers one that `convert_samples`
    // cannot read.
    if (!device::is_supported(config->format)) {
        return Err(CaptureError::audio(
            fmt::format("format d'échantillon non géré : {}", device::short_name(config->format))));
    }

    // The callbacks hold the feed and the failure record through shared pointers. The `Input`
    // later gets the same failure record that the error callback sets.
    auto feed = std::make_shared<SampleFeed>(config->format, std::move(channels.pool_rx), std::move(channels.data_tx));
    auto failure = std::make_shared<StreamFailure>();
    auto stream = host.open_input_stream(
        dev, direction, *config, [feed](const void* data, std::size_t bytes, std::optional<Instant> at) { feed->deliver(data, bytes, at); },
        [failure](const std::string& error) {
            recorder_core::log::error(DEVICE_LOG_TARGET, fmt::format("flux audio : {}", error));
            failure->set(error);
        });
    if (!stream.ok()) return Err(CaptureError::audio(std::move(stream).error()));

    // This repeats the choice the `Input` constructor makes, here only for the log.
    const InputMode mode = kind == recorder_core::AudioInputKind::Microphone ? InputMode::Mono : InputMode::Stereo;
    recorder_core::log::info(LOG_TARGET, "flux audio ouvert",
                             {recorder_core::log::Field::raw("channel", std::string(recorder_core::levels::debug_name(kind))),
                              recorder_core::log::Field::raw("mode", std::string(debug_name(mode))),
                              {"device", id_text},
                              {"rate", config->rate},
                              {"ch", config->channels}});

    // The `Input` is built after the stream. If its resampler fails, the stream is destroyed on
    // return, which stops it.
    auto input = Input::create(kind, id_text, config->rate, config->channels, std::move(channels.data_rx),
                               std::move(channels.pool_tx));
    if (!input.ok()) return Err(std::move(input).error());
    input->set_stream(std::move(*stream));
    input->set_failure(std::move(failure));
    return std::move(*input);
}

recorder_core::Result<Input, CaptureError> open_input(const std::string& id_text, bool loopback,
                                                      recorder_core::AudioInputKind kind) {
    // A fresh default host is made for this one input.
    auto host = device::default_host();
    return open_input(*host, id_text, loopback, kind);
}

}  // namespace recorder_capture::audio
