#include "recorder_cloud/auth/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

}  // namespace

recorder_core::Result<void, CloudError> open_in_browser(std::string_view url) {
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
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, OPENER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return recorder_core::Err(browser_error(fmt::format("{} : {}", OPENER, system_text(spawned))));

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
