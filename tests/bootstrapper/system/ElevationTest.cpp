// Elevation tests with the system's answers played by the test, and the user identifier text.
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "bootstrapper/system/Elevation.h"

namespace Bootstrapper {
namespace {

TEST(CanElevate, TruthTable) {
    const struct {
        bool administrator;
        bool secondaryLogon;
        std::optional<uint32_t> flags;  // none: the query is missing
        bool expected;
    } cases[] = {
        {false, false, 1, false}, {false, true, 1, true}, {true, false, 1, true},
        {true, true, 1, true},    {true, true, 0, false}, {false, true, 0, false},
        {true, false, 2, false},  {true, false, 3, true}, {true, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        ElevationProbes probes;
        probes.isAdministrator = [&] { return c.administrator; };
        probes.isSecondaryLogonAvailable = [&] { return c.secondaryLogon; };
        probes.queryElevationFlags = [&] { return c.flags; };
        EXPECT_EQ(CanElevate(probes), c.expected)
            << c.administrator << c.secondaryLogon << (c.flags ? static_cast<int>(*c.flags) : -1);
    }
    ElevationProbes missing;
    missing.isAdministrator = [] { return true; };
    EXPECT_FALSE(CanElevate(missing));  // no elevation query at all
}

TEST(CanElevate, SystemAnswersAgree) {
    // Whatever this machine has: the result follows the secondary logon (the elevation tool).
    EXPECT_EQ(CanElevate(), IsSecondaryLogonAvailable());
}

TEST(ProcessUserSid, UserIdText) {
    const std::string sid = GetProcessUserSid();
    EXPECT_TRUE(std::regex_match(sid, std::regex("S-1-22-1-[0-9]+"))) << sid;
}

}  // namespace
}  // namespace Bootstrapper
