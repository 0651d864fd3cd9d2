// scale_bench [--rounds N]
//
// CPU time of bringing one captured BGRA picture above the output size to the encoder's
// 1920x1080 YUV420P, by each candidate: swscale's bilinear BGRA->BGRA (then libyuv to YUV),
// swscale's bilinear straight to YUV420P (what the ffmpeg command line does), libyuv's box
// filter BGRA->BGRA (the stream's scale) then libyuv to YUV, libyuv to YUV at full size then its
// YUV box scale; and the stream's scale of a picture of which only a 640x360 area changed.
// Single-threaded, per picture, for a 3840x2160 and a 2560x1440 source.

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include "recorder_capture/x11/scale.hpp"

namespace {

using recorder_capture::x11::Rect;
using recorder_capture::x11::ScaleGeometry;

// The encoder's picture size; every candidate scales to 1920x1080.
constexpr int OW = 1920, OH = 1080;

// Per-thread CPU clock: only work done on the calling thread is counted.
double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs work once untimed, then rounds times, and returns milliseconds per round. For example, 60
// rounds costing 0.6 s of CPU give 10 ms.
double per_round_ms(int rounds, const std::function<void(int)>& work) {
    work(0);  // faults in what it writes
    const double t0 = cpu_now();
    for (int r = 0; r < rounds; ++r) work(r);
    return (cpu_now() - t0) * 1e3 / rounds;
}

// I420 planes with chroma at half width and half height; integer division rounds odd sizes down.
// 1920x1080 gives a 960x540 u and v.
struct Yuv {
    std::vector<std::uint8_t> y, u, v;
    Yuv(int w, int h)
        : y(static_cast<std::size_t>(w) * h), u(static_cast<std::size_t>(w / 2) * (h / 2)),
          v(static_cast<std::size_t>(w / 2) * (h / 2)) {}
};

void bench(int sw, int sh, int rounds) {
    // Two different pictures, chosen by r & 1, so consecutive rounds never read the same input.
    // The fill is deterministic, so every run scales the same bytes.
    std::vector<std::vector<std::uint8_t>> sources(2, std::vector<std::uint8_t>(static_cast<std::size_t>(sw) * sh * 4));
    for (std::size_t s = 0; s < 2; ++s) {
        for (std::size_t i = 0; i < sources[s].size(); ++i) {
            sources[s][i] = static_cast<std::uint8_t>(i * 13 + s * 7 + i / 4099);
        }
    }
    // Row strides in bytes at 4 per BGRA pixel; a 3840-wide source gives 15360.
    const int srow = sw * 4, orow = OW * 4;
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(OW) * OH * 4);
    Yuv out(OW, OH), big(sw, sh);
    auto to_yuv = [&](const std::uint8_t* p, int stride) {
        libyuv::ARGBToI420(p, stride, out.y.data(), OW, out.u.data(), OW / 2, out.v.data(), OW / 2, OW, OH);
    };

    // Both swscale contexts are built outside the timed loops, so their set-up costs nothing in
    // the figures.
    SwsContext* bgra_scaler =
        sws_getContext(sw, sh, AV_PIX_FMT_BGRA, OW, OH, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    SwsContext* yuv_scaler =
        sws_getContext(sw, sh, AV_PIX_FMT_BGRA, OW, OH, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    std::uint8_t* bgra_planes[4] = {bgra.data(), nullptr, nullptr, nullptr};
    int bgra_strides[4] = {orow, 0, 0, 0};
    std::uint8_t* yuv_planes[4] = {out.y.data(), out.u.data(), out.v.data(), nullptr};
    int yuv_strides[4] = {OW, OW / 2, OW / 2, 0};

    const double sws_bgra = per_round_ms(rounds, [&](int r) {
        const std::uint8_t* src[4] = {sources[r & 1].data(), nullptr, nullptr, nullptr};
        const int ss[4] = {srow, 0, 0, 0};
        sws_scale(bgra_scaler, src, ss, 0, sh, bgra_planes, bgra_strides);
    });
    // Converts whatever BGRA picture is left in bgra. The one number is added to both BGRA-to-BGRA
    // candidates in the report.
    const double yuv_1080 = per_round_ms(rounds, [&](int) { to_yuv(bgra.data(), orow); });
    const double sws_yuv = per_round_ms(rounds, [&](int r) {
        const std::uint8_t* src[4] = {sources[r & 1].data(), nullptr, nullptr, nullptr};
        const int ss[4] = {srow, 0, 0, 0};
        sws_scale(yuv_scaler, src, ss, 0, sh, yuv_planes, yuv_strides);
    });
    // Both box runs use this one geometry. Passing g.fit scales the whole fitted picture; box_area
    // passes only the mapped 640x360 rectangle, so the two runs differ only in area.
    const ScaleGeometry g = ScaleGeometry::fitted(sw, sh, OW, OH);
    const double box_bgra = per_round_ms(rounds, [&](int r) {
        recorder_capture::x11::scale_part(g, sources[r & 1].data(), srow, bgra.data(), orow, g.fit);
    });
    // Converts at full source size into big first, then box-scales the three planes down into out.
    const double yuv_then_scale = per_round_ms(rounds, [&](int r) {
        libyuv::ARGBToI420(sources[r & 1].data(), srow, big.y.data(), sw, big.u.data(), sw / 2, big.v.data(), sw / 2,
                           sw, sh);
        libyuv::I420Scale(big.y.data(), sw, big.u.data(), sw / 2, big.v.data(), sw / 2, sw, sh, out.y.data(), OW,
                          out.u.data(), OW / 2, out.v.data(), OW / 2, OW, OH, libyuv::kFilterBox);
    });
    // The source rectangle at 400,300, sized 640x360, mapped through g to the output area that
    // scale_part redraws.
    const auto area = recorder_capture::x11::scaled_rect(g, Rect{400, 300, 640, 360});
    const double box_area = per_round_ms(rounds, [&](int r) {
        recorder_capture::x11::scale_part(g, sources[r & 1].data(), srow, bgra.data(), orow, *area);
    });
    sws_freeContext(bgra_scaler);
    sws_freeContext(yuv_scaler);

    fmt::print("{}x{} -> {}x{}, ms of one thread's CPU per picture ({} rounds)\n", sw, sh, OW, OH, rounds);
    fmt::print("  swscale bilinear BGRA->BGRA + libyuv BGRA->YUV420P   {:6.2f} + {:.2f} = {:.2f}\n", sws_bgra, yuv_1080,
               sws_bgra + yuv_1080);
    fmt::print("  swscale bilinear BGRA->YUV420P (ffmpeg's)            {:6.2f}\n", sws_yuv);
    fmt::print("  libyuv box BGRA->BGRA + libyuv BGRA->YUV420P         {:6.2f} + {:.2f} = {:.2f}\n", box_bgra, yuv_1080,
               box_bgra + yuv_1080);
    fmt::print("  libyuv BGRA->YUV420P at full size + YUV box scale    {:6.2f}\n", yuv_then_scale);
    fmt::print("  libyuv box, only a 640x360 changed area              {:6.2f}\n", box_area);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 60;
    // Only a --rounds followed by a value is read; the last one wins and every other argument is
    // ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    }
    bench(3840, 2160, rounds);
    bench(2560, 1440, rounds);
    return 0;
}
