#pragma once
// Test helper: the process's working folder moved to `dir` for one scope, and back after, even
// when the test stops early.

#include <filesystem>

namespace recorder_core::testing {

class ScopedCurrentDir {
public:
    explicit ScopedCurrentDir(const std::filesystem::path& dir) : before_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCurrentDir() {
        std::error_code ignored;
        std::filesystem::current_path(before_, ignored);
    }
    ScopedCurrentDir(const ScopedCurrentDir&) = delete;
    ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

private:
    std::filesystem::path before_;
};

}  // namespace recorder_core::testing
