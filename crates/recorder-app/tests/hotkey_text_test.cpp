// The shortcut's text form, its labels and the parser of KR_MARKER_KEY and the settings file.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "lumenta/hotkey/hot_key.hpp"
#include "lumenta/hotkey/key_code.hpp"

namespace {

using namespace lumenta::hotkey;

// Short local names for the modifier bits, so the case tables below can combine them with | and
// stay on one line.
constexpr std::uint32_t SHIFT = Modifiers::SHIFT;
constexpr std::uint32_t CONTROL = Modifiers::CONTROL;
constexpr std::uint32_t ALT = Modifiers::ALT;
constexpr std::uint32_t SUPER = Modifiers::SUPER;

// Walks each key index from 0 to KEY_CODE_COUNT - 1. A set insert returns false on a repeat, which
// catches two codes sharing a name. Each name must parse back to its own code, both as written and
// all in lowercase, so lookup ignores case.
TEST(HotkeyKeyCodes, EveryNameIsDistinctAndFoundAgainInAnyCase) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < KEY_CODE_COUNT; ++i) {
        const auto key = static_cast<KeyCode>(i);
        const std::string name(key_code_name(key));
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_EQ(key_code_from_name(name), key) << name;
        std::string lower = name;
        // tolower gets each byte as unsigned char, because a negative char value is undefined
        // behaviour for tolower.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(key_code_from_name(lower), key) << lower;
    }
    EXPECT_EQ(key_code_name(KeyCode::KeyM), "KeyM");
    EXPECT_EQ(key_code_name(KeyCode::NumpadMemorySubtract), "NumpadMemorySubtract");
    EXPECT_EQ(key_code_from_name("F35"), KeyCode::F35);
    // Lookup wants the whole exact name. A bare letter, a bare "Key" or "Numpad" prefix, a
    // trailing space and F36 (past the last code, F35) all give nullopt.
    for (const char* unknown : {"M", "", "Key", "F36", "KeyM ", "Numpad"}) {
        EXPECT_EQ(key_code_from_name(unknown), std::nullopt) << unknown;
    }
}

// With no modifiers the id is just the key index. Modifier bits sit from bit 16 upward, so the
// same key with different modifiers, such as F8 and shift+F8, never shares an id.
TEST(HotkeyId, PutsTheModifiersAboveTheKeyIndex) {
    const HotKey f8{0, KeyCode::F8};
    const HotKey control_alt_m{CONTROL | ALT, KeyCode::KeyM};
    EXPECT_EQ(f8.id(), static_cast<std::uint32_t>(KeyCode::F8));
    EXPECT_EQ(control_alt_m.id(), (0x9u << 16) | static_cast<std::uint32_t>(KeyCode::KeyM));
    EXPECT_NE((HotKey{SHIFT, KeyCode::F8}).id(), f8.id());
}

// The order of the words is fixed as shift, control, alt, meta, whatever order the bits were ORed
// in. SUPER is written "meta", and a hotkey with no modifiers is only the code name, as in "F8".
TEST(HotkeyTextForm, WritesModifierWordsInFixedOrderThenTheCodeName) {
    struct Case {
        HotKey hotkey;
        const char* text;
    };
    const Case cases[] = {
        {{0, KeyCode::F8}, "F8"},
        {{CONTROL | ALT, KeyCode::KeyM}, "control+alt+KeyM"},
        {{CONTROL | SHIFT, KeyCode::KeyM}, "shift+control+KeyM"},
        {{SUPER | ALT | CONTROL | SHIFT, KeyCode::Digit1}, "shift+control+alt+meta+Digit1"},
        {{SUPER, KeyCode::NumpadAdd}, "meta+NumpadAdd"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_hotkey(c.hotkey), c.text);
}

// Letters and digits lose their prefix, and numpad keys get "Pavé " before the rest of the name.
// Minus becomes U+2212, not a hyphen. Keys with no entry keep their code name (F8, Escape, Quote).
// FnLock and Fn both show "Fn", so labels are not unique the way code names are.
TEST(HotkeyKeyLabel, FollowsTheLabelTable) {
    struct Case {
        KeyCode key;
        const char* label;
    };
    const Case cases[] = {
        {KeyCode::KeyA, "A"},          {KeyCode::KeyZ, "Z"},
        {KeyCode::Digit0, "0"},        {KeyCode::Digit9, "9"},
        {KeyCode::Numpad5, "Pavé 5"},  {KeyCode::NumpadAdd, "Pavé Add"},
        {KeyCode::NumpadMemoryStore, "Pavé MemoryStore"},
        {KeyCode::ArrowDown, "↓"},     {KeyCode::ArrowLeft, "←"},
        {KeyCode::ArrowRight, "→"},    {KeyCode::ArrowUp, "↑"},
        {KeyCode::Backspace, "Retour arrière"},
        {KeyCode::Enter, "Entrée"},    {KeyCode::Space, "Espace"},
        {KeyCode::Tab, "Tab"},         {KeyCode::Insert, "Inser"},
        {KeyCode::Delete, "Suppr"},    {KeyCode::Home, "Début"},
        {KeyCode::End, "Fin"},         {KeyCode::PageUp, "Page préc."},
        {KeyCode::PageDown, "Page suiv."},
        {KeyCode::Minus, "\u2212"},    {KeyCode::Backquote, "`"},
        {KeyCode::Backslash, "\\"},    {KeyCode::BracketLeft, "["},
        {KeyCode::BracketRight, "]"},  {KeyCode::Comma, ","},
        {KeyCode::Equal, "="},         {KeyCode::Period, "."},
        {KeyCode::Semicolon, ";"},     {KeyCode::Slash, "/"},
        {KeyCode::ContextMenu, "Menu"},
        {KeyCode::MetaLeft, "SuperLeft"}, {KeyCode::MetaRight, "SuperRight"},
        {KeyCode::FnLock, "Fn"},       {KeyCode::Fn, "Fn"},
        {KeyCode::F8, "F8"},           {KeyCode::Escape, "Escape"},
        {KeyCode::Quote, "Quote"},     {KeyCode::PrintScreen, "PrintScreen"},
        {KeyCode::IntlBackslash, "IntlBackslash"},
        {KeyCode::NumLock, "NumLock"}, {KeyCode::KeyboardLayoutSelect, "KeyboardLayoutSelect"},
    };
    // The code name is streamed so a failing case says which key it was.
    for (const auto& c : cases) EXPECT_EQ(key_display_name(c.key), c.label) << key_code_name(c.key);
}

// Labels use the order Ctrl, Alt, Maj, Super, which differs from display_hotkey's shift-first
// order. modifier_glyphs puts the same words before a key label the caller has already built, as
// in "Échap".
TEST(HotkeyShortcutLabel, LinuxKeyNamesInCtrlAltMajSuperOrderJoinedByPlus) {
    EXPECT_EQ(shortcut_label({CONTROL | SHIFT, KeyCode::KeyM}), "Ctrl+Maj+M");
    EXPECT_EQ(shortcut_label({CONTROL | ALT, KeyCode::KeyM}), "Ctrl+Alt+M");
    EXPECT_EQ(shortcut_label({SUPER | SHIFT | ALT | CONTROL, KeyCode::F8}), "Ctrl+Alt+Maj+Super+F8");
    EXPECT_EQ(shortcut_label({SUPER, KeyCode::Numpad5}), "Super+Pavé 5");
    EXPECT_EQ(shortcut_label({CONTROL, KeyCode::Minus}), "Ctrl+−");
    EXPECT_EQ(shortcut_label({0, KeyCode::F8}), "F8");
    EXPECT_EQ(modifier_glyphs(ALT | SUPER, "Échap"), "Alt+Super+Échap");
    EXPECT_EQ(modifier_glyphs(0, "F5"), "F5");
}

// The character a layout types maps to a key label. Letters are uppercased, accented ones too (é
// gives É), but ß stays ß. The hyphen becomes the minus sign, "'" becomes "Quote", and other
// punctuation is kept.
TEST(HotkeyShortcutLabel, TheLayoutsCharacterGetsTheKeysOwnLabel) {
    const std::pair<const char*, const char*> cases[] = {
        {"a", "A"}, {"m", "M"}, {"-", "\u2212"}, {"'", "Quote"}, {";", ";"}, {"`", "`"}, {"\\", "\\"},
        {"=", "="}, {"é", "É"}, {"ù", "Ù"}, {"&", "&"}, {"ß", "ß"}, {"1", "1"},
    };
    for (const auto& [typed, label] : cases) EXPECT_EQ(layout_key_label(typed), label) << typed;
}

// Stored labels made of ⌃ ⌥ ⇧ ⌘ glyphs are rewritten into words and reordered to Ctrl, Alt, Maj,
// Super, so "⌃⌥⇧⌘F8" becomes "Ctrl+Alt+Maj+Super+F8". Text with no glyph comes back unchanged: a
// lone "-" stays a hyphen, while "⌃-" gets the minus sign.
TEST(HotkeyShortcutLabel, OldGlyphLabelsFromTheSettingsFileReadInTodaysForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"⌃⌥M", "Ctrl+Alt+M"},        {"⌃⇧M", "Ctrl+Maj+M"}, {"⌃⌥⇧⌘F8", "Ctrl+Alt+Maj+Super+F8"},
        {"⌘Pavé 5", "Super+Pavé 5"},  {"⌃-", "Ctrl+\u2212"}, {"⌥'", "Alt+Quote"},
        {"Ctrl+Alt+M", "Ctrl+Alt+M"}, {"Mon signet", "Mon signet"}, {"F8", "F8"}, {"-", "-"},
    };
    for (const auto& [stored, shown] : cases) EXPECT_EQ(label_from_settings(stored), shown) << stored;
}

// With no modifier, only F1–F24 and the listed navigation and system keys pass; F25 and above are
// refused. Shift alone does not count, so shift+KeyA is refused, while shift+F5 passes because F5
// is allowed bare. Control, Alt or Super allows any key. A refusal is exactly this French text.
TEST(HotkeyNeedsModifier, PlainKeysOnlyWhenNoGameTypesThem) {
    const std::string refusal = "Ajoute Ctrl, Alt ou Super à cette touche (seule, elle gênerait la saisie en jeu).";
    struct Case {
        std::uint32_t modifiers;
        KeyCode key;
        bool allowed;
    };
    const Case cases[] = {
        {0, KeyCode::F1, true},          {0, KeyCode::F12, true},        {0, KeyCode::F13, true},
        {0, KeyCode::F24, true},         {0, KeyCode::F25, false},       {0, KeyCode::F35, false},
        {0, KeyCode::Delete, true},      {0, KeyCode::End, true},        {0, KeyCode::Home, true},
        {0, KeyCode::Insert, true},      {0, KeyCode::PageDown, true},   {0, KeyCode::PageUp, true},
        {0, KeyCode::PrintScreen, true}, {0, KeyCode::ScrollLock, true}, {0, KeyCode::Pause, true},
        {0, KeyCode::KeyA, false},       {0, KeyCode::Escape, false},    {0, KeyCode::Space, false},
        {0, KeyCode::Digit1, false},     {0, KeyCode::NumpadEnter, false},
        {SHIFT, KeyCode::KeyA, false},   {SHIFT, KeyCode::F5, true},
        {CONTROL, KeyCode::KeyA, true},  {ALT, KeyCode::KeyA, true},  {SUPER, KeyCode::KeyA, true},
        {SUPER | SHIFT, KeyCode::Space, true},
    };
    for (const auto& c : cases) {
        const auto error = check_needs_modifier(c.modifiers, c.key);
        if (c.allowed) {
            EXPECT_EQ(error, std::nullopt) << key_code_name(c.key) << " " << c.modifiers;
        } else {
            EXPECT_EQ(error, refusal) << key_code_name(c.key) << " " << c.modifiers;
        }
    }
}

// Modifier words match in any case. Every Cmd/Command-or-Ctrl spelling maps to SUPER. Whitespace
// around parts is trimmed, including tab, U+00A0 and U+3000. The key may come before the
// modifiers, and a repeated modifier is accepted once.
TEST(HotkeyParse, AcceptsEveryModifierWordInAnyCase) {
    struct Case {
        const char* text;
        std::uint32_t modifiers;
        KeyCode key;
    };
    const Case cases[] = {
        {"shift+control+KeyM", SHIFT | CONTROL, KeyCode::KeyM},
        {"ctrl+KeyM", CONTROL, KeyCode::KeyM},
        {"CONTROL+KeyM", CONTROL, KeyCode::KeyM},
        {"alt+KeyM", ALT, KeyCode::KeyM},
        {"Option+KeyM", ALT, KeyCode::KeyM},
        {"meta+KeyM", SUPER, KeyCode::KeyM},
        {"super+KeyM", SUPER, KeyCode::KeyM},
        {"Command+KeyM", SUPER, KeyCode::KeyM},
        {"cmd+KeyM", SUPER, KeyCode::KeyM},
        {"CmdOrCtrl+KeyM", SUPER, KeyCode::KeyM},
        {"cmdorcontrol+KeyM", SUPER, KeyCode::KeyM},
        {"CommandOrCtrl+KeyM", SUPER, KeyCode::KeyM},
        {"commandorcontrol+KeyM", SUPER, KeyCode::KeyM},
        {"F8", 0, KeyCode::F8},
        {"f8", 0, KeyCode::F8},
        {"control+alt+keym", CONTROL | ALT, KeyCode::KeyM},
        {"  ctrl +\tKeyM  ", CONTROL, KeyCode::KeyM},
        {"\u00A0alt + numpadadd\u3000", ALT, KeyCode::NumpadAdd},
        {"KeyM+ctrl", CONTROL, KeyCode::KeyM},
        {"ctrl+control+KeyM", CONTROL, KeyCode::KeyM},
        {"shift+F5", SHIFT, KeyCode::F5},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_shortcut(c.text);
        // ASSERT ends the test at the first case that fails to parse, since the next line
        // dereferences the result.
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed->hotkey, (HotKey{c.modifiers, c.key})) << c.text;
        // The label is always the one shortcut_label rebuilds from the parsed bits, never the
        // input text.
        EXPECT_EQ(parsed->label, shortcut_label(parsed->hotkey)) << c.text;
    }
    // Input written "control+shift" still comes out in label order: Ctrl before Maj.
    EXPECT_EQ(parse_shortcut("control+shift+KeyM")->label, "Ctrl+Maj+M");
}

TEST(HotkeyParse, RefusesPlainLettersMalformedTextAndKeysThatNeedAModifier) {
    // Bare letters and shift+KeyA fail the modifier rule. The rest are malformed: empty parts, two
    // keys, modifiers with no key, an unknown word, a space inside a token, or a byte that is not
    // valid UTF-8.
    for (const char* text : {"M", "control+M", "ctrl+m", "KeyM", "shift+KeyA", "Space", "", "   ", "control",
                             "control+shift", "control+", "+KeyM", "control++KeyM", "control+KeyM+KeyN",
                             "hyper+KeyM", "control KeyM", "control+Key M", "control+Super",
                             "control+\xFF" "KeyM"}) {
        EXPECT_FALSE(parse_shortcut(text).has_value()) << text;
    }
}

TEST(HotkeyParse, ReadsBackWhatDisplayHotkeyWrites) {
    // The legacy "Super" key is the one code whose name is also a modifier word; nothing
    // produces it (the capture mode has no key for it).
    for (std::size_t i = 0; i < KEY_CODE_COUNT; ++i) {
        const auto key = static_cast<KeyCode>(i);
        if (key == KeyCode::Super) continue;
        // Each set holds Control, Alt or Super, so check_needs_modifier never refuses a key here
        // and any failure comes from the parser.
        for (std::uint32_t modifiers : {CONTROL, SHIFT | ALT, SUPER | CONTROL | ALT | SHIFT}) {
            const HotKey hotkey{modifiers, key};
            // Text written by display_hotkey must parse back to the same hotkey, modifiers and key
            // alike.
            const auto parsed = parse_shortcut(display_hotkey(hotkey));
            ASSERT_TRUE(parsed.has_value()) << display_hotkey(hotkey);
            EXPECT_EQ(parsed->hotkey, hotkey);
        }
    }
}

}  // namespace
