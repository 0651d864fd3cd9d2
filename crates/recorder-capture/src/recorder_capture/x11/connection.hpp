#pragma once
// A connection to the X server with the helpers every X11 part of capture uses: replies owned
// by RAII handles, error texts, interned atoms and window properties.
//
// Thread-safety: a Connection is used by one thread.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "recorder_core/result.hpp"

namespace recorder_capture::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// The X authority library rebuilds the default file's name ($HOME/.Xauthority) in one static
// buffer on every connection, so two threads connecting at once race on it. Naming that same file
// in XAUTHORITY makes the library return the variable instead. Call it before any thread starts.
void name_authority_file_before_threads();

// "erreur X BadWindow (requête 3)"
std::string describe_error(const xcb_generic_error_t& error);

inline constexpr const char* CONNECTION_LOST = "connexion au serveur X perdue";

// Waits for the reply of `cookie`; an X error or a lost connection becomes its text.
template <class ReplyFn, class Cookie>
auto wait_reply(xcb_connection_t* c, ReplyFn fn, Cookie cookie)
    -> recorder_core::Result<Reply<std::remove_pointer_t<decltype(fn(c, cookie, nullptr))>>, std::string> {
    xcb_generic_error_t* error = nullptr;
    Reply<std::remove_pointer_t<decltype(fn(c, cookie, nullptr))>> reply(fn(c, cookie, &error));
    if (error != nullptr) {
        std::string text = describe_error(*error);
        std::free(error);
        return recorder_core::Err(std::move(text));
    }
    if (!reply) return recorder_core::Err(std::string(CONNECTION_LOST));
    return reply;
}

// Waits for a checked request's outcome; its error text when it failed.
std::optional<std::string> check(xcb_connection_t* c, xcb_void_cookie_t cookie);

class Connection {
public:
    // Connects to the display named by DISPLAY.
    static recorder_core::Result<Connection, std::string> open();

    xcb_connection_t* get() const { return connection_.get(); }
    const xcb_screen_t& screen() const { return *screen_; }
    xcb_window_t root() const { return screen_->root; }
    bool broken() const { return xcb_connection_has_error(connection_.get()) != 0; }

    // The atom of `name`, interned if needed; XCB_ATOM_NONE when the server does not answer.
    xcb_atom_t atom(std::string_view name) const;

    // Bits per pixel of images of this depth (0 when the server has no such format).
    std::uint8_t bits_per_pixel(std::uint8_t depth) const;
    bool msb_first() const;

private:
    Connection(std::unique_ptr<xcb_connection_t, ConnectionDeleter> c, const xcb_screen_t* screen)
        : connection_(std::move(c)), screen_(screen) {}

    std::unique_ptr<xcb_connection_t, ConnectionDeleter> connection_;
    const xcb_screen_t* screen_;
};

// A window property's raw value.
struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;  // 8, 16 or 32 bits per item
    std::vector<std::uint8_t> bytes;

    std::uint32_t items() const { return format == 0 ? 0 : static_cast<std::uint32_t>(bytes.size() / (format / 8)); }
    std::uint32_t item32(std::uint32_t i) const;
};

xcb_get_property_cookie_t request_property(const Connection& c, xcb_window_t window, xcb_atom_t property,
                                           std::uint32_t max_bytes = 4096);
// The property's value; absent when the window or the property does not exist.
std::optional<Property> property_reply(const Connection& c, xcb_get_property_cookie_t cookie);

// A text property as UTF-8: UTF8_STRING as it is (invalid sequences replaced), STRING from
// Latin-1.
std::optional<std::string> property_text(const std::optional<Property>& property);

}  // namespace recorder_capture::x11
