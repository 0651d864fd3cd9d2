/*
 * Builds the ImGui font atlas from embedded fonts at fixed sizes and grows it with characters the
 * window turns out to need. The atlas holds one ImFont per (name, baked size) pair at index name *
 * BAKED_SIZES.size() + size index; font() relies on this layout and checks it by config name.
 * FontSet keeps each font's chain: its own embedded file, then embedded DejaVu Sans, then system
 * fonts found through fontconfig. take_missing files noted characters into per-font extras, and
 * build then rebakes the whole atlas with them, scaling colour emoji into custom rectangles filled
 * after the texture is made. Font bytes are handed to the atlas without a copy, so the set's
 * sources must stay alive while the atlas uses them.
 */
#include "lumenta/theme/fonts.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_freetype.h>

#include "lumenta/theme/embedded.hpp"
#include "recorder_core/log.hpp"

namespace lumenta::theme {

namespace {

// The order must match FontName's numeric values, because build maps index / BAKED_SIZES.size()
// back through this array while font() and mains use static_cast<size_t>(name).
constexpr std::array<FontName, 4> ALL_FONTS{FontName::Saira400, FontName::Saira600, FontName::SairaCondensed700,
                                            FontName::JetBrainsMono};

// What the window writes: Latin with French, general punctuation, €, ™, the arrows and the minus.
constexpr ImWchar MAIN_RANGES[] = {0x0020, 0x017F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0x2122, 0x2122,
                                   0x2190, 0x2193, 0x2212, 0x2212, 0};
// Taken from DejaVu Sans where a cut lacks them (the first font added keeps its own glyphs):
// ·, …, ‹ ›, ← ↑ → ↓, ⇧, −, ⌃, ⌘, ⌥, ●.
constexpr ImWchar FALLBACK_RANGES[] = {0x00B7, 0x00B7, 0x2026, 0x2026, 0x2039, 0x203A, 0x2190, 0x2193,
                                       0x21E7, 0x21E7, 0x2212, 0x2212, 0x2303, 0x2303, 0x2318, 0x2318,
                                       0x2325, 0x2325, 0x25CF, 0x25CF, 0};

// One atlas font per name and baked size: four names times the number of baked sizes.
constexpr std::size_t FONT_COUNT = ALL_FONTS.size() * BAKED_SIZES.size();
// An emoji's em as a share of the font's pixel size (which spans ascender to descender).
constexpr float EMOJI_EM = 0.85f;

// A font file mapped read-only: only the pages FreeType reads become resident.
class MappedFile {
public:
    // A default-built file is empty; bytes() is then an empty span, which callers treat as
    // failure.
    MappedFile() = default;
    // The descriptor is closed right after mapping because the mapping stays valid without it. A
    // missing, empty or unmappable file yields an empty MappedFile, and PROT_READ with MAP_PRIVATE
    // means the bytes are only read.
    static MappedFile open(const std::string& path) {
        MappedFile file;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return file;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (data != MAP_FAILED) {
                file.data_ = static_cast<unsigned char*>(data);
                file.size_ = static_cast<std::size_t>(st.st_size);
            }
        }
        ::close(fd);
        return file;
    }
    // Moves leave the source empty, so only one object ever unmaps a given region.
    MappedFile(MappedFile&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    MappedFile& operator=(MappedFile&& other) noexcept {
        if (this != &other) {
            unmap();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~MappedFile() { unmap(); }
    std::span<const unsigned char> bytes() const { return {data_, size_}; }

private:
    // Resetting data_ makes a second call do nothing, as when the destructor runs after a
    // move-assignment.
    void unmap() {
        if (data_ != nullptr) ::munmap(data_, size_);
        data_ = nullptr;
    }
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// FreeType for the set's own questions (which font holds a character, emoji bitmaps); faces
// close with the library.
class FreeTypeLibrary {
public:
    // A failed initialisation leaves library_ null; open then returns null for every face, so
    // holds() is false for every source.
    FreeTypeLibrary() {
        if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
    }
    ~FreeTypeLibrary() {
        if (library_ != nullptr) FT_Done_FreeType(library_);
    }
    FreeTypeLibrary(const FreeTypeLibrary&) = delete;
    FreeTypeLibrary& operator=(const FreeTypeLibrary&) = delete;

    // FreeType reads the bytes in place, so the data must outlive the face. A face without a
    // Unicode charmap is closed and refused, because holds() asks by code point.
    FT_Face open(std::span<const unsigned char> data, int face_index) {
        FT_Face face = nullptr;
        if (library_ == nullptr || data.empty()) return nullptr;
        if (FT_New_Memory_Face(library_, data.data(), static_cast<FT_Long>(data.size()), face_index, &face) != 0) {
            return nullptr;
        }
        if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) {
            FT_Done_Face(face);
            return nullptr;
        }
        return face;
    }

private:
    FT_Library library_ = nullptr;
};

// The file and face index of a system font holding `c`, as fontconfig chooses it for sans-serif
// text (its coverage comes before its family).
std::optional<std::pair<std::string, int>> system_font_for(char32_t c) {
    // Asks for the character and for sans-serif, applies the configured and default substitutions,
    // then takes fontconfig's best match. The match is accepted only when its own charset holds c,
    // because FcFontMatch returns a closest font even when none covers it.
    FcPattern* pattern = FcPatternCreate();
    FcCharSet* wanted = FcCharSetCreate();
    FcCharSetAddChar(wanted, c);
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::optional<std::pair<std::string, int>> found;
    if (match != nullptr) {
        FcCharSet* held = nullptr;
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetCharSet(match, FC_CHARSET, 0, &held) == FcResultMatch && FcCharSetHasChar(held, c) &&
            FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
            (void)FcPatternGetInteger(match, FC_INDEX, 0, &index);
            // FC_INDEX may be absent, in which case the face index stays 0. The file name is
            // copied here because it points into match, which is freed next.
            found = std::make_pair(std::string(reinterpret_cast<const char*>(file)), index);
        }
        // The match, the pattern and the charset are all released on every path.
        FcPatternDestroy(match);
    }
    FcCharSetDestroy(wanted);
    FcPatternDestroy(pattern);
    return found;
}

std::span<const unsigned char> font_file(FontName name) {
    switch (name) {
        case FontName::Saira400: return embedded::saira_400();
        case FontName::Saira600: return embedded::saira_600();
        case FontName::SairaCondensed700: return embedded::saira_condensed_700();
        case FontName::JetBrainsMono: return embedded::jetbrains_mono();
    }
    return embedded::saira_400();
}

// Picks the baked size nearest to size; a tie keeps the earlier entry because the comparison is
// strict.
std::size_t size_index(float size) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < BAKED_SIZES.size(); ++i) {
        if (std::fabs(BAKED_SIZES[i] - size) < std::fabs(BAKED_SIZES[best] - size)) best = i;
    }
    return best;
}

// Forms the name stored in each main config, e.g. "saira-400 14"; %g drops the trailing zeros.
// font() compares against it to detect an atlas that FontSet did not build.
void config_name(char (&out)[40], FontName name, float size) {
    const auto text = font_name_text(name);
    std::snprintf(out, sizeof out, "%.*s %g", static_cast<int>(text.size()), text.data(), static_cast<double>(size));
}

}  // namespace

std::string_view font_name_text(FontName name) {
    switch (name) {
        case FontName::Saira400: return "saira-400";
        case FontName::Saira600: return "saira-600";
        case FontName::SairaCondensed700: return "saira-condensed-700";
        case FontName::JetBrainsMono: return "jetbrains-mono";
    }
    return "saira-400";
}

float nearest_baked_size(float size) { return BAKED_SIZES[size_index(size)]; }

// Looks the font up by the layout build makes, then confirms it by config name, so a foreign atlas
// that merely has enough fonts is not mistaken for the theme's.
ImFont* font(FontName name, float size) {
    const std::size_t s = size_index(size);
    const auto index = static_cast<int>(static_cast<std::size_t>(name) * BAKED_SIZES.size() + s);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    if (index < atlas->Fonts.Size) {
        ImFont* f = atlas->Fonts[index];
        char expected[40];
        config_name(expected, name, BAKED_SIZES[s]);
        if (f->ConfigData != nullptr && std::strcmp(f->ConfigData->Name, expected) == 0) return f;
    }
    // A context without the theme's fonts: whatever it draws with.
    if (ImFont* current = ImGui::GetFont()) return current;
    // With no current font either, falls back to the atlas's first font, or null for an empty
    // atlas.
    return atlas->Fonts.Size > 0 ? atlas->Fonts[0] : nullptr;
}

// Sizes are in points; font() rounds each one to the nearest baked size.
TextStyleSpec text_style(TextStyle style) {
    switch (style) {
        case TextStyle::Small: return {FontName::Saira400, 12};
        case TextStyle::Body: return {FontName::Saira400, 14};
        case TextStyle::Button: return {FontName::Saira600, 14};
        case TextStyle::Heading: return {FontName::SairaCondensed700, 20};
        case TextStyle::Monospace: return {FontName::JetBrainsMono, 12};
    }
    return {FontName::Saira400, 14};
}

ImFont* style_font(TextStyle style) {
    const auto spec = text_style(style);
    return font(spec.font, spec.size);
}

struct FontSet::Impl {
    // A font file and one FreeType face of it, to ask what it holds and to draw colour emoji.
    struct Source {
        std::span<const unsigned char> data;
        int face_index = 0;
        FT_Face face = nullptr;
        bool colour_bitmap = false;  // a colour bitmap font (emoji): scaled into the atlas by hand
        std::string path;            // empty for an embedded font
        MappedFile mapping;

        // FT_Get_Char_Index returns 0 for a character without a glyph; a face that failed to open
        // holds nothing.
        bool holds(char32_t c) const { return face != nullptr && FT_Get_Char_Index(face, c) != 0; }
    };
    struct Emoji {
        // A scaled emoji in straight-alpha RGBA, with the metrics later given to
        // AddCustomRectFontGlyph.
        int width = 0;
        int height = 0;
        float advance = 0;
        ImVec2 offset;
        std::vector<unsigned char> rgba;
    };

    float pixels_per_point = 1.0f;
    FreeTypeLibrary library;
    // Indexed by FontName's value: one source per name, shared by all of that name's sizes.
    std::array<std::unique_ptr<Source>, ALL_FONTS.size()> mains;
    std::unique_ptr<Source> dejavu;
    std::vector<std::unique_ptr<Source>> system;  // in the order they were found
    // Characters noted missing, per atlas font index, that are baked into that font at the next
    // build.
    std::array<std::set<char32_t>, FONT_COUNT> extras;
    std::set<char32_t> absent;  // no font holds it: drawn with the fallback glyph
    // Per-font glyph range lists kept here, because each atlas config points into them until the
    // next build.
    std::array<std::vector<ImWchar>, FONT_COUNT> ranges;
    // Scaled emoji cached by (atlas font index, code point), so a rebuild does not draw them
    // again.
    std::map<std::pair<std::size_t, char32_t>, Emoji> emoji;

    // Embedded fonts use face 0; if opening fails, face stays null and the source holds nothing.
    std::unique_ptr<Source> embedded_source(std::span<const unsigned char> data) {
        auto source = std::make_unique<Source>();
        source->data = data;
        source->face = library.open(data, 0);
        return source;
    }

    // The first source in a font's chain that holds `c`.
    const Source* owner(std::size_t font_index, char32_t c) const {
        // The chain order is the font's own embedded file, then DejaVu Sans, then system fonts in
        // the order they were found; the first source that holds c wins.
        if (mains[font_index / BAKED_SIZES.size()]->holds(c)) return mains[font_index / BAKED_SIZES.size()].get();
        if (dejavu->holds(c)) return dejavu.get();
        for (const auto& source : system) {
            if (source->holds(c)) return source.get();
        }
        return nullptr;
    }

    // Asks fontconfig for a font holding `c`; maps it and adds it to the chain.
    const Source* find_system_font(char32_t c) {
        // Returns null both when fontconfig has nothing and when its pick is already in the chain;
        // in the second case owner() has already asked that source and found it lacking c.
        auto found = system_font_for(c);
        if (!found) return nullptr;
        for (const auto& source : system) {
            if (source->path == found->first && source->face_index == found->second) return nullptr;
        }
        auto source = std::make_unique<Source>();
        source->path = found->first;
        source->face_index = found->second;
        source->mapping = MappedFile::open(source->path);
        // Files that are unreadable or empty, and faces lacking c, never join the chain. The
        // source owns its mapping, so the bytes live as long as the face does.
        if (source->mapping.bytes().empty()) return nullptr;
        source->data = source->mapping.bytes();
        source->face = library.open(source->data, source->face_index);
        if (source->face == nullptr || !source->holds(c)) return nullptr;
        // A colour, non-scalable face with fixed strikes is a bitmap emoji font. build never gives
        // such a font to the atlas builder and instead draws its glyphs by hand.
        source->colour_bitmap = FT_HAS_COLOR(source->face) && !FT_IS_SCALABLE(source->face) &&
                                source->face->num_fixed_sizes > 0;
        recorder_core::log::debug("lumenta::theme", "police système ajoutée",
                                  {{"file", source->path}, {"code_point", fmt::format("U+{:04X}", static_cast<unsigned>(c))}});
        system.push_back(std::move(source));
        return system.back().get();
    }

    // A colour emoji drawn from the font's bitmap strike, scaled down to the font's size.
    std::optional<Emoji> draw_emoji(const Source& source, char32_t c, float pixels) const {
        FT_Face face = source.face;
        int strike = 0;
        // Picks the strike with the most pixels per em as the sharpest source image.
        for (int i = 1; i < face->num_fixed_sizes; ++i) {
            if (face->available_sizes[i].y_ppem > face->available_sizes[strike].y_ppem) strike = i;
        }
        if (FT_Select_Size(face, strike) != 0) return std::nullopt;
        // FT_LOAD_COLOR with FT_LOAD_RENDER yields a BGRA bitmap for colour glyphs; any other
        // pixel mode is refused below.
        if (FT_Load_Char(face, c, FT_LOAD_COLOR | FT_LOAD_RENDER) != 0) return std::nullopt;
        const FT_Bitmap& bitmap = face->glyph->bitmap;
        if (bitmap.pixel_mode != FT_PIXEL_MODE_BGRA || bitmap.width == 0 || bitmap.rows == 0) return std::nullopt;
        // y_ppem is in 26.6 fixed point, hence the division by 64.
        const float em = static_cast<float>(face->available_sizes[strike].y_ppem) / 64.0f;
        // Example: a 136-ppem strike drawn for a 20-pixel font gives scale 20 * 0.85 / 136 =
        // 0.125, so a 136-pixel-wide bitmap becomes 17 pixels wide.
        const float scale = pixels * EMOJI_EM / em;
        const int src_w = static_cast<int>(bitmap.width);
        const int src_h = static_cast<int>(bitmap.rows);
        Emoji out;
        out.width = std::max(1, static_cast<int>(std::lround(src_w * scale)));
        out.height = std::max(1, static_cast<int>(std::lround(src_h * scale)));
        // The advance is also in 26.6 units, so it is divided by 64 before scaling.
        out.advance = std::round(static_cast<float>(face->glyph->advance.x) / 64.0f * scale);
        // The horizontal offset scales the bearing; vertically, the image is centred within the
        // font's pixel height.
        out.offset = ImVec2(std::round(static_cast<float>(face->glyph->bitmap_left) * scale),
                            std::round((pixels - static_cast<float>(out.height)) / 2.0f));
        out.rgba.resize(static_cast<std::size_t>(out.width * out.height) * 4);
        // Area average of the premultiplied pixels, then back to straight alpha for ImGui.
        for (int y = 0; y < out.height; ++y) {
            // Output row y averages source rows y0 up to but not including y1. With 136 source
            // rows and 17 output rows, row 0 covers rows 0 to 7. max(y0 + 1, ...) keeps each box
            // non-empty when the image is enlarged.
            const int y0 = y * src_h / out.height;
            const int y1 = std::max(y0 + 1, (y + 1) * src_h / out.height);
            for (int x = 0; x < out.width; ++x) {
                const int x0 = x * src_w / out.width;
                const int x1 = std::max(x0 + 1, (x + 1) * src_w / out.width);
                double b = 0, g = 0, r = 0, a = 0;
                for (int sy = y0; sy < y1; ++sy) {
                    const unsigned char* row = bitmap.buffer + static_cast<std::ptrdiff_t>(sy) * bitmap.pitch;
                    for (int sx = x0; sx < x1; ++sx) {
                        b += row[sx * 4 + 0];
                        g += row[sx * 4 + 1];
                        r += row[sx * 4 + 2];
                        a += row[sx * 4 + 3];
                    }
                }
                const double n = static_cast<double>((y1 - y0) * (x1 - x0));
                unsigned char* px = &out.rgba[static_cast<std::size_t>(y * out.width + x) * 4];
                const double alpha = a / n;
                // Dividing the averaged premultiplied channel by the averaged alpha undoes
                // premultiplication. Example: a channel sum of 256 over n = 4 with alpha 128 gives
                // 64 * 255 / 128 = 127.5, stored as 128. A fully transparent box gets colour 0.
                auto straight = [alpha, n](double premultiplied) {
                    return alpha <= 0 ? 0 : static_cast<unsigned char>(std::clamp(premultiplied / n * 255.0 / alpha, 0.0, 255.0) + 0.5);
                };
                px[0] = straight(r);
                px[1] = straight(g);
                px[2] = straight(b);
                px[3] = static_cast<unsigned char>(std::clamp(alpha, 0.0, 255.0) + 0.5);
            }
        }
        return out;
    }
};

// A scale that is not positive falls back to 1. The main fonts and DejaVu are opened from embedded
// bytes, which live as long as the program.
FontSet::FontSet(float pixels_per_point) : impl_(std::make_unique<Impl>()) {
    impl_->pixels_per_point = pixels_per_point > 0.0f ? pixels_per_point : 1.0f;
    for (FontName name : ALL_FONTS) impl_->mains[static_cast<std::size_t>(name)] = impl_->embedded_source(font_file(name));
    impl_->dejavu = impl_->embedded_source(embedded::dejavu_sans());
}

FontSet::~FontSet() = default;

std::vector<std::string> FontSet::system_font_files() const {
    std::vector<std::string> files;
    for (const auto& source : impl_->system) files.push_back(source->path);
    return files;
}

// Finds each noted glyph's atlas index by comparing font pointers. It skips fonts outside the
// theme's layout, code points beyond ImGui's range, and characters already known as absent or
// extra. A character no chain holds and fontconfig cannot supply is remembered as absent, so it is
// never searched again. Returns true when something was added, which means a rebuild is due.
bool FontSet::take_missing(const ImFontAtlas& atlas, const std::vector<MissingGlyph>& missing) {
    bool changed = false;
    for (const auto& glyph : missing) {
        std::size_t index = FONT_COUNT;
        for (int i = 0; i < atlas.Fonts.Size && i < static_cast<int>(FONT_COUNT); ++i) {
            if (atlas.Fonts[i] == glyph.font) index = static_cast<std::size_t>(i);
        }
        const char32_t c = glyph.code_point;
        if (index == FONT_COUNT || c > IM_UNICODE_CODEPOINT_MAX || impl_->absent.contains(c) ||
            impl_->extras[index].contains(c)) {
            continue;
        }
        if (impl_->owner(index, c) == nullptr && impl_->find_system_font(c) == nullptr) {
            impl_->absent.insert(c);
            continue;
        }
        impl_->extras[index].insert(c);
        changed = true;
    }
    return changed;
}

// Rebuilds the atlas in place. The ImFont objects are kept when their count matches, so pointers
// to them held elsewhere stay valid; otherwise they are recreated.
void FontSet::build(ImFontAtlas& atlas) {
    Impl& set = *impl_;
    atlas.ClearInputData();
    atlas.ClearTexData();
    if (atlas.Fonts.Size != static_cast<int>(FONT_COUNT)) {
        atlas.ClearFonts();
        for (std::size_t i = 0; i < FONT_COUNT; ++i) atlas.Fonts.push_back(IM_NEW(ImFont));
    }
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.FontBuilderFlags = 0;

    struct PendingEmoji {
        int rect = 0;
        std::size_t font = 0;
        char32_t c = 0;
    };
    std::vector<PendingEmoji> pending;
    for (std::size_t index = 0; index < FONT_COUNT; ++index) {
        const FontName name = ALL_FONTS[index / BAKED_SIZES.size()];
        const float size = BAKED_SIZES[index % BAKED_SIZES.size()];
        const float pixels = size * set.pixels_per_point;
        ImFont* font = atlas.Fonts[static_cast<int>(index)];

        auto& ranges = set.ranges[index];
        // Copies both range lists without their terminating zero, then appends each extra as the
        // one-character range [c, c]; a single zero closes the list afterwards.
        ranges.assign(std::begin(MAIN_RANGES), std::end(MAIN_RANGES) - 1);
        ranges.insert(ranges.end(), std::begin(FALLBACK_RANGES), std::end(FALLBACK_RANGES) - 1);
        // Each font starts with its own file and DejaVu; a system font is added only when it owns
        // one of this font's extras.
        std::vector<const Impl::Source*> sources{set.mains[index / BAKED_SIZES.size()].get(), set.dejavu.get()};
        std::vector<char32_t> emoji;
        for (char32_t c : set.extras[index]) {
            ranges.push_back(static_cast<ImWchar>(c));
            ranges.push_back(static_cast<ImWchar>(c));
            const Impl::Source* owner = set.owner(index, c);
            if (owner == nullptr) continue;
            // Characters owned by a colour bitmap font go to the hand-drawn list instead of to a
            // config.
            if (owner->colour_bitmap) {
                emoji.push_back(c);
            } else if (std::find(sources.begin(), sources.end(), owner) == sources.end()) {
                sources.push_back(owner);
            }
        }
        ranges.push_back(0);

        for (std::size_t s = 0; s < sources.size(); ++s) {
            ImFontConfig config;
            // Pushed as they are: AddFont would copy every file into every font.
            config.FontData = const_cast<unsigned char*>(sources[s]->data.data());
            config.FontDataSize = static_cast<int>(sources[s]->data.size());
            // Not owned by the atlas, so the atlas never frees embedded data or a mapping that
            // belongs to a source.
            config.FontDataOwnedByAtlas = false;
            config.FontNo = sources[s]->face_index;
            config.SizePixels = pixels;
            config.GlyphRanges = ranges.data();
            // The first config creates the font; later sources merge their glyphs into the same
            // DstFont.
            config.MergeMode = s > 0;
            config.DstFont = font;
            if (s == 0) {
                // The main config carries the name that font() checks.
                config_name(config.Name, name, size);
            } else {
                std::snprintf(config.Name, sizeof config.Name, "fallback %d %d", static_cast<int>(s), static_cast<int>(size));
            }
            atlas.ConfigData.push_back(config);
            if (font->EllipsisChar == static_cast<ImWchar>(-1)) font->EllipsisChar = config.EllipsisChar;
        }
        for (char32_t c : emoji) {
            auto key = std::make_pair(index, c);
            auto cached = set.emoji.find(key);
            if (cached == set.emoji.end()) {
                // owner() cannot be null here, because only characters that have an owner were put
                // in the emoji list.
                auto drawn = set.draw_emoji(*set.owner(index, c), c, pixels);
                // Nothing is cached after a failed drawing, so the next build tries again.
                if (!drawn) continue;
                cached = set.emoji.emplace(key, std::move(*drawn)).first;
            }
            const auto& e = cached->second;
            pending.push_back({atlas.AddCustomRectFontGlyph(font, static_cast<ImWchar>(c), e.width, e.height,
                                                            e.advance, e.offset),
                               index, c});
        }
    }
    // Build packs the glyphs and custom rectangles; only after it are the rectangles' positions
    // known, so the emoji pixels are copied in afterwards.
    atlas.Build();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // RGBA32 is requested so that colour pixels can be written; each row is width * 4 bytes.
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    for (const auto& p : pending) {
        const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(p.rect);
        const auto& e = set.emoji.at({p.font, p.c});
        // A rectangle that could not be packed gets no pixels.
        if (!rect->IsPacked()) continue;
        for (int y = 0; y < e.height; ++y) {
            // Copies one emoji row at a time into the texture at the rectangle's position.
            std::memcpy(pixels + (static_cast<std::size_t>(rect->Y + y) * static_cast<std::size_t>(width) + rect->X) * 4,
                        &e.rgba[static_cast<std::size_t>(y * e.width) * 4], static_cast<std::size_t>(e.width) * 4);
        }
        // Drawn in its own colours, not tinted by the text colour.
        ImFont* font = atlas.Fonts[static_cast<int>(p.font)];
        if (auto* glyph = const_cast<ImFontGlyph*>(font->FindGlyphNoFallback(static_cast<ImWchar>(p.c)))) {
            glyph->Colored = 1;
        }
    }
    // Marks the texture as using colour once any emoji has been placed, leaving the flag set if it
    // was already set.
    atlas.TexPixelsUseColors = atlas.TexPixelsUseColors || !pending.empty();
}

}  // namespace lumenta::theme
