#include "recorder_core/thread_name.hpp"

#include <pthread.h>

namespace recorder_core {

void set_current_thread_name(std::string_view name) {
    std::string cut(name.substr(0, 15));
    if (name.size() > 15) {
        // Do not leave half of a multi-byte character at the end.
        std::size_t start = cut.size();
        while (start > 0 && (static_cast<unsigned char>(cut[start - 1]) & 0xC0) == 0x80) --start;
        if (start > 0) {
            const auto lead = static_cast<unsigned char>(cut[start - 1]);
            const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (cut.size() - (start - 1) < want) cut.resize(start - 1);
        }
    }
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

}  // namespace recorder_core
