#include "recorder_cloud/testing/standin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace recorder_cloud::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto START_TIMEOUT = 60s;  // node starts slowly beside a loaded suite on two cores
// The grace period stop allows between SIGTERM and SIGKILL.
constexpr auto STOP_TIMEOUT = 5s;

// Every error this fixture throws is a runtime_error whose text starts with the same prefix.
std::runtime_error failure(std::string_view what) {
    return std::runtime_error(fmt::format("stand-in service: {}", what));
}

// `name` looked up in PATH, so that the child needs no search after fork.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    // Tries the colon-separated entries in order and keeps the first executable match; with
    // "/opt/x:/usr/bin" it tries /opt/x/node, then /usr/bin/node.
    while (true) {
        const std::size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        // An empty entry, as in "a::b" or a trailing colon, stands for the current directory.
        const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    throw failure(fmt::format("« {} » introuvable dans PATH", name));
}

// Waits for the child to end, at most `timeout`; true when it was reaped.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
    // A pidfd becomes readable once the process has exited, so a single poll waits without
    // spinning. After an EINTR the poll starts over with the full timeout. The WNOHANG waitpid
    // then reaps the child only if it really ended.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        while (::poll(&ready, 1, static_cast<int>(timeout.count())) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
        return ::waitpid(pid, nullptr, WNOHANG) == pid;
    }
    // Used when pidfd_open fails: checks every 10 ms until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
        ::usleep(10'000);
    }
    return false;
}

}  // namespace

std::filesystem::path standin_script() {
    const char* root = std::getenv("LUMENTA_TEST_ROOT");
    // An empty LUMENTA_TEST_ROOT counts as unset.
    const std::filesystem::path base = root != nullptr && *root != '\0' ? root : LUMENTA_SOURCE_ROOT;
    return base / "tools" / "standin" / "server.js";
}

Standin::Standin(std::vector<std::string> extra_args)
    : extra_args_(std::move(extra_args)), agent_(std::chrono::seconds(15)) {
    // Port 0 leaves the choice of port to the service; restart later reuses the one it announced.
    launch({"--port", "0"});
}

void Standin::kill() {
    // No child is running (already killed or stopped), so there is nothing to do.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The blocking waitpid above has reaped the child, and -1 turns stop and the destructor into
    // no-ops until restart.
    pid_ = -1;
}

void Standin::restart() {
    kill();
    // "http://127.0.0.1:PORT/api"
    const std::size_t colon = api_.rfind(':');
    const std::string port = api_.substr(colon + 1, api_.find('/', colon) - colon - 1);
    launch({"--port", port});
}

void Standin::launch(const std::vector<std::string>& port_args) {
    const std::filesystem::path script = standin_script();
    // Checked before forking, so a missing script gives this message rather than a node failure.
    if (!std::filesystem::exists(script)) throw failure(fmt::format("{} absent", script.string()));
    const std::string node = find_program("node");

    std::vector<std::string> args{node, script.string()};
    args.insert(args.end(), port_args.begin(), port_args.end());
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    std::vector<char*> argv;
    // argv points into args, which must stay alive until execv; both are built before fork so the
    // child allocates nothing.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps both pipe ends out of node; the dup2 in the child gives it a stdout copy
    // without that flag.
    if (::pipe2(out, O_CLOEXEC) != 0) throw failure(std::strerror(errno));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw failure(std::strerror(err));
    }
    if (pid == 0) {
        // Ends with the test process even when that one dies without stopping it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, the death signal would never arrive, so the
        // child ends at once.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // Set before reading, so that stop can end the child on every failure below.
    pid_ = pid;

    // The first line is the JSON object with the addresses.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    // Chunks pile up until a newline arrives; bytes after it are ignored.
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{out[0], POLLIN, 0};
        // Once the deadline has passed, polled is forced to 0 so the timeout branch runs.
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) {
            ::close(out[0]);
            stop();
            throw failure("pas d'adresses dans le temps imparti");
        }
        char chunk[1024];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // End of file before any newline means the child closed its stdout or ended.
        if (n <= 0) {
            ::close(out[0]);
            stop();
            throw failure("arrêté avant d'annoncer ses adresses");
        }
        line.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    try {
        // Each of the four keys must be present and a string, else at() or get() throws and the
        // child is stopped.
        const nlohmann::json urls = nlohmann::json::parse(line.substr(0, line.find('\n')));
        api_ = urls.at("api").get<std::string>();
        web_ = urls.at("web").get<std::string>();
        control_ = urls.at("control").get<std::string>();
        tus_ = urls.at("tus").get<std::string>();
    } catch (const std::exception& e) {
        stop();
        throw failure(fmt::format("ligne d'adresses illisible ({}): {}", e.what(), line));
    }
}

Standin::~Standin() { stop(); }

void Standin::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // SIGKILL and a blocking wait when the child ignores SIGTERM for five seconds.
    if (!wait_for_exit(pid_, STOP_TIMEOUT)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

ControlReply Standin::control_request(std::string_view method, std::string_view path,
                                      const std::optional<nlohmann::json>& body) {
    http::Request request;
    request.method = std::string(method);
    request.url = control_ + std::string(path);
    if (body) {
        request.headers.emplace_back("Content-Type: application/json");
        request.body = body->dump();
    }
    auto reply = agent_.send(request);
    // Only a transport failure throws here; every HTTP status comes back to the caller.
    if (!reply) throw failure(fmt::format("{} {} : {}", method, path, reply.error()));
    ControlReply out;
    out.status = reply->status;
    if (!reply->body.empty()) {
        // Parsed without exceptions: a body that is not JSON yields a discarded value, and an
        // empty body leaves the default null.
        out.body = nlohmann::json::parse(reply->body, nullptr, false);
    }
    return out;
}

namespace {

// Throws with the status and the dumped body on a mismatch; otherwise passes the body through.
nlohmann::json expect_status(const ControlReply& reply, long status, std::string_view what) {
    if (reply.status != status) {
        throw failure(fmt::format("{} : statut {} ({})", what, reply.status, reply.body.dump()));
    }
    return reply.body;
}

}  // namespace

StandinUser Standin::create_user(std::string_view username) {
    const nlohmann::json body =
        expect_status(control_request("POST", "/users", nlohmann::json{{"username", std::string(username)}}), 201,
                      "POST /users");
    // The 201 body must hold user.id, user.username and token; a missing key makes at() throw.
    return StandinUser{body.at("user").at("id").get<std::string>(), body.at("user").at("username").get<std::string>(),
                       body.at("token").get<std::string>()};
}

nlohmann::json Standin::state() { return expect_status(control_request("GET", "/state"), 200, "GET /state"); }

nlohmann::json Standin::set_settings(const nlohmann::json& settings) {
    return expect_status(control_request("POST", "/settings", settings), 200, "POST /settings");
}

nlohmann::json Standin::add_fault(const nlohmann::json& fault) {
    return expect_status(control_request("POST", "/faults", fault), 201, "POST /faults");
}

// Expects 204; whatever body comes back is dropped.
void Standin::reset() { expect_status(control_request("POST", "/reset"), 204, "POST /reset"); }

}  // namespace recorder_cloud::testing
