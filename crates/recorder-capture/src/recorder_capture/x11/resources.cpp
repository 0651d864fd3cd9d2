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
#include <sys/mman.h>
#endif

namespace recorder_capture::x11 {

recorder_core::Result<ShmSegment, std::string> ShmSegment::create(xcb_connection_t* c, std::size_t bytes) {
    const int shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shmid < 0) return recorder_core::Err(fmt::format("mémoire partagée : {}", std::strerror(errno)));
#ifdef LUMENTA_THREAD_SANITIZER
    // The sanitizer does not see shmat, and the pages may land where a finished thread's stack
    // was: it would pair that stack's old writes with our reads of the server's pictures. It does
    // see mmap, which clears the range's history; the segment then takes the reserved place.
    void* place = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* address = place == MAP_FAILED ? shmat(shmid, nullptr, 0) : shmat(shmid, place, SHM_REMAP);
    if (address == reinterpret_cast<void*>(-1) && place != MAP_FAILED) munmap(place, bytes);
#else
    void* address = shmat(shmid, nullptr, 0);
#endif
    if (address == reinterpret_cast<void*>(-1)) {
        const int saved = errno;
        shmctl(shmid, IPC_RMID, nullptr);
        return recorder_core::Err(fmt::format("mémoire partagée : {}", std::strerror(saved)));
    }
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
