/*
 * Computes one frame of the quit state machine from the current mode and the frame's inputs. A
 * dialog or banner action settles the frame by itself; otherwise the mode decides, and a close
 * request while uploads are pending moves Normal to Confirming.
 */
#include "lumenta/model/quit_state.hpp"

namespace lumenta::model {

QuitDecision quit_step(const QuitInput& in) {
    QuitDecision out;
    out.mode = in.mode;
    out.failures_seen = in.failures_seen;
    switch (in.action) {
    case QuitAction::None: break;
    case QuitAction::QuitNow:
        out.mode = QuitMode::Closing;
        out.send_close = true;
        return out;
    case QuitAction::Stay: out.mode = QuitMode::Normal; return out;
    case QuitAction::QuitAfterUploads:
        out.mode = QuitMode::AfterUploads;
        // Records the failure count as of this choice, so only a later failure, for example
        // failed_uploads going from 2 to 3, ends the wait below.
        out.failures_seen = in.failed_uploads;
        return out;
    }
    if (in.mode == QuitMode::Confirming) {
        if (!in.pending) {
            out.mode = QuitMode::Closing;
            out.send_close = true;
        } else {
            out.cancel_close = in.close_requested;
        }
        return out;
    }
    if (in.mode == QuitMode::AfterUploads) {
        // After the toast the code falls through, so a close request in the same frame with
        // uploads still pending opens the dialog again.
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

}  // namespace lumenta::model
