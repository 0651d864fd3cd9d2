#pragma once
// tus 1.0.0 uploads to the host the service names for each video slot: creation with metadata,
// offset queries and PATCH rounds of 8 MiB, resuming from the host's offset after failures.
//
// Thread-safety: everything here runs on the one "cloud-upload" thread that owns the upload,
// over an HTTP client of its own, separate from the REST client's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recorder_cloud/api/records.hpp"
#include "recorder_cloud/error.hpp"
#include "recorder_cloud/http/agent.hpp"
#include "recorder_core/result.hpp"

namespace recorder_cloud::tus {

template <class T>
using Result = recorder_core::Result<T, CloudError>;

// Size of one PATCH body; one buffer of this size is reused for the whole upload.
inline constexpr std::size_t PIECE_SIZE = 8 * 1024 * 1024;
// Consecutive rounds without progress that are still tolerated; the next one fails the upload.
inline constexpr unsigned MAX_FAILURES = 5;

// Asks the service for the upload address of the slot being uploaded.
using AddressFn = std::function<Result<api::UploadUrl>()>;

struct UploadOptions {
    // Whole-request limit of the upload's HTTP client.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
    // Back-off after a transport failure, indexed by the consecutive failures before the round
    // (the last entry repeats).
    std::vector<std::chrono::milliseconds> backoff{
        std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
        std::chrono::seconds(8), std::chrono::seconds(16)};
    // How the back-off waits; tests record the delays instead of sleeping through them.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Progress is reported at most this often, plus the first and the last report.
    std::chrono::milliseconds progress_interval{250};
    // A new address for the same slot when the host refuses the one in use (403: expired or
    // forbidden); asked once per refusal. None: such a refusal counts like any other.
    AddressFn renew_address;
    // Once set, the upload ends at once, its request in progress and its back-off cut short.
    std::optional<http::CancelFlag> cancel;
};

// The request headers of the upload host, in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// (bytes the host holds, total bytes)
using ProgressFn = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// The headers every request carries, in this order: Tus-Resumable, AuthorizationSignature,
// AuthorizationExpire, VideoId, LibraryId.
Headers tus_headers(const api::UploadUrl& url);

// "filetype {},title {}" with the standard Base64 of "video/mp4" and of the title.
std::string upload_metadata(std::string_view title);

// Creates the upload and gives its absolute location.
Result<std::string> create(http::Agent& agent, const api::UploadUrl& url, std::uint64_t length,
                           std::string_view title);

// The absolute address of a Location header given by the creation endpoint.
std::string resolve_location(std::string_view endpoint, std::string_view location);

// How many bytes the host holds, read from "Upload-Offset" whatever the status.
Result<std::uint64_t> current_offset(http::Agent& agent, const api::UploadUrl& url, const std::string& location);

// Whether a failed request may pass by itself: no answer, a malformed reply, or the service's
// "try again later" (5xx, 429).
bool is_transient(const CloudError& error);

// The address from `ask`, asked again after the back-off while it fails for transient reasons;
// `failures`: attempts that already failed that way. The sixth such failure in a row is returned.
Result<api::UploadUrl> fetch_address(const AddressFn& ask, const UploadOptions& options, unsigned failures = 0);

// Uploads the whole file; `progress` is called on this thread.
Result<void> upload(const api::UploadUrl& url, const std::filesystem::path& path, std::string_view title,
                    const ProgressFn& progress, const UploadOptions& options = {});

}  // namespace recorder_cloud::tus
