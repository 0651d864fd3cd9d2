#pragma once
// The audio device layer over PulseAudio. Sources are the devices that capture (a sink's
// ".monitor" among them), sinks the devices that play; a sink is captured through its monitor
// source in the sink's own format, rate and channels. Device ids are the server's source and sink
// names.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "recorder_capture/audio/device.hpp"
#include "recorder_capture/audio/pulse/connection.hpp"

namespace recorder_capture::audio::pulse {

inline constexpr std::string_view HOST_NAME = "pulse";

// The capture's name for a server sample format (both endiannesses map to one name).
device::SampleFormat sample_format(pa_sample_format_t format);
// The format to ask the server for: the same samples in this machine's byte order.
std::optional<pa_sample_format_t> stream_format(device::SampleFormat format);

class PulseHost final : public device::Host {
public:
    // Connects at once; when the server cannot be reached every call fails with its text.
    PulseHost();

    std::string_view name() const override { return HOST_NAME; }
    std::optional<std::string> default_input_id() override;
    std::optional<std::string> default_output_id() override;
    recorder_core::Result<std::vector<device::DeviceInfo>, std::string> input_devices() override;
    recorder_core::Result<std::vector<device::DeviceInfo>, std::string> output_devices() override;
    recorder_core::Result<std::optional<device::Device>, std::string> find_device(const std::string& id) override;
    recorder_core::Result<device::StreamConfig, std::string> default_config(const device::Device& device,
                                                                          device::Direction direction) override;
    recorder_core::Result<std::unique_ptr<device::InputStream>, std::string> open_input_stream(
        const device::Device& device, device::Direction direction, const device::StreamConfig& config,
        device::DataCallback on_data, device::ErrorCallback on_error) override;

private:
    struct ServerDefaults {
        std::string source;
        std::string sink;
    };
    recorder_core::Result<ServerDefaults, std::string> server_defaults();

    std::shared_ptr<Connection> connection_;
    std::string connect_error_;
};

}  // namespace recorder_capture::audio::pulse
