#include "recorder_capture/x11/resources.hpp"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "recorder_capture/x11/connection.hpp"

#if defined(__SANITIZE_THREAD__)
#define LUMENTA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMENTA_THREAD_SANITIZER 1
#endif
#endif

#ifdef LUMENTA_THREAD_SANITIZER
// The thread sanitizer's own annotation: the range is fresh memory, with no history.
extern "C" void AnnotateNewMemory(const char* file, int line, const volatile void* mem, unsigned long size);
#endif

namespace recorder_capture::x11 {

recorder_core::Result<ShmSegment, std::string> ShmSegment::create(xcb_connection_t* c, std::size_t bytes) {
    const int shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shmid < 0) return recorder_core::Err(fmt::format("mémoire partagée : {}", std::strerror(errno)));
    void* address = shmat(shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        const int saved = errno;
        shmctl(shmid, IPC_RMID, nullptr);
        return recorder_core::Err(fmt::format("mémoire partagée : {}", std::strerror(saved)));
    }
#ifdef LUMENTA_THREAD_SANITIZER
    // The sanitizer does not see shmat: the pages may sit where a finished thread's stack was,
    // whose accesses it would otherwise pair with our reads of the server's pictures.
    AnnotateNewMemory(__FILE__, __LINE__, address, bytes);
#endif
    const xcb_shm_seg_t id = xcb_generate_id(c);
    auto failed = check(c, xcb_shm_attach_checked(c, id, static_cast<std::uint32_t>(shmid), 0));
    // Marked for removal now: it goes once both sides have detached, even if we crash.
    shmctl(shmid, IPC_RMID, nullptr);
    if (failed) {
        shmdt(address);
        return recorder_core::Err(fmt::format("MIT-SHM : {}", *failed));
    }
    ShmSegment segment;
    segment.c_ = c;
    segment.id_ = id;
    segment.data_ = static_cast<std::uint8_t*>(address);
    segment.size_ = bytes;
    return segment;
}

ShmSegment& ShmSegment::operator=(ShmSegment&& o) noexcept {
    if (this != &o) {
        reset();
        c_ = std::exchange(o.c_, nullptr);
        id_ = std::exchange(o.id_, 0);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

void ShmSegment::reset() {
    if (c_ != nullptr && id_ != 0 && !xcb_connection_has_error(c_)) xcb_shm_detach(c_, id_);
    if (data_ != nullptr) shmdt(data_);
    c_ = nullptr;
    id_ = 0;
    data_ = nullptr;
    size_ = 0;
}

}  // namespace recorder_capture::x11
