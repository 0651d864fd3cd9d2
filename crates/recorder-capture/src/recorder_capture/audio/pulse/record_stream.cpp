#include "recorder_capture/audio/pulse/record_stream.hpp"

#include "recorder_core/log.hpp"

namespace recorder_capture::audio::pulse {

recorder_core::Result<std::unique_ptr<RecordStream>, std::string> RecordStream::start(
    const std::string& source, const pa_sample_spec& spec, const pa_channel_map& map,
    device::DataCallback on_data, device::ErrorCallback on_error) {
    auto connection = Connection::open();
    if (!connection.ok()) return recorder_core::Err(std::move(connection).error());

    std::unique_ptr<RecordStream> s(new RecordStream());
    s->connection_ = std::move(*connection);
    s->on_data_ = std::move(on_data);
    s->on_error_ = std::move(on_error);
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

    // Without a fragment size the server would deliver seconds at a time.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &spec));
    // Timing kept current by the library, so that every fragment can be dated without a round trip.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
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
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0) {
            s->on_error_(s->connection_->last_error());
            return;
        }
        if (bytes == 0) break;
        // No data with a size is a hole in the stream: nothing to hand over.
        if (data) s->on_data_(data, bytes, s->read_instant(stream));
        pa_stream_drop(stream);
    }
}

std::optional<std::chrono::steady_clock::time_point> RecordStream::read_instant(pa_stream* stream) {
    // The age of the sample at the read index; a monitor's is negative: the output plays it later.
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &usec, &negative) < 0) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::microseconds latency(usec);
    if (!logged_latency_) {
        logged_latency_ = true;
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream);
        recorder_core::log::debug("recorder_capture::audio::device", "latence du flux audio",
                                  {{"latency_us", negative ? -static_cast<std::int64_t>(usec) : static_cast<std::int64_t>(usec)},
                                   {"fragsize", attr ? attr->fragsize : 0}});
    }
    return negative ? now + latency : now - latency;
}

void RecordStream::on_state(pa_stream* stream, void* self) {
    auto* s = static_cast<RecordStream*>(self);
    if (s->running_ && pa_stream_get_state(stream) == PA_STREAM_FAILED) {
        s->on_error_(s->connection_->last_error());
    }
    s->connection_->signal();
}

}  // namespace recorder_capture::audio::pulse
