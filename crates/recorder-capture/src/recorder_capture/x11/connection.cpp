/*
 * Opens the X display and finds its screen, turns X error structs into French texts, interns
 * atoms, reads pixmap formats and byte order from the connection setup, and fetches window
 * properties as raw bytes or UTF-8 text. Properties are read in two steps. request_property sends
 * the request and property_reply waits for it, so callers can send many requests before blocking
 * on any reply.
 */
#include "recorder_capture/x11/connection.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "recorder_core/text.hpp"

namespace recorder_capture::x11 {

namespace {

// Maps the core protocol error codes listed here to their names. Any other code returns null, and
// describe_error then prints it as a number.
const char* error_name(std::uint8_t code) {
    switch (code) {
        case 1: return "BadRequest";
        case 2: return "BadValue";
        case 3: return "BadWindow";
        case 4: return "BadPixmap";
        case 5: return "BadAtom";
        case 8: return "BadMatch";
        case 9: return "BadDrawable";
        case 10: return "BadAccess";
        case 11: return "BadAlloc";
        case 13: return "BadGC";
        case 14: return "BadIDChoice";
        case 16: return "BadLength";
        case 17: return "BadImplementation";
        default: return nullptr;
    }
}

}  // namespace

// Adds the major and minor request opcodes. For example, code 3 on request 3.0 gives "erreur X
// BadWindow (requête 3.0)", while an unlisted code prints its number in place of a name.
std::string describe_error(const xcb_generic_error_t& error) {
    if (const char* name = error_name(error.error_code)) {
        return fmt::format("erreur X {} (requête {}.{})", name, error.major_code, error.minor_code);
    }
    return fmt::format("erreur X {} (requête {}.{})", error.error_code, error.major_code, error.minor_code);
}

std::optional<std::string> check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    // xcb_request_check blocks until the request is processed. It also returns null when the
    // connection has failed, which is why the connection state is tested before reporting success.
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    if (error == nullptr) {
        if (xcb_connection_has_error(c)) return std::string(CONNECTION_LOST);
        return std::nullopt;
    }
    std::string text = describe_error(*error);
    // The error struct is allocated by XCB and owned here, so it is freed once its text is built.
    std::free(error);
    return text;
}

recorder_core::Result<Connection, std::string> Connection::open() {
    int screen_number = 0;
    // With a null display name, XCB reads DISPLAY and writes the screen number it names into
    // screen_number.
    std::unique_ptr<xcb_connection_t, ConnectionDeleter> c(xcb_connect(nullptr, &screen_number));
    if (!c || xcb_connection_has_error(c.get())) {
        // DISPLAY is read here only to word the error; an unset or empty variable gets its own
        // message.
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            return recorder_core::Err(std::string("affichage X inaccessible (DISPLAY n'est pas défini)"));
        }
        return recorder_core::Err(
            fmt::format("affichage X inaccessible ({})", recorder_core::text::utf8_lossy(display)));
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // Steps the roots iterator screen_number times and stops early if the list runs out, so rem is
    // 0 when the number names no screen.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0 || it.data == nullptr) return recorder_core::Err(std::string("écran X introuvable"));
    return Connection(std::move(c), it.data);
}

xcb_atom_t Connection::atom(std::string_view name) const {
    // only_if_exists is 0, so an unknown name is created on the server. The name's length is cast
    // to the 16-bit field the request carries.
    auto cookie = xcb_intern_atom(get(), 0, static_cast<std::uint16_t>(name.size()), name.data());
    auto reply = wait_reply(get(), xcb_intern_atom_reply, cookie);
    return reply.ok() ? reply.value()->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::uint8_t Connection::bits_per_pixel(std::uint8_t depth) const {
    const xcb_setup_t* setup = xcb_get_setup(get());
    // Searches the pixmap formats announced at connection setup, so no round trip is made.
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == depth) return it.data->bits_per_pixel;
    }
    return 0;
}

bool Connection::msb_first() const { return xcb_get_setup(get())->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST; }

// Reads the i-th 32-bit item in host byte order. No bound is checked, so the caller must keep i
// below items().
std::uint32_t Property::item32(std::uint32_t i) const {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + static_cast<std::size_t>(i) * 4, 4);
    return value;
}

xcb_get_property_cookie_t request_property(const Connection& c, xcb_window_t window, xcb_atom_t property,
                                           std::uint32_t max_bytes) {
    // The length is given in 32-bit units, rounded up: 4096 bytes ask for 1024 units, 4 bytes for
    // 1, and 5 bytes for 2. Delete is 0, so reading leaves the property in place, and any type is
    // accepted.
    return xcb_get_property(c.get(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, (max_bytes + 3) / 4);
}

std::optional<Property> property_reply(const Connection& c, xcb_get_property_cookie_t cookie) {
    auto reply = wait_reply(c.get(), xcb_get_property_reply, cookie);
    // A reply of type NONE means the property is not set. A failed wait, such as for a window that
    // is gone, also gives nothing.
    if (!reply.ok() || reply.value()->type == XCB_ATOM_NONE) return std::nullopt;
    const auto& r = reply.value();
    Property p;
    p.type = r->type;
    p.format = r->format;
    const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(r.get()));
    const int length = xcb_get_property_value_length(r.get());
    if (data != nullptr && length > 0) p.bytes.assign(data, data + length);
    return p;
}

std::optional<std::string> property_text(const std::optional<Property>& property) {
    // Only 8-bit properties are treated as text; 16- or 32-bit ones give nothing.
    if (!property || property->format != 8) return std::nullopt;
    std::string raw(property->bytes.begin(), property->bytes.end());
    // Texts may carry a trailing NUL.
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    // STRING is Latin-1: each byte becomes the code point of the same value, so byte 0xE9 becomes
    // é as two UTF-8 bytes. Every other type is taken as UTF-8.
    if (property->type == XCB_ATOM_STRING) {
        std::string out;
        for (unsigned char ch : raw) recorder_core::text::append_utf8(out, ch);
        return out;
    }
    return recorder_core::text::utf8_lossy(raw);
}

void name_authority_file_before_threads() {
    // An XAUTHORITY that is already set is left alone.
    if (std::getenv("XAUTHORITY") != nullptr) return;
    const char* home = std::getenv("HOME");
    if (home == nullptr) return;  // the library then finds no file either
    const std::string_view h = home;
    // A HOME of "/" gives "/.Xauthority" rather than "//.Xauthority". The last setenv argument of
    // 0 keeps any value set in the meantime.
    const std::string path = std::string(h == "/" ? "" : h) + "/.Xauthority";
    setenv("XAUTHORITY", path.c_str(), 0);
}

}  // namespace recorder_capture::x11
