/*
 * Decides whether to hold back or send a close, from the quit mode, the pending uploads, the
 * failure counts and the window's close request. run_quit_state then applies that decision to the
 * app and the window.
 */
#include "lumenta/app/quit_state.hpp"

namespace lumenta::app {

QuitDecision quit_step(const QuitInput& in) {
    QuitDecision out;
    out.mode = in.mode;
    if (in.mode == QuitMode::Confirming) {
        // With nothing left to upload, the close goes out.
        if (!in.pending) {
            out.mode = QuitMode::Closing;
            out.send_close = true;
        } else {
            out.cancel_close = in.close_requested;
        }
        return out;
    }
    if (in.mode == QuitMode::AfterUploads) {
        // A failure count that differs from the one seen ends the wait-for-uploads mode with a
        // toast, then falls through to the Normal check below.
        if (in.failed_uploads != in.failures_seen) {
            out.mode = QuitMode::Normal;
            out.toast = QUIT_UPLOAD_FAILED_TOAST;
        } else if (!in.pending) {
            out.mode = QuitMode::Closing;
            out.send_close = true;
            return out;
        } else {
            out.cancel_close = in.close_requested;
            return out;
        }
    }
    // Normal, or Closing, which is never held back.
    if (in.pending && in.close_requested && out.mode != QuitMode::Closing) {
        out.cancel_close = true;
        out.mode = QuitMode::Confirming;
    }
    return out;
}

void run_quit_state(RecorderApp& app, window::Frame& frame) {
    const auto decision = quit_step(QuitInput{app.quit_mode, session::upload_status(app.controller).has_value(),
                                              app.controller.failed_uploads, app.quit_failures_seen,
                                              frame.close_requested()});
    app.quit_mode = decision.mode;
    if (decision.cancel_close) frame.cancel_close();
    if (decision.send_close) frame.request_close();
    if (decision.toast) app.push_toast(*decision.toast);
}

}  // namespace lumenta::app
