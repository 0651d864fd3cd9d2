#include "recorder_encoder/fragment_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace recorder_encoder::fragment_file {

namespace {

constexpr int BUFFER_SIZE = 32768;

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads exactly `size` bytes at `offset`; false at the end of the file or on an error.
bool read_at(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t got = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

std::uint64_t whole_length(int fd, std::uint64_t size) {
    std::uint64_t whole = 0;
    std::uint64_t offset = 0;
    std::array<std::uint8_t, 16> header{};
    while (size - offset >= 8) {
        if (!read_at(fd, header.data(), 8, offset)) break;
        std::uint64_t box_size = be32(header.data());
        std::uint64_t header_size = 8;
        if (box_size == 1) {
            if (size - offset < 16 || !read_at(fd, header.data() + 8, 8, offset + 8)) break;
            box_size = (std::uint64_t{be32(header.data() + 8)} << 32) | be32(header.data() + 12);
            header_size = 16;
        }
        // A size of 0 (up to the end of the file) is never written while fragmented: it cannot
        // be told from a cut box.
        if (box_size < header_size || box_size > size - offset) break;
        offset += box_size;
        if (std::memcmp(header.data() + 4, "moof", 4) != 0) whole = offset;
    }
    return whole;
}

recorder_core::Result<std::unique_ptr<FragmentFile>, EncoderError> FragmentFile::create(
    const std::filesystem::path& path) {
    // Read as well as written: a failure reads the boxes back to find where to cut.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return recorder_core::Err(ffmpeg::failure("open", AVERROR(errno)));
    auto* buffer = static_cast<unsigned char*>(av_malloc(BUFFER_SIZE));
    AVIOContext* context =
        buffer ? avio_alloc_context(buffer, BUFFER_SIZE, 1, nullptr, nullptr, &FragmentFile::write, &FragmentFile::seek)
               : nullptr;
    if (!context) {
        av_free(buffer);
        ::close(fd);
        return recorder_core::Err(ffmpeg::failure("avio_alloc_context", AVERROR(ENOMEM)));
    }
    std::unique_ptr<FragmentFile> file(new FragmentFile(fd, context));
    context->opaque = file.get();
    // As seekable as the plain file output, so that the muxer writes the same file.
    context->seekable = AVIO_SEEKABLE_NORMAL;
    return file;
}

FragmentFile::FragmentFile(int fd, AVIOContext* context) : fd_(fd), context_(context) {}

FragmentFile::~FragmentFile() {
    if (fd_ >= 0) {
        avio_flush(context_);
        ::close(fd_);
    }
    // avio may have replaced the buffer it was given.
    av_freep(&context_->buffer);
    avio_context_free(&context_);
}

recorder_core::Result<void, EncoderError> FragmentFile::close() {
    if (fd_ < 0) return {};
    avio_flush(context_);
    const int closed = ::close(fd_);
    fd_ = -1;
    if (error_ < 0) return recorder_core::Err(ffmpeg::failure("write", error_));
    if (closed != 0) return recorder_core::Err(ffmpeg::failure("close", AVERROR(errno)));
    return {};
}

int FragmentFile::fail(int error) {
    error_ = error;
    struct stat status {};
    if (::fstat(fd_, &status) == 0) {
        // Nothing better can be done when this fails too: the write's failure is the one reported.
        [[maybe_unused]] const int cut =
            ::ftruncate(fd_, static_cast<off_t>(whole_length(fd_, static_cast<std::uint64_t>(status.st_size))));
    }
    return error_;
}

int FragmentFile::write(void* opaque, std::uint8_t* data, int size) {
    auto* file = static_cast<FragmentFile*>(opaque);
    if (file->error_ < 0) return file->error_;
    int left = size;
    while (left > 0) {
        const ssize_t written = ::write(file->fd_, data, static_cast<std::size_t>(left));
        if (written < 0 && errno == EINTR) continue;
        // A short write is followed by another, which tells why the disk took no more.
        if (written < 0) return file->fail(AVERROR(errno));
        if (written == 0) return file->fail(AVERROR(EIO));
        data += written;
        left -= static_cast<int>(written);
    }
    return size;
}

std::int64_t FragmentFile::seek(void* opaque, std::int64_t offset, int whence) {
    auto* file = static_cast<FragmentFile*>(opaque);
    if (file->error_ < 0) return file->error_;
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
        struct stat status {};
        if (::fstat(file->fd_, &status) != 0) return AVERROR(errno);
        return status.st_size;
    }
    const off_t moved = ::lseek(file->fd_, static_cast<off_t>(offset), whence);
    return moved < 0 ? AVERROR(errno) : moved;
}

}  // namespace recorder_encoder::fragment_file
