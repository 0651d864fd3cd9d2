// The quit state machine as a table: (mode, pending, failures, close requested) to the decision.
#include <gtest/gtest.h>

#include "lumenta/app/quit_state.hpp"

namespace {

using namespace lumenta::app;

// Each row's QuitInput reads as mode, pending, two counters and a close request. In AfterUploads
// mode the rows show that a third field above the fourth (2 over 1) falls back to Normal with the
// upload-failed toast. Equal counters (1 and 1) keep waiting while something is pending and close
// once nothing is.
TEST(QuitState, Table) {
    using M = QuitMode;
    // Held as a std::string so the failure rows can give it as the decision's toast and compare by
    // value.
    const std::string failed = QUIT_UPLOAD_FAILED_TOAST;
    struct Case {
        const char* name;
        QuitInput in;
        QuitDecision out;
    };
    const Case cases[] = {
        {"nothing pending closes at once", {M::Normal, false, 0, 0, true}, {M::Normal, false, false, {}}},
        {"a close while sending opens the dialog", {M::Normal, true, 0, 0, true}, {M::Confirming, false, true, {}}},
        {"no close, nothing happens", {M::Normal, true, 0, 0, false}, {M::Normal, false, false, {}}},
        {"the dialog holds further closes", {M::Confirming, true, 0, 0, true}, {M::Confirming, false, true, {}}},
        {"the dialog closes once nothing is pending", {M::Confirming, false, 0, 0, false}, {M::Closing, true, false, {}}},
        {"after the uploads: waiting holds closes", {M::AfterUploads, true, 1, 1, true}, {M::AfterUploads, false, true, {}}},
        {"after the uploads: done closes", {M::AfterUploads, false, 1, 1, false}, {M::Closing, true, false, {}}},
        {"after the uploads: a failure stays open", {M::AfterUploads, true, 2, 1, false}, {M::Normal, false, false, failed}},
        {"a failure with a close in the same frame asks again", {M::AfterUploads, true, 2, 1, true},
         {M::Confirming, false, true, failed}},
        {"a failure with nothing left pending stays open", {M::AfterUploads, false, 2, 1, false},
         {M::Normal, false, false, failed}},
        {"closing is never held back", {M::Closing, true, 0, 0, true}, {M::Closing, false, false, {}}},
    };
    // The case name is streamed into the failure message, so a broken row is identified by its
    // text rather than by an index.
    for (const auto& c : cases) EXPECT_EQ(quit_step(c.in), c.out) << c.name;
}

// "Quitter à la fin", then success; and then, after a failure, a later close goes through.
TEST(QuitState, QuitAtTheEndThenSuccessOrFailure) {
    // The two counters are equal (3 and 3), so this run has no failure: it only waits, then
    // closes.
    QuitInput in{QuitMode::AfterUploads, true, 3, 3, false};
    auto d = quit_step(in);
    EXPECT_EQ(d.mode, QuitMode::AfterUploads);
    // Only pending changes between the two steps; clearing it is what turns waiting into Closing
    // with send_close set.
    in.pending = false;
    d = quit_step(in);
    EXPECT_TRUE(d.send_close);
    EXPECT_EQ(d.mode, QuitMode::Closing);

    // The third counter is one above the fourth, which sends the step down the failure path.
    QuitInput failing{QuitMode::AfterUploads, true, 4, 3, false};
    d = quit_step(failing);
    ASSERT_EQ(d.mode, QuitMode::Normal);
    EXPECT_TRUE(d.toast);
    // Feeds the returned Normal mode back with the same counters and a close. It matches the
    // table's first row: nothing pending in Normal closes at once, with no second toast.
    d = quit_step(QuitInput{d.mode, false, 4, 3, true});
    EXPECT_EQ(d, (QuitDecision{QuitMode::Normal, false, false, {}})) << "the toast comes once; the close goes through";
}

}  // namespace
