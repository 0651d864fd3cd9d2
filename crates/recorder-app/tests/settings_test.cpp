/*
 * Tests for the settings module, covering parsing of the key=value text, loading and saving
 * through a temporary file, where the settings file lives according to the environment, and the
 * home and video folder lookups. Each test sets its environment through ScopedEnv and works in a
 * TempDir, so the variables and files are restored or removed when the test ends. Saved files are
 * compared byte for byte with the header line the module writes, and loads are checked to give
 * back exactly what a save wrote.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "lumenta/settings/settings_file.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/testing/log_lines.hpp"
#include "recorder_core/testing/scoped_current_dir.hpp"
#include "recorder_core/testing/scoped_env.hpp"
#include "recorder_core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumenta::settings;
using recorder_core::testing::ScopedEnv;
using recorder_core::testing::TempDir;

// Reads in binary so the expected text sees the exact bytes on disk, with no newline translation;
// a missing file reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The unnamed stream is flushed and closed at the end of the statement, so the file is complete
// before the next line reads it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(Settings, ParsesLines) {
    // Expects a CRLF or LF ending to be stripped, spaces and the Unicode no-break, ideographic and
    // em spaces trimmed around key and value, and comments (indented ones too) and lines without
    // '=' skipped. The split is at the first '=', so "url=a=b" keeps "a=b", and the later
    // marker_shortcut (F10) replaces the earlier F9.
    const auto v = parse(
        "# Réglages\r\n"
        "  marker_shortcut =  F9  \r\n"
        "marker_shortcut=F10\n"
        "\n"
        "   # indented comment\n"
        "no equals sign\n"
        "url=a=b\n"
        "=empty key\n"
        "\u00A0label\u3000=\u2003Ctrl+M\u00A0\n");
    const std::map<std::string, std::string> expected{
        {"marker_shortcut", "F10"}, {"url", "a=b"}, {"", "empty key"}, {"label", "Ctrl+M"}};
    EXPECT_EQ(v, expected);
}

TEST(Settings, RewriteKeepsUnknownKeysDropsCommentsSortsAndFlattensLineBreaks) {
    TempDir dir;
    const fs::path file = dir.path() / "settings.txt";
    write(file, "# hand written\nzeta=1\n=x\nmarker_shortcut=F8\n");
    ScopedEnv env;
    env.set("KR_SETTINGS_FILE", file.string());

    Settings s = Settings::load();
    ASSERT_EQ(s.path, file);
    // Each line break byte becomes one space, so "\r\n" turns into the two spaces seen in the
    // expected file.
    s.set("marker_shortcut_label", "Ctrl\r\n+M");
    s.set("marker_shortcut", "ctrl+KeyM");
    ASSERT_TRUE(s.save().ok());
    // The hand-written comment is replaced by the fixed header, and the keys come out sorted, so
    // the empty key comes first and the unknown "zeta" comes last.
    EXPECT_EQ(read(file),
              "# Réglages du Korvala Companion\n=x\nmarker_shortcut=ctrl+KeyM\nmarker_shortcut_label=Ctrl  +M\nzeta=1\n");
    // A successful save leaves no temporary file next to the target.
    EXPECT_FALSE(fs::exists(dir.path() / "settings.txt.tmp"));
    EXPECT_EQ(Settings::load().values, s.values);
}

TEST(Settings, AnyScriptAndEmojiRoundTripByteForByte) {
    TempDir dir;
    const fs::path file = dir.path() / "settings.txt";
    ScopedEnv env;
    env.set("KR_SETTINGS_FILE", file.string());
    // Past U+FFFF (emoji, a joined sequence, a rare CJK ideograph), combining marks, right to left.
    const std::string label = "Ctrl+Alt+M 🎮 👩\u200D💻 𠮷 日本語 Ωμέγα Привет e\u0301 עברית";
    Settings s = Settings::load();
    s.set("marker_shortcut_label", label);
    ASSERT_TRUE(s.save().ok());
    // Checks the raw bytes on disk and the reloaded value, so any re-encoding or trimming of
    // multibyte text would fail one of the two.
    EXPECT_NE(read(file).find("marker_shortcut_label=" + label + "\n"), std::string::npos);
    EXPECT_EQ(Settings::load().values.at("marker_shortcut_label"), label);
}

TEST(Settings, TemporaryFileTakesTheTxtTmpExtension) {
    const struct {
        const char* name;
        const char* temp;
    } cases[] = {{"prefs.conf", "prefs.txt.tmp"}, {"prefs", "prefs.txt.tmp"}, {"settings.txt", "settings.txt.tmp"}};
    for (const auto& c : cases) {
        TempDir dir;
        Settings s = Settings::load_from(dir.path() / "sub" / c.name);
        s.set("k", "v");
        // A folder in the way of the temporary file makes the write fail and shows its name.
        fs::create_directories(dir.path() / "sub" / c.temp / "blocker");
        EXPECT_FALSE(s.save().ok()) << c.name;
        // Once the folder is removed the same Settings saves, so a failed save leaves the object
        // usable for a retry.
        fs::remove_all(dir.path() / "sub" / c.temp);
        ASSERT_TRUE(s.save().ok()) << c.name;
        EXPECT_EQ(read(dir.path() / "sub" / c.name), "# Réglages du Korvala Companion\nk=v\n");
    }
}

TEST(Settings, MissingOrUnreadableFilesLoadEmpty) {
    TempDir dir;
    EXPECT_TRUE(Settings::load_from(dir.path() / "absent.txt").values.empty());
    // A lone 0xE9 byte is not valid UTF-8, so the whole file is expected to load as empty, not as
    // the lines before the bad byte.
    write(dir.path() / "latin1.txt", "marker_shortcut=F\xe9\n");
    EXPECT_TRUE(Settings::load_from(dir.path() / "latin1.txt").values.empty());
    EXPECT_TRUE(Settings::load_from(dir.path()).values.empty());  // a folder
}

TEST(Settings, OnlyARegularFileOfAtMost64KiBIsRead) {
    const recorder_core::testing::LogLines logged;
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = dir.path() / "big.txt";
    // 10 << 20 is 10 MiB of filler, far past the bound.
    write(big, "marker_shortcut=F9\n" + std::string(10 << 20, '#'));
    const fs::path just_over = dir.path() / "over.txt";
    // The first line is 19 bytes, so this file is MAX_FILE_BYTES + 1 bytes, one past the bound.
    write(just_over, "marker_shortcut=F9\n" + std::string(MAX_FILE_BYTES - 19 + 1, '#'));
    // Each of these once blocked the start-up for ever or grew its memory without end.
    for (const fs::path& p : {fs::path("/dev/zero"), fifo, dir.path(), big, just_over}) {
        SCOPED_TRACE(p.string());
        ScopedEnv env;
        env.set("KR_SETTINGS_FILE", p.string());
        const Settings s = Settings::load();
        EXPECT_EQ(s.path, p);
        EXPECT_TRUE(s.values.empty());
    }
    // Expected twice, matching the two regular files past the size bound.
    EXPECT_EQ(logged.count("WARN lumenta::app: fichier de réglages ignoré : plus de 64 Kio"), 2u);

    const fs::path at_bound = dir.path() / "at_bound.txt";
    // 19 + (MAX_FILE_BYTES - 19) gives exactly MAX_FILE_BYTES, which must still be read.
    write(at_bound, "marker_shortcut=F9\n" + std::string(MAX_FILE_BYTES - 19, '#'));
    ASSERT_EQ(fs::file_size(at_bound), MAX_FILE_BYTES);
    EXPECT_EQ(Settings::load_from(at_bound).get("marker_shortcut"), "F9");
}

// The order checked: a non-empty KR_SETTINGS_FILE wins, then an absolute XDG_CONFIG_HOME, then
// HOME/.config. A relative XDG_CONFIG_HOME is ignored, and with none of them the path is nullopt.
TEST(Settings, PathFollowsTheEnvironment) {
    using Var = std::optional<std::string>;
    const struct {
        Var settings_file, xdg, home;
        std::optional<fs::path> expected;
    } cases[] = {
        {"/tmp/mine.conf", "/cfg", "/home/ana", fs::path("/tmp/mine.conf")},
        // Empty counts as unset.
        {"", std::nullopt, "/home/ana", fs::path("/home/ana/.config/Korvala Companion/settings.txt")},
        {"", "/cfg", "/home/ana", fs::path("/cfg/Korvala Companion/settings.txt")},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, "/home/ana", fs::path("/home/ana/.config/Korvala Companion/settings.txt")},
        {std::nullopt, "relative/dir", "/home/ana", fs::path("/home/ana/.config/Korvala Companion/settings.txt")},
        {std::nullopt, "/cfg", "/home/ana", fs::path("/cfg/Korvala Companion/settings.txt")},
        {std::nullopt, "/cfg", std::nullopt, fs::path("/cfg/Korvala Companion/settings.txt")},
        {std::nullopt, std::nullopt, "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        for (const auto& [name, value] : {std::pair{"KR_SETTINGS_FILE", c.settings_file}, std::pair{"XDG_CONFIG_HOME", c.xdg},
                                          std::pair{"HOME", c.home}}) {
            // A nullopt case removes the variable, so a value left in the real environment cannot
            // leak into the case.
            value ? env.set(name, *value) : env.unset(name);
        }
        EXPECT_EQ(settings_path(), c.expected) << c.settings_file.value_or("(unset)") << " "
                                               << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }

    ScopedEnv env;
    // unset returns the ScopedEnv, which is what lets the calls chain.
    env.unset("KR_SETTINGS_FILE").unset("XDG_CONFIG_HOME").unset("HOME");
    const recorder_core::testing::LogLines logged;
    Settings s = Settings::load();
    EXPECT_TRUE(s.values.empty());
    s.set("k", "v");
    auto r = s.save();
    ASSERT_FALSE(r.ok());
    // With no path, load still succeeds with empty values, and only save reports the missing
    // folder.
    EXPECT_EQ(r.error().display(), "aucun dossier de réglages (HOME/APPDATA absent)");
    const auto lines = logged.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("WARN lumenta::app: réglages non sauvegardés : aucun dossier de réglages "
                                "(HOME/APPDATA absent) path=None"),
              std::string::npos)
        << lines.back();
}

// An empty KR_SETTINGS_FILE once saved a ".txt.tmp" into the working folder and then failed.
TEST(Settings, EmptySettingsVariableSavesIntoTheConfigFolder) {
    TempDir dir;
    const fs::path work = dir.path() / "work";
    fs::create_directories(work);
    // Held in an optional so the working directory is restored by reset before the assertions,
    // even when one fails.
    std::optional<recorder_core::testing::ScopedCurrentDir> in_work(std::in_place, work);
    ScopedEnv env;
    env.set("KR_SETTINGS_FILE", "").set("XDG_CONFIG_HOME", (dir.path() / "cfg").string());

    Settings s = Settings::load();
    s.set("marker_shortcut", "F9");
    const auto saved = s.save();
    in_work.reset();
    ASSERT_TRUE(saved.ok()) << saved.error().display();
    EXPECT_EQ(read(dir.path() / "cfg" / "Korvala Companion" / "settings.txt"),
              "# Réglages du Korvala Companion\nmarker_shortcut=F9\n");
    // An empty variable must not turn into a relative path, so nothing may be written into the
    // working folder.
    EXPECT_TRUE(fs::is_empty(work));
}

// A three-byte value ("/ab", "C:\") is rejected, and a rejected HOME is not replaced by
// USERPROFILE. A HOME that is not valid UTF-8 falls back to USERPROFILE.
TEST(Folders, HomeDir) {
    ScopedEnv env;
    const struct {
        std::optional<std::string> home, profile;
        std::optional<std::string> expected;
    } cases[] = {
        {"/home/ana", "C:\\Users\\x", "/home/ana"},
        {"/ab", "C:\\Users\\x", std::nullopt},  // three bytes: no home, profile not consulted
        {std::nullopt, "C:\\Users\\x", "C:\\Users\\x"},
        {"/home/\xff", "C:\\Users\\x", "C:\\Users\\x"},
        {std::nullopt, "C:\\", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        c.profile ? env.set("USERPROFILE", *c.profile) : env.unset("USERPROFILE");
        const auto got = home_dir();
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.expected);
    }
}

TEST(Folders, DefaultOutputDir) {
    TempDir dir;
    ScopedEnv env;
    // USERPROFILE is removed so HOME is the only source of the home folder.
    env.set("HOME", dir.path().string()).unset("USERPROFILE");
    EXPECT_EQ(default_output_dir(), fs::temp_directory_path());
    // A plain file named Videos is skipped, so Movies is chosen.
    write(dir.path() / "Videos", "not a folder");
    fs::create_directory(dir.path() / "Movies");
    EXPECT_EQ(default_output_dir(), dir.path() / "Movies");
    fs::remove(dir.path() / "Videos");
    fs::create_directory(dir.path() / "Videos");
    // A Videos folder is preferred over Movies once both exist.
    EXPECT_EQ(default_output_dir(), dir.path() / "Videos");
    env.unset("HOME");
    // Without HOME the lookup falls back to the system temporary folder.
    EXPECT_EQ(default_output_dir(), fs::temp_directory_path());
}

}  // namespace
