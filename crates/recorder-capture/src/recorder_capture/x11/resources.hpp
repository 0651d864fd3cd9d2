#pragma once
// RAII handles for the server-side objects capture creates: ids freed with their request, and
// MIT-SHM segments shared with the server.

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "recorder_core/result.hpp"

namespace recorder_capture::x11 {

// A server resource id (pixmap, damage, region, redirect) released when the handle goes.
class ServerId {
public:
    using Release = void (*)(xcb_connection_t*, std::uint32_t);

    ServerId() = default;
    ServerId(xcb_connection_t* c, std::uint32_t id, Release release) : c_(c), id_(id), release_(release) {}
    ServerId(ServerId&& o) noexcept
        : c_(std::exchange(o.c_, nullptr)), id_(std::exchange(o.id_, 0)), release_(std::exchange(o.release_, nullptr)) {}
    ServerId& operator=(ServerId&& o) noexcept {
        if (this != &o) {
            reset();
            c_ = std::exchange(o.c_, nullptr);
            id_ = std::exchange(o.id_, 0);
            release_ = std::exchange(o.release_, nullptr);
        }
        return *this;
    }
    ServerId(const ServerId&) = delete;
    ServerId& operator=(const ServerId&) = delete;
    ~ServerId() { reset(); }

    std::uint32_t get() const { return id_; }
    explicit operator bool() const { return id_ != 0; }
    void reset() {
        if (c_ != nullptr && id_ != 0 && release_ != nullptr && !xcb_connection_has_error(c_)) release_(c_, id_);
        c_ = nullptr;
        id_ = 0;
        release_ = nullptr;
    }

private:
    xcb_connection_t* c_ = nullptr;
    std::uint32_t id_ = 0;
    Release release_ = nullptr;
};

// A System V shared memory segment attached to both this process and the server.
class ShmSegment {
public:
    static recorder_core::Result<ShmSegment, std::string> create(xcb_connection_t* c, std::size_t bytes);

    ShmSegment() = default;
    ShmSegment(ShmSegment&& o) noexcept { *this = std::move(o); }
    ShmSegment& operator=(ShmSegment&& o) noexcept;
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;
    ~ShmSegment() { reset(); }

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    xcb_shm_seg_t id() const { return id_; }
    void reset();

private:
    xcb_connection_t* c_ = nullptr;
    xcb_shm_seg_t id_ = 0;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace recorder_capture::x11
