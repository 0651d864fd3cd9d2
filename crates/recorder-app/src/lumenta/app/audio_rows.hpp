#pragma once
// The audio inputs' rows: the settings column's full rows (device picker, mute, gain, meter) and
// the compact panel shown while recording. Mute and gain reach the running audio chain at once;
// a device choice waits for the next configuration.

#include <optional>
#include <string>
#include <vector>

#include "recorder_core/config.hpp"
#include "recorder_core/levels.hpp"
#include "recorder_core/source.hpp"

namespace lumenta::app {

class RecorderApp;

// The gain shown in dB: 20·log10(max(gain, 0.001)).
float gain_to_db(float gain);
// The gain stored for a slider value: 10^(dB/20).
float db_to_gain(float db);

// "Micro" or "Son du jeu".
const char* audio_input_name(recorder_core::AudioInputKind input);
recorder_core::AudioInputConfig& audio_input_config(recorder_core::RecordingConfig& config,
                                                    recorder_core::AudioInputKind input);
const std::vector<recorder_core::AudioDevice>& audio_devices(const recorder_core::SourceList& sources,
                                                             recorder_core::AudioInputKind input);
// The chosen device's name in the list, else "Désactivé".
std::string device_button_text(const std::vector<recorder_core::AudioDevice>& devices,
                               const std::optional<recorder_core::AudioDeviceId>& chosen);

// The settings row of one input; true when the device choice changed.
bool audio_source_row(RecorderApp& app, recorder_core::AudioInputKind input, bool locked);
// A device picked in the popup; none: the input is off.
struct DeviceChoice {
    std::optional<recorder_core::AudioDeviceId> device;
};
// Body of the device picker's popup; what was clicked, when it differs from `current`.
std::optional<DeviceChoice> device_popup(const std::vector<recorder_core::AudioDevice>& devices,
                                         const std::optional<recorder_core::AudioDeviceId>& current);
// The name and the mute chip; a click flips the mute and tells the engine.
void mute_toggle(RecorderApp& app, recorder_core::AudioInputKind input);
// The dB slider and its value; a change stores the gain and tells the engine.
void gain_slider(RecorderApp& app, recorder_core::AudioInputKind input);
void compact_audio_rows(RecorderApp& app, recorder_core::AudioInputKind input);

}  // namespace lumenta::app
