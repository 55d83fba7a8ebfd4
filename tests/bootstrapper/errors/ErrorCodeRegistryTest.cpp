// Display codes, messages, the log form of exceptions and error links.
#include "bootstrapper/errors/ErrorCodeRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "bootstrapper/errors/BootstrapperException.h"
#include "bootstrapper/errors/ErrorCodes.h"
#include "bootstrapper/errors/FakeErrorTexts.h"

namespace Bootstrapper {
namespace {

// One table row: the category and code go in, and the formatted result must equal display. The
// code is signed, so a row can hold -1 and pin down its form as FFFFFFFF.
struct DisplayCase {
    const char* category;
    int32_t code;
    const char* display;
};

TEST(ErrorCodeRegistryTest, DisplayCodes) {
    // A display code is VLTQMT, the category and the code as eight upper-case hex digits, 6 + 3 +
    // 8 = 17 characters. For example, 2602 is 0xA2A and shows as 00000A2A. With the four-letter
    // ABCD the full text would have 18 characters, so the last digit, the 1, is lost.
    const DisplayCase cases[] = {
        {"BTS", 12, "VLTQMTBTS0000000C"},
        {"AGT", 2602, "VLTQMTAGT00000A2A"},
        {"AGT", 805, "VLTQMTAGT00000325"},
        {"AGT", 2300, "VLTQMTAGT000008FC"},
        {"BTS", -1, "VLTQMTBTSFFFFFFFF"},
        {"BTS", 2000, "VLTQMTBTS000007D0"},
        {"BTS", 0, "VLTQMTBTS00000000"},
        // A category longer than three characters is cut by the 17-character limit.
        {"ABCD", 1, "VLTQMTABCD0000000"},
    };
    for (const DisplayCase& c : cases) {
        // Category and code are streamed so that a failing row can be told from the others.
        EXPECT_EQ(FormatErrorCode(c.category, c.code), c.display) << c.category << " " << c.code;
    }
    // These two shortcuts fix the category, so they must agree with the BTS 12 and AGT 2602 rows
    // above.
    EXPECT_EQ(FormatBootstrapperErrorCode(12), "VLTQMTBTS0000000C");
    EXPECT_EQ(FormatAgentErrorCode(2602), "VLTQMTAGT00000A2A");
}

// The agent code decides which category an exception shows: a nonzero one gives an AGT code, and
// zero falls back to the BTS code. 805 is 0x325, and the fallback 1000 is 0x3E8.
TEST(ErrorCodeRegistryTest, ExceptionsShowTheirAgentCodeOrTheirSetupCode) {
    EXPECT_EQ(FormatExceptionCode(BootstrapperException(12)), "VLTQMTBTS0000000C");
    EXPECT_EQ(FormatExceptionCode(AgentException(805)), "VLTQMTAGT00000325");
    // Agent code 0 shows as the setup code 1000 it carries.
    EXPECT_EQ(FormatExceptionCode(AgentException(0)), "VLTQMTBTS000003E8");

    // An agent failure carries ERROR_CODE_AGENT as its setup code and the agent's own number as
    // the detail, which is why both getters below return 2602.
    const AgentException agent(2602, {{"filename", "a.exe"}});
    EXPECT_EQ(agent.GetCode(), ERROR_CODE_AGENT);
    EXPECT_EQ(agent.GetDetail(), 2602);
    EXPECT_EQ(agent.GetAgentCode(), 2602);
    EXPECT_FALSE(agent.IsNative());
    // Copying into the base type slices off the derived part. The agent code and the parameters
    // must survive that, so neither may depend on the object still being an AgentException.
    const BootstrapperException copy = agent;
    EXPECT_EQ(copy.GetAgentCode(), 2602);
    EXPECT_EQ(copy.GetParameters().at("filename"), "a.exe");

    const NativeException native(16);
    EXPECT_TRUE(native.IsNative());
    EXPECT_EQ(native.GetAgentCode(), 0);
    // A setup code with a detail is still a setup code.
    EXPECT_EQ(BootstrapperException(12).GetAgentCode(), 0);
}

TEST(ErrorCodeRegistryTest, PrintedForm) {
    std::ostringstream setup;
    // The parameters are passed as b, a and must print as a, b, so the printed form does not
    // depend on the order in which the caller listed them.
    setup << BootstrapperException(12, {{"b", "2"}, {"a", "1"}});
    EXPECT_EQ(setup.str(), "BootstrapperException(code=VLTQMTBTS0000000C, details={a=1,b=2}");
    // An exception without parameters still prints an empty pair of braces, and the agent type
    // prints under its own name.
    EXPECT_EQ(DescribeException(AgentException(805)), "AgentException(code=VLTQMTAGT00000325, details={}");
}

// The registry is reached through static calls, so its tables and redirect host outlive a single
// test. The fixture therefore builds from its own fake texts and resets both afterwards.
class RegistryTest : public ::testing::Test {
protected:
    // Called by each test rather than from SetUp, because a test first sets the locale or switches
    // a table off. A second call rebuilds the tables after such a change.
    void Build() { ErrorCodeRegistry::Build(m_texts); }
    // Without this reset, the tables or the host of one test would leak into the next. The link
    // test, for instance, starts by expecting an empty link, which holds only while no host is
    // set.
    void TearDown() override {
        ErrorCodeRegistry::Clear();
        ErrorCodeRegistry::SetRedirectHost("");
    }
    // Shared with the registry through Build, while the fixture keeps its own pointer so that
    // tests can still change the settings.
    std::shared_ptr<testing_support::FakeErrorTexts> m_texts =
        std::make_shared<testing_support::FakeErrorTexts>();
};

TEST_F(RegistryTest, SetupMessagesWithTheirPlaceholders) {
    Build();
    EXPECT_TRUE(ErrorCodeRegistry::HasTable("BTS"));
    EXPECT_TRUE(ErrorCodeRegistry::HasTable("AGT"));
    EXPECT_EQ(GetSetupErrorMessage(12, {}),
              "Your hard drive is full! Please clear some space and try again.");
    // The text of code 13 holds {filename} in its quotes, and the parameter of that name replaces
    // it.
    EXPECT_EQ(
        GetSetupErrorMessage(13, {{"filename", "Quillmarch.exe"}}),
        "We're trying to patch a file that is currently in use (\"Quillmarch.exe\"). Please try closing the "
        "program and try again. If you see this error again, you may need to reinstall Quillmarch.");
    EXPECT_EQ(
        GetSetupErrorMessage(15, {{"directory", "/var/lib/Quillmarch"}}),
        "Something went wrong while trying to create a directory (\"/var/lib/Quillmarch\"). Please ensure "
        "you have permission to create the directory and try again.");
    EXPECT_EQ(
        GetExceptionMessage(BootstrapperException(ERROR_UNEXPECTED, {{"message", "Invalid transition"}})),
        "Whoops! Looks like something broke. Invalid transition");
    // A setup code without a text ("--crashdelay" raises code 1) shows no message.
    EXPECT_EQ(GetSetupErrorMessage(1, {}), "");
}

// An agent code with its own text uses it, as 2602 does. 2300 has none, so the message comes from
// setup text 1001 with {error_code} filled in as decimal 2300. Only the message falls back: the
// display code stays in the AGT category, with 2300 as 0x8FC.
TEST_F(RegistryTest, AgentCodeWithoutTextFallsBackToTheGenericSetupText) {
    Build();
    EXPECT_EQ(
        GetAgentErrorMessage(2602, {{"filename", "Quillmarch.exe"}}),
        "We're trying to patch \"Quillmarch.exe\" but it's running so we can't.  Please close it and try "
        "again.");
    const AgentException unknown(2300);
    EXPECT_EQ(GetExceptionMessage(unknown), "Whoops! Looks like something broke. Error Code: 2300");
    EXPECT_EQ(FormatExceptionCode(unknown), "VLTQMTAGT000008FC");
}

TEST_F(RegistryTest, TablesSwitchToTheStringTableLocaleWhenTheyHaveIt) {
    // The locale has to be set before Build for the tables to switch to it.
    m_texts->locale = "deDE";
    Build();
    EXPECT_EQ(GetSetupErrorMessage(12, {}), "Ihre Festplatte ist voll!");
    // The agent table has no deDE block and keeps its enUS texts.
    EXPECT_EQ(GetAgentErrorMessage(805, {}).substr(0, 18), "You can't use a fo");

    // Neither table has a jaJP block, so the rebuilt tables stay on enUS. The German text of the
    // first build must not remain.
    m_texts->locale = "jaJP";
    Build();
    EXPECT_EQ(GetSetupErrorMessage(12, {}),
              "Your hard drive is full! Please clear some space and try again.");
}

// A category without a table gives empty messages instead of failing, and it leaves the other
// category alone.
TEST_F(RegistryTest, MissingTablesGiveEmptyMessages) {
    m_texts->withAgentTable = false;
    Build();
    EXPECT_FALSE(ErrorCodeRegistry::HasTable("AGT"));
    EXPECT_EQ(GetAgentErrorMessage(805, {}), "");
    EXPECT_NE(GetSetupErrorMessage(12, {}), "");

    ErrorCodeRegistry::Clear();
    EXPECT_FALSE(ErrorCodeRegistry::HasTable("BTS"));
    EXPECT_EQ(GetSetupErrorMessage(12, {}), "");
    EXPECT_EQ(GetAgentErrorMessage(805, {}), "");
    // A null text source is accepted and leaves the registry without tables, just as after Clear.
    ErrorCodeRegistry::Build(nullptr);
    EXPECT_EQ(GetSetupErrorMessage(12, {}), "");
}

// The link needs a redirect host: without one it is empty. With one, the locale argument and the
// display code become parts of the path.
TEST_F(RegistryTest, ErrorLinkOnTheRedirectService) {
    EXPECT_EQ(GetErrorLink("enUS", "VLTQMTBTS0000000C"), "");
    ErrorCodeRegistry::SetRedirectHost("help.veltrane.test");
    EXPECT_EQ(GetErrorLink("deDE", "VLTQMTAGT00000325"),
              "https://help.veltrane.test/App/deDE/setup/error/VLTQMTAGT00000325");
}

TEST(ErrorCodesTest, CodeListsAreAscendingAndHoldThePolicyCodes) {
    // Sorted order is a precondition of the binary searches below. Together with the adjacent_find
    // checks, which find no equal neighbours, it proves the lists strictly ascending, so a code
    // added twice or out of place fails here.
    EXPECT_TRUE(std::is_sorted(SETUP_ERROR_CODES.begin(), SETUP_ERROR_CODES.end()));
    EXPECT_TRUE(std::is_sorted(AGENT_ERROR_CODES.begin(), AGENT_ERROR_CODES.end()));
    EXPECT_EQ(std::adjacent_find(SETUP_ERROR_CODES.begin(), SETUP_ERROR_CODES.end()),
              SETUP_ERROR_CODES.end());
    EXPECT_EQ(std::adjacent_find(AGENT_ERROR_CODES.begin(), AGENT_ERROR_CODES.end()),
              AGENT_ERROR_CODES.end());
    for (int32_t code : {1, 2, 800, 801, 2200, 2601, 2602}) {
        EXPECT_TRUE(std::binary_search(AGENT_ERROR_CODES.begin(), AGENT_ERROR_CODES.end(), code)) << code;
    }
}

}  // namespace
}  // namespace Bootstrapper
