#include "lumenta/app/system_open.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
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

recorder_core::Result<void, std::string> open_detached(std::string_view target, recorder_core::ChildReaper& reaper,
                                                       const char* opener) {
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
    // An ignored signal stays ignored across exec: the opener and what it starts get SIGPIPE back
    // at its default, whatever the stop-signal guard set for this process.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return recorder_core::Err(std::string(std::strerror(rc)));
    // Refused, the ended opener stays a zombie until we exit; it was started all the same.
    (void)reaper.adopt(pid);
    return {};
}

}  // namespace lumenta::app
