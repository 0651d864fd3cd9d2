/*
 * Gives the engine tests their event text, a recording config chosen from the engine's source
 * list, and an engine brought up to the configured state; ConfiguredEngine chains the other two.
 */
#include "support/engine.hpp"

namespace engine_support {

namespace fs = std::filesystem;

std::string describe(const EngineEvent& e) {
    using recorder_core::Overloaded;
    // Only StateChanged and Error carry part of their payload into the text; every other event is
    // named alone.
    return e.visit(Overloaded{
        [](const EngineEvent::StateChanged& v) {
            return "StateChanged(" + std::string(recorder_engine::state_name(v.state)) + ")";
        },
        [](const EngineEvent::Sources&) { return std::string("Sources"); },
        [](const EngineEvent::Configured&) { return std::string("Configured"); },
        [](const EngineEvent::RecordingStarted&) { return std::string("RecordingStarted"); },
        [](const EngineEvent::EncoderStarted&) { return std::string("EncoderStarted"); },
        [](const EngineEvent::Progress&) { return std::string("Progress"); },
        [](const EngineEvent::RecordingFinished&) { return std::string("RecordingFinished"); },
        [](const EngineEvent::Error& v) { return "Error(" + v.text + ")"; },
        [](const EngineEvent::SoundLive&) { return std::string("SoundLive"); },
    });
}

recorder_core::RecordingConfig config_for(const recorder_core::SourceList& sources, const fs::path& dir) {
    recorder_core::RecordingConfig config;
    config.output_dir = dir;
    config.codec = recorder_core::VideoCodec::H264;
    config.preset = recorder_core::EncoderPreset::UltraFast;
    // The first monitor wins; with none, video_source keeps its default.
    for (const auto& v : sources.video) {
        if (v.source.is_monitor()) {
            config.video_source = v.source;
            break;
        }
    }
    // The loop does not stop, so the last input marked default is taken; with none marked, the
    // device stays unset.
    for (const auto& d : sources.inputs) {
        if (d.is_default) config.microphone.device = d.id;
    }
    for (const auto& d : sources.outputs) {
        if (d.is_default) config.system_audio.device = d.id;
    }
    return config;
}

std::string TestEngine::joined() const {
    std::string s;
    for (const auto& e : seen) s += e + " ";
    return s;
}

// The TestEngine base is built first, so the handle exists before wait runs in the initializer; on
// a timeout wait returns an empty Sources, and the config is built from that.
ConfiguredEngine::ConfiguredEngine(const fs::path& dir) : list(wait<EngineEvent::Sources>()) {
    send(EngineCommand::Configure{config_for(list.sources, dir)});
    configured = wait<EngineEvent::Configured>();
}

}  // namespace engine_support
