// Test program: starts the crash-report client from the environment as `lumenta` does, signs a
// user in, logs a little, then crashes the way its argument says. Never installed.

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "lumenta/crash_report/client.hpp"
#include "recorder_core/log.hpp"

namespace core_log = recorder_core::log;

// The crash under test is the memory fault itself: the undefined-behaviour checker must not stop it first.
__attribute__((noinline, no_sanitize("undefined"))) void write_nowhere() {
    volatile int* volatile nowhere = nullptr;  // read at run time: the compiler cannot drop the store
    *nowhere = 1;
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "none";
    const char* home_env = std::getenv("HOME");
    const std::string home = home_env != nullptr ? home_env : "";

    auto reports = lumenta::crash_report::init_from_env("0.4.1", home.empty() ? std::nullopt
                                                                              : std::optional<std::filesystem::path>(home));
    auto options = core_log::options_from_env();
    if (reports.guard) options.layers.push_back(reports.guard->log_layer());
    core_log::install(std::move(options));

    lumenta::crash_report::set_user("u-42", "Camille");
    core_log::info("crasher", fmt::format("lecture de {}/Videos", home));
    core_log::warn("crasher", "avant le plantage", {{"mode", mode}});

    if (mode == "segv") {
        write_nowhere();
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "uncaught") {
        throw std::runtime_error(fmt::format("fichier introuvable : {}/Videos/prise.mp4", home));
    } else if (mode == "thread-uncaught") {
        std::thread([] { throw std::logic_error("état impossible"); }).join();
    } else if (mode == "terminate") {
        std::terminate();
    }
    return 0;
}
