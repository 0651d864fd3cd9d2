#include "recorder_cloud/http/agent.hpp"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "recorder_cloud/http/curl_init.hpp"

namespace recorder_cloud::http {
namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Sink {
    std::string* body;
    std::size_t limit;
    bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (n > sink->limit - sink->body->size()) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    sink->body->append(data, n);
    return n;
}

std::string_view trim_space(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    const std::string_view line(data, size * count);
    // A new status line starts a new answer (an interim 1xx, say): keep only the last one's headers.
    if (line.starts_with("HTTP/")) {
        headers->clear();
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    headers->emplace_back(std::string(trim_space(line.substr(0, colon))), std::string(trim_space(line.substr(colon + 1))));
    return size * count;
}

// Large bodies (upload pieces) go out in bigger writes.
constexpr long LARGEST_UPLOAD_BUFFER = 2L * 1024 * 1024;

struct BodyCursor {
    std::string_view rest;
};

// Bodies go through this callback and no seek callback: curl cannot rewind them, so it never
// sends a request again by itself when a kept connection dies before the answer.
std::size_t read_body(char* out, std::size_t size, std::size_t count, void* user) {
    auto* cursor = static_cast<BodyCursor*>(user);
    const std::size_t n = std::min(size * count, cursor->rest.size());
    std::memcpy(out, cursor->rest.data(), n);
    cursor->rest.remove_prefix(n);
    return n;
}

// Called before each attempt of one transfer. A second attempt is curl re-sending the request on
// a fresh connection; that is refused for every method that changes something, bodies or not.
int refuse_resend(void* user, char*, char*, int, int) {
    auto* attempts = static_cast<int*>(user);
    return ++*attempts > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// Longest sleep between two looks at the cancel flag when nobody wakes us.
constexpr auto LONGEST_WAIT = std::chrono::milliseconds(1000);

struct Outcome {
    bool finished = false;  // false: cancelled, or the multi handle failed
    CURLcode code = CURLE_OK;
};

// Runs one transfer, looking at the cancel flag whenever curl returns and at its instant.
Outcome perform(CURLM* multi, CURL* easy, const std::optional<CancelFlag>& cancel) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return {};
    // A cancel wakes the wait below at once.
    std::optional<CancelFlag::Waiting> waiting;
    if (cancel) waiting.emplace(cancel->on_cancel([multi] { curl_multi_wakeup(multi); }));

    bool finished = false;
    CURLcode code = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                finished = true;
                code = message->data.result;
            }
        }
        if (finished || running == 0) break;
        auto wait = std::chrono::duration_cast<CancelFlag::Clock::duration>(LONGEST_WAIT);
        if (cancel) {
            const auto now = CancelFlag::Clock::now();
            const auto deadline = cancel->deadline();
            if (now >= deadline) break;
            wait = std::min(wait, deadline - now);
        }
        const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
    waiting.reset();
    curl_multi_remove_handle(multi, easy);
    return {finished, code};
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return std::string_view(v);
    }
    return std::nullopt;
}

struct Agent::Handle {
    // The multi handle keeps the connections between requests and can be woken from another thread.
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::unique_ptr<CURL, EasyDeleter> easy;
};

Agent::Agent(std::chrono::milliseconds timeout, std::size_t max_body, std::chrono::milliseconds connect_timeout)
    : handle_(std::make_unique<Handle>()), timeout_(timeout), connect_timeout_(connect_timeout), max_body_(max_body) {
    if (!init_curl()) return;
    handle_->multi.reset(curl_multi_init());
    handle_->easy.reset(curl_easy_init());
}

bool Agent::ready() const { return handle_ && handle_->multi && handle_->easy; }

Agent::~Agent() = default;
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;

recorder_core::Result<Response, std::string> Agent::send(const Request& request) {
    if (!ready()) return recorder_core::Err(std::string(UNAVAILABLE_TEXT));
    CURLM* multi = handle_->multi.get();
    CURL* easy = handle_->easy.get();
    if (cancel_ && cancel_->cancelled()) return recorder_core::Err(std::string(CANCELLED_TEXT));
    // Options go back to their defaults; the connection cache stays.
    curl_easy_reset(easy);

    Response response;
    Sink sink{&response.body, max_body_};
    char error[CURL_ERROR_SIZE] = {0};

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto add_header = [&headers](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next != nullptr) {
            static_cast<void>(headers.release());
            headers.reset(next);
        }
    };
    for (const std::string& line : request.headers) add_header(line);
    // No "Expect: 100-continue" round trip before larger bodies.
    add_header("Expect:");
    // No header beyond the caller's: not even curl's "Accept: */*".
    add_header("Accept:");
    // A POST without body still says so ("Content-Length: 0"); no body goes with curl's form
    // content type.
    const bool empty_post = !request.body && request.method == "POST";
    if (empty_post || request.body) {
        const bool has_type = std::any_of(request.headers.begin(), request.headers.end(), [](const std::string& h) {
            return h.size() >= 13 && strncasecmp(h.c_str(), "Content-Type:", 13) == 0;
        });
        if (!has_type) add_header("Content-Type:");
    }

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // The service speaks HTTP: another scheme in a configured address must not reach local files.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    if (connect_timeout_.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
    }
    // Giving up must not wait for a host name lookup still running.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response.headers);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    BodyCursor cursor{request.body ? std::string_view(*request.body) : std::string_view()};
    if (request.body || empty_post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_body);
        curl_easy_setopt(easy, CURLOPT_READDATA, &cursor);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(cursor.rest.size()));
        if (cursor.rest.size() > CURL_MAX_WRITE_SIZE) {
            curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE,
                             std::min(static_cast<long>(cursor.rest.size()), LARGEST_UPLOAD_BUFFER));
        }
    }
    if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    int attempts = 0;
    const bool changes_something = request.method != "GET" && request.method != "HEAD";
    if (changes_something) {
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &refuse_resend);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, &attempts);
    }

    const auto [finished, code] = perform(multi, easy, cancel_);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Keep no pointer to this call's buffers in the handle.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

    if (code == CURLE_WRITE_ERROR && sink.too_large) {
        response.status = status;
        response.body.clear();
        response.body_too_large = true;
        return response;
    }
    if (!finished || (cancel_ && cancel_->cancelled())) {
        return recorder_core::Err(std::string(cancel_ && cancel_->cancelled() ? CANCELLED_TEXT : UNAVAILABLE_TEXT));
    }
    if (code == CURLE_SEND_FAIL_REWIND || (code == CURLE_ABORTED_BY_CALLBACK && attempts > 1)) {
        // The connection died before the answer and curl wanted to send the request again.
        return recorder_core::Err(std::string(curl_easy_strerror(CURLE_GOT_NOTHING)));
    }
    if (code != CURLE_OK) {
        return recorder_core::Err(std::string(error[0] != '\0' ? error : curl_easy_strerror(code)));
    }
    response.status = status;
    return response;
}

}  // namespace recorder_cloud::http
