#include "recorder_cloud/http/agent.hpp"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

namespace recorder_cloud::http {
namespace {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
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

// Called by curl at least about once a second while a transfer waits, and more often while
// bytes move: a set flag ends the transfer.
int abort_when_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const CancelFlag*>(user)->cancelled() ? 1 : 0;
}

}  // namespace

struct Agent::Handle {
    std::unique_ptr<CURL, EasyDeleter> easy;
};

Agent::Agent(std::chrono::milliseconds timeout, std::size_t max_body)
    : handle_(std::make_unique<Handle>()), timeout_(timeout), max_body_(max_body) {
    global_init_once();
    handle_->easy.reset(curl_easy_init());
}

Agent::~Agent() = default;
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;

recorder_core::Result<Response, std::string> Agent::send(const Request& request) {
    CURL* easy = handle_ ? handle_->easy.get() : nullptr;
    if (easy == nullptr) return recorder_core::Err(std::string("client HTTP indisponible"));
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
    // A POST without body still says so ("Content-Length: 0"), without curl's form content type.
    const bool empty_post = !request.body && request.method == "POST";
    if (empty_post || (request.body && request.method == "POST")) {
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
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    BodyCursor cursor{request.body ? std::string_view(*request.body) : std::string_view()};
    if (request.body || empty_post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_body);
        curl_easy_setopt(easy, CURLOPT_READDATA, &cursor);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(cursor.rest.size()));
    }
    if (request.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    int attempts = 0;
    const bool changes_something = request.method != "GET" && request.method != "HEAD";
    if (changes_something) {
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &refuse_resend);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, &attempts);
    }

    if (cancel_) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &abort_when_cancelled);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &*cancel_);
    }

    const CURLcode code = curl_easy_perform(easy);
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
    if (cancel_ && cancel_->cancelled()) return recorder_core::Err(std::string(CANCELLED_TEXT));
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
