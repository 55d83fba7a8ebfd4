// The error-code registry over the program's own message tables and string table.
#include "bootstrapper/worker/adapters/StringTableErrorTexts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bootstrapper/errors/ErrorCodeRegistry.h"
#include "bootstrapper/errors/ErrorCodes.h"
#include "bootstrapper/strings/Strings.h"
#include "foundation/log/Log.h"
#include "support/LogCapture.h"

namespace Bootstrapper {
namespace {

// Runs the error-code registry against the message tables built into the program. The registry and
// the selected locale are global, so each test starts in "enUS" and builds the registry before it
// looks up a text; afterwards the registry is cleared and the locale put back. The derived fixture
// adds a log capture for the tests that hand in damaged tables.
class BuiltInErrorTextsTest : public ::testing::Test {
protected:
    void SetUp() override { StringTableLocale().SelectLocale("enUS"); }
    void TearDown() override {
        ErrorCodeRegistry::Clear();
        StringTableLocale().SelectLocale("enUS");
    }
};

TEST_F(BuiltInErrorTextsTest, EveryCodeOfBothCategoriesHasAnEnglishText) {
    ErrorCodeRegistry::Build(std::make_shared<StringTableErrorTexts>());
    // The assertions stop the test here if a table is missing, which would otherwise show up as
    // one failure for each code.
    ASSERT_TRUE(ErrorCodeRegistry::HasTable("BTS"));
    ASSERT_TRUE(ErrorCodeRegistry::HasTable("AGT"));
    // The code is appended to the failure message, so a missing text names the code it belongs to.
    for (int32_t code : SETUP_ERROR_CODES) EXPECT_NE(GetSetupErrorMessage(code, {}), "") << code;
    const std::string generic = GetSetupErrorMessage(ERROR_AGENT_CODE_WITHOUT_TEXT, {{"error_code", "0"}});
    for (int32_t code : AGENT_ERROR_CODES) EXPECT_NE(GetAgentErrorMessage(code, {}), "") << code;
    EXPECT_EQ(generic, "Whoops! Looks like something broke. Error Code: 0");
}

TEST_F(BuiltInErrorTextsTest, MessagesTheErrorScreenShows) {
    ErrorCodeRegistry::Build(std::make_shared<StringTableErrorTexts>());
    EXPECT_EQ(GetSetupErrorMessage(ERROR_DISK_FULL, {}),
              "Your hard drive is full! Please clear some space and try again.");
    EXPECT_EQ(GetSetupErrorMessage(ERROR_BASE_FOLDER_IS_FILE, {{"filename", "/var/lib/Quillmarch"}}),
              "We can't continue because there's a file named \"Quillmarch\" in your ProgramData folder "
              "(\"/var/lib/Quillmarch\"). Please delete it and try again.");
    EXPECT_EQ(GetExceptionMessage(BootstrapperException(ERROR_UNEXPECTED, {{"message", "bad state"}})),
              "Whoops! Looks like something broke. bad state");
    EXPECT_EQ(
        GetExceptionMessage(AgentException(AGENT_ERROR_FILE_IN_USE, {{"filename", "Quillmarch.exe"}})),
        "We're trying to patch \"Quillmarch.exe\" but it's running so we can't.  Please close it and try "
        "again.");
    // An agent code outside the table: the generic text with the code, under the agent's display code.
    const AgentException unknown(2250);
    EXPECT_EQ(GetExceptionMessage(unknown), "Whoops! Looks like something broke. Error Code: 2250");
    // The number is written as eight hexadecimal digits: 2250 = 8 * 256 + 12 * 16 + 10, which is
    // 000008CA.
    EXPECT_EQ(FormatExceptionCode(unknown), "VLTQMTAGT000008CA");
    // "--crashdelay" raises setup code 1, which has no text.
    EXPECT_EQ(GetSetupErrorMessage(1, {}), "");
}

TEST_F(BuiltInErrorTextsTest, TablesFollowTheStringTableLocale) {
    ErrorCodeRegistry::Build(std::make_shared<StringTableErrorTexts>());
    const std::string english = GetSetupErrorMessage(ERROR_DISK_FULL, {});
    // The language name is accepted as well as the code; the next check shows that it resolves to
    // "deDE".
    StringTableLocale().SelectLocale("German");
    EXPECT_EQ(Strings::GetLocaleName(), "deDE");
    // Built again after the switch, so the lookup below uses a table made under the new locale.
    ErrorCodeRegistry::Build(std::make_shared<StringTableErrorTexts>());
    const std::string german = GetSetupErrorMessage(ERROR_DISK_FULL, {});
    // Checked separately, because an empty text would also differ from the English one.
    EXPECT_NE(german, "");
    EXPECT_NE(german, english);
}

class DamagedTablesTest : public BuiltInErrorTextsTest {
protected:
    size_t CountOf(const std::string& line) { return m_log.CountOf(line); }

    // A fixture member exists before SetUp runs, so the locale selection there is captured as
    // well.
    testing_support::LogCapture m_log;
};

TEST_F(DamagedTablesTest, DamagedMessageTableIsLoggedAndLeftOut) {
    // The real "AGT" table cut short, and a "BTS" table of junk.
    static const unsigned char kJunk[] = "BTS\0\xff\xff\xff\x7f\x01\0\0\0junk";
    // Taken from the program's own table, so that the cut version begins with genuine data and is
    // damaged only by its length.
    const ResourceData agt = Strings::GetMessageTableData("AGT");
    ErrorCodeRegistry::Build(std::make_shared<StringTableErrorTexts>([&](std::string_view category) {
        // One is subtracted for the terminating zero of the literal; the zeros inside it still
        // count, giving 16 bytes.
        if (category == "BTS") return ResourceData{kJunk, sizeof(kJunk) - 1};
        if (category == "AGT") return ResourceData{agt.data, agt.size / 2};
        return ResourceData{};
    }));
    EXPECT_FALSE(ErrorCodeRegistry::HasTable("BTS"));
    EXPECT_FALSE(ErrorCodeRegistry::HasTable("AGT"));
    EXPECT_EQ(CountOf("The message table BTS is damaged: its errors show their codes alone."), 1u);
    EXPECT_EQ(CountOf("The message table AGT is damaged: its errors show their codes alone."), 1u);

    // Whole tables are used and nothing is logged.
    ErrorCodeRegistry::Build(std::make_shared<StringTableErrorTexts>());
    EXPECT_TRUE(ErrorCodeRegistry::HasTable("BTS"));
    // The capture still holds the line from the first build, so an unchanged count of 1 means that
    // the second build logged nothing.
    EXPECT_EQ(CountOf("The message table BTS is damaged: its errors show their codes alone."), 1u);
}

TEST_F(DamagedTablesTest, DamagedStringTableIsLogged) {
    // Ends after 12 bytes, the literal's closing zero being left out of the size below.
    static const unsigned char kCut[] = "Str\0\x01\0\0\0\x0c\0\0\0";
    const Strings::StringTable damaged(ResourceData{kCut, sizeof(kCut) - 1});
    EXPECT_FALSE(Strings::CheckTable(damaged));
    EXPECT_EQ(CountOf("The string table \"STRINGS.BIN\" is damaged: texts show their keys."), 1u);
    // A lookup in a damaged table still returns something: the key in braces.
    EXPECT_EQ(damaged.Get("Nope"), "{Nope}");
    // The program's own table is whole: selecting a locale logs nothing.
    StringTableLocale().SelectLocale("enUS");
    EXPECT_TRUE(Strings::CheckTable());
    EXPECT_EQ(CountOf("The string table \"STRINGS.BIN\" is damaged: texts show their keys."), 1u);
}

}  // namespace
}  // namespace Bootstrapper
