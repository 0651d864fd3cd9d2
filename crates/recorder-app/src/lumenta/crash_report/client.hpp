#pragma once
// The process-wide crash and error report client: a scope (user, recent breadcrumbs), the
// before-send hook, crash capture, and a sending thread fed by a bounded queue.
//
// Thread-safety: every free function and the log layer may be called from any thread. Capturing
// never blocks: when the queue is full the report is dropped. Closing waits for what is queued
// at most for the flush limit, however slow or dead the server is.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumenta/crash_report/dsn.hpp"
#include "lumenta/crash_report/event.hpp"
#include "recorder_core/log.hpp"

namespace lumenta::crash_report {

inline constexpr const char* DSN_VARIABLE = "KR_SENTRY_DSN";

struct Options {
    Dsn dsn;
    std::string release;                          // "korvala-companion@0.4.1"
    std::string sdk_version;                      // the client's version, sent with each report
    std::string environment = ENVIRONMENT;
    BeforeSend before_send;                       // may be empty
    std::optional<std::filesystem::path> crash_folder;  // none: crashes are not captured
    std::chrono::milliseconds flush_limit{2000};  // longest wait for queued reports on close
    std::size_t queue_capacity = 30;
    std::size_t max_breadcrumbs = 100;
    std::size_t max_left_over = 20;               // crash reports kept on disk while unsent
};

class Client;

// Keeps the installed client; closing it (or destroying it) uninstalls the client, restores the
// crash handlers that were there before and sends what is still queued within the flush limit.
class Guard {
public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    void close();

    // The logging pipeline's output for reports: ERROR events become reports, WARN and INFO
    // events breadcrumbs of later reports, DEBUG and TRACE are ignored.
    std::shared_ptr<recorder_core::log::Layer> log_layer() const;

private:
    friend std::optional<Guard> init(Options options);
    explicit Guard(std::shared_ptr<Client> client);

    std::shared_ptr<Client> client_;
};

// Installs the process-wide client, queues the crash reports earlier runs left and starts
// capturing crashes. None when a client is already installed or its thread cannot start.
std::optional<Guard> init(Options options);

struct StartUp {
    std::optional<Guard> guard;           // reports on
    std::optional<DsnError> invalid_dsn;  // a non-blank KR_SENTRY_DSN that is not a DSN
};

// Start-up from KR_SENTRY_DSN: blank (or unset, or not UTF-8) leaves reports off; otherwise the
// value as given is parsed, and the client is installed with the release of `version`, the
// environment "production", the before-send hook holding `home`, and the crash folder under
// the user's cache folder.
StartUp init_from_env(std::string_view version, const std::optional<std::filesystem::path>& home);

// The user every later report carries (reports stay anonymous until then), and back to none.
void set_user(std::string id, std::string name);
void clear_user();

}  // namespace lumenta::crash_report
