/*
 * Uploads a file over tus 1.0.0 with resumption. upload opens the file and gives its descriptor
 * and size to a Transfer, which first creates the upload with POST, retrying transient failures
 * after a back-off. It then sends pieces of at most PIECE_SIZE with PATCH from one reused buffer.
 * After a PATCH not answered 204, a HEAD asks how much the host holds and the next round starts
 * there. The sixth round in a row without progress ends the upload. A 403 may swap in a new
 * address once per refusal, and a cancel flag stops everything.
 */
#include "recorder_cloud/tus.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "recorder_cloud/base64.hpp"
#include "recorder_cloud/http/status.hpp"
#include "recorder_core/log.hpp"

namespace recorder_cloud::tus {

namespace {

namespace log = recorder_core::log;
constexpr std::string_view TARGET = "recorder_cloud::tus";

using Clock = std::chrono::steady_clock;

// The host's answers carry their news in headers; a longer body is not kept.
constexpr std::size_t MAX_ANSWER = 64 * 1024;

// Visible ASCII as a header value may hold it: bytes 32 to 126, or tab.
bool is_visible_ascii(std::string_view s) {
    // A single byte outside the range, such as CR, LF or a non-ASCII byte, makes the whole value
    // unusable.
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b >= 32 && b <= 126) || b == '\t';
    });
}

// A decimal u64: an optional leading '+', then digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // The digit check comes before from_chars, which would otherwise stop quietly at "12x" or
    // accept a leading '-'; "+42" gives 42, and "" or "+" gives none.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // ec catches values above the u64 maximum.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// A missing, non-ASCII or non-numeric Upload-Offset yields none, and callers fall back on their
// own offset.
std::optional<std::uint64_t> offset_header(const http::Response& response) {
    auto value = response.header("Upload-Offset");
    if (!value || !is_visible_ascii(*value)) return std::nullopt;
    return parse_u64(*value);
}

// HTTP's own "try again later".
bool transient_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

// A test's sleep hook wins; otherwise a cancel flag's sleep_for lets cancellation end the wait
// early; otherwise a plain sleep.
void pause(const UploadOptions& options, std::chrono::milliseconds delay) {
    if (options.sleep) {
        options.sleep(delay);
    } else if (options.cancel) {
        (void)options.cancel->sleep_for(delay);
    } else {
        std::this_thread::sleep_for(delay);
    }
}

bool cancelled(const UploadOptions& options) { return options.cancel && options.cancel->cancelled(); }

CloudError cancelled_error() { return CloudError(CloudError::Network{http::CANCELLED_TEXT}); }

// A file descriptor closed on every path.
class File {
public:
    explicit File(int fd) : fd_(fd) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Reads exactly `out.size()` bytes at `offset`.
Result<void> read_piece(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // pread at an explicit offset uses no file position, and short reads are continued until
        // the span is full.
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return recorder_core::Err(CloudError::io_errno(errno));
        }
        // Zero bytes before the span is full means the file shrank below the size taken at the
        // start.
        if (n == 0) return recorder_core::Err(CloudError(CloudError::Io{"fin de fichier inattendue"}));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// The index is clamped to the last entry. With the default list, failures 0 gives 1 s, 2 gives 4 s
// and 7 gives 16 s; an empty list gives no wait.
std::chrono::milliseconds backoff_for(const UploadOptions& options, unsigned failures) {
    if (options.backoff.empty()) return std::chrono::milliseconds(0);
    return options.backoff[std::min<std::size_t>(failures, options.backoff.size() - 1)];
}

}  // namespace

Headers tus_headers(const api::UploadUrl& url) {
    return {
        {"Tus-Resumable", "1.0.0"},
        {"AuthorizationSignature", url.signature},
        {"AuthorizationExpire", std::to_string(url.expiration_timestamp)},
        {"VideoId", url.video_id},
        {"LibraryId", url.library_id},
    };
}

std::string upload_metadata(std::string_view title) {
    // Both values are Base64-encoded, so commas and spaces in the title cannot break the header's
    // key-value pairs.
    return fmt::format("filetype {},title {}", base64("video/mp4"), base64(title));
}

namespace {

using Answer = recorder_core::Result<http::Response, std::string>;

// Each pair becomes one "Name: value" line in the given order; the body starts empty and PATCH
// rounds set it.
http::Request request_of(std::string method, std::string url, const Headers& headers) {
    http::Request request{std::move(method), std::move(url), {}, std::nullopt};
    for (const auto& [name, value] : headers) request.headers.push_back(name + ": " + value);
    return request;
}

Answer send_creation(http::Agent& agent, const api::UploadUrl& url, std::uint64_t length, std::string_view title) {
    auto headers = tus_headers(url);
    // Upload-Length and Upload-Metadata follow the five headers every request carries.
    headers.emplace_back("Upload-Length", std::to_string(length));
    headers.emplace_back("Upload-Metadata", upload_metadata(title));
    return agent.send(request_of("POST", url.upload_url, headers));
}

Result<std::string> creation_outcome(Answer answer, const api::UploadUrl& url) {
    // No answer at all becomes a Network error. Any status but 201, or a missing or non-ASCII
    // Location, becomes an Upload error.
    if (!answer) return recorder_core::Err(CloudError(CloudError::Network{std::move(answer).error()}));
    if (answer->status != 201) {
        return recorder_core::Err(
            CloudError(CloudError::Upload{fmt::format("création refusée ({})", http::status_line(answer->status))}));
    }
    auto location = answer->header("Location");
    if (!location || !is_visible_ascii(*location)) {
        return recorder_core::Err(CloudError(CloudError::Upload{"pas d'en-tête Location"}));
    }
    return resolve_location(url.upload_url, *location);
}

}  // namespace

Result<std::string> create(http::Agent& agent, const api::UploadUrl& url, std::uint64_t length,
                           std::string_view title) {
    return creation_outcome(send_creation(agent, url, length, title), url);
}

std::string resolve_location(std::string_view endpoint, std::string_view location) {
    if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
    if (location.starts_with('/')) {
        std::string_view origin = endpoint;
        auto scheme = endpoint.find("://");
        // With no scheme, or no slash after the host, the whole endpoint serves as the origin.
        if (scheme != std::string_view::npos) {
            auto slash = endpoint.find('/', scheme + 3);
            if (slash != std::string_view::npos) origin = endpoint.substr(0, slash);
        }
        return fmt::format("{}{}", origin, location);
    }
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    return fmt::format("{}/{}", endpoint, location);
}

Result<std::uint64_t> current_offset(http::Agent& agent, const api::UploadUrl& url, const std::string& location) {
    // The status is ignored: only a readable Upload-Offset counts, and otherwise the status goes
    // into the error text.
    auto answer = agent.send(request_of("HEAD", location, tus_headers(url)));
    if (!answer) return recorder_core::Err(CloudError(CloudError::Network{std::move(answer).error()}));
    if (auto offset = offset_header(*answer)) return *offset;
    return recorder_core::Err(
        CloudError(CloudError::Upload{fmt::format("offset illisible ({})", http::status_line(answer->status))}));
}

bool is_transient(const CloudError& error) {
    // Network and Unexpected errors always count as transient; Rejected counts only with 429 or a
    // 5xx, and every other kind does not.
    if (error.is<CloudError::Network>() || error.is<CloudError::Unexpected>()) return true;
    const auto* rejected = error.get_if<CloudError::Rejected>();
    return rejected != nullptr && transient_status(rejected->status);
}

Result<api::UploadUrl> fetch_address(const AddressFn& ask, const UploadOptions& options, unsigned failures) {
    for (;;) {
        // The wait comes before the next attempt, so it is skipped on the first one. With failures
        // 0, the waits are 1, 2, 4, 8 and 16 s, and the sixth transient failure is returned.
        if (failures > 0) pause(options, backoff_for(options, failures - 1));
        if (cancelled(options)) return recorder_core::Err(cancelled_error());
        auto address = ask();
        // A result that arrives after cancellation is returned as it is, without another attempt.
        if (address || cancelled(options)) return address;
        if (!is_transient(address.error()) || ++failures > MAX_FAILURES) return address;
        log::warn(TARGET, fmt::format("adresse d'upload indisponible ({}), nouvel essai", address.error().display()));
    }
}

namespace {

// One upload from creation to the last piece.
class Transfer {
public:
    Transfer(const api::UploadUrl& address, int fd, std::uint64_t total, std::string_view title,
             const ProgressFn& progress, const UploadOptions& options)
        : agent_(options.request_timeout, MAX_ANSWER), address_(address), fd_(fd), total_(total), title_(title),
          progress_(progress), options_(options) {
        // Watching the flag lets cancellation cut short a request already in flight.
        if (options.cancel) agent_.watch(*options.cancel);
    }

    Result<void> run() {
        if (auto created = create_upload(); !created) return created;

        std::uint64_t offset = 0;
        failures_ = 0;
        // Reported as soon as the upload exists; an empty file stops here after that single
        // report.
        report(0);
        auto last_report = Clock::now();
        if (total_ == 0) return {};

        // One buffer for the whole upload, lent to each PATCH and taken back.
        std::string piece;
        // Reserved once; later resize calls within PIECE_SIZE do not reallocate.
        piece.reserve(PIECE_SIZE);
        while (offset < total_) {
            if (cancelled(options_)) return recorder_core::Err(cancelled_error());
            const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE_SIZE, total_ - offset));
            piece.resize(length);
            // The span writes straight into the string's bytes, so the file data lands in the body
            // without a copy.
            std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(piece.data()), length);
            if (auto read = read_piece(fd_, offset, bytes); !read) return read;

            auto next = round(offset, piece);
            if (!next) return recorder_core::Err(std::move(next).error());

            // Any forward movement clears the count. An equal or smaller offset is a failed round,
            // and the next round resends from the offset the host gave.
            if (*next > offset) {
                failures_ = 0;
            } else if (++failures_ > MAX_FAILURES) {
                return recorder_core::Err(CloudError(CloudError::Upload{"trop d'échecs consécutifs"}));
            }
            offset = *next;

            const auto now = Clock::now();
            // Reports are throttled by progress_interval, but reaching the total always reports.
            if (offset >= total_ || now - last_report > options_.progress_interval) {
                report(offset);
                last_report = now;
            }
        }
        return {};
    }

private:
    // Creation, tried again after the back-off while the host cannot be reached or asks to come
    // back later; the sixth such failure in a row ends the upload with its error.
    Result<void> create_upload() {
        unsigned failures = 0;
        for (;;) {
            if (cancelled(options_)) return recorder_core::Err(cancelled_error());
            auto answer = send_creation(agent_, address_, total_, title_);
            if (!answer && cancelled(options_)) return recorder_core::Err(cancelled_error());
            // An address refusal does not count as a failure: the address is renewed and creation
            // is sent again at once.
            if (answer && refused_address(answer->status)) {
                if (auto renewed = renew(answer->status); !renewed) return renewed;
                continue;
            }
            // Taken before answer is moved into creation_outcome, which consumes it.
            const bool transient = !answer || transient_status(answer->status);
            auto created = creation_outcome(std::move(answer), address_);
            if (created) {
                fresh_address_ = false;
                location_ = std::move(created).value();
                return {};
            }
            if (!transient || ++failures > MAX_FAILURES) return recorder_core::Err(std::move(created).error());
            log::warn(TARGET, fmt::format("création interrompue ({}), reprise", created.error().display()));
            // failures is already at least 1 here, so the first retry waits backoff[0].
            pause(options_, backoff_for(options_, failures - 1));
        }
    }

    // One PATCH and, when it does not go through, the host's offset: the offset for the next
    // round, or an error that ends the upload.
    Result<std::uint64_t> round(std::uint64_t offset, std::string& piece) {
        auto headers = tus_headers(address_);
        headers.emplace_back("Upload-Offset", std::to_string(offset));
        headers.emplace_back("Content-Type", "application/offset+octet-stream");
        auto request = request_of("PATCH", location_, headers);
        const std::size_t length = piece.size();
        // The buffer is moved into the request and moved back after the send, so its capacity
        // serves every round.
        request.body = std::move(piece);
        auto answer = agent_.send(request);
        piece = std::move(*request.body);
        if (!answer && cancelled(options_)) return recorder_core::Err(cancelled_error());
        if (answer && answer->status == 204) {
            fresh_address_ = false;
            // A 204 without a readable Upload-Offset counts as the whole piece kept: offset
            // 8388608 with length 8388608 gives 16777216.
            return offset_header(*answer).value_or(offset + length);
        }
        if (answer) {
            log::warn(TARGET, "morceau refusé, reprise", {{"status", answer->status}});
            if (refused_address(answer->status)) {
                // A renewal needs no back-off; a status that is neither 403 nor transient, such as
                // 409, goes straight to the HEAD below with no wait.
                if (auto renewed = renew(answer->status); !renewed) return recorder_core::Err(std::move(renewed).error());
            } else if (transient_status(answer->status)) {
                // failures_ is the number of rounds in a row that made no progress, so the waits
                // grow with each stalled round.
                pause(options_, backoff_for(options_, failures_));
            }
        } else {
            log::warn(TARGET, fmt::format("morceau interrompu ({}), reprise", answer.error()));
            pause(options_, backoff_for(options_, failures_));
        }
        // The host says how much it kept; when it cannot be asked, retry from where we were.
        if (auto held = current_offset(agent_, address_, location_)) return *held;
        // The same offset counts as no progress in run, so a HEAD that keeps failing still ends
        // the upload.
        return offset;
    }

    // The host refuses the address itself (expired or forbidden) and a new one may be asked for:
    // once per refusal, not again until the new address has been accepted.
    bool refused_address(long status) const {
        // fresh_address_ blocks a second renewal until the host has accepted a request with the
        // renewed address.
        return status == 403 && options_.renew_address && !fresh_address_;
    }

    Result<void> renew(long status) {
        log::warn(TARGET, "adresse d'upload refusée, nouvelle adresse", {{"status", status}});
        // Starts from zero failures and so gets its own full set of retries.
        auto renewed = fetch_address(options_.renew_address, options_);
        if (!renewed) return recorder_core::Err(std::move(renewed).error());
        // location_ is kept, so later PATCH rounds go to the same upload carrying the new
        // address's headers.
        address_ = std::move(renewed).value();
        fresh_address_ = true;
        return {};
    }

    void report(std::uint64_t sent) {
        if (progress_) progress_(sent, total_);
    }

    http::Agent agent_;
    api::UploadUrl address_;
    int fd_;
    std::uint64_t total_;
    // title_, progress_ and options_ refer to the caller's objects; upload builds and runs the
    // Transfer in one expression, so they outlive it.
    std::string_view title_;
    const ProgressFn& progress_;
    const UploadOptions& options_;
    std::string location_;
    unsigned failures_ = 0;
    // True from a renewal until the host answers 201 to a creation or 204 to a PATCH.
    bool fresh_address_ = false;
};

}  // namespace

Result<void> upload(const api::UploadUrl& url, const std::filesystem::path& path, std::string_view title,
                    const ProgressFn& progress, const UploadOptions& options) {
    // File closes the descriptor when upload returns, on every path.
    File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd() < 0) return recorder_core::Err(CloudError::io_errno(errno));
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0) return recorder_core::Err(CloudError::io_errno(errno));
    // The size is read once; bytes added to the file later are not sent, and a shrinking file
    // makes read_piece fail.
    return Transfer(url, file.fd(), static_cast<std::uint64_t>(info.st_size), title, progress, options).run();
}

}  // namespace recorder_cloud::tus
