#pragma once
// The audio device layer as the capture asks for it: listing the machine's devices, finding one
// by its id text, its default stream configuration and an input stream on it. `Host` is the
// interface; the PulseAudio host (audio/pulse/pulse_host.hpp) is the one the program uses, and
// tests may put a fake in its place.

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recorder_core/result.hpp"
#include "recorder_core/source.hpp"

namespace recorder_capture::audio::device {

// Sample formats a device may report. Only I8, I16, I32, U8, U16 and F32 can be captured.
enum class SampleFormat : std::uint8_t {
    I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, ALaw, ULaw, Unknown
};

// "I24", "F32", … as shown in the unsupported-format error.
std::string_view short_name(SampleFormat format);
bool is_supported(SampleFormat format);
// Bytes per sample of a supported format.
std::size_t sample_size(SampleFormat format);

struct StreamConfig {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

// One listed device: the layer's own stable id text and its display name.
struct DeviceInfo {
    std::string id;
    std::string name;
    // Outputs: the id of the input that captures what this output plays (PulseAudio's monitor).
    std::string monitor{};
};

// A device found by its id, with the directions it serves.
struct Device {
    std::string id;
    bool input = false;
    bool output = false;
};

enum class Direction : std::uint8_t { Input, Output };

// A running capture stream. Destroying it stops the stream; no callback runs after that.
class InputStream {
public:
    virtual ~InputStream() = default;
    // While resting nobody needs the samples soon (the meters of a window in the background):
    // the layer may deliver them in larger fragments, so that it wakes less often.
    virtual void set_resting(bool /*resting*/) {}
    // Whether the device is suspended (an idle output the server stopped): it delivers nothing
    // until something plays, and there is nothing to wait for.
    virtual bool suspended() const { return false; }
    // Whether it captures an output that nothing played into when it was opened: a sink that
    // renders ahead gives a new capture nothing for up to seconds, and there was nothing to hear.
    virtual bool idle() const { return false; }
};

// Called on the layer's own thread with one delivered buffer of interleaved samples in the
// stream's format and, when the layer can tell, the instant of its first sample on the monotonic
// clock (for a loopback capture: when the output plays it). Must not block.
using DataCallback =
    std::function<void(const void* data, std::size_t bytes, std::optional<std::chrono::steady_clock::time_point> at)>;
// Called on the layer's own thread when the running stream reports an error.
using ErrorCallback = std::function<void(const std::string& error)>;

class Host {
public:
    virtual ~Host() = default;

    // The host word of the id texts ("pulse").
    virtual std::string_view name() const = 0;

    virtual std::optional<std::string> default_input_id() = 0;
    virtual std::optional<std::string> default_output_id() = 0;
    // Devices that capture (monitors of outputs included), then devices that play, each in the
    // layer's order. An error carries the layer's text.
    virtual recorder_core::Result<std::vector<DeviceInfo>, std::string> input_devices() = 0;
    virtual recorder_core::Result<std::vector<DeviceInfo>, std::string> output_devices() = 0;

    // None when no device has this id; an error when the layer cannot answer.
    virtual recorder_core::Result<std::optional<Device>, std::string> find_device(const std::string& id) = 0;
    // The device's own configuration for capturing (Input) or for playing (Output).
    virtual recorder_core::Result<StreamConfig, std::string> default_config(const Device& device,
                                                                          Direction direction) = 0;
    // Builds and starts a capture stream in `config`. With Output, what the device plays is
    // captured (loopback).
    virtual recorder_core::Result<std::unique_ptr<InputStream>, std::string> open_input_stream(
        const Device& device, Direction direction, const StreamConfig& config, DataCallback on_data,
        ErrorCallback on_error) = 0;
};

// The program's audio layer: PulseAudio.
std::unique_ptr<Host> default_host();

// "{host}:{device id}".
std::string device_id_text(std::string_view host, std::string_view id);
// The device id inside an id text of this host; none when the text is not of this host.
std::optional<std::string> parse_device_id(std::string_view host, std::string_view text);

// A name ending in ".monitor" captures what an output plays.
bool is_monitor_id(std::string_view id);

// (inputs, outputs) for the source pickers. Never fails: enumeration failures are logged and
// leave the lists shorter.
std::pair<std::vector<recorder_core::AudioDevice>, std::vector<recorder_core::AudioDevice>> list_devices(Host& host);
std::pair<std::vector<recorder_core::AudioDevice>, std::vector<recorder_core::AudioDevice>> list_devices();

}  // namespace recorder_capture::audio::device
