#pragma once
#include <string>
#include <string_view>

namespace recorder_core {

// Names the calling thread. Linux keeps 15 bytes of a thread's name, so longer names are cut
// there (never inside a UTF-8 sequence).
void set_current_thread_name(std::string_view name);

// The calling thread's name as the system keeps it.
std::string current_thread_name();

}  // namespace recorder_core
