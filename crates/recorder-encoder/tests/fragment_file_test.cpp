// A disk that fills up at any byte of a fragmented take: the file keeps every fragment that was
// whole and nothing after it, so it opens and plays up to there.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "recorder_encoder/faststart.hpp"
#include "recorder_encoder/fragment_file.hpp"
#include "support/media_probe.hpp"
#include "support/synthetic.hpp"

namespace {

namespace fs = std::filesystem;
using encoder_test::Input;
using encoder_test::TempDir;
using recorder_core::PixelFormat;

// One top-level MP4 box: its four-character type, where it starts and its full length including
// the header, so end() is where the next box begins.
struct Box {
    std::string type;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t end() const { return offset + size; }
};

// The top-level boxes of a file, up to the first that does not fit in it.
std::vector<Box> boxes_of(const fs::path& path, bool* whole = nullptr) {
    std::ifstream in(path, std::ios::binary);
    const std::uint64_t size = fs::file_size(path);
    std::vector<Box> boxes;
    std::uint64_t offset = 0;
    if (whole) *whole = true;
    while (offset < size) {
        unsigned char header[16] = {};
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(header), 8);
        // The size is the big-endian first word, e.g. bytes 00 00 00 18 give 24; a value of 1
        // means the real size is the 64-bit word after the type, read next.
        std::uint64_t box_size = (std::uint64_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        if (box_size == 1) {
            in.read(reinterpret_cast<char*>(header + 8), 8);
            box_size = 0;
            for (int i = 8; i < 16; ++i) box_size = (box_size << 8) | header[i];
        }
        // A failed read, a size below the 8-byte header (zero included) or a box running past the
        // file's end stops the walk; the boxes before it are still returned, with whole cleared.
        if (!in || box_size < 8 || box_size > size - offset) {
            if (whole) *whole = false;
            break;
        }
        boxes.push_back({std::string(reinterpret_cast<char*>(header + 4), 4), offset, box_size});
        offset += box_size;
    }
    return boxes;
}

// Files of this process grow to `bytes` at most, as on a disk with that much room: the write that
// crosses the limit is cut short and the next one fails.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored so a write past the limit fails with EFBIG instead of ending the process;
    // only the soft limit changes, and set_ records whether setrlimit succeeded. The destructor
    // restores both the limit and the handler.
    explicit FileSizeLimit(std::uint64_t bytes) {
        getrlimit(RLIMIT_FSIZE, &previous_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    bool set() const { return set_; }

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
    bool set_ = false;
};

// 150 pairs of inputs, each a 64x64 RGBA frame and an audio block of 1600 samples, block i
// starting at sample i*1600.
std::vector<Input> five_seconds() {
    std::vector<Input> inputs;
    for (std::uint64_t i = 0; i < 150; ++i) {
        inputs.push_back(Input::video(encoder_test::make_frame(64, 64, PixelFormat::Rgba, i)));
        inputs.push_back(Input::audio(encoder_test::make_block(i * 1600, 1600)));
    }
    return inputs;
}

TEST(FragmentFile, ADiskFullAtAnyByteKeepsEveryWholeFragmentAndNothingAfter) {
    TempDir dir;
    // The take as a whole disk receives it, kept fragmented (its rewrite cannot make its file).
    const auto reference_config = encoder_test::small_config(dir.file("reference.mp4"), true);
    // A directory at that path keeps the rewrite from creating its file there.
    fs::create_directory(recorder_encoder::faststart::temporary_path(reference_config.output_path));
    const auto reference_run = encoder_test::record(reference_config, five_seconds());
    ASSERT_TRUE(reference_run.result().ok()) << reference_run.result().error().display();
    const auto reference = boxes_of(reference_config.output_path);
    std::vector<std::size_t> moofs;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        if (reference[i].type == "moof") moofs.push_back(i);
    }
    // The reference layout is taken to be ftyp, moov at index 1, moof/mdat pairs and a final mfra;
    // four fragments at least let the cases name the first, second, third and last apart.
    ASSERT_GE(moofs.size(), 4u);
    ASSERT_EQ(reference.back().type, "mfra");
    const Box& moov = reference[1];
    ASSERT_EQ(moov.type, "moov");
    const Box& first_moof = reference[moofs[0]];
    const Box& first_mdat = reference[moofs[0] + 1];
    const Box& third_moof = reference[moofs[2]];
    const Box& third_mdat = reference[moofs[2] + 1];

    const struct {
        const char* where;
        std::uint64_t room;
    } cases[] = {
        {"in the index", moov.offset + moov.size / 2},
        {"in the first fragment's header", first_moof.offset + 20},
        {"in the first fragment's data", first_mdat.offset + first_mdat.size / 2},
        {"just after the second fragment", reference[moofs[1] + 1].end()},
        {"one byte short of the second fragment", reference[moofs[1] + 1].end() - 1},
        {"at the third fragment's header's first byte", third_moof.offset + 1},
        {"in the third fragment's header", third_moof.offset + third_moof.size - 3},
        {"in the third fragment's data header", third_mdat.offset + 5},
        {"in the last fragment's header", reference[moofs.back()].offset + 30},
        {"in the end index", reference.back().offset + reference.back().size / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.where << ": room for " << c.room << " bytes");
        const auto config = encoder_test::small_config(dir.file("full.mp4"), true);
        std::optional<encoder_test::Recording> run;
        {
            // The limit lives only for the recording, so the checks and removals below run without
            // it.
            FileSizeLimit limit(c.room);
            ASSERT_TRUE(limit.set()) << std::strerror(errno);
            run = encoder_test::record(config, five_seconds());
        }
        const auto& result = run->result();
        ASSERT_FALSE(result.ok());
        // The failure must carry the system text for EFBIG, the error that the size limit
        // produces.
        EXPECT_NE(result.error().display().find(std::strerror(EFBIG)), std::string::npos) << result.error().display();

        // What is left is what a disk of that room receives up to its last whole fragment.
        std::uint64_t expected = 0;
        std::size_t fragments = 0;
        // Walk the reference until a box would cross the room; a moof alone does not move
        // expected, its mdat does and counts a fragment. For room one byte short of the second
        // mdat's end: the second moof fits, but its mdat does not, so expected is the end of the
        // first mdat and fragments is 1.
        for (const Box& box : reference) {
            if (box.end() > c.room) break;
            if (box.type != "moof") expected = box.end();
            if (box.type == "mdat") ++fragments;
        }
        bool whole = false;
        const auto kept = boxes_of(config.output_path, &whole);
        EXPECT_TRUE(whole);
        EXPECT_EQ(fs::file_size(config.output_path), expected);
        if (!kept.empty()) {
            EXPECT_NE(kept.back().type, "moof");
        }
        const auto file = encoder_test::probe(config.output_path);
        // With no whole fragment there is nothing to play, so the probe result is not checked.
        if (fragments == 0) continue;
        ASSERT_TRUE(file) << "the whole fragments play";
        ASSERT_EQ(file->streams.size(), 2u);
        // Each whole fragment must add at least 25 video packets.
        EXPECT_GE(file->streams[0].packets(), 25u * fragments);
        // Every video packet that was kept must decode into a frame.
        EXPECT_EQ(encoder_test::decoded_video_frames(config.output_path), file->streams[0].packets());
        fs::remove(config.output_path);
    }
}

// Where the file is cut back to, from its boxes as the disk left them.
TEST(FragmentFile, WholeLengthEndsAtTheLastWholeBoxThatIsNotAFragmentHeader) {
    // Builds a box of the given total size: big-endian 32-bit size, the type, then zero bytes.
    const auto box = [](const char* type, std::uint32_t size) {
        std::string bytes(size, '\0');
        bytes[0] = static_cast<char>(size >> 24);
        bytes[1] = static_cast<char>(size >> 16);
        bytes[2] = static_cast<char>(size >> 8);
        bytes[3] = static_cast<char>(size);
        bytes.replace(4, 4, type);
        return bytes;
    };
    std::string large = box("mdat", 16 + 4);
    // The 64-bit form: size word 1, then an 8-byte size of 0x14, i.e. 20 = 16 header bytes plus 4
    // body bytes.
    large.replace(0, 4, std::string("\0\0\0\1", 4));
    large.replace(8, 8, std::string("\0\0\0\0\0\0\0\x14", 8));
    // 56 bytes of ftyp and moov.
    const std::string start = box("ftyp", 16) + box("moov", 40);
    const struct {
        const char* what;
        std::string bytes;
        std::uint64_t whole;
    } cases[] = {
        {"nothing", "", 0},
        {"a cut first box", box("ftyp", 16).substr(0, 10), 0},
        {"index and a whole fragment", start + box("moof", 24) + box("mdat", 30), 16 + 40 + 24 + 30},
        {"a fragment header without its data", start + box("moof", 24), 56},
        {"a cut fragment header", start + box("moof", 24).substr(0, 12), 56},
        {"a cut fragment's data", start + box("moof", 24) + box("mdat", 30).substr(0, 29), 56},
        {"a 64-bit size", start + box("moof", 24) + large, 56 + 24 + 20},
        {"a size of zero", start + std::string("\0\0\0\0mdatxxxx", 12), 56},
        {"a size smaller than its header", start + box("free", 4), 56},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.file("boxes");
        // The temporary stream is flushed and closed at the end of the statement, so the bytes are
        // on disk before the open below.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // A fragment header with no complete data after it is cut off, so "a cut fragment's data"
        // expects 56, while the 64-bit case expects 56 + 24 + 20 = 100.
        EXPECT_EQ(recorder_encoder::fragment_file::whole_length(fd, c.bytes.size()), c.whole);
        ::close(fd);
    }
}

}  // namespace
