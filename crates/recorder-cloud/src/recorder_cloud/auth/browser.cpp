#include "recorder_cloud/auth/browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "recorder_core/log.hpp"

extern char** environ;

namespace recorder_cloud::auth {
namespace {

constexpr const char* OPENER = "xdg-open";

CloudError browser_error(std::string_view text) {
    return CloudError::Cancelled{fmt::format("navigateur : {}", text)};
}

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// False when the opener is still running after the wait, or once `cancel` is set.
bool wait_for_exit(pid_t pid, int timeout_ms, const std::optional<http::CancelFlag>& cancel) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;  // no pidfd: wait for the exit as before
    std::optional<http::CancelWake> woken;
    if (cancel) woken.emplace(*cancel);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool exited = false;
    while (!exited && !(cancel && cancel->cancelled())) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        auto end = until;
        if (cancel) end = std::min(end, cancel->deadline());
        const auto left = end <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
        pollfd fds[2] = {{fd, POLLIN, 0}, {woken ? woken->fd() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) break;
        exited = ready > 0 && (fds[0].revents & POLLIN) != 0;
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) woken->clear();
    }
    ::close(fd);
    return exited;
}

}  // namespace

recorder_core::Result<void, CloudError> open_in_browser(std::string_view url, recorder_core::ChildReaper& reaper,
                                                        std::chrono::milliseconds wait,
                                                        const std::optional<http::CancelFlag>& cancel) {
    recorder_core::log::info("recorder_cloud::auth", "ouverture du navigateur pour la connexion",
                             {{"url", std::string(url)}});

    // xdg-open takes no end-of-options marker; an address beginning with '-' is refused by it.
    std::string opener(OPENER);
    std::string address(url);
    char* argv[] = {opener.data(), address.data(), nullptr};

    posix_spawn_file_actions_t actions;
    if (int err = posix_spawn_file_actions_init(&actions); err != 0) return recorder_core::Err(browser_error(system_text(err)));
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    // The login token stays with this process: the browser and all it starts never see it.
    std::vector<char*> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "KR_TOKEN=", 9) != 0) env.push_back(*entry);
    }
    env.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, OPENER, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return recorder_core::Err(browser_error(fmt::format("{} : {}", OPENER, system_text(spawned))));

    if (!wait_for_exit(pid, static_cast<int>(wait.count()), cancel)) {
        // The cloud thread must not hang while the browser stays open: the reaper collects the
        // opener when it ends (refused, the opener stays a zombie until we exit).
        (void)reaper.adopt(pid);
        if (cancel && cancel->cancelled()) return recorder_core::Err(browser_error(http::CANCELLED_TEXT));
        return {};
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return recorder_core::Err(browser_error(system_text(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) {
        return recorder_core::Err(browser_error(fmt::format("{} a échoué (code {})", OPENER, WEXITSTATUS(status))));
    }
    return recorder_core::Err(
        browser_error(fmt::format("{} interrompu (signal {})", OPENER, WIFSIGNALED(status) ? WTERMSIG(status) : 0)));
}

}  // namespace recorder_cloud::auth
