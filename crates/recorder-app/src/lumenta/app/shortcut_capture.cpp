/*
 * Turns key presses seen while the marker shortcut is being captured into a registered global
 * shortcut. take_capture_key intercepts GLFW key events and queues each press in
 * app.captured_keys, together with the current layout's name for the key. run_shortcut_capture
 * then processes one frame's queue in order. A plain Escape cancels and registers the previous
 * shortcut again. Modifier keys are skipped, and refused keys leave an error while capture
 * continues. The first accepted press is registered, saved to the settings and announced in a
 * toast. GLFW_KEYS is the one table that decides which keys have a KeyCode, and it drives both the
 * acceptance check and the labels.
 */
#include "lumenta/app/shortcut_capture.hpp"

#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include "lumenta/app/recorder_app.hpp"
#include "lumenta/hotkey/hot_key.hpp"

namespace lumenta::app {

namespace {

using hotkey::KeyCode;
using hotkey::Modifiers;

// Pairs one GLFW key token with the physical-position KeyCode that the hotkey layer registers.
struct GlfwKeyName {
    int glfw_key;
    KeyCode code;
};

// Every GLFW key a shortcut may use, by physical position. The numeric pad, Escape, Menu, World 2
// and F25 have no code: they stay out of global shortcuts.
constexpr GlfwKeyName GLFW_KEYS[] = {
    {GLFW_KEY_SPACE, KeyCode::Space},          {GLFW_KEY_APOSTROPHE, KeyCode::Quote},
    {GLFW_KEY_COMMA, KeyCode::Comma},          {GLFW_KEY_MINUS, KeyCode::Minus},
    {GLFW_KEY_PERIOD, KeyCode::Period},        {GLFW_KEY_SLASH, KeyCode::Slash},
    {GLFW_KEY_0, KeyCode::Digit0},             {GLFW_KEY_1, KeyCode::Digit1},
    {GLFW_KEY_2, KeyCode::Digit2},             {GLFW_KEY_3, KeyCode::Digit3},
    {GLFW_KEY_4, KeyCode::Digit4},             {GLFW_KEY_5, KeyCode::Digit5},
    {GLFW_KEY_6, KeyCode::Digit6},             {GLFW_KEY_7, KeyCode::Digit7},
    {GLFW_KEY_8, KeyCode::Digit8},             {GLFW_KEY_9, KeyCode::Digit9},
    {GLFW_KEY_SEMICOLON, KeyCode::Semicolon},  {GLFW_KEY_EQUAL, KeyCode::Equal},
    {GLFW_KEY_A, KeyCode::KeyA},               {GLFW_KEY_B, KeyCode::KeyB},
    {GLFW_KEY_C, KeyCode::KeyC},               {GLFW_KEY_D, KeyCode::KeyD},
    {GLFW_KEY_E, KeyCode::KeyE},               {GLFW_KEY_F, KeyCode::KeyF},
    {GLFW_KEY_G, KeyCode::KeyG},               {GLFW_KEY_H, KeyCode::KeyH},
    {GLFW_KEY_I, KeyCode::KeyI},               {GLFW_KEY_J, KeyCode::KeyJ},
    {GLFW_KEY_K, KeyCode::KeyK},               {GLFW_KEY_L, KeyCode::KeyL},
    {GLFW_KEY_M, KeyCode::KeyM},               {GLFW_KEY_N, KeyCode::KeyN},
    {GLFW_KEY_O, KeyCode::KeyO},               {GLFW_KEY_P, KeyCode::KeyP},
    {GLFW_KEY_Q, KeyCode::KeyQ},               {GLFW_KEY_R, KeyCode::KeyR},
    {GLFW_KEY_S, KeyCode::KeyS},               {GLFW_KEY_T, KeyCode::KeyT},
    {GLFW_KEY_U, KeyCode::KeyU},               {GLFW_KEY_V, KeyCode::KeyV},
    {GLFW_KEY_W, KeyCode::KeyW},               {GLFW_KEY_X, KeyCode::KeyX},
    {GLFW_KEY_Y, KeyCode::KeyY},               {GLFW_KEY_Z, KeyCode::KeyZ},
    {GLFW_KEY_LEFT_BRACKET, KeyCode::BracketLeft}, {GLFW_KEY_BACKSLASH, KeyCode::Backslash},
    {GLFW_KEY_RIGHT_BRACKET, KeyCode::BracketRight}, {GLFW_KEY_GRAVE_ACCENT, KeyCode::Backquote},
    {GLFW_KEY_WORLD_1, KeyCode::IntlBackslash},
    {GLFW_KEY_ENTER, KeyCode::Enter},          {GLFW_KEY_TAB, KeyCode::Tab},
    {GLFW_KEY_BACKSPACE, KeyCode::Backspace},  {GLFW_KEY_INSERT, KeyCode::Insert},
    {GLFW_KEY_DELETE, KeyCode::Delete},        {GLFW_KEY_RIGHT, KeyCode::ArrowRight},
    {GLFW_KEY_LEFT, KeyCode::ArrowLeft},       {GLFW_KEY_DOWN, KeyCode::ArrowDown},
    {GLFW_KEY_UP, KeyCode::ArrowUp},           {GLFW_KEY_PAGE_UP, KeyCode::PageUp},
    {GLFW_KEY_PAGE_DOWN, KeyCode::PageDown},   {GLFW_KEY_HOME, KeyCode::Home},
    {GLFW_KEY_END, KeyCode::End},              {GLFW_KEY_SCROLL_LOCK, KeyCode::ScrollLock},
    {GLFW_KEY_PRINT_SCREEN, KeyCode::PrintScreen}, {GLFW_KEY_PAUSE, KeyCode::Pause},
    {GLFW_KEY_F1, KeyCode::F1},   {GLFW_KEY_F2, KeyCode::F2},   {GLFW_KEY_F3, KeyCode::F3},
    {GLFW_KEY_F4, KeyCode::F4},   {GLFW_KEY_F5, KeyCode::F5},   {GLFW_KEY_F6, KeyCode::F6},
    {GLFW_KEY_F7, KeyCode::F7},   {GLFW_KEY_F8, KeyCode::F8},   {GLFW_KEY_F9, KeyCode::F9},
    {GLFW_KEY_F10, KeyCode::F10}, {GLFW_KEY_F11, KeyCode::F11}, {GLFW_KEY_F12, KeyCode::F12},
    {GLFW_KEY_F13, KeyCode::F13}, {GLFW_KEY_F14, KeyCode::F14}, {GLFW_KEY_F15, KeyCode::F15},
    {GLFW_KEY_F16, KeyCode::F16}, {GLFW_KEY_F17, KeyCode::F17}, {GLFW_KEY_F18, KeyCode::F18},
    {GLFW_KEY_F19, KeyCode::F19}, {GLFW_KEY_F20, KeyCode::F20}, {GLFW_KEY_F21, KeyCode::F21},
    {GLFW_KEY_F22, KeyCode::F22}, {GLFW_KEY_F23, KeyCode::F23}, {GLFW_KEY_F24, KeyCode::F24},
};

// Names of the keys that have no code, for the refusal message.
std::string uncoded_key_name(int glfw_key) {
    // Keypad Enter is matched here, ahead of the range test below: GLFW numbers it between
    // GLFW_KEY_KP_0 and GLFW_KEY_KP_EQUAL, so the range would otherwise give it the generic keypad
    // name.
    switch (glfw_key) {
        case GLFW_KEY_ESCAPE: return "Échap";
        case GLFW_KEY_MENU: return "Menu";
        case GLFW_KEY_F25: return "F25";
        case GLFW_KEY_KP_ENTER: return "Entrée (pavé)";
        default: break;
    }
    // This relies on GLFW numbering the keypad keys contiguously from KP_0 to KP_EQUAL.
    if (glfw_key >= GLFW_KEY_KP_0 && glfw_key <= GLFW_KEY_KP_EQUAL) return "touche du pavé numérique";
    // Any other key without a code ends here.
    return "inconnue";
}

// Maps each GLFW modifier bit to the matching Modifiers bit, one by one. Any other bit in `mods`
// is dropped, so a press with Caps Lock on gives the same combination as one without it.
std::uint32_t modifiers_of(int mods) {
    std::uint32_t bits = 0;
    if (mods & GLFW_MOD_ALT) bits |= Modifiers::ALT;
    if (mods & GLFW_MOD_CONTROL) bits |= Modifiers::CONTROL;
    if (mods & GLFW_MOD_SHIFT) bits |= Modifiers::SHIFT;
    if (mods & GLFW_MOD_SUPER) bits |= Modifiers::SUPER;
    return bits;
}

// Only these four bits count as held for the Escape test, so Escape with just a lock bit set still
// cancels, while Ctrl+Escape goes on to the key lookup.
constexpr int HELD_MODIFIERS = GLFW_MOD_ALT | GLFW_MOD_CONTROL | GLFW_MOD_SHIFT | GLFW_MOD_SUPER;

}  // namespace

// Linear search of GLFW_KEYS. The first matching entry wins, and any key not listed, such as
// Escape or a keypad key, yields nullopt.
std::optional<hotkey::KeyCode> key_code_from_glfw(int glfw_key) {
    for (const auto& entry : GLFW_KEYS) {
        if (entry.glfw_key == glfw_key) return entry.code;
    }
    return std::nullopt;
}

// Lock keys are counted here so that pressing them during capture is skipped silently instead of
// being refused as an uncoded key.
bool is_modifier_key(int glfw_key) {
    switch (glfw_key) {
        case GLFW_KEY_LEFT_SHIFT: case GLFW_KEY_RIGHT_SHIFT: case GLFW_KEY_LEFT_CONTROL:
        case GLFW_KEY_RIGHT_CONTROL: case GLFW_KEY_LEFT_ALT: case GLFW_KEY_RIGHT_ALT:
        case GLFW_KEY_LEFT_SUPER: case GLFW_KEY_RIGHT_SUPER: case GLFW_KEY_CAPS_LOCK:
        case GLFW_KEY_NUM_LOCK:
            return true;
        default:
            return false;
    }
}

// Three fallbacks in order: the layout's name for the key when present and non-empty, then the
// KeyCode's display name, then the uncoded-key wording.
std::string key_label(const CapturedKey& key) {
    if (key.layout_name && !key.layout_name->empty()) return hotkey::layout_key_label(*key.layout_name);
    if (auto code = key_code_from_glfw(key.glfw_key)) return hotkey::key_display_name(*code);
    return uncoded_key_name(key.glfw_key);
}

// Returns false when no capture is running or on a release, so the event reaches the rest of the
// window. Presses are queued and repeats are only swallowed, so holding a key down queues it once.
// glfwGetKeyName returns null for keys that type no character, and that is stored as nullopt.
bool take_capture_key(RecorderApp& app, const window::KeyEvent& key) {
    if (!app.model.capturing_shortcut || key.action == GLFW_RELEASE) return false;
    if (key.action == GLFW_PRESS) {
        const char* name = glfwGetKeyName(key.key, key.scancode);
        app.captured_keys.push_back(CapturedKey{key.key, key.mods, name ? std::optional<std::string>(name) : std::nullopt});
    }
    return true;
}

// The error is overwritten by each refusal, so only the last refused press of the frame is shown.
void run_shortcut_capture(RecorderApp& app, const std::vector<CapturedKey>& presses) {
    std::optional<std::string> error;
    for (const auto& press : presses) {
        // Cancelling registers app.hotkey.shortcut again, because marker_shortcut_editor
        // unregisters it when capture starts. Presses after the Escape are never looked at.
        if (press.glfw_key == GLFW_KEY_ESCAPE && (press.mods & HELD_MODIFIERS) == 0) {
            app.model.end_shortcut_capture();
            if (auto registered = app.hotkey.register_hotkey(app.hotkey.shortcut); !registered) {
                app.hotkey.manager_error = registered.error().display();
            }
            return;
        }
        // A lone modifier sets no error, because the combination arrives with the `mods` of the
        // next non-modifier press.
        if (is_modifier_key(press.glfw_key)) continue;
        const auto code = key_code_from_glfw(press.glfw_key);
        // The loop goes on after a refusal, so a later valid press in the same frame can still
        // succeed.
        if (!code) {
            error = fmt::format("La touche {} ne peut pas servir de raccourci global.", key_label(press));
            continue;
        }
        const hotkey::HotKey combination{modifiers_of(press.mods), *code};
        // check_needs_modifier returns a message only when the key is refused. The capture hint in
        // the settings column says a letter or digit needs Ctrl, Alt or Super, while function keys
        // work alone.
        if (auto refused = hotkey::check_needs_modifier(combination.modifiers, combination.key)) {
            error = *refused;
            continue;
        }
        const auto label = hotkey::modifier_glyphs(combination.modifiers, key_label(press));
        // Registration runs before any state changes, so a refused combination leaves the previous
        // label, shortcut and settings untouched.
        if (auto registered = app.hotkey.register_hotkey(combination); !registered) {
            error = fmt::format("{} est déjà pris ou refusé par le système ({}). Essaie une autre combinaison.", label,
                                registered.error().display());
            continue;
        }
        // Live state is updated first and then persisted. A failed save keeps the new shortcut
        // active and only changes the toast's wording.
        app.hotkey.label = label;
        app.hotkey.shortcut = combination;
        app.hotkey.manager_error.reset();
        app.model.end_shortcut_capture();
        // The combination is stored both as display_hotkey text and as the user-facing label.
        app.settings.set(hotkey::SHORTCUT_SETTING, hotkey::display_hotkey(combination));
        app.settings.set(hotkey::SHORTCUT_LABEL_SETTING, label);
        if (auto saved = app.settings.save(); saved) {
            app.model.push_toast(fmt::format("Raccourci du marqueur : {}", label));
        } else {
            app.model.push_toast(fmt::format("Raccourci {} actif, mais pas sauvegardé ({})", label, saved.error().display()));
        }
        // The first accepted press ends the frame's processing, and any later presses in the same
        // batch are dropped.
        return;
    }
    // Nothing is reported when the batch was empty or held only modifier keys.
    if (error) app.model.refuse_shortcut(std::move(*error));
}

}  // namespace lumenta::app
