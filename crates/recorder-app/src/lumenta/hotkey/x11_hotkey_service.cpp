/*
 * Implements global hotkeys on X11 over a connection of its own. Registration maps a HotKey to a
 * key code by physical key, grabs that key on the root window once per lock-key state, and records
 * grab → id in maps shared under a mutex with the delivery thread. That thread waits on the
 * connection, looks up each key event by key code and modifier bits, filters out auto-repeats, and
 * calls the handler with the mutex released. Destruction first releases every grab, then wakes the
 * thread with a client message aimed at a hidden input-only window, joins the thread, and finally
 * destroys that window.
 */
#include "lumenta/hotkey/x11_hotkey_service.hpp"

#include <fmt/format.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#define XK_MISCELLANY
#include <X11/keysym.h>

#include "lumenta/hotkey/x11_auto_repeat.h"
#include "lumenta/hotkey/x11_key_names.h"
#include "lumenta/hotkey/x11_keycode.hpp"
#include "recorder_capture/x11/connection.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/owned_thread.hpp"
#include "recorder_core/thread_name.hpp"

namespace lumenta::hotkey::x11 {
namespace log = recorder_core::log;
using recorder_core::Err;
using recorder_core::Result;

namespace {

constexpr const char* TARGET = "lumenta::hotkey";
// X protocol BadAccess. A key grab gets this error when another client already holds the same key
// and modifiers.
constexpr std::uint8_t BAD_ACCESS = 10;
// The bits of an event's state that are keyboard modifiers; pointer buttons and the XKB group
// above them say nothing about the combination.
constexpr std::uint16_t KEY_MODIFIER_BITS = 0xFF;

using recorder_capture::x11::Reply;
using Connection = std::unique_ptr<xcb_connection_t, recorder_capture::x11::ConnectionDeleter>;

// One passive grab: a key code with the exact modifier state it fires on.
struct Grab {
    xcb_keycode_t keycode = 0;
    std::uint16_t modifiers = 0;
    // The defaulted comparison orders by keycode, then modifiers, which lets Grab serve as a
    // std::map key.
    auto operator<=>(const Grab&) const = default;
};

HotkeyError lost_connection() { return HotkeyError{"connexion à l'affichage X11 perdue"}; }

// The server's key map as the core protocol gives it, enough to find the modifier bits.
class KeyboardLayout {
public:
    // Both mapping requests are sent before either reply is awaited, so the two round trips
    // overlap. If either reply is missing, the result is nullopt.
    static std::optional<KeyboardLayout> read(xcb_connection_t* c) {
        const xcb_setup_t* setup = xcb_get_setup(c);
        const auto first = setup->min_keycode;
        // The full span of key codes the server reports. For example, min 8 and max 255 gives 248.
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto keys_cookie = xcb_get_keyboard_mapping(c, first, count);
        auto mods_cookie = xcb_get_modifier_mapping(c);
        Reply<xcb_get_keyboard_mapping_reply_t> keys(xcb_get_keyboard_mapping_reply(c, keys_cookie, nullptr));
        Reply<xcb_get_modifier_mapping_reply_t> mods(xcb_get_modifier_mapping_reply(c, mods_cookie, nullptr));
        if (!keys || !mods) return std::nullopt;
        KeyboardLayout layout;
        layout.first_keycode_ = first;
        layout.per_keycode_ = keys->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(keys.get());
        // Keysyms are stored row by row: per_keycode_ columns for each key code, starting at
        // first_keycode_.
        layout.keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(keys.get()));
        const xcb_keycode_t* mod_keys = xcb_get_modifier_mapping_keycodes(mods.get());
        layout.modifier_keys_.assign(mod_keys, mod_keys + xcb_get_modifier_mapping_keycodes_length(mods.get()));
        layout.per_modifier_ = mods->keycodes_per_modifier;
        return layout;
    }

    // The modifier bit whose keys produce `sym`, or 0.
    std::uint16_t modifier_mask_of(xcb_keysym_t sym) const {
        // Eight rows, one per core modifier bit from Shift to Mod5, each per_modifier_ key codes
        // wide. A key code of 0 marks an unused slot. Alt_L found in row 3 returns 1 << 3, which
        // is Mod1.
        for (std::size_t row = 0; row < 8; ++row) {
            for (std::size_t i = 0; i < per_modifier_; ++i) {
                const std::size_t at = row * per_modifier_ + i;
                // Guards against a reply shorter than 8 × per_modifier_.
                if (at >= modifier_keys_.size()) break;
                const xcb_keycode_t keycode = modifier_keys_[at];
                if (keycode != 0 && produces(keycode, sym)) return static_cast<std::uint16_t>(1u << row);
            }
        }
        return 0;
    }

private:
    bool produces(xcb_keycode_t keycode, xcb_keysym_t sym) const {
        if (keycode < first_keycode_) return false;
        // Key code 64 with first_keycode_ 8 and 2 keysyms per key gives base 112, so entries 112
        // and 113 are checked.
        const std::size_t base = static_cast<std::size_t>(keycode - first_keycode_) * per_keycode_;
        for (std::size_t col = 0; col < per_keycode_ && base + col < keysyms_.size(); ++col) {
            if (keysyms_[base + col] == sym) return true;
        }
        return false;
    }

    xcb_keycode_t first_keycode_ = 0;
    std::size_t per_keycode_ = 0;
    std::vector<xcb_keysym_t> keysyms_;
    std::size_t per_modifier_ = 0;
    std::vector<xcb_keycode_t> modifier_keys_;
};

// Translates HotKey modifier flags to X modifier bits. Shift and Control have fixed bits. Alt is
// looked up as Alt_L, then Meta_L, falling back to Mod1. Super is looked up as Super_L, falling
// back to Mod4.
std::uint16_t x_modifiers(std::uint32_t modifiers, const KeyboardLayout& layout) {
    std::uint16_t mask = 0;
    if (modifiers & Modifiers::SHIFT) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Modifiers::CONTROL) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Modifiers::ALT) {
        std::uint16_t alt = layout.modifier_mask_of(XK_Alt_L);
        if (alt == 0) alt = layout.modifier_mask_of(XK_Meta_L);
        mask |= alt != 0 ? alt : static_cast<std::uint16_t>(XCB_MOD_MASK_1);
    }
    if (modifiers & Modifiers::SUPER) {
        const std::uint16_t super = layout.modifier_mask_of(XK_Super_L);
        mask |= super != 0 ? super : static_cast<std::uint16_t>(XCB_MOD_MASK_4);
    }
    return mask;
}

}  // namespace

// State shared by the service object and the delivery thread. The thread reaches it through a raw
// pointer, and the destructor joins the thread before state_ is freed.
struct X11HotkeyService::State {
    Connection connection;
    xcb_window_t root = 0;
    xcb_window_t wake_window = 0;  // receives the message that ends the delivery thread
    bool detectable_repeat = false;
    HotkeyHandler handler;
    // Set before the wake message is sent, so the thread does not log a closed connection as a
    // loss during shutdown.
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::map<Grab, std::uint32_t> ids;                        // guarded by mutex
    std::map<std::uint32_t, std::vector<Grab>> grabs_by_id;   // guarded by mutex
    std::set<xcb_keycode_t> held;                             // guarded by mutex: pressed, not yet released

    recorder_core::OwnedThread thread;

    // Must be called with mutex held. It removes an id's grabs from both maps and their key codes
    // from held, so a stale held entry cannot make the next press look like a repeat. It sends
    // nothing to the server.
    void forget(std::uint32_t id) {
        auto it = grabs_by_id.find(id);
        if (it == grabs_by_id.end()) return;
        for (const Grab& g : it->second) {
            ids.erase(g);
            held.erase(g.keycode);
        }
        grabs_by_id.erase(it);
    }

    // Waits for the server, so that the combination is free for other clients on return.
    void ungrab(const std::vector<Grab>& grabs) {
        std::vector<xcb_void_cookie_t> cookies;
        // All ungrab requests are sent before any is checked, so the waits overlap. Error replies
        // are freed unread.
        for (const Grab& g : grabs) cookies.push_back(xcb_ungrab_key_checked(connection.get(), g.keycode, root, g.modifiers));
        for (const auto& cookie : cookies) std::free(xcb_request_check(connection.get(), cookie));
    }

    void deliver_events();
    void on_key(const xcb_key_press_event_t& event, bool pressed,
                std::optional<std::pair<xcb_keycode_t, xcb_timestamp_t>>& last_release);
};

// Runs until xcb_wait_for_event returns null, because the connection closed or broke, or until the
// wake message arrives. last_release is used only on this thread, for spotting repeats when the
// detectable flag is off.
void X11HotkeyService::State::deliver_events() {
    recorder_core::set_current_thread_name("hotkey-x11");
    std::optional<std::pair<xcb_keycode_t, xcb_timestamp_t>> last_release;
    for (;;) {
        Reply<xcb_generic_event_t> event(xcb_wait_for_event(connection.get()));
        if (!event) {
            if (!stopping.load()) {
                log::warn(TARGET, "connexion à l'affichage X11 perdue : le raccourci marqueur ne répond plus");
            }
            return;
        }
        // The high bit marks events delivered through SendEvent. Masking it off lets the wake
        // message match XCB_CLIENT_MESSAGE.
        switch (event->response_type & 0x7f) {
            case XCB_KEY_PRESS:
                on_key(*reinterpret_cast<const xcb_key_press_event_t*>(event.get()), true, last_release);
                break;
            case XCB_KEY_RELEASE:
                on_key(*reinterpret_cast<const xcb_key_press_event_t*>(event.get()), false, last_release);
                break;
            case XCB_CLIENT_MESSAGE:
                // Client messages for any other window are ignored.
                if (reinterpret_cast<const xcb_client_message_event_t*>(event.get())->window == wake_window) return;
                break;
            // Response type 0 is an error. Errors of unchecked requests arrive here and are only
            // logged.
            case 0:
                log::debug(TARGET, "erreur X11 ignorée",
                           {{"code", static_cast<int>(reinterpret_cast<const xcb_generic_error_t*>(event.get())->error_code)}});
                break;
            default:
                break;
        }
    }
}

void X11HotkeyService::State::on_key(const xcb_key_press_event_t& event, bool pressed,
                                     std::optional<std::pair<xcb_keycode_t, xcb_timestamp_t>>& last_release) {
    std::optional<HotkeyEvent> out;
    {
        std::lock_guard lock(mutex);
        // Only the key code and the keyboard modifier bits are looked up, exactly as they were
        // grabbed. A press with Caps Lock on therefore finds the entry of the Lock variant.
        const auto it = ids.find(Grab{event.detail, static_cast<std::uint16_t>(event.state & KEY_MODIFIER_BITS)});
        if (pressed) {
            // With detectable auto-repeat a repeat is a press of a key still held; without it the
            // server sends a release and a press with the same time stamp.
            const bool repeat = held.contains(event.detail) ||
                                (!detectable_repeat && last_release == std::pair(event.detail, event.time));
            if (it != ids.end()) {
                // Only grabbed keys enter held. A repeated press still reaches this point but
                // produces no event.
                held.insert(event.detail);
                if (!repeat) out = HotkeyEvent{it->second, HotkeyEvent::State::Pressed};
            }
        } else {
            // Every release clears held and is remembered, grabbed or not. Without detectable
            // repeat, a release of code 74 at time 1000 followed by a press of 74 at time 1000
            // counts as a repeat.
            held.erase(event.detail);
            last_release = std::pair(event.detail, event.time);
            if (it != ids.end()) out = HotkeyEvent{it->second, HotkeyEvent::State::Released};
        }
    }
    // The mutex is not held while the handler runs. An exception from the handler is logged and
    // the thread keeps delivering.
    if (!out) return;
    try {
        handler(*out);
    } catch (const std::exception& e) {
        log::error(TARGET, fmt::format("gestionnaire de raccourci en échec : {}", e.what()));
    }
}

X11HotkeyService::X11HotkeyService(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<X11HotkeyService>, HotkeyError> X11HotkeyService::connect(HotkeyHandler handler,
                                                                                  const std::string& display) {
    // An empty display name means DISPLAY. A missing or empty DISPLAY is reported as an error
    // here.
    std::string name = display;
    if (name.empty()) {
        const char* env = std::getenv("DISPLAY");
        if (env == nullptr || *env == '\0') return Err(HotkeyError{"aucun affichage X11 (DISPLAY absent)"});
        name = env;
    }
    int screen_number = 0;
    // screen_number receives the screen named in the display string; for example, ":0.1" gives 1.
    Connection connection(xcb_connect(name.c_str(), &screen_number));
    if (!connection || xcb_connection_has_error(connection.get()) != 0) {
        return Err(HotkeyError{fmt::format("affichage X11 {} injoignable", name)});
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    // Steps through the roots to the requested screen. Running out of roots means that screen does
    // not exist.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return Err(HotkeyError{fmt::format("écran {} absent de l'affichage X11 {}", screen_number, name)});

    auto state = std::make_unique<State>();
    state->root = screens.data->root;
    // A 1×1 input-only child of the root. It exists so that the destructor has a window created by
    // this client to address the wake message to.
    state->wake_window = xcb_generate_id(connection.get());
    Reply<xcb_generic_error_t> error(xcb_request_check(
        connection.get(), xcb_create_window_checked(connection.get(), 0, state->wake_window, state->root, 0, 0, 1, 1, 0,
                                                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr)));
    if (error) {
        return Err(HotkeyError{fmt::format("fenêtre X11 impossible à créer (erreur {})", static_cast<int>(error->error_code))});
    }
    // When the flag cannot be set, on_key falls back to pairing a release and a press that share a
    // time stamp.
    state->detectable_repeat = lumenta_enable_detectable_auto_repeat(connection.get()) != 0;
    log::debug(TARGET, "raccourcis globaux X11 prêts",
               {{"display", name}, {"detectable_repeat", state->detectable_repeat}});
    // The connection moves into state only after every check, so the early returns above close it
    // through its own deleter.
    state->connection = std::move(connection);
    state->handler = std::move(handler);
    State* raw = state.get();
    // The thread gets a raw pointer to State. If starting the thread fails, state is freed with no
    // thread running.
    auto started = recorder_core::OwnedThread::start("hotkey-x11", [raw] { raw->deliver_events(); });
    if (!started.ok()) return Err(HotkeyError{started.error().display()});
    state->thread = std::move(started).value();
    return std::unique_ptr<X11HotkeyService>(new X11HotkeyService(std::move(state)));
}

// Order matters: grabs are released while the connection still works; the maps are cleared under
// the lock so that events still queued find no id; stopping is set before the wake message; and
// the thread is joined before the wake window is destroyed and state_ is freed.
X11HotkeyService::~X11HotkeyService() {
    xcb_connection_t* c = state_->connection.get();
    std::vector<Grab> all;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [grab, id] : state_->ids) all.push_back(grab);
        state_->ids.clear();
        state_->grabs_by_id.clear();
    }
    state_->ungrab(all);
    state_->stopping.store(true);
    // Format 32 and XCB_ATOM_NONE fill the fields a ClientMessage needs. The data part stays zero
    // and is never read.
    xcb_client_message_event_t wake{};
    wake.response_type = XCB_CLIENT_MESSAGE;
    wake.format = 32;
    wake.window = state_->wake_window;
    wake.type = XCB_ATOM_NONE;
    // With an empty event mask the server sends the event to the window's creator: ourselves.
    xcb_send_event(c, 0, state_->wake_window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&wake));
    xcb_flush(c);
    state_->thread.join();
    xcb_destroy_window(c, state_->wake_window);
    xcb_flush(c);
}

Result<void, HotkeyError> X11HotkeyService::register_hotkey(const HotKey& hotkey) {
    xcb_connection_t* c = state_->connection.get();
    // The id keys both maps and is the id that HotkeyEvent carries to the handler.
    const std::uint32_t id = hotkey.id();
    // A key that neither evdev nor XKB naming can place is rejected before any server traffic.
    if (!evdev_code_for(hotkey.key) && !xkb_key_name_for(hotkey.key)) {
        return Err(HotkeyError{fmt::format("la touche {} n'existe pas sous X11", key_code_name(hotkey.key))});
    }
    {
        std::lock_guard lock(state_->mutex);
        // Registering the same combination a second time is refused rather than adding duplicate
        // grabs.
        if (state_->grabs_by_id.contains(id)) return Err(HotkeyError{"raccourci déjà enregistré"});
    }
    if (xcb_connection_has_error(c) != 0) return Err(lost_connection());
    // The layout is read again for each registration, so modifier bits follow the server's current
    // mapping.
    const auto layout = KeyboardLayout::read(c);
    if (!layout) return Err(lost_connection());
    // By physical position: the key code does not change with the layout, its symbol does.
    auto names = std::make_unique<lumenta_xkb_key_names>();
    const bool named = lumenta_read_xkb_key_names(c, names.get()) != 0;
    // When the XKB names cannot be read, keycode_for is given null instead of the name table.
    const auto keycode = keycode_for(hotkey.key, named ? names.get() : nullptr);
    const xcb_setup_t* setup = xcb_get_setup(c);
    // A key code outside the server's range cannot be grabbed.
    if (!keycode || *keycode < setup->min_keycode || *keycode > setup->max_keycode) {
        return Err(HotkeyError{fmt::format("la touche {} est absente du clavier", key_code_name(hotkey.key))});
    }

    // The lock keys add their bits to the state of every press: grab each combination of them.
    const std::uint16_t base = x_modifiers(hotkey.modifiers, *layout);
    // num_lock is 0 when no modifier key produces Num_Lock. The set then holds only 0 and Lock, so
    // two grabs are taken instead of four.
    const std::uint16_t num_lock = layout->modifier_mask_of(XK_Num_Lock);
    std::set<std::uint16_t> variants{0, XCB_MOD_MASK_LOCK, num_lock,
                                     static_cast<std::uint16_t>(num_lock | XCB_MOD_MASK_LOCK)};
    std::vector<Grab> grabs;
    // Ctrl+F8 with Num Lock on Mod2 gives the states Control, Control|Lock, Control|Mod2 and
    // Control|Mod2|Lock.
    for (std::uint16_t lock_bits : variants) grabs.push_back(Grab{*keycode, static_cast<std::uint16_t>(base | lock_bits)});
    {
        // Known before the grabs exist, so that the first press already finds its id.
        std::lock_guard lock(state_->mutex);
        for (const Grab& g : grabs) state_->ids[g] = id;
        state_->grabs_by_id[id] = grabs;
    }

    std::vector<xcb_void_cookie_t> cookies;
    cookies.reserve(grabs.size());
    for (const Grab& g : grabs) {
        // Asynchronous keyboard and pointer modes keep input flowing while a grab fires.
        cookies.push_back(xcb_grab_key_checked(c, 0, state_->root, g.modifiers, g.keycode, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    }
    std::optional<std::uint8_t> refused;
    // Every cookie is checked even after a failure, so no reply is left pending. Only the first
    // error code is kept.
    for (const auto& cookie : cookies) {
        Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
        if (error && !refused) refused = error->error_code;
    }
    // A broken connection with no error reply is recorded as code 0, which is reported below as a
    // lost connection.
    if (!refused && xcb_connection_has_error(c) != 0) refused = 0;
    if (!refused) return {};

    // Ungrabbing only releases this client's grabs, never the other client's.
    {
        std::lock_guard lock(state_->mutex);
        // The ids are forgotten before the ungrab, so the delivery thread stops matching these
        // grabs.
        state_->forget(id);
    }
    state_->ungrab(grabs);
    if (*refused == BAD_ACCESS) return Err(HotkeyError{TAKEN_ERROR});
    if (*refused == 0) return Err(lost_connection());
    return Err(HotkeyError{fmt::format("combinaison refusée par le serveur X (erreur {})", static_cast<int>(*refused))});
}

// The grabs are copied out and forgotten under the lock, then ungrabbed outside it. The ungrab
// waits on the server, and the delivery thread needs the same mutex for every key event.
Result<void, HotkeyError> X11HotkeyService::unregister_hotkey(const HotKey& hotkey) {
    std::vector<Grab> grabs;
    {
        std::lock_guard lock(state_->mutex);
        const auto it = state_->grabs_by_id.find(hotkey.id());
        if (it == state_->grabs_by_id.end()) return Err(HotkeyError{"raccourci non enregistré"});
        grabs = it->second;
        state_->forget(hotkey.id());
    }
    state_->ungrab(grabs);
    // The grabs are already forgotten even when the connection turns out to be broken.
    if (xcb_connection_has_error(state_->connection.get()) != 0) return Err(lost_connection());
    return {};
}

}  // namespace lumenta::hotkey::x11
