/*
 * ReportReceiver runs an HTTP server on a background thread and records each envelope POST under a
 * mutex, waking wait_for. A test points the client at dsn() and then reads what arrived, and
 * parse_envelope splits such a body into its three JSON parts. For child processes,
 * environment_with builds the environment and spawn starts the program with stdin and stdout on
 * /dev/null. run ties these together, sending standard error to a temporary file and returning the
 * waitpid status in a ChildResult.
 */
#pragma once
// What the crash-report tests share: a local report server, a listener that never answers,
// envelope parsing, temporary folders and child processes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "recorder_core/testing/closed_port.hpp"
#include "recorder_core/testing/temp_dir.hpp"

// Declared here for environment_with, which walks the process environment.
extern char** environ;

namespace crash_report_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

using recorder_core::testing::TempDir;

// Reads the whole file in binary; a file that cannot be opened yields an empty string.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code overloads end the loop on a missing folder or a read error instead of
    // throwing, and return what was gathered so far; entries come in no sorted order.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
}

struct ReceivedRequest {
    std::string path;
    httplib::Headers headers;
    std::string body;

    // Returns the first value stored under name, or an empty string when the header is absent.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string{} : it->second;
    }
};

// A report server on 127.0.0.1 that keeps every envelope it receives.
class ReportReceiver {
public:
    // The route is registered before binding, and the server then listens on its own thread; the
    // loop waits until it runs, so a test can post right after construction.
    explicit ReportReceiver(int status = 200) : status_(status) {
        // Any project segment without a slash matches, so the /api/42/envelope/ path that goes
        // with dsn() lands here.
        server_.Post(R"(/api/([^/]+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                // The request is copied while locked, because wait_for and requests read the
                // vector from other threads.
                requests_.push_back({req.path, {req.headers.begin(), req.headers.end()}, req.body});
            }
            // Notified after the lock is released, which wakes every wait_for to recheck its
            // count.
            arrived_.notify_all();
            // A non-200 status given at construction lets a test play a server that rejects
            // reports; the body is the same fixed JSON either way.
            res.status = status_;
            res.set_content(R"({"id":"ok"})", "application/json");
        });
        // The system picks a free loopback port, and bind_to_any_port returns it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // stop makes listen_after_bind return, which the join needs in order to finish.
    ~ReportReceiver() {
        server_.stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string dsn(const std::string& key = "publickey") const {
        return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + "/42";
    }

    // Waits until `count` requests arrived or the time is up; returns what arrived.
    std::vector<ReceivedRequest> wait_for(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        // The predicate also covers requests that arrived before the call and spurious wakeups. On
        // timeout the call still returns, so callers must check the size.
        arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
        return requests_;
    }
    std::vector<ReceivedRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    int status_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards requests_; arrived_ is signalled after each push.
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<ReceivedRequest> requests_;
};

// A port that takes connections and never answers: a server that hangs.
class SilentListener {
public:
    // The zeroed address leaves port 0, so bind takes a free port that getsockname reads back.
    // Nothing ever calls accept, so a client's connection waits in the backlog and its request is
    // never answered. SOCK_CLOEXEC keeps the socket out of spawned children.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }
    // Whether a client has connected (the connection waits, never taken).
    bool connected() const {
        pollfd p{fd_, POLLIN, 0};
        // A zero timeout makes poll return at once; POLLIN on a listening socket means a
        // connection is waiting to be accepted.
        return ::poll(&p, 1, 0) == 1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

using recorder_core::testing::closed_port;

// The envelope header, the item header and the item payload, each parsed as JSON.
struct Envelope {
    Json header;
    Json item_header;
    Json event;
};

// Checks the envelope's framing (three lines, the item's length matching its payload) on the way.
inline std::optional<Envelope> parse_envelope(const std::string& body, std::string* problem = nullptr) {
    auto fail = [&](const std::string& why) -> std::optional<Envelope> {
        if (problem) *problem = why;
        return std::nullopt;
    };
    // The body is read as a header line, then an item header line, then exactly length bytes of
    // payload.
    const std::size_t first = body.find('\n');
    if (first == std::string::npos) return fail("no envelope header line");
    const std::size_t second = body.find('\n', first + 1);
    if (second == std::string::npos) return fail("no item header line");
    Envelope e;
    // Parsing with exceptions off yields a discarded value on bad JSON instead of throwing.
    e.header = Json::parse(body.substr(0, first), nullptr, false);
    e.item_header = Json::parse(body.substr(first + 1, second - first - 1), nullptr, false);
    if (e.header.is_discarded() || e.item_header.is_discarded()) return fail("header is not JSON");
    if (!e.item_header.contains("length")) return fail("item header without length");
    const std::size_t length = e.item_header["length"].get<std::size_t>();
    // With second at 40 and length 10, the payload is bytes 41 to 50, and the body needs at least
    // 51 bytes.
    if (second + 1 + length > body.size()) return fail("payload shorter than its length");
    const std::string payload = body.substr(second + 1, length);
    const std::string rest = body.substr(second + 1 + length);
    // After the payload, either nothing or a single newline may remain.
    if (rest != "\n" && !rest.empty()) return fail("bytes after the payload: " + rest);
    e.event = Json::parse(payload, nullptr, false);
    if (e.event.is_discarded() || !e.event.is_object()) return fail("payload is not a JSON object");
    return e;
}

struct ChildResult {
    int status = 0;  // as waitpid gives it
    // These decode the status with the standard wait macros.
    bool exited() const { return WIFEXITED(status); }
    int exit_code() const { return WEXITSTATUS(status); }
    bool killed_by(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// The current environment with `overrides` applied (an empty optional removes the variable).
inline std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& overrides) {
    // Variables named in overrides are dropped from the inherited list, and those with a value are
    // then appended in map order. For example, {HOME: "/tmp/h", X: nullopt} removes X and puts
    // HOME=/tmp/h at the end.
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // An entry without = counts as a name in full.
        const std::string name = entry.substr(0, entry.find('='));
        if (!overrides.count(name)) out.push_back(entry);
    }
    for (const auto& [name, value] : overrides) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

// Starts a program with its standard error going to `stderr_fd` (-1: inherited).
inline pid_t spawn(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, int stderr_fd) {
    // argv[0] is the program path. The const_cast only fits posix_spawn's signature, and both
    // vectors point into strings that must outlive the call.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads nothing, and its standard output is discarded.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // dup2 onto descriptor 2 hands the file to the child, even though the parent opened it with
    // O_CLOEXEC.
    if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawn takes the path as given, with no PATH search.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

inline ChildResult wait_child(pid_t pid) {
    ChildResult r;
    // waitpid is retried only when a signal interrupts it.
    while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

// Runs a program to its end; its standard error is returned in `error_text`.
inline ChildResult run(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, std::string* error_text = nullptr) {
    TempDir dir;
    const fs::path err = dir.path() / "stderr.txt";
    // O_CLOEXEC keeps the file from other children; this child gets it through the dup2 in spawn.
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = spawn(program, args, env, fd);
    ::close(fd);
    if (pid < 0) return ChildResult{-1};
    ChildResult r = wait_child(pid);
    // Read after the child has ended, so everything it wrote is there.
    if (error_text) *error_text = read_file(err);
    return r;
}

}  // namespace crash_report_test
