#pragma once
// A growable ring of interleaved f32 samples: appended at the back, taken from the front.
//
// Thread-safety: none; owned by the audio capture thread.

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace recorder_capture::audio {

class SampleFifo {
public:
    explicit SampleFifo(std::size_t initial_capacity = 0) : ring_(std::max<std::size_t>(initial_capacity, 16)) {}

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return ring_.size(); }
    bool empty() const { return size_ == 0; }

    void push(std::span<const float> samples) {
        if (size_ + samples.size() > ring_.size()) grow(size_ + samples.size());
        std::size_t tail = (head_ + size_) % ring_.size();
        std::size_t first = std::min(samples.size(), ring_.size() - tail);
        std::copy_n(samples.data(), first, ring_.data() + tail);
        std::copy_n(samples.data() + first, samples.size() - first, ring_.data());
        size_ += samples.size();
    }

    // Hands the first `count` samples (at most size()) to `fn` as one or two contiguous spans,
    // each with its offset from the front, then removes them.
    template <class Fn>
    std::size_t take_front(std::size_t count, Fn&& fn) {
        count = std::min(count, size_);
        std::size_t first = std::min(count, ring_.size() - head_);
        fn(std::span<const float>(ring_.data() + head_, first), std::size_t{0});
        if (count > first) fn(std::span<const float>(ring_.data(), count - first), first);
        drop_front(count);
        return count;
    }

    void push_zeros(std::size_t count) {
        if (size_ + count > ring_.size()) grow(size_ + count);
        std::size_t tail = (head_ + size_) % ring_.size();
        std::size_t first = std::min(count, ring_.size() - tail);
        std::fill_n(ring_.data() + tail, first, 0.0f);
        std::fill_n(ring_.data(), count - first, 0.0f);
        size_ += count;
    }

    void drop_back(std::size_t count) {
        size_ -= std::min(count, size_);
        if (size_ == 0) head_ = 0;
    }

    void drop_front(std::size_t count) {
        count = std::min(count, size_);
        head_ = (head_ + count) % ring_.size();
        size_ -= count;
        if (size_ == 0) head_ = 0;
    }

    void clear() {
        head_ = 0;
        size_ = 0;
    }

private:
    void grow(std::size_t needed) {
        std::vector<float> bigger(std::max(needed, ring_.size() * 2));
        const std::size_t first = std::min(size_, ring_.size() - head_);
        std::copy_n(ring_.data() + head_, first, bigger.data());
        std::copy_n(ring_.data(), size_ - first, bigger.data() + first);
        ring_.swap(bigger);
        head_ = 0;
    }

    std::vector<float> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace recorder_capture::audio
