#include "recorder_capture/audio/pulse/record_stream.hpp"

#include "recorder_core/log.hpp"

namespace recorder_capture::audio::pulse {

namespace {

// Stream bytes as a duration at the stream's rate.
std::chrono::nanoseconds duration_of(std::int64_t bytes, const pa_sample_spec& spec) {
    const auto frame = static_cast<std::int64_t>(pa_frame_size(&spec));
    if (frame == 0 || spec.rate == 0) return std::chrono::nanoseconds(0);
    const std::int64_t frames = bytes / frame;
    const std::int64_t rate = spec.rate;
    return std::chrono::nanoseconds(frames / rate * 1'000'000'000 + frames % rate * 1'000'000'000 / rate);
}

// When the stream's first byte was captured (for a monitor: is played), on the monotonic clock,
// from one timing snapshot of a record stream; `steady_now` and `system_now` are read together
// to carry the snapshot's wall-clock stamp over. None when the snapshot was taken before any
// sample reached the server's queue, or its index is unknown.
std::optional<std::chrono::steady_clock::time_point> stream_origin(const pa_timing_info& info,
                                                                   const pa_sample_spec& spec,
                                                                   std::chrono::steady_clock::time_point steady_now,
                                                                   std::chrono::system_clock::time_point system_now) {
    // Before the first sample reached the server's queue the stream's time stands still, however
    // long the source takes to start: such a snapshot cannot date anything.
    if (info.write_index_corrupt || info.write_index <= 0) return std::nullopt;
    const auto snapshot = std::chrono::system_clock::time_point(std::chrono::seconds(info.timestamp.tv_sec) +
                                                                std::chrono::microseconds(info.timestamp.tv_usec));
    const auto taken = steady_now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(system_now - snapshot);
    // At the snapshot, the sample at the write index had been captured the source's latency and
    // the transport ago; a monitor's plays later by what its sink holds. Signed throughout: for
    // a monitor of a sink that renders ahead, the stream's first samples are still to be played.
    const std::chrono::nanoseconds age = std::chrono::microseconds(static_cast<std::int64_t>(info.source_usec) +
                                                                   static_cast<std::int64_t>(info.transport_usec) -
                                                                   static_cast<std::int64_t>(info.sink_usec));
    return taken - age - duration_of(info.write_index, spec);
}

}  // namespace

recorder_core::Result<std::unique_ptr<RecordStream>, std::string> RecordStream::start(
    const std::string& source, const pa_sample_spec& spec, const pa_channel_map& map,
    device::DataCallback on_data, device::ErrorCallback on_error, bool idle) {
    auto connection = Connection::open();
    if (!connection.ok()) return recorder_core::Err(std::move(connection).error());

    std::unique_ptr<RecordStream> s(new RecordStream());
    s->connection_ = std::move(*connection);
    s->on_data_ = std::move(on_data);
    s->on_error_ = std::move(on_error);
    s->idle_ = idle;
    std::optional<std::string> failure;
    {
        Connection::Lock lock(*s->connection_);
        failure = s->connect(source, spec, map);
    }
    // A failed stream is torn down here, outside the lock: stopping the loop needs it free.
    if (failure) return recorder_core::Err(std::move(*failure));
    s->connection_->set_failure_callback([self = s.get()](const std::string& error) {
        if (self->running_) self->on_error_(error);
    });
    return s;
}

std::optional<std::string> RecordStream::connect(const std::string& source, const pa_sample_spec& spec,
                                                 const pa_channel_map& map) {
    pa_context* context = connection_->context();
    stream_.reset(pa_stream_new(context, "capture", &spec, &map));
    if (!stream_) return connection_->last_error();
    pa_stream_set_state_callback(stream_.get(), &RecordStream::on_state, this);
    pa_stream_set_read_callback(stream_.get(), &RecordStream::on_read, this);
    pa_stream_set_latency_update_callback(stream_.get(), &RecordStream::on_timing, this);
    pa_stream_set_suspended_callback(stream_.get(), &RecordStream::on_suspended, this);

    // Without a fragment size the server would deliver seconds at a time.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &spec));
    // Timing snapshots kept coming by the library, so that every fragment can be dated without a
    // round trip. Not its interpolation: it starts from a snapshot taken before the first sample
    // (a sink rendering ahead is then hundreds of ms off, clamped at zero) and, never going back,
    // works that error off only at the pace of the fragments.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(stream_.get(), source.c_str(), &attr, flags) < 0) {
        return connection_->last_error();
    }
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream_.get());
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) return connection_->last_error();
        pa_threaded_mainloop_wait(connection_->loop());
    }
    running_ = true;
    return std::nullopt;
}

RecordStream::~RecordStream() {
    if (!connection_) return;
    connection_->set_failure_callback(nullptr);
    {
        Connection::Lock lock(*connection_);
        running_ = false;
        if (stream_) {
            pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
            pa_stream_set_latency_update_callback(stream_.get(), nullptr, nullptr);
            pa_stream_set_suspended_callback(stream_.get(), nullptr, nullptr);
            pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
            pa_stream_disconnect(stream_.get());
            stream_.reset();
        }
    }
    connection_.reset();
}

void RecordStream::set_resting(bool resting) {
    Connection::Lock lock(*connection_);
    if (!stream_ || pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return;
    const pa_buffer_attr* current = pa_stream_get_buffer_attr(stream_.get());
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_.get());
    if (current == nullptr || spec == nullptr) return;
    pa_buffer_attr attr = *current;
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(resting ? RESTING_FRAGMENT_USEC : FRAGMENT_USEC, spec));
    // Nothing waits for the answer: a refusal leaves the fragments as they were.
    if (pa_operation* op = pa_stream_set_buffer_attr(stream_.get(), &attr, nullptr, nullptr)) pa_operation_unref(op);
}

bool RecordStream::suspended() const {
    Connection::Lock lock(*connection_);
    return stream_ && pa_stream_get_state(stream_.get()) == PA_STREAM_READY && pa_stream_is_suspended(stream_.get()) > 0;
}

void RecordStream::on_read(pa_stream* stream, std::size_t, void* self) {
    auto* s = static_cast<RecordStream*>(self);
    if (s->timing_asked_) return;
    if (!s->origin_) {
        // The first samples since the stream (re)started: a snapshot taken now dates them, and
        // they wait for it in the library's queue rather than go out undated or misdated.
        if (pa_operation* op = pa_stream_update_timing_info(stream, &RecordStream::on_timing_done, s)) {
            pa_operation_unref(op);
            s->timing_asked_ = true;
            return;
        }
    }
    s->read_all(stream);
}

void RecordStream::read_all(pa_stream* stream) {
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0) {
            on_error_(connection_->last_error());
            return;
        }
        if (bytes == 0) break;
        // No data with a size is a hole in the stream: nothing to hand over.
        if (data) on_data_(data, bytes, read_instant(stream));
        pa_stream_drop(stream);
    }
}

std::optional<std::chrono::steady_clock::time_point> RecordStream::read_instant(pa_stream* stream) const {
    const pa_timing_info* info = pa_stream_get_timing_info(stream);
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
    if (!origin_ || info == nullptr || spec == nullptr || info->read_index_corrupt) return std::nullopt;
    return *origin_ + duration_of(info->read_index, *spec);
}

void RecordStream::on_timing(pa_stream* stream, void* self) {
    auto* s = static_cast<RecordStream*>(self);
    const pa_timing_info* info = pa_stream_get_timing_info(stream);
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
    // A suspended source's time stands still while the clock runs on.
    if (info != nullptr && spec != nullptr && pa_stream_is_suspended(stream) <= 0) {
        auto origin = stream_origin(*info, *spec, std::chrono::steady_clock::now(), std::chrono::system_clock::now());
        if (origin) {
            if (!s->logged_latency_) {
                s->logged_latency_ = true;
                const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream);
                const auto lead = std::chrono::duration_cast<std::chrono::microseconds>(
                    *origin + duration_of(info->read_index, *spec) - std::chrono::steady_clock::now());
                recorder_core::log::debug("recorder_capture::audio::device", "latence du flux audio",
                                          {{"latency_us", -lead.count()}, {"fragsize", attr ? attr->fragsize : 0}});
            }
            s->origin_ = origin;
        }
    }
    // A snapshot that cannot date them (one the library asked for before they came) leaves the
    // waiting fragments to the one asked for them.
    if (s->origin_) on_timing_done(stream, 1, self);
}

void RecordStream::on_timing_done(pa_stream* stream, int, void* self) {
    auto* s = static_cast<RecordStream*>(self);
    if (!s->timing_asked_) return;
    // The fragments that waited for this snapshot go out now, dated if it could date them.
    s->timing_asked_ = false;
    s->read_all(stream);
}

void RecordStream::on_suspended(pa_stream*, void* self) {
    // Suspended or resumed, the time the stream's bytes stood for no longer runs with the clock:
    // its next samples wait for a new snapshot.
    static_cast<RecordStream*>(self)->origin_.reset();
}

void RecordStream::on_state(pa_stream* stream, void* self) {
    auto* s = static_cast<RecordStream*>(self);
    if (s->running_ && pa_stream_get_state(stream) == PA_STREAM_FAILED) {
        s->on_error_(s->connection_->last_error());
    }
    s->connection_->signal();
}

}  // namespace recorder_capture::audio::pulse
