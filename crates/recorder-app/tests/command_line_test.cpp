#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sys/wait.h>

#include "lumenta/process/command_line.hpp"
#include "lumenta/process/run_main.hpp"

namespace {

using namespace lumenta::process::command_line;
using V = Mode::Value;

TEST(CommandLine, ParsesEachModeWhereverItStands) {
    const struct {
        std::vector<std::string> args;
        V expected;
    } cases[] = {
        {{}, Mode::Window{}},
        {{"--unknown"}, Mode::Window{}},
        {{"--record", "5"}, Mode::Record{5}},
        {{"x", "--record", "+7", "y"}, Mode::Record{7}},
        {{"--record", "18446744073709551615"}, Mode::Record{18446744073709551615ull}},
        {{"--join-session", " ab12 "}, Mode::JoinSession{" ab12 "}},
        {{"--host-session", "2", "30", "Scrim"}, Mode::HostSession{2, 30, "Scrim", 1}},
        {{"--host-session", "2", "+30", "Scrim", "3"}, Mode::HostSession{2, 30, "Scrim", 3}},
        {{"--host-session", "2", "30", "Scrim", "beaucoup"}, Mode::HostSession{2, 30, "Scrim", 1}},
        {{"--host-session", "2", "30", "Scrim", "-2"}, Mode::HostSession{2, 30, "Scrim", 1}},
        // The host option wins wherever it stands, then join, then record.
        {{"--record", "5", "--host-session", "3", "10", "T"}, Mode::HostSession{3, 10, "T", 1}},
        {{"--record", "5", "--join-session", "C0DE"}, Mode::JoinSession{"C0DE"}},
        // The title is the next argument as it stands, even an option.
        {{"--host-session", "2", "30", "--record"}, Mode::HostSession{2, 30, "--record", 1}},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_TRUE(r.ok()) << ::testing::PrintToString(c.args);
        EXPECT_TRUE(*r == c.expected) << ::testing::PrintToString(c.args);
    }
}

TEST(CommandLine, MalformedValuesGiveTheChosenModesUsage) {
    const struct {
        std::vector<std::string> args;
        const char* usage;
    } cases[] = {
        {{"--record"}, RECORD_USAGE},
        {{"--record", "-5"}, RECORD_USAGE},
        {{"--record", "5s"}, RECORD_USAGE},
        {{"--record", "+"}, RECORD_USAGE},
        {{"--record", ""}, RECORD_USAGE},
        {{"--record", " 5"}, RECORD_USAGE},
        {{"--record", "18446744073709551616"}, RECORD_USAGE},
        {{"--join-session"}, JOIN_USAGE},
        {{"--host-session", "2", "30"}, HOST_USAGE},
        {{"--host-session", "2", "trente", "T", "--record", "5"}, HOST_USAGE},
        {{"--host-session", "-2", "30", "T"}, HOST_USAGE},
        {{"--record", "5", "--host-session", "x"}, HOST_USAGE},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_FALSE(r.ok()) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.error(), c.usage) << ::testing::PrintToString(c.args);
    }
}

TEST(RunError, ReportFormsWithAndWithoutCause) {
    EXPECT_EQ((lumenta::process::RunError{"usage : lumenta --record <secondes>", std::nullopt}.report()),
              "Error: usage : lumenta --record <secondes>\n");
    EXPECT_EQ((lumenta::process::RunError{"outer", "inner"}.report()), "Error: outer\n\nCaused by:\n    inner\n");
}

// Runs the real executable and returns its exit status and standard error.
std::pair<int, std::string> run_lumenta(const std::string& args) {
    const std::string cmd = "NO_COLOR=1 " + std::string(LUMENTA_EXE) + " " + args + " 2>&1 >/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Executable, UsageErrorEndsWithStatusOneAfterTheStartupLine) {
    auto [status, err] = run_lumenta("--record");
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find(" INFO lumenta: Korvala Companion version=\"0.4.1\"\n"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\nError: usage : lumenta --record <secondes>\n")) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

}  // namespace
