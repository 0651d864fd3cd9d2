// The window model alone, on test channels: the publish and join forms, REC/STOP clicks, the
// source lists, the toasts and the cloud events the window keeps for itself. No GUI toolkit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model_test_rig.hpp"

namespace {

using namespace lumenta::model;
using namespace lumenta::model::testing;
using namespace std::chrono_literals;
namespace api = recorder_cloud::api;
using recorder_core::AudioDevice;
using recorder_core::AudioDeviceId;
using recorder_core::GameHint;
using recorder_core::SourceList;
using recorder_core::VideoSource;
using recorder_core::VideoSourceInfo;
using recorder_engine::EngineState;

// Builds a capture session with only its id set and its status set to Lobby; every other field
// keeps its default, which is all the session events in these tests need.
api::CaptureSession lobby(const char* id) {
    api::CaptureSession s;
    s.id = id;
    s.status = api::SessionStatus::Lobby;
    return s;
}

// Game results count only while a search is open and only when their query equals the one that
// search last sent. Sessions arriving, changing or clearing leave the publish form, its results
// and the join code alone.
TEST(WindowModelPublishForm, GameResultsOnlyForTheQueryLastSentAndTheFormOutlivesSessions) {
    Rig rig;
    auto& form = rig.model->publish_form;
    const std::vector<api::GameSummary> games{{"game-cs2", "Counter-Strike 2", std::nullopt, 2023}};
    // No search is open yet, so these results have nowhere to go and are dropped.
    rig.model->apply_cloud_events({CloudEvent::GameResults{"cou", games}});
    EXPECT_FALSE(form.search.has_value()) << "no search open: the results are dropped";
    // The typed query and the query last sent are both "count", so an answer for "cou" is stale
    // and one for "count" fills the results.
    form.search = GameSearch{"count", "count", {}};
    rig.model->apply_cloud_events({CloudEvent::GameResults{"cou", games}});
    EXPECT_TRUE(form.search->results.empty()) << "an older query's answer";
    rig.model->apply_cloud_events({CloudEvent::GameResults{"count", games}});
    EXPECT_EQ(form.search->results, games);

    form.title = "titre";
    form.game = GameChoice{GameChoice::NoGame{}};
    rig.model->join_code = "AB12";
    // In this batch the session is replaced and then cleared, yet none of the form fields set
    // above may change.
    rig.model->apply_cloud_events({CloudEvent::Session{lobby("cs_1")}});
    rig.model->apply_cloud_events({CloudEvent::Session{lobby("cs_2")}, CloudEvent::Session{std::nullopt}});
    EXPECT_EQ(form.title, "titre");
    EXPECT_TRUE(form.game.has_value());
    EXPECT_EQ(form.search->results, games);
    EXPECT_EQ(rig.model->join_code, "AB12");
}

// Discard and publish each send exactly one cloud command and then reset the form's game and
// search. Discard keeps the typed title, while publish sends it trimmed and then empties it.
TEST(WindowModelPublishForm, PublishSendsTheTrimmedTitleAndTheChoiceDiscardKeepsTheTitle) {
    Rig rig;
    auto& form = rig.model->publish_form;
    // Surrounding spaces are kept in the field itself; they disappear only from what publish
    // sends.
    form.title = "  Scrim ";
    form.game = GameChoice{GameChoice::NoGame{}};
    form.search = GameSearch{};
    rig.model->discard();
    auto sent = Rig::drain(rig.cloud);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].is<CloudCommand::Discard>());
    EXPECT_EQ(form.title, "  Scrim ");
    EXPECT_FALSE(form.game);
    EXPECT_FALSE(form.search);

    // A free-text game choice must reach the Publish command unchanged, not as the detected game.
    form.game = GameChoice{GameChoice::Free{"Jeu maison"}};
    form.search = GameSearch{};
    rig.model->publish();
    sent = Rig::drain(rig.cloud);
    ASSERT_EQ(sent.size(), 1u);
    const auto* publish = sent[0].get_if<CloudCommand::Publish>();
    ASSERT_NE(publish, nullptr);
    // "  Scrim " trimmed on both sides gives "Scrim".
    EXPECT_EQ(publish->title, "Scrim");
    EXPECT_EQ(publish->game, (std::optional(GameChoice{GameChoice::Free{"Jeu maison"}})));
    EXPECT_TRUE(form.title.empty());
    EXPECT_FALSE(form.game) << "back to the detected game";
    EXPECT_FALSE(form.search);
}

// The invite code sent is the argument given to join_session, not the field's text. The field "
// ab12 " is emptied all the same.
TEST(WindowModelJoinForm, JoiningSendsTheCodeAndEmptiesTheField) {
    Rig rig;
    rig.model->join_code = " ab12 ";
    rig.model->join_session("AB12");
    const auto sent = Rig::drain(rig.cloud);
    ASSERT_EQ(sent.size(), 1u);
    const auto* join = sent[0].get_if<CloudCommand::JoinSession>();
    ASSERT_NE(join, nullptr);
    EXPECT_EQ(join->invite_code, "AB12");
    EXPECT_TRUE(rig.model->join_code.empty());
}

// Every REC/STOP action is checked twice. A second click within REC_STOP_CLICK_GAP is ignored, and
// a click exactly at the gap acts again. The None action sends nothing to either channel.
TEST(WindowModelRecStop, EachActionSendsItsCommandOncePerClickGap) {
    using A = RecStopAction;
    struct Case {
        A action;
        std::size_t engine;  // Start or Stop on the engine
        std::size_t cloud;   // StartRecording or StopRecording to the worker
    };
    // One fixed instant lets each click time be built exactly from the gap.
    const auto t = std::chrono::steady_clock::now();
    for (const auto& c : {Case{A::EngineStart, 1, 0}, Case{A::EngineStop, 1, 0}, Case{A::CloudStart, 0, 1},
                          Case{A::CloudStop, 0, 1}, Case{A::None, 0, 0}}) {
        Rig rig;
        rig.model->rec_stop(c.action, t);
        // One millisecond short of the gap, so this click still counts as part of the first one.
        rig.model->rec_stop(c.action, t + REC_STOP_CLICK_GAP - 1ms);  // the second click of a double click
        const auto engine = Rig::drain(rig.engine);
        const auto cloud = Rig::drain(rig.cloud);
        EXPECT_EQ(engine.size(), c.engine);
        EXPECT_EQ(cloud.size(), c.cloud);
        // Each clause reads only the queue its own action should have filled, so only the command
        // matching the case's action is checked.
        const bool right_command = (c.action == A::EngineStart && engine.at(0).is<EngineCommand::Start>()) ||
                                   (c.action == A::EngineStop && engine.at(0).is<EngineCommand::Stop>()) ||
                                   (c.action == A::CloudStart && cloud.at(0).is<CloudCommand::StartRecording>()) ||
                                   (c.action == A::CloudStop && cloud.at(0).is<CloudCommand::StopRecording>()) ||
                                   c.action == A::None;
        EXPECT_TRUE(right_command);
        // Exactly REC_STOP_CLICK_GAP after the first click, so the gap counts as over at that
        // instant.
        rig.model->rec_stop(c.action, t + REC_STOP_CLICK_GAP);
        EXPECT_EQ(Rig::drain(rig.engine).size() + Rig::drain(rig.cloud).size(), c.engine + c.cloud)
            << "a click once the gap is over acts again";
    }
}

}  // namespace

namespace {

// A pick is a change only when it differs from the configuration; the frame sends the change once.
TEST(WindowModelConfiguration, PicksAreChangesOnlyWhenTheyDiffer) {
    // Each pick returns true only when it changes the configuration. Picking the same value again
    // returns false, and nothing reaches the engine from picking alone.
    Rig rig;
    auto& model = *rig.model;
    // The first pick of a monitor is a change, so the configuration does not start out on monitor
    // 1.
    const auto screen = recorder_core::VideoSource::monitor(1);
    EXPECT_TRUE(model.choose_video_source(screen));
    EXPECT_FALSE(model.choose_video_source(screen));
    EXPECT_TRUE(model.choose_video_source(recorder_core::VideoSource::window(7)));
    EXPECT_EQ(model.config.video_source, recorder_core::VideoSource::window(7));

    using recorder_core::AudioInputKind;
    EXPECT_TRUE(model.choose_audio_device(AudioInputKind::Microphone, recorder_core::AudioDeviceId{"pulse:mic"}));
    EXPECT_FALSE(model.choose_audio_device(AudioInputKind::Microphone, recorder_core::AudioDeviceId{"pulse:mic"}));
    // System audio starts with no device, so clearing it again is not a change.
    EXPECT_FALSE(model.choose_audio_device(AudioInputKind::System, std::nullopt));
    EXPECT_EQ(model.config.microphone.device, recorder_core::AudioDeviceId{"pulse:mic"});
    EXPECT_FALSE(model.config.system_audio.device);
    // Clearing a device that was set counts as a change and empties it in the configuration.
    EXPECT_TRUE(model.choose_audio_device(AudioInputKind::Microphone, std::nullopt));
    EXPECT_FALSE(model.config.microphone.device);
    // Picking alone sends nothing: the engine is configured once the frame's edits are in.
    EXPECT_TRUE(Rig::drain(rig.engine).empty());
}

// Builds a session with the given id and status and a fixed invite code, so tests can tell
// sessions apart by id alone.
api::CaptureSession session_with(std::string id, api::SessionStatus status) {
    api::CaptureSession s;
    s.id = std::move(id);
    s.invite_code = "ABCDEF";
    s.status = status;
    return s;
}

// Two monitors and one window whose game hint carries the app id 42 that the hint test expects,
// plus one input device and one output device.
SourceList two_displays_and_a_game() {
    SourceList list;
    list.video.push_back(VideoSourceInfo{"Écran 1", std::nullopt, VideoSource::monitor(1), 1920, 1080});
    list.video.push_back(VideoSourceInfo{"Écran 2", std::nullopt, VideoSource::monitor(2), 1280, 720});
    list.video.push_back(VideoSourceInfo{"Jeu", GameHint{"Jeu", "jeu", "jeu.exe", 42}, VideoSource::window(7), 800, 600});
    list.inputs.push_back(AudioDevice{AudioDeviceId{"pulse:mic"}, "Micro", false, true});
    list.outputs.push_back(AudioDevice{AudioDeviceId{"pulse:out"}, "Sortie", true, true});
    return list;
}

// The first list fills the configuration with the first monitor and the listed microphone and
// pushes one Configure. An identical second list changes nothing, so it pushes nothing.
TEST(WindowModelSources, FirstListPushesTheConfigurationAndAnIdenticalOneNothing) {
    Rig h;
    h.model->apply_sources(two_displays_and_a_game());
    auto commands = h.take_engine_commands();
    ASSERT_EQ(commands.size(), 1u);
    const auto& pushed = std::get<EngineCommand::Configure>(commands[0].value).config;
    EXPECT_EQ(pushed.video_source, VideoSource::monitor(1));
    EXPECT_EQ(pushed.microphone.device, AudioDeviceId{"pulse:mic"});

    h.model->apply_sources(two_displays_and_a_game());
    EXPECT_TRUE(h.take_engine_commands().empty());
}

// The configuration is set to window 7 directly, then a list without that window arrives. The
// model falls back to the first listed source, monitor 1, and pushes that.
TEST(WindowModelSources, AVanishedWindowSwitchesToTheFirstSourceAndPushes) {
    Rig h;
    h.model->apply_sources(two_displays_and_a_game());
    h.take_engine_commands();
    h.model->config.video_source = VideoSource::window(7);
    auto without_game = two_displays_and_a_game();
    without_game.video.pop_back();
    h.model->apply_sources(without_game);
    auto commands = h.take_engine_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(std::get<EngineCommand::Configure>(commands[0].value).config.video_source, VideoSource::monitor(1));
}

// While the engine state is Recording, even a first list that fills the configuration sends no
// Configure.
TEST(WindowModelSources, NothingIsSentWhileTheEngineIsBusy) {
    Rig h;
    h.model->engine_state = EngineState::Recording;
    h.model->apply_sources(two_displays_and_a_game());
    EXPECT_TRUE(h.take_engine_commands().empty());
}

// An edit applied while the engine is Configuring is held back, then goes out as a single
// Configure on the return to Idle. A later pass through Configuring back to Idle sends nothing,
// because nothing changed since that push.
TEST(WindowModelSources, AChangeMadeWhileTheEngineWasBusyGoesOutOnceItIsIdle) {
    Rig h;
    // This path is only compared as a value and never created on disk.
    const auto folder = std::filesystem::temp_directory_path() / "lumenta-model-test-elsewhere";
    h.model->apply_sources(two_displays_and_a_game());
    h.take_engine_commands();
    h.model->apply_engine_event(EngineEvent::StateChanged{EngineState::Configuring});
    h.model->config.output_dir = folder;
    h.model->apply_config();
    EXPECT_TRUE(h.take_engine_commands().empty());
    h.model->apply_engine_event(EngineEvent::StateChanged{EngineState::Idle});
    auto commands = h.take_engine_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(std::get<EngineCommand::Configure>(commands[0].value).config.output_dir, folder);
    // Back to idle once more with nothing changed: nothing is sent again.
    h.model->apply_engine_event(EngineEvent::StateChanged{EngineState::Configuring});
    h.model->apply_engine_event(EngineEvent::StateChanged{EngineState::Idle});
    EXPECT_TRUE(h.take_engine_commands().empty());
}

// The cloud hears the game hint only while there is a session that is not Closed. It is sent once
// on entering each session and once each time the hint changes.
TEST(WindowModelGameHint, SentOnceOnEnteringASessionAndOncePerChange) {
    Rig h;
    h.model->apply_sources(two_displays_and_a_game());
    // Drains the cloud queue, counts its SetGameHint commands and, when asked, records the last
    // hint sent.
    auto count_hints = [&](std::optional<GameHint>* last) {
        std::size_t n = 0;
        for (auto& c : h.take_cloud_commands()) {
            if (auto* hint = c.get_if<CloudCommand::SetGameHint>()) {
                ++n;
                if (last) *last = hint->hint;
            }
        }
        return n;
    };
    h.model->send_game_hint();
    EXPECT_EQ(count_hints(nullptr), 0u) << "no session: nothing sent";

    h.model->controller.session = session_with("s1", api::SessionStatus::Lobby);
    // The hint is seeded with a value, so finding it empty afterwards proves that an empty hint
    // was actually sent.
    std::optional<GameHint> last = GameHint{};
    h.model->send_game_hint();
    EXPECT_EQ(count_hints(&last), 1u);
    EXPECT_FALSE(last) << "a display has no hint, and the first frame sends that";
    h.model->send_game_hint();
    EXPECT_EQ(count_hints(nullptr), 0u);

    // Window 7 carries a hint, so choosing it sends one new hint with app id 42 and no repeat on
    // the next call.
    h.model->config.video_source = VideoSource::window(7);
    h.model->send_game_hint();
    EXPECT_EQ(count_hints(&last), 1u);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->steam_app_id, 42u);
    h.model->send_game_hint();
    EXPECT_EQ(count_hints(nullptr), 0u);

    // A new session id sends the unchanged hint again.
    h.model->controller.session = session_with("s2", api::SessionStatus::Lobby);
    h.model->send_game_hint();
    EXPECT_EQ(count_hints(nullptr), 1u) << "another session hears the hint again";

    h.model->controller.session = session_with("s3", api::SessionStatus::Closed);
    h.model->send_game_hint();
    EXPECT_EQ(count_hints(nullptr), 0u) << "a closed session hears nothing";
}

// A toast survives while its age is below six seconds. At 5999 ms it stays; at exactly 6000 ms and
// beyond it is removed.
TEST(WindowModelToasts, ExpireAtSixWholeSeconds) {
    const auto t = std::chrono::steady_clock::now();
    struct Case {
        std::chrono::milliseconds age;
        bool kept;
    };
    for (const auto& c : {Case{0ms, true}, Case{5900ms, true}, Case{5999ms, true}, Case{6000ms, false}, Case{9000ms, false}}) {
        std::vector<Toast> toasts{Toast{t, "a"}};
        expire_toasts(toasts, t + c.age);
        EXPECT_EQ(toasts.size(), c.kept ? 1u : 0u) << c.age.count();
    }
}

// The search's debounce on a clock of our own: each step edits the query (or not) at a time and
// says what the frame at that time sends.
TEST(GameSearchDebounce, OneSearchPerSettledQueryNeverTheSameTwiceInARow) {
    // Each step gives a time in milliseconds, an optional query edit at that time, and the query
    // the frame is expected to send.
    struct Step {
        int at_ms;
        std::optional<const char*> edit;  // the query after an edit in this frame
        std::optional<const char*> sent;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The cases assume a 300 ms wait after the last edit and a minimum of two characters. In the
    // third case, edits at 0, 100 and 200 ms push the send back to 200 + 300 = 500 ms.
    const Case cases[] = {
        {"two letters, 300 ms later one search", {{0, "ab", {}}, {299, {}, {}}, {300, {}, "ab"}, {900, {}, {}}}},
        {"a single letter sends nothing", {{0, "a", {}}, {300, {}, {}}, {1000, {}, {}}}},
        {"three quick letters, one search for all three",
         {{0, "a", {}}, {100, "ab", {}}, {200, "abc", {}}, {350, {}, {}}, {499, {}, {}}, {500, {}, "abc"}}},
        {"trimmed, and not the same query twice in a row",
         {{0, " ab ", {}}, {300, {}, "ab"}, {400, "ab", {}}, {700, {}, {}}, {800, "abc", {}}, {1100, {}, "abc"},
          {1200, "ab", {}}, {1500, {}, "ab"}}},
        {"characters, not bytes: one accented letter is not enough", {{0, "é", {}}, {300, {}, {}}}},
    };
    for (const auto& c : cases) {
        // A default Instant is the clock's epoch, so every step time is an exact offset from it.
        const Instant t0{};
        GameSearch search;
        // Holds the time of the latest edit only; steps without an edit keep the previous one.
        std::optional<Instant> edited_at;
        for (const auto& step : c.steps) {
            const Instant now = t0 + std::chrono::milliseconds(step.at_ms);
            if (step.edit) {
                search.query = *step.edit;
                edited_at = now;
            }
            // In the trimmed case, " ab " goes out as "ab". Editing back to "ab" at 400 ms sends
            // nothing, because "ab" was the last query sent.
            const auto out = debounce_game_search(search, edited_at, now);
            EXPECT_EQ(out.send, step.sent ? std::optional<std::string>(*step.sent) : std::nullopt)
                << c.name << " at " << step.at_ms << " ms";
            // Whenever an edit is pending and nothing is sent, the frame must ask to be woken
            // exactly at the edit time plus GAME_SEARCH_DEBOUNCE.
            if (!out.send && edited_at) {
                ASSERT_TRUE(out.repaint_after) << c.name << ": the frame must wake when the 300 ms are over";
                EXPECT_EQ(now + *out.repaint_after, *edited_at + GAME_SEARCH_DEBOUNCE) << c.name;
            }
        }
    }
}

}  // namespace

namespace {

// A window source closes without a word to the window: REC asks for a fresh list and starts only
// when the window is still in it; otherwise the picker falls back with a toast in words, never
// an id, and nothing starts. Coming back to the window asks for the list too.
TEST(WindowModelSources, AGoneWindowIsNoticedBeforeRecAndNothingStarts) {
    using recorder_core::VideoSource;
    using recorder_core::VideoSourceInfo;
    using recorder_engine::EngineEvent;
    // Neither source carries a game hint; only the window's presence in later lists matters here.
    const VideoSourceInfo display{"Écran 1", std::nullopt, VideoSource::monitor(1), 1920, 1080};
    const VideoSourceInfo game{"Jeu", std::nullopt, VideoSource::window(7), 800, 600};
    // Wraps a video list into a Sources engine event with empty input and output lists.
    auto listed = [](std::vector<VideoSourceInfo> video) {
        return EngineEvent{EngineEvent::Sources{recorder_core::SourceList{std::move(video), {}, {}}}};
    };
    auto count = [](const std::vector<EngineCommand>& commands, auto is) {
        return std::count_if(commands.begin(), commands.end(), is);
    };
    auto starts = [&](const std::vector<EngineCommand>& c) { return count(c, [](auto& e) { return e.template is<EngineCommand::Start>(); }); };
    auto lists = [&](const std::vector<EngineCommand>& c) { return count(c, [](auto& e) { return e.template is<EngineCommand::ListSources>(); }); };
    // Each case gives the video list that answers REC, how many Starts should follow, and the
    // toast expected, if any.
    const struct {
        const char* what;
        std::vector<VideoSourceInfo> after;
        long started;
        const char* toast;
    } cases[] = {
        {"still there", {display, game}, 1, nullptr},
        {"closed", {display}, 0, "La fenêtre « Jeu » est fermée : l'écran « Écran 1 » est filmé à sa place."},
        {"closed, no display", {}, 0, "La fenêtre « Jeu » est fermée : aucune source vidéo à filmer."},
    };
    const auto t = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        Rig rig;
        auto& model = *rig.model;
        // The window is chosen and configured before REC, and the queue is drained so that only
        // REC's own commands are counted.
        model.apply_engine_event(listed({display, game}));
        model.choose_video_source(game.source);
        model.apply_config();
        Rig::drain(rig.engine);
        model.rec_stop(RecStopAction::EngineStart, t);
        auto sent = Rig::drain(rig.engine);
        EXPECT_EQ(starts(sent), 0) << c.what << ": not before the list";
        EXPECT_EQ(lists(sent), 1) << c.what;
        // The answer to REC's list decides the outcome. If the window is still listed, the engine
        // starts. Otherwise the source falls back and a toast names the window and its
        // replacement.
        model.apply_engine_event(listed(c.after));
        sent = Rig::drain(rig.engine);
        EXPECT_EQ(starts(sent), c.started) << c.what;
        if (c.toast) {
            ASSERT_FALSE(model.toasts.empty()) << c.what;
            EXPECT_EQ(model.toasts.back().text, c.toast);
            EXPECT_NE(model.config.video_source, game.source) << c.what;
        } else {
            EXPECT_TRUE(model.toasts.empty()) << c.what;
        }
        // A later list answers no REC.
        model.apply_engine_event(listed(c.after));
        EXPECT_EQ(starts(Rig::drain(rig.engine)), 0) << c.what;
    }

    // Losing focus and then regaining it asks for one fresh list. A second focus-gained call with
    // no loss in between asks for nothing.
    Rig rig;
    auto& model = *rig.model;
    model.apply_engine_event(listed({display, game}));
    model.choose_video_source(game.source);
    Rig::drain(rig.engine);
    model.on_focus(false);
    model.on_focus(true);
    model.on_focus(true);
    EXPECT_EQ(lists(Rig::drain(rig.engine)), 1) << "once, when the focus comes back";
}

// The host's REC starts every player's take at the service's instant, with the source each one
// chose: a chosen window that closed meanwhile is found by a fresh list before the start is armed,
// and the take starts with the display in its place (or with no picture), told in words. A list
// that fails holds the start no longer.
TEST(WindowModelSources, ASessionStartWithAGoneWindowStartsWithTheDisplayInItsPlace) {
    using recorder_engine::EngineEvent;
    // Both sources have no hint, and the window is the one chosen before the session starts.
    const VideoSourceInfo display{"Écran 1", std::nullopt, VideoSource::monitor(1), 1920, 1080};
    const VideoSourceInfo game{"Jeu", std::nullopt, VideoSource::window(7), 800, 600};
    auto listed = [](std::vector<VideoSourceInfo> video) {
        return EngineEvent{EngineEvent::Sources{SourceList{std::move(video), {}, {}}}};
    };
    const struct {
        const char* what;
        // Without a list, the case answers with an engine Error instead of a Sources event.
        std::optional<std::vector<VideoSourceInfo>> after;  // none: the list failed
        std::optional<VideoSource> filmed;
        const char* toast;
    } cases[] = {
        {"still there", std::vector{display, game}, game.source, nullptr},
        {"closed", std::vector{display}, display.source, "La fenêtre « Jeu » est fermée : l'écran « Écran 1 » est filmé à sa place."},
        {"closed, no display", std::vector<VideoSourceInfo>{}, std::nullopt, "La fenêtre « Jeu » est fermée : aucune source vidéo à filmer."},
        {"list failed", std::nullopt, game.source, nullptr},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto& model = *rig.model;
        model.apply_engine_event(listed({display, game}));
        model.choose_video_source(game.source);
        model.apply_config();
        // The engine state is set to Idle directly, so only the session's start timing governs
        // arming.
        model.engine_state = EngineState::Idle;
        auto recording = lobby("cs_1");
        recording.status = api::SessionStatus::Recording;
        // The service's start instant is 1500 ms ahead, in milliseconds since the epoch, so arming
        // happens before that time comes.
        recording.start_at_ms = static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 1500);
        lumenta::session::replace_session(model.controller, recording);
        Rig::drain(rig.engine);
        // Runs one session tick, with arming allowed only when may_arm_session_start agrees, and
        // returns what it sent to the engine.
        auto tick = [&] {
            lumenta::session::session_tick(model.controller, model.engine_state, model.engine_commands,
                                           model.cloud_commands, model.may_arm_session_start());
            return Rig::drain(rig.engine);
        };
        // The first tick asks for a list instead of arming the start. A second tick while the
        // answer is awaited sends nothing.
        auto sent = tick();
        EXPECT_EQ(Rig::count_engine<EngineCommand::StartAt>(sent), 0u) << c.what << ": not before the list";
        EXPECT_EQ(Rig::count_engine<EngineCommand::ListSources>(sent), 1u) << c.what;
        EXPECT_TRUE(tick().empty()) << c.what << ": one list, and no start while it is awaited";

        if (c.after) model.apply_engine_event(listed(*c.after));
        else model.apply_engine_event(EngineEvent{EngineEvent::Error{"liste des sources impossible"}});
        // Commands sent by the answer itself and by the next tick are gathered together, so the
        // order check covers both.
        sent = Rig::drain(rig.engine);
        const auto more = tick();
        sent.insert(sent.end(), more.begin(), more.end());
        ASSERT_EQ(Rig::count_engine<EngineCommand::StartAt>(sent), 1u) << c.what;
        // StartAt must come last, so any fallback Configure already reached the engine.
        ASSERT_TRUE(sent.back().is<EngineCommand::StartAt>()) << c.what << ": after the new configuration";
        EXPECT_EQ(model.config.video_source, c.filmed) << c.what;
        if (c.toast) {
            // On a fallback there is exactly one Configure, carrying the replacement source or no
            // picture at all.
            EXPECT_EQ(Rig::count_engine<EngineCommand::Configure>(sent), 1u) << c.what;
            ASSERT_FALSE(model.toasts.empty()) << c.what;
            EXPECT_EQ(model.toasts.back().text, c.toast);
        }
        // Once armed, further ticks send nothing more.
        EXPECT_TRUE(tick().empty()) << c.what << ": armed once";
    }
}

}  // namespace
