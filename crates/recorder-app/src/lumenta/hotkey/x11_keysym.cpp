/*
 * Gives the X keysym that a KeyCode produces on a US layout. Runs of keys whose enum members and
 * keysyms are both contiguous (letters, digits, keypad digits and two runs of function keys) are
 * computed by offset from the run's first member. Every other key comes from a switch, and keys in
 * neither give nothing. The defines before the keysym headers turn on the keysym groups the switch
 * uses.
 */
#include "lumenta/hotkey/x11_keysym.hpp"

#define XK_MISCELLANY
#define XK_LATIN1
#define XK_XKB_KEYS
#define XK_KATAKANA
#define XK_KOREAN
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace lumenta::hotkey::x11 {
namespace {

// Adds the key's distance from the run's first member to that member's keysym: for KeyC with first
// KeyA it gives XK_a + 2, which is XK_c. It is meaningful only after in_range has confirmed the
// key is in the run; otherwise the difference can be negative and wraps in the unsigned result.
std::uint32_t offset(KeyCode key, KeyCode first, std::uint32_t first_keysym) {
    return first_keysym + static_cast<std::uint32_t>(static_cast<int>(key) - static_cast<int>(first));
}

// Compares enum values numerically, inclusive at both ends, so it relies on the enum listing each
// run in order with nothing in between.
bool in_range(KeyCode key, KeyCode first, KeyCode last) {
    return static_cast<int>(key) >= static_cast<int>(first) && static_cast<int>(key) <= static_cast<int>(last);
}

}  // namespace

std::optional<std::uint32_t> keysym_for(KeyCode key) {
    // The list keeps these runs contiguous, as X does with their keysyms.
    if (in_range(key, KeyCode::KeyA, KeyCode::KeyZ)) return offset(key, KeyCode::KeyA, XK_a);
    // Digits give XK_0 to XK_9, and keypad digits give XK_KP_0 to XK_KP_9.
    if (in_range(key, KeyCode::Digit0, KeyCode::Digit9)) return offset(key, KeyCode::Digit0, XK_0);
    if (in_range(key, KeyCode::Numpad0, KeyCode::Numpad9)) return offset(key, KeyCode::Numpad0, XK_KP_0);
    // F1 to F12 and F13 to F35 are offset from separate bases, so each run only needs to be
    // contiguous on its own in the enum. F20 becomes XK_F13 + 7, which is XK_F20.
    if (in_range(key, KeyCode::F1, KeyCode::F12)) return offset(key, KeyCode::F1, XK_F1);
    if (in_range(key, KeyCode::F13, KeyCode::F35)) return offset(key, KeyCode::F13, XK_F13);
    // Punctuation keys give their unshifted US symbols; for example, IntlBackslash gives XK_less
    // and IntlYen gives XK_yen.
    switch (key) {
        case KeyCode::Backquote: return XK_grave;
        case KeyCode::Backslash: return XK_backslash;
        case KeyCode::BracketLeft: return XK_bracketleft;
        case KeyCode::BracketRight: return XK_bracketright;
        case KeyCode::Comma: return XK_comma;
        case KeyCode::Equal: return XK_equal;
        case KeyCode::IntlBackslash: return XK_less;
        case KeyCode::IntlYen: return XK_yen;
        case KeyCode::Minus: return XK_minus;
        case KeyCode::Period: return XK_period;
        case KeyCode::Quote: return XK_apostrophe;
        case KeyCode::Semicolon: return XK_semicolon;
        case KeyCode::Slash: return XK_slash;
        case KeyCode::AltLeft: return XK_Alt_L;
        case KeyCode::AltRight: return XK_Alt_R;
        case KeyCode::Backspace: return XK_BackSpace;
        case KeyCode::CapsLock: return XK_Caps_Lock;
        case KeyCode::ContextMenu: return XK_Menu;
        case KeyCode::ControlLeft: return XK_Control_L;
        case KeyCode::ControlRight: return XK_Control_R;
        case KeyCode::Enter: return XK_Return;
        case KeyCode::MetaLeft: return XK_Super_L;
        case KeyCode::MetaRight: return XK_Super_R;
        case KeyCode::ShiftLeft: return XK_Shift_L;
        case KeyCode::ShiftRight: return XK_Shift_R;
        case KeyCode::Space: return XK_space;
        case KeyCode::Tab: return XK_Tab;
        case KeyCode::Convert: return XK_Henkan;
        case KeyCode::KanaMode: return XK_Hiragana_Katakana;
        case KeyCode::Lang1: return XK_Hangul;
        case KeyCode::Lang2: return XK_Hangul_Hanja;
        case KeyCode::Lang3: return XK_Katakana;
        case KeyCode::Lang4: return XK_Hiragana;
        case KeyCode::Lang5: return XK_Zenkaku_Hankaku;
        case KeyCode::NonConvert: return XK_Muhenkan;
        case KeyCode::Delete: return XK_Delete;
        case KeyCode::End: return XK_End;
        case KeyCode::Help: return XK_Help;
        case KeyCode::Home: return XK_Home;
        case KeyCode::Insert: return XK_Insert;
        // X names Page Down and Page Up XK_Next and XK_Prior.
        case KeyCode::PageDown: return XK_Next;
        case KeyCode::PageUp: return XK_Prior;
        case KeyCode::ArrowDown: return XK_Down;
        case KeyCode::ArrowLeft: return XK_Left;
        case KeyCode::ArrowRight: return XK_Right;
        case KeyCode::ArrowUp: return XK_Up;
        case KeyCode::NumLock: return XK_Num_Lock;
        case KeyCode::NumpadAdd: return XK_KP_Add;
        case KeyCode::NumpadComma: return XK_KP_Separator;
        case KeyCode::NumpadDecimal: return XK_KP_Decimal;
        case KeyCode::NumpadDivide: return XK_KP_Divide;
        case KeyCode::NumpadEnter: return XK_KP_Enter;
        case KeyCode::NumpadEqual: return XK_KP_Equal;
        case KeyCode::NumpadMultiply: return XK_KP_Multiply;
        case KeyCode::NumpadSubtract: return XK_KP_Subtract;
        case KeyCode::Escape: return XK_Escape;
        case KeyCode::PrintScreen: return XK_Print;
        case KeyCode::ScrollLock: return XK_Scroll_Lock;
        case KeyCode::Pause: return XK_Pause;
        // Browser, media and launch keys take the vendor keysyms from XF86keysym.h.
        case KeyCode::BrowserBack: return XF86XK_Back;
        case KeyCode::BrowserFavorites: return XF86XK_Favorites;
        case KeyCode::BrowserForward: return XF86XK_Forward;
        case KeyCode::BrowserHome: return XF86XK_HomePage;
        case KeyCode::BrowserRefresh: return XF86XK_Refresh;
        case KeyCode::BrowserSearch: return XF86XK_Search;
        case KeyCode::BrowserStop: return XF86XK_Stop;
        case KeyCode::Eject: return XF86XK_Eject;
        case KeyCode::LaunchApp1: return XF86XK_MyComputer;
        case KeyCode::LaunchApp2: return XF86XK_Calculator;
        case KeyCode::LaunchMail: return XF86XK_Mail;
        case KeyCode::MediaPlayPause: return XF86XK_AudioPlay;
        case KeyCode::MediaSelect: return XF86XK_AudioMedia;
        case KeyCode::MediaStop: return XF86XK_AudioStop;
        case KeyCode::MediaTrackNext: return XF86XK_AudioNext;
        case KeyCode::MediaTrackPrevious: return XF86XK_AudioPrev;
        case KeyCode::Power: return XF86XK_PowerOff;
        case KeyCode::Sleep: return XF86XK_Sleep;
        case KeyCode::AudioVolumeDown: return XF86XK_AudioLowerVolume;
        case KeyCode::AudioVolumeMute: return XF86XK_AudioMute;
        case KeyCode::AudioVolumeUp: return XF86XK_AudioRaiseVolume;
        case KeyCode::WakeUp: return XF86XK_WakeUp;
        // Hyper and Select have keysyms here but no evdev code or XKB name in x11_keycode.cpp.
        case KeyCode::Hyper: return XK_Hyper_L;
        case KeyCode::Suspend: return XF86XK_Suspend;
        case KeyCode::Again: return XK_Redo;
        case KeyCode::Copy: return XF86XK_Copy;
        case KeyCode::Cut: return XF86XK_Cut;
        case KeyCode::Find: return XK_Find;
        case KeyCode::Open: return XF86XK_Open;
        case KeyCode::Paste: return XF86XK_Paste;
        case KeyCode::Select: return XK_Select;
        case KeyCode::Undo: return XK_Undo;
        case KeyCode::Hiragana: return XK_Hiragana;
        case KeyCode::Katakana: return XK_Katakana;
        case KeyCode::BrightnessDown: return XF86XK_MonBrightnessDown;
        case KeyCode::BrightnessUp: return XF86XK_MonBrightnessUp;
        case KeyCode::DisplayToggleIntExt: return XF86XK_Display;
        case KeyCode::LaunchScreenSaver: return XF86XK_ScreenSaver;
        case KeyCode::MailForward: return XF86XK_MailForward;
        case KeyCode::MailReply: return XF86XK_Reply;
        case KeyCode::MailSend: return XF86XK_Send;
        case KeyCode::MediaFastForward: return XF86XK_AudioForward;
        case KeyCode::MediaPause: return XF86XK_AudioPause;
        case KeyCode::MediaRecord: return XF86XK_AudioRecord;
        case KeyCode::MediaRewind: return XF86XK_AudioRewind;
        case KeyCode::MicrophoneMuteToggle: return XF86XK_AudioMicMute;
        // Among the keys that do have an evdev code, Fn, Props, MediaPlay, ShowAllWindows and the
        // keypad parentheses land here and give nothing.
        default: return std::nullopt;
    }
}

}  // namespace lumenta::hotkey::x11
