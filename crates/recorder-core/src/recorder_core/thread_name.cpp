#include "recorder_core/thread_name.hpp"

#include <pthread.h>

#include "recorder_core/text.hpp"

namespace recorder_core {

void set_current_thread_name(std::string_view name) {
    // Linux keeps 15 bytes; never half of a character.
    const std::string cut(text::cut_to_bytes(name, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

}  // namespace recorder_core
