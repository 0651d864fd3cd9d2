#pragma once
// For the session process tests and the start-skew measurement: `lumenta` processes run side by
// side (their standard output read while they run), a private home with a "Videos" folder for
// each, a player's environment, a host and a guest started together against a service, their
// output lines, and the SHA-256 of a file.

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "recorder_cloud/testing/standin.hpp"
#include "recorder_core/testing/temp_dir.hpp"
#include "recorder_core/text.hpp"

extern char** environ;

namespace session_test {

// A child process with its standard output and standard error collected as they come. It dies
// with the thread that started it (so a test that dies leaves nothing running) and is killed when
// the object goes.
class Child {
public:
    // `env`: variables set (a value) or removed (none) over the current environment.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env) {
        std::vector<std::string> env_strings;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (!env.contains(name)) env_strings.push_back(entry);
        }
        for (const auto& [name, value] : env) {
            if (value) env_strings.push_back(name + "=" + *value);
        }
        std::vector<std::string> args = argv;
        std::vector<char*> argp, envp;
        for (auto& a : args) argp.push_back(a.data());
        argp.push_back(nullptr);
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);

        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (::pipe2(err, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            throw std::runtime_error("pipe");
        }
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_reader_ = std::thread([this, fd = out[0]] { read_all(fd, out_); });
        err_reader_ = std::thread([this, fd = err[0]] { read_all(fd, err_); });
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    ~Child() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        if (out_reader_.joinable()) out_reader_.join();
        if (err_reader_.joinable()) err_reader_.join();
    }

    // The first whole line of standard output that starts with `prefix`; none when the process
    // closed its output or the time ran out first.
    std::optional<std::string> wait_for_line(std::string_view prefix, std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, timeout, [&] {
            std::istringstream lines(out_);
            std::string line;
            while (std::getline(lines, line)) {
                if (lines.eof()) break;  // not ended by a line feed yet
                if (line.starts_with(prefix)) {
                    found = line;
                    return true;
                }
            }
            return closed_ == 2;
        });
        return found;
    }

    // True once standard error holds `text`; false when the process closed its output or the
    // time ran out first.
    bool wait_for_err(std::string_view text, std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos || closed_ == 2; });
        return err_.find(text) != std::string::npos;
    }

    void send_signal(int signal) { ::kill(pid_, signal); }

    // The exit status once both outputs are closed and the process ended; none (after killing
    // it) when the time runs out first or it did not exit normally.
    std::optional<int> wait(std::chrono::steady_clock::duration timeout) {
        const auto status = wait_status(timeout);
        return status && WIFEXITED(*status) ? std::optional<int>(WEXITSTATUS(*status)) : std::nullopt;
    }

    // The raw wait status (see waitpid); none when the time ran out first (it is killed then).
    std::optional<int> wait_status(std::chrono::steady_clock::duration timeout) {
        bool in_time = true;
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, timeout, [&] { return closed_ == 2; })) {
                lock.unlock();
                in_time = false;
                ::kill(pid_, SIGKILL);
            }
        }
        reap();
        return in_time ? status_ : std::nullopt;
    }

    std::string out() const {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() const {
        std::lock_guard lock(mutex_);
        return err_;
    }

    std::vector<std::string> out_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(out());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    void read_all(int fd, std::string& sink) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            sink.append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        closed_ += 1;
        changed_.notify_all();
    }

    void reap() {
        if (status_) return;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    int closed_ = 0;
    std::thread out_reader_;
    std::thread err_reader_;
};

// A private home with an empty "Videos" folder, where the recordings go; removed at the end.
class TempHome {
public:
    explicit TempHome(std::string_view name) : dir_(name) { std::filesystem::create_directory(dir_.path() / "Videos"); }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    recorder_core::testing::TempDir dir_;
};

using Env = std::map<std::string, std::optional<std::string>>;

// A player's environment: its own home, signed in with `token` against the service at `api` and
// `web`, plain output, and none of the caller's log filter, profile or crash-report settings.
inline Env player_env(const TempHome& home, const std::string& token, const std::string& api,
                      const std::string& web) {
    return {{"HOME", home.path().string()}, {"KR_TOKEN", token},           {"KR_API_URL", api},
            {"KR_WEB_URL", web},            {"NO_COLOR", "1"},             {"KR_LOG", std::nullopt},
            {"KR_PROFILE", std::nullopt},   {"KR_SENTRY_DSN", std::nullopt}, {"USERPROFILE", std::nullopt}};
}

inline Env player_env(const TempHome& home, const std::string& token, const recorder_cloud::testing::Standin& service) {
    return player_env(home, token, service.api(), service.web());
}

// A session records the display and the sound that scripts/test.sh starts.
inline bool can_run_session() { return std::getenv("DISPLAY") != nullptr && std::getenv("PULSE_SERVER") != nullptr; }

// A host ("ana", `lumenta --host-session` with `host_args`) and a guest ("bo", `--join-session`
// with the code the host printed), each in a home of its own, against the service. `before_guest`
// runs once the session exists, before the guest starts.
class HostAndGuest {
public:
    HostAndGuest(recorder_cloud::testing::Standin& service, const std::vector<std::string>& host_args,
                 const std::function<void(HostAndGuest&)>& before_guest = {})
        : ana(service.create_user("ana")),
          bo(service.create_user("bo")),
          host(with_command({LUMENTA_EXE, "--host-session"}, host_args), player_env(host_home, ana.token, service)),
          code_line(first_line(host, "CODE=")),
          hooked_(run_hook(before_guest, *this)),
          guest({LUMENTA_EXE, "--join-session", code_line.substr(5)}, player_env(guest_home, bo.token, service)) {}

    recorder_cloud::testing::StandinUser ana;
    recorder_cloud::testing::StandinUser bo;
    TempHome host_home{"lumenta-host"};
    TempHome guest_home{"lumenta-guest"};
    Child host;
    std::string code_line;  // "CODE={invite code}"
private:
    bool hooked_;
public:
    Child guest;

private:
    static std::vector<std::string> with_command(std::vector<std::string> command, const std::vector<std::string>& args) {
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }
    static bool run_hook(const std::function<void(HostAndGuest&)>& hook, HostAndGuest& players) {
        if (hook) hook(players);
        return true;
    }
    static std::string first_line(Child& child, std::string_view prefix) {
        auto line = child.wait_for_line(prefix, std::chrono::seconds(120));
        if (!line) throw std::runtime_error("no " + std::string(prefix) + " line: " + child.err());
        return *line;
    }
};

inline std::vector<std::string> lines_starting_with(const std::vector<std::string>& lines, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
}

// The file and frame count of each "enregistré : {} ({} frames)" line, in order.
inline std::vector<std::pair<std::filesystem::path, std::uint64_t>> recorded(const std::vector<std::string>& lines) {
    static const std::regex RECORDED(R"(enregistré : (.+) \((\d+) frames\))");
    std::vector<std::pair<std::filesystem::path, std::uint64_t>> files;
    for (const auto& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, RECORDED)) files.emplace_back(m[1].str(), std::stoull(m[2]));
    }
    return files;
}

// Lower-case hex, as the stand-in reports its completed uploads.
inline std::string sha256_hex(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return recorder_core::text::to_hex(std::span<const unsigned char>(digest, length));
}

}  // namespace session_test
