#pragma once
// A flag shared between the owner of a blocking client and the thread that runs it: once set,
// the request in progress ends within a moment and every later one fails at once. Any HTTP
// client of ours may watch one.
//
// Thread-safety: `cancel` from any thread; copies share the flag.

#include <atomic>
#include <memory>

namespace recorder_cloud::http {

class CancelFlag {
public:
    CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    // A moved-from flag is never set.
    void cancel() const {
        if (flag_) flag_->store(true, std::memory_order_relaxed);
    }
    bool cancelled() const { return flag_ && flag_->load(std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// The transport's text of a request cut short by its owner.
inline constexpr const char* CANCELLED_TEXT = "requête annulée";

}  // namespace recorder_cloud::http
