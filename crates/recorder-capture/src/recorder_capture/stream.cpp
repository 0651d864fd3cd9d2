/*
 * Implements the stream-to-capture hand-over. store_with takes a pooled buffer, fills it outside
 * every lock, swaps it in as the latest picture under latest_mutex_, and bumps sequence_. take
 * compares sequence_ with the reader's last value to decide whether anything is new. Pool buffers
 * return to the pool's shared State when their last shared_ptr drops, so the pool may be destroyed
 * before its buffers. Tick and take instants are kept as nanosecond counts, with 0 meaning unset.
 */
#include "recorder_capture/stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <sys/mman.h>

#include "recorder_capture/pacing.hpp"

namespace recorder_capture::stream {

namespace {

// 2 MiB, the usual x86-64 transparent huge page size.
constexpr std::uintptr_t HUGE_PAGE = 2u << 20;

// A picture buffer is faulted in 2 MB at a time where the kernel allows it: a 1080p buffer is
// otherwise two thousand faults, which cost more than the copies of a take's first second.
void reserve_in_huge_pages(std::vector<std::uint8_t>& storage, std::size_t length) {
    // A buffer that already has enough capacity was advised when it grew, so it is left alone.
    if (storage.capacity() >= length) return;
    storage.reserve(length);
    const auto begin = reinterpret_cast<std::uintptr_t>(storage.data());
    // The start is rounded up and the end rounded down, so only whole huge pages inside the
    // allocation are advised. For example, begin 0x1F0000 with 8 MiB capacity gives first
    // 0x200000, last 0x800000: 6 MiB advised.
    const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (begin + storage.capacity()) & ~(HUGE_PAGE - 1);
    // Advice only: where it is refused the buffer works the same, in small pages.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

PictureSize output_size(PictureSize source, std::uint32_t max_width, std::uint32_t max_height) {
    // A zero side is treated as 2 so the division below never divides by zero.
    const double w = std::max<std::uint32_t>(source.width, 2);
    const double h = std::max<std::uint32_t>(source.height, 2);
    const double s = std::min({static_cast<double>(max_width) / w, static_cast<double>(max_height) / h, 1.0});
    auto side = [s](double v) {
        const auto rounded = static_cast<std::uint32_t>(std::round(v * s));
        // Each side is rounded, then made even by clearing bit 0, then raised to at least 2. For
        // example, 1001 wide at scale 1 becomes 1000, and 1366×768 in a 1000×1000 box gives scale
        // 0.732 and 1000×562.
        return std::max<std::uint32_t>(rounded & ~1u, 2);
    };
    return PictureSize{side(w), side(h)};
}

BufferPool::Acquired BufferPool::acquire(std::size_t length) {
    Storage storage;
    std::uint64_t holds = 0;
    {
        std::lock_guard lock(state_->mutex);
        // The most recently returned buffer is reused first.
        if (!state_->free.empty()) {
            storage = std::move(state_->free.back().storage);
            holds = state_->free.back().holds;
            state_->free.pop_back();
        } else if (state_->made < CAPACITY) {
            ++state_->made;
        } else {
            return {};
        }
    }
    // Sized outside the lock: nobody else can hold this buffer now. A reused buffer of the same
    // size is not touched (no fill), so only a new or larger one costs a pass.
    if (!storage) storage = std::make_unique<std::vector<std::uint8_t>>();
    // A buffer whose size changes may hold a different picture layout, so the filler is told
    // nothing is known.
    if (storage->size() != length) holds = 0;
    reserve_in_huge_pages(*storage, length);
    storage->resize(length);
    // Numbers start at 1, so a holds value of 0 always means unknown.
    const std::uint64_t number = numbers_.fetch_add(1, std::memory_order_relaxed) + 1;
    // The last holder gives it back under the pool's mutex.
    Buffer buffer(storage.release(), [state = state_, number](std::vector<std::uint8_t>* returned) {
        Storage back(returned);
        std::lock_guard lock(state->mutex);
        state->free.push_back(Free{std::move(back), number});
    });
    return Acquired{std::move(buffer), holds, number};
}

// The answer can be stale by the time acquire runs, since the lock is released in between.
bool BufferPool::has_free() const {
    std::lock_guard lock(state_->mutex);
    return !state_->free.empty() || state_->made < CAPACITY;
}

std::size_t BufferPool::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->made;
}

bool FrameSlot::store(std::uint32_t width, std::uint32_t height, std::uint64_t bytes_per_row,
                      const std::uint8_t* pixels, std::size_t length, RowSpan changed) {
    return store_with(
        width, height, bytes_per_row, length,
        [&](std::uint8_t* out, std::uint64_t) {
            // memcpy with a null pointer is undefined even for zero bytes, so an empty picture
            // skips it.
            if (length != 0) std::memcpy(out, pixels, length);
        },
        changed);
}

bool FrameSlot::can_store() const {
    if (!accepting()) return false;
    return pool_->has_free();
}

bool FrameSlot::store_with(std::uint32_t width, std::uint32_t height, std::uint64_t bytes_per_row, std::size_t length,
                           const Fill& fill, RowSpan changed, std::uint64_t* number,
                           std::optional<std::chrono::steady_clock::time_point> grabbed,
                           recorder_core::PixelFormat format) {
    if (!accepting()) return false;
    BufferPool::Acquired acquired = pool_->acquire(length);
    if (!acquired.buffer) return false;
    // The fill runs without any slot lock held; no other holder of this buffer exists yet.
    fill(acquired.buffer->data(), acquired.holds);
    if (number) *number = acquired.number;

    // The replaced picture is declared outside the locked block, so it is destroyed after
    // latest_mutex_ unlocks. Its buffer's return takes the pool's mutex, and this keeps the two
    // mutexes from being held together.
    Latest replaced;
    {
        std::lock_guard lock(latest_mutex_);
        replaced = std::move(latest_);
        latest_ = Latest{std::move(acquired.buffer), bytes_per_row, width, height, changed, acquired.number, grabbed,
                         format};
        // The sequence is bumped inside the lock with release ordering, so a take that sees the
        // new value then finds this picture under the lock.
        sequence_.fetch_add(1, std::memory_order_release);
    }
    return true;
}

recorder_core::PixelBuffer FrameSlot::latest_pixels() const {
    std::lock_guard lock(latest_mutex_);
    return latest_.data;
}

// For example, with a 16 ms tick interval this gives 6 + 8 = 14 ms.
std::chrono::nanoseconds picture_delay(std::uint32_t fps) { return GRAB_LEAD + pacing::tick_interval(fps) / 2; }

bool reader_resting(std::optional<std::chrono::steady_clock::time_point> last_take,
                    std::chrono::steady_clock::time_point now, std::chrono::nanoseconds interval) {
    // With no take yet, the reader never counts as resting. At a 1 s interval it rests after 2.5
    // s.
    return last_take && now - *last_take > READER_REST_AFTER + 2 * interval;
}

void FrameSlot::set_next_tick(std::chrono::steady_clock::time_point tick) {
    next_tick_ns_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(tick.time_since_epoch()).count(),
        std::memory_order_relaxed);
}

std::optional<std::chrono::steady_clock::time_point> FrameSlot::next_tick() const {
    const std::int64_t ns = next_tick_ns_.load(std::memory_order_relaxed);
    // A stored 0 reads as unset, so an instant exactly at the clock's epoch would be lost.
    if (ns == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

std::optional<std::chrono::steady_clock::time_point> FrameSlot::last_take() const {
    const std::int64_t ns = last_take_ns_.load(std::memory_order_relaxed);
    if (ns == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

recorder_core::Result<std::optional<Picture>, CaptureError> FrameSlot::take(FrameSlotReader& reader) {
    // The take instant is recorded before the error check, so a reader that keeps getting errors
    // still counts as active.
    last_take_ns_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(),
        std::memory_order_relaxed);
    // The atomic flag lets the usual no-error path skip error_mutex_.
    if (has_error_.load(std::memory_order_acquire)) {
        std::lock_guard lock(error_mutex_);
        if (error_) return recorder_core::Err(CaptureError::stream(*error_));
    }
    const std::uint64_t seen = sequence_.load(std::memory_order_acquire);
    // An equal sequence means nothing was stored since this reader's last picture, including
    // before the first store.
    if (seen == reader.last_sequence) return std::optional<Picture>{};
    reader.last_sequence = seen;
    std::lock_guard lock(latest_mutex_);
    if (!latest_.data) return std::optional<Picture>{};
    const std::uint64_t number = latest_.number;
    return std::optional<Picture>{Picture{latest_.data, latest_.bytes_per_row, latest_.width, latest_.height,
                                          latest_.format, number, latest_.changed.top,
                                          latest_.changed.bottom, latest_.grabbed}};
}

void FrameSlot::set_error(std::string text) {
    std::lock_guard lock(error_mutex_);
    error_ = std::move(text);
    // The flag is raised only after error_ is written, under the same lock.
    has_error_.store(true, std::memory_order_release);
}

// This counts every buffer the shared pool made, including those made for other slots that share
// it.
std::size_t FrameSlot::pooled() const { return pool_->size(); }

}  // namespace recorder_capture::stream
