#pragma once
// What one recording's encoder thread is asked to write; built by the engine from the applied
// recording configuration and moved into the thread.

#include <cstdint>
#include <filesystem>

#include "recorder_core/config.hpp"

namespace recorder_encoder {

struct EncoderConfig {
    std::filesystem::path output_path;
    std::uint32_t fps = 30;
    std::uint32_t max_width = 1920;
    std::uint32_t max_height = 1080;
    std::uint32_t video_bitrate_kbps = 4500;
    std::uint32_t audio_bitrate_kbps = 160;
    bool prefer_hevc = true;  // try the HEVC encoders before the H.264 ones
    bool audio = false;       // at least one audio input has a device
    recorder_core::EncoderPreset preset = recorder_core::EncoderPreset::VeryFast;
};

}  // namespace recorder_encoder
