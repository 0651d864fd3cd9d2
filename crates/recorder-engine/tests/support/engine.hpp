#pragma once
// For the engine tests: the engine on its own thread with its events read as they come, spawned
// and configured as the recording tests start, and a folder for their takes.

#include <chrono>
#include <filesystem>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "recorder_core/testing/temp_dir.hpp"
#include "recorder_engine/runtime.hpp"

namespace engine_support {

using recorder_engine::EngineCommand;
using recorder_engine::EngineEvent;
using recorder_engine::EngineHandle;

using recorder_core::testing::TempDir;

// An event as the tests compare them: "StateChanged(Idle)", "Error(text)", "Configured" …
std::string describe(const EngineEvent& e);

// The first display with the default microphone and system sound, writing into `dir`.
recorder_core::RecordingConfig config_for(const recorder_core::SourceList& sources, const std::filesystem::path& dir);

// The engine spawned on the test display (no repaint hook). `wait` reads events until one of
// type T arrives; everything read on the way is kept in `seen`, progress and liveness left out.
class TestEngine {
public:
    TestEngine() : handle(EngineHandle::spawn(nullptr).value()) {}

    void send(EngineCommand command) { handle.send(std::move(command)); }

    template <class T>
    T wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto r = handle.events.recv_until(deadline);
            if (!r) {
                ADD_FAILURE() << "no " << typeid(T).name() << " event; seen: " << joined();
                return T{};
            }
            // Progress and the sound's liveness come whenever the machine lets them.
            if (!r->template is<EngineEvent::Progress>() && !r->template is<EngineEvent::SoundLive>()) {
                seen.push_back(describe(*r));
            }
            if (auto* hit = r->template get_if<T>()) return std::move(*hit);
        }
    }

    // What `seen` holds, each followed by a space.
    std::string joined() const;

    EngineHandle handle;
    std::vector<std::string> seen;
};

// The engine with its first source list read, then configured with `config_for(…, dir)` and its
// answer read: where the recording tests start.
struct ConfiguredEngine : TestEngine {
    explicit ConfiguredEngine(const std::filesystem::path& dir);

    EngineEvent::Sources list;
    EngineEvent::Configured configured;
};

}  // namespace engine_support
