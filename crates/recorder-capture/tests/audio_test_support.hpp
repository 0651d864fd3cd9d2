#pragma once
// Helpers for the audio tests: modules loaded on the private PulseAudio server for one test, a
// tone played into a sink, and the log events of the process.

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recorder_core/log.hpp"

namespace audio_test {

// The tests run against the server scripts/test.sh starts; without one they are skipped.
inline bool sound_server_present() { return std::getenv("PULSE_SERVER") != nullptr; }

#define REQUIRE_SOUND_SERVER()                                                        \
    do {                                                                              \
        if (!audio_test::sound_server_present()) GTEST_SKIP() << "PULSE_SERVER unset"; \
    } while (0)

// A device name no other test process uses.
inline std::string unique_name(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A module loaded with pactl for the life of the object. Arguments are fixed by the tests.
class PulseModule {
public:
    explicit PulseModule(const std::string& args) {
        index_ = run_command("pactl load-module " + args + " 2>/dev/null");
        if (index_.empty() || index_.find_first_not_of("0123456789") != std::string::npos) index_.clear();
    }
    ~PulseModule() {
        if (!index_.empty()) run_command("pactl unload-module " + index_);
    }
    PulseModule(const PulseModule&) = delete;
    PulseModule& operator=(const PulseModule&) = delete;
    bool loaded() const { return !index_.empty(); }

private:
    std::string index_;
};

// A null sink of its own for one test.
struct TestSink {
    TestSink(const std::string& prefix, const std::string& spec)
        : name(unique_name(prefix)), module("module-null-sink sink_name=" + name + " " + spec) {}
    std::string name;
    PulseModule module;
};

// A fresh null sink renders two seconds ahead, so its monitor stays silent that long after a
// capture connects. Suspending and resuming it restarts its clock at the latency asked for.
inline void restart_clock(const TestSink& sink) {
    run_command("pactl suspend-sink " + sink.name + " 1; pactl suspend-sink " + sink.name + " 0");
}

// Plays a sine tone into a sink until destroyed, in stereo at `rate` (the sink's own rate: an
// idle sink would switch to another), on the left channel only when `left_only`.
class TonePlayer {
public:
    TonePlayer(const std::string& sink, double frequency, float amplitude, std::uint32_t rate = 48000,
               bool left_only = false) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 2};
        pa_buffer_attr attr{static_cast<std::uint32_t>(-1), rate * 2 * 4 / 10, static_cast<std::uint32_t>(-1),
                            static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1)};
        int error = 0;
        simple_ = pa_simple_new(nullptr, "audio-test", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec, nullptr,
                                &attr, &error);
        if (!simple_) return;
        thread_ = std::thread([this, frequency, amplitude, rate, left_only] {
            std::vector<float> chunk(480 * 2);
            std::uint64_t n = 0;
            while (!stop_.load()) {
                for (std::size_t i = 0; i < 480; ++i, ++n) {
                    const float v =
                        amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * n / rate));
                    chunk[2 * i] = v;
                    chunk[2 * i + 1] = left_only ? 0.0f : v;
                }
                int e = 0;
                if (pa_simple_write(simple_, chunk.data(), chunk.size() * sizeof(float), &e) < 0) break;
            }
        });
    }
    ~TonePlayer() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (simple_) pa_simple_free(simple_);
    }
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;
    bool playing() const { return simple_ != nullptr; }

private:
    pa_simple* simple_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct LoggedEvent {
    recorder_core::log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    std::optional<std::string> field(const std::string& name) const {
        for (const auto& [n, v] : fields) {
            if (n == name) return v;
        }
        return std::nullopt;
    }
};

// Every event of the process at DEBUG and above on the capture targets, WARN elsewhere.
class LogCapture final : public recorder_core::log::Layer {
public:
    static LogCapture& instance() {
        static std::shared_ptr<LogCapture> capture = [] {
            auto c = std::make_shared<LogCapture>();
            recorder_core::log::PipelineOptions options;
            options.filter = *recorder_core::log::Filter::parse("warn,recorder_capture=debug");
            options.color = false;
            options.layers.push_back(c);
            recorder_core::log::install(std::move(options));
            return c;
        }();
        return *capture;
    }

    void on_event(const recorder_core::log::Event& event) override {
        LoggedEvent e{event.level, std::string(event.target), std::string(event.message), {}};
        for (const auto& f : event.fields) e.fields.emplace_back(f.name, f.printed);
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }

    std::vector<LoggedEvent> events(const std::string& message) const {
        std::lock_guard lock(mutex_);
        std::vector<LoggedEvent> out;
        for (const auto& e : events_) {
            if (e.message == message) out.push_back(e);
        }
        return out;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<LoggedEvent> events_;
};

}  // namespace audio_test
