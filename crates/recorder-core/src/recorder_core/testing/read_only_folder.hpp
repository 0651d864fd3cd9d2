#pragma once
// A folder nobody may write into, root included: an empty tmpfs mounted read-only in a fresh
// temporary folder (root passes every permission check that mode bits make, but not a read-only
// file system). Needs the right to mount; `mounted()` is false without it, and the test skips.

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace recorder_core::testing {

class ReadOnlyFolder {
public:
    ReadOnlyFolder() {
        path_ = std::filesystem::temp_directory_path() /
                ("lumenta-ro-" + std::to_string(::getpid()) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(path_);
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                           "size=64k") == 0;
    }
    ~ReadOnlyFolder() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

}  // namespace recorder_core::testing
