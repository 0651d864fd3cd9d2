/*
 * Tests how video sources are listed, labelled and filtered, how EDID blocks are parsed and how
 * the main monitor is chosen. The early tests use FakeEnumerator, which hands back whatever
 * display and window results the test stored, so no X server is needed for them. The ListSources
 * tests start a private display with test windows, compare the whole list from list_sources, then
 * spawn a VideoCapture for each listed source. Those captures run once with an empty capture
 * variable and once with "x11", and ScopedEnv restores the environment after each pass.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "recorder_capture/sources.hpp"
#include "recorder_capture/video.hpp"
#include "recorder_capture/x11/enumeration.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/testing/log_lines.hpp"
#include "video_fakes.hpp"
#include "video_test_display.hpp"

namespace {

using namespace recorder_capture::sources;
using namespace std::chrono_literals;
using recorder_capture::CaptureError;
using recorder_core::Err;
using recorder_core::GameHint;
using recorder_core::Result;
using recorder_core::VideoSource;
using recorder_core::VideoSourceInfo;
using recorder_core::testing::ScopedEnv;

// Each call returns the stored field as it stands, and both default to an empty list, so a test
// can make either listing fail on its own by storing an Err.
class FakeEnumerator final : public SourceEnumerator {
public:
    Result<std::vector<DisplayDescription>, std::string> display_list = std::vector<DisplayDescription>{};
    Result<std::vector<WindowDescription>, std::string> window_list = std::vector<WindowDescription>{};

    Result<std::vector<DisplayDescription>, std::string> displays() override { return display_list; }
    Result<std::vector<WindowDescription>, std::string> windows() override { return window_list; }
};

// Builds a window that is not minimized, with the last field left empty; the default 800x600 size
// passes the 64-pixel lower bound that WindowsWorthOffering shows.
WindowDescription window(std::uint32_t id, std::string title, std::string app = "Jeu", std::uint32_t w = 800,
                         std::uint32_t h = 600) {
    return WindowDescription{id, false, w, h, std::move(title), std::move(app), std::nullopt};
}

// The label is the name when there is one, otherwise "Display #" followed by the third field, not
// the id; "(principal)" is added when the fourth field is true. For example, id 99 with third
// field 7 gives "Display #7 (principal)".
TEST(ListVideoSources, DisplayLabels) {
    FakeEnumerator e;
    e.display_list = std::vector<DisplayDescription>{
        {5, "DELL U2720Q", 41001, true, 3840, 2160},
        {6, std::nullopt, 41234, false, 1920, 1080, 3840, 0},
        {99, std::nullopt, 7, true, 1280, 1024},
    };
    auto listed = list_video_sources(e);
    ASSERT_TRUE(listed.ok());
    // The trailing 3840, 0 of the second display is carried into its VideoSourceInfo unchanged,
    // which is its place on the desktop.
    const std::vector<VideoSourceInfo> expected{
        {"DELL U2720Q (principal)", std::nullopt, VideoSource::monitor(5), 3840, 2160},
        {"Display #41234", std::nullopt, VideoSource::monitor(6), 1920, 1080, 3840, 0},  // with its place
        {"Display #7 (principal)", std::nullopt, VideoSource::monitor(99), 1280, 1024},  // the model, not the id
    };
    EXPECT_EQ(listed.value(), expected);
}

// Of ten windows, only 10, 13 and 15 are kept, and they come after the monitor in their input
// order. The rest are dropped for a title that is blank once trimmed, a width or height of 63 (64
// is kept), being minimized, an unknown minimized state, a missing width or a missing title.
TEST(ListVideoSources, WindowsWorthOffering) {
    FakeEnumerator e;
    e.display_list = std::vector<DisplayDescription>{{1, std::nullopt, 0, false, 640, 480}};
    WindowDescription unreadable_state = window(20, "état illisible");
    // Resetting the optional leaves the minimized state unknown, and such a window is dropped like
    // a minimized one.
    unreadable_state.minimized.reset();
    WindowDescription minimized = window(21, "réduite");
    minimized.minimized = true;
    WindowDescription no_width = window(22, "sans largeur");
    no_width.width.reset();
    WindowDescription no_title = window(23, "");
    no_title.title.reset();
    e.window_list = std::vector<WindowDescription>{
        window(10, "  Ma partie  "),
        window(11, "   "),
        window(12, "étroite", "Jeu", 63, 600),
        window(13, "juste assez", "Jeu", 64, 64),
        window(14, "basse", "Jeu", 800, 63),
        window(15, "Terminal", ""),
        unreadable_state,
        minimized,
        no_width,
        no_title,
    };
    auto listed = list_video_sources(e);
    ASSERT_TRUE(listed.ok());
    const auto& v = listed.value();
    // One monitor plus the three kept windows.
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].source, VideoSource::monitor(1));

    // The raw title in the label, the trimmed one in the hint.
    EXPECT_EQ(v[1], (VideoSourceInfo{"Jeu —   Ma partie  ", GameHint{"Ma partie", "Jeu", std::nullopt, std::nullopt},
                                     VideoSource::window(10), 800, 600}));
    EXPECT_EQ(v[2].label, "Jeu — juste assez");
    EXPECT_EQ(v[2].source, VideoSource::window(13));
    EXPECT_EQ(v[3].label, "Terminal");  // no application name: the title alone
    EXPECT_EQ(v[3].game_hint, (GameHint{"Terminal", std::nullopt, std::nullopt, std::nullopt}));
}

// A 300-character title stays whole in the label, while the hint's window_title is cut to 255
// characters.
TEST(ListVideoSources, LongTitleStaysWholeInTheLabelButNotInTheHint) {
    FakeEnumerator e;
    const std::string title(300, 'x');
    e.window_list = std::vector<WindowDescription>{window(1, title, "")};
    auto listed = list_video_sources(e);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed.value().size(), 1u);
    EXPECT_EQ(listed.value()[0].label, title);
    EXPECT_EQ(listed.value()[0].game_hint->window_title, std::string(255, 'x'));
}

// A failed display listing turns into a screenshot CaptureError carrying the same message. A
// failed window listing is only logged once at WARN level, and the monitors are still returned.
TEST(ListVideoSources, OnlyADisplayListingFailureFails) {
    FakeEnumerator e;
    e.display_list = Err(std::string("extension RandR absente"));
    auto failed = list_video_sources(e);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), CaptureError::screenshot("extension RandR absente"));

    FakeEnumerator w;
    w.display_list = std::vector<DisplayDescription>{{1, std::nullopt, 0, false, 640, 480}};
    w.window_list = Err(std::string("connexion au serveur X perdue"));
    // LogLines is created before the listing call so that it records the warning the call writes.
    const recorder_core::testing::LogLines logged;
    auto listed = list_video_sources(w);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed.value().size(), 1u);
    const auto warned = logged.containing("énumération des fenêtres impossible : connexion au serveur X perdue");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
}

// Builds a 128-byte EDID block with the 8-byte header and the product code stored low byte first:
// 0xA0B1 gives e[10] = 0xB1 and e[11] = 0xA0. Each 18-byte descriptor is tagged by its byte at
// offset 3. The first, at 54, is tagged as range limits; the second, at 72, holds the name when
// one is given, from offset 5 on.
std::vector<std::uint8_t> edid_with(std::uint16_t product, const char* name) {
    std::vector<std::uint8_t> e(128, 0);
    const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), e.begin());
    e[10] = product & 0xFF;
    e[11] = product >> 8;
    // Descriptor 1: a range limits block; descriptor 2: the name.
    e[54 + 3] = 0xFD;
    if (name) {
        const std::size_t d = 72;
        e[d + 3] = 0xFC;
        std::size_t i = d + 5;
        // At most 13 characters fit, from d + 5 up to d + 18.
        for (const char* p = name; *p && i < d + 18; ++p) e[i++] = static_cast<std::uint8_t>(*p);
        // The line feed is written only when the name leaves room for it. A 13-character name has
        // no terminator, and the parser must still read it whole.
        if (i < d + 18) e[i++] = 0x0A;
        while (i < d + 18) e[i++] = 0x20;
    }
    return e;
}

// parse_edid returns a name and a product code, or no name when there is no name descriptor. It
// returns nothing when header byte 1 is zeroed or when the block is only 64 bytes long.
TEST(Edid, NameAndProductCode) {
    auto named = recorder_capture::x11::parse_edid(edid_with(0xA0B1, "DELL U2720Q"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name, "DELL U2720Q");
    EXPECT_EQ(named->product_code, 0xA0B1);

    auto full = recorder_capture::x11::parse_edid(edid_with(1, "ABCDEFGHIJKLM"));  // 13 characters, no line feed
    EXPECT_EQ(full->name, "ABCDEFGHIJKLM");

    auto unnamed = recorder_capture::x11::parse_edid(edid_with(42, nullptr));
    ASSERT_TRUE(unnamed);
    EXPECT_FALSE(unnamed->name);
    EXPECT_EQ(unnamed->product_code, 42);

    auto broken = edid_with(42, "X");
    broken[1] = 0;
    EXPECT_FALSE(recorder_capture::x11::parse_edid(broken));
    EXPECT_FALSE(recorder_capture::x11::parse_edid(std::vector<std::uint8_t>(64, 0)));
}

// When no monitor is marked primary, the one at (0, 0) is marked, wherever it sits in the list. An
// already marked monitor stays the only main one, even when another sits at the origin. With
// nothing at the origin, none is marked, and an empty list is accepted.
TEST(Monitors, TheOneAtTheOriginIsMainWhenNoneIsMarked) {
    using recorder_capture::x11::Monitor;
    auto at = [](std::uint32_t id, std::int16_t x, std::int16_t y, bool primary = false) {
        Monitor m;
        m.id = id;
        m.x = x;
        m.y = y;
        m.width = 1920;
        m.height = 1080;
        m.primary = primary;
        return m;
    };
    const struct {
        const char* what;
        std::vector<Monitor> monitors;
        std::vector<bool> main;
    } cases[] = {
        {"one screen, none marked", {at(1, 0, 0)}, {true}},
        {"origin second in the list", {at(1, 1920, 0), at(2, 0, 0)}, {false, true}},
        {"a marked one stays the only main", {at(1, 0, 0), at(2, 1920, 0, true)}, {false, true}},
        {"none at the origin", {at(1, -1920, 0), at(2, 1920, 0)}, {false, false}},
        {"no monitors", {}, {}},
    };
    for (const auto& c : cases) {
        auto monitors = c.monitors;
        recorder_capture::x11::mark_main_monitor(monitors);
        std::vector<bool> main;
        for (const auto& m : monitors) main.push_back(m.primary);
        EXPECT_EQ(main, c.main) << c.what;
    }
}

// Keeps only the file name of the /proc/self/exe link. The game hint's third field expects this
// name for a test window that has its pid set, because these windows are created by this process.
std::string own_executable_name() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

// Captures each listed source briefly through the path chosen by LUMENTA_CAPTURE; its size.
std::optional<std::pair<std::uint32_t, std::uint32_t>> capture_once(const VideoSource& source) {
    using namespace recorder_capture::video;
    // The sink and the test share this record: the capture thread appends frames to it, and the
    // test polls its size.
    auto seen = std::make_shared<video_test::RecordingSink::Shared>();
    Sinks sinks;
    sinks.push_back(std::make_unique<video_test::RecordingSink>(seen));
    auto capture =
        VideoCapture::spawn(VideoCaptureConfig{source, std::chrono::steady_clock::now(), 30, 1920, 1080}, std::move(sinks));
    if (!capture.ok()) {
        ADD_FAILURE() << source.debug() << ": " << capture.error().display();
        return std::nullopt;
    }
    // Waits up to 3 s for two frames, then stops the thread through its flag and joins it before
    // reading the record. The size is taken from the second frame.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (seen->size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    capture->stop_flag()->store(true);
    EXPECT_TRUE(capture->join().ok());
    if (seen->size() < 2) return std::nullopt;
    const auto frame = seen->snapshot()[1];
    return std::make_pair(frame.width, frame.height);
}

void expect_every_source_captured(const std::vector<VideoSourceInfo>& video) {
    // The empty string and "x11" are the two capture-path settings tried. Every source must yield
    // frames of exactly its listed width and height under both.
    for (const char* path : {"", "x11"}) {
        ScopedEnv env;
        env.set(recorder_capture::video::CAPTURE_VARIABLE, path);
        for (const auto& info : video) {
            const auto size = capture_once(info.source);
            ASSERT_TRUE(size) << info.label << " via '" << path << "'";
            EXPECT_EQ(*size, std::make_pair(info.width, info.height)) << info.label << " via '" << path << "'";
        }
    }
}

// Five windows on a 640x480 display, three of which are dropped: one with a blank title, one 63
// pixels wide and one never mapped. The window without a pid gets no executable name in its hint,
// and a window without an application class is labelled by its title alone.
TEST(ListSources, DesktopWithoutWindowManager) {
    video_test::PrivateDisplay display(640, 480);
    ASSERT_TRUE(display.ok());
    using video_test::TestWindow;
    TestWindow game(display, {.x = 10, .y = 10, .width = 300, .height = 200, .title = "Partie", .app_class = "Jeu"});
    TestWindow blank(display, {.x = 20, .y = 20, .width = 300, .height = 200, .title = "   ", .app_class = "Jeu"});
    TestWindow narrow(display, {.x = 30, .y = 30, .width = 63, .height = 200, .title = "étroite", .app_class = "Jeu"});
    TestWindow hidden(display, {.x = 40, .y = 40, .width = 300, .height = 200, .title = "cachée", .map = false});
    TestWindow plain(display, {.x = 50, .y = 250, .width = 200, .height = 100, .title = "sans classe", .set_pid = false});

    auto listed = recorder_capture::list_sources();
    ASSERT_TRUE(listed.ok()) << listed.error().display();
    const auto& video = listed.value().video;
    const std::vector<VideoSourceInfo> expected{
        // Xvfb marks no output primary: the monitor at the origin is the main one.
        {"Display #0 (principal)", std::nullopt, VideoSource::monitor(display.monitor_id()), 640, 480},
        {"Jeu — Partie", GameHint{"Partie", "Jeu", own_executable_name(), std::nullopt}, VideoSource::window(game.id()),
         300, 200},
        {"sans classe", GameHint{"sans classe", std::nullopt, std::nullopt, std::nullopt},
         VideoSource::window(plain.id()), 200, 100},
    };
    EXPECT_EQ(video, expected);

    expect_every_source_captured(video);
}

// With a window manager running, the list is polled for up to 60 s until both windows appear,
// because start-up and mapping are slow on a loaded machine. After one window is minimized, the
// list is polled again until only the other is left.
TEST(ListSources, WindowManagerClientListSkipsMinimizedWindows) {
    video_test::PrivateDisplay display(800, 600);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.start_window_manager()) << "openbox did not start";
    using video_test::TestWindow;
    TestWindow game(display, {.x = 10, .y = 10, .width = 300, .height = 200, .title = "Partie", .app_class = "Jeu"});
    TestWindow later(display, {.x = 50, .y = 50, .width = 300, .height = 200, .title = "Réduite", .app_class = "Jeu"});

    // Returns an empty list when listing fails; that never equals the expected lists, so the
    // polling loops keep trying until their deadline.
    auto listed_titles = [&] {
        std::vector<std::string> labels;
        auto listed = recorder_capture::list_sources();
        EXPECT_TRUE(listed.ok());
        if (listed.ok()) {
            for (const auto& info : listed.value().video) labels.push_back(info.label);
        }
        return labels;
    };
    const std::vector<std::string> both{"Display #0 (principal)", "Jeu — Partie", "Jeu — Réduite"};
    // Generous: a loaded machine starts the window manager and maps the windows slowly.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (listed_titles() != both && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(listed_titles(), both) << "the window manager lists both windows";

    later.minimize();
    const std::vector<std::string> one{"Display #0 (principal)", "Jeu — Partie"};
    const auto minimized_by = std::chrono::steady_clock::now() + 60s;
    while (listed_titles() != one && std::chrono::steady_clock::now() < minimized_by) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(listed_titles(), one);

    auto listed = recorder_capture::list_sources();
    ASSERT_TRUE(listed.ok());
    // Under a window manager the listed id must still be the client window the test created.
    EXPECT_EQ(listed.value().video[1].source, VideoSource::window(game.id()));  // the client, not its frame
    expect_every_source_captured(listed.value().video);
}

// With DISPLAY unset, list_sources fails with a screenshot error that names the missing variable.
TEST(ListSources, NoDisplayFails) {
    ScopedEnv env;
    env.unset("DISPLAY");
    auto listed = recorder_capture::list_sources();
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().display(), "capture d'écran : affichage X inaccessible (DISPLAY n'est pas défini)");
}

}  // namespace
