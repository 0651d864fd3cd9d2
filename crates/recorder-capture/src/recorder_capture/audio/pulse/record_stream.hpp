#pragma once
// A PulseAudio record stream on its own connection: the loop's thread hands every delivered
// buffer to the data callback as it arrives.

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
    // none for seconds, and what it gives later is placed by its own timing.
    static recorder_core::Result<std::unique_ptr<RecordStream>, std::string> start(
        const std::string& source, const pa_sample_spec& spec, const pa_channel_map& map,
        device::DataCallback on_data, device::ErrorCallback on_error);

    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;
    ~RecordStream() override;

    void set_resting(bool resting) override;
    bool suspended() const override;

private:
    RecordStream() = default;
    // Under the lock; the error text on failure.
    std::optional<std::string> connect(const std::string& source, const pa_sample_spec& spec,
                                       const pa_channel_map& map);
    static void on_read(pa_stream* stream, std::size_t bytes, void* self);
    static void on_state(pa_stream* stream, void* self);
    // When the first sample at the read index was captured; none before the first timing update.
    std::optional<std::chrono::steady_clock::time_point> read_instant(pa_stream* stream);

    std::shared_ptr<Connection> connection_;
    StreamPtr stream_;
    device::DataCallback on_data_;
    device::ErrorCallback on_error_;
    bool running_ = false;
    bool logged_latency_ = false;
};

}  // namespace recorder_capture::audio::pulse
