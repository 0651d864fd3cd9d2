#pragma once
// Characters drawn without a glyph. Every text ImGui draws (its own widgets' and ours) goes
// through ImDrawList::AddText; the link wraps both overloads (imgui.cmake) so that a character
// the font has not baked yet is noted here, on the drawing thread, while a note is open. The
// theme bakes the noted characters between frames.

#include <utility>
#include <vector>

struct ImFont;

namespace lumenta::theme {

struct MissingGlyph {
    const ImFont* font = nullptr;
    char32_t code_point = 0;
    bool operator==(const MissingGlyph&) const = default;
};

// Collects, for its lifetime, what is drawn on this thread without a glyph (each pair once).
class MissingGlyphNote {
public:
    MissingGlyphNote();
    ~MissingGlyphNote();
    MissingGlyphNote(const MissingGlyphNote&) = delete;
    MissingGlyphNote& operator=(const MissingGlyphNote&) = delete;

    const std::vector<MissingGlyph>& missing() const { return missing_; }
    std::vector<MissingGlyph> take() { return std::exchange(missing_, {}); }
    void add(const MissingGlyph& glyph);

private:
    std::vector<MissingGlyph> missing_;
    MissingGlyphNote* outer_ = nullptr;
};

// Notes the characters of [begin, end) that `font` lacks (what the wrapped AddText does).
void note_missing_glyphs(const ImFont* font, const char* begin, const char* end);

}  // namespace lumenta::theme
