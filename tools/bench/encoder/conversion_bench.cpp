// conversion_bench [--rounds N]
//
// CPU time of one 1920x1080 BGRA picture converted to YUV420P: swscale's bilinear path (what a
// scaler of the same size does), the converter's direct path (libyuv), and the direct path for
// a picture of which only a band of 108 rows changed since the one before. Single-threaded:
// slices on more threads would spend the same CPU, only sooner.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "recorder_encoder/video.hpp"

namespace {

constexpr std::uint32_t W = 1920, H = 1080;

double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

recorder_core::VideoFrame picture(std::uint8_t seed, std::uint64_t number) {
    auto data = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(W) * H * 4);
    for (std::size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<std::uint8_t>(i * 13 + seed + i / 4099);
    recorder_core::VideoFrame f;
    f.data = std::move(data);
    f.stride = W * 4;
    f.width = W;
    f.height = H;
    f.format = recorder_core::PixelFormat::Bgra;
    f.picture = number;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 200;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    }
    const auto a = picture(1, 0), b = picture(2, 0);

    auto made = recorder_encoder::video::make_converter(W, H, AV_PIX_FMT_YUV420P);
    if (!made) return 1;
    auto& converter = *made;
    SwsContext* sws = sws_getContext(W, H, AV_PIX_FMT_BGRA, W, H, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                                     nullptr);
    AVFrame* out = converter.picture.get();

    double t0 = cpu_now();
    for (int r = 0; r < rounds; ++r) {
        const auto& f = (r & 1) ? a : b;
        const std::uint8_t* planes[1] = {f.data->data()};
        const int strides[1] = {static_cast<int>(f.stride)};
        sws_scale(sws, planes, strides, 0, H, out->data, out->linesize);
    }
    const double swscale_ms = (cpu_now() - t0) * 1e3 / rounds;

    t0 = cpu_now();
    for (int r = 0; r < rounds; ++r) {
        auto f = (r & 1) ? a : b;  // unknown numbers: every picture whole
        (void)recorder_encoder::video::convert_frame(f, converter);
    }
    const double direct_ms = (cpu_now() - t0) * 1e3 / rounds;

    // A band of 108 rows changes from one picture to the next.
    t0 = cpu_now();
    for (int r = 0; r < rounds; ++r) {
        auto f = (r & 1) ? a : b;
        f.picture = static_cast<std::uint64_t>(r) + 1;
        f.changed_top = 486;
        f.changed_bottom = 594;
        (void)recorder_encoder::video::convert_frame(f, converter);
    }
    const double band_ms = (cpu_now() - t0) * 1e3 / rounds;
    sws_freeContext(sws);

    fmt::print("1920x1080 BGRA -> YUV420P, CPU ms per picture ({} rounds)\n", rounds);
    fmt::print("swscale bilinear   {:7.3f}\n", swscale_ms);
    fmt::print("libyuv whole       {:7.3f}\n", direct_ms);
    fmt::print("libyuv 108 rows    {:7.3f}\n", band_ms);
    return 0;
}
