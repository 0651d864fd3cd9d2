// Whole recordings through the real encoder thread into temporary MP4 files, read back with
// libavformat.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

#include "recorder_core/channel.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/testing/log_lines.hpp"
#include "recorder_core/testing/threads.hpp"
#include "recorder_encoder/encoder_handle.hpp"
#include "recorder_encoder/faststart.hpp"
#include "recorder_encoder/encoding.hpp"
#include "support/media_probe.hpp"
#include "support/synthetic.hpp"

namespace {

using namespace std::chrono_literals;
using encoder_test::Input;
using encoder_test::make_block;
using encoder_test::make_frame;
using encoder_test::probe;
using encoder_test::record;
using encoder_test::small_config;
using encoder_test::TempDir;
using recorder_core::PixelFormat;
using recorder_encoder::EncoderError;
using recorder_encoder::EncoderEvent;

// Makes `count` frames of one size and format, indices 0 to count − 1, each in its own buffer.
std::vector<Input> frames(std::uint32_t width, std::uint32_t height, PixelFormat format, std::uint64_t count) {
    std::vector<Input> inputs;
    for (std::uint64_t i = 0; i < count; ++i) inputs.push_back(Input::video(make_frame(width, height, format, i)));
    return inputs;
}

TEST(EncoderThread, WritesVideoOfEachFormatAndSize) {
    const struct {
        std::uint32_t width, height;
        PixelFormat format;
        std::uint32_t out_width, out_height;
    } cases[] = {
        {64, 48, PixelFormat::Rgba, 64, 48},
        {64, 48, PixelFormat::Bgra, 64, 48},
        {161, 91, PixelFormat::Bgra, 160, 90},  // odd sides rounded down to even
        {2, 2, PixelFormat::Rgba, 2, 2},
        {1, 1, PixelFormat::Rgba, 2, 2},  // a 1x1 window is scaled up to the smallest even size
        {400, 200, PixelFormat::Rgba, 320, 160},  // fitted into a 320x240 maximum
        {64, 48, PixelFormat::I420, 64, 48},      // the capture's 4:2:0, handed over as it is
        {400, 200, PixelFormat::I420, 320, 160},  // and scaled
    };
    // Each case records into its own temporary directory with a 320x240 maximum; 15 frames at 30
    // fps should last 0.5 s.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " format " << static_cast<int>(c.format));
        TempDir dir;
        auto config = small_config(dir.file("out.mp4"), false);
        config.max_width = 320;
        config.max_height = 240;
        const auto recording = record(config, frames(c.width, c.height, c.format, 15));

        const auto& result = recording.result();
        ASSERT_TRUE(result.ok()) << result.error().display();
        // Every case expects the H.264 software encoder to be the one that opened, in the result
        // and in the Started event alike.
        EXPECT_EQ(result->video_encoder, "libx264");
        EXPECT_EQ(result->width, c.out_width);
        EXPECT_EQ(result->height, c.out_height);
        EXPECT_EQ(result->video_frames, 15u);
        // Each frame has its own buffer, so none is reused.
        EXPECT_EQ(result->video_frames_reused, 0u);
        EXPECT_EQ(result->audio_samples, 0u);
        // The byte count matches the finished file, after its index has been moved to the front.
        EXPECT_EQ(result->bytes_written, std::filesystem::file_size(config.output_path));
        ASSERT_NE(recording.started(), nullptr);
        EXPECT_EQ(recording.started()->encoder, "libx264");
        EXPECT_EQ(recording.started()->width, c.out_width);
        EXPECT_EQ(recording.started()->height, c.out_height);

        const auto file = probe(config.output_path);
        ASSERT_TRUE(file);
        ASSERT_EQ(file->streams.size(), 1u);
        const auto& video = file->streams[0];
        EXPECT_EQ(video.codec, "h264");
        EXPECT_EQ(video.width, static_cast<int>(c.out_width));
        EXPECT_EQ(video.height, static_cast<int>(c.out_height));
        EXPECT_EQ(video.packets(), 15u);
        EXPECT_NEAR(video.duration_seconds, 0.5, 1e-3);
        // The finished file has its index ahead of the media data and is no longer fragmented, and
        // the rewrite's temporary file is gone.
        EXPECT_TRUE(file->moov_before_mdat);
        EXPECT_FALSE(file->fragmented);
        EXPECT_EQ(encoder_test::decoded_video_frames(config.output_path), 15u);
        EXPECT_FALSE(std::filesystem::exists(recorder_encoder::faststart::temporary_path(config.output_path)));
    }
}

// After the first frame the sizes, formats and strides change; the output stays 64x48 and all
// seven frames are still encoded.
TEST(EncoderThread, KeepsTheFirstFrameSizeWhenTheSourceChangesSizeOrFormat) {
    TempDir dir;
    auto config = small_config(dir.file("out.mp4"), false);
    std::vector<Input> inputs;
    inputs.push_back(Input::video(make_frame(64, 48, PixelFormat::Rgba, 0)));
    inputs.push_back(Input::video(make_frame(100, 30, PixelFormat::Rgba, 1)));
    inputs.push_back(Input::video(make_frame(100, 30, PixelFormat::Bgra, 2)));
    // Rows of 288 bytes: 256 bytes of pixels plus 32 bytes of padding.
    inputs.push_back(Input::video(make_frame(64, 48, PixelFormat::Bgra, 3, 4 * 64 + 32)));  // padded rows
    // A luma stride of 80 for a picture 64 pixels wide.
    inputs.push_back(Input::video(make_frame(64, 48, PixelFormat::I420, 4, 80)));
    inputs.push_back(Input::video(make_frame(100, 30, PixelFormat::I420, 5)));
    inputs.push_back(Input::video(make_frame(64, 48, PixelFormat::Bgra, 6)));
    const auto recording = record(config, std::move(inputs));

    const auto& result = recording.result();
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->video_frames, 7u);
    const auto file = probe(config.output_path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->streams[0].width, 64);
    EXPECT_EQ(file->streams[0].height, 48);
    EXPECT_EQ(file->streams[0].packets(), 7u);
    EXPECT_EQ(encoder_test::decoded_video_frames(config.output_path), 7u);
}

TEST(EncoderThread, WritesVideoAndAudioWithTheRightSampleCount) {
    TempDir dir;
    auto config = small_config(dir.file("av.mp4"), true);
    std::vector<Input> inputs;
    // One second: 30 frames and 100 blocks of 10 ms, interleaved as the capture threads would send them.
    std::uint64_t position = 0;
    for (std::uint64_t i = 0; i < 30; ++i) {
        inputs.push_back(Input::video(make_frame(96, 64, PixelFormat::Bgra, i)));
        // At 48 kHz a frame of 1/30 s spans 1600 sample frames; 480-sample blocks are sent until
        // `position` passes the end of frame i. After frame 0 that takes four blocks (1920), and
        // after 30 frames exactly 100 blocks reach 48 000.
        while (position < (i + 1) * 1600) {
            inputs.push_back(Input::audio(make_block(position, 480)));
            position += 480;
        }
    }
    const auto recording = record(config, std::move(inputs));

    const auto& result = recording.result();
    ASSERT_TRUE(result.ok()) << result.error().display();
    // 48 000 sample frames make 46 whole AAC frames; the last 896 stay pending and are dropped.
    EXPECT_EQ(result->audio_samples, 46u * 1024);
    EXPECT_EQ(result->video_frames, 30u);

    const auto file = probe(config.output_path);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->streams.size(), 2u);
    const auto* video = file->first_of("h264");
    const auto* audio = file->first_of("aac");
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(video->packets(), 30u);
    EXPECT_NEAR(video->duration_seconds, 1.0, 1e-3);
    EXPECT_EQ(audio->sample_rate, 48000);
    EXPECT_EQ(audio->channels, 2);
    EXPECT_EQ(audio->sample_format, "fltp");
    EXPECT_EQ(audio->time_base_den, 48000);
    // 47 104 / 48 000 ≈ 0.981 s.
    EXPECT_NEAR(audio->duration_seconds, 46 * 1024 / 48000.0, 1e-3);
}

TEST(EncoderThread, DropsAudioShorterThanOneAacFrameAtTheEnd) {
    TempDir dir;
    auto config = small_config(dir.file("short.mp4"), true);
    auto inputs = frames(32, 32, PixelFormat::Rgba, 3);
    // 1000 + 500 = 1500 samples make one 1024-sample frame; the other 476 never fill a second one.
    inputs.push_back(Input::audio(make_block(0, 1000)));
    inputs.push_back(Input::audio(make_block(1000, 500)));
    const auto recording = record(config, std::move(inputs));

    const auto& result = recording.result();
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->audio_samples, 1024u);
    const auto file = probe(config.output_path);
    ASSERT_TRUE(file);
    ASSERT_NE(file->first_of("aac"), nullptr);
    EXPECT_NEAR(file->first_of("aac")->duration_seconds, 1024 / 48000.0, 1e-3);
}

TEST(EncoderThread, AGapInTheAudioStaysAGapInTheFile) {
    TempDir dir;
    auto config = small_config(dir.file("gap.mp4"), true);
    auto inputs = frames(32, 32, PixelFormat::Rgba, 3);
    // 2048 is exactly two AAC frames; the second block starts 48 000 samples later, one second at
    // 48 kHz.
    inputs.push_back(Input::audio(make_block(0, 2048)));          // two whole frames, nothing pending
    inputs.push_back(Input::audio(make_block(48000, 2048)));      // one second later
    const auto recording = record(config, std::move(inputs));

    const auto& result = recording.result();
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->audio_samples, 4096u);
    const auto file = probe(config.output_path);
    ASSERT_TRUE(file);
    const auto* audio = file->first_of("aac");
    ASSERT_NE(audio, nullptr);
    ASSERT_GE(audio->packets(), 4u);
    // Packets hold 1024 samples each; somewhere the timing jumps by the gap.
    bool jumped = false;
    for (std::size_t i = 1; i < audio->pts.size(); ++i) {
        const auto step = audio->pts[i] - audio->pts[i - 1];
        // The jump from the last packet before the gap to the first after it is at least 48 000 −
        // 2048 = 45 952 in the stream's ticks; steps inside a run are 1024.
        if (step >= 48000 - 2048) jumped = true;
        // No two packets are closer than one AAC frame.
        EXPECT_GE(step, 1024) << i;
    }
    EXPECT_TRUE(jumped);
}

TEST(EncoderThread, WithoutAudioOnlyVideoIsWrittenAndAudioBlocksAreNotAsked) {
    TempDir dir;
    auto config = small_config(dir.file("video-only.mp4"), false);
    auto [event_tx, event_rx] = recorder_core::channel::unbounded<EncoderEvent>();
    auto handle = recorder_encoder::EncoderHandle::spawn(config, std::move(event_tx));
    ASSERT_TRUE(handle.ok());
    // The config turns sound off, so the handle offers no audio input.
    EXPECT_FALSE(handle->audio.has_value());
    handle->frames.send(make_frame(32, 32, PixelFormat::Rgba, 0));
    // Assigning an empty sender closes the frame input.
    handle->frames = {};  // closing the frame input alone ends the recording
    handle->join();
    auto finished = event_rx.recv_timeout(1s);
    // Events before Finished (start, progress) are skipped; each wait lasts at most one second.
    while (finished.ok() && !finished->is<EncoderEvent::Finished>()) {
        finished = event_rx.recv_timeout(1s);
    }
    ASSERT_TRUE(finished.ok());
    const auto& result = finished->get_if<EncoderEvent::Finished>()->result;
    ASSERT_TRUE(result.ok()) << result.error().display();
    const auto file = probe(config.output_path);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->streams.size(), 1u);
    EXPECT_EQ(file->streams[0].codec, "h264");
}

// A handle dropped while its thread runs closes the inputs it holds and waits for it: the take is
// finished when the drop returns, and no thread is left.
TEST(EncoderThread, DroppingTheHandleFinishesTheTakeAndLeavesNoThread) {
    TempDir dir;
    auto config = small_config(dir.file("dropped.mp4"), true);
    auto [event_tx, event_rx] = recorder_core::channel::unbounded<EncoderEvent>();
    // The thread count taken before the spawn, to compare with after the handle is gone.
    const std::size_t threads = recorder_core::testing::thread_count();
    {
        // The handle lives only in this block; leaving it destroys the handle while its thread is
        // still running.
        auto handle = recorder_encoder::EncoderHandle::spawn(config, std::move(event_tx));
        ASSERT_TRUE(handle.ok());
        handle->frames.send(make_frame(32, 32, PixelFormat::Rgba, 0));
    }
    bool finished = false;
    // try_recv does not wait, so Finished must already be queued by the time the destruction
    // returned.
    for (auto event = event_rx.try_recv(); event.ok(); event = event_rx.try_recv()) {
        finished = finished || event->is<EncoderEvent::Finished>();
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(recorder_core::testing::thread_count_settled(threads), threads);
}

TEST(EncoderThread, DropsFramesWhoseIndexDoesNotAdvanceAndReusesSharedBuffers) {
    TempDir dir;
    auto config = small_config(dir.file("index.mp4"), false);
    const auto first = make_frame(48, 32, PixelFormat::Bgra, 0);
    auto repeat = [&](std::uint64_t index) {
        // The copy shares the same shared buffer, so the encoder sees the same address again.
        auto f = first;  // shares the pixel buffer, as a repeated capture tick does
        f.index = index;
        return f;
    };
    auto equal_copy = make_frame(48, 32, PixelFormat::Bgra, 0);  // same pixels, another buffer
    equal_copy.index = 6;
    // Trace: 0 converts; 1 shares the last buffer (reused); the second 1 and then 0 do not advance
    // and are dropped; 3 shares the buffer of 1 (reused); 4 is a new buffer; 5 shares the first
    // buffer but follows 4, so it is converted again; 6 has equal pixels in a new buffer and is
    // converted.
    std::vector<Input> inputs{
        Input::video(first),     Input::video(repeat(1)), Input::video(repeat(1)),
        Input::video(repeat(0)), Input::video(repeat(3)), Input::video(make_frame(48, 32, PixelFormat::Bgra, 4)),
        Input::video(repeat(5)), Input::video(equal_copy),
    };
    const auto recording = record(config, std::move(inputs));

    const auto& result = recording.result();
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->video_frames, 6u);         // 0 1 3 4 5 6
    EXPECT_EQ(result->video_frames_reused, 2u);  // 1 and 3; 5 follows another buffer, 6 is a new buffer
    const auto file = probe(config.output_path);
    ASSERT_TRUE(file);
    auto pts = file->streams[0].pts;
    // Packets come in decode order, which B-frames can make differ from presentation order, so the
    // times are sorted first.
    std::sort(pts.begin(), pts.end());
    ASSERT_EQ(pts.size(), 6u);
    const auto& s = file->streams[0];
    // Stream ticks per frame at 30 fps; a 1/15360 time base, for instance, gives 512.
    const std::int64_t tick = s.time_base_den / (30 * s.time_base_num);
    const std::vector<std::int64_t> expected{0, 1, 3, 4, 5, 6};
    // Offsets from the first time keep the missing index 2 as a gap of two ticks between 1 and 3.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(pts[i] - pts[0], expected[i] * tick) << i;
}

namespace {

// The video packets of a file, one after the other.
std::vector<std::uint8_t> video_packets(const std::filesystem::path& path) {
    // Concatenates the bytes of every video packet in file order; an empty result means the file
    // did not open or held no video.
    std::vector<std::uint8_t> bytes;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return bytes;
    AVPacket* packet = av_packet_alloc();
    while (packet && av_read_frame(input, packet) >= 0) {
        // Sound packets are skipped so that only the encoded pictures are compared.
        if (input->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            bytes.insert(bytes.end(), packet->data, packet->data + packet->size);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&input);
    return bytes;
}

}  // namespace

// A picture the capture converted (4:2:0 of the take's size) is handed to the encoder as it is:
// it encodes to the very packets its BGRA original gives, its buffer is lent only while the
// encoder reads it (the pool gets it back), and a repeated tick of it is known as one.
TEST(EncoderThread, AFourTwoZeroPictureGoesInAsItIsAndItsBufferComesBack) {
    TempDir dir;
    std::vector<recorder_core::VideoFrame> packed, planar;
    for (std::uint64_t i = 0; i < 6; ++i) {
        packed.push_back(make_frame(64, 48, PixelFormat::Bgra, i));
        planar.push_back(make_frame(64, 48, PixelFormat::I420, i));
        // Only the I420 frames get picture numbers 1 to 6, so the encoder identifies their buffers
        // by address and number instead of keeping them.
        planar.back().picture = i + 1;
    }
    // Tick 6 repeats the last picture, sharing its buffer.
    packed.push_back(packed.back());
    packed.back().index = 6;
    planar.push_back(planar.back());
    planar.back().index = 6;
    auto inputs_of = [](const std::vector<recorder_core::VideoFrame>& frames) {
        std::vector<Input> inputs;
        for (const auto& f : frames) inputs.push_back(Input::video(f));
        return inputs;
    };
    auto packed_config = small_config(dir.file("packed.mp4"), false);
    auto planar_config = small_config(dir.file("planar.mp4"), false);
    const auto from_packed = record(packed_config, inputs_of(packed));
    const auto from_planar = record(planar_config, inputs_of(planar));

    ASSERT_TRUE(from_packed.result().ok()) << from_packed.result().error().display();
    ASSERT_TRUE(from_planar.result().ok()) << from_planar.result().error().display();
    EXPECT_EQ(from_planar.result()->video_frames, 7u);
    // Only tick 6 counts as reused.
    EXPECT_EQ(from_planar.result()->video_frames_reused, 1u);
    const auto expected = video_packets(packed_config.output_path);
    ASSERT_FALSE(expected.empty());
    // The two files must have byte-identical video packets: the 4:2:0 picture given as is encodes
    // exactly like the BGRA picture the encoder converts itself.
    EXPECT_TRUE(video_packets(planar_config.output_path) == expected);
    // Ours only (the last two frames share one buffer): nothing kept after the take.
    for (const auto& f : planar) EXPECT_EQ(f.data.use_count(), f.index >= 5 ? 2 : 1) << "frame " << f.index;
}

TEST(EncoderThread, NoFirstFrameWhenTheInputsCloseFirst) {
    TempDir dir;
    auto config = small_config(dir.file("never.mp4"), true);
    const auto started = std::chrono::steady_clock::now();
    // No inputs at all: both inputs are closed before any frame.
    const auto recording = record(config, {});
    // At once, not after the wait for a first frame.
    EXPECT_LT(std::chrono::steady_clock::now() - started, recorder_encoder::encoding::FIRST_FRAME_WAIT);
    // The single event is Finished; no Started event comes first.
    ASSERT_EQ(recording.events.size(), 1u);
    ASSERT_FALSE(recording.result().ok());
    EXPECT_EQ(recording.result().error(), EncoderError(EncoderError::NoFirstFrame{}));
    // Nothing is created on disk when no frame ever arrived.
    EXPECT_FALSE(std::filesystem::exists(config.output_path));
}

TEST(EncoderThread, NoFirstFrameAfterFiveSecondsWithoutOne) {
    TempDir dir;
    auto config = small_config(dir.file("late.mp4"), true);
    auto [event_tx, event_rx] = recorder_core::channel::unbounded<EncoderEvent>();
    const auto started = std::chrono::steady_clock::now();
    auto handle = recorder_encoder::EncoderHandle::spawn(config, std::move(event_tx));
    ASSERT_TRUE(handle.ok());
    // The inputs stay open: only the time limit can end the wait.
    auto finished = event_rx.recv_timeout(10s);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(finished.ok());
    ASSERT_TRUE(finished->is<EncoderEvent::Finished>());
    const auto& result = finished->get_if<EncoderEvent::Finished>()->result;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), EncoderError(EncoderError::NoFirstFrame{}));
    EXPECT_GE(waited, 5s);
    EXPECT_LT(waited, 30s);  // generous: a loaded machine wakes the thread late
    EXPECT_FALSE(std::filesystem::exists(config.output_path));
    // A frame sent now finds the input closed.
    EXPECT_EQ(handle->frames.try_send(make_frame(2, 2, PixelFormat::Rgba, 0)),
              recorder_core::channel::SendStatus::Disconnected);
    handle->join();
}

TEST(EncoderThread, InvalidSizeLeavesAnEmptyFile) {
    TempDir dir;
    auto config = small_config(dir.file("zero.mp4"), false);
    auto frame = make_frame(0, 16, PixelFormat::Rgba, 0);
    const auto recording = record(config, {Input::video(frame)});
    ASSERT_FALSE(recording.result().ok());
    // A width of zero gives 0x0 as the output size, and the error carries that size, not the 0x16
    // of the frame.
    EXPECT_EQ(recording.result().error(), EncoderError(EncoderError::InvalidSize{0, 0}));
    EXPECT_EQ(recording.result().error().display(), "dimensions invalides : 0x0");
    // No Started event is sent, and the output file exists but holds no bytes.
    EXPECT_EQ(recording.started(), nullptr);
    ASSERT_TRUE(std::filesystem::exists(config.output_path));
    EXPECT_EQ(std::filesystem::file_size(config.output_path), 0u);
}

// The file is left as the failure found it: without its final index, but the fragments written
// before (one per second of video) still play.
TEST(EncoderThread, AFailureAfterTheHeaderEndsWithTheStageAndKeepsTheFragmentsWritten) {
    const struct {
        bool fail_first;
        std::string_view stage;
    } cases[] = {{true, "première image"}, {false, "encodage vidéo"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        const recorder_core::testing::LogLines logged;
        TempDir dir;
        auto config = small_config(dir.file("broken.mp4"), true);
        std::vector<Input> inputs;
        if (!c.fail_first) {
            for (std::uint64_t i = 0; i < 75; ++i) {
                inputs.push_back(Input::video(make_frame(64, 64, PixelFormat::Rgba, i)));
                inputs.push_back(Input::audio(make_block(i * 1600, 1600)));
            }
        }
        auto bad = make_frame(64, 64, PixelFormat::Rgba, 100);
        // 252 bytes per row, four short of the 256 that 64 RGBA pixels need, so the frame is
        // rejected as InvalidSize 64x64 inside the stage error.
        bad.stride = 4 * 64 - 4;  // rows shorter than the picture
        inputs.push_back(Input::video(bad));
        // The frames after the bad one do not change the result.
        for (std::uint64_t i = 101; i < 104; ++i) inputs.push_back(Input::video(make_frame(64, 64, PixelFormat::Rgba, i)));
        const auto recording = record(config, std::move(inputs));

        ASSERT_NE(recording.started(), nullptr);
        const auto& result = recording.result();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), EncoderError::stage("libx264", c.stage, EncoderError::InvalidSize{64, 64}));
        EXPECT_EQ(result.error().display(), fmt::format("libx264, {} : dimensions invalides : 64x64", c.stage));
        ASSERT_TRUE(std::filesystem::exists(config.output_path));
        EXPECT_FALSE(std::filesystem::exists(recorder_encoder::faststart::temporary_path(config.output_path)));
        const auto file = probe(config.output_path);
        if (c.fail_first) {
            // When the bad frame was the first, the file cannot be read back.
            EXPECT_FALSE(file) << "nothing was encoded";
        } else {
            ASSERT_TRUE(file) << "the fragments before the failure play; "
                              << std::filesystem::file_size(config.output_path) << " bytes";
            ASSERT_EQ(file->streams.size(), 2u);
            // Between the one-second fragment written first and all 75 frames sent.
            EXPECT_GE(file->streams[0].packets(), 30u);  // at least the first second
            EXPECT_LE(file->streams[0].packets(), 75u);
            EXPECT_EQ(encoder_test::decoded_video_frames(config.output_path), file->streams[0].packets());
        }
        // The failure is also logged at ERROR level with the full stage text.
        EXPECT_TRUE(logged.has(
            fmt::format("ERROR recorder_encoder: encodeur : libx264, {} : dimensions invalides : 64x64", c.stage)));
    }
}

// The rewrite that moves the index to the front fails (here its temporary file cannot be made, as
// on a disk that filled up): the take stays the whole fragmented file and counts as recorded.
TEST(EncoderThread, AFailedFinalRewriteKeepsTheWholeFragmentedFile) {
    TempDir dir;
    const auto config = small_config(dir.file("whole.mp4"), true);
    // A directory at the temporary path keeps the rewrite from creating its file there.
    std::filesystem::create_directory(recorder_encoder::faststart::temporary_path(config.output_path));
    std::vector<Input> inputs;
    for (std::uint64_t i = 0; i < 60; ++i) {
        inputs.push_back(Input::video(make_frame(64, 64, PixelFormat::Rgba, i)));
        inputs.push_back(Input::audio(make_block(i * 1600, 1600)));
    }
    const auto recording = record(config, std::move(inputs));

    const auto& result = recording.result();
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->video_frames, 60u);
    // The counted bytes are those of the fragmented file, which is kept as the take.
    EXPECT_EQ(result->bytes_written, std::filesystem::file_size(config.output_path));
    const auto file = probe(config.output_path);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->fragmented);
    EXPECT_EQ(file->streams[0].packets(), 60u);
    EXPECT_EQ(encoder_test::decoded_video_frames(config.output_path), 60u);
}

// While the take runs the file on disk already plays up to about a second before the last frame
// sent; the normal end then gives the file with its index first.
TEST(EncoderThread, TheFilePlaysWhileItIsWritten) {
    // Also when the sound input closed at once (its capture failed): the index does not wait for
    // sound that will never come.
    for (const bool sound : {true, false}) {
        SCOPED_TRACE(sound ? "with sound" : "sound input closed");
        TempDir dir;
        const auto config = small_config(dir.file("live.mp4"), true);
        auto [event_tx, event_rx] = recorder_core::channel::unbounded<EncoderEvent>();
        auto spawned = recorder_encoder::EncoderHandle::spawn(config, std::move(event_tx));
        ASSERT_TRUE(spawned.ok());
        auto handle = std::move(spawned).value();
        // Resetting the audio sender closes the sound input right after the spawn.
        if (!sound) handle.audio.reset();
        constexpr std::uint64_t FRAMES = 150;  // 5 s
        // 90 frames, three seconds.
        constexpr std::uint64_t LIVE = FRAMES - 60;  // all but the last two seconds
        for (std::uint64_t i = 0; i < FRAMES; ++i) {
            handle.frames.send(make_frame(64, 64, PixelFormat::Rgba, i));
            if (sound) handle.audio->send(make_block(i * 1600, 1600));
        }
        // The sound's packets may reach a fragment a little after the picture's of the same
        // instant (a busy audio encoder): the file is waited for until both tracks are there.
        constexpr std::uint64_t LIVE_SOUND_PACKETS = LIVE * 1600 / 1024 - 1;
        auto whole = [&](const encoder_test::ProbedFile& f) {
            // Two streams are required in both cases, since the config asks for sound even when
            // its input has closed.
            return f.streams.size() == 2 && f.streams[0].packets() >= LIVE &&
                   (!sound || f.streams[1].packets() >= LIVE_SOUND_PACKETS);
        };
        std::optional<encoder_test::ProbedFile> live;
        // probe may fail on a partly written file, so it is retried every 100 ms for up to two
        // minutes until both tracks reach their counts.
        for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
            live = probe(config.output_path);
            if (live && whole(*live)) break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(live) << "no playable file while the take runs";
        EXPECT_GE(live->streams[0].packets(), LIVE);
        if (sound) {
            EXPECT_GE(live->streams[1].packets(), LIVE_SOUND_PACKETS);
        }
        EXPECT_TRUE(live->fragmented);

        // Closing both inputs ends the take; after join the file has been rewritten with its index
        // first.
        handle.frames = {};
        handle.audio.reset();
        handle.join();
        const auto file = probe(config.output_path);
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->moov_before_mdat);
        EXPECT_FALSE(file->fragmented);
        EXPECT_EQ(file->streams[0].packets(), FRAMES);
        // 150 frames at 30 fps, five seconds.
        EXPECT_NEAR(file->streams[0].duration_seconds, 5.0, 1e-3);
    }
}

TEST(EncoderThread, ProgressAtMostEveryHalfSecondAndNoneWhileNothingArrives) {
    TempDir dir;
    auto config = small_config(dir.file("progress.mp4"), false);
    auto [event_tx, event_rx] = recorder_core::channel::unbounded<EncoderEvent>();
    auto handle = recorder_encoder::EncoderHandle::spawn(config, std::move(event_tx));
    ASSERT_TRUE(handle.ok());

    // Progress events with the time they arrived, read as they come.
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<Clock::time_point, EncoderEvent::Progress>> progress;
    // The reader owns the receiver and stores each Progress with its arrival time until Finished;
    // `progress` is read only after it joined.
    std::thread reader([&, rx = std::move(event_rx)]() mutable {
        while (auto event = rx.recv()) {
            if (auto* p = event->get_if<EncoderEvent::Progress>()) progress.emplace_back(Clock::now(), *p);
            if (event->is<EncoderEvent::Finished>()) return;
        }
    });
    // About 1.3 s of frames, then a quiet spell.
    for (std::uint64_t i = 0; i < 65; ++i) {
        handle->frames.send(make_frame(32, 32, PixelFormat::Rgba, i));
        std::this_thread::sleep_for(20ms);
    }
    const auto quiet_from = Clock::now();
    std::this_thread::sleep_for(1200ms);
    const auto quiet_until = Clock::now();
    handle->frames = {};
    handle->join();
    reader.join();

    ASSERT_GE(progress.size(), 2u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        const auto& [at, p] = progress[i];
        // Duration follows the frame count at 30 fps: 15 frames give 500 ms.
        EXPECT_EQ(p.duration, std::chrono::nanoseconds(static_cast<std::int64_t>(p.video_frames) * 1'000'000'000 / 30));
        // A progress event may arrive up to 50 ms into the quiet spell, but none later within it.
        EXPECT_FALSE(at > quiet_from + 50ms && at < quiet_until) << "progress while no frame arrived";
        if (i > 0) {
            // At least 450 ms apart, allowing a little early wake-up below half a second; counts
            // never go down.
            EXPECT_GE(at - progress[i - 1].first, 450ms) << i;
            EXPECT_GE(p.video_frames, progress[i - 1].second.video_frames);
        }
    }
}

TEST(EncoderThread, LogsTheStartAndTheFinalStatistics) {
    const recorder_core::testing::LogLines logged;
    TempDir dir;
    auto config = small_config(dir.file("logged.mp4"), false);
    const auto recording = record(config, frames(32, 32, PixelFormat::Rgba, 2));
    ASSERT_TRUE(recording.result().ok());
    const auto& stats = *recording.result();
    // The start line names the encoder, output size and output path exactly as the log writes
    // them.
    EXPECT_TRUE(logged.has(fmt::format("INFO recorder_encoder::worker: encodage démarré encoder=\"libx264\" width=32 height=32 out=\"{}\"",
                                config.output_path.string())));
    // The final line shows the stats in their debug form, with the doubled braces printing literal
    // ones.
    EXPECT_TRUE(logged.has(fmt::format(
        "INFO recorder_encoder::worker: encodage terminé stats=EncoderStats {{ video_encoder: \"libx264\", width: 32, "
        "height: 32, video_frames: 2, video_frames_reused: 0, audio_samples: 0, bytes_written: {} }}",
        stats.bytes_written)));
}

}  // namespace
