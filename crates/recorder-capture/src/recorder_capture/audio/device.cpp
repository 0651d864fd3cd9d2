/*
 * Turns the audio layer's device lists into the source pickers' entries and handles the id texts
 * that name a device across the program. `list_devices` asks the host for its defaults and both
 * lists and keys every entry by `device_id_text`. It folds each monitor input into the listed
 * output it captures, so that output appears only once. `parse_device_id` undoes the id text when
 * a device is opened. A reported format counts as supported exactly when `sample_size` knows its
 * width.
 */
#include "recorder_capture/audio/device.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "recorder_core/log.hpp"

namespace recorder_capture::audio::device {

namespace {
constexpr std::string_view LOG_TARGET = "recorder_capture::audio::device";
constexpr std::string_view MONITOR_SUFFIX = ".monitor";
}  // namespace

std::string_view short_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U24: return "U24";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
        case SampleFormat::ALaw: return "ALAW";
        case SampleFormat::ULaw: return "ULAW";
        case SampleFormat::Unknown: return "INCONNU";
    }
    // Only a value outside the enumerators gets here.
    return "?";
}

bool is_supported(SampleFormat format) { return sample_size(format) != 0; }

// These widths are the ones `convert_samples` can read. Every other format, 24-bit and 64-bit
// included, falls to 0 and so is refused by `is_supported`.
std::size_t sample_size(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::I32:
        case SampleFormat::F32: return 4;
        default: return 0;
    }
}

std::string device_id_text(std::string_view host, std::string_view id) { return fmt::format("{}:{}", host, id); }

std::optional<std::string> parse_device_id(std::string_view host, std::string_view text) {
    // The text needs the host word, a colon and at least one id character. With host "pulse",
    // "pulse:mic" gives "mic", while "pulse:" and "pulsex:mic" give none.
    if (text.size() <= host.size() + 1 || text.substr(0, host.size()) != host || text[host.size()] != ':') {
        return std::nullopt;
    }
    return std::string(text.substr(host.size() + 1));
}

bool is_monitor_id(std::string_view id) {
    // The suffix alone also counts: ".monitor" is a monitor id.
    return id.size() >= MONITOR_SUFFIX.size() && id.substr(id.size() - MONITOR_SUFFIX.size()) == MONITOR_SUFFIX;
}

std::pair<std::vector<recorder_core::AudioDevice>, std::vector<recorder_core::AudioDevice>> list_devices(Host& host) {
    using recorder_core::AudioDevice;
    using recorder_core::AudioDeviceId;

    // Defaults are compared with the layer's raw ids, not with the id texts.
    const std::optional<std::string> default_input = host.default_input_id();
    const std::optional<std::string> default_output = host.default_output_id();

    std::vector<AudioDevice> inputs;
    std::vector<AudioDevice> outputs;
    const auto entry = [&](const DeviceInfo& d, bool loopback, bool is_default) {
        return AudioDevice{AudioDeviceId{device_id_text(host.name(), d.id)}, d.name, loopback, is_default};
    };

    // Outputs are fetched before the inputs are walked, because a monitor is hidden only when the
    // output it captures is listed.
    auto input_devices = host.input_devices();
    auto output_devices = host.output_devices();
    // A listed output and its monitor are one capture: the picker shows the output, under the name
    // the player knows it by and with its default mark.
    const auto monitor_of_listed_output = [&](const std::string& id) {
        // When the outputs could not be listed this is false, so every monitor still appears among
        // the outputs.
        return output_devices.ok() && std::any_of(output_devices->begin(), output_devices->end(),
                                                  [&](const DeviceInfo& o) { return o.monitor == id; });
    };

    if (input_devices.ok()) {
        for (const DeviceInfo& d : *input_devices) {
            if (d.id.empty()) continue;  // no id to open it by
            if (is_monitor_id(d.id)) {
                // A monitor whose output is not listed stands in for that output as a loopback
                // entry, and it never carries the default mark.
                if (!monitor_of_listed_output(d.id)) outputs.push_back(entry(d, true, false));
            } else {
                inputs.push_back(entry(d, false, default_input && *default_input == d.id));
            }
        }
    } else {
        // A failed enumeration is logged rather than returned, so the other list is still filled.
        recorder_core::log::warn(LOG_TARGET, fmt::format("énumération des entrées audio : {}", input_devices.error()));
    }

    if (output_devices.ok()) {
        for (const DeviceInfo& d : *output_devices) {
            if (d.id.empty()) continue;
            outputs.push_back(entry(d, true, default_output && *default_output == d.id));
        }
    } else {
        recorder_core::log::warn(LOG_TARGET, fmt::format("énumération des sorties audio : {}", output_devices.error()));
    }
    return {std::move(inputs), std::move(outputs)};
}

std::pair<std::vector<recorder_core::AudioDevice>, std::vector<recorder_core::AudioDevice>> list_devices() {
    // A fresh host is made for each call.
    auto host = default_host();
    return list_devices(*host);
}

}  // namespace recorder_capture::audio::device
