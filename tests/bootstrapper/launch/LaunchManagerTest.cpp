// The launch manager: command lines and argument files in, launch configuration out; the forms passed on.
#include "bootstrapper/launch/LaunchManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FakeLaunchLocator.h"
#include "bootstrapper/launch/CommandLineOption.h"
#include "bootstrapper/settings/AppGlobals.h"
#include "bootstrapper/settings/Settings.h"
#include "foundation/thread/Thread.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Bootstrapper::LaunchManager;
using testing_support::FakeLaunchLocator;

// Runs the launch manager against a fake locator and settings held in memory, and compares the
// results mostly as text. The table-driven part builds one manager per case, calls Initialize and
// looks up the fields that the case names. The LaunchManagerTest fixture does the same through Run
// and then looks at one behaviour at a time, while the plain tests call the formatting, number and
// option table helpers directly. The superstrapper flag and the crash action belong to no single
// manager, so the fixtures put back what their tests may change.
constexpr const char* PRODUCT_SETTINGS =
    R"({"BaseSetupName":"Krennoth Saga Setup","ClientProductCode":"Qma","DefaultLocale":"zhCN",)"
    R"("ProductType":"Retail","ProductUid":"krennoth","SetupProductCode":"KRNX"})";
constexpr const char* LAUNCHER_SETTINGS =
    R"({"BaseSetupName":"Krennoth Saga Setup","ClientProductCode":"Qma","ProductType":"Retail",)"
    R"("ProductUid":"krennoth","SetupProductCode":"KRNX","IsLauncher":true})";
// velmora stands first and has another product type, so a manager that simply took the first entry
// would be caught by both the uid and the type.
constexpr const char* GAME_MAP_SETTINGS =
    R"({"game_map":{"velmora":{"BaseSetupName":"Velmora Setup","ClientProductCode":"Qma","ProductType":"Beta",)"
    R"("ProductUid":"velmora","SetupProductCode":"VLMX"},"krennoth":{"BaseSetupName":"Krennoth Saga Setup",)"
    R"("ClientProductCode":"Qma","ProductType":"Retail","ProductUid":"krennoth","SetupProductCode":"KRNX"}}})";

// Entries come out in the map's own order, which the expected texts rely on: capitals sort before
// small letters, so "--AGENTDIR" precedes "--agentdir". A key without a value still ends in "=",
// as in "--elevated=".
std::string Join(const LaunchManager::OptionMap& map) {
    std::string text;
    for (const auto& [key, value] : map) text += (text.empty() ? "" : "|") + key + "=" + value;
    return text;
}

// Every field of the manager and of what it handed the locator and the settings, as texts.
std::map<std::string, std::string> Describe(const LaunchManager& m, const FakeLaunchLocator& locator,
                                            const Bootstrapper::Settings& settings) {
    auto b = [](bool value) { return std::string(value ? "1" : "0"); };
    return {
        {"spawned", b(m.IsSpawned())},
        {"elevated", b(m.IsElevated())},
        {"repair", b(m.IsRepairPermissions())},
        {"forceupdate", b(m.IsForceUpdate())},
        {"error", std::to_string(m.GetErrorCode())},
        {"agenterror", std::to_string(m.GetAgentErrorCode())},
        {"crashdelay", std::to_string(m.GetCrashDelay())},
        {"mfilurl", m.GetManifestUrl()},
        {"latestversion", std::to_string(m.GetLatestVersion())},
        {"transport", std::to_string(m.GetTransport())},
        {"session", m.GetSession()},
        {"metadata", m.GetMetadata()},
        {"clientdir", m.GetClientDir()},
        {"gamepathgiven", b(m.IsGamePathGiven())},
        {"gamegiven", b(m.IsGameGiven())},
        {"producttype", std::to_string(m.GetProductType())},
        {"producttypegiven", b(m.IsProductTypeGiven())},
        {"mode", std::to_string(m.GetMode())},
        {"modegiven", b(m.IsModeGiven())},
        {"options", Join(m.GetOptions())},
        {"passthrough", Join(m.GetPassThroughOptions())},
        {"agentdir", locator.agentDir},
        {"basedir", locator.baseDir},
        {"setupdir", locator.setupDir},
        {"processpath", locator.processPath},
        {"locale", locator.locale},
        {"patchurl", locator.patchUrl},
        {"tomepath", locator.tomePath},
        {"mediadir", locator.mediaDir},
        {"gamepath", locator.gamePath},
        {"requiredkey", settings.GetRequiredProductKey()},
        {"settingsread", b(settings.IsRead())},
    };
}

// One row of the table. The expected map lists just the fields that matter to the row; the others
// are not compared, so a row says nothing about them.
struct ParseCase {
    const char* name;
    std::vector<std::string> arguments;  // after the program's path
    // Without a value no file is written at all, which is a different case from an empty file.
    std::optional<std::string> file;     // the argument file's bytes
    std::map<std::string, std::string> expected;
    // Kept last and given a default, so that a row can leave it out and run with the plain product
    // settings.
    const char* settings = PRODUCT_SETTINGS;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// place of the struct's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class LaunchParse : public testing::TestWithParam<ParseCase> {
protected:
    void SetUp() override {
        fs::permissions(m_dir.path(), fs::perms::owner_all, fs::perm_options::replace);
        // The flag outlives the manager that set it, so it is cleared before and after each case;
        // otherwise the outcome could depend on which test ran earlier.
        Bootstrapper::SetSuperstrapper(false);
    }
    void TearDown() override { Bootstrapper::SetSuperstrapper(false); }

    testing_support::TempDir m_dir;
};

TEST_P(LaunchParse, FieldsFollowTheArgumentsAndTheFile) {
    const ParseCase& c = GetParam();
    const std::string text = c.settings;
    Bootstrapper::Settings settings({[text] { return text; }, [] { return false; }});
    auto locator = std::make_shared<FakeLaunchLocator>(m_dir / "Krennoth Saga Setup.exe");
    // The argument file has the program's name with .DEBUG in place of .exe. Binary mode keeps the
    // signature and CR LF bytes as the row gives them, and the temporary stream closes at the end
    // of this statement, so the bytes are written out before Initialize looks for them.
    if (c.file) std::ofstream(m_dir / "Krennoth Saga Setup.DEBUG", std::ios::binary) << *c.file;

    // As in argv, the first word is the program's own path and is not taken as an option; the
    // row's arguments follow it.
    std::vector<std::string> arguments = {locator->executablePath};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    auto manager = std::make_shared<LaunchManager>(locator, &settings);
    manager->Initialize(arguments);

    const auto fields = Describe(*manager, *locator, settings);
    for (const auto& [field, value] : c.expected) {
        // A misspelt field name in a row must stop here with that name, because at() on the next
        // line would throw instead.
        ASSERT_TRUE(fields.count(field)) << field;
        EXPECT_EQ(fields.at(field), value) << field;
    }
}

// The rows fix the order of precedence. The command line beats the file, even when the letters
// differ: "--AgentDir=/cmd" keeps out "agentdir=/file". With --spawned or --processpath the file
// is not read, so transport stays 2 although the file says 1. A lone argument that holds the whole
// "--elevated ..." line is split outside its quotes, and the bare "--" is dropped; beside a second
// argument the same kind of text stays one unknown option. Numbers stop at the int32_t limit, so
// 99999999999 becomes 2147483647. An --agenterror also makes the error 1000.
const ParseCase PARSE_CASES[] = {
    {"Defaults",
     {},
     std::nullopt,
     {{"spawned", "0"},
      {"elevated", "0"},
      {"transport", "2"},
      {"error", "0"},
      {"mode", "1"},
      {"modegiven", "0"},
      {"producttype", "0"},
      {"producttypegiven", "0"},
      {"options", ""},
      {"passthrough", ""},
      {"settingsread", "1"}}},
    {"NamesIgnoreCaseAndKeepTheirSpelling",
     {"--AGENTDIR=/opt/agent", "--Spawned"},
     std::nullopt,
     {{"agentdir", "/opt/agent (forced)"},
      {"spawned", "1"},
      {"options", "--AGENTDIR=/opt/agent|--Spawned="},
      {"passthrough", ""}}},
    {"JoinedElevatedForm",
     {"--elevated --agentdir=\"/x y\" --mode=\"setup\" --"},
     std::nullopt,
     {{"elevated", "1"},
      {"agentdir", "/x y (forced)"},
      {"mode", "1"},
      {"modegiven", "1"},
      {"options", "--agentdir=/x y|--elevated=|--mode=setup"}}},
    {"TwoArgumentsAreNotSplit",
     {"--elevated --mode=launcher", "--transport=1"},
     std::nullopt,
     {{"elevated", "0"},
      {"modegiven", "0"},
      {"transport", "1"},
      {"passthrough", "--elevated --mode=launcher"}}},
    {"LocaleAppliedAfterLang", {"--locale=frFR", "--lang=deDE"}, std::nullopt, {{"locale", "frFR"}}},
    {"LaterDuplicateWins", {"--transport=1", "--transport=3"}, std::nullopt, {{"transport", "3"}}},
    {"TrimmedKeysAndValues",
     {"  --session=\"abc\" \t", "--metadata=a\"b", "--patchurl=http://eu.patch.veltrane.com:1119/patch?a=b"},
     std::nullopt,
     {{"session", "abc"}, {"metadata", "a\"b"}, {"patchurl", "http://eu.patch.veltrane.com:1119/patch?a=b"}}},
    {"FileWithSignatureAndCrLf",
     {},
     std::string("\xEF\xBB\xBFtransport=1\r\nmode=launcher\r\n"),
     {{"transport", "1"}, {"mode", "0"}, {"modegiven", "1"}, {"options", "--mode=launcher|--transport=1"}}},
    {"CommandLineWinsOverFile", {"--transport=0"}, std::string("transport=1\n"), {{"transport", "0"}}},
    {"CommandLineWinsOverFileInOtherLetters",
     {"--AgentDir=/cmd"},
     std::string("agentdir=/file\n"),
     {{"agentdir", "/cmd (forced)"}, {"options", "--AgentDir=/cmd"}}},
    {"UnknownFileLinesPassThrough",
     {"--fresh"},
     std::string("\n  foo=bar  \n\nflag\n"),
     {{"passthrough", "--flag=|--foo=bar|--fresh="}}},
    {"SpawnedNeverReadsTheFile",
     {"--spawned"},
     std::string("transport=1\n"),
     {{"spawned", "1"}, {"transport", "2"}, {"mode", "1"}}},
    {"ProcessPathNeverReadsTheFile",
     {"--processpath=/opt/games/Krennoth Saga Setup.exe"},
     std::string("transport=1\n"),
     {{"spawned", "1"},
      {"transport", "2"},
      {"processpath", "/opt/games/Krennoth Saga Setup.exe"},
      {"mode", "1"}}},
    {"SpawnedByALauncherCopy",
     {"--processpath=/opt/games/Quillmarch Launcher"},
     std::nullopt,
     {{"mode", "0"}, {"modegiven", "0"}}},
    {"SpawnedSetupNameIgnoresCase",
     {"--processpath=/opt/games/KRENNOTH-SETUP"},
     std::nullopt,
     {{"mode", "1"}}},
    {"NotSpawnedLauncherSettings", {}, std::nullopt, {{"mode", "0"}, {"modegiven", "0"}}, LAUNCHER_SETTINGS},
    {"ModeLauncherInCapitals", {"--mode=Launcher"}, std::nullopt, {{"mode", "0"}, {"modegiven", "1"}}},
    {"UnknownModeKeepsTheDefault",
     {"--mode=installer"},
     std::nullopt,
     {{"mode", "0"}, {"modegiven", "0"}},
     LAUNCHER_SETTINGS},
    {"ProductTypePtr",
     {"--producttype=PTR"},
     std::nullopt,
     {{"producttype", "2"}, {"producttypegiven", "1"}}},
    {"ProductTypeBeta", {"--producttype=Beta"}, std::nullopt, {{"producttype", "1"}}},
    {"ProductTypeRetail",
     {"--producttype=retail"},
     std::nullopt,
     {{"producttype", "0"}, {"producttypegiven", "1"}}},
    {"ProductTypeUnknown",
     {"--producttype=alpha"},
     std::nullopt,
     {{"producttype", "0"}, {"producttypegiven", "1"}}},
    {"EmptyErrorIsZero", {"--error="}, std::nullopt, {{"error", "0"}}},
    {"ErrorLeadingDigits", {"--error=12abc"}, std::nullopt, {{"error", "12"}}},
    {"ErrorSigned", {"--error=-7"}, std::nullopt, {{"error", "-7"}}},
    {"ErrorBeyondRange", {"--error=99999999999"}, std::nullopt, {{"error", "2147483647"}}},
    {"AgentError", {"--agenterror=2602"}, std::nullopt, {{"error", "1000"}, {"agenterror", "2602"}}},
    {"GameAndGamePath",
     {"--gamepath=/games/krennoth", "--game=krennoth_enUS"},
     std::nullopt,
     {{"gamepath", "/games/krennoth"},
      {"gamepathgiven", "1"},
      {"gamegiven", "1"},
      {"requiredkey", "krennoth_enUS"},
      {"settingsread", "1"}}},
    {"EveryOtherOption",
     {"--qmchdir=/q", "--setupdir=/s", "--clientdir=/c", "--tomepath=/m/Installer Tome 1.TSR",
      "--mediadir=/m", "--mfilurl=http://files.example/setup.mfil", "--latestversion=2369",
      "--fixpermissions", "--forceupdate", "--session=5e55", "--metadata=e30="},
     std::nullopt,
     {{"basedir", "/q (forced)"},
      {"setupdir", "/s (forced)"},
      {"clientdir", "/c"},
      {"tomepath", "/m/Installer Tome 1.TSR"},
      {"mediadir", "/m"},
      {"mfilurl", "http://files.example/setup.mfil"},
      {"latestversion", "2369"},
      {"repair", "1"},
      {"forceupdate", "1"},
      {"session", "5e55"},
      {"metadata", "e30="},
      {"passthrough", ""}}},
};

// The case name becomes the end of the test's name, so names in the table must be unique, not
// empty and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, LaunchParse, testing::ValuesIn(PARSE_CASES),
                         [](const testing::TestParamInfo<ParseCase>& param) { return param.param.name; });

// The settings and the locator are members because the manager gets a raw pointer to the first and
// shares the second, and tests read both after Run has returned.
class LaunchManagerTest : public testing::Test {
protected:
    void SetUp() override {
        fs::permissions(m_dir.path(), fs::perms::owner_all, fs::perm_options::replace);
        Bootstrapper::SetSuperstrapper(false);
    }
    void TearDown() override {
        Bootstrapper::SetSuperstrapper(false);
        // The crash action is static, so a recorder left in place would still be there for the
        // crash thread of a later test.
        LaunchManager::SetCrashActionForTesting(nullptr);
    }

    // Each call makes a new locator and a new manager but goes on using the one m_settings. The
    // document is stored first, since Initialize is what makes the settings ask for their text.
    std::shared_ptr<LaunchManager> Run(const std::vector<std::string>& arguments, const char* document) {
        m_settingsText = document;
        m_locator = std::make_shared<FakeLaunchLocator>(m_dir / "Krennoth Saga Setup.exe");
        auto manager = std::make_shared<LaunchManager>(m_locator, &m_settings);
        std::vector<std::string> words = {m_locator->executablePath};
        words.insert(words.end(), arguments.begin(), arguments.end());
        manager->Initialize(words);
        return manager;
    }

    testing_support::TempDir m_dir;
    std::string m_settingsText;
    // The callback reads m_settingsText when it is called, not when the fixture is built, which
    // lets Run choose the document later. It captures this, so the text is declared above and is
    // destroyed after the settings that read it.
    Bootstrapper::Settings m_settings{{[this] { return m_settingsText; }, [] { return false; }}};
    std::shared_ptr<FakeLaunchLocator> m_locator;
};

TEST_F(LaunchManagerTest, GameChoosesTheGameMapEntryAndMarksASuperstrapper) {
    // The value carries a locale behind the uid, yet the entry found must be the one keyed
    // "krennoth". The whole value is kept elsewhere, as the required product key that the table
    // checks.
    auto manager = Run({"--game=krennoth_enUS", "--gamepath=/games/k"}, GAME_MAP_SETTINGS);
    EXPECT_TRUE(Bootstrapper::IsSuperstrapper());
    EXPECT_TRUE(m_settings.IsRead());
    EXPECT_EQ(m_settings.GetProductUid(), "krennoth");
    EXPECT_EQ(m_settings.GetProductType(), "Retail");
}

TEST_F(LaunchManagerTest, PlainSettingsAreNoSuperstrapper) {
    auto manager = Run({}, PRODUCT_SETTINGS);
    EXPECT_FALSE(Bootstrapper::IsSuperstrapper());
}

TEST_F(LaunchManagerTest, LocaleCallsFollowKeyOrder) {
    // In key order --lang comes before --locale, since "a" sorts before "o". The locale is
    // therefore applied last in each pass and wins, whichever way round the two were typed.
    auto manager = Run({"--locale=frFR", "--lang=deDE"}, PRODUCT_SETTINGS);
    // Applied once from the command line and once more after the (absent) argument file.
    EXPECT_EQ(m_locator->localeCalls, (std::vector<std::string>{"deDE", "frFR", "deDE", "frFR"}));
}

TEST_F(LaunchManagerTest, PassThroughArgumentsHaveNoQuotes) {
    // --agentdir is a known option and is left out; the three unknown ones come back in key order.
    // The value "/a b" loses its quotes and keeps its space as one list element, and --flag comes
    // back without a "=".
    auto manager = Run({"--uid=krennoth", "--flag", "--path=\"/a b\"", "--agentdir=/x"}, PRODUCT_SETTINGS);
    EXPECT_EQ(manager->GetPassThroughArguments(),
              (std::vector<std::string>{"--flag", "--path=/a b", "--uid=krennoth"}));
}

TEST_F(LaunchManagerTest, SetArgumentAddsOnlyWhatIsAbsentUnderTheExactName) {
    auto manager = Run({"--AGENTDIR=/given", "--locale=frFR"}, PRODUCT_SETTINGS);
    // The check for presence compares exact spelling, so "--AGENTDIR" does not stop "--agentdir"
    // from being added, though parsing treats both as the same option. "--locale" is there under
    // its exact name, so "deDE" is dropped and "frFR" stays.
    manager->SetArgumentIfAbsent(Bootstrapper::OPTION_AGENTDIR, "/added");
    manager->SetArgumentIfAbsent(Bootstrapper::OPTION_LOCALE, "deDE");
    manager->SetArgument(Bootstrapper::OPTION_ELEVATED, "");
    // Neither 0 nor 27 has a name in the option table, so both calls must leave the map as it was.
    manager->SetArgumentIfAbsent(0, "ignored");
    manager->SetArgumentIfAbsent(27, "ignored");
    EXPECT_EQ(Join(manager->GetOptions()), "--AGENTDIR=/given|--agentdir=/added|--elevated=|--locale=frFR");
}

TEST_F(LaunchManagerTest, ClearForceUpdateRemovesOnlyTheExactKey) {
    auto manager = Run({"--forceupdate", "--ForceUpdate", "--forceupdates"}, PRODUCT_SETTINGS);
    // Clearing works on the stored options and not on the parsed flag: "--forceupdate" leaves the
    // map, while IsForceUpdate still answers true. The key in other letters and the longer
    // "--forceupdates" both stay.
    manager->ClearForceUpdate();
    EXPECT_TRUE(manager->IsForceUpdate());
    EXPECT_EQ(Join(manager->GetOptions()), "--ForceUpdate=|--forceupdates=");
}

// Key and value are trimmed before the quotes are put on, so a value that already has quotes does
// not get a second pair: "--mode" with "setup" in quotes and a line end gives --mode="setup". An
// empty value gives the bare key, and a key that trims to nothing adds no entry.
TEST(LaunchFormat, FormatArgumentQuotesValues) {
    struct Case {
        const char* key;
        const char* value;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"--agentdir", "/x y", {"--agentdir=\"/x y\""}},
        {"--elevated", "", {"--elevated"}},
        {" \"--mode\" ", " \"setup\"\n", {"--mode=\"setup\""}},
        {"", "value", {}},
        {"\"\"", "value", {}},
    };
    for (const Case& c : cases) {
        // FormatArgument appends to the list it is given, so each case starts from an empty one.
        std::vector<std::string> list;
        LaunchManager::FormatArgument(list, c.key, c.value);
        EXPECT_EQ(list, c.expected) << c.key;
    }
}

// Space, \f, \n, \r, \t, \v and the double quote go from both ends in whatever mix they come.
// Those inside stay, so the space and the quote in a "b survive. Text made up of nothing else
// becomes empty.
TEST(LaunchFormat, TrimArgumentStripsTheSevenCharacters) {
    EXPECT_EQ(LaunchManager::TrimArgument(" \f\n\r\t\v\"a \"b\"\v\t\r\n\f \""), "a \"b");
    EXPECT_EQ(LaunchManager::TrimArgument("\"\"  "), "");
    EXPECT_EQ(LaunchManager::TrimArgument(""), "");
}

TEST(LaunchFormat, RelaunchArgumentsReadBackTheSameOptions) {
    // What one copy passes on (FormatArgument over its options) is what the next copy parses.
    testing_support::TempDir dir;
    Bootstrapper::Settings settings({[] { return std::string(PRODUCT_SETTINGS); }, [] { return false; }});
    auto locator = std::make_shared<FakeLaunchLocator>(dir / "setup");
    LaunchManager first(locator, &settings);
    // Each option tests another part of the round trip: the space in "/a b/c" must survive
    // quoting, "x=y" shows that a key ends at the first "=" and the rest is value, and --elevated
    // has no value at all.
    first.ParseArguments({"setup", "--agentdir=/a b/c", "--session=x=y", "--elevated"});
    // Parsing does not count the first word as an option, so the list needs a program name ahead
    // of the formatted ones or the first option would be lost.
    std::vector<std::string> words = {"setup"};
    for (const auto& [key, value] : first.GetOptions()) LaunchManager::FormatArgument(words, key, value);
    LaunchManager second(locator, &settings);
    second.ParseArguments(words);
    EXPECT_EQ(second.GetOptions(), first.GetOptions());
}

// Leading blanks and one sign are accepted, then digits up to the first other character: " \t+17x"
// gives 17, while "--5" stops at the second sign and gives 0. For values out of range, where atoi
// promises nothing, the result is held at INT32_MIN or INT32_MAX.
TEST(LaunchDecimal, ReadsLikeAtoi) {
    struct Case {
        const char* text;
        int32_t value;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 0},
        {"42", 42},
        {" \t+17x", 17},
        {"-0", 0},
        {"--5", 0},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"-99999999999999999999", INT32_MIN},
        {"99999999999999999999", INT32_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(Bootstrapper::ParseDecimal(c.text), c.value) << c.text;
}

TEST(LaunchOptionTable, NamesAndIndexes) {
    EXPECT_EQ(Bootstrapper::GetCommandLineOptionName(Bootstrapper::OPTION_AGENTDIR), "--agentdir");
    EXPECT_EQ(Bootstrapper::GetCommandLineOptionName(Bootstrapper::OPTION_GAME), "--game");
    EXPECT_EQ(Bootstrapper::GetCommandLineOptionName(0), "");
    EXPECT_EQ(Bootstrapper::GetCommandLineOptionName(27), "");
    // Indexes start at 1, which leaves 0 free to mean "not found". Since each name in capitals
    // must lead back to its own index, the loop also proves that no two names differ in their
    // letters' case alone.
    for (int32_t option = 1; option <= Bootstrapper::COMMAND_LINE_OPTION_COUNT; ++option) {
        std::string upper(Bootstrapper::GetCommandLineOptionName(option));
        // toupper is defined only for unsigned char values and EOF, so a plain char that may be
        // negative is converted first.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(Bootstrapper::FindCommandLineOption(upper), option) << upper;
    }
    // One letter too many and one too few: neither a longer text that starts with a known name nor
    // the mere beginning of one may match.
    EXPECT_EQ(Bootstrapper::FindCommandLineOption("--gamepathx"), 0);
    EXPECT_EQ(Bootstrapper::FindCommandLineOption("--gam"), 0);
}

// What the crash thread was asked to do, handed over to the test.
std::promise<std::pair<std::string, int64_t>>* g_crashSeen = nullptr;

// Runs on the crash thread in place of the crash and passes on that thread's name, or an empty one
// if it has no record. g_crashSeen must be set before the thread can start, and a promise can be
// fulfilled only once.
void RecordCrash(int64_t delayMilliseconds) {
    const Veltrane::Thread::ThreadRecord* self = Veltrane::Thread::GetCurrent();
    g_crashSeen->set_value({self != nullptr ? self->Name() : "", delayMilliseconds});
}

TEST_F(LaunchManagerTest, ArgumentFileLinesAreTakenOnceWhateverTheirLetters) {
    LaunchManager manager(std::make_shared<FakeLaunchLocator>(m_dir / "setup"), &m_settings);
    // Spelled unlike the file's "option7" and "OPTION7", so both lines must be recognised as
    // already taken. The count is then 1 from here plus 19,999 from the first block, 20,000 in
    // all, and the capital block adds nothing.
    manager.ParseArguments({"setup", "--Option7=cmd"});
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "option" + std::to_string(i) + "=file\n";
    // With 40,000 lines and up to 20,000 names taken, a lookup that walked through all the names
    // would need hundreds of millions of comparisons.
    for (int i = 0; i < 20000; ++i) text += "OPTION" + std::to_string(i) + "=later\n";
    manager.ParseArgumentFileText(text);
    const auto& options = manager.GetOptions();
    EXPECT_EQ(options.size(), 20000u);
    EXPECT_EQ(options.at("--Option7"), "cmd");
    EXPECT_EQ(options.count("--option7"), 0u);
    EXPECT_EQ(options.at("--option19999"), "file");
}

TEST_F(LaunchManagerTest, CrashDelayStartsTheDebugCrashThread) {
    std::promise<std::pair<std::string, int64_t>> seen;
    // The action is a plain function pointer and can capture nothing, so the local promise is
    // reached through this global. Both must be in place before Run, because the crash thread may
    // call the action before Run returns.
    g_crashSeen = &seen;
    LaunchManager::SetCrashActionForTesting(&RecordCrash);
    auto manager = Run({"--crashdelay=5"}, PRODUCT_SETTINGS);
    // The option alone makes the error code 1, even when the delay is negative and no thread is
    // expected.
    EXPECT_EQ(manager->GetErrorCode(), 1);
    EXPECT_EQ(manager->GetCrashDelay(), 5);

    auto future = seen.get_future();
    // The wait has a limit, and a timeout ends the test here, because get() on a future that is
    // never fulfilled would block for good.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the Debug Crash Thread never ran";
    const auto [name, delay] = future.get();
    EXPECT_EQ(name, "Debug Crash Thread");
    // The option is given in seconds and the action gets milliseconds: 5 * 1000 = 5000.
    EXPECT_EQ(delay, 5000);
    g_crashSeen = nullptr;
}

TEST_F(LaunchManagerTest, NoCrashThreadWithoutAPositiveDelay) {
    // The unary plus turns the lambda, which captures nothing, into the plain function pointer
    // that the setter takes.
    LaunchManager::SetCrashActionForTesting(+[](int64_t) { ADD_FAILURE() << "crash thread started"; });
    auto manager = Run({"--crashdelay=-3"}, PRODUCT_SETTINGS);
    EXPECT_EQ(manager->GetErrorCode(), 1);
    EXPECT_EQ(manager->GetCrashDelay(), -3);
}

}  // namespace
