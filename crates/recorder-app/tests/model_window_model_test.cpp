// The window model alone, on test channels: the publish and join forms, REC/STOP clicks and the
// cloud events the window keeps for itself. No GUI toolkit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "lumenta/model/window_model.hpp"
#include "recorder_core/channel.hpp"

namespace {

using namespace lumenta::model;
using namespace std::chrono_literals;
namespace api = recorder_cloud::api;
namespace channel = recorder_core::channel;
using recorder_cloud::worker::CloudCommand;
using recorder_cloud::worker::CloudEvent;
using recorder_engine::EngineCommand;

struct Rig {
    Rig() {
        auto [engine_tx, engine_rx] = channel::unbounded<EngineCommand>();
        auto [cloud_tx, cloud_rx] = channel::unbounded<CloudCommand>();
        engine = std::move(engine_rx);
        cloud = std::move(cloud_rx);
        model = std::make_unique<WindowModel>(std::move(engine_tx), std::move(cloud_tx), recorder_core::RecordingConfig{});
    }
    template <class T>
    static std::vector<T> drain(channel::Receiver<T>& rx) {
        std::vector<T> out;
        for (auto r = rx.try_recv(); r.ok(); r = rx.try_recv()) out.push_back(std::move(*r));
        return out;
    }
    channel::Receiver<EngineCommand> engine;
    channel::Receiver<CloudCommand> cloud;
    std::unique_ptr<WindowModel> model;
};

api::CaptureSession lobby(const char* id) {
    api::CaptureSession s;
    s.id = id;
    s.status = api::SessionStatus::Lobby;
    return s;
}

TEST(WindowModelPublishForm, GameResultsOnlyForTheQueryLastSentAndTheFormOutlivesSessions) {
    Rig rig;
    auto& form = rig.model->publish_form;
    const std::vector<api::GameSummary> games{{"game-cs2", "Counter-Strike 2", std::nullopt, 2023}};
    rig.model->apply_cloud_events({CloudEvent::GameResults{"cou", games}});
    EXPECT_FALSE(form.search.has_value()) << "no search open: the results are dropped";
    form.search = GameSearch{"count", "count", {}};
    rig.model->apply_cloud_events({CloudEvent::GameResults{"cou", games}});
    EXPECT_TRUE(form.search->results.empty()) << "an older query's answer";
    rig.model->apply_cloud_events({CloudEvent::GameResults{"count", games}});
    EXPECT_EQ(form.search->results, games);

    form.title = "titre";
    form.game = GameChoice{GameChoice::NoGame{}};
    rig.model->join_code = "AB12";
    rig.model->apply_cloud_events({CloudEvent::Session{lobby("cs_1")}});
    rig.model->apply_cloud_events({CloudEvent::Session{lobby("cs_2")}, CloudEvent::Session{std::nullopt}});
    EXPECT_EQ(form.title, "titre");
    EXPECT_TRUE(form.game.has_value());
    EXPECT_EQ(form.search->results, games);
    EXPECT_EQ(rig.model->join_code, "AB12");
}

TEST(WindowModelPublishForm, PublishSendsTheTrimmedTitleAndTheChoiceDiscardKeepsTheTitle) {
    Rig rig;
    auto& form = rig.model->publish_form;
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

    form.game = GameChoice{GameChoice::Free{"Jeu maison"}};
    form.search = GameSearch{};
    rig.model->publish();
    sent = Rig::drain(rig.cloud);
    ASSERT_EQ(sent.size(), 1u);
    const auto* publish = sent[0].get_if<CloudCommand::Publish>();
    ASSERT_NE(publish, nullptr);
    EXPECT_EQ(publish->title, "Scrim");
    EXPECT_EQ(publish->game, (std::optional(GameChoice{GameChoice::Free{"Jeu maison"}})));
    EXPECT_TRUE(form.title.empty());
    EXPECT_FALSE(form.game) << "back to the detected game";
    EXPECT_FALSE(form.search);
}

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

TEST(WindowModelRecStop, EachActionSendsItsCommandOncePerClickGap) {
    using A = RecStopAction;
    struct Case {
        A action;
        std::size_t engine;  // Start or Stop on the engine
        std::size_t cloud;   // StartRecording or StopRecording to the worker
    };
    const auto t = std::chrono::steady_clock::now();
    for (const auto& c : {Case{A::EngineStart, 1, 0}, Case{A::EngineStop, 1, 0}, Case{A::CloudStart, 0, 1},
                          Case{A::CloudStop, 0, 1}, Case{A::None, 0, 0}}) {
        Rig rig;
        rig.model->rec_stop(c.action, t);
        rig.model->rec_stop(c.action, t + REC_STOP_CLICK_GAP - 1ms);  // the second click of a double click
        const auto engine = Rig::drain(rig.engine);
        const auto cloud = Rig::drain(rig.cloud);
        EXPECT_EQ(engine.size(), c.engine);
        EXPECT_EQ(cloud.size(), c.cloud);
        const bool right_command = (c.action == A::EngineStart && engine.at(0).is<EngineCommand::Start>()) ||
                                   (c.action == A::EngineStop && engine.at(0).is<EngineCommand::Stop>()) ||
                                   (c.action == A::CloudStart && cloud.at(0).is<CloudCommand::StartRecording>()) ||
                                   (c.action == A::CloudStop && cloud.at(0).is<CloudCommand::StopRecording>()) ||
                                   c.action == A::None;
        EXPECT_TRUE(right_command);
        rig.model->rec_stop(c.action, t + REC_STOP_CLICK_GAP);
        EXPECT_EQ(Rig::drain(rig.engine).size() + Rig::drain(rig.cloud).size(), c.engine + c.cloud)
            << "a click once the gap is over acts again";
    }
}

}  // namespace

namespace {

// A pick is a change only when it differs from the configuration; the frame sends the change once.
TEST(WindowModelConfiguration, PicksAreChangesOnlyWhenTheyDiffer) {
    Rig rig;
    auto& model = *rig.model;
    const auto screen = recorder_core::VideoSource::monitor(1);
    EXPECT_TRUE(model.choose_video_source(screen));
    EXPECT_FALSE(model.choose_video_source(screen));
    EXPECT_TRUE(model.choose_video_source(recorder_core::VideoSource::window(7)));
    EXPECT_EQ(model.config.video_source, recorder_core::VideoSource::window(7));

    using recorder_core::AudioInputKind;
    EXPECT_TRUE(model.choose_audio_device(AudioInputKind::Microphone, recorder_core::AudioDeviceId{"pulse:mic"}));
    EXPECT_FALSE(model.choose_audio_device(AudioInputKind::Microphone, recorder_core::AudioDeviceId{"pulse:mic"}));
    EXPECT_FALSE(model.choose_audio_device(AudioInputKind::System, std::nullopt));
    EXPECT_EQ(model.config.microphone.device, recorder_core::AudioDeviceId{"pulse:mic"});
    EXPECT_FALSE(model.config.system_audio.device);
    EXPECT_TRUE(model.choose_audio_device(AudioInputKind::Microphone, std::nullopt));
    EXPECT_FALSE(model.config.microphone.device);
    // Picking alone sends nothing: the engine is configured once the frame's edits are in.
    EXPECT_TRUE(Rig::drain(rig.engine).empty());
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
    const VideoSourceInfo display{"Écran 1", std::nullopt, VideoSource::monitor(1), 1920, 1080};
    const VideoSourceInfo game{"Jeu", std::nullopt, VideoSource::window(7), 800, 600};
    auto listed = [](std::vector<VideoSourceInfo> video) {
        return EngineEvent{EngineEvent::Sources{recorder_core::SourceList{std::move(video), {}, {}}}};
    };
    auto count = [](const std::vector<EngineCommand>& commands, auto is) {
        return std::count_if(commands.begin(), commands.end(), is);
    };
    auto starts = [&](const std::vector<EngineCommand>& c) { return count(c, [](auto& e) { return e.template is<EngineCommand::Start>(); }); };
    auto lists = [&](const std::vector<EngineCommand>& c) { return count(c, [](auto& e) { return e.template is<EngineCommand::ListSources>(); }); };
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
        model.apply_engine_event(listed({display, game}));
        model.choose_video_source(game.source);
        model.apply_config();
        Rig::drain(rig.engine);
        model.rec_stop(RecStopAction::EngineStart, t);
        auto sent = Rig::drain(rig.engine);
        EXPECT_EQ(starts(sent), 0) << c.what << ": not before the list";
        EXPECT_EQ(lists(sent), 1) << c.what;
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

}  // namespace
