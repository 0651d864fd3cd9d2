/*
 * Records which characters are drawn without a glyph in their font by wrapping both
 * ImDrawList::AddText overloads at link time. The notes form a per-thread stack: each
 * MissingGlyphNote pushes itself when built and restores the outer note when destroyed. Only the
 * innermost open note receives entries, and nothing is recorded while no note is open. Each
 * wrapper notes the text against the font it will draw with, then calls the real function with
 * unchanged arguments.
 */
#include "lumenta/theme/drawn_text.hpp"

#include <algorithm>
#include <cstring>

#include <imgui.h>
#include <imgui_internal.h>

namespace lumenta::theme {

namespace {
// The note open on this thread, innermost first (only the window's thread draws).
thread_local MissingGlyphNote* open_note = nullptr;
}  // namespace

// Notes must be destroyed in reverse order of creation, on the thread that made them, for the
// restored pointer to be the right outer note.
MissingGlyphNote::MissingGlyphNote() : outer_(open_note) { open_note = this; }
MissingGlyphNote::~MissingGlyphNote() { open_note = outer_; }

// A linear search keeps each (font, code point) pair only once, in the order first seen.
void MissingGlyphNote::add(const MissingGlyph& glyph) {
    if (std::find(missing_.begin(), missing_.end(), glyph) == missing_.end()) missing_.push_back(glyph);
}

void note_missing_glyphs(const ImFont* font, const char* begin, const char* end) {
    if (open_note == nullptr || font == nullptr || begin == nullptr) return;
    // A null end means a NUL-terminated string, as ImGui's own callers pass it.
    if (end == nullptr) end = begin + std::strlen(begin);
    for (const char* s = begin; s < end;) {
        unsigned int c = 0;
        // ImGui's own decoding, so that the note sees what the font will be asked for.
        s += ImTextCharFromUtf8(&c, s, end);
        // A decoded zero ends the scan, as an embedded NUL would.
        if (c == 0) break;
        if (c < 0x20) continue;  // line breaks and controls are never drawn
        // The lookup skips the fallback, so a character the font would draw as its fallback glyph
        // still counts as missing.
        if (font->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) open_note->add({font, c});
    }
}

}  // namespace lumenta::theme

// The wrapped ImDrawList::AddText overloads (see imgui.cmake).
extern "C" {
// With the linker wrapping these symbols, the __real_ names reach the unwrapped ImGui functions.
void __real__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(ImDrawList*, const ImFont*, float,
                                                                         const ImVec2&, ImU32, const char*,
                                                                         const char*, float, const ImVec4*);
void __real__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_(ImDrawList*, const ImVec2&, ImU32, const char*, const char*);

void __wrap__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(ImDrawList* list, const ImFont* font,
                                                                         float size, const ImVec2& pos, ImU32 col,
                                                                         const char* begin, const char* end,
                                                                         float wrap_width, const ImVec4* clip) {
    // A null font means the draw list's current font, which is what the real call draws with.
    lumenta::theme::note_missing_glyphs(font ? font : list->_Data->Font, begin, end);
    __real__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(list, font, size, pos, col, begin, end,
                                                                        wrap_width, clip);
}

void __wrap__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_(ImDrawList* list, const ImVec2& pos, ImU32 col,
                                                      const char* begin, const char* end) {
    lumenta::theme::note_missing_glyphs(list->_Data->Font, begin, end);
    __real__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_(list, pos, col, begin, end);
}
}
