#pragma once
// The modal card the publish, bug-report and quit dialogs share: a backdrop over the whole window
// (the rest of the window does not react while it is shown), the card centred on top with its
// stripe, eyebrow and title, then the dialog's own content. Also the text fields and the
// frameless buttons the dialogs draw with.
//
// Dialogs stack in the frame's drawing order: publish at the bottom, then the bug report, then the
// quit dialog on top. Only the topmost one takes Escape, and only while no popup is open.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "lumenta/theme/palette.hpp"
#include "lumenta/theme/widgets.hpp"

namespace lumenta::app {

class RecorderApp;

enum class DialogLayer { Publish, BugReport, Quit };

struct VisibleDialogs {
    bool publish = false;
    bool bug_report = false;
    bool quit = false;
};

// Which dialogs this frame shows, from the state as it stands.
VisibleDialogs visible_dialogs(const RecorderApp& app);
// True when no dialog above `layer` is shown.
bool dialog_topmost(DialogLayer layer, const VisibleDialogs& visible);

inline constexpr float CARD_MARGIN = 24;
inline constexpr float CARD_STRIPE = 4;
inline constexpr float CARD_SPACING = 12;
inline constexpr theme::Rgba CARD_EYEBROW = theme::Rgba::opaque(255, 143, 162);

// Opens the backdrop and the card for this frame; the destructor closes them. Escape is read (and
// taken from the frame's input) before the content is drawn, so a text field of the card does
// not also act on it.
class DialogCard {
public:
    DialogCard(const char* id, float width, std::string_view eyebrow, std::string_view title, bool topmost);
    ~DialogCard();
    DialogCard(const DialogCard&) = delete;
    DialogCard& operator=(const DialogCard&) = delete;

    float content_width() const { return width_ - 2 * CARD_MARGIN; }
    // A click on the backdrop outside the card in this frame.
    bool backdrop_clicked() const { return backdrop_clicked_; }
    // Escape in this frame while the card was topmost and no popup was open.
    bool escape() const { return escape_; }

private:
    float width_;
    bool backdrop_clicked_ = false;
    bool escape_ = false;
};

// Upper-cased in saira-condensed-700 with the given letter spacing.
theme::Galley spaced_caps(std::string_view text, theme::Rgba colour, float size, float spacing);

struct TextFieldResult {
    bool changed = false;    // the text changed this frame
    bool submitted = false;  // Enter left the field
    ImVec2 min{0, 0};
    ImVec2 max{0, 0};
};

struct TextFieldOptions {
    const char* hint = "";
    float width = 0;
    std::optional<std::size_t> max_chars;  // characters, not bytes
    int rows = 0;                          // 0: one line; else a multi-line field this many rows high
    bool enter_submits = false;
};

// A dialog's text field (`input_text`) on a std::string, text size 14, at least 36 high, 10 of
// inner margin left and right.
TextFieldResult text_field(const char* id, std::string& text, const TextFieldOptions& options);

// A button drawn as its text only; with `frame_on_hover` it shows a fill while hovered.
theme::Response text_button(std::string_view label, float size, theme::Rgba colour, float min_height,
                            bool frame_on_hover);

// The width `styled_button` takes for this label.
float styled_button_width(std::string_view label, float min_width);

}  // namespace lumenta::app
