/*
 * Runs the local half of the browser sign-in: a loopback TCP listener waits for the browser's
 * redirect, and the returned code is then traded for a token. start binds the listener on a
 * kernel-chosen port and draws the PKCE verifier and the state into a PendingLogin. finish, called
 * once on an rvalue, takes over the listener, accepts connections one at a time, reads each
 * request line under a per-connection time limit and answers it. Waits are bounded by an overall
 * deadline, and the owner's cancel flag can cut them short through a wake descriptor polled beside
 * the socket.
 */
#include "recorder_cloud/auth/pending_login.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "recorder_cloud/api/api.hpp"
#include "recorder_cloud/auth/callback.hpp"
#include "recorder_cloud/auth/pkce.hpp"
#include "recorder_cloud/http/cancel.hpp"
#include "recorder_core/text.hpp"

namespace recorder_cloud::auth {
namespace {

using recorder_core::Err;
using Clock = std::chrono::steady_clock;

constexpr std::size_t VERIFIER_BYTES = 32;
constexpr std::size_t STATE_BYTES = 24;
constexpr std::size_t READ_CHUNK = 8192;
// A callback's request line is a few hundred bytes; a longer one is not read to its end.
constexpr std::size_t MAX_REQUEST_LINE = 8192;

// Owns one descriptor and closes it on destruction or reset. Moves leave the source at -1, so each
// descriptor is closed once, and release hands the descriptor over without closing it.
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Reads errno, so it must be called right after the failing system call.
CloudError last_system_error() { return CloudError::io_errno(errno); }

// Write errors are ignored: the browser may already be gone.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the failure comes back as a
        // return value instead.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Waits until `fd` is readable, `until` passes or the owner cancels; true when readable.
bool wait_readable(int fd, Clock::time_point until, const std::optional<http::CancelFlag>& cancel,
                   const std::optional<http::CancelWake>& woken) {
    for (;;) {
        if (cancel && cancel->cancelled()) return false;
        const auto now = Clock::now();
        auto end = until;
        if (cancel) end = std::min(end, cancel->deadline());
        if (end <= now && end == until) return false;
        // Rounded up so that poll does not wake just before the end; for example, 1.2 ms left
        // gives 2 ms.
        const auto left = end <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
        // poll ignores a negative descriptor, so without a wake the second entry never fires.
        pollfd fds[2] = {{fd, POLLIN, 0}, {woken ? woken->fd() : -1, POLLIN, 0}};
        // Each poll lasts at most 60 s; the loop then recomputes the time left, so a longer wait
        // takes several polls.
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready < 0 && errno != EINTR) return false;
        // The wake is drained so that it does not fire again; the next pass then sees the cancel
        // flag.
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) woken->clear();
        // Hang-up and error count as readable too, so the following recv reports end of stream or
        // the error instead of waiting on.
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return true;
    }
}

// The bytes up to and including the first line feed, or to the end of the stream; nothing on a
// read error, a line longer than the cap, or when `until` passes first (or the owner cancels),
// however the peer sends.
std::optional<std::string> read_first_line(int fd, Clock::time_point until,
                                           const std::optional<http::CancelFlag>& cancel,
                                           const std::optional<http::CancelWake>& woken) {
    std::string buffer;
    char chunk[READ_CHUNK];
    while (true) {
        if (!wait_readable(fd, until, cancel, woken)) return std::nullopt;
        // Never reads past the cap: with 8000 bytes buffered, at most 192 more are asked for.
        const std::size_t room = std::min(sizeof chunk, MAX_REQUEST_LINE - buffer.size());
        const ssize_t n = ::recv(fd, chunk, room, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // End of stream before any line feed returns what came, possibly nothing.
        if (n == 0) return buffer;
        const std::size_t before = buffer.size();
        buffer.append(chunk, static_cast<std::size_t>(n));
        const std::size_t newline = buffer.find('\n', before);
        if (newline != std::string::npos) {
            // Bytes after the first line feed are dropped; only the request line is kept.
            buffer.resize(newline + 1);
            return buffer;
        }
        if (buffer.size() >= MAX_REQUEST_LINE) return std::nullopt;
    }
}

// Errors that concern one connection only: the listener keeps going.
bool is_transient_accept_error(int err) {
    switch (err) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace

PendingLogin::PendingLogin(int listener, std::uint16_t port, std::string verifier, std::string state, std::string url)
    : listener_(listener), port_(port), verifier_(std::move(verifier)), state_(std::move(state)), url_(std::move(url)) {}

PendingLogin::PendingLogin(PendingLogin&& other) noexcept
    : listener_(std::exchange(other.listener_, -1)),
      port_(other.port_),
      verifier_(std::move(other.verifier_)),
      state_(std::move(other.state_)),
      url_(std::move(other.url_)) {}

PendingLogin& PendingLogin::operator=(PendingLogin&& other) noexcept {
    if (this != &other) {
        // Closes the listener it held before taking the other's, so no descriptor leaks.
        if (listener_ >= 0) ::close(listener_);
        listener_ = std::exchange(other.listener_, -1);
        port_ = other.port_;
        verifier_ = std::move(other.verifier_);
        state_ = std::move(other.state_);
        url_ = std::move(other.url_);
    }
    return *this;
}

PendingLogin::~PendingLogin() {
    if (listener_ >= 0) ::close(listener_);
}

recorder_core::Result<PendingLogin, CloudError> PendingLogin::start(const CloudConfig& config) {
    // Held by Socket so that every early return below closes it.
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return Err(last_system_error());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads which one.
    address.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Err(last_system_error());
    }
    if (::listen(listener.get(), SOMAXCONN) != 0) return Err(last_system_error());
    socklen_t length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return Err(last_system_error());
    }
    const std::uint16_t port = ntohs(address.sin_port);

    std::string verifier = random_base64url(VERIFIER_BYTES);
    std::string state = random_base64url(STATE_BYTES);
    std::string url = fmt::format("{}/companion/authorize?port={}&state={}&code_challenge={}",
                                  trim_trailing_slashes(config.web_url), port, state, code_challenge(verifier));
    // release hands the descriptor to PendingLogin; from here on its destructor or finish closes
    // it.
    return PendingLogin(listener.release(), port, std::move(verifier), std::move(state), std::move(url));
}

recorder_core::Result<api::TokenResponse, CloudError> PendingLogin::finish(
    CloudConfig config, FinishTimings timings, std::optional<http::CancelFlag> cancel) && {
    // Closed whatever way this returns.
    const Socket listener(std::exchange(listener_, -1));
    const int flags = ::fcntl(listener.get(), F_GETFL);
    // Non-blocking, so accept4 returns EAGAIN at once and the waiting happens in wait_readable,
    // where cancel and the deadline can end it.
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Err(last_system_error());
    const auto deadline = Clock::now() + timings.deadline;
    // The owner's cancel wakes the waits below at once.
    std::optional<http::CancelWake> woken;
    if (cancel) woken.emplace(*cancel);
    auto cancelled = [&] { return cancel && cancel->cancelled(); };

    while (true) {
        if (cancelled()) return Err(CloudError::Cancelled{http::CANCELLED_TEXT});
        // Checked after every connection too, so that no client can hold the sign-in past it.
        if (Clock::now() >= deadline) return Err(CloudError::Cancelled{"délai dépassé"});
        // Connections are served one at a time; a second browser request waits in the backlog
        // until this one is answered or dropped.
        Socket connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.get() < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                // Wakes at the next connection instead of polling on a timer.
                (void)wait_readable(listener.get(), deadline, cancel, woken);
                continue;
            }
            // A retryable single-connection error is retried at once; any other error ends the
            // sign-in.
            if (is_transient_accept_error(err)) continue;
            return Err(CloudError::io_errno(err));
        }

        const int connection_flags = ::fcntl(connection.get(), F_GETFL);
        // The accepted socket is made blocking so that recv waits for data, with SO_RCVTIMEO below
        // bounding any single recv.
        if (connection_flags < 0 || ::fcntl(connection.get(), F_SETFL, connection_flags & ~O_NONBLOCK) != 0) {
            return Err(last_system_error());
        }
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timings.read_timeout).count();
        // Splits the limit into seconds and microseconds: 5000 ms gives {5, 0} and 1500 ms gives
        // {1, 500000}.
        timeval read_timeout{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
        if (::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout) != 0) {
            return Err(last_system_error());
        }

        // The whole request line within the connection's time, not per read: a client that
        // drips a byte at a time is dropped like a silent one.
        const auto until = std::min(Clock::now() + timings.read_timeout, deadline);
        const std::optional<std::string> line = read_first_line(connection.get(), until, cancel, woken);
        // A silent, too long, failed or non-UTF-8 request is closed without an answer, and the
        // wait goes on.
        if (!line || !recorder_core::text::is_valid_utf8(*line)) continue;

        const std::optional<CallbackParams> params = parse_callback(*line);
        if (!params) {
            // Browsers also ask for icons and the like.
            send_all(connection.get(), NOT_FOUND_RESPONSE);
            continue;
        }
        const std::optional<std::string> state = callback_param(*params, "state");
        if (!state || *state != state_) {
            // A stale or forged callback does not end the sign-in.
            send_all(connection.get(), page_response(false));
            continue;
        }
        // A matching state alone does not finish the sign-in: a code must be present, or else the
        // branch below ends it as a refusal.
        if (const std::optional<std::string> code = callback_param(*params, "code")) {
            // The success page is sent and the connection closed before the token exchange, so the
            // browser does not wait on the network call.
            send_all(connection.get(), page_response(true));
            connection.reset();
            api::Api api(config.api_url, std::nullopt);
            if (cancel) api.watch(*cancel);
            return api.exchange_code(*code, verifier_);
        }
        send_all(connection.get(), page_response(false));
        // A correct state without a code is a refusal: the failure page is sent, and the service's
        // error parameter becomes the Cancelled text, or "refusée" when that parameter is absent.
        return Err(CloudError::Cancelled{callback_param(*params, "error").value_or("refusée")});
    }
}

}  // namespace recorder_cloud::auth
