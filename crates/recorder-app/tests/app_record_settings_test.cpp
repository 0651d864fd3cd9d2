// The record panel, the settings column and the audio rows: their decisions as tables, and the
// panels driven in a headless ImGui context over a RecorderApp on test channels.
#define IMGUI_DEFINE_MATH_OPERATORS
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <fstream>
#include <iostream>
#include <string>

#include "app_test_support.hpp"
#include "imgui_test_support.hpp"
#include "lumenta/app/audio_rows.hpp"
#include "lumenta/app/panels.hpp"
#include "lumenta/app/record_panel.hpp"
#include "lumenta/app/settings_column.hpp"
#include "lumenta/theme/theme.hpp"
#include "recorder_core/testing/read_only_folder.hpp"

namespace {

using namespace lumenta::app;
using namespace lumenta::app::testing;
using namespace std::chrono_literals;
namespace api = recorder_cloud::api;
namespace theme = lumenta::theme;
using lumenta::session::UploadStatus;
using recorder_core::AudioDevice;
using recorder_core::AudioDeviceId;
using recorder_core::AudioInputKind;
using recorder_core::EncoderPreset;
using recorder_core::SourceList;
using recorder_core::VideoSource;
using recorder_core::VideoSourceInfo;
using recorder_engine::EngineState;
using Session = std::optional<api::CaptureSession>;

// The id is built from the name before the name is moved into username, so this order must stay.
// Ids stay distinct as long as the names are.
api::Participant player(std::string name, bool me, bool host) {
    api::Participant p;
    p.id = "p-" + name;
    p.username = std::move(name);
    p.is_me = me;
    p.is_host = host;
    return p;
}

// A session of `players` participants; the user is the first one, host or guest.
Session session_of(api::SessionStatus status, int players, bool me_host) {
    // The id is fixed at "s1", and start_at_ms is left at its default; the tests that need a start
    // instant set it themselves.
    api::CaptureSession s;
    s.id = "s1";
    s.status = status;
    for (int i = 0; i < players; ++i) {
        // Names run joueur0, joueur1 and so on, and player 0 is always the user. The host is
        // player 0 when me_host is set, otherwise player 1. So with zero players there is no own
        // participant at all, which the "own participant missing" rows rely on.
        s.participants.push_back(player("joueur" + std::to_string(i), i == 0, me_host ? i == 0 : i == 1));
    }
    return s;
}

// 2^20 bytes. The progress and last-recording texts show sizes in these units, so 5 * MIB reads
// "5,0".
constexpr std::uint64_t MIB = 1048576;

// ---------------------------------------------------------------- record panel decisions

TEST(RecordPanelDecisions, ModeForEachEngineSessionAndUploadState) {
    const std::optional<UploadStatus> none;
    // Sending's three fields act as sent bytes, total bytes and the number of videos, as the
    // progress table below shows.
    const std::optional<UploadStatus> sending = UploadStatus{UploadStatus::Sending{1, 2, 1}};
    struct Case {
        EngineState engine;
        Session session;
        std::optional<UploadStatus> upload;
        RecordPanelMode mode;
    } cases[] = {
        {EngineState::Idle, std::nullopt, none, RecordPanelMode::Idle},
        {EngineState::Configuring, std::nullopt, none, RecordPanelMode::Idle},
        {EngineState::Recording, std::nullopt, none, RecordPanelMode::Recording},
        {EngineState::Stopping, std::nullopt, none, RecordPanelMode::Busy},
        {EngineState::Idle, std::nullopt, sending, RecordPanelMode::Busy},
        // The session's take wins over a stopping engine or a pending upload.
        {EngineState::Idle, session_of(api::SessionStatus::Recording, 2, false), sending, RecordPanelMode::Recording},
        {EngineState::Stopping, session_of(api::SessionStatus::Recording, 2, true), none, RecordPanelMode::Recording},
        {EngineState::Idle, session_of(api::SessionStatus::Stopped, 2, true), none, RecordPanelMode::Idle},
    };
    // A stopping engine shows Busy, and so does a pending upload, unless the session itself is
    // Recording, which shows Recording.
    for (const auto& c : cases) {
        // The engine state is cast to int for the failure message, next to whether a session was
        // set.
        EXPECT_EQ(record_panel_mode(c.engine, c.session, c.upload), c.mode)
            << static_cast<int>(c.engine) << " session=" << c.session.has_value();
    }
}

TEST(RecordPanelDecisions, RecStopOutsideAndInsideASession) {
    using A = RecStopAction;
    // The hover text expected for any user who is not the host, including when the user's own
    // participant is absent.
    const std::string host_only = "L'hôte de la session lance et arrête l'enregistrement.";
    struct Case {
        const char* name;
        EngineState engine;
        bool source;
        Session session;
        RecStopDecision expected;
    } cases[] = {
        {"idle with a source", EngineState::Idle, true, std::nullopt, {false, true, A::EngineStart, std::nullopt}},
        {"idle without source", EngineState::Idle, false, std::nullopt, {false, false, A::None, std::nullopt}},
        {"configuring", EngineState::Configuring, true, std::nullopt, {false, false, A::None, std::nullopt}},
        {"recording", EngineState::Recording, false, std::nullopt, {true, true, A::EngineStop, std::nullopt}},
        {"stopping", EngineState::Stopping, true, std::nullopt, {true, false, A::None, std::nullopt}},
        {"host, take running", EngineState::Recording, true, session_of(api::SessionStatus::Recording, 3, true),
         {true, true, A::CloudStop, std::nullopt}},
        {"host in the lobby", EngineState::Idle, true, session_of(api::SessionStatus::Lobby, 3, true),
         {false, true, A::CloudStart, std::nullopt}},
        {"host in the lobby without source", EngineState::Idle, false, session_of(api::SessionStatus::Lobby, 3, true),
         {false, false, A::None, std::nullopt}},
        {"host in the lobby, engine still stopping", EngineState::Stopping, true,
         session_of(api::SessionStatus::Lobby, 3, true), {true, false, A::None, std::nullopt}},
        {"host after the stop", EngineState::Idle, true, session_of(api::SessionStatus::Stopped, 3, true),
         {false, false, A::None, std::nullopt}},
        // The service went back to the lobby under a take: the host is not told to ask the host.
        {"host in the lobby, engine still recording", EngineState::Recording, true,
         session_of(api::SessionStatus::Lobby, 3, true), {true, false, A::None, std::nullopt}},
        {"guest during the take", EngineState::Recording, true, session_of(api::SessionStatus::Recording, 3, false),
         {true, false, A::None, host_only}},
        {"guest in the lobby", EngineState::Idle, true, session_of(api::SessionStatus::Lobby, 3, false),
         {false, false, A::None, host_only}},
        {"own participant missing", EngineState::Idle, true, session_of(api::SessionStatus::Lobby, 0, true),
         {false, false, A::None, host_only}},
    };
    // The decisions read as the recording flag, whether the button acts, the action and an
    // optional hover text. For example, a stopping engine is still shown as recording but neither
    // acts nor explains.
    for (const auto& c : cases) EXPECT_EQ(rec_stop_decision(c.engine, c.source, c.session), c.expected) << c.name;
    // Before the take's start instant the host's STOP waits; a guest's stays the host's.
    EXPECT_EQ(rec_stop_decision(EngineState::Idle, true, session_of(api::SessionStatus::Recording, 3, true), true),
              (RecStopDecision{true, false, A::None, std::nullopt}));
    // A guest keeps the host-only hover even before the start instant.
    EXPECT_EQ(rec_stop_decision(EngineState::Idle, true, session_of(api::SessionStatus::Recording, 3, false), true),
              (RecStopDecision{true, false, A::None, host_only}));
}

// While the window waits for the uploads to close by itself, nothing can start a take; stopping
// one stays possible.
TEST(RecordPanelDecisions, NoTakeStartsWhileTheWindowWaitsToClose) {
    using A = RecStopAction;
    // blocked marks the decisions that would start a take, whether in the cloud or on the engine.
    const struct {
        RecStopDecision decision;
        bool blocked;
    } cases[] = {
        {{false, true, A::CloudStart, std::nullopt}, true},
        {{false, true, A::EngineStart, std::nullopt}, true},
        {{true, true, A::CloudStop, std::nullopt}, false},
        {{true, true, A::EngineStop, std::nullopt}, false},
        {{false, false, A::None, std::nullopt}, false},
    };
    for (const auto& c : cases) {
        // With the flag off, every decision passes through unchanged.
        EXPECT_EQ(while_quit_waits(c.decision, false), c.decision);
        // The blocked form keeps the recording flag, stops the button from acting, drops the
        // action and shows QUIT_WAITS_HOVER.
        const RecStopDecision blocked{c.decision.recording, false, A::None, std::string(QUIT_WAITS_HOVER)};
        EXPECT_EQ(while_quit_waits(c.decision, true), c.blocked ? blocked : c.decision);
    }
}

// While the host's stop is on its way, STOP waits for the service's answer and says so.
TEST(RecordPanelDecisions, StopOnItsWayDisablesStopAndSaysSo) {
    using A = RecStopAction;
    const RecStopDecision host_stop{true, true, A::CloudStop, std::nullopt};
    // With no stop in flight, the host's cloud stop is untouched.
    EXPECT_EQ(while_stop_sending(host_stop, false), host_stop);
    // With a stop in flight, the host's CloudStop loses its action and gains a waiting hover, but
    // keeps the recording flag.
    EXPECT_EQ(while_stop_sending(host_stop, true),
              (RecStopDecision{true, false, A::None, "Arrêt envoyé : en attente de la réponse de Korvala."}));
    // Nothing else the button does changes.
    const RecStopDecision local_stop{true, true, A::EngineStop, std::nullopt};
    // Only the cloud stop is rewritten; a local engine stop passes through even with the flag set.
    EXPECT_EQ(while_stop_sending(local_stop, true), local_stop);
    // With both flags set the note is the stop-in-flight text. With the first flag false the local
    // note shows, even though the second flag is set.
    EXPECT_EQ(recording_note_text(true, true),
              "Arrêt en cours d'envoi à Korvala…\nnouvel essai tant que le service ne répond pas.");
    EXPECT_EQ(recording_note_text(false, true), "Enregistrement local : le MP4 reste dans votre dossier.");
}

TEST(RecordPanelDecisions, IdleStatusLine) {
    struct Case {
        bool source;
        Session session;
        std::string text;
    } cases[] = {
        {false, session_of(api::SessionStatus::Lobby, 3, true), "Choisissez une source vidéo pour enregistrer."},
        {true, std::nullopt, "Enregistrement local, hors session."},
        {true, session_of(api::SessionStatus::Stopped, 3, true), "Prise arrêtée : l'hôte choisit de la publier ou non."},
        {true, session_of(api::SessionStatus::Lobby, 1, true), "Démarre l'enregistrement de la session"},
        {true, session_of(api::SessionStatus::Lobby, 3, true), "Démarre au même instant chez les 3 joueurs"},
        {true, session_of(api::SessionStatus::Lobby, 3, false), "L'hôte lance l'enregistrement pour tout le monde."},
        {true, session_of(api::SessionStatus::Lobby, 0, true), "L'hôte lance l'enregistrement pour tout le monde."},
    };
    // Without a source, the source prompt wins even in a session. A lobby holding only the host
    // drops the player count, while three players name it. A guest, or a session without the user,
    // gets the host line.
    for (const auto& c : cases) EXPECT_EQ(idle_status_text(c.source, c.session), c.text);
    // The one-argument form gives the local note out of a session and the publish note in one.
    EXPECT_EQ(recording_note_text(false), "Enregistrement local : le MP4 reste dans votre dossier.");
    EXPECT_EQ(recording_note_text(true),
              "À l'arrêt, l'hôte choisit de publier la prise ;\nles vidéos s'envoient ensuite en arrière-plan.");
}

TEST(RecordPanelDecisions, MarkerButtonOnlyWhileTheOwnTakeRuns) {
    // The marker button needs three things: the session Recording, take_started_at set and
    // take_closed false. Each step below removes one of them.
    lumenta::session::SessionController c;
    c.session = session_of(api::SessionStatus::Recording, 2, true);
    EXPECT_FALSE(marker_button_shown(c)) << "before the local take started";
    c.take_started_at = std::chrono::system_clock::now();
    EXPECT_TRUE(marker_button_shown(c));
    c.take_closed = true;
    EXPECT_FALSE(marker_button_shown(c)) << "after the take was closed, status still Recording";
    c.take_closed = false;
    c.session->status = api::SessionStatus::Stopped;
    EXPECT_FALSE(marker_button_shown(c));
}

TEST(RecordPanelDecisions, ProgressTable) {
    using P = ProgressDescription;
    // The shared subtitle of every row that prepares or sends.
    const std::string send = "Ne quittez pas avant la fin";
    struct Case {
        const char* name;
        EngineState engine;
        std::optional<UploadStatus> upload;
        std::optional<P> expected;
    } cases[] = {
        {"nothing pending", EngineState::Idle, std::nullopt, std::nullopt},
        {"engine stopping", EngineState::Stopping, std::nullopt,
         P{"Finalisation de la vidéo…", "Le fichier sera prêt dans un instant", {}, {}, {}, {}}},
        {"finalising", EngineState::Idle, UploadStatus{UploadStatus::Finalising{}},
         P{"Finalisation de la vidéo avant l'envoi…", "L'envoi vers Korvala suit", {}, {}, {},
           "Finalisation de la vidéo avant l'envoi…"}},
        {"preparing", EngineState::Idle, UploadStatus{UploadStatus::Preparing{}},
         P{"Préparation de l'envoi vers Korvala…", send, {}, {}, {}, "Préparation de l'envoi vers Korvala…"}},
        {"one upload", EngineState::Idle, UploadStatus{UploadStatus::Sending{5 * MIB, 20 * MIB, 1}},
         P{"Envoi vers Korvala", send, 25, "5,0 / 20 Mo", 0.25f, "Envoi vers Korvala · 25 % · 5,0 / 20 Mo"}},
        {"two uploads, stopping engine too", EngineState::Stopping,
         UploadStatus{UploadStatus::Sending{5 * MIB, 20 * MIB, 2}},
         P{"Envoi de 2 vidéos vers Korvala", send, 25, "5,0 / 20 Mo", 0.25f,
           "Envoi de 2 vidéos vers Korvala · 25 % · 5,0 / 20 Mo"}},
        {"sent above total", EngineState::Idle, UploadStatus{UploadStatus::Sending{30 * MIB, 20 * MIB, 1}},
         P{"Envoi vers Korvala", send, 100, "30 / 20 Mo", 1.0f, "Envoi vers Korvala · 100 % · 30 / 20 Mo"}},
        {"total unknown", EngineState::Idle, UploadStatus{UploadStatus::Sending{0, 0, 3}},
         P{"Envoi de 3 vidéos vers Korvala", send, {}, {}, {}, "Envoi de 3 vidéos vers Korvala…"}},
        {"rounding of the percentage", EngineState::Idle, UploadStatus{UploadStatus::Sending{2, 3, 1}},
         P{"Envoi vers Korvala", send, 67, "0,0 / 0,0 Mo", 2.0f / 3.0f, "Envoi vers Korvala · 67 % · 0,0 / 0,0 Mo"}},
    };
    // Reading the rows: an upload outranks a stopping engine. A sent count above the total clamps
    // the percent to 100 and the fraction to 1.0, but shows the raw "30 / 20". A zero total gives
    // no percent, size or fraction, and a summary ending in an ellipsis. For 2 of 3 bytes, 66.7 %
    // rounds to 67, both sizes read "0,0", and the fraction keeps 2/3 unrounded.
    for (const auto& c : cases) EXPECT_EQ(progress_description(c.engine, c.upload), c.expected) << c.name;
}

TEST(RecordPanelDecisions, LastRecordingLineAndFolder) {
    // 3725 s is 1 h 2 min 5 s, giving "01:02:05"; 1572864 bytes is 1.5 MiB, giving "1,5 Mo". Only
    // the file name of the path is kept.
    EXPECT_EQ(last_recording_line("/home/ana/Vidéos/prise.mp4", 3725s, 1572864), "prise.mp4 · 01:02:05 · 1,5 Mo");
    // The extra 999 ms is dropped rather than rounded up, and zero bytes still show one decimal.
    EXPECT_EQ(last_recording_line("prise.mp4", 3725s + 999ms, 0), "prise.mp4 · 01:02:05 · 0,0 Mo");
    // The trailing true inserts "non envoyé" between the name and the duration.
    EXPECT_EQ(last_recording_line("/v/prise.mp4", 5s, 0, true), "prise.mp4 · non envoyé · 00:00:05 · 0,0 Mo")
        << "a session take's file that will not reach the service";
    EXPECT_EQ(format_hms(100h + 1s), "100:00:01") << "hours are not wrapped";
    // "/" has no file name, so the line starts directly with the separator.
    EXPECT_EQ(last_recording_line("/", 5s, 0), " · 00:00:05 · 0,0 Mo") << "no normal name";
    const std::string invalid = std::string("a\xff") + ".mp4";
    // The invalid byte in the name is replaced by the Unicode replacement character in the shown
    // line, while the rest of the name is kept.
    EXPECT_EQ(last_recording_line("/tmp/" + invalid, 0s, 0), "a\xEF\xBF\xBD.mp4 · 00:00:00 · 0,0 Mo");
    // The same decimal comma as the upload progress beside it (6.3 MiB: "6,3" in both).
    const std::uint64_t bytes = 6606029;
    // Checked through theme::format_mb itself, so the test follows whatever that shared formatter
    // produces.
    EXPECT_TRUE(last_recording_line("prise.mp4", 1s, bytes).ends_with(" · " + lumenta::theme::format_mb(bytes) + " Mo"));
    EXPECT_EQ(folder_of("/home/ana/Vidéos/prise.mp4"), "/home/ana/Vidéos");
    // A bare file name yields an empty folder string.
    EXPECT_EQ(folder_of("prise.mp4"), "") << "no folder part: an empty argument";
}

// ---------------------------------------------------------------- settings decisions

TEST(SettingsDecisions, QualityPresetsFillTheirFields) {
    struct Case {
        QualityPreset preset;
        const char* label;
        EncoderPreset encoder;
        std::uint32_t kbps;
        const char* summary;
    } cases[] = {
        {QualityPreset::Performance, "Performance", EncoderPreset::UltraFast, 4000, "1080p max · 30 i/s · 4 Mb/s"},
        {QualityPreset::Balanced, "Équilibré", EncoderPreset::VeryFast, 4500, "1080p max · 30 i/s · 4,5 Mb/s"},
        {QualityPreset::Quality, "Qualité", EncoderPreset::Fast, 7000, "1080p max · 30 i/s · 7 Mb/s"},
    };
    // Each preset gets a fresh harness whose fps, size and codec are set to odd values. The checks
    // then show that choose_quality overwrites all of them with 30 fps, 1920×1080 and HEVC, not
    // just the encoder preset and the bitrate.
    for (const auto& c : cases) {
        AppHarness h;
        auto& config = h.app->model.config;
        config.fps = 12;
        config.max_width = 640;
        config.max_height = 480;
        config.codec = recorder_core::VideoCodec::H264;
        h.app->model.choose_quality(c.preset);
        EXPECT_EQ(h.app->model.quality, c.preset);
        EXPECT_STREQ(quality_label(c.preset), c.label);
        EXPECT_EQ(config.preset, c.encoder);
        EXPECT_EQ(config.video_bitrate_kbps, c.kbps);
        EXPECT_EQ(config.fps, 30u);
        EXPECT_EQ(config.max_width, 1920u);
        EXPECT_EQ(config.max_height, 1080u);
        EXPECT_EQ(config.codec, recorder_core::VideoCodec::Hevc);
        EXPECT_EQ(summary_line(config), c.summary);
    }
    // A default RecordingConfig reads as the Balanced line.
    EXPECT_EQ(summary_line(recorder_core::RecordingConfig{}), "1080p max · 30 i/s · 4,5 Mb/s");
    // The line reads the configuration, whatever set it.
    recorder_core::RecordingConfig odd;
    odd.max_height = 720;
    odd.fps = 24;
    odd.video_bitrate_kbps = 12345;
    // 12345 kb/s shows as "12,3 Mb/s" with one decimal, while whole megabits such as 4000 drop the
    // decimal, and the height comes from max_height.
    EXPECT_EQ(summary_line(odd), "720p max · 24 i/s · 12,3 Mb/s");
    // Zero is formatted without a decimal too.
    EXPECT_EQ(rate_text(0), "0 Mb/s");
}

TEST(SettingsDecisions, SourceTexts) {
    // One monitor and one window whose title has non-ASCII characters.
    std::vector<VideoSourceInfo> list{{"screen", std::nullopt, VideoSource::monitor(1), 1920, 1080},
                                      {"Jeu — niveau 2", std::nullopt, VideoSource::window(7), 800, 600}};
    EXPECT_EQ(source_button_text(std::nullopt, list), "Aucune source");
    EXPECT_EQ(source_button_text(VideoSource::monitor(1), {}), "Aucune source");
    // The button matches the chosen VideoSource against the listed ones. A source that is not
    // listed falls back to "Aucune source", just like no choice or an empty list.
    EXPECT_EQ(source_button_text(VideoSource::window(9), list), "Aucune source") << "chosen but not listed";
    EXPECT_EQ(source_button_text(VideoSource::monitor(1), list), "Écran · screen");
    EXPECT_EQ(source_button_text(VideoSource::window(7), list), "Fenêtre · Jeu — niveau 2");
    // Unlike the button text, an entry adds the source's size in parentheses after two spaces.
    EXPECT_EQ(source_entry_text(list[1]), "Fenêtre · Jeu — niveau 2  (800×600)");
}

TEST(SettingsDecisions, ShortcutStatusLines) {
    const StatusLine hint{"Échap pour annuler. Les touches de fonction (F1…F24) marchent seules ; une lettre ou un "
                          "chiffre demande Ctrl, Alt ou Super.",
                          theme::TEXT_DIM};
    const StatusLine idle{"Pendant une prise en session, ce raccourci pose un signet dans la review, même depuis le jeu.",
                          theme::TEXT_DIM};
    const StatusLine forced{"Imposé au lancement par KR_MARKER_KEY.", theme::TEXT_DIM};
    const StatusLine unavailable{
        "Raccourci indisponible (BadAccess). Choisis-en un autre ; le bouton Marquer reste utilisable.", theme::AMBER};
    struct Case {
        bool capturing;
        std::optional<std::string> error, manager;
        bool forced;
        std::vector<StatusLine> lines;
    } cases[] = {
        {true, std::nullopt, std::nullopt, false, {hint}},
        {true, std::nullopt, "BadAccess", true, {hint}},
        {true, "F8 est déjà pris", std::nullopt, true, {{"F8 est déjà pris", theme::AMBER}}},
        {false, std::nullopt, std::nullopt, false, {idle}},
        {false, std::nullopt, "BadAccess", false, {unavailable}},
        {false, std::nullopt, std::nullopt, true, {idle, forced}},
        {false, "left over", "BadAccess", true, {unavailable, forced}},
    };
    // Reading the rows: while capturing, a pending error replaces the hint, and the manager error
    // and forced flag add nothing. When not capturing, a manager error replaces the idle line and
    // a leftover error is not shown. The forced line always comes last.
    for (const auto& c : cases) EXPECT_EQ(shortcut_status_lines(c.capturing, c.error, c.manager, c.forced), c.lines);
}

TEST(SettingsDecisions, LockOutputNoteAndPlayers) {
    // Settings lock only while the engine records or stops; Configuring stays editable.
    EXPECT_FALSE(settings_locked(EngineState::Idle));
    EXPECT_FALSE(settings_locked(EngineState::Configuring));
    EXPECT_TRUE(settings_locked(EngineState::Recording));
    EXPECT_TRUE(settings_locked(EngineState::Stopping));
    EXPECT_EQ(output_note(false), "MP4 conservé sur le disque");
    EXPECT_EQ(output_note(true), "MP4 conservé sur le disque · envoi automatique");
    // The user is a guest here, so the host mark falls on joueur1, the second player.
    EXPECT_EQ(players_line(*session_of(api::SessionStatus::Lobby, 3, false)), "joueur0, joueur1 (hôte), joueur2");
}

TEST(AudioDecisions, DecibelsAndGain) {
    struct Case {
        float gain;
        float db;
    } cases[] = {{1.0f, 0.0f}, {3.98107f, 12.0f}, {0.0316228f, -30.0f}, {0.001f, -60.0f}, {0.0001f, -60.0f},
                 {0.0f, -60.0f}};
    // 3.98107 is 10^(12/20). Gains at or below 0.001 all map to −60 dB, including zero, which
    // gives −60 rather than a logarithm's minus infinity.
    for (const auto& c : cases) EXPECT_NEAR(gain_to_db(c.gain), c.db, 1e-3) << c.gain;
    EXPECT_NEAR(db_to_gain(12.0f), 3.981f, 1e-3);
    EXPECT_NEAR(db_to_gain(-30.0f), 0.0316f, 1e-4);
    EXPECT_FLOAT_EQ(db_to_gain(0.0f), 1.0f);
    EXPECT_EQ(theme::format_db(gain_to_db(1.0f)), "0,0 dB");

    // A single device; only its id and name matter for the button text.
    const std::vector<AudioDevice> devices{{AudioDeviceId{"pulse:a"}, "Micro USB", false, true}};
    EXPECT_EQ(device_button_text(devices, std::nullopt), "Désactivé");
    // An id missing from the list shows "Désactivé", the same as no device.
    EXPECT_EQ(device_button_text(devices, AudioDeviceId{"pulse:gone"}), "Désactivé");
    EXPECT_EQ(device_button_text(devices, AudioDeviceId{"pulse:a"}), "Micro USB");
}

// ---------------------------------------------------------------- panels in a headless context

SourceList one_display() {
    // The ids match the ones SettingsUi selects for the microphone and system audio, so both audio
    // rows find their device.
    SourceList list;
    list.video.push_back(VideoSourceInfo{"screen", std::nullopt, VideoSource::monitor(1), 1920, 1080});
    list.inputs.push_back(AudioDevice{AudioDeviceId{"pulse:mic"}, "Micro", false, true});
    list.outputs.push_back(AudioDevice{AudioDeviceId{"pulse:out"}, "Sortie", true, true});
    return list;
}

// A panel drawn as the frame draws it: a child region without padding at a known place.
struct PanelUi {
    // A 1200×1100 headless context, wide enough for the 1168-point record panel and tall enough
    // for the 1000-point settings column.
    lumenta::testing::ImGuiHarness ui{ImVec2(1200, 1100)};
    ImVec2 origin{0, 0};

    template <class Draw>
    void region(ImVec2 size, Draw&& draw) {
        // The child's top-left is recorded before BeginChild, so tests can place clicks relative
        // to it.
        origin = ImGui::GetCursorScreenPos();
        // With zero padding, the panel's own margins are the only offsets in the click
        // coordinates. The push is popped only after EndChild.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        // EndChild runs whether or not BeginChild returned true, as ImGui expects.
        if (ImGui::BeginChild("##panel", size, false, ImGuiWindowFlags_NoScrollbar)) draw();
        ImGui::EndChild();
        ImGui::PopStyleVar();
    }

    // The screen position of the first window whose name holds `part`, from the last frame.
    static ImVec2 window_pos(const char* part, int nth = 0) {
        for (ImGuiWindow* w : GImGui->Windows) {
            // nth counts down only on matching windows, so nth = 1 returns the second match.
            // Windows not active in the last frame are skipped.
            if (w->Active && std::string(w->Name).find(part) != std::string::npos && nth-- == 0) return w->Pos;
        }
        // A missing window records a non-fatal failure and returns (0, 0), so the caller's click
        // still runs.
        ADD_FAILURE() << "no window " << part;
        return ImVec2(0, 0);
    }
};

// Only Configure commands are counted, since other commands such as SetGain can arrive in the same
// batch.
std::size_t count_configures(const std::vector<EngineCommand>& commands) {
    std::size_t n = 0;
    for (const auto& c : commands) n += c.is<EngineCommand::Configure>() ? 1 : 0;
    return n;
}

TEST(RecordPanelUi, RecStartsAndStopStopsTheEngine) {
    AppHarness h;
    PanelUi p;
    auto draw = [&] { p.region(ImVec2(1168, 76), [&] { record_panel(*h.app); }); };
    h.app->model.sources = one_display();
    h.app->model.config.video_source = VideoSource::monitor(1);
    // A first frame lays the panel out, so origin is known before any click.
    p.ui.frame(draw);
    // The point used for the REC/STOP button in every record panel test.
    const ImVec2 rec(p.origin.x + 20 + 150, p.origin.y + 38);

    p.ui.click(rec, draw);
    auto commands = h.take_engine_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].is<EngineCommand::Start>());
    // A start outside a session goes to the engine only.
    EXPECT_TRUE(h.take_cloud_commands().empty());

    h.app->model.engine_state = EngineState::Recording;
    // Clearing rec_stop_acted_at lets the next click act; without it the double-click guard would
    // drop the click, as the next test shows.
    h.app->model.rec_stop_acted_at.reset();  // a second later
    p.ui.click(rec, draw);
    commands = h.take_engine_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].is<EngineCommand::Stop>());

    // While the file is finalised the button is shown but does nothing.
    h.app->model.engine_state = EngineState::Stopping;
    // Another point on the same button. A stopping engine gives a decision with no action, so
    // nothing is sent.
    p.ui.click(ImVec2(p.origin.x + 20 + 110, p.origin.y + 38), draw);
    EXPECT_TRUE(h.take_engine_commands().empty());
}

// One click, one action: the second click of a double click is ignored, in a session or not;
// the host's STOP waits for the take's start instant.
TEST(RecordPanelUi, ADoubleClickActsOnceAndStopWaitsForTheStartInstant) {
    AppHarness h;
    PanelUi p;
    auto draw = [&] { p.region(ImVec2(1168, 76), [&] { record_panel(*h.app); }); };
    h.app->model.sources = one_display();
    h.app->model.config.video_source = VideoSource::monitor(1);
    p.ui.frame(draw);
    const ImVec2 rec(p.origin.x + 20 + 150, p.origin.y + 38);

    p.ui.click(rec, draw);
    // With the state now Recording, the second click would mean STOP, yet the guard still drops
    // it.
    h.app->model.engine_state = EngineState::Recording;  // the first click's start already acted
    p.ui.click(rec, draw);
    auto commands = h.take_engine_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].is<EngineCommand::Start>());
    *h.app->model.rec_stop_acted_at -= REC_STOP_CLICK_GAP;
    p.ui.click(rec, draw);
    commands = h.take_engine_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].is<EngineCommand::Stop>());

    // The host's take, armed 5 s ahead: STOP does nothing before the instant, then stops it.
    h.app->model.engine_state = EngineState::Idle;
    h.app->model.rec_stop_acted_at.reset();
    h.app->model.controller.session = session_of(api::SessionStatus::Recording, 2, true);
    // start_at_ms is in wall-clock epoch milliseconds, so the current time is taken from
    // system_clock.
    const auto now_ms = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch());
    h.app->model.controller.session->start_at_ms = now_ms.count() + 5000;
    // This confirms the take counts as not yet started, so the following click must send nothing.
    EXPECT_TRUE(take_before_start(h.app->model.controller, std::chrono::steady_clock::now()));
    p.ui.click(rec, draw);
    EXPECT_TRUE(h.take_cloud_commands().empty());
    // One second in the past, the take has started, so the host's STOP goes to the cloud worker as
    // StopRecording.
    h.app->model.controller.session->start_at_ms = now_ms.count() - 1000;
    p.ui.click(rec, draw);
    auto cloud = h.take_cloud_commands();
    ASSERT_EQ(cloud.size(), 1u);
    EXPECT_TRUE(cloud[0].is<CloudCommand::StopRecording>());
    // A third click straight after sends nothing more.
    p.ui.click(rec, draw);
    EXPECT_TRUE(h.take_cloud_commands().empty());
}

TEST(RecordPanelUi, InASessionTheHostsButtonTalksToTheWorkerOnly) {
    AppHarness h;
    PanelUi p;
    auto draw = [&] { p.region(ImVec2(1168, 76), [&] { record_panel(*h.app); }); };
    h.app->model.sources = one_display();
    h.app->model.config.video_source = VideoSource::monitor(1);
    // The user is the host in the lobby, so REC becomes a cloud start rather than an engine start.
    h.app->model.controller.session = session_of(api::SessionStatus::Lobby, 2, true);
    p.ui.frame(draw);
    const ImVec2 rec(p.origin.x + 20 + 150, p.origin.y + 38);
    p.ui.click(rec, draw);
    auto cloud = h.take_cloud_commands();
    ASSERT_EQ(cloud.size(), 1u);
    EXPECT_TRUE(cloud[0].is<CloudCommand::StartRecording>());

    // A guest's STOP during the take is disabled: nothing leaves.
    h.app->model.controller.session = session_of(api::SessionStatus::Recording, 2, false);
    h.app->model.engine_state = EngineState::Recording;
    // A guest's STOP has the host-only hover and no action, so neither channel receives a command.
    p.ui.click(rec, draw);
    EXPECT_TRUE(h.take_cloud_commands().empty());
    EXPECT_TRUE(h.take_engine_commands().empty());
}

TEST(QuitBannerUi, NePasFermerReturnsToNormal) {
    AppHarness h;
    PanelUi p;
    // AfterUploads is set so the banner is drawn in the mode its button leaves.
    h.app->model.quit_mode = QuitMode::AfterUploads;
    auto draw = [&] { p.region(ImVec2(1168, 64), [&] { quit_after_upload_banner(*h.app); }); };
    p.ui.frame(draw);
    // The button sits at the right end, inside the 20-point margin.
    p.ui.click(ImVec2(p.origin.x + 1168 - 20 - 30, p.origin.y + 32), draw);
    EXPECT_EQ(h.app->model.quit_mode, QuitMode::Normal);
}

struct SettingsUi {
    AppHarness h;
    PanelUi p;
    // Selects the monitor and both devices from one_display and draws once. It then discards the
    // commands from that first frame, so each test sees only the commands its own clicks produce.
    SettingsUi() {
        h.app->model.sources = one_display();
        h.app->model.config.video_source = VideoSource::monitor(1);
        h.app->model.config.microphone.device = AudioDeviceId{"pulse:mic"};
        h.app->model.config.system_audio.device = AudioDeviceId{"pulse:out"};
        frame();
        h.take_engine_commands();
    }
    void draw() {
        p.region(ImVec2(320, 1000), [&] { settings_column(*h.app); });
    }
    void frame() { p.ui.frame([&] { draw(); }); }
    void click(ImVec2 at) { p.ui.click(at, [&] { draw(); }); }

    // Places from the column's layout: margin 16, header row 32, gaps of 8.
    ImVec2 column() const { return PanelUi::window_pos("##settings_scroll"); }
    // 60 points into the picker row; vertically past the margin, the header row and one gap, then
    // 18 more.
    ImVec2 source_picker() const { return column() + ImVec2(16 + 60, 16 + 32 + 8 + 18); }
    ImVec2 quality_segment(int i) const {
        // Three equal segments across the column less its two 16-point margins: floor(288 / 3) =
        // 96. Segment i's centre is therefore at x = 16 + 96·i + 48.
        const float s = std::floor((320 - 32) / 3.0f);
        return column() + ImVec2(16 + s * static_cast<float>(i) + s / 2, 16 + 32 + 8 + 36 + 8 + 16);
    }
    ImVec2 audio_row(int input) const { return PanelUi::window_pos("##audio_row", input); }
    // The mute chip sits near the row's right end; the row spans the column less its margins, less
    // the row's own 10-point padding and 12 more.
    ImVec2 mute_chip(int input) const { return audio_row(input) + ImVec2(320 - 32 - 10 - 12, 10 + 12); }
    ImVec2 device_picker(int input) const { return audio_row(input) + ImVec2(10 + 12, 10 + 24 + 6 + 11); }
    // Just inside the slider's left end, so a click there sets its minimum, −30 dB.
    ImVec2 slider_left_end(int input) const { return audio_row(input) + ImVec2(10 + 1, 10 + 24 + 6 + 22 + 6 + 16); }
};

TEST(SettingsColumnUi, QualitySegmentsSendAConfigurationOnlyForAnotherChoice) {
    SettingsUi s;
    // Balanced is the starting quality and is drawn as segment 1.
    ASSERT_EQ(s.h.app->model.quality, QualityPreset::Balanced);
    s.click(s.quality_segment(1));
    EXPECT_EQ(count_configures(s.h.take_engine_commands()), 0u) << "the selected segment changes nothing";

    s.click(s.quality_segment(2));
    const auto commands = s.h.take_engine_commands();
    ASSERT_EQ(count_configures(commands), 1u);
    EXPECT_EQ(s.h.app->model.quality, QualityPreset::Quality);
    // The last command holds the full configuration sent for the new choice.
    const auto& sent = std::get<EngineCommand::Configure>(commands.back().value).config;
    EXPECT_EQ(sent.video_bitrate_kbps, 7000u);
    EXPECT_EQ(sent.preset, EncoderPreset::Fast);
}

TEST(SettingsColumnUi, EachClickOnTheSourcePickerAsksForTheList) {
    SettingsUi s;
    // With the list cleared, each click asks the engine for sources again, not only the first.
    s.h.app->model.sources.video.clear();
    for (int i = 0; i < 2; ++i) {
        s.click(s.source_picker());
        const auto commands = s.h.take_engine_commands();
        ASSERT_EQ(commands.size(), 1u) << i;
        EXPECT_TRUE(commands[0].is<EngineCommand::ListSources>());
    }
}

TEST(SettingsColumnUi, ChoosingDisabledInTheDevicePopupClearsTheDevice) {
    SettingsUi s;
    s.click(s.device_picker(0));
    // Clicking the microphone's device picker opens exactly one popup.
    ASSERT_EQ(GImGui->OpenPopupStack.Size, 1);
    // The popup opens under the button; its first entry is "Désactivé".
    const ImVec2 popup = GImGui->OpenPopupStack[0].Window->Pos;
    // The 4-point menu margin plus half an entry lands on the first entry.
    s.click(popup + ImVec2(20, 4 + 8));
    EXPECT_FALSE(s.h.app->model.config.microphone.device);
    const auto commands = s.h.take_engine_commands();
    ASSERT_EQ(count_configures(commands), 1u);
    EXPECT_FALSE(std::get<EngineCommand::Configure>(commands.back().value).config.microphone.device);
}

// Menus open from panels that push their own margins and strokes (the column's 0, an audio row's
// 10 and its darker outline): the list gets the menu margin 4 and the window stroke all round.
TEST(SettingsColumnUi, PickerListsHaveTheMenuMarginAndTheWindowStroke) {
    SettingsUi s;
    // The monitor is duplicated as monitor 2, so the source popup lists two entries.
    s.h.app->model.sources.video.push_back(s.h.app->model.sources.video.front());
    s.h.app->model.sources.video.back().source = VideoSource::monitor(2);
    const std::pair<const char*, std::function<ImVec2()>> pickers[] = {
        {"source", [&s] { return s.source_picker(); }},
        {"device", [&s] { return s.device_picker(0); }},
    };
    for (const auto& [name, place] : pickers) {
        s.click(place());
        // An extra frame after opening gives the popup its size and a filled draw list.
        s.frame();
        ASSERT_EQ(GImGui->OpenPopupStack.Size, 1) << name;
        const ImGuiWindow* popup = GImGui->OpenPopupStack[0].Window;
        ASSERT_NE(popup, nullptr) << name;
        EXPECT_EQ(popup->WindowPadding.x, theme::MENU_MARGIN) << name;
        EXPECT_EQ(popup->WindowPadding.y, theme::MENU_MARGIN) << name;
        EXPECT_EQ(popup->WindowBorderSize, 1.0f) << name;
        // The border: a stroke in the window stroke's colour at each corner of the list.
        const ImVec2 corners[] = {popup->Pos, popup->Pos + ImVec2(popup->Size.x, 0), popup->Pos + popup->Size,
                                  popup->Pos + ImVec2(0, popup->Size.y)};
        for (const ImVec2& c : corners) {
            // A corner counts as stroked when some vertex in the popup's draw list has the window
            // stroke colour and lies within 2 points of it.
            const bool stroked = std::any_of(popup->DrawList->VtxBuffer.begin(), popup->DrawList->VtxBuffer.end(),
                                             [&](const ImDrawVert& v) {
                                                 return v.col == theme::WINDOW_STROKE.packed() &&
                                                        std::abs(v.pos.x - c.x) <= 2 && std::abs(v.pos.y - c.y) <= 2;
                                             });
            EXPECT_TRUE(stroked) << name << " corner " << c.x << "," << c.y;
        }
        // Clicking the same place again closes the popup, so the next picker starts with an empty
        // popup stack.
        s.click(place());
        s.frame();
        ASSERT_EQ(GImGui->OpenPopupStack.Size, 0) << name;
    }
}

TEST(SettingsColumnUi, WhileStoppingThePickersAreDisabledButMuteAndGainAct) {
    SettingsUi s;
    // A stopping engine locks the settings, as settings_locked shows.
    s.h.app->model.engine_state = EngineState::Stopping;
    s.frame();

    s.click(s.source_picker());
    s.click(s.device_picker(1));
    s.click(s.quality_segment(0));
    // The source picker, the second row's device picker and a quality segment were all clicked,
    // with no command, popup or quality change.
    EXPECT_TRUE(s.h.take_engine_commands().empty());
    EXPECT_EQ(GImGui->OpenPopupStack.Size, 0);
    EXPECT_EQ(s.h.app->model.quality, QualityPreset::Balanced);

    // Row 1 is system audio; its mute still acts, sending SetMuted and updating the stored
    // configuration.
    s.click(s.mute_chip(1));
    auto commands = s.h.take_engine_commands();
    ASSERT_EQ(commands.size(), 1u);
    const auto* muted = commands[0].get_if<EngineCommand::SetMuted>();
    ASSERT_NE(muted, nullptr);
    EXPECT_EQ(muted->source, AudioInputKind::System);
    EXPECT_TRUE(muted->muted);
    EXPECT_TRUE(s.h.app->model.config.system_audio.muted);

    // The left end of the microphone slider is −30 dB, a gain of about 0.0316, and it goes out as
    // SetGain only.
    s.click(s.slider_left_end(0));
    commands = s.h.take_engine_commands();
    ASSERT_FALSE(commands.empty());
    const auto* gain = commands.back().get_if<EngineCommand::SetGain>();
    ASSERT_NE(gain, nullptr);
    EXPECT_EQ(gain->source, AudioInputKind::Microphone);
    EXPECT_NEAR(gain->gain, 0.0316f, 1e-3);
    EXPECT_EQ(count_configures(commands), 0u) << "no configuration while the engine is busy";
}

TEST(SettingsColumnUi, AGainBelowTheSliderRangeIsClampedAndSentOnce) {
    SettingsUi s;
    // 0.0005 is below 10^(−30/20) ≈ 0.0316, the slider's lowest gain.
    s.h.app->model.config.microphone.gain = 0.0005f;  // −60 dB shown, the slider's floor is −30
    s.frame();
    // Merely drawing the row sends one SetGain carrying the raised value.
    auto commands = s.h.take_engine_commands();
    ASSERT_EQ(commands.size(), 1u);
    const auto* gain = commands[0].get_if<EngineCommand::SetGain>();
    ASSERT_NE(gain, nullptr);
    EXPECT_NEAR(gain->gain, 0.0316f, 1e-3);
    s.frame();
    EXPECT_TRUE(s.h.take_engine_commands().empty()) << "the stored gain is now in range";
}

TEST(SettingsColumnUi, ModifierAndAnnulerDriveTheShortcutCapture) {
    SettingsUi s;
    auto& app = *s.h.app;
    // A shortcut is registered before the test starts.
    ASSERT_TRUE(app.hotkey.current);
    app.model.shortcut_error = "ancienne erreur";
    // The row's button sits at the column's right edge; find it from the row under the captions.
    auto click_button = [&] {
        // Steps down the column's right edge 4 points at a time from y = 500, until a click flips
        // capturing_shortcut.
        for (float y = 500; y < 1000; y += 4) {
            const bool before = app.model.capturing_shortcut;
            s.click(s.column() + ImVec2(320 - 16 - 20, y));
            if (app.model.capturing_shortcut != before) return true;
        }
        return false;
    };
    ASSERT_TRUE(click_button());
    EXPECT_TRUE(app.model.capturing_shortcut);
    // Entering capture also clears the earlier shortcut error.
    EXPECT_FALSE(app.hotkey.current) << "unregistered while capturing";
    EXPECT_FALSE(app.model.shortcut_error);

    // The harness now refuses registration with BadAccess. Leaving capture stores that as the
    // manager error and clears the shortcut error.
    s.h.hotkey_calls->refusal = "BadAccess";
    app.model.shortcut_error = "Ctrl+A est déjà pris";
    ASSERT_TRUE(click_button());
    EXPECT_FALSE(app.model.capturing_shortcut);
    EXPECT_EQ(app.hotkey.manager_error, "BadAccess");
    EXPECT_FALSE(app.model.shortcut_error);
}

TEST(SettingsColumnUi, OutputFolderIsTrimmedWhenTheFieldLosesFocus) {
    SettingsUi s;
    const auto folder = s.h.folder().string();
    // The path is padded with spaces and a tab, which the field's commit must remove.
    s.h.app->model.output_dir_text = "  " + folder + " \t";
    // The field follows the shortcut rows' end: find it by clicking down the column until it
    // takes the keyboard.
    bool focused = false;
    // Steps down 6 points at a time until a click makes an item active and ImGui asks for text
    // input, which finds the field whatever the rows above it.
    for (float y = 300; y < 1000 && !focused; y += 6) {
        s.click(s.column() + ImVec2(100, y));
        focused = GImGui->ActiveId != 0 && ImGui::GetIO().WantTextInput;
    }
    ASSERT_TRUE(focused);
    // Drops any commands the scanning clicks produced, so only the commit is counted.
    s.h.take_engine_commands();
    // Leaving the field commits the trimmed path as output_dir, with exactly one Configure.
    s.click(s.column() + ImVec2(300, 2));  // elsewhere: the field loses focus
    EXPECT_EQ(s.h.app->model.config.output_dir, std::filesystem::path(folder));
    EXPECT_EQ(count_configures(s.h.take_engine_commands()), 1u);
}

// What is typed into the empty field lands whole in the model's text, however far it grows past
// the string's room, and becomes the folder once the field loses focus.
TEST(SettingsColumnUi, AFolderTypedIntoTheEmptyFieldIsTakenWhole) {
    SettingsUi s;
    // A long name with non-ASCII characters. The folder is created, so the path is accepted on
    // commit.
    const auto typed = s.h.folder() / "un dossier au nom assez long, où l'on range les prises du mardi";
    std::filesystem::create_directories(typed);
    s.h.app->model.output_dir_text.clear();
    // The string is emptied and its capacity shrunk, so the typed text has to grow past the
    // string's room.
    s.h.app->model.output_dir_text.shrink_to_fit();
    bool focused = false;
    for (float y = 300; y < 1000 && !focused; y += 6) {
        s.click(s.column() + ImVec2(100, y));
        focused = GImGui->ActiveId != 0 && ImGui::GetIO().WantTextInput;
    }
    ASSERT_TRUE(focused);
    // The whole path is queued as typed characters, which the next frame delivers to the focused
    // field.
    s.p.ui.io().AddInputCharactersUTF8(typed.c_str());
    s.frame();
    EXPECT_EQ(s.h.app->model.output_dir_text, typed.string());
    s.h.take_engine_commands();
    s.click(s.column() + ImVec2(300, 2));
    EXPECT_EQ(s.h.app->model.config.output_dir, typed);
    EXPECT_EQ(count_configures(s.h.take_engine_commands()), 1u);
}

// A typed folder the next take cannot go to is refused when the field loses focus: its toast
// says why, and the field shows again the folder the takes go to. A read-only folder (a tmpfs
// mounted read-only: root writes through mode bits, not through that) is refused at once too.
TEST(SettingsColumnUi, ARefusedOutputFolderGivesWayToTheFolderInUse) {
    // Created before the harness. mounted() tells whether the read-only mount succeeded.
    recorder_core::testing::ReadOnlyFolder read_only;
    SettingsUi s;
    const std::filesystem::path in_use = s.h.folder();
    s.h.app->model.config.output_dir = in_use;
    s.h.app->model.output_dir_text = in_use.string();
    const auto file = in_use / "a-file";
    // A regular file, which is refused with the same message as a missing folder.
    std::ofstream(file) << "x";
    struct Case {
        std::filesystem::path typed;
        std::string toast;
    };
    std::vector<Case> cases = {
        {file, "le dossier de sortie n'existe pas : " + file.string()},
        {in_use / "missing", "le dossier de sortie n'existe pas : " + (in_use / "missing").string()},
    };
    // The read-only case runs only when the mount succeeded; otherwise a note is printed and the
    // case is skipped.
    if (read_only.mounted()) {
        cases.push_back({read_only.path(), "le dossier de sortie n'est pas accessible en écriture : " +
                                               read_only.path().string()});
    } else {
        std::cerr << "read-only folder case left out: mounting needs root\n";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.string());
        s.h.app->model.output_dir_text = c.typed.string();
        bool focused = false;
        for (float y = 300; y < 1000 && !focused; y += 6) {
            s.click(s.column() + ImVec2(100, y));
            focused = GImGui->ActiveId != 0 && ImGui::GetIO().WantTextInput;
        }
        ASSERT_TRUE(focused);
        // Drops any commands raised while the field was being found.
        s.h.take_engine_commands();
        s.click(s.column() + ImVec2(300, 2));
        // On refusal, output_dir keeps the folder in use, the text reverts to it, a toast gives
        // the reason and no Configure is sent.
        EXPECT_EQ(s.h.app->model.config.output_dir, in_use);
        EXPECT_EQ(s.h.app->model.output_dir_text, in_use.string());
        ASSERT_FALSE(s.h.app->model.toasts.empty());
        EXPECT_EQ(s.h.app->model.toasts.back().text, c.toast);
        EXPECT_EQ(count_configures(s.h.take_engine_commands()), 0u);
    }
}

TEST(AudioPanelUi, CompactRowsMuteAndTuneTheRunningRecording) {
    AppHarness h;
    PanelUi p;
    h.app->model.engine_state = EngineState::Recording;
    // The region height comes from audio_panel_height, so the compact rows fit without scrolling.
    auto draw = [&] { p.region(ImVec2(880, audio_panel_height(*h.app)), [&] { audio_panel(*h.app); }); };
    p.ui.frame(draw);
    // The compact rows are drawn while recording; the first row is the microphone's.
    const ImVec2 frame0 = PanelUi::window_pos("##compact_audio");
    // Mute chip after the 84-point name and a gap of 12.
    p.ui.click(frame0 + ImVec2(12 + 84 + 12 + 8, 10 + 12), draw);
    auto commands = h.take_engine_commands();
    ASSERT_EQ(commands.size(), 1u);
    // Starting unmuted, the chip click sends muted = true for the microphone.
    EXPECT_TRUE(std::get<EngineCommand::SetMuted>(commands[0].value).muted);
    EXPECT_EQ(std::get<EngineCommand::SetMuted>(commands[0].value).source, AudioInputKind::Microphone);
}

}  // namespace
