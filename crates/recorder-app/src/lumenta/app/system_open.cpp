#include "lumenta/app/system_open.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lumenta::app {

namespace {

constexpr std::string_view TOKEN_VARIABLE = "KR_TOKEN=";

std::vector<char*> environment_without_token() {
    std::vector<char*> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string_view(*entry).rfind(TOKEN_VARIABLE, 0) == 0) continue;
        env.push_back(*entry);
    }
    env.push_back(nullptr);
    return env;
}

}  // namespace

recorder_core::Result<void, std::string> open_detached(std::string_view target, const char* opener) {
    std::string argument(target);
    std::string program(opener);
    char* argv[] = {program.data(), argument.data(), nullptr};
    auto env = environment_without_token();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The opener's chatter has no place in our log.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return recorder_core::Err(std::string(std::strerror(rc)));
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a reaper the ended opener stays a zombie until we exit; it was started all the same.
    }
    return {};
}

}  // namespace lumenta::app
