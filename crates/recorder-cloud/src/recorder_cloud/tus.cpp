#include "recorder_cloud/tus.hpp"

#include <curl/curl.h>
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
#include "recorder_cloud/http/curl_init.hpp"
#include "recorder_core/log.hpp"

namespace recorder_cloud::tus {

namespace {

namespace log = recorder_core::log;
constexpr std::string_view TARGET = "recorder_cloud::tus";

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Visible ASCII as a header value may hold it: bytes 32 to 126, or tab.
bool is_visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b >= 32 && b <= 126) || b == '\t';
    });
}

// A decimal u64: an optional leading '+', then digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> offset_header(const Response& response) {
    auto value = response.header("Upload-Offset");
    if (!value || !is_visible_ascii(*value)) return std::nullopt;
    return parse_u64(*value);
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

size_t collect_header(char* data, size_t size, size_t count, void* user) {
    auto* response = static_cast<Response*>(user);
    std::string_view line(data, size * count);
    // A new status line starts a new answer (an interim 1xx, say): keep only the last one's headers.
    if (line.starts_with("HTTP/")) {
        response->headers.clear();
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    response->headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                   std::string(trim_ows(line.substr(colon + 1))));
    return size * count;
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

struct BodyCursor {
    std::span<const std::uint8_t> rest;
};

size_t read_body(char* out, size_t size, size_t count, void* user) {
    auto* cursor = static_cast<BodyCursor*>(user);
    const std::size_t n = std::min(size * count, cursor->rest.size());
    std::memcpy(out, cursor->rest.data(), n);
    cursor->rest = cursor->rest.subspan(n);
    return n;
}

int refuse_resend(void* user, char*, char*, int, int) {
    auto* attempts = static_cast<int*>(user);
    return ++*attempts > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// HTTP's own "try again later".
bool transient_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

void pause(const UploadOptions& options, std::chrono::milliseconds delay) {
    if (options.sleep) {
        options.sleep(delay);
    } else {
        std::this_thread::sleep_for(delay);
    }
}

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
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return recorder_core::Err(CloudError::io_errno(errno));
        }
        if (n == 0) return recorder_core::Err(CloudError(CloudError::Io{"fin de fichier inattendue"}));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::chrono::milliseconds backoff_for(const UploadOptions& options, unsigned failures) {
    if (options.backoff.empty()) return std::chrono::milliseconds(0);
    return options.backoff[std::min<std::size_t>(failures, options.backoff.size() - 1)];
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (ascii_iequal(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

struct UploadAgent::Handle {
    std::unique_ptr<CURL, CurlDeleter> curl;
    char error[CURL_ERROR_SIZE] = {};
};

UploadAgent::UploadAgent(std::chrono::milliseconds request_timeout)
    : handle_(std::make_unique<Handle>()), timeout_(request_timeout) {
    if (http::init_curl()) handle_->curl.reset(curl_easy_init());
}

UploadAgent::~UploadAgent() = default;

recorder_core::Result<Response, std::string> UploadAgent::send(std::string_view method, const std::string& url,
                                                               const Headers& headers,
                                                               std::span<const std::uint8_t> body) {
    CURL* c = handle_->curl.get();
    if (c == nullptr) return recorder_core::Err(std::string("client HTTP indisponible"));
    // Reset keeps the open connection, so the rounds of one upload share it.
    curl_easy_reset(c);
    handle_->error[0] = '\0';

    SlistPtr list;
    auto add = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next != nullptr) {
            list.release();
            list.reset(next);
        }
    };
    for (const auto& [name, value] : headers) add(name + ": " + value);
    // No "Expect: 100-continue" round trip before each piece, and no header beyond ours.
    add("Expect:");
    add("Accept:");

    Response response;
    BodyCursor cursor{body};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // The address comes from the service: another scheme must never read or write local files.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, handle_->error);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
    if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        if (body.empty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        } else {
            // Read through a callback that cannot rewind: curl then never re-sends a piece by
            // itself on a fresh connection, so every lost piece is a round the upload counts.
            curl_easy_setopt(c, CURLOPT_READFUNCTION, read_body);
            curl_easy_setopt(c, CURLOPT_READDATA, &cursor);
            curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
        }
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
        bool has_type = std::any_of(headers.begin(), headers.end(),
                                    [](const auto& h) { return ascii_iequal(h.first, "Content-Type"); });
        // Without a type of ours, send none rather than curl's form type.
        if (!has_type) add("Content-Type:");
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    // A second attempt within one transfer is curl re-sending the request on a fresh connection:
    // a creation must not happen twice, and a lost piece is a round the upload counts.
    int attempts = 0;
    if (method != "HEAD") {
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, refuse_resend);
        curl_easy_setopt(c, CURLOPT_PREREQDATA, &attempts);
    }

    CURLcode code = curl_easy_perform(c);
    if (code == CURLE_SEND_FAIL_REWIND || (code == CURLE_ABORTED_BY_CALLBACK && attempts > 1)) {
        // The kept connection died before any answer and curl wanted to send the piece again.
        return recorder_core::Err(std::string(curl_easy_strerror(CURLE_GOT_NOTHING)));
    }
    if (code != CURLE_OK) {
        std::string text = handle_->error[0] != '\0' ? std::string(handle_->error) : curl_easy_strerror(code);
        return recorder_core::Err(std::move(text));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

UploadAgent::Headers tus_headers(const api::UploadUrl& url) {
    return {
        {"Tus-Resumable", "1.0.0"},
        {"AuthorizationSignature", url.signature},
        {"AuthorizationExpire", std::to_string(url.expiration_timestamp)},
        {"VideoId", url.video_id},
        {"LibraryId", url.library_id},
    };
}

std::string upload_metadata(std::string_view title) {
    return fmt::format("filetype {},title {}", base64("video/mp4"), base64(title));
}

std::string status_line(long status) {
    auto reason = reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

namespace {

recorder_core::Result<Response, std::string> send_creation(UploadAgent& agent, const api::UploadUrl& url,
                                                           std::uint64_t length, std::string_view title) {
    auto headers = tus_headers(url);
    headers.emplace_back("Upload-Length", std::to_string(length));
    headers.emplace_back("Upload-Metadata", upload_metadata(title));
    return agent.send("POST", url.upload_url, headers);
}

Result<std::string> creation_outcome(recorder_core::Result<Response, std::string> answer, const api::UploadUrl& url) {
    if (!answer) return recorder_core::Err(CloudError(CloudError::Network{std::move(answer).error()}));
    if (answer->status != 201) {
        return recorder_core::Err(
            CloudError(CloudError::Upload{fmt::format("création refusée ({})", status_line(answer->status))}));
    }
    auto location = answer->header("Location");
    if (!location || !is_visible_ascii(*location)) {
        return recorder_core::Err(CloudError(CloudError::Upload{"pas d'en-tête Location"}));
    }
    return resolve_location(url.upload_url, *location);
}

}  // namespace

Result<std::string> create(UploadAgent& agent, const api::UploadUrl& url, std::uint64_t length,
                           std::string_view title) {
    return creation_outcome(send_creation(agent, url, length, title), url);
}

std::string resolve_location(std::string_view endpoint, std::string_view location) {
    if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
    if (location.starts_with('/')) {
        std::string_view origin = endpoint;
        auto scheme = endpoint.find("://");
        if (scheme != std::string_view::npos) {
            auto slash = endpoint.find('/', scheme + 3);
            if (slash != std::string_view::npos) origin = endpoint.substr(0, slash);
        }
        return fmt::format("{}{}", origin, location);
    }
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    return fmt::format("{}/{}", endpoint, location);
}

Result<std::uint64_t> current_offset(UploadAgent& agent, const api::UploadUrl& url, const std::string& location) {
    auto answer = agent.send("HEAD", location, tus_headers(url));
    if (!answer) return recorder_core::Err(CloudError(CloudError::Network{std::move(answer).error()}));
    if (auto offset = offset_header(*answer)) return *offset;
    return recorder_core::Err(
        CloudError(CloudError::Upload{fmt::format("offset illisible ({})", status_line(answer->status))}));
}

bool is_transient(const CloudError& error) {
    if (error.is<CloudError::Network>() || error.is<CloudError::Unexpected>()) return true;
    const auto* rejected = error.get_if<CloudError::Rejected>();
    return rejected != nullptr && transient_status(rejected->status);
}

Result<api::UploadUrl> fetch_address(const AddressFn& ask, const UploadOptions& options, unsigned failures) {
    for (;;) {
        if (failures > 0) pause(options, backoff_for(options, failures - 1));
        auto address = ask();
        if (address) return address;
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
        : agent_(options.request_timeout), address_(address), fd_(fd), total_(total), title_(title),
          progress_(progress), options_(options) {}

    Result<void> run() {
        if (auto created = create_upload(); !created) return created;

        std::uint64_t offset = 0;
        failures_ = 0;
        report(0);
        auto last_report = Clock::now();
        if (total_ == 0) return {};

        std::vector<std::uint8_t> buffer(PIECE_SIZE);
        while (offset < total_) {
            const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE_SIZE, total_ - offset));
            std::span<std::uint8_t> piece(buffer.data(), length);
            if (auto read = read_piece(fd_, offset, piece); !read) return read;

            auto next = round(offset, piece);
            if (!next) return recorder_core::Err(std::move(next).error());

            if (*next > offset) {
                failures_ = 0;
            } else if (++failures_ > MAX_FAILURES) {
                return recorder_core::Err(CloudError(CloudError::Upload{"trop d'échecs consécutifs"}));
            }
            offset = *next;

            const auto now = Clock::now();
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
            auto answer = send_creation(agent_, address_, total_, title_);
            if (answer && refused_address(answer->status)) {
                if (auto renewed = renew(answer->status); !renewed) return renewed;
                continue;
            }
            const bool transient = !answer || transient_status(answer->status);
            auto created = creation_outcome(std::move(answer), address_);
            if (created) {
                fresh_address_ = false;
                location_ = std::move(created).value();
                return {};
            }
            if (!transient || ++failures > MAX_FAILURES) return recorder_core::Err(std::move(created).error());
            log::warn(TARGET, fmt::format("création interrompue ({}), reprise", created.error().display()));
            pause(options_, backoff_for(options_, failures - 1));
        }
    }

    // One PATCH and, when it does not go through, the host's offset: the offset for the next
    // round, or an error that ends the upload.
    Result<std::uint64_t> round(std::uint64_t offset, std::span<const std::uint8_t> piece) {
        auto headers = tus_headers(address_);
        headers.emplace_back("Upload-Offset", std::to_string(offset));
        headers.emplace_back("Content-Type", "application/offset+octet-stream");
        auto answer = agent_.send("PATCH", location_, headers, piece);
        if (answer && answer->status == 204) {
            fresh_address_ = false;
            return offset_header(*answer).value_or(offset + piece.size());
        }
        if (answer) {
            log::warn(TARGET, "morceau refusé, reprise", {{"status", answer->status}});
            if (refused_address(answer->status)) {
                if (auto renewed = renew(answer->status); !renewed) return recorder_core::Err(std::move(renewed).error());
            } else if (transient_status(answer->status)) {
                pause(options_, backoff_for(options_, failures_));
            }
        } else {
            log::warn(TARGET, fmt::format("morceau interrompu ({}), reprise", answer.error()));
            pause(options_, backoff_for(options_, failures_));
        }
        // The host says how much it kept; when it cannot be asked, retry from where we were.
        if (auto held = current_offset(agent_, address_, location_)) return *held;
        return offset;
    }

    // The host refuses the address itself (expired or forbidden) and a new one may be asked for:
    // once per refusal, not again until the new address has been accepted.
    bool refused_address(long status) const {
        return status == 403 && options_.renew_address && !fresh_address_;
    }

    Result<void> renew(long status) {
        log::warn(TARGET, "adresse d'upload refusée, nouvelle adresse", {{"status", status}});
        auto renewed = fetch_address(options_.renew_address, options_);
        if (!renewed) return recorder_core::Err(std::move(renewed).error());
        address_ = std::move(renewed).value();
        fresh_address_ = true;
        return {};
    }

    void report(std::uint64_t sent) {
        if (progress_) progress_(sent, total_);
    }

    UploadAgent agent_;
    api::UploadUrl address_;
    int fd_;
    std::uint64_t total_;
    std::string_view title_;
    const ProgressFn& progress_;
    const UploadOptions& options_;
    std::string location_;
    unsigned failures_ = 0;
    bool fresh_address_ = false;
};

}  // namespace

Result<void> upload(const api::UploadUrl& url, const std::filesystem::path& path, std::string_view title,
                    const ProgressFn& progress, const UploadOptions& options) {
    File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd() < 0) return recorder_core::Err(CloudError::io_errno(errno));
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0) return recorder_core::Err(CloudError::io_errno(errno));
    return Transfer(url, file.fd(), static_cast<std::uint64_t>(info.st_size), title, progress, options).run();
}

}  // namespace recorder_cloud::tus
