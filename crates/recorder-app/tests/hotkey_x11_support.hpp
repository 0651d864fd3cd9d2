#pragma once
// Test helpers for the X11 hotkey tests: a private Xvfb per test (key grabs and the modifier
// state are server-wide, so tests running side by side on one display would see each other's
// keys), and a second X client that presses keys through XTEST or holds a grab of its own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysym.h>

extern char** environ;

namespace hotkey_test {

class PrivateDisplay {
public:
    explicit PrivateDisplay(std::vector<std::string> extra_args = {}) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const std::string fd_text = std::to_string(fds[1]);
        // -terminate: the server goes away with its last client, even when the test process dies.
        std::vector<std::string> args{"Xvfb",     "-displayfd", fd_text, "-screen",   "0",
                                      "64x64x24", "-nolisten",  "tcp",   "-terminate"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("Xvfb introuvable");
        }
        std::string number;
        // A minute: a loaded machine can take seconds to start it; its death ends the wait sooner.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (number.empty() || number.back() != '\n') {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[16];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (number.empty() || number.back() != '\n') {
            stop();
            throw std::runtime_error("Xvfb n'a pas donné de numéro d'affichage");
        }
        number.pop_back();
        name_ = ":" + number;
    }
    ~PrivateDisplay() { stop(); }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    const std::string& name() const { return name_; }

private:
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::string name_;
};

// Another client of the display: presses keys through XTEST and can hold key grabs.
class OtherClient {
public:
    explicit OtherClient(const std::string& display)
        : display_(display), connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_.get()) != 0) throw std::runtime_error("connexion X impossible");
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data->root;
        read_keymap();
    }

    // Switches the server's keyboard layout ("us", "fr", "de") with setxkbmap and reads the new key map.
    void set_layout(const std::string& layout) {
        std::vector<std::string> args{"setxkbmap", "-display", display_, layout};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, "setxkbmap", nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("setxkbmap introuvable");
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("setxkbmap " + layout + " en échec");
        read_keymap();
    }

    void read_keymap() {
        sync();
        const xcb_setup_t* setup = xcb_get_setup(connection_.get());
        first_ = setup->min_keycode;
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* reply = xcb_get_keyboard_mapping_reply(connection_.get(),
                                                     xcb_get_keyboard_mapping(connection_.get(), first_, count), nullptr);
        per_ = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
        std::free(reply);
    }

    // The first key code whose unshifted symbol is `sym` in the current layout.
    xcb_keycode_t keycode(xcb_keysym_t sym) const {
        for (std::size_t k = 0; k * per_ < keysyms_.size(); ++k) {
            if (keysyms_[k * per_] == sym) return static_cast<xcb_keycode_t>(first_ + k);
        }
        throw std::runtime_error("touche absente");
    }

    void press(xcb_keysym_t sym) { fake(XCB_KEY_PRESS, keycode(sym)); }
    void release(xcb_keysym_t sym) { fake(XCB_KEY_RELEASE, keycode(sym)); }

    // Holds `modifiers` in order, taps `key`, lets the modifiers go in reverse order.
    void tap(std::vector<xcb_keysym_t> modifiers, xcb_keysym_t key) {
        for (auto m : modifiers) press(m);
        press(key);
        release(key);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) release(*it);
        sync();
    }

    // A round trip: every request sent before it has been handled by the server.
    void sync() {
        std::free(xcb_get_input_focus_reply(connection_.get(), xcb_get_input_focus(connection_.get()), nullptr));
    }

    // Grabs `key` with exactly `modifiers` on the root window; the X error code, or 0.
    int grab(xcb_keysym_t key, std::uint16_t modifiers) {
        xcb_generic_error_t* error = xcb_request_check(
            connection_.get(), xcb_grab_key_checked(connection_.get(), 0, root_, modifiers, keycode(key),
                                                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        const int code = error ? error->error_code : 0;
        std::free(error);
        return code;
    }

    // The next key press this client received through its own grabs, waiting up to `timeout`.
    std::optional<xcb_keycode_t> next_key_press(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        xcb_flush(connection_.get());
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) {
                const bool press = (event->response_type & 0x7f) == XCB_KEY_PRESS;
                const auto detail = reinterpret_cast<xcb_key_press_event_t*>(event)->detail;
                std::free(event);
                if (press) return detail;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{xcb_get_file_descriptor(connection_.get()), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

private:
    void fake(std::uint8_t type, xcb_keycode_t keycode) {
        xcb_test_fake_input(connection_.get(), type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(connection_.get());
    }

    struct Disconnect {
        void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
    };
    std::string display_;
    std::unique_ptr<xcb_connection_t, Disconnect> connection_;
    xcb_window_t root_ = 0;
    xcb_keycode_t first_ = 0;
    std::size_t per_ = 0;
    std::vector<xcb_keysym_t> keysyms_;
};

}  // namespace hotkey_test
