// What the session panel and lists decide to show, as tables over the controller's state.
#include <gtest/gtest.h>

#include <chrono>

#include "lumenta/session/session_view.hpp"

namespace {

using namespace lumenta::session;
using namespace std::chrono_literals;
namespace theme = lumenta::theme;
using api::SessionStatus;
using api::TakeUploadStatus;

// Builds a participant whose id and user id are the name behind "p-" and "u-", so equal names give
// equal ids; the capture origin stays none unless given, which the state-word cases use to tell a
// player already recording from one still starting.
api::Participant player(std::string name, bool host = false, bool me = false, bool ready = false,
                        std::optional<double> origin = std::nullopt) {
    api::Participant p;
    p.id = "p-" + name;
    p.user_id = "u-" + name;
    p.username = std::move(name);
    p.is_host = host;
    p.is_me = me;
    p.is_ready = ready;
    p.capture_origin_ms = origin;
    return p;
}

// A session with id "s1" and code "ABCDEF"; every other field, status included, keeps its default,
// and the tests that need another status set it afterwards.
api::CaptureSession lobby(std::vector<api::Participant> players) {
    api::CaptureSession s;
    s.id = "s1";
    s.invite_code = "ABCDEF";
    s.participants = std::move(players);
    return s;
}

// The take id is "t" plus the start cut to a whole number, e.g. 5000.9 gives "t5000"; the review
// id defaults to "rev-1", so the row offers a review link unless a case resets it.
api::Take take_with(double start, std::vector<api::TakeUpload> uploads, std::optional<std::string> review = "rev-1") {
    api::Take t;
    t.id = "t" + std::to_string(static_cast<long>(start));
    t.review_id = std::move(review);
    t.title = "Scrim";
    t.start_at_ms = start;
    t.uploads = std::move(uploads);
    return t;
}

// An own slot is user "u-me" named "me", and another player's slot is "u-other" named "other";
// both use pov "pov-me" unless one is given, the key the controller's upload map uses in the
// row-state cases.
api::TakeUpload slot(bool me, TakeUploadStatus status, std::optional<std::string> pov = "pov-me") {
    return api::TakeUpload{me ? "u-me" : "u-other", me ? "me" : "other", me, std::move(pov), status};
}

// Walks one controller through the panel in order: no user, even with a sign-in pending, gives the
// login prompt; a user with no session gives the lobby; a session gives the players card.
TEST(SessionPanelContent, FollowsSignInSessionAndOwnUploads) {
    SessionController c;
    EXPECT_EQ(panel_content(c), PanelContent::LoginPrompt);
    c.login_pending = true;
    EXPECT_EQ(panel_content(c), PanelContent::LoginPrompt);
    c.user = api::UserInfo{"u1", "ana"};
    EXPECT_EQ(panel_content(c), PanelContent::Lobby);
    c.session = lobby({player("ana", true, true)});
    EXPECT_EQ(panel_content(c), PanelContent::Players);
    // An own video being sent hides the players card.
    c.uploads["pov-me"] = std::nullopt;
    // The session has no takes, so the upload map entry alone, even with no progress value,
    // switches the panel; clearing the map brings the players card back.
    EXPECT_EQ(panel_content(c), PanelContent::TakesOnly);
    c.uploads.clear();
    EXPECT_EQ(panel_content(c), PanelContent::Players);
}

// Each row pins text and colour together: in the lobby the word counts the players not ready, with
// the French plural from two, and outside the lobby the count plays no part, e.g. Recording with 3
// gives the fixed recording word.
TEST(SessionStatusWord, ByStatusAndNotReadyCount) {
    struct Case {
        SessionStatus status;
        std::size_t not_ready;
        Word word;
    };
    const Case cases[] = {
        {SessionStatus::Lobby, 0, {"Tous prêts", theme::MINT}},
        {SessionStatus::Lobby, 1, {"1 pas prêt", theme::AMBER}},
        {SessionStatus::Lobby, 2, {"2 pas prêts", theme::AMBER}},
        {SessionStatus::Recording, 3, {"Enregistrement en cours", theme::Rgba::opaque(255, 143, 162)}},
        {SessionStatus::Stopped, 0, {"Prise arrêtée", theme::AMBER}},
        {SessionStatus::Closed, 1, {"Session fermée", theme::TEXT_DIM}},
    };
    // The word's text is printed on failure to name the failing row.
    for (const auto& c : cases) {
        EXPECT_EQ(session_status_word(c.status, c.not_ready), c.word) << c.word.text;
    }
}

// With the host not ready, bo ready and cy not ready the count is 1, not 2, because the host is
// skipped; once cy is ready it drops to 0 and the hint turns from the amber warning to the muted
// one.
TEST(SessionStatusWord, HostReadinessNeverCountsAndTheHintFollowsTheGuests) {
    // Host not ready, one guest ready, one not.
    auto s = lobby({player("ana", true, true, false), player("bo", false, false, true), player("cy")});
    EXPECT_EQ(not_ready_count(s), 1u);
    EXPECT_EQ(session_status_word(s.status, not_ready_count(s)).text, "1 pas prêt");
    EXPECT_EQ(controls_hint(s.status, true, not_ready_count(s)),
              (Word{"Tous les joueurs ne sont pas prêts. REC lance quand même tout le monde.", theme::AMBER}));
    // Index 2 is cy, the last guest not ready.
    s.participants[2].is_ready = true;
    EXPECT_EQ(session_status_word(s.status, not_ready_count(s)).text, "Tous prêts");
    EXPECT_EQ(controls_hint(s.status, true, not_ready_count(s)),
              (Word{"REC lance l'enregistrement au même instant chez tous les joueurs.", theme::TEXT_MUTED}));
}

// Hints are asked with a not-ready count of zero, so the lobby row for the host, which depends on
// the count, is left to the test above; a closed session gives no hint on either side, and every
// hint given here is muted.
TEST(SessionControls, HintLeaveLabelAndLeaveRule) {
    struct Case {
        SessionStatus status;
        bool host;
        std::optional<std::string> hint;
    };
    const Case cases[] = {
        {SessionStatus::Lobby, false, "L'hôte lancera l'enregistrement pour tout le monde."},
        {SessionStatus::Recording, true, "STOP arrête tous les joueurs."},
        {SessionStatus::Recording, false, "Enregistrement en cours, piloté par l'hôte."},
        {SessionStatus::Stopped, true, "Choisissez de publier ou non cette prise."},
        {SessionStatus::Stopped, false, "L'hôte choisit de publier ou non cette prise."},
        {SessionStatus::Closed, true, std::nullopt},
        {SessionStatus::Closed, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto hint = controls_hint(c.status, c.host, 0);
        // An assertion, so a row whose hint is missing on one side stops before the expected
        // optional is dereferenced.
        ASSERT_EQ(hint.has_value(), c.hint.has_value());
        if (hint) {
            EXPECT_EQ(hint->text, *c.hint);
            EXPECT_EQ(hint->colour, theme::TEXT_MUTED);
        }
    }
    EXPECT_EQ(leave_label(true), "Fermer la session");
    EXPECT_EQ(leave_label(false), "Quitter la session");
}

// Leaving: anyone in the lobby; a guest whose own take is finished in any status (the host may
// be gone and never publish); nobody while an own video is pending.
TEST(SessionControls, WhoMayLeave) {
    // Read across: status, upload pending, host, take finished, allowed; a pending own upload
    // blocks leaving in every status, a host may leave only in the lobby, and a guest outside the
    // lobby only once its take is finished.
    const struct {
        SessionStatus status;
        bool upload_pending;
        bool host;
        bool take_finished;
        bool enabled;
    } cases[] = {
        {SessionStatus::Lobby, false, true, true, true},
        {SessionStatus::Lobby, false, false, true, true},
        {SessionStatus::Lobby, true, false, true, false},
        {SessionStatus::Stopped, false, false, true, true},
        {SessionStatus::Stopped, false, false, false, false},
        {SessionStatus::Stopped, true, false, true, false},
        {SessionStatus::Stopped, false, true, true, false},
        {SessionStatus::Recording, false, false, true, true},
        {SessionStatus::Recording, false, false, false, false},
        {SessionStatus::Recording, false, true, true, false},
    };
    for (const auto& c : cases) {
        // Printing the status by name and every flag locates the failing row.
        EXPECT_EQ(leave_enabled(c.status, c.upload_pending, c.host, c.take_finished), c.enabled)
            << api::printed_name(c.status) << " pending=" << c.upload_pending << " host=" << c.host
            << " finished=" << c.take_finished;
    }
}

// In the lobby the word follows host first, then readiness; in Recording and Stopped any capture
// origin, even 5.0, gives "Enregistre" and none gives "Démarrage…", for host and guest alike; a
// closed session shows no word.
TEST(SessionPlayers, NamesAndStateWords) {
    const auto rose = theme::Rgba::opaque(255, 143, 162);
    struct Case {
        SessionStatus status;
        api::Participant participant;
        std::optional<Word> word;
    };
    const Case cases[] = {
        {SessionStatus::Lobby, player("ana", true), Word{"Hôte", rose}},
        {SessionStatus::Lobby, player("bo", false, false, true), Word{"Prêt", theme::MINT}},
        {SessionStatus::Lobby, player("cy"), Word{"Pas prêt", theme::TEXT_DIM}},
        {SessionStatus::Recording, player("bo", false, false, true, 1000.0), Word{"Enregistre", rose}},
        {SessionStatus::Recording, player("bo"), Word{"Démarrage…", theme::AMBER}},
        {SessionStatus::Stopped, player("ana", true, false, false, 5.0), Word{"Enregistre", rose}},
        {SessionStatus::Stopped, player("ana", true), Word{"Démarrage…", theme::AMBER}},
        {SessionStatus::Closed, player("ana", true, false, false, 5.0), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(player_state_word(c.status, c.participant), c.word) << c.participant.username;
    // "vous" marks is_me in both the name and the suffix; the suffix starts with " · ", joins hôte
    // and vous with a comma, and is empty for a plain guest.
    EXPECT_EQ(player_name(player("ana", true, true)), "ana (vous)");
    EXPECT_EQ(player_name(player("bo")), "bo");
    EXPECT_EQ(players_caption(3), "Joueurs dans la session · 3");

    EXPECT_EQ(player_suffix(player("ana", true, true)), " · hôte, vous");
    EXPECT_EQ(player_suffix(player("ana", true)), " · hôte");
    EXPECT_EQ(player_suffix(player("bo", false, true)), " · vous");
    EXPECT_EQ(player_suffix(player("cy")), "");
}

// The count reads agreeing over players, and "joueur" takes its plural only when players is above
// one.
TEST(SessionPlayers, DetectedGameLine) {
    api::DetectedGame game;
    game.name = "Xonotic";
    game.agreeing = 1;
    game.players = 1;
    EXPECT_EQ(detected_game_text(game), "Jeu détecté : Xonotic (1/1 joueur)");
    game.players = 2;
    EXPECT_EQ(detected_game_text(game), "Jeu détecté : Xonotic (1/2 joueurs)");
}

// Column width is the floor of the floored width over the column count, 503.7 to 503 to 100; seven
// cells make a first row of five and a second of two, each left edge at 100 times its column.
TEST(SessionPlayers, GridOfAtMostFiveColumnsWithTheLastFullRowReachingTheEdge) {
    const auto seven = grid_cells(7, 503.7f);
    ASSERT_EQ(seven.size(), 7u);
    // floor(floor(503.7) / 5) = 100.
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(seven[i].row, i / 5);
        EXPECT_EQ(seven[i].column, i % 5);
        EXPECT_EQ(seven[i].left, 100.0f * static_cast<float>(i % 5));
    }
    EXPECT_EQ(seven[4].right, 503.7f);  // the full row's last cell takes the rest
    EXPECT_EQ(seven[6].right, 200.0f);  // the second row is not stretched
    // A second-row cell keeps the plain width of 100 although the first row's last cell is widened
    // to 103.7.
    EXPECT_EQ(seven[5].right - seven[5].left, seven[0].right - seven[0].left);

    // Three cells give three columns of floor(301 / 3) = 100, so the last starts at 200 and, its
    // row being full, stretches to 301; zero cells give an empty list.
    const auto three = grid_cells(3, 301.0f);
    EXPECT_EQ(three[2].left, 200.0f);
    EXPECT_EQ(three[2].right, 301.0f);
    EXPECT_TRUE(grid_cells(0, 300).empty());
}

// Whitespace around the code is trimmed before the length rule, which needs at least four bytes
// ("abc" fails, the inner space of "ab cd" counts), and upper-casing follows Unicode, so ß becomes
// SS and the sent code can grow longer than typed.
TEST(SessionJoinCode, TrimmingLengthRuleAndUpperCasing) {
    struct Case {
        std::string typed;
        bool allowed;
        std::string sent;
    };
    const Case cases[] = {
        {"  abc  ", false, "ABC"},
        {"abcd", true, "ABCD"},
        {"\tab cd\n", true, "AB CD"},
        {"  x7k2q9 ", true, "X7K2Q9"},
        {"", false, ""},
        {"éte", true, "ÉTE"},  // four bytes once trimmed
        {"straße", true, "STRASSE"},
        {"ǆemo", true, "ǄEMO"},
    };
    // The empty entry is refused and sends an empty code.
    for (const auto& c : cases) {
        EXPECT_EQ(join_allowed(c.typed), c.allowed) << c.typed;
        EXPECT_EQ(code_to_send(c.typed), c.sent) << c.typed;
    }
    // Bytes that are not UTF-8 go through untouched.
    EXPECT_EQ(code_to_send(std::string("a\xFF" "b")), std::string("A\xFF" "B"));
}

// The count text shows at most three takes and nothing for a single one, while the older-takes
// text counts those past three, plural from two; received counts Uploaded slots over all slots, so
// a pending one is left out and no slots give none.
TEST(SessionTakes, TitlesCountsAndReceivedVideos) {
    EXPECT_EQ(take_title(4), "Prise 4");
    EXPECT_EQ(takes_count_text(1), std::nullopt);
    EXPECT_EQ(takes_count_text(2), "2 dernières");
    EXPECT_EQ(takes_count_text(5), "3 dernières");
    EXPECT_EQ(older_takes_text(3), std::nullopt);
    EXPECT_EQ(older_takes_text(4), "+ 1 prise plus ancienne");
    EXPECT_EQ(older_takes_text(5), "+ 2 prises plus anciennes");

    auto take = take_with(1000, {slot(true, TakeUploadStatus::Uploaded), slot(false, TakeUploadStatus::Pending),
                                 slot(false, TakeUploadStatus::Uploaded)});
    EXPECT_EQ(received_text(take), "2/3 vidéos reçues");
    take.uploads.clear();
    EXPECT_EQ(received_text(take), std::nullopt);
}

// Every trailing slash on the base goes before "/reviews/{id}" is appended, and a path inside the
// base is kept.
TEST(SessionTakes, ReviewAddressDropsEveryTrailingSlash) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://app.korvala.io", "https://app.korvala.io/reviews/r1"},
        {"https://app.korvala.io/", "https://app.korvala.io/reviews/r1"},
        {"https://app.korvala.io//", "https://app.korvala.io/reviews/r1"},
        {"http://127.0.0.1:8080/base///", "http://127.0.0.1:8080/base/reviews/r1"},
    };
    for (const auto& [base, address] : cases) EXPECT_EQ(review_address(base, "r1"), address) << base;
}

// Each case starts from a fresh controller and a copy of a take whose own slot is pending and the
// other's uploaded, changes one fact, and checks the row state derived from the controller and the
// take.
TEST(SessionTakes, RowStateFromTheWorkersEntryTheLocalFileAndTheSlot) {
    const double start = 5000.9;  // the local file is keyed by the whole milliseconds
    auto own_pending = take_with(start, {slot(true, TakeUploadStatus::Pending), slot(false, TakeUploadStatus::Uploaded)});

    struct Case {
        const char* name;
        std::function<void(SessionController&, api::Take&)> setup;
        TakeState::Kind kind;
        std::string label;
        std::optional<float> fraction;
        bool link;
        std::optional<std::string> outcome;
    };
    // The worker's entry for "pov-me" decides first: none means queued, 1 of 3 gives "33 %" and a
    // third, a zero total gives no percent and no fraction; an armed start at 5000 matches the
    // take and finalises, one at 9000 does not and, with no local file, says so.
    const Case cases[] = {
        {"queued", [](auto& c, auto&) { c.uploads["pov-me"] = std::nullopt; }, TakeState::Kind::Queued,
         "en file d'envoi…", std::nullopt, false, std::nullopt},
        {"sending", [](auto& c, auto&) { c.uploads["pov-me"] = UploadProgress{1, 3}; }, TakeState::Kind::Sending,
         "envoi… 33 %", 1.0f / 3.0f, false, std::nullopt},
        {"sending, total unknown", [](auto& c, auto&) { c.uploads["pov-me"] = UploadProgress{0, 0}; },
         TakeState::Kind::Sending, "envoi…", std::nullopt, false, std::nullopt},
        {"finalising", [](auto& c, auto&) { c.armed_start = ArmedStart{"s1", 5000}; }, TakeState::Kind::Finalising,
         "finalisation de la vidéo…", std::nullopt, false, std::nullopt},
        {"no local file", [](auto& c, auto&) { c.armed_start = ArmedStart{"s1", 9000}; }, TakeState::Kind::Done, "",
         std::nullopt, true, "aucun fichier local"},
        {"file waiting for its turn", [](auto& c, auto&) { c.local_files[5000] = "/v/a.mp4"; }, TakeState::Kind::Done,
         "", std::nullopt, true, std::nullopt},
        {"failed and forgotten", [](auto&, auto& t) { t.uploads[0].status = TakeUploadStatus::Failed; },
         TakeState::Kind::Done, "", std::nullopt, true, "échec de l'envoi"},
        {"failed, its file recorded here", [](auto& c, auto& t) {
             // A failed slot whose file is both recorded under 5000 and listed as unsent names the
             // file's base name; failed with no local file gives the plain failure.
             t.uploads[0].status = TakeUploadStatus::Failed;
             c.local_files[5000] = "/v/a.mp4";
             c.unsent_files.insert("/v/a.mp4");
         }, TakeState::Kind::Done, "", std::nullopt, true, "non envoyé : a.mp4"},
        {"uploaded", [](auto&, auto& t) { t.uploads[0].status = TakeUploadStatus::Uploaded; }, TakeState::Kind::Done,
         "", std::nullopt, true, std::nullopt},
        {"entry of another pov", [](auto& c, auto& t) {
             // An entry for another pov is ignored, so the own slot, here Uploading, yields a done
             // row with no outcome.
             c.uploads["pov-other"] = std::nullopt;
             t.uploads[0].status = TakeUploadStatus::Uploading;
         }, TakeState::Kind::Done, "", std::nullopt, true, std::nullopt},
        {"no review, no own slot", [](auto&, auto& t) {
             // Without a review id and with only the other player's slot left, the row is done
             // with neither link nor outcome.
             t.review_id.reset();
             t.uploads.erase(t.uploads.begin());
         }, TakeState::Kind::Done, "", std::nullopt, false, std::nullopt},
    };
    for (const auto& tc : cases) {
        SessionController controller;
        // A copy, so each case changes its own take and never the shared one.
        api::Take take = own_pending;
        tc.setup(controller, take);
        const auto state = take_state(take, take_row_facts(controller, take));
        EXPECT_EQ(state.kind, tc.kind) << tc.name;
        EXPECT_EQ(state.label, tc.label) << tc.name;
        EXPECT_EQ(state.review_link, tc.link) << tc.name;
        ASSERT_EQ(state.fraction.has_value(), tc.fraction.has_value()) << tc.name;
        if (tc.fraction) {
            // Compared within float tolerance, since a third has no exact float.
            EXPECT_FLOAT_EQ(*state.fraction, *tc.fraction) << tc.name;
        }
        // Only the outcome's text is compared, not its colour.
        EXPECT_EQ(state.outcome ? std::optional<std::string>(state.outcome->text) : std::nullopt, tc.outcome) << tc.name;
    }
}

// Under an hour the time reads mm:ss, from an hour h:mm:ss with the hours unpadded; parts of a
// second are dropped, so 59:59.999 still reads "59:59", and marker labels count from one.
TEST(SessionSideList, ElapsedTimesMarkersAndRecordingCount) {
    const std::pair<std::chrono::nanoseconds, std::string> times[] = {
        {0s, "00:00"}, {59min + 59s + 999ms, "59:59"}, {1h + 5s, "1:00:05"}, {75s, "01:15"}, {12h + 3min, "12:03:00"},
    };
    for (const auto& [elapsed, text] : times) EXPECT_EQ(format_elapsed(elapsed), text);
    EXPECT_EQ(marker_label(0), "Signet 1");

    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(local_elapsed(std::nullopt, now), std::nullopt);
    // A start in the future clamps to zero rather than a negative time, and no start gives none.
    EXPECT_EQ(local_elapsed(now + 2s, now), std::chrono::nanoseconds::zero());
    EXPECT_EQ(local_elapsed(now - 3s, now), std::chrono::nanoseconds(3s));

    // Only ana has a capture origin, so one player counts as recording.
    auto s = lobby({player("ana", true, true, false, 10.0), player("bo")});
    s.status = SessionStatus::Recording;
    EXPECT_EQ(recording_count(s), 1u);
}

// In the first take the first own slot is uploaded, so the later pending own slot is ignored; in
// the second the other player's pending slot does not count, and the own Uploading slot makes an
// upload pending.
TEST(SessionOwnUploads, OnlyTheFirstOwnSlotOfEachTakeCounts) {
    auto s = lobby({player("ana", true, true)});
    s.takes.push_back(take_with(1, {slot(true, TakeUploadStatus::Uploaded), slot(true, TakeUploadStatus::Pending)}));
    EXPECT_FALSE(own_upload_pending(s));
    s.takes.push_back(take_with(2, {slot(false, TakeUploadStatus::Pending), slot(true, TakeUploadStatus::Uploading)}));
    EXPECT_TRUE(own_upload_pending(s));
}

}  // namespace
