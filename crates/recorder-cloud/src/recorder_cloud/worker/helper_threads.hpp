#pragma once
// The cloud worker's helper threads; part of the worker, not of its interface.

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recorder_cloud/error.hpp"
#include "recorder_cloud/http/cancel.hpp"
#include "recorder_core/owned_thread.hpp"
#include "recorder_core/result.hpp"
#include "recorder_core/thread_name.hpp"

namespace recorder_cloud::worker {

// The worker's short-lived helper threads ("cloud-login", "cloud-upload", "cloud-bug-report"),
// owned by the worker: each body watches the set's cancel flag, and the set's end sets it and
// joins them all, so none outlives the worker. Threads that have ended are joined at each start.
//
// Thread-safety: used by the "cloud" thread alone.
class HelperThreads {
public:
    HelperThreads() = default;
    ~HelperThreads() {
        cancel_.cancel();
        for (Helper& helper : helpers_) helper.thread.join();
    }
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;

    // Starts `body(cancel)` on a named thread; `refuse` (tests) makes the start fail as a system
    // out of threads would. Failure: Io with the system's text.
    template <class F>
    recorder_core::Result<void, CloudError> start(const std::function<bool(std::string_view)>& refuse, std::string name,
                                                  F&& body) {
        join_ended();
        if (refuse && refuse(name)) return recorder_core::Err(CloudError::io_errno(EAGAIN));
        auto ended = std::make_shared<std::atomic<bool>>(false);
        helpers_.reserve(helpers_.size() + 1);
        auto started = recorder_core::OwnedThread::start(
            name, [name, ended, cancel = cancel_, body = std::forward<F>(body)]() mutable {
                recorder_core::set_current_thread_name(name);
                body(cancel);
                ended->store(true, std::memory_order_release);
            });
        if (!started.ok()) return recorder_core::Err(CloudError::io(started.error().code));
        helpers_.push_back(Helper{std::move(started).value(), ended});
        return {};
    }

private:
    struct Helper {
        recorder_core::OwnedThread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    void join_ended() {
        std::erase_if(helpers_, [](Helper& helper) {
            if (!helper.ended->load(std::memory_order_acquire)) return false;
            helper.thread.join();
            return true;
        });
    }

    std::vector<Helper> helpers_;
    http::CancelFlag cancel_;
};

}  // namespace recorder_cloud::worker
