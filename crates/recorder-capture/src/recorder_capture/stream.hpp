#pragma once
// The hand-over between a change-driven stream and the video capture thread: the latest picture
// with a sequence number, the stream's fatal error, and a small pool of reusable pixel buffers.
//
// Thread-safety: a FrameSlot is shared. The stream's thread stores (and sets the error), the
// capture thread takes with its own FrameSlotReader. The two mutexes are never held together.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recorder_capture/error.hpp"
#include "recorder_core/frame.hpp"
#include "recorder_core/result.hpp"

namespace recorder_capture::stream {

// One captured picture: shared immutable pixels, 4 bytes per pixel or 4:2:0 planes.
struct Picture {
    recorder_core::PixelBuffer data;
    std::uint64_t bytes_per_row = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    recorder_core::PixelFormat format = recorder_core::PixelFormat::Bgra;
    std::uint64_t number = 0;  // from the slot's pool when it was stored; 0 for a grabber's picture
    std::uint32_t changed_top = 0;  // rows that differ from the picture stored just before
    std::uint32_t changed_bottom = UINT32_MAX;
    // When the screen was read: the picture shows that instant, however late it was stored or
    // taken. None when unknown (the grabber's pictures are read at their tick).
    std::optional<std::chrono::steady_clock::time_point> grabbed = std::nullopt;
};

// Rows [top, bottom) of a picture.
struct RowSpan {
    std::uint32_t top = 0;
    std::uint32_t bottom = UINT32_MAX;
    friend bool operator==(const RowSpan&, const RowSpan&) = default;
};

// Pixel buffers kept for reuse, shared by the slots of successive captures so that a new
// capture does not allocate (and fault in) its buffers again. Eight cover what a take holds at
// once (the latest picture, the preview's, the converter's, the one being stored and a few
// queued for the encoder); each more is 8 MB of a 1080p picture kept for good.
//
// Thread-safety: shared; one mutex. A buffer comes back to the pool, under that mutex, when its
// last holder drops it, whichever thread that is: the next writer reuses it only after the last
// reader is done with it.
class BufferPool {
public:
    static constexpr std::size_t CAPACITY = 8;
    using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;

    BufferPool() : state_(std::make_shared<State>()) {}

    // A buffer to fill, with the number of the picture it still holds from its last use (0 for
    // a new or resized buffer), so that a filler can rewrite only what changed since, and the
    // number of the picture that goes into it now. Numbers count up across the slots that
    // share the pool: a picture numbered one more than another is the one stored right after it.
    struct Acquired {
        Buffer buffer;
        std::uint64_t holds = 0;
        std::uint64_t number = 0;
    };

    // A buffer nobody holds any more (no frame, sink or encoder reads it), sized to `length`;
    // a new one while the pool has made fewer than CAPACITY; none when all are in use, so that
    // the caller waits for one instead of allocating.
    Acquired acquire(std::size_t length);
    // Whether `acquire` would give a buffer now.
    bool has_free() const;
    // Buffers made so far, in use or free.
    std::size_t size() const;

private:
    using Storage = std::unique_ptr<std::vector<std::uint8_t>>;
    struct Free {
        Storage storage;
        std::uint64_t holds = 0;  // the number of the picture last stored into it
    };
    // Outlives the pool while a buffer is still held: the buffer's return needs it.
    struct State {
        State() { free.reserve(CAPACITY); }  // a return never allocates
        std::mutex mutex;
        std::vector<Free> free;
        std::size_t made = 0;
    };

    std::atomic<std::uint64_t> numbers_{0};
    std::shared_ptr<State> state_;
};

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The stream's picture size for a source of `source` pixels: scaled down to fit the bounding
// box keeping its shape, never up, each side even and at least 2.
PictureSize output_size(PictureSize source, std::uint32_t max_width, std::uint32_t max_height);

// A stream grabs this long before the reader's next take, plus the time its latest stores took
// (a big screen's grab and scale), so that a picture waits as little as possible between the
// screen and its tick and is stored by then.
inline constexpr std::chrono::milliseconds GRAB_LEAD{6};
// How late a tick's picture is, on average, against the instant its tick stands for: grabbed
// GRAB_LEAD before the tick, it shows what happened during the interval before the grab. Audio
// is placed this much later so that sound and picture of one instant meet.
std::chrono::nanoseconds picture_delay(std::uint32_t fps);

// A reader that has not taken a picture for READER_REST_AFTER (plus two of its intervals, for
// slow rates) rests: nobody wants frames, so its stream rests too (no event read, pointer query
// or grab; changes wait in the damage) and looks again every STREAM_REST_CHECK. The bound is far
// above a loaded machine's lateness, so that a late reader is not mistaken for a resting one.
inline constexpr std::chrono::milliseconds READER_REST_AFTER{500};
inline constexpr std::chrono::milliseconds STREAM_REST_CHECK{100};
bool reader_resting(std::optional<std::chrono::steady_clock::time_point> last_take,
                    std::chrono::steady_clock::time_point now, std::chrono::nanoseconds interval);

// What one reader has already seen.
struct FrameSlotReader {
    std::uint64_t last_sequence = 0;
};

class FrameSlot {
public:
    static constexpr std::size_t POOL_CAPACITY = BufferPool::CAPACITY;

    explicit FrameSlot(std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>()) : pool_(std::move(pool)) {}

    // Copies the picture into a pooled buffer nobody holds any more and makes it the latest.
    // False when nothing was stored: the slot stopped accepting, or every pooled buffer is
    // still in use (the caller keeps its change for a later try).
    bool store(std::uint32_t width, std::uint32_t height, std::uint64_t bytes_per_row, const std::uint8_t* pixels,
               std::size_t length, RowSpan changed = {});
    // The same, with `fill` writing the `length` bytes of the picture straight into the buffer
    // (so that a conversion and the copy are one pass). `fill` is also told the number of the
    // picture the buffer still holds (0: nothing known), and `number`, when given, receives the
    // stored picture's. `changed`: the rows that differ from the picture stored before.
    using Fill = std::function<void(std::uint8_t* out, std::uint64_t holds)>;
    // `grabbed`: when the screen was read.
    // `format`: what `fill` writes (`bytes_per_row` is then the Y plane's for I420).
    bool store_with(std::uint32_t width, std::uint32_t height, std::uint64_t bytes_per_row, std::size_t length,
                    const Fill& fill, RowSpan changed = {}, std::uint64_t* number = nullptr,
                    std::optional<std::chrono::steady_clock::time_point> grabbed = std::nullopt,
                    recorder_core::PixelFormat format = recorder_core::PixelFormat::Bgra);
    // Whether a store now would find a buffer.
    bool can_store() const;

    // The stream's error if it stopped with one (every time), else the latest picture when it
    // is newer than what this reader saw, else nothing.
    recorder_core::Result<std::optional<Picture>, CaptureError> take(FrameSlotReader& reader);

    // Makes every later take fail with `text`; replaces an earlier error.
    void set_error(std::string text);

    void set_accepting(bool accepting) { accepting_.store(accepting, std::memory_order_seq_cst); }
    bool accepting() const { return accepting_.load(std::memory_order_seq_cst); }

    std::uint64_t sequence() const { return sequence_.load(std::memory_order_acquire); }
    // Set by the stream while it holds a change of the screen that it has not stored yet: a
    // reader that finds no new picture then is late, not looking at a still screen. Read it
    // before `take`: a picture stored in between is then still taken.
    void set_behind(bool behind) { behind_.store(behind, std::memory_order_release); }
    bool behind() const { return behind_.load(std::memory_order_acquire); }
    // When a reader last asked for a picture; none before the first take.
    std::optional<std::chrono::steady_clock::time_point> last_take() const;
    // The instant of the reader's next tick, which the stream grabs just before. The reader's
    // tick grid, not the instants it woke at: a reader woken late would otherwise move the
    // grabs after its next tick, and every picture would wait one tick more.
    void set_next_tick(std::chrono::steady_clock::time_point tick);
    // Set by the reader: whether everything that takes its pictures now takes them in 4:2:0, so
    // that the stream may store them so (it need not).
    void set_i420_taken(bool taken) { i420_taken_.store(taken, std::memory_order_relaxed); }
    bool i420_taken() const { return i420_taken_.load(std::memory_order_relaxed); }
    std::optional<std::chrono::steady_clock::time_point> next_tick() const;
    std::size_t pooled() const;
    // The latest picture's pixels (none before the first store), for its writer to compare with.
    recorder_core::PixelBuffer latest_pixels() const;

private:
    struct Latest {
        recorder_core::PixelBuffer data;
        std::uint64_t bytes_per_row = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        RowSpan changed;
        std::uint64_t number = 0;
        std::optional<std::chrono::steady_clock::time_point> grabbed;
        recorder_core::PixelFormat format = recorder_core::PixelFormat::Bgra;
    };

    mutable std::mutex latest_mutex_;
    Latest latest_;
    std::atomic<std::uint64_t> sequence_{0};

    std::mutex error_mutex_;
    std::optional<std::string> error_;
    std::atomic<bool> has_error_{false};

    std::shared_ptr<BufferPool> pool_;

    std::atomic<bool> accepting_{true};
    std::atomic<bool> behind_{false};
    std::atomic<bool> i420_taken_{false};
    std::atomic<std::int64_t> last_take_ns_{0};  // steady clock, 0 before the first take
    std::atomic<std::int64_t> next_tick_ns_{0};  // steady clock, 0 until the reader tells it
};

// A running change-driven stream that feeds a FrameSlot. Destroying it stops the stream: the
// slot stops accepting first, so no picture lands during tear-down.
class ScreenStream {
public:
    virtual ~ScreenStream() = default;
    virtual std::shared_ptr<FrameSlot> slot() const = 0;
};

}  // namespace recorder_capture::stream
