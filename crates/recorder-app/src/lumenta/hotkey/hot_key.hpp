#pragma once
// A global key combination: its value type, its text form (what the settings file keeps), its
// French display label, the rule that refuses plain keys and the parser of the text form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumenta/hotkey/key_code.hpp"

namespace lumenta::hotkey {

// Modifier bits of a HotKey; the settings file writes them as "alt", "control", "meta", "shift".
struct Modifiers {
    static constexpr std::uint32_t ALT = 0x1;
    static constexpr std::uint32_t CONTROL = 0x8;
    static constexpr std::uint32_t SUPER = 0x40;
    static constexpr std::uint32_t SHIFT = 0x200;
};

struct HotKey {
    std::uint32_t modifiers = 0;
    KeyCode key = KeyCode::F8;

    // Identifies the combination in press events: the modifiers above the key's index.
    std::uint32_t id() const { return (modifiers << 16) | static_cast<std::uint32_t>(key); }

    bool operator==(const HotKey&) const = default;
};

inline constexpr const char* NEEDS_MODIFIER_ERROR =
    "Ajoute Ctrl, Alt ou Super à cette touche (seule, elle gênerait la saisie en jeu).";

// Text form: "shift+", "control+", "alt+", "meta+" for the modifiers held, then the code name
// ("control+alt+KeyM", "F8").
std::string display_hotkey(const HotKey& hotkey);

// The key's name as the user reads it ("M", "Pavé 5", "Suppr", "F8").
std::string key_display_name(KeyCode key);

// The names a Linux keyboard bears for the modifiers held, in the order Ctrl, Alt, Maj (Shift),
// Super, each followed by "+", then `key_name` ("Ctrl+Alt+M").
std::string modifier_glyphs(std::uint32_t modifiers, std::string_view key_name);

// The display label: modifier names then the key's display name ("Ctrl+Maj+M").
std::string shortcut_label(const HotKey& hotkey);

// The label of a key as the current layout types it: the name the table above gives the key
// that character stands for ("-" is "−", "'" is "Quote", "a" is "A"), else the character
// upper-cased ("é" is "É").
std::string layout_key_label(std::string_view typed);

// A label as an older settings file may hold it, with the modifiers as glyphs ("⌃⌥M", "⌃-"),
// in today's form ("Ctrl+Alt+M", "Ctrl+−"); a label in today's form comes back unchanged.
std::string label_from_settings(std::string_view stored);

// Nothing when the combination may be a global shortcut; else NEEDS_MODIFIER_ERROR. A plain key
// would swallow what the player types in game, so Control, Alt or Super is needed except
// for F1 ... F24 and the navigation and system keys no game types with.
std::optional<std::string> check_needs_modifier(std::uint32_t modifiers, KeyCode key);

struct LabelledShortcut {
    std::string label;
    HotKey hotkey;
};

// Reads the text form (modifier words and their aliases in any case, "+" between tokens, the key
// by its code name in any case), checks it with check_needs_modifier and labels it. Nothing when
// any step fails.
std::optional<LabelledShortcut> parse_shortcut(std::string_view text);

}  // namespace lumenta::hotkey
