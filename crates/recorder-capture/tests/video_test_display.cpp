/*
 * Starts a private Xvfb server for tests, learns its display number through a pipe, connects to it
 * with xcb and can run openbox on it; TestWindow then creates and changes windows over that same
 * connection. Nearly every request that changes the screen is followed by a round trip, so the
 * server has applied it before a test captures anything. PrivateDisplay owns the server process,
 * the window manager process and the connection, and its destructor releases them in that order.
 * TestWindow borrows the display's connection and uses it again when destroyed, so it must not
 * outlive its display.
 */
#include "video_test_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace video_test {

namespace {

using namespace std::chrono_literals;

// Runs args[0], looked up on PATH, with stdout and stderr sent to /dev/null. Returns -1 when
// posix_spawnp fails. The argv pointers point into the strings of args, which outlive the call.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Sends SIGTERM, then checks up to 100 times, 20 ms apart (about 2 s), whether the process has
// exited. After that it sends SIGKILL and waits for it. pid is set to -1 on both paths, so a
// second call does nothing.
void stop_process(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// only_if_exists is 0, so the server creates the atom if it does not exist yet. The result is 0
// when the request fails.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : 0;
    std::free(reply);
    return atom;
}

// Replaces the property with text.size() bytes in 8-bit format, embedded NULs included (WM_CLASS
// relies on this).
void set_text(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const std::string& text) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, static_cast<std::uint32_t>(text.size()),
                        text.data());
}

}  // namespace

// Byte offset is y * stride + x * 4; for example, x=2, y=1 with stride 256 gives byte 264. Bgra
// keeps blue first, so the channels are reversed. Every other format is read as R, G, B.
Rgb pixel_at(const recorder_core::VideoFrame& frame, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = frame.data->data() + y * frame.stride + x * 4;
    if (frame.format == recorder_core::PixelFormat::Bgra) return Rgb{p[2], p[1], p[0]};
    return Rgb{p[0], p[1], p[2]};
}

// Each failure returns before connecting, leaving name_ empty or the connection unset.
PrivateDisplay::PrivateDisplay(std::uint32_t width, std::uint32_t height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Both ends above 3: a write end landing on 3 would be closed by the child's own dup2 set-up.
    for (int& fd : fds) {
        // Gives the lowest free descriptor at or above 10.
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        close(fd);
        fd = high;
    }
    if (fds[0] < 0 || fds[1] < 0) return;
    // The server writes its display number to the pipe once it listens.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child's descriptor 3 becomes the pipe's write end, matching "-displayfd 3". The new
    // descriptor does not inherit close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // For example, 640 and 480 give "640x480x24".
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // If the spawn fails, xvfb_ becomes -1 and the read loop below does not run.
    if (posix_spawnp(&xvfb_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) xvfb_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end, so the child holds the only one and a dying server ends the
    // read with end-of-file.
    close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    // A minute: a loaded machine can take seconds to start it; its death ends the wait sooner.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (xvfb_ > 0 && std::chrono::steady_clock::now() < deadline) {
        // The 100 ms timeout lets the loop recheck the deadline and xvfb_ even while nothing
        // arrives.
        if (poll(&pfd, 1, 100) <= 0) continue;
        char buf[16];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
        // The number is complete once a newline has arrived.
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) return;
    name_ = ":" + number;
    env_.set("DISPLAY", name_);
    connection_ = xcb_connect(name_.c_str(), nullptr);
    // xcb_connect returns a connection object even on error, and that object still has to be
    // disconnected.
    if (xcb_connection_has_error(connection_)) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
    }
}

// Order: the window manager stops first, while the server still runs, then the connection closes,
// then the server stops.
PrivateDisplay::~PrivateDisplay() {
    stop_window_manager();
    if (connection_) xcb_disconnect(connection_);
    stop_process(xvfb_);
}

// Root window of the first screen. Needs a live connection_.
xcb_window_t PrivateDisplay::root() const { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }

namespace {

// Reads up to 1024 window ids; count is the value's byte length divided by 4. A missing property
// gives an empty value, so the result is false.
bool in_client_list(xcb_connection_t* c, xcb_window_t root, xcb_atom_t list, xcb_window_t window) {
    auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, root, list, XCB_ATOM_WINDOW, 0, 1024), nullptr);
    bool found = false;
    if (reply) {
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        const int count = xcb_get_property_value_length(reply) / 4;
        found = std::find(ids, ids + count, window) != ids + count;
    }
    std::free(reply);
    return found;
}

}  // namespace

// Returns false if openbox cannot be spawned, does not announce itself within 60 s, or never takes
// the probe window into its client list.
bool PrivateDisplay::start_window_manager() {
    window_manager_ = spawn({"openbox", "--sm-disable"});
    if (window_manager_ <= 0) return false;
    const xcb_atom_t check = intern(connection_, "_NET_SUPPORTING_WM_CHECK");
    const auto deadline = std::chrono::steady_clock::now() + 60s;  // generous: a loaded machine
    bool announced = false;
    while (!announced && std::chrono::steady_clock::now() < deadline) {
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, root(), check, XCB_ATOM_WINDOW, 0, 1), nullptr);
        // An announcement is a property holding exactly one window id (4 bytes).
        announced = reply && xcb_get_property_value_length(reply) == 4;
        std::free(reply);
        if (!announced) std::this_thread::sleep_for(20ms);
    }
    if (!announced) return false;

    // The window manager announces itself before it has finished starting, and a window mapped in
    // between can go unnoticed for good (seen on a loaded machine): a probe window it takes into
    // its client list shows that it manages new windows; the probe is mapped again until it does.
    const xcb_atom_t list = intern(connection_, "_NET_CLIENT_LIST");
    const xcb_window_t probe = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, probe, root(), 0, 0, 16, 16, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    bool managed = false;
    while (!managed && std::chrono::steady_clock::now() < deadline) {
        xcb_unmap_window(connection_, probe);
        xcb_map_window(connection_, probe);
        xcb_flush(connection_);
        // Each mapping gets 2 s to appear in the client list; after that the probe is unmapped and
        // mapped again.
        const auto again = std::chrono::steady_clock::now() + 2s;
        while (!(managed = in_client_list(connection_, root(), list, probe)) && std::chrono::steady_clock::now() < again) {
            std::this_thread::sleep_for(20ms);
        }
    }
    // Waits, within the same deadline, until the destroyed probe leaves the client list, so later
    // checks of that list do not see it.
    xcb_destroy_window(connection_, probe);
    xcb_flush(connection_);
    while (in_client_list(connection_, root(), list, probe) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    return managed;
}

void PrivateDisplay::stop_window_manager() { stop_process(window_manager_); }

// Announces RandR 1.5 first, then asks for the active monitors on the root. Returns the name atom
// of the first monitor, or 0 if there is none or the reply fails.
std::uint32_t PrivateDisplay::monitor_id() const {
    auto* version = xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 5), nullptr);
    std::free(version);
    auto* reply = xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, root(), 1), nullptr);
    std::uint32_t id = 0;
    if (reply) {
        auto it = xcb_randr_get_monitors_monitors_iterator(reply);
        if (it.rem > 0) id = it.data->name;
    }
    std::free(reply);
    return id;
}

// SIGSTOP freezes the server, so requests wait unanswered until SIGCONT. Does nothing if no server
// runs.
void PrivateDisplay::pause_server(bool paused) {
    if (xvfb_ > 0) ::kill(xvfb_, paused ? SIGSTOP : SIGCONT);
}

void PrivateDisplay::set_root_colour(Rgb colour) {
    const std::uint32_t value = colour.pixel();
    xcb_change_window_attributes(connection_, root(), XCB_CW_BACK_PIXEL, &value);
    xcb_clear_area(connection_, 0, root(), 0, 0, 0, 0);
    // A width and height of 0 clear the whole window to its new background. The input-focus round
    // trip returns only after the server has handled both earlier requests.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

// Moves the pointer to absolute root coordinates, then does a round trip so the move has taken
// effect.
void PrivateDisplay::warp_pointer(std::int16_t x, std::int16_t y) {
    xcb_warp_pointer(connection_, XCB_NONE, root(), 0, 0, 0, 0, x, y);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

TestWindow::TestWindow(const PrivateDisplay& display, const WindowOptions& o)
    : c_(display.connection()), root_(display.root()) {
    id_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {o.colour.pixel()};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, root_, o.x, o.y, o.width, o.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
    if (o.title) {
        set_text(c_, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, *o.title);
        set_text(c_, id_, intern(c_, "_NET_WM_NAME"), intern(c_, "UTF8_STRING"), *o.title);
    }
    if (o.app_class) {
        // WM_CLASS holds the instance name, then the class, each ending in NUL.
        std::string value = "lumenta-test";
        value.push_back('\0');
        value += *o.app_class;
        value.push_back('\0');
        set_text(c_, id_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, value);
    }
    if (o.set_pid) {
        const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
        // One 32-bit CARDINAL holding this test process's id.
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, intern(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    if (o.quadrants) {
        // Child i sits at column i % 2 and row i / 2: 0 top-left, 1 top-right, 2 bottom-left, 3
        // bottom-right. With width 101, w is 50, so the rightmost column of the parent stays
        // uncovered.
        const std::uint16_t w = o.width / 2, h = o.height / 2;
        for (int i = 0; i < 4; ++i) {
            const xcb_window_t child = xcb_generate_id(c_);
            const std::uint32_t colour[] = {(*o.quadrants)[i].pixel()};
            xcb_create_window(c_, XCB_COPY_FROM_PARENT, child, id_, static_cast<std::int16_t>((i % 2) * w),
                              static_cast<std::int16_t>((i / 2) * h), w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, colour);
            children_.push_back(child);
        }
        // Children are mapped now; they only show once the parent is mapped.
        xcb_map_subwindows(c_, id_);
    }
    if (o.map) xcb_map_window(c_, id_);
    sync();
}

TestWindow::~TestWindow() { destroy(); }

void TestWindow::set_colour(Rgb colour) {
    const std::uint32_t value = colour.pixel();
    xcb_change_window_attributes(c_, id_, XCB_CW_BACK_PIXEL, &value);
    xcb_clear_area(c_, 0, id_, 0, 0, 0, 0);
    sync();
}

void TestWindow::move(std::int16_t x, std::int16_t y) {
    const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(c_, id_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    sync();
}

void TestWindow::resize(std::uint16_t width, std::uint16_t height) {
    const std::uint32_t values[] = {width, height};
    xcb_configure_window(c_, id_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    sync();
}

void TestWindow::raise() {
    const std::uint32_t value = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, id_, XCB_CONFIG_WINDOW_STACK_MODE, &value);
    sync();
}

void TestWindow::minimize() {
    // ICCCM: ask the window manager to iconify.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = id_;
    event.type = intern(c_, "WM_CHANGE_STATE");
    event.data.data32[0] = 3;  // IconicState
    // Sent to the root with the substructure masks, so the window manager, which selects redirect
    // on the root, receives it.
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    sync();
}

void TestWindow::destroy() {
    // id_ 0 means the window is already gone, so a second call, such as the one from the
    // destructor, does nothing. X destroys the quadrant children together with their parent.
    if (id_ == 0) return;
    xcb_destroy_window(c_, id_);
    sync();
    id_ = 0;
}

// The input-focus request is answered only after every earlier request on c_ has been processed.
void TestWindow::sync() const {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

}  // namespace video_test
