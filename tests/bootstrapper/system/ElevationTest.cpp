// Elevation tests with the system's answers played by the test, and the user identifier text.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "bootstrapper/system/Elevation.h"
#include "platform/process/Proc.h"

namespace Bootstrapper {
namespace {

// Checks when elevation is offered and which user identifier text the process gets. The truth
// table replaces all three probes with lambdas, so its results do not depend on the machine, while
// the other tests ask the real system. The identifier cases change two environment variables
// through ElevatedFor, which puts them back at the end of its scope; the elevation tool override
// in the last test has to be reset by hand.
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
    // The expected column amounts to (administrator or secondaryLogon) and bit 0 of flags: for an
    // administrator 2 fails and 3 passes, and a missing answer fails even when both others are
    // true.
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

// Sets the elevation variables for one test and puts back what was there.
class ElevatedFor {
public:
    ElevatedFor(const char* pkexecUid, const char* sudoUid) {
        Set("PKEXEC_UID", pkexecUid);
        Set("SUDO_UID", sudoUid);
    }
    ~ElevatedFor() {
        for (const auto& [name, value] : m_saved)
            (void)platform::proc::SetEnvironment(name.c_str(), value ? value->c_str() : nullptr);
    }
    ElevatedFor(const ElevatedFor&) = delete;
    ElevatedFor& operator=(const ElevatedFor&) = delete;

private:
    // The old value is read before the new one is written; in the other order the destructor would
    // restore the test's own value. An empty optional records an absent variable and becomes a
    // null pointer on restore.
    void Set(const char* name, const char* value) {
        m_saved.emplace_back(name, platform::proc::GetEnvironment(name));
        (void)platform::proc::SetEnvironment(name, value);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(ProcessUserSid, ElevatedOnAUsersBehalfIsThatUser) {
    if (!platform::proc::IsRoot()) GTEST_SKIP() << "the elevation variables count only for root";
    const struct {
        const char* pkexecUid;
        const char* sudoUid;
        const char* sid;
    } cases[] = {
        {"4242", nullptr, "S-1-22-1-4242"}, {nullptr, "4343", "S-1-22-1-4343"},
        {"4242", "4343", "S-1-22-1-4242"},  {nullptr, nullptr, "S-1-22-1-0"},
        {"0", nullptr, "S-1-22-1-0"},       {"not a number", nullptr, "S-1-22-1-0"},
    };
    // PKEXEC_UID wins when both are set, so 4242 and 4343 give S-1-22-1-4242. Text that is no
    // number falls back to root's own 0.
    for (const auto& c : cases) {
        const ElevatedFor elevated(c.pkexecUid, c.sudoUid);
        EXPECT_EQ(GetProcessUserSid(), c.sid)
            << (c.pkexecUid ? c.pkexecUid : "-") << " " << (c.sudoUid ? c.sudoUid : "-");
    }
}

TEST(SecondaryLogon, LaunchNeedsNoElevationTool) {
    platform::proc::SetElevationToolForTesting("");
    EXPECT_FALSE(IsSecondaryLogonAvailable());
    EXPECT_TRUE(IsSecondaryLogonAvailableForLaunch());
    // The override would reach later tests without this reset. The checks above are EXPECT, so a
    // failure still gets here.
    platform::proc::SetElevationToolForTesting(nullptr);
}

}  // namespace
}  // namespace Bootstrapper
