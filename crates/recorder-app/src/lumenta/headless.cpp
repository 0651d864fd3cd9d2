/*
 * Supplies the pieces the headless modes share: a repaint hook that does nothing, the default
 * configuration with its output folder, and the fitting of a configuration to a fresh source list.
 */
#include "lumenta/headless.hpp"

#include <algorithm>

#include "lumenta/settings.hpp"

namespace lumenta::headless {

std::shared_ptr<const std::function<void()>> noop_repaint() {
    return std::make_shared<const std::function<void()>>([] {});
}

recorder_core::RecordingConfig headless_config() {
    recorder_core::RecordingConfig config;
    config.output_dir = settings::default_output_dir();
    return config;
}

namespace {

// Keeps a device already chosen and does nothing on an empty list. Otherwise it takes the first
// device flagged as default, or the list's first device when none is.
void fill_device(recorder_core::AudioInputConfig& input, const std::vector<recorder_core::AudioDevice>& devices) {
    if (input.device || devices.empty()) return;
    auto it = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.is_default; });
    input.device = (it != devices.end() ? *it : devices.front()).id;
}

}  // namespace

void reconcile_sources(recorder_core::RecordingConfig& config, const recorder_core::SourceList& sources) {
    // A missing video source counts as not listed, so it is replaced by the first listed source,
    // or cleared when the list is empty.
    const bool still_listed =
        config.video_source && std::any_of(sources.video.begin(), sources.video.end(),
                                           [&](const auto& info) { return info.source == *config.video_source; });
    if (!still_listed) {
        config.video_source = sources.video.empty() ? std::nullopt
                                                    : std::optional<recorder_core::VideoSource>(sources.video.front().source);
    }
    fill_device(config.microphone, sources.inputs);
    fill_device(config.system_audio, sources.outputs);
}

}  // namespace lumenta::headless
