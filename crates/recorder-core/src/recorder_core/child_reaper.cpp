#include "recorder_core/child_reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "recorder_core/thread_name.hpp"

namespace recorder_core {

namespace {

// Without a pidfd (an old kernel) such children are looked at this often.
constexpr int FALLBACK_POLL_MS = 1000;

struct Child {
    pid_t pid;
    int pidfd;  // -1: looked at on the fallback's timer
};

// True once the child has been collected (or is not ours to collect).
bool collected(pid_t pid) {
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    return got != 0;
}

void signal(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

}  // namespace

ChildReaper::~ChildReaper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    thread_.stop_and_join();
    if (wake_ >= 0) ::close(wake_);
}

bool ChildReaper::adopt(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (!thread_.running()) {
        if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) return false;
        auto started = OwnedThread::start("reaper", [this] { run(); }, [this] { signal(wake_); });
        if (!started.ok()) return false;
        thread_ = std::move(started).value();
    }
    adopted_.push_back(pid);
    signal(wake_);
    return true;
}

void ChildReaper::run() {
    set_current_thread_name("reaper");
    std::vector<Child> children;
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            for (pid_t pid : adopted_) {
                children.push_back({pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))});
            }
            adopted_.clear();
        }
        // A child that ended before its pidfd was opened, or one without a pidfd, is looked at now.
        bool fallback = false;
        for (auto it = children.begin(); it != children.end();) {
            if (collected(it->pid)) {
                if (it->pidfd >= 0) ::close(it->pidfd);
                it = children.erase(it);
                continue;
            }
            fallback = fallback || it->pidfd < 0;
            ++it;
        }
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        for (const Child& child : children) {
            if (child.pidfd >= 0) fds.push_back(pollfd{child.pidfd, POLLIN, 0});
        }
        int ready;
        do {
            ready = ::poll(fds.data(), fds.size(), fallback ? FALLBACK_POLL_MS : -1);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            // The system refuses the wait (out of memory): look again a little later.
            std::this_thread::sleep_for(std::chrono::milliseconds(FALLBACK_POLL_MS));
            continue;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(wake_, &count, sizeof count);
        }
    }
    // Children still running are not waited for.
    for (const Child& child : children) {
        if (child.pidfd >= 0) ::close(child.pidfd);
    }
}

}  // namespace recorder_core
