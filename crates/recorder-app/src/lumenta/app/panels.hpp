#pragma once
// The panels and dialogs the frame draws, in the frame's order. Each draws into the ImGui region
// the frame has opened for it (a child window of the size the layout gives) and keeps no state of
// its own: it draws from the window model (`RecorderApp::model`), binds its fields to the model's
// forms, and hands what the player asked to the model, which changes the state and sends the
// commands.

namespace lumenta::window {
class Frame;
}

namespace lumenta::app {

class RecorderApp;

void record_panel(RecorderApp& app);
void quit_after_upload_banner(RecorderApp& app);
void settings_column(RecorderApp& app);
// The compact audio rows at the bottom of the central area while recording.
void audio_panel(RecorderApp& app);
// Heights of the two panels that share the bottom of the central area, as their content needs.
float audio_panel_height(const RecorderApp& app);

// The quit state machine, once per frame before the session tick; it may cancel a close request.
void run_quit_flow(RecorderApp& app, window::Frame& frame);
void publish_dialog(RecorderApp& app);
void bug_report_dialog(RecorderApp& app);
void quit_dialog(RecorderApp& app, window::Frame& frame);

}  // namespace lumenta::app

namespace lumenta::session {
void session_panel(app::RecorderApp& app);
float session_panel_height(const app::RecorderApp& app);
void session_list(app::RecorderApp& app);
}  // namespace lumenta::session

namespace lumenta::preview {
struct PreviewView {
    static void show(app::RecorderApp& app, window::Frame& frame);
};
}  // namespace lumenta::preview
