/*
 * Binds ImGui text fields directly to a std::string. A Bound holding the string and the optional
 * character limit is passed as the callback's user data. The resize event grows the string and
 * points ImGui at its new buffer. The edit event, enabled only when a limit is set, cuts the text
 * back to the first max_chars characters.
 */
#include "lumenta/app/text_input.hpp"

#include <string_view>

#include "recorder_core/text.hpp"

namespace lumenta::app {

namespace {

struct Bound {
    std::string* text;
    std::optional<std::size_t> max_chars;
};

int bound_callback(ImGuiInputTextCallbackData* data) {
    auto* bound = static_cast<Bound*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        // The string is resized to the length ImGui asks for, and Buf is repointed at its storage,
        // which may have moved.
        bound->text->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = bound->text->data();
    } else if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit && bound->max_chars) {
        const std::string_view now(data->Buf, static_cast<std::size_t>(data->BufTextLen));
        // Counts characters, not bytes. With a limit of 3, "héllo" keeps "hél", which is 4 bytes
        // in UTF-8, so kept is 4 and every byte after it is deleted.
        if (recorder_core::text::count_chars(now) > *bound->max_chars) {
            const auto kept = static_cast<int>(recorder_core::text::first_chars(now, *bound->max_chars).size());
            data->DeleteChars(kept, data->BufTextLen - kept);
        }
    }
    return 0;
}

ImGuiInputTextFlags bound_flags(const TextInputLimits& limits) {
    // Resize is always requested, because the string's buffer is the field's only storage.
    ImGuiInputTextFlags flags = limits.flags | ImGuiInputTextFlags_CallbackResize;
    if (limits.max_chars) flags |= ImGuiInputTextFlags_CallbackEdit;
    return flags;
}

}  // namespace

bool input_text(const char* id, const char* hint, std::string& text, const TextInputLimits& limits) {
    Bound bound{&text, limits.max_chars};
    return ImGui::InputTextWithHint(id, hint, text.data(), text.capacity() + 1, bound_flags(limits), bound_callback,
                                    &bound);
}

bool input_text_multiline(const char* id, std::string& text, ImVec2 size, const TextInputLimits& limits) {
    Bound bound{&text, limits.max_chars};
    return ImGui::InputTextMultiline(id, text.data(), text.capacity() + 1, size, bound_flags(limits), bound_callback,
                                     &bound);
}

}  // namespace lumenta::app
