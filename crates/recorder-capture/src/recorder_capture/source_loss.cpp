/*
 * Formats source losses as French text: seconds with one decimal and a comma as the decimal mark,
 * several losses joined by commas.
 */
#include "recorder_capture/source_loss.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace recorder_capture {

std::string describe(const SourceLoss& loss) {
    // Negative times show as 0.
    const auto seconds = std::max(std::chrono::duration<double>(loss.at).count(), 0.0);
    std::string at = fmt::format("{:.1f}", seconds);
    // 12.34 s becomes "12,3".
    std::replace(at.begin(), at.end(), '.', ',');
    switch (loss.source) {
        case SourceLoss::Source::Video: return fmt::format("image perdue à {} s", at);
        case SourceLoss::Source::Microphone: return fmt::format("micro perdu à {} s", at);
        // SystemSound, and any value outside the enumerators, get the game-sound message below.
        case SourceLoss::Source::SystemSound: break;
    }
    return fmt::format("son du jeu perdu à {} s", at);
}

std::string describe(const std::vector<SourceLoss>& losses) {
    std::string text;
    for (const SourceLoss& loss : losses) {
        // Separators go only between items, so an empty list gives an empty string.
        if (!text.empty()) text += ", ";
        text += describe(loss);
    }
    return text;
}

}  // namespace recorder_capture
