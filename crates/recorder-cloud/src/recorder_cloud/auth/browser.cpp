#include "recorder_cloud/auth/browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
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

// False when the opener is still running after the wait.
bool wait_for_exit(pid_t pid, int timeout_ms) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;  // no pidfd: wait for the exit as before
    pollfd pfd{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&pfd, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    return ready != 0;
}

}  // namespace

recorder_core::Result<void, CloudError> open_in_browser(std::string_view url, std::chrono::milliseconds wait) {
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

    if (!wait_for_exit(pid, static_cast<int>(wait.count()))) {
        // The cloud thread must not hang while the browser stays open: a detached thread
        // collects the opener when it ends.
        std::thread([pid] {
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
        }).detach();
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
