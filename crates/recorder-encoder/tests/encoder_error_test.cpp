/*
 * Checks three behaviours in tables: how each encoder error kind is shown (French texts, FFmpeg
 * codes given through FFmpeg's own messages, a stage error prefixed by encoder name and step), how
 * EncoderStats prints in debug form, and how output_size fits a source into a maximum. Stage
 * errors are also compared by content. Each table runs in one loop that checks one case at a time.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include "recorder_encoder/encoder_event.hpp"
#include "recorder_encoder/error.hpp"
#include "recorder_encoder/encoding.hpp"

namespace {

using recorder_encoder::EncoderError;

TEST(EncoderError, DisplayTexts) {
    const struct {
        EncoderError error;
        const char* text;
    } cases[] = {
        {EncoderError::Ffmpeg{AVERROR(ENOENT)}, "FFmpeg : No such file or directory"},
        {EncoderError::Ffmpeg{AVERROR_INVALIDDATA}, "FFmpeg : Invalid data found when processing input"},
        {EncoderError::NoVideoEncoder{"libx264 (FFmpeg : Invalid argument)"},
         "aucun encodeur vidéo disponible dans ce build (essayés : libx264 (FFmpeg : Invalid argument))"},
        {EncoderError::AacNotFound{}, "encodeur AAC introuvable"},
        {EncoderError::NoFirstFrame{}, "aucune frame vidéo reçue avant le délai de démarrage"},
        {EncoderError::InvalidSize{0, 7}, "dimensions invalides : 0x7"},
        {EncoderError::stage("libx264", "finalisation", EncoderError::Ffmpeg{AVERROR(ENOSPC)}),
         "libx264, finalisation : FFmpeg : No space left on device"},
        {EncoderError::Thread{"Resource temporarily unavailable"}, "thread encodeur : Resource temporarily unavailable"},
    };
    // The text must match exactly, including the space before each colon.
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(EncoderError, StagesCompareByContent) {
    const auto a = EncoderError::stage("libx264", "encodage audio", EncoderError::InvalidSize{2, 2});
    EXPECT_EQ(a, EncoderError::stage("libx264", "encodage audio", EncoderError::InvalidSize{2, 2}));
    // Only the inner error differs, 2x4 against 2x2, and that alone makes the stages unequal.
    EXPECT_NE(a, EncoderError::stage("libx264", "encodage audio", EncoderError::InvalidSize{2, 4}));
    // Only the step name differs here.
    EXPECT_NE(a, EncoderError::stage("libx264", "encodage vidéo", EncoderError::InvalidSize{2, 2}));
}

TEST(EncoderStats, DebugForm) {
    // Fields in order: encoder name, width, height, video frames, reused frames, audio samples,
    // bytes written.
    const recorder_encoder::EncoderStats stats{"libx264", 1920, 1080, 300, 12, 480256, 1234567};
    EXPECT_EQ(stats.debug(),
              "EncoderStats { video_encoder: \"libx264\", width: 1920, height: 1080, video_frames: 300, "
              "video_frames_reused: 12, audio_samples: 480256, bytes_written: 1234567 }");
}

// Traces: 2560x1440 scales by 0.75 to 1920x1080; 801x601 already fits and each side drops to even,
// 800x600; 1x1 rises to the smallest even size, 2x2; a zero side gives 0x0.
TEST(OutputSize, FitsNeverEnlargesAndKeepsSidesEven) {
    using recorder_encoder::encoding::output_size;
    using recorder_encoder::encoding::OutputSize;
    const struct {
        std::uint32_t w, h, max_w, max_h;
        OutputSize out;
    } cases[] = {
        {2560, 1440, 1920, 1080, {1920, 1080}},
        {1366, 768, 1920, 1080, {1366, 768}},
        {801, 601, 1920, 1080, {800, 600}},
        {1, 1, 1920, 1080, {2, 2}},
        {0, 1080, 1920, 1080, {0, 0}},
        {1920, 0, 1920, 1080, {0, 0}},
        {3840, 1600, 1920, 1080, {1920, 800}},  // width decides
        {1000, 2000, 1920, 1080, {540, 1080}},  // height decides
        {1283, 1000, 641, 1000, {640, 500}},    // 640.99.. rounds to 641, then even
        {999, 333, 333, 1080, {332, 110}},      // 111 made even
        {5, 3, 1, 1, {2, 2}},                   // tiny maximum
    };
    // The message names the source and the maximum of the failing case.
    for (const auto& c : cases) {
        EXPECT_EQ(output_size(c.w, c.h, c.max_w, c.max_h), c.out) << c.w << "x" << c.h << " in " << c.max_w << "x" << c.max_h;
    }
}

}  // namespace
