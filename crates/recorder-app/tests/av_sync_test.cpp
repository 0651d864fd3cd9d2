// Audio against video in a real `lumenta --record`: a white flash over the whole display and a
// tone burst in the game sound at the same instants, then the offset of each pair measured in
// the decoded MP4. The offsets are printed; the tests assert only what a loaded machine keeps.
// Also a take through a stall of the sound server.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "recorder_core/testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using recorder_core::testing::run_process;

constexpr int RATE = 48000;
// The gap before the n-th pair: irregular, so that the flashes of the file line up with the
// drawn ones at a single instant, and not a whole number of frames, so that they fall at every phase of the
// frame ticks.
std::chrono::milliseconds gap_before(int n) { return std::chrono::milliseconds(850 + (n * n * 53 + n * 17) % 400); }
constexpr auto FLASH = std::chrono::milliseconds(120);
constexpr int TONE_FRAMES = RATE * 80 / 1000;
// Tests running beside this one play 440 Hz into the same sound server; the bursts are told
// apart by their pitch.
constexpr double TONE_HZ = 3000.0;

// A borderless window over the whole screen, black until flashed white.
class FlashWindow {
public:
    FlashWindow() {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_)) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {screen->black_pixel, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        white_ = xcb_generate_id(c_);
        black_ = xcb_generate_id(c_);
        xcb_create_gc(c_, white_, window_, XCB_GC_FOREGROUND, &screen->white_pixel);
        xcb_create_gc(c_, black_, window_, XCB_GC_FOREGROUND, &screen->black_pixel);
        area_ = {0, 0, screen->width_in_pixels, screen->height_in_pixels};
        xcb_map_window(c_, window_);
        fill(false);
    }
    ~FlashWindow() {
        if (window_ != 0) xcb_destroy_window(c_, window_);
        xcb_disconnect(c_);
    }
    bool ok() const { return window_ != 0; }

    // Returns once the server has drawn it.
    void fill(bool white) {
        xcb_poly_fill_rectangle(c_, window_, white ? white_ : black_, 1, &area_);
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t white_ = 0, black_ = 0;
    xcb_rectangle_t area_{};
};

// Plays silence into the default output and, now and then (`gap_before`), a 3 kHz burst; the flash thread is
// told the instant each burst is heard (the stream's own latency figure). The buffer is long
// enough for a loaded machine not to starve the stream, which would make the bursts late; the
// flashes are noted when actually drawn.
class FlashAndTone {
public:
    explicit FlashAndTone(FlashWindow& window) : window_(window) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, RATE, 1};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(200'000, &spec));
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(5'000, &spec));
        attr.fragsize = static_cast<std::uint32_t>(-1);
        int error = 0;
        pa_ = pa_simple_new(nullptr, "av-sync", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, &attr, &error);
        if (pa_ == nullptr) return;
        player_ = std::thread([this] { play(); });
        flasher_ = std::thread([this] { flash(); });
    }
    ~FlashAndTone() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (player_.joinable()) player_.join();
        if (flasher_.joinable()) flasher_.join();
        if (pa_ != nullptr) pa_simple_free(pa_);
    }
    bool ok() const { return pa_ != nullptr; }

    // Per flash drawn, how much later than its burst it reached the screen.
    std::vector<std::pair<Clock::time_point, std::chrono::microseconds>> drawn() {
        std::lock_guard lock(mutex_);
        return drawn_;
    }

private:
    void play() {
        constexpr int CHUNK = RATE / 200;  // 5 ms
        std::vector<float> chunk(CHUNK);
        int pairs = 0;
        Clock::time_point next_burst = Clock::now() + gap_before(pairs);
        int tone_left = 0, tone_at = 0;
        while (!stopping()) {
            int error = 0;
            const pa_usec_t latency = pa_simple_get_latency(pa_, &error);
            // The first sample of this chunk is heard after everything already queued.
            const Clock::time_point heard = Clock::now() + std::chrono::microseconds(latency);
            std::fill(chunk.begin(), chunk.end(), 0.0f);
            int from = 0;
            if (tone_left == 0 && heard + std::chrono::milliseconds(5) > next_burst) {
                from = std::clamp<int>(
                    static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(next_burst - heard).count() *
                                     RATE / 1'000'000),
                    0, CHUNK - 1);
                const Clock::time_point onset = heard + std::chrono::microseconds(std::int64_t{from} * 1'000'000 / RATE);
                tone_left = TONE_FRAMES;
                tone_at = 0;
                next_burst += gap_before(++pairs);
                {
                    std::lock_guard lock(mutex_);
                    flashes_.push_back(onset);
                }
                wake_.notify_all();
            }
            for (int i = from; i < CHUNK && tone_left > 0; ++i, --tone_left, ++tone_at) {
                chunk[static_cast<std::size_t>(i)] = 0.5f * std::sin(2 * M_PI * TONE_HZ * tone_at / RATE);
            }
            if (pa_simple_write(pa_, chunk.data(), chunk.size() * sizeof(float), &error) < 0) return;
        }
    }

    void flash() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !flashes_.empty(); });
            if (stop_) return;
            const Clock::time_point at = flashes_.front();
            flashes_.pop_front();
            lock.unlock();
            std::this_thread::sleep_until(at);
            const Clock::time_point before = Clock::now();
            window_.fill(true);
            const Clock::time_point shown = before + (Clock::now() - before) / 2;
            std::this_thread::sleep_for(FLASH);
            window_.fill(false);
            lock.lock();
            drawn_.emplace_back(shown, std::chrono::duration_cast<std::chrono::microseconds>(shown - at));
        }
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stop_;
    }

    FlashWindow& window_;
    pa_simple* pa_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Clock::time_point> flashes_;
    std::vector<std::pair<Clock::time_point, std::chrono::microseconds>> drawn_;
    bool stop_ = false;
    std::thread player_, flasher_;
};

struct Decoded {
    std::vector<std::pair<double, double>> luma;  // (time in s, mean Y) per video frame
    std::vector<float> audio;                     // the left channel at 48 kHz from time 0
    std::vector<float> right;                     // the right channel, alike
    std::optional<double> audio_from;             // the first sound frame's time, in seconds
    std::size_t audio_frames = 0;                 // sound frames in the file
};

// Decodes the whole file: the mean luma of every picture at its time, and the audio placed at
// its own timestamps (a gap stays silent).
std::optional<Decoded> decode(const std::string& path) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    Decoded out;
    std::vector<AVCodecContext*> decoders(format->nb_streams, nullptr);
    if (avformat_find_stream_info(format, nullptr) >= 0) {
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const AVCodec* codec = avcodec_find_decoder(format->streams[i]->codecpar->codec_id);
            if (!codec) continue;
            decoders[i] = avcodec_alloc_context3(codec);
            avcodec_parameters_to_context(decoders[i], format->streams[i]->codecpar);
            decoders[i]->pkt_timebase = format->streams[i]->time_base;
            if (avcodec_open2(decoders[i], codec, nullptr) < 0) {
                avcodec_free_context(&decoders[i]);
            }
        }
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        auto take_frames = [&](unsigned index) {
            AVCodecContext* d = decoders[index];
            const double tb = av_q2d(format->streams[index]->time_base);
            while (avcodec_receive_frame(d, frame) >= 0) {
                const double t = static_cast<double>(frame->best_effort_timestamp) * tb;
                if (d->codec_type == AVMEDIA_TYPE_VIDEO) {
                    double sum = 0;
                    for (int y = 0; y < frame->height; y += 8) {
                        const std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
                        for (int x = 0; x < frame->width; x += 8) sum += row[x];
                    }
                    const double n = std::ceil(frame->height / 8.0) * std::ceil(frame->width / 8.0);
                    out.luma.emplace_back(t, sum / n);
                } else if (d->codec_type == AVMEDIA_TYPE_AUDIO && frame->format == AV_SAMPLE_FMT_FLTP) {
                    const auto at = static_cast<std::int64_t>(std::llround(t * RATE));
                    if (at < 0) continue;
                    const auto end = static_cast<std::size_t>(at + frame->nb_samples);
                    if (out.audio.size() < end) out.audio.resize(end, 0.0f);
                    if (out.right.size() < end) out.right.resize(end, 0.0f);
                    const auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
                    const auto* right = reinterpret_cast<const float*>(
                        frame->extended_data[frame->ch_layout.nb_channels > 1 ? 1 : 0]);
                    for (int s = 0; s < frame->nb_samples; ++s) {
                        out.audio[static_cast<std::size_t>(at + s)] = left[s];
                        out.right[static_cast<std::size_t>(at + s)] = right[s];
                    }
                    if (!out.audio_from || t < *out.audio_from) out.audio_from = t;
                    out.audio_frames += static_cast<std::size_t>(frame->nb_samples);
                }
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(format, packet) >= 0) {
            const auto index = static_cast<unsigned>(packet->stream_index);
            if (index < decoders.size() && decoders[index] && avcodec_send_packet(decoders[index], packet) >= 0) {
                take_frames(index);
            }
            av_packet_unref(packet);
        }
        for (unsigned i = 0; i < decoders.size(); ++i) {
            if (!decoders[i]) continue;
            avcodec_send_packet(decoders[i], nullptr);
            take_frames(i);
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    for (auto*& d : decoders) avcodec_free_context(&d);
    avformat_close_input(&format);
    std::sort(out.luma.begin(), out.luma.end());
    return out;
}

// Times of the first white picture of each flash.
std::vector<double> flash_onsets(const Decoded& d) {
    std::vector<double> onsets;
    bool white = true;  // a take that starts during a flash has no onset there
    for (const auto& [t, y] : d.luma) {
        const bool now_white = y > 128;
        if (now_white && !white) onsets.push_back(t);
        white = now_white;
    }
    return onsets;
}

// Times at which each burst starts, after at least 200 ms without one: the amplitude at TONE_HZ
// over a sliding 2 ms window (other pitches nearly cancel in it) passes half the burst's.
std::vector<double> tone_onsets(const Decoded& d) {
    const std::size_t window = RATE / 500;
    std::vector<double> re(d.audio.size() + 1, 0.0), im(d.audio.size() + 1, 0.0);
    for (std::size_t i = 0; i < d.audio.size(); ++i) {
        const double phase = 2 * M_PI * TONE_HZ * static_cast<double>(i) / RATE;
        re[i + 1] = re[i] + d.audio[i] * std::cos(phase);
        im[i + 1] = im[i] + d.audio[i] * std::sin(phase);
    }
    std::vector<double> onsets;
    std::optional<std::size_t> last_loud;
    for (std::size_t end = window; end <= d.audio.size(); ++end) {
        const double a = re[end] - re[end - window], b = im[end] - im[end - window];
        const double amplitude = 2 * std::sqrt(a * a + b * b) / static_cast<double>(window);
        if (amplitude < 0.25) continue;
        if (!last_loud || end - *last_loud >= RATE / 5) {
            onsets.push_back(static_cast<double>(end - window / 2) / RATE);
        }
        last_loud = end;
    }
    return onsets;
}

// One flash of a take: when it was drawn (the test's clock), and the offset of the tone found
// with it in the file (tone minus flash, its drawing's lateness taken out), if any.
struct Pair {
    Clock::time_point drawn;
    std::optional<double> offset_ms;
    double at = 0;  // the flash's time in the file, in seconds
};

struct Take {
    std::vector<Pair> pairs;  // flashes of the file matched to drawn ones, in order
    std::size_t flashes = 0;  // flashes found in the file
    double audio_end = 0;     // the end of the file's sound, in seconds
    std::string log;
};

// Records `seconds` of flashes and tones with `lumenta --record`, running `beside` on a thread of
// its own meanwhile, and measures every pair. `beside` is given the instant the take's file
// appeared: on a loaded machine the recorder may take many seconds to start.
std::optional<Take> record_pairs(int seconds, const std::function<void(Clock::time_point)>& beside = {}) {
    const fs::path home = fs::temp_directory_path() / ("lumenta-av-sync-" + std::to_string(::getpid()));
    fs::create_directories(home / "Videos");

    FlashWindow window;
    EXPECT_TRUE(window.ok());
    if (!window.ok()) return std::nullopt;
    recorder_core::testing::ProcessResult r;
    std::vector<std::pair<Clock::time_point, std::chrono::microseconds>> drawn;
    {
        FlashAndTone pairs(window);
        EXPECT_TRUE(pairs.ok());
        if (!pairs.ok()) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::thread side;
        std::atomic<bool> ended{false};
        if (beside) {
            side = std::thread([&beside, &ended, videos = home / "Videos"] {
                while (!ended) {
                    if (!fs::is_empty(videos)) return beside(Clock::now());
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
        }
        r = run_process({LUMENTA_EXE, "--record", std::to_string(seconds)}, {{"HOME", home.string()}, {"NO_COLOR", "1"}});
        ended = true;
        if (side.joinable()) side.join();
        drawn = pairs.drawn();
    }
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.out, m, std::regex(R"((\S+\.mp4) · )"))) {
        ADD_FAILURE() << r.out;
        return std::nullopt;
    }
    const auto decoded = decode(m[1].str());
    fs::remove_all(home);
    EXPECT_TRUE(decoded);
    if (!decoded) return std::nullopt;

    Take take;
    take.log = r.err;
    const std::vector<double> flashes = flash_onsets(*decoded);
    const std::vector<double> tones = tone_onsets(*decoded);
    take.flashes = flashes.size();
    take.audio_end = static_cast<double>(decoded->audio.size()) / RATE;
    // Which drawn flash each flash of the file is. The take's start on the test's clock is the
    // one constant that most flashes of the file sit from a drawn flash (the gaps differ from pair
    // to pair, so another constant fits few); a flash the file lacks (a picture the overloaded
    // encoder dropped) leaves the others matched.
    auto seconds_of = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
    auto drawn_near = [&](double at, double tolerance) -> std::optional<std::size_t> {
        for (std::size_t k = 0; k < drawn.size(); ++k) {
            if (std::fabs(seconds_of(drawn[k].first) - at) < tolerance) return k;
        }
        return std::nullopt;
    };
    std::optional<double> start;
    std::size_t most = 0;
    for (double f : flashes) {
        for (const auto& d : drawn) {
            const double candidate = seconds_of(d.first) - f;
            std::size_t votes = 0;
            for (double g : flashes) votes += drawn_near(candidate + g, 0.05).has_value() ? 1 : 0;
            if (votes > most) {
                most = votes;
                start = candidate;
            }
        }
    }
    EXPECT_TRUE(start && most * 2 >= flashes.size()) << "flashes in the file " << flashes.size() << ", drawn " << drawn.size();
    if (!start) return take;

    // Each flash with the tone nearest to it; pairs are at least 850 ms apart, so the tone of
    // another pair is never the nearest. A flash drawn late (a loaded machine wakes the test
    // late) was late on the screen too: its lateness is taken out, so that only the recorder's
    // own offset is left.
    for (double f : flashes) {
        // A flash shown late in the file (a stalled capture) still finds its own: pairs are 850 ms apart.
        const auto k = drawn_near(*start + f, 0.4);
        if (!k) continue;
        const double late = std::chrono::duration<double>(drawn[*k].second).count();
        auto nearest = std::min_element(tones.begin(), tones.end(),
                                        [f](double a, double b) { return std::fabs(a - f) < std::fabs(b - f); });
        Pair pair{drawn[*k].first, std::nullopt, f};
        if (nearest != tones.end() && std::fabs(*nearest - f + late) < 0.4) pair.offset_ms = (*nearest - f + late) * 1000;
        if (std::getenv("AV_SYNC_DEBUG")) {
            std::printf("flash %.3f drawn %.0f ms late, tone %s\n", f, late * 1000,
                        pair.offset_ms ? fmt::format("{:+.0f} ms", *pair.offset_ms).c_str() : "none");
        }
        take.pairs.push_back(pair);
    }
    return take;
}

std::string offsets_text(const std::vector<Pair>& pairs) {
    std::string list;
    for (const Pair& p : pairs) list += p.offset_ms ? fmt::format(" {:+.0f}", *p.offset_ms) : std::string(" -");
    return list;
}

bool av_environment() { return std::getenv("DISPLAY") != nullptr && std::getenv("PULSE_SERVER") != nullptr; }

// Four takes of 20 s. The goal is one frame either way (33 ms at 30 fps) for every pair, the
// first ones included; the pairs are printed with how many meet it. Asserted: each take's pairs
// hold together, and most of them, and so the median, are within a frame. A loaded machine can
// still make a single pair late (a stream woken late at a take's start), so not every pair is
// asserted; a picture placed a tick late throughout (a refused frame repeated at the next tick)
// moves the median and most pairs out of the frame.
TEST(AvSync, FlashesAndTonesPlayedTogetherStayTogetherInTheFile) {
    if (!av_environment()) GTEST_SKIP() << "needs the X display and sound server started by scripts/test.sh";
    constexpr int TAKES = 4;
    for (int t = 0; t < TAKES; ++t) {
        const auto take = record_pairs(20);
        ASSERT_TRUE(take);
        std::vector<double> sorted;
        for (const Pair& p : take->pairs) {
            if (p.offset_ms) sorted.push_back(*p.offset_ms);
        }
        std::sort(sorted.begin(), sorted.end());
        // The take shows a flash about every second; a tone must be found for most of those.
        ASSERT_GE(take->flashes, 10u) << take->log;
        ASSERT_GE(sorted.size() * 3, take->flashes * 2) << offsets_text(take->pairs) << "\n" << take->log;
        const std::size_t within = static_cast<std::size_t>(
            std::count_if(sorted.begin(), sorted.end(), [](double o) { return std::fabs(o) <= 33.0; }));
        const double median = sorted[sorted.size() / 2];
        const double q1 = sorted[sorted.size() / 4], q3 = sorted[sorted.size() * 3 / 4];
        std::printf("take %d: audio - video over %zu pairs, %zu within a frame: median %.1f ms, middle half %.1f ms, "
                    "%.1f .. %.1f; each:%s\n",
                    t, sorted.size(), within, median, q3 - q1, sorted.front(), sorted.back(),
                    offsets_text(take->pairs).c_str());
        EXPECT_LE(std::fabs(median), 33.0) << offsets_text(take->pairs);
        EXPECT_GE(within * 2, sorted.size()) << offsets_text(take->pairs);
        EXPECT_LT(q3 - q1, 100.0) << offsets_text(take->pairs);
    }
}

// The sound server's process, from the credentials of its socket.
std::optional<pid_t> sound_server_pid() {
    const std::string server = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    if (server.rfind("unix:", 0) != 0) return std::nullopt;
    const std::string path = server.substr(5);
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<pid_t> pid;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0) {
        pid = cred.pid;
    }
    ::close(fd);
    return pid;
}

// The sound server stands still for 5 s in the middle of a take (SIGSTOP): the take has sound
// again within a second of the stall's end, each tone with its flash (a shift by the stall, or
// part of it, would put the tones hundreds of ms away or out of the take). On a loaded machine
// a single pair may be off by more than its neighbours (the test's own flash or tone late): the
// tones are in place when most pairs and their median are, and a tone missing only where the
// take's sound ends is the take's end, not the stall's.
TEST(AvSync, SoundComesBackInPlaceAfterTheSoundServerStalls) {
    if (!av_environment()) GTEST_SKIP() << "needs the X display and sound server started by scripts/test.sh";
    const auto server = sound_server_pid();
    ASSERT_TRUE(server);
    constexpr auto STALL = std::chrono::seconds(5);
    std::atomic<Clock::rep> resumed{0};
    const auto take = record_pairs(22, [&](Clock::time_point file_appeared) {
        // Well into the take, which starts when its file is opened.
        std::this_thread::sleep_until(file_appeared + std::chrono::seconds(4));
        ::kill(*server, SIGSTOP);
        std::this_thread::sleep_for(STALL);
        ::kill(*server, SIGCONT);
        resumed = Clock::now().time_since_epoch().count();
    });
    ::kill(*server, SIGCONT);  // whatever happened above
    ASSERT_TRUE(take);
    ASSERT_NE(resumed.load(), 0) << "the take's file never appeared: " << take->log;
    const Clock::time_point back{Clock::duration(resumed.load())};
    std::size_t after = 0, found = 0, close = 0;
    std::vector<double> offsets;
    double last_flash = 0;
    for (const Pair& p : take->pairs) {
        last_flash = std::max(last_flash, p.at);
        if (p.drawn < back + std::chrono::seconds(1)) continue;
        if (p.at + 0.1 > take->audio_end) continue;  // its tone would come after the take's sound ends
        ++after;
        if (!p.offset_ms) continue;
        ++found;
        offsets.push_back(*p.offset_ms);
        if (std::fabs(*p.offset_ms) <= 100.0) ++close;
    }
    std::printf("after the stall: %zu flashes, %zu with their tone, %zu within 100 ms; sound to %.3f s; each:%s\n",
                after, found, close, take->audio_end, offsets_text(take->pairs).c_str());
    ASSERT_GE(after, 5u) << take->log;
    // The sound lasts as long as the pictures: a stall that cut the take's sound short would leave
    // its last flashes without a tone and out of the count above.
    EXPECT_GE(take->audio_end + 0.5, last_flash) << take->log;
    EXPECT_EQ(found, after) << offsets_text(take->pairs) << "\n" << take->log;
    ASSERT_FALSE(offsets.empty());
    std::sort(offsets.begin(), offsets.end());
    EXPECT_LE(std::fabs(offsets[offsets.size() / 2]), 67.0) << offsets_text(take->pairs);
    EXPECT_GE(close * 4, found * 3) << offsets_text(take->pairs);
    EXPECT_NE(take->log.find("son interrompu puis repris à sa place"), std::string::npos) << take->log;
}

// A process that plays sound until the object goes.
class Player {
public:
    explicit Player(std::vector<std::string> command)
        : pid_(recorder_core::testing::spawn_process(std::move(command))) {}
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    ~Player() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// A steady tone played by `paplay` into a sink, with its default long buffer: the sink renders far
// ahead of what it plays while no capture asks it for less.
std::vector<std::string> steady_tone_command(const fs::path& dir, const std::string& name, int hz,
                                             const std::string& sink) {
    const fs::path wav = dir / (name + ".wav");
    run_process({"sox", "-n", "-r", "48000", "-c", "1", wav.string(), "synth", "120", "sine", std::to_string(hz),
                 "vol", "0.5"});
    return {"paplay", "-d", sink, wav.string()};
}

Player steady_tone(const fs::path& dir, const std::string& name, int hz, const std::string& sink) {
    return Player(steady_tone_command(dir, name, hz, sink));
}

// The lines of a log that are WARNs saying the sound ran dry.
std::size_t dry_spell_warnings(const std::string& log) {
    std::size_t count = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("WARN") != std::string::npos && line.find("son interrompu") != std::string::npos) ++count;
    }
    return count;
}

// The game sound and the microphone already play when a take starts: the sound is in the file from
// the take's first picture on (its first loud 10 ms within 100 ms of it), and the capture's start
// is no dry spell (at most one WARN, for a real gap). Several takes, each starting the capture
// anew in a process of its own.
TEST(AvSync, SoundThatAlreadyPlaysIsThereFromATakesFirstPicture) {
    if (!av_environment()) GTEST_SKIP() << "needs the X display and sound server started by scripts/test.sh";
    const fs::path home = fs::temp_directory_path() / ("lumenta-first-sound-" + std::to_string(::getpid()));
    fs::create_directories(home / "Videos");
    Player game = steady_tone(home, "game", 1000, "test_sink");
    Player mic = steady_tone(home, "mic", 700, "mic_feed");
    ASSERT_TRUE(game.ok() && mic.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    constexpr int TAKES = 3;
    for (int t = 0; t < TAKES; ++t) {
        const auto r =
            run_process({LUMENTA_EXE, "--record", "2"}, {{"HOME", home.string()}, {"NO_COLOR", "1"}});
        ASSERT_EQ(r.status, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"((\S+\.mp4) · )"))) << r.out;
        const auto decoded = decode(m[1].str());
        fs::remove(m[1].str());
        ASSERT_TRUE(decoded && !decoded->luma.empty());
        const double first_picture = decoded->luma.front().first;
        std::optional<double> first_sound;
        constexpr std::size_t WINDOW = RATE / 100;
        for (std::size_t at = 0; at + WINDOW <= decoded->audio.size() && !first_sound; at += WINDOW) {
            for (std::size_t i = at; i < at + WINDOW; ++i) {
                if (std::fabs(decoded->audio[i]) > 0.1f) {
                    first_sound = static_cast<double>(at) / RATE;
                    break;
                }
            }
        }
        ASSERT_TRUE(first_sound) << "no sound in the take\n" << r.err;
        std::printf("take %d: first picture %.3f s, first sound %.3f s\n", t, first_picture, *first_sound);
        EXPECT_LT(*first_sound - first_picture, 0.1) << r.err;
        EXPECT_LE(dry_spell_warnings(r.err), 1u) << r.err;
    }
    fs::remove_all(home);
}

}  // namespace

namespace {

// A steady tone on the left channel only, played into the game sound by a player that buffers as
// games and browsers do (FFmpeg's sound output, two seconds ahead).
std::vector<std::string> buffering_player(int hz) {
    // Half of full scale: lavfi's sine plays at 1/8, which leaves its peaks under the
    // first-sound threshold below.
    return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
            fmt::format("aevalsrc=0.5*sin(2*PI*{}*t)|0:s=48000:c=stereo", hz), "-f", "pulse", "-device",
            "test_sink", "buffering player"};
}

// The same tone from a player that keeps only 100 ms ahead (less would starve it on a loaded
// machine, a silence the sink really plays).
std::vector<std::string> plain_player(const fs::path& dir, int hz) {
    const fs::path wav = dir / "plain.wav";
    run_process({"sox", "-n", "-r", "48000", "-c", "2", wav.string(), "synth", "120", "sine", std::to_string(hz),
                 "vol", "0.5", "remix", "1", "0"});
    return {"paplay", "--latency-msec=100", "-d", "test_sink", wav.string()};
}

// The silences of a steady tone in one signal of the file, from its first picture to its last:
// how long before the first sound, and every run of near-zero samples of at least `shortest`
// frames after it.
struct Silences {
    double leading = 0;  // seconds
    std::vector<std::pair<double, double>> runs;  // (at, length) in seconds
    std::string text() const {
        std::string out = fmt::format("leading silence {:.0f} ms, silent runs:", leading * 1000);
        for (const auto& [at, length] : runs) out += fmt::format(" {:.3f} s ({:.0f} ms)", at, length * 1000);
        return out;
    }
};

Silences silences_of(const Decoded& d, const std::vector<float>& signal, std::size_t shortest) {
    Silences out;
    const double first_picture = d.luma.front().first;
    const double last_picture = d.luma.back().first;
    const auto from = static_cast<std::size_t>(std::max(0.0, first_picture) * RATE);
    const auto to = std::min(signal.size(), static_cast<std::size_t>(last_picture * RATE));
    std::size_t at = from;
    while (at < to && std::fabs(signal[at]) < 0.05f) ++at;
    out.leading = static_cast<double>(at - from) / RATE;
    for (std::size_t run = 0; at < to; ++at) {
        run = std::fabs(signal[at]) < 0.01f ? run + 1 : 0;
        if (run == shortest) out.runs.emplace_back(static_cast<double>(at + 1 - shortest) / RATE, 0);
        if (run >= shortest) out.runs.back().second = static_cast<double>(run) / RATE;
    }
    return out;
}

// Streams playing into the sound server.
std::size_t players_connected() {
    const auto r = run_process({"pactl", "list", "short", "sink-inputs"});
    return static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
}

// Sound already playing when a headless take starts: the file has it from its first picture (a
// tone crosses zero, so 20 ms of nothing is a gap) and never falls silent while the streams
// settle, however the game sound is played: by a player that buffers far ahead (a new stream
// hears nothing of what the sink already rendered, and its first timing figures are stale), one
// that keeps little ahead, or nothing at all (the take then starts without waiting for the
// inputs' first sound and is silence from its first picture to its last), with the microphone
// silent or playing too. The game's tone is on the left channel
// only and the microphone is on both: the game's sound is left minus right, the microphone's the
// right, so that neither hides a gap in the other. Each take opens its streams anew in a process
// of its own.
TEST(AvSync, SoundIsWholeFromAHeadlessTakesFirstPictureHoweverItIsPlayed) {
    if (!av_environment()) GTEST_SKIP() << "needs the X display and sound server started by scripts/test.sh";
    enum class Game { Buffering, Plain, Silent };
    const struct {
        const char* name;
        Game game;
        bool microphone;
    } rows[] = {
        {"buffering player", Game::Buffering, false},
        {"player keeping 100 ms ahead", Game::Plain, false},
        {"silent sink and microphone", Game::Silent, false},
        {"buffering player and a live microphone", Game::Buffering, true},
    };
    const fs::path home = fs::temp_directory_path() / ("lumenta-whole-sound-" + std::to_string(::getpid()));
    fs::create_directories(home / "Videos");
    constexpr int TAKES = 3;
    for (const auto& row : rows) {
        std::optional<Player> game, mic;
        if (row.game == Game::Buffering) game.emplace(buffering_player(440));
        if (row.game == Game::Plain) game.emplace(plain_player(home, 440));
        if (row.microphone) mic.emplace(steady_tone_command(home, "mic", 700, "mic_feed"));
        ASSERT_TRUE((!game || game->ok()) && (!mic || mic->ok())) << row.name;
        // A player is heard once its streams are up and it has filled what it buffers ahead
        // (two seconds, at the pace it plays): only then does the sound already play.
        const std::size_t players = (game ? 1 : 0) + (mic ? 1 : 0);
        for (int i = 0; i < 400 && players_connected() < players; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_GE(players_connected(), players) << row.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(players > 0 ? 2500 : 500));

        for (int t = 0; t < TAKES; ++t) {
            const auto r = run_process({LUMENTA_EXE, "--record", "3"},
                                       {{"HOME", home.string()}, {"NO_COLOR", "1"}, {"KR_LOG", "info,recorder_capture::audio=debug"}});
            ASSERT_EQ(r.status, 0) << row.name << "\n" << r.err;
            std::smatch m;
            ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"((\S+\.mp4) · )"))) << r.out;
            const auto decoded = decode(m[1].str());
            fs::remove(m[1].str());
            ASSERT_TRUE(decoded && decoded->luma.size() > 1 && decoded->audio_from) << row.name;
            std::vector<float> game_sound(decoded->audio.size());
            for (std::size_t i = 0; i < game_sound.size(); ++i) game_sound[i] = decoded->audio[i] - decoded->right[i];
            const double first_picture = decoded->luma.front().first;
            const double last_picture = decoded->luma.back().first;
            std::printf("%s, take %d:", row.name, t);
            const std::pair<bool, const std::vector<float>*> played[] = {{game.has_value(), &game_sound},
                                                                         {mic.has_value(), &decoded->right}};
            for (const auto& [playing, signal] : played) {
                const char* which = signal == &game_sound ? "game" : "microphone";
                if (!playing) {
                    // Silence, but a sound track all the same, over every picture.
                    const auto from = static_cast<std::size_t>(std::max(0.0, first_picture) * RATE);
                    const auto to = std::min(signal->size(), static_cast<std::size_t>(last_picture * RATE));
                    float loudest = 0;
                    for (std::size_t i = from; i < to; ++i) loudest = std::max(loudest, std::fabs((*signal)[i]));
                    EXPECT_LT(loudest, 0.01f) << row.name << ": " << which;
                    continue;
                }
                const Silences s = silences_of(*decoded, *signal, RATE * 5 / 1000);
                std::printf(" %s: %s;", which, s.text().c_str());
                EXPECT_LE(s.leading, 0.020) << row.name << ": " << which << "\n" << r.err;
                EXPECT_TRUE(s.runs.empty()) << row.name << ": " << which << ": " << s.text() << "\n" << r.err;
            }
            std::printf("\n");
            if (!game && !mic) {
                // Nothing plays: the take does not wait for the first (silent) sound of both inputs,
                // which an output's render-ahead holds back for up to seconds.
                const auto ready = r.err.find("son prêt pour une prise");
                const auto mic_sound = r.err.find("son daté channel=Microphone");
                const auto game_sound = r.err.find("son daté channel=System");
                EXPECT_TRUE(ready != std::string::npos && (mic_sound == std::string::npos || game_sound == std::string::npos ||
                                                           ready < std::max(mic_sound, game_sound)))
                    << row.name << ": the take waited for the silent inputs\n" << r.err;
            }
            EXPECT_LE(*decoded->audio_from, first_picture + 0.025) << row.name;
            EXPECT_GE(*decoded->audio_from + static_cast<double>(decoded->audio_frames) / RATE, last_picture) << row.name;
        }
    }
    fs::remove_all(home);
}

}  // namespace
