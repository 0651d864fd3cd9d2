/*
 * Checks the timestamp repair that sits between an encoder and the muxer, first as a table over
 * repair_timestamps and then end to end. In the table each row gives the previous decode time and
 * one packet's decode and presentation times; the function rewrites all three in place and reports
 * whether it changed anything. The end-to-end test calls ffmpeg::initialise, opens the rawvideo
 * encoder and writes the NUT header first. It then pushes frames through drain_packets into a
 * PacketWriter and writes the trailer before the file is read back.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "recorder_core/log.hpp"
#include "recorder_core/testing/log_lines.hpp"
#include "recorder_encoder/ffmpeg.hpp"
#include "recorder_encoder/packet_writer.hpp"
#include "support/synthetic.hpp"

namespace {

using recorder_encoder::packet_writer::drain_packets;
using recorder_encoder::packet_writer::PacketWriter;
using recorder_encoder::packet_writer::repair_timestamps;
// FFmpeg's marker for an unset timestamp, shortened so the table rows stay readable.
constexpr std::int64_t NONE = AV_NOPTS_VALUE;

// The rows pin down these rules. When there is a previous decode time, a decode time not above it
// becomes previous + 1, and presentation is raised to at least that. An unset decode time takes
// the presentation time. With no previous time anything passes, even a negative decode time.
TEST(PacketTimestamps, RepairTable) {
    const struct {
        std::optional<std::int64_t> last;
        std::int64_t dts, pts;
        std::int64_t want_dts, want_pts;
        std::optional<std::int64_t> want_last;
        bool repaired;
    } cases[] = {
        {std::nullopt, -2, 0, -2, 0, -2, false},  // B-frame delay: negative decode time is fine
        {4, 5, 7, 5, 7, 5, false},
        {4, 4, 6, 5, 6, 5, true},                  // decode time stands still
        {4, 2, 3, 5, 5, 5, true},                  // goes back; presentation raised with it
        {4, NONE, 9, 9, 9, 9, false},              // presentation time stands in for decode time
        {4, NONE, 4, 5, 5, 5, true},
        {4, 8, NONE, 8, 8, 8, false},              // unset presentation takes the decode time
        {4, NONE, NONE, NONE, NONE, std::nullopt, false},  // both unset: left alone, history forgotten
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "dts " << c.dts << " pts " << c.pts);
        // Copies, because repair_timestamps rewrites all three in place and the row itself must
        // stay intact for the checks.
        auto last = c.last;
        auto dts = c.dts;
        auto pts = c.pts;
        EXPECT_EQ(repair_timestamps(last, dts, pts), c.repaired);
        EXPECT_EQ(dts, c.want_dts);
        EXPECT_EQ(pts, c.want_pts);
        EXPECT_EQ(last, c.want_last);
    }
}

TEST(PacketWriter, RepairsWhatAnEncoderHandsOverAndWarnsOncePerFile) {
    const recorder_core::testing::LogLines logged;
    recorder_encoder::ffmpeg::initialise();
    encoder_test::TempDir dir;
    const auto path = dir.file("out.nut");

    // rawvideo gives each packet its frame's time, so the frames' times reach the writer as they are.
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO);
    ASSERT_NE(codec, nullptr);
    recorder_encoder::ffmpeg::CodecContext encoder(avcodec_alloc_context3(codec));
    encoder->width = 2;
    encoder->height = 2;
    encoder->pix_fmt = AV_PIX_FMT_GRAY8;
    encoder->time_base = AVRational{1, 30};
    ASSERT_EQ(avcodec_open2(encoder.get(), codec, nullptr), 0);

    AVFormatContext* raw = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&raw, nullptr, "nut", path.c_str()), 0);
    recorder_encoder::ffmpeg::OutputContext output(raw);
    ASSERT_GE(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    AVStream* stream = avformat_new_stream(output.get(), nullptr);
    ASSERT_GE(avcodec_parameters_from_context(stream->codecpar, encoder.get()), 0);
    // A time base of 1/30 makes each timestamp a frame count; the muxer may still choose its own
    // when the header is written, hence the rescale when reading back.
    stream->time_base = AVRational{1, 30};
    ASSERT_GE(avformat_write_header(output.get(), nullptr), 0);

    PacketWriter writer(output.get());
    recorder_encoder::ffmpeg::Frame frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_GRAY8;
    frame->width = 2;
    frame->height = 2;
    ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    // One step back, then two stand-stills. Traced: 5 stays; 3 becomes 6 (last 5); 3 becomes 7; 10
    // stays; 10 becomes 11.
    for (std::int64_t pts : {5, 3, 3, 10, 10}) {
        frame->pts = pts;
        ASSERT_GE(avcodec_send_frame(encoder.get(), frame.get()), 0);
        ASSERT_TRUE(drain_packets(writer, encoder.get(), stream->index, encoder->time_base).ok());
    }
    ASSERT_GE(av_write_trailer(output.get()), 0);
    output.reset();

    AVFormatContext* in = nullptr;
    ASSERT_GE(avformat_open_input(&in, path.c_str(), nullptr, nullptr), 0);
    std::vector<std::int64_t> read;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(in, packet) >= 0) {
        read.push_back(av_rescale_q(packet->dts, in->streams[0]->time_base, AVRational{1, 30}));
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&in);
    EXPECT_EQ(read, (std::vector<std::int64_t>{5, 6, 7, 10, 11}));

    // Three packets were repaired, yet the warning appears once for the file.
    EXPECT_EQ(logged.count("WARN recorder_encoder::worker: timestamps non monotones corrigés avant le mux stream_index=0"),
              1u);
}

}  // namespace
