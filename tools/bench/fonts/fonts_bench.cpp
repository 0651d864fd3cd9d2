// What the window's fonts cost: the time to bake the start-up atlas (Latin only) and to bake it
// again once a frame drew a player's names in other scripts and emoji, the atlas's size, and the
// process's resident memory at each step. A measurement, not a test: run it by hand,
//   build/crates/recorder-app/fonts_bench
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <imgui.h>

#include "lumenta/theme/drawn_text.hpp"
#include "lumenta/theme/fonts.hpp"
#include "lumenta/theme/widgets.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace theme = lumenta::theme;

// Resident memory of one kind: "RssAnon:" (the process's own) or "RssFile:" (mapped font pages,
// which the kernel can drop and read again).
long resident_kib(const char* kind) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = kind;
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* step, double ms, const ImFontAtlas& atlas) {
    std::printf("%-44s %8.1f ms  atlas %4dx%-4d  anon %6ld KiB  file %6ld KiB\n", step, ms, atlas.TexWidth,
                atlas.TexHeight, resident_kib("RssAnon:"), resident_kib("RssFile:"));
}

// One frame drawing `texts` in every font at every size, as panels may.
std::vector<theme::MissingGlyph> draw(const std::vector<std::string>& texts) {
    theme::MissingGlyphNote note;
    ImGui::NewFrame();
    ImGui::Begin("bench");
    for (auto name : {theme::FontName::Saira400, theme::FontName::Saira600, theme::FontName::SairaCondensed700,
                      theme::FontName::JetBrainsMono}) {
        for (float size : theme::BAKED_SIZES) {
            for (const auto& text : texts) {
                theme::text_galley(text, name, size, theme::TEXT, 2000).paint(ImGui::GetWindowDrawList(), ImVec2(0, 0));
            }
        }
    }
    ImGui::End();
    ImGui::Render();
    return note.take();
}

}  // namespace

int main() {
    std::printf("%-44s %8s\n", "step", "time");
    report("nothing yet", 0, ImFontAtlas{});
    ImFontAtlas atlas;
    auto start = Clock::now();
    theme::FontSet fonts(1.0f);
    fonts.build(atlas);
    report("start-up atlas (Latin, 4 fonts x 9 sizes)", ms_since(start), atlas);

    ImGui::CreateContext(&atlas);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1200, 760);
    io.DeltaTime = 1.0f / 60;
    io.IniFilename = nullptr;

    const std::vector<std::vector<std::string>> rounds = {
        {"Zoë Ωμέγα Привет"},
        {"日本語プレイヤー", "Scrim 日本語 🎮"},
        {"한국어 中文 繁體 🔥👍🏆", "日本語プレイヤー🎮 Zoë"},
    };
    for (const auto& texts : rounds) {
        draw(texts);  // the first draw notes what is missing
        auto missing = draw(texts);
        start = Clock::now();
        const bool rebuilt = fonts.take_missing(atlas, missing) && (fonts.build(atlas), true);
        std::string step = "+ " + texts.front() + (rebuilt ? "" : " (no rebuild)");
        report(step.c_str(), ms_since(start), atlas);
    }
    for (const auto& file : fonts.system_font_files()) std::printf("system font: %s\n", file.c_str());
    ImGui::DestroyContext();
}
