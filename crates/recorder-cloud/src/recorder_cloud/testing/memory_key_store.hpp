/*
 * Keeps accounts and passwords in a map behind one mutex, so tests may call it from several
 * threads. Each of read, write and remove can be set to fail with a chosen text; the check comes
 * before the map is touched, so a failing write or removal leaves the entries unchanged. put seeds
 * entries and bypasses those failures, and entries hands back a copy to inspect.
 */
#pragma once
// A key store in memory for tests, with failures on demand.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "recorder_cloud/auth/key_store.hpp"

namespace recorder_cloud::testing {

class MemoryKeyStore final : public auth::KeyStore {
public:
    recorder_core::Result<std::optional<std::string>, std::string> read(std::string_view account) override {
        std::lock_guard lock(mutex_);
        if (read_error_) return recorder_core::Err(*read_error_);
        const auto it = entries_.find(std::string(account));
        // An unknown account is not an error: it reads as an empty optional.
        if (it == entries_.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }

    recorder_core::Result<void, std::string> write(std::string_view account, std::string_view password) override {
        std::lock_guard lock(mutex_);
        if (write_error_) return recorder_core::Err(*write_error_);
        entries_[std::string(account)] = std::string(password);
        return {};
    }

    recorder_core::Result<void, std::string> remove(std::string_view account) override {
        std::lock_guard lock(mutex_);
        if (remove_error_) return recorder_core::Err(*remove_error_);
        // Removing an account that is absent still succeeds, since erase on a missing key does
        // nothing.
        entries_.erase(std::string(account));
        return {};
    }

    // Every later read, write or removal fails with this text (none: works again).
    void fail_reads(std::optional<std::string> text) { std::lock_guard lock(mutex_); read_error_ = std::move(text); }
    void fail_writes(std::optional<std::string> text) { std::lock_guard lock(mutex_); write_error_ = std::move(text); }
    void fail_removals(std::optional<std::string> text) { std::lock_guard lock(mutex_); remove_error_ = std::move(text); }

    // Returns a copy taken under the lock, so later changes do not show in it.
    std::map<std::string, std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    void put(std::string account, std::string password) {
        std::lock_guard lock(mutex_);
        entries_[std::move(account)] = std::move(password);
    }

private:
    // Mutable so that the const entries() can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, std::string> entries_;
    std::optional<std::string> read_error_;
    std::optional<std::string> write_error_;
    std::optional<std::string> remove_error_;
};

}  // namespace recorder_cloud::testing
