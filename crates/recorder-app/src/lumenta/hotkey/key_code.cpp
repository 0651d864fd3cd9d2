#include "lumenta/hotkey/key_code.hpp"

#include <array>

namespace lumenta::hotkey {
namespace {

constexpr std::array<std::string_view, KEY_CODE_COUNT> NAMES = {
#define LUMENTA_KEY_CODE_NAME(name) #name,
    LUMENTA_KEY_CODES(LUMENTA_KEY_CODE_NAME)
#undef LUMENTA_KEY_CODE_NAME
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string_view key_code_name(KeyCode key) {
    const auto index = static_cast<std::size_t>(key);
    return index < NAMES.size() ? NAMES[index] : std::string_view("Unidentified");
}

std::optional<KeyCode> key_code_from_name(std::string_view name) {
    for (std::size_t i = 0; i < NAMES.size(); ++i) {
        if (equal_ignoring_ascii_case(NAMES[i], name)) return static_cast<KeyCode>(i);
    }
    return std::nullopt;
}

}  // namespace lumenta::hotkey
