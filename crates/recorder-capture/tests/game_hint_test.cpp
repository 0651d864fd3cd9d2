/*
 * Tests for the game-hint functions: text cleaning, Steam install folder detection, app manifest
 * parsing, app id lookup in a library, Windows-to-Unix path mapping, and the full hint built for a
 * window's process. The SteamLibrary fixture builds a throwaway Steam library under the temp
 * directory for each test and deletes it afterwards. The process tests copy /bin/sleep into that
 * library, spawn it, and poll /proc until the kernel shows the new executable (and, under Proton,
 * its command line) before asking for a hint. They then kill and reap the child.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "recorder_capture/game_hint.hpp"

// Declared for posix_spawn, which takes the environment explicitly; the native test passes the
// parent's environment unchanged.
extern char** environ;

namespace {

using namespace recorder_capture::game_hint;
namespace fs = std::filesystem;

// Blanks are trimmed from both ends, all-blank or empty input gives no value, and the result is
// capped at 255 characters.
TEST(GameHint, CleanText) {
    EXPECT_EQ(clean_text("  Partie  "), "Partie");
    EXPECT_EQ(clean_text(" \t\n "), std::nullopt);
    EXPECT_EQ(clean_text(""), std::nullopt);
    EXPECT_EQ(clean_text("\u00a0Jeu\u3000"), "Jeu");  // Unicode blanks too
    EXPECT_EQ(clean_text(std::string(300, 'a')), std::string(255, 'a'));
    // Characters, not bytes: 300 two-byte letters keep 255 letters (510 bytes).
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "é";
    // "é" is two bytes in UTF-8, so the cap counts characters: 255 letters × 2 = 510 bytes, not
    // 255 bytes.
    EXPECT_EQ(clean_text(accents)->size(), 510u);
}

TEST(GameHint, HintFieldsWithoutAProcess) {
    EXPECT_EQ(hint_for_window("  Ma partie ", " Jeu ", std::nullopt),
              (recorder_core::GameHint{"Ma partie", "Jeu", std::nullopt, std::nullopt}));
    // A blank title and an empty class both become absent fields, which equals a
    // default-constructed hint.
    EXPECT_EQ(hint_for_window("   ", "", std::nullopt), (recorder_core::GameHint{}));
    // A process that does not exist has no executable.
    EXPECT_EQ(hint_for_window("t", "", 0x7ffffff0u).exe_name, std::nullopt);
}

// The test's own pid makes the expected name the file name of this test binary; that binary is not
// inside a steamapps/common folder, so no app id is found.
TEST(GameHint, ExecutableNameOfARunningProcess) {
    const auto hint = hint_for_window("t", "a", static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(hint.exe_name, fs::read_symlink("/proc/self/exe").filename().string());
    EXPECT_EQ(hint.steam_app_id, std::nullopt);
}

// The match on "steamapps" and "common" ignores case (SteamApps/Common counts), needs a game
// folder after them, and returns the steamapps folder with the game folder's name.
TEST(SteamInstallDir, FindsTheNearestSteamappsCommonPair) {
    struct Case {
        const char* path;
        std::optional<std::pair<fs::path, std::string>> expected;
    };
    const Case cases[] = {
        {"/Users/a/Library/Application Support/Steam/SteamApps/Common/MyGame/Game.app/Contents/MacOS/Game",
         std::make_pair(fs::path("/Users/a/Library/Application Support/Steam/SteamApps"), std::string("MyGame"))},
        {"/home/a/.steam/steam/steamapps/common/Dota 2/game/bin/linuxsteamrt64/dota2",
         std::make_pair(fs::path("/home/a/.steam/steam/steamapps"), std::string("Dota 2"))},
        // The pair nearest the end wins.
        {"/steamapps/common/outer/steamapps/common/inner/bin",
         std::make_pair(fs::path("/steamapps/common/outer/steamapps"), std::string("inner"))},
        // The game folder itself is enough, even as the last component.
        {"/lib/steamapps/common/Game", std::make_pair(fs::path("/lib/steamapps"), std::string("Game"))},
        {"/lib/steamapps/common", std::nullopt},
        {"/lib/steamapps/other/Game/bin", std::nullopt},
        {"steamapps/common", std::nullopt},
        {"/usr/bin/game", std::nullopt},
    };
    // Streaming the path makes a failure report which case broke.
    for (const auto& c : cases) EXPECT_EQ(steam_install_dir(c.path), c.expected) << c.path;
    // A game folder that is not UTF-8 gives nothing.
    EXPECT_EQ(steam_install_dir(std::string("/l/steamapps/common/\xff\xfe/x")), std::nullopt);
}

// Keys match without regard to case; appid must be a decimal that fits in 32 bits. A leading '+'
// is accepted, while '-', letters, an empty value and 4294967296 (one past the maximum) are
// rejected.
TEST(ParseAppManifest, KeysAndValues) {
    struct Case {
        const char* text;
        std::optional<std::string> dir;
        std::optional<std::uint32_t> id;
    };
    const Case cases[] = {
        {"\"AppState\"\n{\n\t\"appid\"\t\t\"570\"\n\t\"installdir\"\t\t\"dota 2 beta\"\n}\n", "dota 2 beta", 570u},
        {"\t\"InstallDir\"\t\t\"MyGame\"\r\n\t\"AppID\"\t\"+570\"\r\n", "MyGame", 570u},
        {"\"appid\" \"-570\"\n", std::nullopt, std::nullopt},
        {"\"appid\" \"57x\"\n", std::nullopt, std::nullopt},
        {"\"appid\" \"\"\n\"appid\" \"+\"\n", std::nullopt, std::nullopt},
        {"\"appid\" \"4294967296\"\n", std::nullopt, std::nullopt},
        {"\"appid\" \"4294967295\"\n", std::nullopt, 4294967295u},
        // A failed value leaves room for a later line; the first good one stays.
        {"\"appid\" \"bad\"\n\"appid\" \"10\"\n\"appid\" \"20\"\n", std::nullopt, 10u},
        {"\"installdir\" \"first\"\n\"installdir\" \"second\"\n", "first", std::nullopt},
        {"\"installdir\" \"C:\\\\Games\\\\\\\\x\"\n", "C:\\Games\\\\x", std::nullopt},
        {"\"installdir\"\n\"appid\" 570\n", std::nullopt, std::nullopt},  // a key without a quoted value
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // parse_app_manifest returns the install folder and the app id as a pair of optionals.
        const auto [dir, id] = parse_app_manifest(c.text);
        EXPECT_EQ(dir, c.dir) << c.text;
        EXPECT_EQ(id, c.id) << c.text;
    }
}

class SteamLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and test name keep each test, and each concurrently running test process, in a
        // folder of its own.
        root_ = fs::temp_directory_path() / ("lumenta-steam-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left by an earlier run that crashed with the same pid and test name.
        fs::remove_all(root_);
        steamapps_ = root_ / "SteamLibrary" / "steamapps";
        // MyGame/bin holds the executable the tests spawn; Other is the target of an unrelated
        // manifest.
        fs::create_directories(steamapps_ / "common" / "MyGame" / "bin");
        fs::create_directories(steamapps_ / "common" / "Other");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Binary mode writes the bytes unchanged, including CRLF and invalid UTF-8; the temporary
    // stream closes at the end of the statement, so the file is complete before the next line.
    void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    fs::path game_exe() const { return steamapps_ / "common" / "MyGame" / "bin" / "game"; }

    fs::path root_, steamapps_;
};

// Only appmanifest_*.acf files count, so notes.txt and appmanifest_.ac, whose app ids are 1 and 2,
// must lose. The installdir "mygame" still matches the folder MyGame, so 570 wins over the
// manifest for Other.
TEST_F(SteamLibrary, MatchingManifestGivesTheAppId) {
    write(steamapps_ / "appmanifest_10.acf", "\"appid\" \"10\"\n\"installdir\" \"Other\"\n");
    write(steamapps_ / "appmanifest_570.acf", "\"AppState\"\n{\n\t\"appid\"\t\"570\"\n\t\"installdir\"\t\"mygame\"\n}\n");
    write(steamapps_ / "notes.txt", "\"installdir\" \"MyGame\"\n\"appid\" \"1\"\n");  // not a manifest name
    write(steamapps_ / "appmanifest_.ac", "\"installdir\" \"MyGame\"\n\"appid\" \"2\"\n");
    EXPECT_EQ(steam_app_id_for(game_exe()), 570u);
    // A game folder no manifest names, and a path outside any library, both give nothing.
    EXPECT_EQ(steam_app_id_for(steamapps_ / "common" / "Missing" / "x"), std::nullopt);
    EXPECT_EQ(steam_app_id_for("/usr/bin/true"), std::nullopt);
}

// A manifest naming the folder but lacking an appid yields no id rather than an error.
TEST_F(SteamLibrary, MatchingManifestWithoutAppIdGivesNothing) {
    write(steamapps_ / "appmanifest_1.acf", "\"installdir\" \"MyGame\"\n");
    EXPECT_EQ(steam_app_id_for(game_exe()), std::nullopt);
}

TEST_F(SteamLibrary, UnreadableFolderOrManifestIsSkipped) {
    // The written bytes end with one that is not valid UTF-8, so this manifest is skipped even
    // though its installdir and appid match.
    write(steamapps_ / "appmanifest_1.acf", std::string("\"installdir\" \"MyGame\"\n\"appid\" \"5\"\n\xff", 36));
    EXPECT_EQ(steam_app_id_for(game_exe()), std::nullopt) << "a manifest that is not text is skipped";
    // A directory carrying a manifest's name must be passed over without failing the lookup.
    fs::create_directories(steamapps_ / "appmanifest_9.acf");  // a folder with a manifest's name
    EXPECT_EQ(steam_app_id_for(game_exe()), std::nullopt);
    // A steamapps folder that does not exist on disk gives nothing.
    EXPECT_EQ(steam_app_id_for(root_ / "nowhere" / "steamapps" / "common" / "MyGame" / "x"), std::nullopt);
}

TEST_F(SteamLibrary, HintOfAGameRunningFromTheLibrary) {
    write(steamapps_ / "appmanifest_570.acf", "\"appid\" \"570\"\n\"installdir\" \"MyGame\"\n");
    // A copy of sleep placed at the game's path makes /proc/<pid>/exe point inside the library;
    // owner_all makes the copy executable.
    fs::copy_file("/bin/sleep", game_exe());
    fs::permissions(game_exe(), fs::perms::owner_all);
    const std::string exe = game_exe().string();
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("30"), nullptr};
    pid_t pid = -1;
    // The "30" argument keeps the child alive for the whole query; it is killed right after.
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    // /proc names the executable once the new program runs.
    for (int i = 0; i < 200; ++i) {
        std::error_code ec;
        // Polls for up to 200 × 5 ms = 1 s until the spawned image has replaced the forked one.
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == game_exe()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto hint = hint_for_window("My Game", "MyGame", static_cast<std::uint32_t>(pid));
    kill(pid, SIGKILL);
    // Reaping the killed child keeps it from lingering as a zombie until the test binary exits.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(hint, (recorder_core::GameHint{"My Game", "MyGame", "game", 570u}));
}

// The Windows form Wine gives a Unix path on its Z: drive.
std::string on_z_drive(const fs::path& path) {
    // For example /tmp/x/game.exe becomes Z:\tmp\x\game.exe; starting the replace after "Z:"
    // leaves the drive prefix as it is.
    std::string out = "Z:" + path.string();
    std::replace(out.begin() + 2, out.end(), '/', '\\');
    return out;
}

TEST_F(SteamLibrary, WindowsPathsMapBackThroughThePrefixDrives) {
    const fs::path prefix = root_ / "pfx";
    // The c: link is relative to dosdevices and d: is absolute, so both link forms are resolved.
    fs::create_directories(prefix / "dosdevices");
    fs::create_directories(prefix / "drive_c" / "Games");
    fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
    fs::create_directory_symlink(root_ / "SteamLibrary", prefix / "dosdevices" / "d:");
    // An empty path stands for no Wine prefix, where only the Z: drive can be mapped.
    const fs::path no_prefix;
    const struct {
        std::string windows;
        fs::path prefix;
        std::optional<fs::path> expected;
    } cases[] = {
        {"Z:\\home\\ana\\game.exe", no_prefix, fs::path("/home/ana/game.exe")},
        {"z:/home//ana\\game.exe", no_prefix, fs::path("/home/ana/game.exe")},
        {"\\\\?\\Z:\\home\\game.exe", no_prefix, fs::path("/home/game.exe")},
        {"/home/ana/game.exe", prefix, fs::path("/home/ana/game.exe")},  // already a Unix path
        {"C:\\Games\\game.exe", prefix, fs::canonical(prefix / "drive_c") / "Games" / "game.exe"},
        {"d:\\steamapps\\common\\MyGame\\game.exe", prefix, game_exe().parent_path().parent_path() / "game.exe"},
        {"Z:\\home\\game.exe", prefix, fs::path("/home/game.exe")},  // no z: link: Wine's default root
        {"C:\\Games\\game.exe", no_prefix, std::nullopt},
        {"E:\\game.exe", prefix, std::nullopt},
        {"game.exe", prefix, std::nullopt},
        {"1:\\game.exe", prefix, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(unix_path_for_windows(c.windows, c.prefix), c.expected) << c.windows;
}

// A game under Proton: /proc/{pid}/exe is Proton's Wine loader inside the Steam library, the
// command line names the game's Windows executable, the environment holds Steam's and Wine's
// variables.
TEST_F(SteamLibrary, HintOfAGameRunningUnderProton) {
    write(steamapps_ / "appmanifest_570.acf", "\"appid\" \"570\"\n\"installdir\" \"MyGame\"\n");
    // Proton's own folder has a manifest too, so a lookup from the loader's path would find
    // 2805730; the last case checks it is never reported.
    write(steamapps_ / "appmanifest_2805730.acf", "\"appid\" \"2805730\"\n\"installdir\" \"Proton 9.0\"\n");
    const fs::path loader = steamapps_ / "common" / "Proton 9.0" / "files" / "bin" / "wine64-preloader";
    fs::create_directories(loader.parent_path());
    fs::copy_file("/bin/sleep", loader);
    fs::permissions(loader, fs::perms::owner_all);
    const fs::path game = steamapps_ / "common" / "MyGame" / "game.exe";
    write(game, "MZ");
    fs::create_directories(steamapps_ / "common" / "Unlisted");
    // The prefix follows the compatdata/<appid>/pfx layout; z: points to the root and d: to the
    // library, matching the Windows paths the cases use.
    const fs::path prefix = steamapps_ / "compatdata" / "570" / "pfx";
    fs::create_directories(prefix / "dosdevices");
    fs::create_directory_symlink("/", prefix / "dosdevices" / "z:");
    fs::create_directory_symlink(root_ / "SteamLibrary", prefix / "dosdevices" / "d:");
    const std::string wine_prefix = "WINEPREFIX=" + prefix.string();

    // The cases show the precedence: a manifest for the game's folder first, then a steam_app_<n>
    // window class (4242 over 777), then SteamAppId. With no Windows executable named, nothing is
    // reported, even when SteamAppId is 0.
    const struct {
        const char* what;
        std::string arg0;
        std::string window_class;
        std::vector<std::string> environment;
        recorder_core::GameHint expected;
    } cases[] = {
        {"the game's folder names the app", on_z_drive(game), "steam_app_570", {wine_prefix, "SteamAppId=570"},
         {"Jeu", "steam_app_570", "game.exe", 570u}},
        {"a drive of the prefix", "D:\\steamapps\\common\\MyGame\\Game.EXE", "game.exe", {wine_prefix},
         {"Jeu", "game.exe", "Game.EXE", 570u}},
        {"the whole command line in one argument, Z: by default",
         "\"" + on_z_drive(game) + "\" -windowed", "Wine", {}, {"Jeu", "Wine", "game.exe", 570u}},
        {"no manifest: the window class", on_z_drive(steamapps_ / "common" / "Unlisted" / "unlisted.exe"),
         "steam_app_4242", {wine_prefix, "SteamAppId=777"}, {"Jeu", "steam_app_4242", "unlisted.exe", 4242u}},
        {"no manifest, no class: SteamAppId", "C:\\Games\\unlisted.exe", "unlisted.exe", {"SteamAppId=777"},
         {"Jeu", "unlisted.exe", "unlisted.exe", 777u}},
        {"no executable on the command line: never Proton's own app", "wine64-preloader", "Wine", {"SteamAppId=0"},
         {"Jeu", "Wine", "wine64-preloader", std::nullopt}},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>(c.arg0.c_str()), const_cast<char*>("30"), nullptr};
        std::vector<char*> envp;
        for (const auto& e : c.environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid_t pid = -1;
        // The loader is spawned with argv[0] set to the Windows path, so /proc shows the loader as
        // exe while cmdline names the game; envp replaces the environment entirely.
        ASSERT_EQ(posix_spawn(&pid, loader.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0) << c.what;
        // The kernel names the new executable a moment before it sets up the arguments.
        const std::string proc = "/proc/" + std::to_string(pid);
        // Waits up to 1000 × 5 ms = 5 s for both the new exe link and a non-empty command line.
        for (int i = 0; i < 1000; ++i) {
            std::error_code ec;
            std::ifstream cmdline(proc + "/cmdline");
            // cmdline is reopened on each pass because it reads empty until the arguments are in
            // place.
            if (fs::read_symlink(proc + "/exe", ec) == loader && cmdline.peek() != EOF) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto hint = hint_for_window("Jeu", c.window_class, static_cast<std::uint32_t>(pid));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        EXPECT_EQ(hint, c.expected) << c.what;
    }
}

}  // namespace
