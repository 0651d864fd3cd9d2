#pragma once
// The file a take is written to while it is fragmented. FFmpeg's own file output ignores a short
// write and goes on after a failed one, so a disk that fills up in the middle of a fragment leaves
// a cut box at the end of the file, and a cut fragment header makes the demuxer refuse the whole
// file. This output writes every byte or fails; at its first failure it cuts the file back to the
// end of the last whole fragment and writes nothing more, so what fitted stays playable.
//
// Thread-safety: owned by the encoder thread, like the output context it is given to.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "recorder_core/result.hpp"
#include "recorder_encoder/error.hpp"
#include "recorder_encoder/ffmpeg.hpp"

namespace recorder_encoder::fragment_file {

class FragmentFile {
public:
    // Creates or truncates the file at `path`.
    static recorder_core::Result<std::unique_ptr<FragmentFile>, EncoderError> create(const std::filesystem::path& path);

    FragmentFile(const FragmentFile&) = delete;
    FragmentFile& operator=(const FragmentFile&) = delete;
    // Writes what is still buffered and closes the file, if `close` did not.
    ~FragmentFile();

    // The output for the muxer; it stays owned by this file (the output context is to be marked
    // as using custom I/O, so that freeing it leaves the file alone).
    AVIOContext* context() const { return context_; }

    // Writes what is still buffered and closes the file; the first failure of any write or of the
    // closing itself.
    recorder_core::Result<void, EncoderError> close();

private:
    FragmentFile(int fd, AVIOContext* context);
    static int write(void* opaque, std::uint8_t* data, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
    int fail(int error);

    int fd_;
    AVIOContext* context_ = nullptr;
    int error_ = 0;  // the first failure, as an FFmpeg code; nothing is written after it
};

// The length of the longest start of a file of `size` bytes that ends with a whole top-level box
// other than a fragment header ("moof", useless without the data that follows it).
std::uint64_t whole_length(int fd, std::uint64_t size);

}  // namespace recorder_encoder::fragment_file
