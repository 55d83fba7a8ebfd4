// Locale choice, placeholders, byte sizes and free space of the process-wide string table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "bootstrapper/strings/Strings.h"
#include "foundation/file/File.h"
#include "support/TempDir.h"

namespace Bootstrapper::Strings {
namespace {

// Restores the selected locale, so tests do not depend on their order.
class StringsTest : public ::testing::Test {
protected:
    // The selection is shared by the whole process. GoogleTest calls TearDown even after a failed
    // ASSERT has left the test body, so the saved locale comes back in that case too.
    void SetUp() override { m_saved = GetLocale(); }
    void TearDown() override { SelectLocale(m_saved); }

private:
    LocaleCode m_saved = LOCALE_ENUS;
};

// Sets environment variables for one test and restores them.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(std::map<std::string, std::optional<std::string>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            // The old value is copied before Set runs, because changing the environment may
            // invalidate the pointer from getenv. An unset variable is kept as nullopt, apart from
            // one that is set but empty.
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
            Set(name, value);
        }
    }
    // Goes through the same Set as the constructor, so a variable that did not exist before is
    // removed again instead of being left empty.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : m_saved) Set(name, value);
    }

private:
    static void Set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            // The last argument allows an existing value to be replaced; with 0 a variable already
            // set would keep its old value.
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> m_saved;
};

// LocaleFromName both returns the code and selects it. Names match as a whole and without regard
// to case: "ptPT" is known, while "pt_PT" and "deDE " with its trailing space are not.
TEST_F(StringsTest, LocaleFromNameSelectsByTheNameTable) {
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"", "enUS"},        {"English", "enUS"}, {"ENGLISH", "enUS"}, {"en_us", "enUS"},  {"Korean", "koKR"},
        {"ko_KR", "koKR"},   {"french", "frFR"},  {"frFR", "frFR"},    {"German", "deDE"}, {"de_DE", "deDE"},
        {"Spanish", "esES"}, {"es_ES", "esES"},   {"zh_TW", "zhTW"},   {"enTW", "zhTW"},   {"zhCN", "zhCN"},
        {"enCN", "zhCN"},    {"es_MX", "esMX"},   {"ruRU", "ruRU"},    {"it_IT", "itIT"},  {"plPL", "plPL"},
        {"pt_BR", "ptBR"},   {"ptPT", "ptBR"},    {"pt_PT", "enUS"},   {"jaJP", "enUS"},   {"enGB", "enUS"},
        {"Deutsch", "enUS"}, {"deDE ", "enUS"},
    };
    for (const auto& c : cases) {
        const LocaleCode code = LocaleFromName(c.name);
        EXPECT_EQ(LocaleCodeText(code), c.expected) << c.name;
        // An unknown name has to select English, not keep the earlier choice: "ptPT" leaves ptBR
        // selected, and the next case, "pt_PT", must move it to enUS.
        EXPECT_EQ(GetLocale(), code) << c.name;
    }
    LocaleFromName("German");
    EXPECT_EQ(Get("Btn_Close"), "Schließen");
    LocaleFromName("zh_TW");
    EXPECT_EQ(Get("Btn_Close"), "關閉");
}

// The encoding after the dot and the modifier after the at sign do not count. The language
// decides, with the region mattering for a few: es_ES is esES but other Spanish is esMX, and zh_TW
// is zhTW but zh_HK is zhCN. Unlike LocaleFromName, this accepts pt_PT.
TEST_F(StringsTest, PosixLocalesMapToTheTable) {
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"de_DE.UTF-8", "deDE"}, {"de_AT@euro", "deDE"},
        {"fr_CA.UTF-8", "frFR"}, {"zh_TW.UTF-8", "zhTW"},
        {"zh_CN.UTF-8", "zhCN"}, {"zh_HK", "zhCN"},
        {"zh", "zhCN"},          {"es_ES.UTF-8", "esES"},
        {"es_MX", "esMX"},       {"es_AR.UTF-8", "esMX"},
        {"es", "esMX"},          {"cs_CZ.UTF-8", "csCZ"},
        {"ja_JP.UTF-8", "jaJP"}, {"tr_TR", "trTR"},
        {"be_BY", "ruRU"},       {"ru_UA.KOI8-U", "ruRU"},
        {"pt_PT.UTF-8", "ptBR"}, {"ko_KR.EUC-KR", "koKR"},
        {"it_CH", "itIT"},       {"pl_PL", "plPL"},
        {"en_GB.UTF-8", "enUS"}, {"nl_NL", "enUS"},
        {"C", "enUS"},           {"C.UTF-8", "enUS"},
        {"POSIX", "enUS"},       {"", "enUS"},
        {"_", "enUS"},           {"@", "enUS"},
    };
    for (const auto& c : cases) EXPECT_EQ(LocaleCodeText(LocaleFromPosixName(c.name)), c.expected) << c.name;
}

TEST_F(StringsTest, UserLanguageComesFromLcAllThenLcMessagesThenLang) {
    {
        ScopedEnvironment env({{"LC_ALL", "fr_FR.UTF-8"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "it_IT"}});
        EXPECT_EQ(LocaleFromLangId(), LOCALE_FRFR);
    }
    {
        // An empty LC_ALL counts as unset, so the search goes on to LC_MESSAGES. Each block ends
        // its ScopedEnvironment before the next one begins.
        ScopedEnvironment env({{"LC_ALL", ""}, {"LC_MESSAGES", "de_DE"}, {"LANG", "it_IT"}});
        EXPECT_EQ(LocaleFromLangId(), LOCALE_DEDE);
    }
    {
        ScopedEnvironment env({{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", "it_IT"}});
        EXPECT_EQ(LocaleFromLangId(), LOCALE_ITIT);
    }
    {
        ScopedEnvironment env(
            {{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", std::nullopt}});
        EXPECT_EQ(LocaleFromLangId(), LOCALE_ENUS);
    }
}

TEST_F(StringsTest, JapaneseUserReadsEnglishTexts) {
    ScopedEnvironment env({{"LC_ALL", "ja_JP.UTF-8"}, {"LANG", std::nullopt}});
    SelectLocale(LocaleFromLangId());
    // The code stays Japanese while the name, and with it the texts, is English; the two getters
    // answer different questions.
    EXPECT_EQ(GetLocale(), LOCALE_JAJP);
    EXPECT_EQ(GetLocaleName(), "enUS");
    EXPECT_EQ(Get("Btn_Continue"), "Continue");
    EXPECT_EQ(Get("Nope"), "{Nope}");
}

TEST_F(StringsTest, LocaleNamesOfEveryCode) {
    const struct {
        LocaleCode code;
        const char* name;
    } cases[] = {
        {LOCALE_DEDE, "deDE"}, {LOCALE_ESES, "esES"}, {LOCALE_ESMX, "esMX"}, {LOCALE_FRFR, "frFR"},
        {LOCALE_ITIT, "itIT"}, {LOCALE_KOKR, "koKR"}, {LOCALE_PLPL, "plPL"}, {LOCALE_PTBR, "ptBR"},
        {LOCALE_RURU, "ruRU"}, {LOCALE_ZHCN, "zhCN"}, {LOCALE_ZHTW, "zhTW"}, {LOCALE_ENUS, "enUS"},
        {LOCALE_CSCZ, "enUS"}, {LOCALE_JAJP, "enUS"}, {LOCALE_TRTR, "enUS"}, {0, "enUS"},
    };
    for (const auto& c : cases) {
        SelectLocale(c.code);
        EXPECT_EQ(GetLocaleName(), c.name);
    }
    // The four letters are packed with the first in the highest byte: 0x65, 0x6E, 0x55, 0x53 are
    // e, n, U, S.
    EXPECT_EQ(LOCALE_ENUS, 0x656E5553u);
}

// A placeholder is a name in braces, with an optional ":bytes" or ":bps" that leaves the value
// unchanged. Names are case-sensitive and must reach the closing brace or the colon, so "file"
// does not match inside "{filename}". What is unknown or not closed stays in the text.
TEST_F(StringsTest, FormatTemplateFillsNamedPlaceholdersOnce) {
    const std::map<std::string, std::string> file = {{"file", "a.txt"}};
    const struct {
        std::map<std::string, std::string> parameters;
        const char* text;
        const char* expected;
    } cases[] = {
        {file, "Cannot write {file} ({file:bytes})", "Cannot write a.txt (a.txt)"},
        {file, "{file:bps} left", "a.txt left"},
        {file, "{filex} {file:kb} {File}", "{filex} {file:kb} {File}"},
        {file, "ends in {file", "ends in {file"},
        {file, "ends in {file:bytes", "ends in {file:bytes"},
        {file, "{{file}}", "{a.txt}"},
        {file, "", ""},
        {{}, "{file}", "{file}"},
        // Values are never scanned again, by the same name or a later one.
        {{{"a", "{b}"}, {"b", "B"}}, "{a} {b}", "{b} B"},
        {{{"file", "{file}"}}, "{file}{file}", "{file}{file}"},
        {{{"filename", "x.exe"}, {"file", "y"}}, "\"{filename}\" {file}", "\"x.exe\" y"},
        {{{"error_code", "2250"}}, "Error Code: {error_code}", "Error Code: 2250"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        // The result is true even when nothing was replaced or a placeholder was left over, so it
        // does not tell whether the text is complete.
        EXPECT_TRUE(FormatTemplate(c.parameters, text));
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

// Units step by 1000, not 1024: 1536 is 1.536 KB and shows as 1.54. The step up goes by two
// decimals: 999.994 KB stays below 1000 and is cut to 999, while 999.996 KB becomes 1000.00 and
// thus 1.00 MB. TB is the last unit, so larger values just gain digits, and zero is shown in KB.
TEST_F(StringsTest, FormatByteSizeKeepsThreeDigits) {
    SelectLocale(LOCALE_ENUS);
    const struct {
        uint64_t bytes;
        const char* expected;
    } cases[] = {
        {0, "0.00 KB"},
        {5, "5.00 bytes"},
        {12, "12.0 bytes"},
        {512, "512 bytes"},
        {999, "999 bytes"},
        {1000, "1.00 KB"},
        {1536, "1.54 KB"},
        {12345, "12.3 KB"},
        {123456789, "123 MB"},
        {999994, "999 KB"},
        // Rounding that reaches 1000 moves to the next unit.
        {999996, "1.00 MB"},
        {999999, "1.00 MB"},
        {999999999999, "1.00 TB"},
        {999999999999999, "1000 TB"},
        {1000000000000000, "1000 TB"},
        {UINT64_MAX, "18446744 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.bytes), c.expected) << c.bytes;
}

TEST_F(StringsTest, FormatByteSizeInLocalesWithADecimalComma) {
    SelectLocale(LOCALE_DEDE);
    EXPECT_EQ(FormatByteSize(1000000000), "1,00 GB");
    EXPECT_EQ(FormatByteSize(1536), "1,54 KB");
    // The unit comes from the locale as well as the decimal sign, hence "Ko" for French.
    SelectLocale(LOCALE_FRFR);
    EXPECT_EQ(FormatByteSize(1536), "1,54 Ko");
    SelectLocale(LOCALE_RURU);
    EXPECT_EQ(FormatByteSize(5), "5,00 байт");
    SelectLocale(LOCALE_ESMX);
    EXPECT_EQ(FormatByteSize(1536), "1.54 KB");
    // Japanese has no texts of its own here, so number format and unit are both the English ones.
    SelectLocale(LOCALE_JAJP);
    EXPECT_EQ(FormatByteSize(2500000), "2.50 MB");
}

TEST(FreeSpace, NearestExistingParentAnswers) {
    testing_support::TempDir temp;
    const uint64_t direct = Veltrane::File::GetFreeSpace((temp.path().string() + "/").c_str());
    ASSERT_GT(direct, 0u);
    // Other builds share the disk, so the two answers may differ a little.
    const uint64_t slack = 1ull << 30;
    const std::string missing = temp / "not/yet/there";
    // None of the three last folders exists, so the search has to climb three levels to the
    // temporary folder.
    const uint64_t climbed = GetFreeSpaceForPath(missing);
    EXPECT_NEAR(static_cast<double>(climbed), static_cast<double>(direct), static_cast<double>(slack));
    EXPECT_NEAR(static_cast<double>(GetFreeSpaceForPath(temp.path().string() + "\\b\\c")),
                static_cast<double>(direct), static_cast<double>(slack));
    // A relative path without an existing parent ends in 0, whereas an absolute one reaches the
    // root, which exists.
    EXPECT_EQ(GetFreeSpaceForPath(""), 0u);
    EXPECT_EQ(GetFreeSpaceForPath("no/such/relative/folder"), 0u);
    EXPECT_GT(GetFreeSpaceForPath("/no/such/folder/anywhere"), 0u);  // climbs to the root
    // Longer than the old 259-character limit, still the same volume.
    const std::string deep = temp.path().string() + "/" + std::string(300, 'x') + "/y";
    // The 300-character name also exceeds the usual 255-byte limit for a single name on Linux, so
    // looking it up can fail for its length and not just because it is missing. The climb must go
    // on in both cases.
    EXPECT_NEAR(static_cast<double>(GetFreeSpaceForPath(deep)), static_cast<double>(direct),
                static_cast<double>(slack));
}

TEST_F(StringsTest, FolderDialogTitleIsLocalized) {
    SelectLocale(LOCALE_ENUS);
    // The same words are stored in English under the key WindowTitle_Choose_Folder.
    EXPECT_EQ(GetFolderDialogTitle(), "Please choose a directory to install to:");
    SelectLocale(LOCALE_ITIT);
    EXPECT_EQ(GetFolderDialogTitle(), "Scegli una cartella di installazione:");
}

}  // namespace
}  // namespace Bootstrapper::Strings
