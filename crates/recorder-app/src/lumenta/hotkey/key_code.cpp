/*
 * Converts key codes to names and back through one name table generated from the key-code list
 * macro. Because the table is generated from that list, a key code's numeric value is its index in
 * the table.
 */
#include "lumenta/hotkey/key_code.hpp"

#include <array>

#include "recorder_core/text.hpp"

namespace lumenta::hotkey {
namespace {

constexpr std::array<std::string_view, KEY_CODE_COUNT> NAMES = {
#define LUMENTA_KEY_CODE_NAME(name) #name,
    LUMENTA_KEY_CODES(LUMENTA_KEY_CODE_NAME)
#undef LUMENTA_KEY_CODE_NAME
};

}  // namespace

std::string_view key_code_name(KeyCode key) {
    const auto index = static_cast<std::size_t>(key);
    // A value outside the table, such as one cast from an unknown integer, gives "Unidentified"
    // instead of reading past the end.
    return index < NAMES.size() ? NAMES[index] : std::string_view("Unidentified");
}

std::optional<KeyCode> key_code_from_name(std::string_view name) {
    for (std::size_t i = 0; i < NAMES.size(); ++i) {
        // Linear search, ignoring ASCII case, so "f8" finds F8.
        if (recorder_core::text::equal_ignoring_ascii_case(NAMES[i], name)) return static_cast<KeyCode>(i);
    }
    return std::nullopt;
}

}  // namespace lumenta::hotkey
