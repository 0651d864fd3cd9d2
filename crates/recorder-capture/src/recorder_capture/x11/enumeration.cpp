/*
 * Lists the display's monitors and top-level windows, describes each window, and wraps both in a
 * SourceEnumerator that owns one Connection. Monitors come from RandR 1.5, named from the EDID of
 * each monitor's first output. Windows come from _NET_CLIENT_LIST when an EWMH window manager
 * passes its check, and otherwise from the root's children. Each step sends all its requests
 * before waiting for any reply, keeping cookies in vectors indexed like their inputs, so a listing
 * costs a few round trips rather than one per item.
 */
#include "recorder_capture/x11/enumeration.hpp"

#include <xcb/randr.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "recorder_core/text.hpp"

namespace recorder_capture::x11 {

namespace {

using recorder_core::Err;
using recorder_core::Result;

// The WM_STATE value that marks a window as iconified.
constexpr std::uint32_t WM_STATE_ICONIC = 3;
constexpr std::array<std::uint8_t, 8> EDID_HEADER{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Sends every intern request first, then collects the replies in the same order, so the result
// lines up with names. A name whose reply fails yields XCB_ATOM_NONE.
std::vector<xcb_atom_t> intern_atoms(const Connection& c, const std::vector<std::string_view>& names) {
    std::vector<xcb_intern_atom_cookie_t> cookies;
    cookies.reserve(names.size());
    for (auto name : names) {
        cookies.push_back(xcb_intern_atom(c.get(), 0, static_cast<std::uint16_t>(name.size()), name.data()));
    }
    std::vector<xcb_atom_t> atoms;
    atoms.reserve(names.size());
    for (auto cookie : cookies) {
        auto reply = wait_reply(c.get(), xcb_intern_atom_reply, cookie);
        atoms.push_back(reply.ok() ? reply.value()->atom : xcb_atom_t{XCB_ATOM_NONE});
    }
    return atoms;
}

std::optional<xcb_window_t> single_window(const std::optional<Property>& p) {
    // Accepts only a 32-bit WINDOW property with at least one item, and returns its first window.
    if (!p || p->type != XCB_ATOM_WINDOW || p->format != 32 || p->items() < 1) return std::nullopt;
    return p->item32(0);
}

// A window manager that follows EWMH names a child window that names itself back.
bool window_manager_running(const Connection& c, xcb_atom_t check_atom) {
    // A max_bytes of 4 asks for one 32-bit item, which is all that single_window reads.
    auto on_root = single_window(property_reply(c, request_property(c, c.root(), check_atom, 4)));
    if (!on_root) return false;
    auto on_child = single_window(property_reply(c, request_property(c, *on_root, check_atom, 4)));
    // If the child lacks the property or names another window, no manager is taken to be running.
    return on_child && *on_child == *on_root;
}

std::optional<std::uint16_t> edid_product_code(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 12) return std::nullopt;
    // The product code is bytes 10 and 11, low byte first: bytes 0x34 and 0x12 give 0x1234.
    return static_cast<std::uint16_t>(bytes[10] | (bytes[11] << 8));
}

}  // namespace

std::optional<Edid> parse_edid(const std::vector<std::uint8_t>& bytes) {
    // Needs a full 128-byte base block that starts with the header; shorter data or a different
    // header gives nothing.
    if (bytes.size() < 128 || !std::equal(EDID_HEADER.begin(), EDID_HEADER.end(), bytes.begin())) return std::nullopt;
    Edid edid;
    // This always has a value, because the size check above guarantees at least 12 bytes.
    edid.product_code = *edid_product_code(bytes);
    // Four 18-byte descriptors; tag 0xFC holds the monitor's name, ended by a line feed.
    for (std::size_t d = 54; d + 18 <= 126; d += 18) {
        // d steps over 54, 72, 90 and 108. A descriptor whose first two bytes are zero is not a
        // timing descriptor, and its byte 3 is the tag.
        if (bytes[d] != 0 || bytes[d + 1] != 0 || bytes[d + 3] != 0xFC) continue;
        std::string name;
        // The text sits in bytes d+5 to d+17, so it holds at most 13 characters and ends early at
        // 0x0A. Each byte is appended as the code point of its value.
        for (std::size_t i = d + 5; i < d + 18 && bytes[i] != 0x0A; ++i) {
            recorder_core::text::append_utf8(name, bytes[i]);
        }
        const auto trimmed = recorder_core::text::trim(name);
        if (!trimmed.empty()) edid.name = std::string(trimmed);
        // Only the first name descriptor is used, even when its trimmed text is empty and the name
        // stays absent.
        break;
    }
    return edid;
}

void mark_main_monitor(std::vector<Monitor>& monitors) {
    // If the server already marked any monitor primary, nothing changes.
    if (std::any_of(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; })) return;
    // Otherwise the first monitor at (0,0) is marked. With monitors at (0,0) and (1920,0) the
    // first is chosen; if none sits at the origin, none is marked.
    const auto origin = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.x == 0 && m.y == 0; });
    if (origin != monitors.end()) origin->primary = true;
}

Result<std::vector<Monitor>, std::string> list_monitors(const Connection& c) {
    const auto* ext = xcb_get_extension_data(c.get(), &xcb_randr_id);
    // RandR must be present and at least version 1.5, checked through the version reply below.
    if (ext == nullptr || !ext->present) return Err(std::string("extension RandR absente"));
    auto version = wait_reply(c.get(), xcb_randr_query_version_reply, xcb_randr_query_version(c.get(), 1, 5));
    if (!version.ok()) return Err(version.error());
    if (version.value()->major_version < 1 ||
        (version.value()->major_version == 1 && version.value()->minor_version < 5)) {
        return Err(fmt::format("RandR {}.{} ne liste pas les moniteurs (1.5 requis)", version.value()->major_version,
                               version.value()->minor_version));
    }
    // The last argument asks for active monitors only.
    auto reply = wait_reply(c.get(), xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c.get(), c.root(), 1));
    if (!reply.ok()) return Err(reply.error());

    // The atom is interned once for all monitors. If it comes back NONE, no EDID is requested and
    // the names stay absent.
    const xcb_atom_t edid_atom = c.atom("EDID");
    std::vector<Monitor> monitors;
    // Holds one slot per monitor at the same index, empty when the monitor has no output or there
    // is no EDID atom. All requests go out before any reply is read.
    std::vector<std::optional<xcb_randr_get_output_property_cookie_t>> edid_cookies;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.value().get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* info = it.data;
        Monitor m;
        m.id = info->name;
        m.x = info->x;
        m.y = info->y;
        m.width = info->width;
        m.height = info->height;
        m.primary = info->primary != 0;
        monitors.push_back(m);
        if (info->nOutput > 0 && edid_atom != XCB_ATOM_NONE) {
            // Only a monitor's first output is asked for its EDID, reading up to 128 four-byte
            // units from offset 0 without deleting.
            const xcb_randr_output_t output = xcb_randr_monitor_info_outputs(info)[0];
            edid_cookies.push_back(
                xcb_randr_get_output_property(c.get(), output, edid_atom, XCB_ATOM_ANY, 0, 128, 0, 0));
        } else {
            edid_cookies.push_back(std::nullopt);
        }
    }
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (!edid_cookies[i]) continue;
        auto property = wait_reply(c.get(), xcb_randr_get_output_property_reply, *edid_cookies[i]);
        // Failing to read or parse an EDID only leaves that monitor's edid fields at their
        // defaults; the listing still succeeds.
        if (!property.ok() || property.value()->format != 8) continue;
        const auto* data = xcb_randr_get_output_property_data(property.value().get());
        const int length = xcb_randr_get_output_property_data_length(property.value().get());
        if (data == nullptr || length <= 0) continue;
        const std::vector<std::uint8_t> bytes(data, data + length);
        if (auto edid = parse_edid(bytes)) {
            monitors[i].edid_name = edid->name;
            monitors[i].edid_product = edid->product_code;
        }
    }
    mark_main_monitor(monitors);
    return monitors;
}

Result<std::vector<xcb_window_t>, std::string> list_windows(const Connection& c) {
    const auto atoms = intern_atoms(c, {"_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST"});
    // atoms[0] is the check atom and atoms[1] the client list, in the order the names are given.
    if (window_manager_running(c, atoms[0])) {
        // 64 KiB leaves room for 16384 window ids.
        auto list = property_reply(c, request_property(c, c.root(), atoms[1], 64 * 1024));
        // A client list of the wrong type or format falls through to the root's children rather
        // than failing.
        if (list && list->type == XCB_ATOM_WINDOW && list->format == 32) {
            std::vector<xcb_window_t> windows;
            for (std::uint32_t i = 0; i < list->items(); ++i) windows.push_back(list->item32(i));
            return windows;
        }
    }

    // Without a usable client list, the root's direct children are read in stacking order, bottom
    // first.
    auto tree = wait_reply(c.get(), xcb_query_tree_reply, xcb_query_tree(c.get(), c.root()));
    if (!tree.ok()) return Err(tree.error());
    const xcb_window_t* children = xcb_query_tree_children(tree.value().get());
    const int count = xcb_query_tree_children_length(tree.value().get());
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    // Attributes for all children are requested before any reply is awaited.
    for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_window_attributes(c.get(), children[i]));
    std::vector<xcb_window_t> windows;
    for (int i = 0; i < count; ++i) {
        auto attributes = wait_reply(c.get(), xcb_get_window_attributes_reply, cookies[i]);
        if (!attributes.ok()) continue;  // gone meanwhile
        // Menus, tooltips and input-only helpers are not application windows.
        if (attributes.value()->override_redirect || attributes.value()->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
        windows.push_back(children[i]);
    }
    // A failed reply is skipped as a vanished window, so a lost connection would otherwise pass as
    // a short list; this test turns it into an error.
    if (c.broken()) return Err(std::string(CONNECTION_LOST));
    return windows;
}

std::vector<sources::WindowDescription> describe_windows(const Connection& c,
                                                         const std::vector<xcb_window_t>& windows) {
    // The five atoms come back in this order and are unpacked below by index.
    const auto atoms = intern_atoms(c, {"_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "WM_STATE", "_NET_WM_NAME",
                                        "_NET_WM_PID"});
    const xcb_atom_t net_wm_state = atoms[0], hidden = atoms[1], wm_state = atoms[2], net_wm_name = atoms[3],
                     net_wm_pid = atoms[4];

    struct Cookies {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_get_property_cookie_t net_state, state, net_name, name, wm_class, pid;
    };
    std::vector<Cookies> cookies;
    cookies.reserve(windows.size());
    for (xcb_window_t w : windows) {
        // Eight requests per window are sent for every window before any reply is read.
        cookies.push_back(Cookies{xcb_get_window_attributes(c.get(), w), xcb_get_geometry(c.get(), w),
                                  request_property(c, w, net_wm_state, 1024), request_property(c, w, wm_state, 8),
                                  request_property(c, w, net_wm_name), request_property(c, w, XCB_ATOM_WM_NAME),
                                  request_property(c, w, XCB_ATOM_WM_CLASS, 1024), request_property(c, w, net_wm_pid, 4)});
    }

    std::vector<sources::WindowDescription> out;
    out.reserve(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const Cookies& k = cookies[i];
        sources::WindowDescription d;
        d.id = windows[i];

        auto attributes = wait_reply(c.get(), xcb_get_window_attributes_reply, k.attributes);
        auto net_state = property_reply(c, k.net_state);
        auto state = property_reply(c, k.state);
        if (attributes.ok()) {
            // A window counts as minimized when it is not viewable, when _NET_WM_STATE lists the
            // hidden atom, or when WM_STATE is iconic. When the attributes fail, minimized keeps
            // its default.
            bool minimized = attributes.value()->map_state != XCB_MAP_STATE_VIEWABLE;
            if (net_state && net_state->format == 32) {
                for (std::uint32_t j = 0; j < net_state->items(); ++j) {
                    if (net_state->item32(j) == hidden) minimized = true;
                }
            }
            if (state && state->format == 32 && state->items() >= 1 && state->item32(0) == WM_STATE_ICONIC) {
                minimized = true;
            }
            d.minimized = minimized;
        }

        auto geometry = wait_reply(c.get(), xcb_get_geometry_reply, k.geometry);
        if (geometry.ok()) {
            d.width = geometry.value()->width;
            d.height = geometry.value()->height;
        }

        auto net_name = property_text(property_reply(c, k.net_name));
        auto name = property_text(property_reply(c, k.name));
        // _NET_WM_NAME is used when present and non-empty; otherwise WM_NAME is used, which may
        // itself be absent.
        d.title = (net_name && !net_name->empty()) ? net_name : name;

        if (auto wm_class = property_reply(c, k.wm_class); wm_class && wm_class->format == 8) {
            // "instance\0class\0": the class names the application.
            const std::string raw(wm_class->bytes.begin(), wm_class->bytes.end());
            // For example, "xterm\0XTerm\0" splits at index 5 and yields "XTerm". A value with no
            // NUL leaves app_name absent.
            const std::size_t split = raw.find('\0');
            if (split != std::string::npos) {
                std::string cls = raw.substr(split + 1);
                if (const auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
                // Keeps the property's type so that property_text still decodes STRING as Latin-1.
                Property class_only{wm_class->type, 8, std::vector<std::uint8_t>(cls.begin(), cls.end())};
                d.app_name = property_text(class_only);
            }
        }

        // The pid is set only from a 32-bit property with at least one item.
        if (auto pid = property_reply(c, k.pid); pid && pid->format == 32 && pid->items() >= 1) {
            d.pid = pid->item32(0);
        }
        out.push_back(std::move(d));
    }
    return out;
}

namespace {

// Owns its connection for its whole life. Each call queries the server again, so results reflect
// the moment of the call.
class X11SourceEnumerator final : public sources::SourceEnumerator {
public:
    explicit X11SourceEnumerator(Connection c) : c_(std::move(c)) {}

    Result<std::vector<sources::DisplayDescription>, std::string> displays() override {
        auto monitors = list_monitors(c_);
        if (!monitors.ok()) return Err(std::move(monitors).error());
        std::vector<sources::DisplayDescription> out;
        for (const Monitor& m : monitors.value()) {
            // Copies each monitor, widening its 16-bit position to 32 bits.
            out.push_back(sources::DisplayDescription{m.id, m.edid_name, m.edid_product, m.primary, m.width, m.height,
                                                                static_cast<std::int32_t>(m.x),
                                                                static_cast<std::int32_t>(m.y)});
        }
        return out;
    }

    Result<std::vector<sources::WindowDescription>, std::string> windows() override {
        // An error while listing windows fails the call. Describing them cannot fail; it only
        // leaves fields absent.
        auto ids = list_windows(c_);
        if (!ids.ok()) return Err(std::move(ids).error());
        return describe_windows(c_, ids.value());
    }

private:
    Connection c_;
};

}  // namespace

// Each enumerator opens its own connection, and a connection failure returns its text.
Result<std::unique_ptr<sources::SourceEnumerator>, std::string> open_source_enumerator() {
    auto c = Connection::open();
    if (!c.ok()) return Err(std::move(c).error());
    return std::unique_ptr<sources::SourceEnumerator>(std::make_unique<X11SourceEnumerator>(std::move(c).value()));
}

}  // namespace recorder_capture::x11
