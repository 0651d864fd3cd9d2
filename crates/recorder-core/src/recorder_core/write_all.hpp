#pragma once
#include <string_view>

namespace recorder_core {

// Writes every byte to the file descriptor, going on after interruptions and partial writes.
// False when the descriptor refuses the rest; what was written stays written.
bool write_all(int fd, std::string_view bytes);

}  // namespace recorder_core
