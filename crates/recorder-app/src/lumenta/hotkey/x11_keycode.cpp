/*
 * Turns a position-based KeyCode into the X key code to grab, by one of two routes. keycode_for
 * first tries XKB: it takes the key's four-character position name from xkb_key_name_for, follows
 * one alias if the server lists one, and looks for that name in the server's table of key codes.
 * When no table is given, the key has no name here, or no key on the server carries that name, it
 * falls back to evdev_code_for and adds 8. Keys that neither route covers yield nothing, so
 * callers must handle an empty result.
 */
#include "lumenta/hotkey/x11_keycode.hpp"

#include <linux/input-event-codes.h>

#include <cstring>

namespace lumenta::hotkey::x11 {
namespace {

// Offset between a Linux input event code and the X key code for the same key: KEY_Q is 16 to the
// kernel and 24 to X, and KEY_ESC is 1 and 9.
constexpr std::uint16_t EVDEV_TO_X = 8;

// The whole evdev table, without the 255 cap that evdev_code_for adds. Any key without a case
// falls to the default and yields nothing, so a KeyCode added to the enum maps to nothing here
// until it gets a case.
std::optional<std::uint16_t> evdev_code(KeyCode key) {
    switch (key) {
        case KeyCode::Backquote: return KEY_GRAVE;
        case KeyCode::Backslash: return KEY_BACKSLASH;
        case KeyCode::BracketLeft: return KEY_LEFTBRACE;
        case KeyCode::BracketRight: return KEY_RIGHTBRACE;
        case KeyCode::Comma: return KEY_COMMA;
        case KeyCode::Digit0: return KEY_0;
        case KeyCode::Digit1: return KEY_1;
        case KeyCode::Digit2: return KEY_2;
        case KeyCode::Digit3: return KEY_3;
        case KeyCode::Digit4: return KEY_4;
        case KeyCode::Digit5: return KEY_5;
        case KeyCode::Digit6: return KEY_6;
        case KeyCode::Digit7: return KEY_7;
        case KeyCode::Digit8: return KEY_8;
        case KeyCode::Digit9: return KEY_9;
        case KeyCode::Equal: return KEY_EQUAL;
        // KEY_102ND is the extra key of ISO keyboards, the same key that xkb_key_name_for calls
        // LSGT.
        case KeyCode::IntlBackslash: return KEY_102ND;
        case KeyCode::IntlRo: return KEY_RO;
        case KeyCode::IntlYen: return KEY_YEN;
        case KeyCode::KeyA: return KEY_A;
        case KeyCode::KeyB: return KEY_B;
        case KeyCode::KeyC: return KEY_C;
        case KeyCode::KeyD: return KEY_D;
        case KeyCode::KeyE: return KEY_E;
        case KeyCode::KeyF: return KEY_F;
        case KeyCode::KeyG: return KEY_G;
        case KeyCode::KeyH: return KEY_H;
        case KeyCode::KeyI: return KEY_I;
        case KeyCode::KeyJ: return KEY_J;
        case KeyCode::KeyK: return KEY_K;
        case KeyCode::KeyL: return KEY_L;
        case KeyCode::KeyM: return KEY_M;
        case KeyCode::KeyN: return KEY_N;
        case KeyCode::KeyO: return KEY_O;
        case KeyCode::KeyP: return KEY_P;
        case KeyCode::KeyQ: return KEY_Q;
        case KeyCode::KeyR: return KEY_R;
        case KeyCode::KeyS: return KEY_S;
        case KeyCode::KeyT: return KEY_T;
        case KeyCode::KeyU: return KEY_U;
        case KeyCode::KeyV: return KEY_V;
        case KeyCode::KeyW: return KEY_W;
        case KeyCode::KeyX: return KEY_X;
        case KeyCode::KeyY: return KEY_Y;
        case KeyCode::KeyZ: return KEY_Z;
        case KeyCode::Minus: return KEY_MINUS;
        case KeyCode::Period: return KEY_DOT;
        case KeyCode::Quote: return KEY_APOSTROPHE;
        case KeyCode::Semicolon: return KEY_SEMICOLON;
        case KeyCode::Slash: return KEY_SLASH;
        case KeyCode::AltLeft: return KEY_LEFTALT;
        case KeyCode::AltRight: return KEY_RIGHTALT;
        case KeyCode::Backspace: return KEY_BACKSPACE;
        case KeyCode::CapsLock: return KEY_CAPSLOCK;
        // The context menu key is KEY_COMPOSE in the kernel's naming and MENU in xkb_key_name_for.
        case KeyCode::ContextMenu: return KEY_COMPOSE;
        case KeyCode::ControlLeft: return KEY_LEFTCTRL;
        case KeyCode::ControlRight: return KEY_RIGHTCTRL;
        case KeyCode::Enter: return KEY_ENTER;
        case KeyCode::MetaLeft: return KEY_LEFTMETA;
        case KeyCode::MetaRight: return KEY_RIGHTMETA;
        case KeyCode::ShiftLeft: return KEY_LEFTSHIFT;
        case KeyCode::ShiftRight: return KEY_RIGHTSHIFT;
        case KeyCode::Space: return KEY_SPACE;
        case KeyCode::Tab: return KEY_TAB;
        case KeyCode::Convert: return KEY_HENKAN;
        case KeyCode::KanaMode: return KEY_KATAKANAHIRAGANA;
        // Lang1 and Lang2 map to the kernel's Hangul and Hanja codes, matching HNGL and HJCV in
        // xkb_key_name_for.
        case KeyCode::Lang1: return KEY_HANGEUL;
        case KeyCode::Lang2: return KEY_HANJA;
        // Lang3 and Katakana both give KEY_KATAKANA, and Lang4 and Hiragana both give
        // KEY_HIRAGANA, so each pair resolves to one key code and grabs the same key.
        case KeyCode::Lang3: return KEY_KATAKANA;
        case KeyCode::Lang4: return KEY_HIRAGANA;
        case KeyCode::Lang5: return KEY_ZENKAKUHANKAKU;
        case KeyCode::NonConvert: return KEY_MUHENKAN;
        case KeyCode::Delete: return KEY_DELETE;
        case KeyCode::End: return KEY_END;
        case KeyCode::Help: return KEY_HELP;
        case KeyCode::Home: return KEY_HOME;
        case KeyCode::Insert: return KEY_INSERT;
        case KeyCode::PageDown: return KEY_PAGEDOWN;
        case KeyCode::PageUp: return KEY_PAGEUP;
        case KeyCode::ArrowDown: return KEY_DOWN;
        case KeyCode::ArrowLeft: return KEY_LEFT;
        case KeyCode::ArrowRight: return KEY_RIGHT;
        case KeyCode::ArrowUp: return KEY_UP;
        case KeyCode::NumLock: return KEY_NUMLOCK;
        case KeyCode::Numpad0: return KEY_KP0;
        case KeyCode::Numpad1: return KEY_KP1;
        case KeyCode::Numpad2: return KEY_KP2;
        case KeyCode::Numpad3: return KEY_KP3;
        case KeyCode::Numpad4: return KEY_KP4;
        case KeyCode::Numpad5: return KEY_KP5;
        case KeyCode::Numpad6: return KEY_KP6;
        case KeyCode::Numpad7: return KEY_KP7;
        case KeyCode::Numpad8: return KEY_KP8;
        case KeyCode::Numpad9: return KEY_KP9;
        case KeyCode::NumpadAdd: return KEY_KPPLUS;
        case KeyCode::NumpadComma: return KEY_KPCOMMA;
        case KeyCode::NumpadDecimal: return KEY_KPDOT;
        case KeyCode::NumpadDivide: return KEY_KPSLASH;
        case KeyCode::NumpadEnter: return KEY_KPENTER;
        case KeyCode::NumpadEqual: return KEY_KPEQUAL;
        case KeyCode::NumpadMultiply: return KEY_KPASTERISK;
        case KeyCode::NumpadParenLeft: return KEY_KPLEFTPAREN;
        case KeyCode::NumpadParenRight: return KEY_KPRIGHTPAREN;
        case KeyCode::NumpadSubtract: return KEY_KPMINUS;
        case KeyCode::Escape: return KEY_ESC;
        case KeyCode::F1: return KEY_F1;
        case KeyCode::F2: return KEY_F2;
        case KeyCode::F3: return KEY_F3;
        case KeyCode::F4: return KEY_F4;
        case KeyCode::F5: return KEY_F5;
        case KeyCode::F6: return KEY_F6;
        case KeyCode::F7: return KEY_F7;
        case KeyCode::F8: return KEY_F8;
        case KeyCode::F9: return KEY_F9;
        case KeyCode::F10: return KEY_F10;
        case KeyCode::F11: return KEY_F11;
        case KeyCode::F12: return KEY_F12;
        case KeyCode::F13: return KEY_F13;
        case KeyCode::F14: return KEY_F14;
        case KeyCode::F15: return KEY_F15;
        case KeyCode::F16: return KEY_F16;
        case KeyCode::F17: return KEY_F17;
        case KeyCode::F18: return KEY_F18;
        case KeyCode::F19: return KEY_F19;
        case KeyCode::F20: return KEY_F20;
        case KeyCode::F21: return KEY_F21;
        case KeyCode::F22: return KEY_F22;
        case KeyCode::F23: return KEY_F23;
        case KeyCode::F24: return KEY_F24;
        case KeyCode::PrintScreen: return KEY_SYSRQ;
        case KeyCode::ScrollLock: return KEY_SCROLLLOCK;
        case KeyCode::Pause: return KEY_PAUSE;
        case KeyCode::BrowserBack: return KEY_BACK;
        case KeyCode::BrowserFavorites: return KEY_BOOKMARKS;
        case KeyCode::BrowserForward: return KEY_FORWARD;
        case KeyCode::BrowserHome: return KEY_HOMEPAGE;
        case KeyCode::BrowserRefresh: return KEY_REFRESH;
        case KeyCode::BrowserSearch: return KEY_SEARCH;
        case KeyCode::BrowserStop: return KEY_STOP;
        case KeyCode::Eject: return KEY_EJECTCD;
        case KeyCode::LaunchApp1: return KEY_COMPUTER;
        case KeyCode::LaunchApp2: return KEY_CALC;
        case KeyCode::LaunchMail: return KEY_MAIL;
        case KeyCode::MediaPlayPause: return KEY_PLAYPAUSE;
        case KeyCode::MediaSelect: return KEY_MEDIA;
        case KeyCode::MediaStop: return KEY_STOPCD;
        case KeyCode::MediaTrackNext: return KEY_NEXTSONG;
        case KeyCode::MediaTrackPrevious: return KEY_PREVIOUSSONG;
        case KeyCode::Power: return KEY_POWER;
        case KeyCode::Sleep: return KEY_SLEEP;
        case KeyCode::AudioVolumeDown: return KEY_VOLUMEDOWN;
        case KeyCode::AudioVolumeMute: return KEY_MUTE;
        case KeyCode::AudioVolumeUp: return KEY_VOLUMEUP;
        case KeyCode::WakeUp: return KEY_WAKEUP;
        case KeyCode::Suspend: return KEY_SUSPEND;
        case KeyCode::Again: return KEY_AGAIN;
        case KeyCode::Copy: return KEY_COPY;
        case KeyCode::Cut: return KEY_CUT;
        case KeyCode::Find: return KEY_FIND;
        case KeyCode::Open: return KEY_OPEN;
        case KeyCode::Paste: return KEY_PASTE;
        case KeyCode::Props: return KEY_PROPS;
        case KeyCode::Undo: return KEY_UNDO;
        case KeyCode::Hiragana: return KEY_HIRAGANA;
        case KeyCode::Katakana: return KEY_KATAKANA;
        case KeyCode::BrightnessDown: return KEY_BRIGHTNESSDOWN;
        case KeyCode::BrightnessUp: return KEY_BRIGHTNESSUP;
        case KeyCode::DisplayToggleIntExt: return KEY_SWITCHVIDEOMODE;
        case KeyCode::LaunchScreenSaver: return KEY_SCREENSAVER;
        case KeyCode::MailForward: return KEY_FORWARDMAIL;
        case KeyCode::MailReply: return KEY_REPLY;
        case KeyCode::MailSend: return KEY_SEND;
        case KeyCode::MediaFastForward: return KEY_FASTFORWARD;
        case KeyCode::MediaPause: return KEY_PAUSECD;
        case KeyCode::MediaPlay: return KEY_PLAYCD;
        case KeyCode::MediaRecord: return KEY_RECORD;
        case KeyCode::MediaRewind: return KEY_REWIND;
        case KeyCode::MicrophoneMuteToggle: return KEY_MICMUTE;
        case KeyCode::ShowAllWindows: return KEY_SCALE;
        case KeyCode::Fn: return KEY_FN;
        // Covers, among others, Hyper and Select, which keysym_for knows but this table does not.
        default: return std::nullopt;
    }
}

}  // namespace

// Adds the X range check, so a code whose key code would pass 255 is reported as absent instead of
// wrapping when keycode_for narrows it to eight bits.
std::optional<std::uint16_t> evdev_code_for(KeyCode key) {
    const auto code = evdev_code(key);
    // Codes above 247 are cut. Fn is one of them: KEY_FN is 464, and 464 + 8 = 472.
    if (!code || *code + EVDEV_TO_X > 255) return std::nullopt;
    return code;
}

// Position names as XKB uses them, assigned by row: AE for the digit row, then AD, AC and AB for
// the three letter rows below it, each counted from the left, and FK for the function keys. Keys
// with no case here, such as Help, NumpadComma, Lang3 to Lang5 and the media keys, are left to the
// evdev route in keycode_for.
std::optional<std::string_view> xkb_key_name_for(KeyCode key) {
    switch (key) {
        case KeyCode::Backquote: return "TLDE";
        case KeyCode::Digit1: return "AE01";
        case KeyCode::Digit2: return "AE02";
        case KeyCode::Digit3: return "AE03";
        case KeyCode::Digit4: return "AE04";
        case KeyCode::Digit5: return "AE05";
        case KeyCode::Digit6: return "AE06";
        case KeyCode::Digit7: return "AE07";
        case KeyCode::Digit8: return "AE08";
        case KeyCode::Digit9: return "AE09";
        case KeyCode::Digit0: return "AE10";
        case KeyCode::Minus: return "AE11";
        case KeyCode::Equal: return "AE12";
        // IntlYen and IntlRo take the thirteenth digit-row position, AE13, and the eleventh
        // bottom-row position, AB11.
        case KeyCode::IntlYen: return "AE13";
        case KeyCode::Backspace: return "BKSP";
        // Some names are shorter than four characters. keycode_for pads them with zeros to match
        // the server's fixed four-byte fields.
        case KeyCode::Tab: return "TAB";
        case KeyCode::KeyQ: return "AD01";
        case KeyCode::KeyW: return "AD02";
        case KeyCode::KeyE: return "AD03";
        case KeyCode::KeyR: return "AD04";
        case KeyCode::KeyT: return "AD05";
        case KeyCode::KeyY: return "AD06";
        case KeyCode::KeyU: return "AD07";
        case KeyCode::KeyI: return "AD08";
        case KeyCode::KeyO: return "AD09";
        case KeyCode::KeyP: return "AD10";
        case KeyCode::BracketLeft: return "AD11";
        case KeyCode::BracketRight: return "AD12";
        case KeyCode::Backslash: return "BKSL";
        case KeyCode::CapsLock: return "CAPS";
        case KeyCode::KeyA: return "AC01";
        case KeyCode::KeyS: return "AC02";
        case KeyCode::KeyD: return "AC03";
        case KeyCode::KeyF: return "AC04";
        case KeyCode::KeyG: return "AC05";
        case KeyCode::KeyH: return "AC06";
        case KeyCode::KeyJ: return "AC07";
        case KeyCode::KeyK: return "AC08";
        case KeyCode::KeyL: return "AC09";
        case KeyCode::Semicolon: return "AC10";
        case KeyCode::Quote: return "AC11";
        case KeyCode::Enter: return "RTRN";
        case KeyCode::ShiftLeft: return "LFSH";
        case KeyCode::IntlBackslash: return "LSGT";
        case KeyCode::KeyZ: return "AB01";
        case KeyCode::KeyX: return "AB02";
        case KeyCode::KeyC: return "AB03";
        case KeyCode::KeyV: return "AB04";
        case KeyCode::KeyB: return "AB05";
        case KeyCode::KeyN: return "AB06";
        case KeyCode::KeyM: return "AB07";
        case KeyCode::Comma: return "AB08";
        case KeyCode::Period: return "AB09";
        case KeyCode::Slash: return "AB10";
        case KeyCode::IntlRo: return "AB11";
        case KeyCode::ShiftRight: return "RTSH";
        case KeyCode::ControlLeft: return "LCTL";
        case KeyCode::AltLeft: return "LALT";
        case KeyCode::MetaLeft: return "LWIN";
        case KeyCode::Space: return "SPCE";
        case KeyCode::AltRight: return "RALT";
        case KeyCode::MetaRight: return "RWIN";
        case KeyCode::ContextMenu: return "MENU";
        case KeyCode::ControlRight: return "RCTL";
        case KeyCode::Convert: return "HENK";
        case KeyCode::NonConvert: return "MUHE";
        case KeyCode::KanaMode: return "HKTG";
        case KeyCode::Lang1: return "HNGL";
        case KeyCode::Lang2: return "HJCV";
        case KeyCode::Escape: return "ESC";
        case KeyCode::F1: return "FK01";
        case KeyCode::F2: return "FK02";
        case KeyCode::F3: return "FK03";
        case KeyCode::F4: return "FK04";
        case KeyCode::F5: return "FK05";
        case KeyCode::F6: return "FK06";
        case KeyCode::F7: return "FK07";
        case KeyCode::F8: return "FK08";
        case KeyCode::F9: return "FK09";
        case KeyCode::F10: return "FK10";
        case KeyCode::F11: return "FK11";
        case KeyCode::F12: return "FK12";
        case KeyCode::F13: return "FK13";
        case KeyCode::F14: return "FK14";
        case KeyCode::F15: return "FK15";
        case KeyCode::F16: return "FK16";
        case KeyCode::F17: return "FK17";
        case KeyCode::F18: return "FK18";
        case KeyCode::F19: return "FK19";
        case KeyCode::F20: return "FK20";
        case KeyCode::F21: return "FK21";
        case KeyCode::F22: return "FK22";
        case KeyCode::F23: return "FK23";
        case KeyCode::F24: return "FK24";
        case KeyCode::PrintScreen: return "PRSC";
        case KeyCode::ScrollLock: return "SCLK";
        case KeyCode::Pause: return "PAUS";
        case KeyCode::Insert: return "INS";
        case KeyCode::Home: return "HOME";
        case KeyCode::PageUp: return "PGUP";
        case KeyCode::Delete: return "DELE";
        case KeyCode::End: return "END";
        case KeyCode::PageDown: return "PGDN";
        case KeyCode::ArrowUp: return "UP";
        case KeyCode::ArrowLeft: return "LEFT";
        case KeyCode::ArrowDown: return "DOWN";
        case KeyCode::ArrowRight: return "RGHT";
        case KeyCode::NumLock: return "NMLK";
        case KeyCode::NumpadDivide: return "KPDV";
        case KeyCode::NumpadMultiply: return "KPMU";
        case KeyCode::NumpadSubtract: return "KPSU";
        case KeyCode::Numpad7: return "KP7";
        case KeyCode::Numpad8: return "KP8";
        case KeyCode::Numpad9: return "KP9";
        case KeyCode::NumpadAdd: return "KPAD";
        case KeyCode::Numpad4: return "KP4";
        case KeyCode::Numpad5: return "KP5";
        case KeyCode::Numpad6: return "KP6";
        case KeyCode::Numpad1: return "KP1";
        case KeyCode::Numpad2: return "KP2";
        case KeyCode::Numpad3: return "KP3";
        case KeyCode::NumpadEnter: return "KPEN";
        case KeyCode::Numpad0: return "KP0";
        case KeyCode::NumpadDecimal: return "KPDL";
        case KeyCode::NumpadEqual: return "KPEQ";
        default: return std::nullopt;
    }
}

// A null names skips straight to the evdev route. The XKB route comes first because it reads the
// numbering the server actually uses, instead of assuming evdev + 8.
std::optional<std::uint8_t> keycode_for(KeyCode key, const lumenta_xkb_key_names* names) {
    if (names != nullptr) {
        if (const auto name = xkb_key_name_for(key)) {
            // Names are four bytes, padded with zeros.
            char wanted[4] = {};
            // Each name is at most four bytes, so the copy fits and the rest of wanted stays zero;
            // for example, TAB becomes T, A, B, 0.
            std::memcpy(wanted, name->data(), name->size());
            // Aliases are checked in order, only the first match is used, and only one level deep:
            // the real name it yields is not looked up among the aliases again. A name with no
            // alias stays as it is.
            for (unsigned i = 0; i < names->alias_count; ++i) {
                if (std::memcmp(names->alias[i], wanted, 4) == 0) {
                    std::memcpy(wanted, names->real[i], 4);
                    break;
                }
            }
            // Scans from key code 1 and returns the lowest key code that carries the name; key
            // code 0 is never checked. Because wanted is never all zero, the all-zero entries of
            // unnamed key codes cannot match.
            for (unsigned keycode = 1; keycode < 256; ++keycode) {
                if (std::memcmp(names->key[keycode], wanted, 4) == 0) return static_cast<std::uint8_t>(keycode);
            }
        }
    }
    // Reached when names is null, the key has no XKB name, or no key code on the server carries
    // it. Example: KeyQ gives KEY_Q, 16, so the result is key code 24.
    const auto code = evdev_code_for(key);
    if (!code) return std::nullopt;
    // The sum fits in eight bits because evdev_code_for has already dropped codes above 247.
    return static_cast<std::uint8_t>(*code + EVDEV_TO_X);
}

}  // namespace lumenta::hotkey::x11
