// The colours a file says it holds, and what a player decoding by them shows: a pure green screen
// must come back pure green on every path a picture takes to the encoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}
#include <libyuv/convert.h>

#include "support/synthetic.hpp"

namespace {

using encoder_test::Input;
using encoder_test::TempDir;
using recorder_core::PixelFormat;
using recorder_core::VideoFrame;

// A solid BGRA picture, or the same converted as the capture converts it when `format` is I420.
VideoFrame solid(std::uint32_t width, std::uint32_t height, PixelFormat format, std::uint8_t r, std::uint8_t g,
                 std::uint8_t b, std::uint64_t index) {
    // The BGRA picture is always built first, bytes in B, G, R, A order with opaque alpha, so the
    // I420 case starts from exactly the same pixels as the BGRA case.
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < pixels->size(); i += 4) {
        (*pixels)[i] = b;
        (*pixels)[i + 1] = g;
        (*pixels)[i + 2] = r;
        (*pixels)[i + 3] = 255;
    }
    VideoFrame frame;
    // Timestamps step by 33 333 333 ns, one thirtieth of a second, so index 2 sits at 66 666 666
    // ns.
    frame.timestamp = std::chrono::nanoseconds{static_cast<std::int64_t>(index) * 33'333'333};
    frame.index = index;
    frame.width = width;
    frame.height = height;
    frame.format = PixelFormat::Bgra;
    frame.stride = 4 * width;
    frame.data = pixels;
    if (format == PixelFormat::I420) {
        // One full-size luma plane followed by quarter-size U and V planes: a 64x48 picture takes
        // 3072 + 768 + 768 = 4608 bytes, which is width*height*3/2.
        auto planes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height * 3 / 2);
        std::uint8_t* u = planes->data() + std::size_t{width} * height;
        std::uint8_t* v = u + std::size_t{width / 2} * (height / 2);
        // libyuv's ARGB is B, G, R, A in memory, which matches the byte order the loop above
        // wrote, so no channel swap is needed.
        libyuv::ARGBToI420(pixels->data(), static_cast<int>(4 * width), planes->data(), static_cast<int>(width), u,
                           static_cast<int>(width / 2), v, static_cast<int>(width / 2), static_cast<int>(width),
                           static_cast<int>(height));
        // From here the frame points at the planes; its stride is the luma row width and the BGRA
        // buffer is released with `pixels`.
        frame.data = std::move(planes);
        frame.stride = width;
        frame.format = PixelFormat::I420;
    }
    return frame;
}

struct Rgb {
    double r, g, b;
};

// Every field starts unspecified, so a file that cannot be opened or decoded fails the tag checks
// and the centre assertion.
struct Shown {
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    std::optional<Rgb> centre;  // the first picture's centre, decoded by the file's tags
};

// The coefficients a player uses for the matrix the file names; none for a matrix it cannot name.
std::optional<std::pair<double, double>> kr_kb(AVColorSpace matrix) {
    // SMPTE 170M and BT.470BG both carry the BT.601 coefficients; any matrix other than these and
    // BT.709 leaves the centre undecoded.
    switch (matrix) {
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_BT470BG: return std::pair{0.299, 0.114};
        case AVCOL_SPC_BT709: return std::pair{0.2126, 0.0722};
        default: return std::nullopt;
    }
}

// What a player shows of the file's first picture's centre, decoding by the file's tags.
Shown shown(const std::filesystem::path& path) {
    Shown out;
    AVFormatContext* format = nullptr;
    // An early return leaves every tag unspecified and no centre.
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
    if (avformat_find_stream_info(format, nullptr) < 0 || format->nb_streams == 0) {
        avformat_close_input(&format);
        return out;
    }
    // Only stream 0 is read; the recordings here are made without sound, so it is the video
    // stream.
    const AVCodecParameters* par = format->streams[0]->codecpar;
    out.matrix = par->color_space;
    out.range = par->color_range;
    out.primaries = par->color_primaries;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, par);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool got = false;
    // Packets are fed until the decoder gives its first picture, since an encoder with B-frames
    // can hold pictures back for several packets.
    if (avcodec_open2(decoder, codec, nullptr) >= 0) {
        while (!got && av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == 0 && avcodec_send_packet(decoder, packet) >= 0) {
                got = avcodec_receive_frame(decoder, frame) >= 0;
            }
            av_packet_unref(packet);
        }
        // When the packets ran out first, a null packet drains the decoder so its held picture
        // still comes out.
        if (!got && avcodec_send_packet(decoder, nullptr) >= 0) got = avcodec_receive_frame(decoder, frame) >= 0;
    }
    const auto coefficients = kr_kb(out.matrix);
    // Only planar 4:2:0 is sampled; another decoded format leaves the centre empty and the test
    // fails.
    if (got && frame->format == AV_PIX_FMT_YUV420P && coefficients) {
        // The chroma sample at half the coordinates covers the centre pixel: for 64x48, luma at
        // (32, 24) and chroma at (16, 12).
        const int x = frame->width / 2, y = frame->height / 2;
        const double luma = frame->data[0][y * frame->linesize[0] + x];
        const double cb = frame->data[1][(y / 2) * frame->linesize[1] + x / 2];
        const double cr = frame->data[2][(y / 2) * frame->linesize[2] + x / 2];
        const bool full = out.range == AVCOL_RANGE_JPEG;
        // Limited range puts luma on 16..235 and chroma on 16..240 around 128: luma 235 gives 1.0,
        // chroma 240 gives 0.5.
        const double yn = full ? luma / 255 : (luma - 16) / 219;
        const double pb = full ? (cb - 128) / 255 : (cb - 128) / 224;
        const double pr = full ? (cr - 128) / 255 : (cr - 128) / 224;
        const auto [kr, kb] = *coefficients;
        // The inverse of Y = Kr·R + Kg·G + Kb·B with Kg = 1 − Kr − Kb. For white (luma 235, both
        // chroma 128) yn = 1 and pb = pr = 0, so r = g = b = 1, shown as 255.
        const double r = yn + 2 * (1 - kr) * pr;
        const double b = yn + 2 * (1 - kb) * pb;
        const double g = (yn - kr * r - kb * b) / (1 - kr - kb);
        // Clamping keeps values that rounding pushed just outside 0..1 on the 0..255 scale.
        auto level = [](double v) { return std::clamp(v, 0.0, 1.0) * 255; };
        out.centre = Rgb{level(r), level(g), level(b)};
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return out;
}

TEST(ColorTags, PureColoursComeBackWhenDecodedByTheFilesTags) {
    const struct {
        const char* path;
        std::uint32_t width, height;
        PixelFormat format;
    } paths[] = {
        {"4:2:0 from the capture, as it is", 64, 48, PixelFormat::I420},
        {"4:2:0 from the capture, scaled", 400, 200, PixelFormat::I420},
        {"BGRA converted by the encoder", 64, 48, PixelFormat::Bgra},
        {"BGRA of a 4K screen, scaled by the encoder", 3840, 2160, PixelFormat::Bgra},
    };
    const struct {
        const char* name;
        std::uint8_t r, g, b;
    } colours[] = {{"green", 0, 255, 0}, {"red", 255, 0, 0}, {"skin", 224, 172, 105}};
    for (const auto& p : paths) {
        for (const auto& c : colours) {
            SCOPED_TRACE(testing::Message() << p.path << ", " << c.name);
            TempDir dir;
            auto config = encoder_test::small_config(dir.file("out.mp4"), false);
            // Sources wider than 1920 get a 1920x1080 maximum, so the 4K case is halved by the
            // scaler; the others get 320x240, which keeps 64x48 and fits 400x200 to 320x160.
            config.max_width = p.width > 1920 ? 1920 : 320;
            config.max_height = p.width > 1920 ? 1080 : 240;
            std::vector<Input> inputs;
            // Three frames at indices 0, 1 and 2, each a separate buffer.
            for (std::uint64_t i = 0; i < 3; ++i) inputs.push_back(Input::video(solid(p.width, p.height, p.format, c.r, c.g, c.b, i)));
            const auto recording = encoder_test::record(config, std::move(inputs));
            ASSERT_TRUE(recording.result().ok()) << recording.result().error().display();

            const Shown file = shown(config.output_path);
            // The tags must be the ones the encoder header sets: BT.601 matrix, limited range,
            // BT.709 primaries.
            EXPECT_EQ(file.matrix, AVCOL_SPC_SMPTE170M);
            EXPECT_EQ(file.range, AVCOL_RANGE_MPEG);
            EXPECT_EQ(file.primaries, AVCOL_PRI_BT709);
            ASSERT_TRUE(file.centre) << "no picture decoded by a matrix the file names";
            // Each channel may be off by up to 3 of 255 levels.
            EXPECT_NEAR(file.centre->r, c.r, 3.0);
            EXPECT_NEAR(file.centre->g, c.g, 3.0);
            EXPECT_NEAR(file.centre->b, c.b, 3.0);
        }
    }
}

}  // namespace
