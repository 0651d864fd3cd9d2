/*
 * Builds a RecorderApp for tests without a window or GL, on a fresh temporary settings folder. The
 * test holds the other ends of four unbounded channels: it receives the engine and cloud commands
 * the app sends and sends it engine and cloud events. The hotkey service is a fake that writes
 * each call to a shared HotkeyCalls, which the test reads and can set to refuse registrations.
 * Commands are collected without blocking by take_engine_commands and take_cloud_commands, and
 * count_engine counts those of one type.
 */
#pragma once
// A `RecorderApp` whose engine and cloud worker are played by the test through channels, with a
// fake hotkey service and a settings file in a fresh temporary folder. No window, no GL.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumenta/app/recorder_app.hpp"
#include "recorder_core/channel.hpp"

namespace lumenta::app::testing {

namespace channel = recorder_core::channel;
using recorder_cloud::worker::CloudCommand;
using recorder_cloud::worker::CloudEvent;
using recorder_engine::EngineCommand;
using recorder_engine::EngineEvent;

// What the fake hotkey service was asked; every registration fails with `refusal` when set.
struct HotkeyCalls {
    // Holds "register <key>" and "unregister <key>", in the order the calls came.
    std::vector<std::string> log;
    std::optional<std::string> refusal;
};

class FakeHotkeyService final : public hotkey::HotkeyService {
public:
    // The HotkeyCalls is shared, so the test can still read the log once the app owns the service.
    explicit FakeHotkeyService(std::shared_ptr<HotkeyCalls> calls) : calls_(std::move(calls)) {}
    recorder_core::Result<void, hotkey::HotkeyError> register_hotkey(const hotkey::HotKey& key) override {
        calls_->log.push_back("register " + hotkey::display_hotkey(key));
        if (calls_->refusal) return recorder_core::Err(hotkey::HotkeyError{*calls_->refusal});
        return {};
    }
    // Unregistering always succeeds and is logged even while registrations are refused.
    recorder_core::Result<void, hotkey::HotkeyError> unregister_hotkey(const hotkey::HotKey& key) override {
        calls_->log.push_back("unregister " + hotkey::display_hotkey(key));
        return {};
    }

private:
    std::shared_ptr<HotkeyCalls> calls_;
};

class AppHarness {
public:
    AppHarness() {
        // The counter gives each harness in one process its own folder, on top of the process id.
        folder_ = std::filesystem::temp_directory_path() /
                  ("lumenta-app-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(folder_);
        auto [engine_tx, engine_rx] = channel::unbounded<EngineCommand>();
        auto [engine_event_tx, engine_event_rx] = channel::unbounded<EngineEvent>();
        auto [cloud_tx, cloud_rx] = channel::unbounded<CloudCommand>();
        auto [cloud_event_tx, cloud_event_rx] = channel::unbounded<CloudEvent>();
        // The app gets the command senders and event receivers, and the test keeps the opposite
        // ends.
        engine_commands = std::move(engine_rx);
        engine_events = std::move(engine_event_tx);
        cloud_commands = std::move(cloud_rx);
        cloud_events = std::move(cloud_event_tx);

        auto settings = settings::Settings::load_from(folder_ / "settings.txt");
        // The factory captures its own copy of the shared pointer, so each service it makes writes
        // into the HotkeyCalls the test reads.
        auto calls = hotkey_calls;
        auto started = hotkey::MarkerHotkey::start(
            settings, [] {},
            [calls](hotkey::HotkeyHandler) -> recorder_core::Result<std::unique_ptr<hotkey::HotkeyService>,
                                                                    hotkey::HotkeyError> {
                return std::unique_ptr<hotkey::HotkeyService>(std::make_unique<FakeHotkeyService>(calls));
            });
        app = std::make_unique<RecorderApp>(
            recorder_engine::EngineHandle::on_channels(std::move(engine_tx), std::move(engine_event_rx)),
            recorder_cloud::worker::CloudHandle::on_channels(std::move(cloud_tx), std::move(cloud_event_rx),
                                                             recorder_cloud::CloudConfig{"http://127.0.0.1:9/api",
                                                                                         "http://127.0.0.1:9"}),
            std::move(settings), std::move(started), window::RenderState{"test", "3.3"});
    }
    ~AppHarness() {
        // The app is destroyed before its folder is removed.
        app.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    const std::filesystem::path& folder() const { return folder_; }

    std::vector<EngineCommand> take_engine_commands() {
        std::vector<EngineCommand> out;
        // Drains every command queued so far and stops at the first try_recv that is not ok, so it
        // never waits.
        for (auto r = engine_commands.try_recv(); r.ok(); r = engine_commands.try_recv()) out.push_back(std::move(*r));
        return out;
    }
    std::vector<CloudCommand> take_cloud_commands() {
        std::vector<CloudCommand> out;
        for (auto r = cloud_commands.try_recv(); r.ok(); r = cloud_commands.try_recv()) out.push_back(std::move(*r));
        return out;
    }
    template <class Command>
    std::size_t count_engine(const std::vector<EngineCommand>& commands) const {
        std::size_t n = 0;
        // `template` is needed because `is` is a member template of a type that depends on the
        // template parameter.
        for (const auto& c : commands) n += c.template is<Command>() ? 1 : 0;
        return n;
    }

    std::shared_ptr<HotkeyCalls> hotkey_calls = std::make_shared<HotkeyCalls>();
    channel::Receiver<EngineCommand> engine_commands;
    channel::Sender<EngineEvent> engine_events;
    channel::Receiver<CloudCommand> cloud_commands;
    channel::Sender<CloudEvent> cloud_events;
    std::unique_ptr<RecorderApp> app;

private:
    static int& counter() {
        // A function-local static, so the count carries on across every harness built in this
        // process.
        static int n = 0;
        return n;
    }
    std::filesystem::path folder_;
};

}  // namespace lumenta::app::testing
