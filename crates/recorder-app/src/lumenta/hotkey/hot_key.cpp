/*
 * Turns key combinations between three forms: the value type, the text form kept in settings, and
 * the French label shown to the user. parse_shortcut reads the text form one token at a time,
 * using modifier_word for modifiers and key_code_from_name for the key, then checks the result
 * with check_needs_modifier. shortcut_label builds the display label from key_display_name and
 * modifier_glyphs. label_from_settings rewrites older glyph labels into today's form, falling back
 * to layout_key_label for the key character.
 */
#include "lumenta/hotkey/hot_key.hpp"

#include <array>
#include <utility>

#include "recorder_core/text.hpp"

namespace lumenta::hotkey {
namespace text = recorder_core::text;

namespace {

// Compares enumerator values, so it only holds for ranges whose enumerators are declared
// consecutively in KeyCode.
bool in_range(KeyCode key, KeyCode first, KeyCode last) {
    return static_cast<int>(key) >= static_cast<int>(first) && static_cast<int>(key) <= static_cast<int>(last);
}

using text::ascii_lowercase;

// Matches after ASCII lowercasing, so "Ctrl" and "CTRL" both give CONTROL; every "cmdor…" alias
// maps to SUPER, not CONTROL; nullopt tells parse_shortcut the token must be the key.
std::optional<std::uint32_t> modifier_word(std::string_view token) {
    static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 13> WORDS = {{
        {"shift", Modifiers::SHIFT},
        {"control", Modifiers::CONTROL},
        {"ctrl", Modifiers::CONTROL},
        {"alt", Modifiers::ALT},
        {"option", Modifiers::ALT},
        {"meta", Modifiers::SUPER},
        {"super", Modifiers::SUPER},
        {"command", Modifiers::SUPER},
        {"cmd", Modifiers::SUPER},
        {"cmdorctrl", Modifiers::SUPER},
        {"cmdorcontrol", Modifiers::SUPER},
        {"commandorctrl", Modifiers::SUPER},
        {"commandorcontrol", Modifiers::SUPER},
    }};
    const std::string lower = ascii_lowercase(token);
    for (const auto& [word, bit] : WORDS) {
        if (word == lower) return bit;
    }
    return std::nullopt;
}

}  // namespace

// The order here (shift, control, alt, meta) differs from modifier_glyphs' order; this form is
// written for the settings file, not shown to the user.
std::string display_hotkey(const HotKey& hotkey) {
    std::string out;
    if (hotkey.modifiers & Modifiers::SHIFT) out += "shift+";
    if (hotkey.modifiers & Modifiers::CONTROL) out += "control+";
    if (hotkey.modifiers & Modifiers::ALT) out += "alt+";
    if (hotkey.modifiers & Modifiers::SUPER) out += "meta+";
    out += key_code_name(hotkey.key);
    return out;
}

std::string key_display_name(KeyCode key) {
    const std::string_view name = key_code_name(key);
    // Drops a three-character prefix from the code name, so a name like KeyM gives "M"; the digit
    // range drops five characters.
    if (in_range(key, KeyCode::KeyA, KeyCode::KeyZ)) return std::string(name.substr(3));
    if (in_range(key, KeyCode::Digit0, KeyCode::Digit9)) return std::string(name.substr(5));
    // The size check keeps a name that is exactly "Numpad" out of this branch, since it would
    // leave nothing after the prefix; such a name falls through to the switch.
    if (constexpr std::string_view numpad = "Numpad"; name.size() > numpad.size() && name.starts_with(numpad)) {
        return "Pavé " + std::string(name.substr(numpad.size()));
    }
    switch (key) {
        case KeyCode::ArrowDown: return "↓";
        case KeyCode::ArrowLeft: return "←";
        case KeyCode::ArrowRight: return "→";
        case KeyCode::ArrowUp: return "↑";
        case KeyCode::Backspace: return "Retour arrière";
        case KeyCode::Enter: return "Entrée";
        case KeyCode::Space: return "Espace";
        case KeyCode::Tab: return "Tab";
        case KeyCode::Insert: return "Inser";
        case KeyCode::Delete: return "Suppr";
        case KeyCode::Home: return "Début";
        case KeyCode::End: return "Fin";
        case KeyCode::PageUp: return "Page préc.";
        case KeyCode::PageDown: return "Page suiv.";
        case KeyCode::Minus: return "\u2212";
        case KeyCode::Backquote: return "`";
        case KeyCode::Backslash: return "\\";
        case KeyCode::BracketLeft: return "[";
        case KeyCode::BracketRight: return "]";
        case KeyCode::Comma: return ",";
        case KeyCode::Equal: return "=";
        case KeyCode::Period: return ".";
        case KeyCode::Semicolon: return ";";
        case KeyCode::Slash: return "/";
        case KeyCode::ContextMenu: return "Menu";
        case KeyCode::MetaLeft: return "SuperLeft";
        case KeyCode::MetaRight: return "SuperRight";
        case KeyCode::FnLock: return "Fn";
        default: return std::string(name);
    }
}

// Control, Alt, Maj, Super is the label order, so SHIFT|CONTROL with "M" gives "Ctrl+Maj+M".
std::string modifier_glyphs(std::uint32_t modifiers, std::string_view key_name) {
    std::string out;
    if (modifiers & Modifiers::CONTROL) out += "Ctrl+";
    if (modifiers & Modifiers::ALT) out += "Alt+";
    if (modifiers & Modifiers::SHIFT) out += "Maj+";
    if (modifiers & Modifiers::SUPER) out += "Super+";
    out += key_name;
    return out;
}

std::string layout_key_label(std::string_view typed) {
    // The size is in bytes, so only single-byte characters are looked up; "é" skips the table and
    // is upper-cased below.
    if (typed.size() == 1) {
        const char c = typed[0];
        static constexpr std::array<std::pair<char, KeyCode>, 12> PUNCTUATION = {{
            {'-', KeyCode::Minus}, {'\'', KeyCode::Quote}, {'`', KeyCode::Backquote}, {'\\', KeyCode::Backslash},
            {'[', KeyCode::BracketLeft}, {']', KeyCode::BracketRight}, {',', KeyCode::Comma}, {'=', KeyCode::Equal},
            {'.', KeyCode::Period}, {';', KeyCode::Semicolon}, {'/', KeyCode::Slash}, {' ', KeyCode::Space},
        }};
        for (const auto& [character, key] : PUNCTUATION) {
            if (character == c) return key_display_name(key);
        }
    }
    // A key's label stays one character: "ß" keeps its form.
    return text::to_upper(typed, text::UpperCase::OneForOne);
}

std::string label_from_settings(std::string_view stored) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> GLYPHS = {{
        {"⌃", "Ctrl+"}, {"⌥", "Alt+"}, {"⇧", "Maj+"}, {"⌘", "Super+"},
    }};
    std::string out;
    bool glyphs = false;
    // Passes repeat until one finds no glyph, so glyphs in any order are consumed: "⌃⌥M" strips
    // "⌃" then "⌥" in the first pass, leaving out="Ctrl+Alt+" and stored="M", and the second pass
    // finds none.
    for (bool found = true; found;) {
        found = false;
        for (const auto& [glyph, name] : GLYPHS) {
            if (stored.starts_with(glyph)) {
                out += name;
                stored.remove_prefix(glyph.size());
                found = glyphs = true;
            }
        }
    }
    // With no glyph, out is still empty, so the stored label comes back unchanged.
    if (!glyphs) return out + std::string(stored);
    // The key as the old capture wrote it: the layout's character.
    return out + (stored.size() == 1 ? layout_key_label(stored) : std::string(stored));
}

std::string shortcut_label(const HotKey& hotkey) {
    return modifier_glyphs(hotkey.modifiers, key_display_name(hotkey.key));
}

std::optional<std::string> check_needs_modifier(std::uint32_t modifiers, KeyCode key) {
    // Shift alone does not count, so shift+KeyA is refused while a bare F8 or Delete passes.
    if (modifiers & (Modifiers::CONTROL | Modifiers::ALT | Modifiers::SUPER)) return std::nullopt;
    if (in_range(key, KeyCode::F1, KeyCode::F12) || in_range(key, KeyCode::F13, KeyCode::F24)) return std::nullopt;
    switch (key) {
        case KeyCode::Delete:
        case KeyCode::End:
        case KeyCode::Home:
        case KeyCode::Insert:
        case KeyCode::PageDown:
        case KeyCode::PageUp:
        case KeyCode::PrintScreen:
        case KeyCode::ScrollLock:
        case KeyCode::Pause:
            return std::nullopt;
        default:
            return std::string(NEEDS_MODIFIER_ERROR);
    }
}

std::optional<LabelledShortcut> parse_shortcut(std::string_view input) {
    // Invalid UTF-8 is refused before any token is split.
    if (!text::is_valid_utf8(input)) return std::nullopt;
    std::string_view rest = text::trim(input);
    std::uint32_t modifiers = 0;
    std::optional<KeyCode> key;
    for (;;) {
        const std::size_t plus = rest.find('+');
        const std::string_view token = text::trim(rest.substr(0, plus));
        // Empty input, a leading or trailing "+", or "++" all give an empty token and fail, so "+"
        // itself can never be the key.
        if (token.empty()) return std::nullopt;
        if (auto bit = modifier_word(token)) {
            // A repeated modifier is ORed in again and has no further effect.
            modifiers |= *bit;
        } else {
            // Exactly one token names the key.
            if (key) return std::nullopt;
            key = key_code_from_name(token);
            if (!key) return std::nullopt;
        }
        if (plus == std::string_view::npos) break;
        rest = rest.substr(plus + 1);
    }
    // A combination with only modifiers and no key, or one that breaks the modifier rule, is
    // refused here.
    if (!key || check_needs_modifier(modifiers, *key)) return std::nullopt;
    HotKey hotkey{modifiers, *key};
    return LabelledShortcut{shortcut_label(hotkey), hotkey};
}

}  // namespace lumenta::hotkey
