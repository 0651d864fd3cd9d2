#include "lumenta/app/window_mode.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "lumenta/app/recorder_app.hpp"
#include "recorder_core/log.hpp"
#include "lumenta/theme/texture.hpp"
#include "lumenta/window/shell.hpp"

namespace lumenta::app {

namespace {

// An icon that cannot be decoded leaves the window without one, silently.
std::optional<window::Icon> window_icon() {
    auto decoded = theme::decode_png(theme::window_icon_png());
    if (!decoded) return std::nullopt;
    return window::Icon{static_cast<int>(decoded->width), static_cast<int>(decoded->height), std::move(decoded->rgba)};
}

// Names of the threads of this process still running, the main thread's included.
std::string thread_names() {
    std::error_code error;
    std::string names;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        std::getline(comm, name);
        names += names.empty() ? name : "," + name;
    }
    return names;
}

}  // namespace

process::RunResult run_window_mode(const process::stop_signals::Guard& signals) {
    window::WindowOptions options;
    options.title = "Korvala Companion";
    options.width = 1200;
    options.height = 760;
    options.min_width = 960;
    options.min_height = 640;
    options.app_id = "lumenta";
    options.icon = window_icon();
    // The window sleeps in its event wait, which a signal does not end: the watcher wakes it, and
    // its next frame acts on the signal. It outlives the window; a wake-up then does nothing.
    std::optional<process::stop_signals::Watcher> watcher;
    auto create = [&](window::CreationContext& context) {
        watcher.emplace(signals, [waker = context.waker] { waker.wake(); });
        return app_creator(context);
    };
    auto ran = window::run_window(options, create);
    watcher.reset();
    recorder_core::log::debug("lumenta", "fenêtre fermée", {{"threads", thread_names()}});
    if (!ran) return recorder_core::Err(process::RunError{fmt::format("{} : {}", window::LAYER_NAME, ran.error()), std::nullopt});
    return *ran;
}

}  // namespace lumenta::app
