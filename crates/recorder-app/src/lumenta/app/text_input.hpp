#pragma once
// The one way a text field edits a std::string: the toolkit writes into the string's own buffer,
// which grows as the text does, and a field with a limit keeps the first characters of whatever
// comes in, typed or pasted. Every field of the window goes through it.

#include <imgui.h>

#include <cstddef>
#include <optional>
#include <string>

namespace lumenta::app {

struct TextInputLimits {
    std::optional<std::size_t> max_chars;  // characters, not bytes
    ImGuiInputTextFlags flags = 0;
};

// One line, with `hint` (none when null) while it is empty. The toolkit's answer: the text
// changed, or with ImGuiInputTextFlags_EnterReturnsTrue, Enter left the field.
bool input_text(const char* id, const char* hint, std::string& text, const TextInputLimits& limits = {});
// Several lines in a box of `size`.
bool input_text_multiline(const char* id, std::string& text, ImVec2 size, const TextInputLimits& limits = {});

}  // namespace lumenta::app
