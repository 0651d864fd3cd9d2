#pragma once
// The bug-report dialog: a title and a description, checked, then sent by the cloud worker with the
// version, the system, and (unless the box is unticked) the technical context and recent log lines.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "lumenta/app/dialog_card.hpp"
#include "lumenta/app/dialog_pieces.hpp"
#include "lumenta/app/recorder_app.hpp"
#include "recorder_cloud/api/records.hpp"
#include "recorder_core/result.hpp"

namespace lumenta::app {

inline constexpr float BUG_REPORT_DIALOG_WIDTH = 560;
inline constexpr std::size_t BUG_TITLE_MIN_CHARS = 5;
inline constexpr std::size_t BUG_DESCRIPTION_MIN_CHARS = 10;
inline constexpr std::size_t BUG_TITLE_MAX_CHARS = 120;
inline constexpr std::size_t BUG_DESCRIPTION_MAX_CHARS = 5000;

// What a report carries beside the user's texts.
struct ReportEnvironment {
    std::string os;                                // "{system} {architecture}", always sent
    std::map<std::string, std::string> technical;  // the technical context, without "OS"
    std::vector<std::string> logs;
};

// The report to send, or the dialog's message when a text is too short (characters, not bytes,
// counted after trimming). Without the technical information only "OS" is attached and no logs.
recorder_core::Result<recorder_cloud::api::BugReport, std::string> build_bug_report(const BugReportForm& form,
                                                                                    const ReportEnvironment& env);

// The technical context entries from the window's state in this frame.
std::map<std::string, std::string> technical_context(const RecorderApp& app);

// This machine's system and architecture as the kernel names them, e.g. "linux x86_64".
std::string operating_system();

struct BugReportDialogView {
    bool shown = false;
    TextFieldResult title;
    TextFieldResult description;
    BugReportButtons buttons;
};

BugReportDialogView draw_bug_report_dialog(RecorderApp& app);

}  // namespace lumenta::app
