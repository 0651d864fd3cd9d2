/*
 * Opens a PulseAudio client on its own threaded main loop and blocks until the context is ready.
 * It then serves as the lock and the wait point for operations made on that context. The context's
 * state callback wakes any waiter. Once the connection was ready, it also passes a context that
 * has gone bad to the failure callback. Teardown detaches the callback and disconnects under the
 * loop lock before stopping the loop.
 */
#include "recorder_capture/audio/pulse/connection.hpp"

namespace recorder_capture::audio::pulse {

namespace {
constexpr const char* CLIENT_NAME = "lumenta";
}

recorder_core::Result<std::shared_ptr<Connection>, std::string> Connection::open() {
    std::shared_ptr<Connection> c(new Connection());
    c->loop_.reset(pa_threaded_mainloop_new());
    if (!c->loop_) return recorder_core::Err(std::string("boucle PulseAudio impossible à créer"));
    pa_threaded_mainloop_set_name(c->loop_.get(), "pulse-audio");
    c->context_.reset(pa_context_new(pa_threaded_mainloop_get_api(c->loop_.get()), CLIENT_NAME));
    if (!c->context_) return recorder_core::Err(std::string("contexte PulseAudio impossible à créer"));
    // The raw pointer must stay valid as long as the callback is set; the destructor clears the
    // callback before the object goes.
    pa_context_set_state_callback(c->context_.get(), &Connection::on_context_state, c.get());

    if (pa_context_connect(c->context_.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        return recorder_core::Err(c->last_error());
    }
    if (pa_threaded_mainloop_start(c->loop_.get()) < 0) {
        return recorder_core::Err(std::string("boucle PulseAudio impossible à lancer"));
    }
    // Tells the destructor that a loop thread exists and must be locked and stopped.
    c->running_ = true;

    // The wait releases this lock while it sleeps, so the state callback can run and signal it.
    Lock lock(*c);
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(c->context_.get());
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) return recorder_core::Err(c->last_error());
        pa_threaded_mainloop_wait(c->loop_.get());
    }
    // Set only after READY, so a failure while connecting comes back as the error here rather than
    // through the failure callback.
    c->ready_ = true;
    return c;
}

Connection::~Connection() {
    if (running_) {
        {
            Lock lock(*this);
            pa_context_set_state_callback(context_.get(), nullptr, nullptr);
            pa_context_disconnect(context_.get());
        }
        pa_threaded_mainloop_stop(loop_.get());
    } else if (context_) {
        pa_context_set_state_callback(context_.get(), nullptr, nullptr);
        pa_context_disconnect(context_.get());
    }
    context_.reset();
    loop_.reset();
}

std::string Connection::last_error() const { return pa_strerror(pa_context_errno(context_.get())); }

bool Connection::wait_for(pa_operation* op) const {
    // Under the lock no callback runs, so the operation cannot end unseen between these lines.
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* self) { static_cast<const Connection*>(self)->signal(); },
        const_cast<Connection*>(this));
    for (;;) {
        const pa_operation_state_t state = pa_operation_get_state(op);
        if (state == PA_OPERATION_DONE) return true;
        if (state == PA_OPERATION_CANCELLED) return false;
        // An operation on a failed context would never finish, so the wait gives up.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) return false;
        pa_threaded_mainloop_wait(loop_.get());
    }
}

void Connection::set_failure_callback(std::function<void(const std::string&)> callback) {
    Lock lock(*this);
    on_failure_ = std::move(callback);
}

void Connection::on_context_state(pa_context* context, void* self) {
    auto* c = static_cast<Connection*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    // Read on the loop thread; `set_failure_callback` writes it under the same lock.
    if (c->ready_ && !PA_CONTEXT_IS_GOOD(state) && c->on_failure_) {
        c->on_failure_(pa_strerror(pa_context_errno(context)));
    }
    c->signal();
}

}  // namespace recorder_capture::audio::pulse
