#pragma once
// Helpers for the tus and worker tests: files of known bytes, their SHA-256, published takes on
// the stand-in service and a look at the requests it received.

#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "recorder_cloud/api/api.hpp"
#include "recorder_cloud/testing/standin.hpp"

namespace worker_support {

// A private folder removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumenta-worker-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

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
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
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

}  // namespace worker_support
