// The start-up context over a real launch manager and locator: options added only when absent under any
// spelling, the start-up data taken from the program, and the base folder handed to the locator.
#include "bootstrapper/startup/StartupContext.h"

#include <gtest/gtest.h>

#include "bootstrapper/launch/CommandLineOption.h"
#include "support/TempDir.h"

namespace Bootstrapper {
namespace {

// The context is bound to a real launch manager and a real locator by Start. Until a test calls
// that, m_locator and m_launch are null and m_context is unbound.
class StartupContextTest : public ::testing::Test {
protected:
    // Builds the parts in the order they depend on each other: the locator, the launch manager
    // over it, the parsed arguments, then the context over both. The program path goes in front of
    // the words, as on a real command line. No file is created at that path.
    void Start(const std::vector<std::string>& words) {
        LocatorContext where;
        where.executablePath = m_dir / "Downloads/Quillmarch Setup";
        m_locator = std::make_shared<Locator>(where);
        m_launch = std::make_shared<LaunchManager>(m_locator);
        std::vector<std::string> arguments = {where.executablePath};
        arguments.insert(arguments.end(), words.begin(), words.end());
        m_launch->Initialize(arguments);
        m_context.Bind(m_launch, m_locator);
    }

    testing_support::TempDir m_dir;
    std::shared_ptr<Locator> m_locator;
    std::shared_ptr<LaunchManager> m_launch;
    StartupContext m_context;
};

// Calls before Bind throw logic_error, for reading and for writing alike, while Bind itself turns
// down null parts with invalid_argument.
TEST_F(StartupContextTest, UnboundContextRefusesEveryCall) {
    StartupContext unbound;
    EXPECT_THROW((void)unbound.GetOptions(), std::logic_error);
    EXPECT_THROW(unbound.SetArgumentIfAbsent(OPTION_SESSION, "1"), std::logic_error);
    EXPECT_THROW(unbound.Bind(nullptr, nullptr), std::invalid_argument);
}

// "--Session" and "--MODE" differ from the usual spelling in letter case, yet count as present and
// keep their values and their spelling. The locale is absent at first, so "deDE" is added, and
// "frFR" then finds it taken.
TEST_F(StartupContextTest, OptionsAddedOnlyWhenAbsentUnderAnySpelling) {
    Start({"--Session=77", "--spawned", "--MODE=launcher", "--error=40", "--agenterror=2602"});
    m_context.SetArgumentIfAbsent(OPTION_SESSION, "4242");
    m_context.SetArgumentIfAbsent(OPTION_MODE, "setup");
    m_context.SetArgumentIfAbsent(OPTION_LOCALE, "deDE");
    m_context.SetArgumentIfAbsent(OPTION_LOCALE, "frFR");
    // The id 0 adds nothing, as the map below shows.
    m_context.SetArgumentIfAbsent(0, "ignored");
    // The map sorts by byte value, which puts capitals before small letters. An option without a
    // value is kept with an empty one.
    EXPECT_EQ(m_context.GetOptions(), (std::map<std::string, std::string>{{"--MODE", "launcher"},
                                                                          {"--Session", "77"},
                                                                          {"--agenterror", "2602"},
                                                                          {"--error", "40"},
                                                                          {"--locale", "deDE"},
                                                                          {"--spawned", ""}}));
    // The getters find the options under the spelling that was given, and turn the two error codes
    // into numbers.
    EXPECT_EQ(m_context.GetSession(), "77");
    EXPECT_EQ(m_context.GetErrorCode(), 40);
    EXPECT_EQ(m_context.GetAgentErrorCode(), 2602);
}

// The path in "--processpath" and the locator's executable path are held apart: the first comes
// from the option, the second stays the program's own.
TEST_F(StartupContextTest, StartupDataAndFolders) {
    Start({"--metadata=e30=", "--gamepath=/games/q", "--processpath=/opt/first/Quillmarch Setup"});
    EXPECT_EQ(m_context.GetMetadata(), "e30=");
    EXPECT_TRUE(m_context.IsGamePathGiven());
    EXPECT_FALSE(m_context.IsGameGiven());
    // Unlike SetArgumentIfAbsent, this replaces a value already given, even with an empty one.
    m_context.SetMetadata("");
    EXPECT_EQ(m_context.GetMetadata(), "");
    EXPECT_EQ(m_context.GetProcessPath(), "/opt/first/Quillmarch Setup");
    EXPECT_EQ(m_context.GetLocatorExecutablePath(), m_dir / "Downloads/Quillmarch Setup");

    EXPECT_FALSE(m_context.IsBaseFolderForced());
    // Setting the folder reaches the locator but does not make it a forced one. That takes the
    // option, as the next test shows.
    m_context.SetBaseFolder(m_dir / "Games/Apps/Quillmarch");
    EXPECT_EQ(m_locator->GetBaseFolder(), m_dir / "Games/Apps/Quillmarch");
    EXPECT_FALSE(m_context.IsBaseFolderForced());
    // No install media beside the program.
    EXPECT_FALSE(m_context.DetectMedia());
}

// With "--qmchdir" given, a later SetBaseFolder has no effect and the locator keeps the folder
// from the command line.
TEST_F(StartupContextTest, GivenBaseFolderIsForced) {
    Start({"--qmchdir=" + (m_dir / "base")});
    EXPECT_TRUE(m_context.IsBaseFolderForced());
    m_context.SetBaseFolder(m_dir / "other");
    EXPECT_EQ(m_locator->GetBaseFolder(), m_dir / "base");
}

}  // namespace
}  // namespace Bootstrapper
