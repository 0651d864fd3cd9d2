#pragma once
// One connection to the PulseAudio server: a threaded main loop and its context, ready to use.
// The loop's own thread runs every callback; other threads take the loop lock (`Lock`) before
// touching the context or anything created on it.
//
// Thread-safety: the object may be shared; every use of the context happens under `Lock`.

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <string>

#include "recorder_core/result.hpp"

namespace recorder_capture::audio::pulse {

struct MainLoopDeleter {
    void operator()(pa_threaded_mainloop* loop) const { pa_threaded_mainloop_free(loop); }
};
struct ContextDeleter {
    void operator()(pa_context* context) const { pa_context_unref(context); }
};
struct OperationDeleter {
    void operator()(pa_operation* op) const { pa_operation_unref(op); }
};
struct StreamDeleter {
    void operator()(pa_stream* stream) const { pa_stream_unref(stream); }
};
using MainLoopPtr = std::unique_ptr<pa_threaded_mainloop, MainLoopDeleter>;
using ContextPtr = std::unique_ptr<pa_context, ContextDeleter>;
using OperationPtr = std::unique_ptr<pa_operation, OperationDeleter>;
using StreamPtr = std::unique_ptr<pa_stream, StreamDeleter>;

class Connection {
public:
    // Connects to the server the environment names (PULSE_SERVER, else the usual socket) and
    // waits until the context is ready. The error is PulseAudio's text.
    static recorder_core::Result<std::shared_ptr<Connection>, std::string> open();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    pa_threaded_mainloop* loop() const { return loop_.get(); }
    pa_context* context() const { return context_.get(); }

    // PulseAudio's text for the context's last error. Call under the lock.
    std::string last_error() const;

    // Wakes whoever waits in `wait_for`. Safe to call from the loop's callbacks.
    void signal() const { pa_threaded_mainloop_signal(loop_.get(), 0); }
    // Under the lock: waits until the operation has ended (done or cancelled) or the context
    // has failed. True when the operation completed.
    bool wait_for(pa_operation* op) const;

    // Called on the loop's thread when the context fails after it was ready.
    void set_failure_callback(std::function<void(const std::string&)> callback);

    class Lock {
    public:
        explicit Lock(const Connection& c) : loop_(c.loop()) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

private:
    Connection() = default;
    static void on_context_state(pa_context* context, void* self);

    MainLoopPtr loop_;
    ContextPtr context_;
    bool running_ = false;  // the loop thread was started
    bool ready_ = false;    // set under the lock once the context is ready
    std::function<void(const std::string&)> on_failure_;
};

}  // namespace recorder_capture::audio::pulse
