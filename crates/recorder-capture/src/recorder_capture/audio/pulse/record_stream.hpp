#pragma once
// A PulseAudio record stream on its own connection: the loop's thread hands every delivered
// buffer to the data callback as it arrives, dated from the server's timing snapshots.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "recorder_capture/audio/device.hpp"
#include "recorder_capture/audio/pulse/connection.hpp"

namespace recorder_capture::audio::pulse {

class RecordStream final : public device::InputStream {
public:
    // Fragment asked of the server: it delivers about this much audio at a time.
    static constexpr pa_usec_t FRAGMENT_USEC = 20'000;
    // The same while resting.
    static constexpr pa_usec_t RESTING_FRAGMENT_USEC = 100'000;
    // Connects a record stream to `source` in the given sample format. Returns once the server
    // has accepted it, without waiting for its first sound: a silent or suspended source may give
    // none for seconds, and what it gives later is placed by its own timing. `idle`: the source
    // captures an output nothing played into when it was opened.
    static recorder_core::Result<std::unique_ptr<RecordStream>, std::string> start(
        const std::string& source, const pa_sample_spec& spec, const pa_channel_map& map,
        device::DataCallback on_data, device::ErrorCallback on_error, bool idle = false);

    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;
    ~RecordStream() override;

    void set_resting(bool resting) override;
    bool suspended() const override;
    bool idle() const override { return idle_; }

private:
    RecordStream() = default;
    // Under the lock; the error text on failure.
    std::optional<std::string> connect(const std::string& source, const pa_sample_spec& spec,
                                       const pa_channel_map& map);
    static void on_read(pa_stream* stream, std::size_t bytes, void* self);
    static void on_state(pa_stream* stream, void* self);
    static void on_timing(pa_stream* stream, void* self);
    static void on_suspended(pa_stream* stream, void* self);
    // The snapshot asked for has come, or could not: what waited for it goes out.
    static void on_timing_done(pa_stream* stream, int success, void* self);
    // Hands over every readable fragment, each dated by `origin_`.
    void read_all(pa_stream* stream);
    // When the first sample at the read index was captured (for a monitor: is played); none
    // while no snapshot taken since the samples flow dates it.
    std::optional<std::chrono::steady_clock::time_point> read_instant(pa_stream* stream) const;

    std::shared_ptr<Connection> connection_;
    StreamPtr stream_;
    device::DataCallback on_data_;
    device::ErrorCallback on_error_;
    bool running_ = false;
    bool idle_ = false;
    bool logged_latency_ = false;
    // When the stream's first byte was captured, from the latest snapshot taken while samples
    // flowed: every fragment is dated by its place in the stream from it.
    std::optional<std::chrono::steady_clock::time_point> origin_;
    // A snapshot was asked for and the fragments wait for it.
    bool timing_asked_ = false;
};

}  // namespace recorder_capture::audio::pulse
