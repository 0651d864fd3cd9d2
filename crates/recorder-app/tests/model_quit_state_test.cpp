// The quit state machine as a table: (mode, pending, failures, close requested, the player's
// choice) to the decision.
#include <gtest/gtest.h>

#include "lumenta/model/quit_state.hpp"

namespace {

using namespace lumenta::model;

// Each input reads {mode, pending, current failure count, failure count when "quit at the end" was
// chosen, close requested, action}; a failure means the current count is above the recorded one,
// e.g. 2 against 1 leaves AfterUploads for Normal with the toast.
TEST(QuitState, Table) {
    using M = QuitMode;
    using A = QuitAction;
    // Expected decisions hold this text as their toast when a failure is reported, and an empty
    // toast otherwise.
    const std::string failed = QUIT_UPLOAD_FAILED_TOAST;
    struct Case {
        const char* name;
        QuitInput in;
        QuitDecision out;
    };
    // The decision's last field carries the recorded failure count forward; QuitAfterUploads sets
    // it to the current count, 2, so only later failures count.
    const Case cases[] = {
        {"nothing pending closes at once", {M::Normal, false, 0, 0, true, A::None}, {M::Normal, false, false, {}, 0}},
        {"a close while sending opens the dialog", {M::Normal, true, 0, 0, true, A::None},
         {M::Confirming, false, true, {}, 0}},
        {"no close, nothing happens", {M::Normal, true, 0, 0, false, A::None}, {M::Normal, false, false, {}, 0}},
        {"the dialog holds further closes", {M::Confirming, true, 0, 0, true, A::None},
         {M::Confirming, false, true, {}, 0}},
        {"the dialog closes once nothing is pending", {M::Confirming, false, 0, 0, false, A::None},
         {M::Closing, true, false, {}, 0}},
        {"after the uploads: waiting holds closes", {M::AfterUploads, true, 1, 1, true, A::None},
         {M::AfterUploads, false, true, {}, 1}},
        {"after the uploads: done closes", {M::AfterUploads, false, 1, 1, false, A::None},
         {M::Closing, true, false, {}, 1}},
        {"after the uploads: a failure stays open", {M::AfterUploads, true, 2, 1, false, A::None},
         {M::Normal, false, false, failed, 1}},
        {"a failure with a close in the same frame asks again", {M::AfterUploads, true, 2, 1, true, A::None},
         {M::Confirming, false, true, failed, 1}},
        {"a failure with nothing left pending stays open", {M::AfterUploads, false, 2, 1, false, A::None},
         {M::Normal, false, false, failed, 1}},
        {"closing is never held back", {M::Closing, true, 0, 0, true, A::None}, {M::Closing, false, false, {}, 0}},
        // The dialog's buttons and the banner's.
        {"\"Quitter quand même\" closes now", {M::Confirming, true, 2, 0, false, A::QuitNow},
         {M::Closing, true, false, {}, 0}},
        {"\"Rester\" (or beside the card) stays", {M::Confirming, true, 2, 0, false, A::Stay},
         {M::Normal, false, false, {}, 0}},
        {"\"Quitter à la fin\" counts failures from now", {M::Confirming, true, 2, 0, false, A::QuitAfterUploads},
         {M::AfterUploads, false, false, {}, 2}},
        {"\"Ne pas fermer\" stays, with no toast", {M::AfterUploads, true, 3, 2, false, A::Stay},
         {M::Normal, false, false, {}, 2}},
    };
    // Needs equality on QuitDecision; the case name is printed when a row fails.
    for (const auto& c : cases) EXPECT_EQ(quit_step(c.in), c.out) << c.name;
}

// "Quitter à la fin", then success; and then, after a failure, a later close goes through.
TEST(QuitState, QuitAtTheEndThenSuccessOrFailure) {
    // Counts equal at 3, so nothing failed yet; with uploads pending the mode stays AfterUploads
    // and nothing closes.
    QuitInput in{QuitMode::AfterUploads, true, 3, 3, false, QuitAction::None};
    auto d = quit_step(in);
    EXPECT_EQ(d.mode, QuitMode::AfterUploads);
    // Pending cleared with no new failure: the close is sent and the mode becomes Closing.
    in.pending = false;
    d = quit_step(in);
    EXPECT_TRUE(d.send_close);
    EXPECT_EQ(d.mode, QuitMode::Closing);

    // 4 failures against 3 recorded: back to Normal with a toast.
    QuitInput failing{QuitMode::AfterUploads, true, 4, 3, false, QuitAction::None};
    d = quit_step(failing);
    ASSERT_EQ(d.mode, QuitMode::Normal);
    EXPECT_TRUE(d.toast);
    // The next frame is fed the decision's mode with a close asked and nothing pending, so it
    // closes at once: no second toast, recorded count still 3.
    d = quit_step(QuitInput{d.mode, false, 4, 3, true, QuitAction::None});
    EXPECT_EQ(d, (QuitDecision{QuitMode::Normal, false, false, {}, 3})) << "the toast comes once; the close goes through";
}

}  // namespace
