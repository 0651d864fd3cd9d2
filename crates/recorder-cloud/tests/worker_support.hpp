#pragma once
// Helpers for the tus and worker tests: files of known bytes, their SHA-256, published takes on
// the stand-in service, a look at the requests and faults it received, and the workers every test
// starts from (a running one, a host with its session, a guest that joined one). The tests take
// the names they share with `using namespace worker_support;`.

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "recorder_cloud/api/api.hpp"
#include "recorder_cloud/auth/token_store.hpp"
#include "recorder_cloud/testing/memory_key_store.hpp"
#include "recorder_cloud/testing/standin.hpp"
#include "recorder_cloud/worker/cloud_worker.hpp"
#include "recorder_core/testing/scoped_env.hpp"
#include "recorder_core/testing/temp_dir.hpp"
#include "recorder_core/text.hpp"

namespace worker_support {

using namespace std::chrono_literals;
using recorder_cloud::api::SessionStatus;
using recorder_cloud::testing::Standin;
using recorder_cloud::worker::CloudCommand;
using recorder_cloud::worker::CloudEvent;

using recorder_core::testing::TempDir;

// `size` pseudo-random bytes, different for each seed.
inline std::vector<std::uint8_t> test_bytes(std::size_t size, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = seed;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

inline std::filesystem::path write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

inline std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return recorder_core::text::to_hex(std::span<const unsigned char>(digest, length));
}

struct PublishedTake {
    std::string session_id;
    std::string review_id;
    std::string pov_id;
};

// Hosts a session alone, records a take and publishes it; gives the host's own slot.
inline PublishedTake publish_take(recorder_cloud::testing::Standin& service, const std::string& token,
                                  std::string_view title = "Scrim") {
    recorder_cloud::api::Api api(service.api(), token);
    auto check = [](auto result, std::string_view what) {
        if (!result) throw std::runtime_error(fmt::format("{}: {}", what, result.error().display()));
        return std::move(result).value();
    };
    auto session = check(api.post("/capture-sessions", nlohmann::json::object()), "create");
    check(api.post(fmt::format("/capture-sessions/{}/start", session.id), nlohmann::json::object()), "start");
    check(api.post(fmt::format("/capture-sessions/{}/stop", session.id), nlohmann::json::object()), "stop");
    auto published = check(api.publish(session.id, title, std::nullopt), "publish");
    const auto& take = published.takes.back();
    for (const auto& slot : take.uploads) {
        if (slot.is_me) return {session.id, take.review_id.value(), slot.pov_id.value()};
    }
    throw std::runtime_error("no slot of mine");
}

inline recorder_cloud::api::UploadUrl upload_address(recorder_cloud::testing::Standin& service,
                                                     const std::string& token, const PublishedTake& take) {
    recorder_cloud::api::Api api(service.api(), token);
    auto address = api.upload_url(take.review_id, take.pov_id);
    if (!address) throw std::runtime_error("upload-url: " + address.error().display());
    return std::move(address).value();
}

// How many requests of that method reached paths starting with `prefix`.
inline int count_requests(recorder_cloud::testing::Standin& service, std::string_view method,
                          std::string_view prefix) {
    int n = 0;
    for (const auto& r : service.requests()) {
        if (r.at("method") == method && r.at("path").get<std::string>().starts_with(prefix)) ++n;
    }
    return n;
}

// A worker started against a service with an in-memory key store; collects its events.
class RunningWorker {
public:
    explicit RunningWorker(recorder_cloud::CloudConfig config, std::optional<std::string> token = std::nullopt,
                           recorder_cloud::worker::WorkerOptions options = {})
        : store(std::make_shared<recorder_cloud::testing::MemoryKeyStore>()) {
        env.unset("KR_TOKEN").unset("KR_PROFILE");
        if (token) store->put(recorder_cloud::auth::account_name(config.api_url), *token);
        options.key_store = store;
        handle.emplace(recorder_cloud::worker::CloudHandle::spawn(
                           std::move(config), [count = repaints] { count->fetch_add(1); }, std::move(options))
                           .value());
    }

    void send(recorder_cloud::worker::CloudCommand command) { handle->send(std::move(command)); }

    // The next event of kind V that passes `accept`, within `timeout`; every event read is kept
    // in `seen`. Throws when none comes.
    template <class V>
    V wait_for(std::function<bool(const V&)> accept = {}, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto got = handle->events.recv_until(deadline);
            if (!got.ok()) throw std::runtime_error(fmt::format("no awaited event (event index {})", seen.size()));
            seen.push_back(*got.value);
            if (const V* v = seen.back().get_if<V>(); v != nullptr && (!accept || accept(*v))) return *v;
        }
    }

    // A session snapshot that passes `accept`.
    recorder_cloud::api::CaptureSession wait_for_session(
        std::function<bool(const recorder_cloud::api::CaptureSession&)> accept = {}) {
        return *wait_for<CloudEvent::Session>([&](const CloudEvent::Session& e) {
                    return e.session && (!accept || accept(*e.session));
                }).session;
    }

    // Reads events for `duration` and keeps them.
    void drain_for(std::chrono::milliseconds duration) {
        const auto deadline = std::chrono::steady_clock::now() + duration;
        for (;;) {
            auto got = handle->events.recv_until(deadline);
            if (!got.ok()) return;
            seen.push_back(*got.value);
        }
    }

    template <class V>
    int count_seen(std::size_t from = 0) const {
        int n = 0;
        for (std::size_t i = from; i < seen.size(); ++i) n += seen[i].is<V>() ? 1 : 0;
        return n;
    }

    // The texts of the Error events seen since `from`.
    std::vector<std::string> errors(std::size_t from = 0) const {
        std::vector<std::string> texts;
        for (std::size_t i = from; i < seen.size(); ++i) {
            if (const auto* e = seen[i].get_if<CloudEvent::Error>()) texts.push_back(e->message);
        }
        return texts;
    }

    recorder_core::testing::ScopedEnv env;
    std::shared_ptr<recorder_cloud::testing::MemoryKeyStore> store;
    // Shared with the worker's threads, which end with the handle.
    std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
    std::vector<CloudEvent> seen;
    std::optional<recorder_cloud::worker::CloudHandle> handle;
};

// Polls the service until `done` holds (the service is outside our channels: there is nothing to
// block on). Throws after `timeout`.
inline void wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("condition never met");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// How often the service has applied the fault with that id.
inline int fault_hits(Standin& service, const nlohmann::json& fault) {
    for (const auto& f : service.control_request("GET", "/faults").body) {
        if (f.at("id") == fault.at("id")) return f.at("hits").get<int>();
    }
    return 0;
}

// A worker signed in as a fresh user ("ana"), hosting a new session.
struct HostingWorker {
    explicit HostingWorker(Standin& service, recorder_cloud::worker::WorkerOptions options = {})
        : user(service.create_user("ana")), worker(service.config(), user.token, std::move(options)) {
        worker.wait_for<CloudEvent::SignedIn>();
        worker.send(CloudCommand::CreateSession{});
        session = worker.wait_for_session();
    }

    // Starts a take and waits until the service records.
    void start_take() {
        worker.send(CloudCommand::StartRecording{});
        worker.wait_for_session([](const auto& s) { return s.status == SessionStatus::Recording; });
    }

    recorder_cloud::testing::StandinUser user;
    RunningWorker worker;
    recorder_cloud::api::CaptureSession session;
    TempDir dir;  // for the files a test has it upload
};

// A session created through the API by a host ("host"), and a worker signed in as a guest
// ("guest") that joined it with the invite code between `before` and `after`.
struct JoinedGuest {
    explicit JoinedGuest(Standin& service, std::string_view before = "", std::string_view after = "")
        : host(service.create_user("host")),
          guest(service.create_user("guest")),
          host_api(service.api(), host.token),
          created(create(host_api)),
          worker(service.config(), guest.token) {
        worker.wait_for<CloudEvent::SignedIn>();
        worker.send(CloudCommand::JoinSession{std::string(before) + created.invite_code + std::string(after)});
        joined = worker.wait_for_session();
    }

    recorder_cloud::testing::StandinUser host;
    recorder_cloud::testing::StandinUser guest;
    recorder_cloud::api::Api host_api;
    recorder_cloud::api::CaptureSession created;
    RunningWorker worker;
    recorder_cloud::api::CaptureSession joined;

private:
    static recorder_cloud::api::CaptureSession create(recorder_cloud::api::Api& api) {
        auto created = api.post("/capture-sessions", nlohmann::json::object());
        if (!created) throw std::runtime_error("create: " + created.error().display());
        return std::move(created).value();
    }
};

}  // namespace worker_support
