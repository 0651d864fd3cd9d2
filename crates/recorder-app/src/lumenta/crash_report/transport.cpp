#include "lumenta/crash_report/transport.hpp"

#include <curl/curl.h>

#include <algorithm>

namespace lumenta::crash_report {
namespace {

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

constexpr long CONNECT_TIMEOUT_MS = 10'000;
constexpr long TRANSFER_TIMEOUT_MS = 30'000;
constexpr auto LONGEST_WAIT = std::chrono::milliseconds(1000);

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

struct Transport::Handles {
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    std::string user_agent;
    bool global_ready = false;

    ~Handles() {
        easy.reset();
        multi.reset();
        headers.reset();
        if (global_ready) curl_global_cleanup();
    }
};

Transport::Transport(std::string url, std::string auth_header, std::string user_agent)
    : url_(std::move(url)), handles_(std::make_unique<Handles>()) {
    handles_->global_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!handles_->global_ready) return;
    handles_->multi.reset(curl_multi_init());
    handles_->easy.reset(curl_easy_init());
    handles_->user_agent = std::move(user_agent);
    curl_slist* list = nullptr;
    for (const std::string& line : {std::string("Content-Type: application/x-sentry-envelope"),
                                    "X-Sentry-Auth: " + auth_header,
                                    // Some servers never answer "100 Continue": do not wait for it.
                                    std::string("Expect:")}) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(list);
            list = nullptr;
            break;
        }
        list = grown;
    }
    handles_->headers.reset(list);
}

Transport::~Transport() = default;

bool Transport::valid() const { return handles_->multi && handles_->easy && handles_->headers; }

Transport::Clock::time_point Transport::deadline() const {
    return Clock::time_point(Clock::duration(give_up_.load()));
}

void Transport::give_up_at(Clock::time_point deadline) {
    give_up_.store(deadline.time_since_epoch().count());
    if (handles_->multi) curl_multi_wakeup(handles_->multi.get());
}

bool Transport::given_up() const { return Clock::now() >= deadline(); }

Transport::Outcome Transport::post(const std::string& envelope) {
    if (!valid() || given_up()) return Outcome::Failed;
    CURLM* multi = handles_->multi.get();
    CURL* easy = handles_->easy.get();
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, envelope.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handles_->headers.get());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, handles_->user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, TRANSFER_TIMEOUT_MS);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard_body);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Giving up must not wait for a host name lookup still running.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return Outcome::Failed;

    bool finished = false;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                finished = true;
                result = msg->data.result;
            }
        }
        if (finished || running == 0) break;
        const auto now = Clock::now();
        const auto limit = deadline();
        if (now >= limit) break;
        const auto wait = std::min<Clock::duration>(limit - now, LONGEST_WAIT);
        const int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi, easy);

    if (!finished || result != CURLE_OK) return Outcome::Failed;
    if (status >= 200 && status < 300) return Outcome::Accepted;
    if (status == 429 || status >= 500 || status < 200) return Outcome::Failed;
    return Outcome::Rejected;
}

}  // namespace lumenta::crash_report
