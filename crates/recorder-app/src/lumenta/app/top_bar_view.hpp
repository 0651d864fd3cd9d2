#pragma once
// What the top bar shows, decided from the application state without drawing anything: the
// status chip's row, the account controls, the session's piece, and the invitation-code box's
// segment widths. The drawing (top_bar.cpp) only lays these out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lumenta/session/session_controller.hpp"
#include "recorder_cloud/api/records.hpp"
#include "recorder_engine/error.hpp"

namespace lumenta::app {

class RecorderApp;

enum class ChipColours { Rec, Calm, Warning };

struct ChipRow {
    std::string caption;
    std::optional<std::string> detail;
    ChipColours colours = ChipColours::Calm;
    friend bool operator==(const ChipRow&, const ChipRow&) = default;
};

struct ChipInput {
    recorder_engine::EngineState engine = recorder_engine::EngineState::Idle;
    std::optional<recorder_cloud::api::SessionStatus> session;
    std::optional<std::chrono::seconds> elapsed;  // set while the local recording runs
    std::optional<session::UploadStatus> upload;
    bool has_source = false;
};

// "Recording": the engine records, or the session is in its take.
bool chip_recording(const ChipInput& in);
// The first matching row of the chip's table.
ChipRow chip_row(const ChipInput& in);

// "05:09" below an hour, "1:00:00" from there on; negative counts as 0.
std::string format_elapsed(std::chrono::seconds elapsed);
// round(min(sent / total, 1) × 100), halves away from zero; total must be above 0.
int upload_percent(std::uint64_t sent, std::uint64_t total);

enum class AccountView { SignOutAndName, NameOnly, SignIn, LoginPending };
enum class SessionView { None, CodeBox, Label };

struct TopBarView {
    ChipRow chip;
    bool bug_button = false;
    AccountView account = AccountView::SignIn;
    std::string username;
    SessionView session = SessionView::None;
    bool locked = false;  // the label's lock note
    std::string invite_code;
};

TopBarView top_bar_view(const RecorderApp& app, std::chrono::steady_clock::time_point now);

// The invitation-code box from the widths of its three texts.
struct CodeBoxSegments {
    float caption = 0;
    float code = 0;
    float copy = 0;
    float box_width = 0;
    static constexpr float HEIGHT = 34;
};
CodeBoxSegments code_box_segments(float caption_width, float code_width, float copy_width);

}  // namespace lumenta::app
