// The window model alone, on test channels: the publish and join forms, REC/STOP clicks and the
// cloud events the window keeps for itself. No GUI toolkit.
#include <gtest/gtest.h>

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
