#pragma once
// Reads back an MP4 written by the encoder with libavformat: its streams and every packet.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace encoder_test {

struct ProbedStream {
    std::string codec;  // FFmpeg's codec name: "h264", "aac"...
    std::string tag;    // the codec tag as four characters
    int width = 0;
    int height = 0;
    int sample_rate = 0;
    int channels = 0;
    std::string sample_format;
    int time_base_num = 0;
    int time_base_den = 1;
    std::vector<std::int64_t> pts;  // of each packet, in the stream's time base, in file order
    std::int64_t packet_duration_sum = 0;
    double duration_seconds = 0;  // the stream's duration as the demuxer reports it

    std::size_t packets() const { return pts.size(); }
};

struct ProbedFile {
    std::vector<ProbedStream> streams;
    double duration_seconds = 0;
    bool moov_before_mdat = false;  // "+faststart" moved the index to the front
    bool fragmented = false;        // fragments (moof boxes) follow the index: a take still written

    const ProbedStream* first_of(const std::string& codec) const;
};

// None when libavformat cannot read the file as a complete MP4.
std::optional<ProbedFile> probe(const std::filesystem::path& path);

// Decodes every frame of the first video stream; none when decoding fails.
std::optional<std::size_t> decoded_video_frames(const std::filesystem::path& path);

}  // namespace encoder_test
