// Resource lookup: type and name without regard to case, absent resources, the text readers.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "bootstrapper/resources/Resources.h"

namespace Bootstrapper {
namespace {

// Each literal ends in a zero byte that the table's sizes leave out with "sizeof - 1", so the data
// is zero-terminated just past its size, as ProgramResources is checked to be.
const unsigned char kSettings[] = "{\"a\":1}";
const unsigned char kSplash[] = "{\"screen\":\"splash\"}";
const unsigned char kInterstitial[] = "{}";
const unsigned char kPng[] = "\x89PNG";

// Sorted by upper-case type then name, as the packer writes it.
const ResourceEntry kFixture[] = {
    {"JSON", "SCREEN.INTERSTITIAL.JSON", kInterstitial, sizeof(kInterstitial) - 1},
    {"JSON", "SCREEN.SPLASH.JSON", kSplash, sizeof(kSplash) - 1},
    {"JSON", "SETTINGS.JSON", kSettings, sizeof(kSettings) - 1},
    {"PNG", "BTN_LONG_NORMAL.PNG", kPng, sizeof(kPng) - 1},
};
const ResourceTable kTable(kFixture, std::size(kFixture));
// Uses the same array with a count of 0, since C++ has no arrays of length zero.
const ResourceTable kEmpty(kFixture, 0);

TEST(ResourceTable, FindsEveryEntryWhateverTheCase) {
    struct Case {
        const char* type;
        const char* name;
        const unsigned char* expected;
    } cases[] = {
        {"JSON", "SETTINGS.JSON", kSettings},    {"json", "settings.json", kSettings},
        {"Json", "Screen.Splash.Json", kSplash}, {"JSON", "screen.interstitial.json", kInterstitial},
        {"png", "btn_long_normal.png", kPng},
    };
    for (const Case& c : cases) {
        const ResourceData data = LoadResourceData(kTable, c.name, c.type);
        // Compares addresses, not contents: the lookup hands out the entry's own bytes.
        EXPECT_EQ(data.data, c.expected) << c.type << "/" << c.name;
    }
}

// One letter too few or too many catches a comparison by prefix, and a real name under the wrong
// type catches one that ignores the type. "AAA" sorts before the first entry and "ZZZ" after the
// last, which tests both ends of the search.
TEST(ResourceTable, AbsentResourceIsNoDataAndSizeZero) {
    const struct {
        const char* type;
        const char* name;
    } cases[] = {
        {"JSON", "SETTINGS.JSO"},
        {"JSON", "SETTINGS.JSONX"},
        {"PNG", "SETTINGS.JSON"},
        {"", ""},
        {"JSON", ""},
        {"ZZZ", "A"},
        {"FONT", "VeltraneReg.ttf"},
        {"AAA", "SETTINGS.JSON"},
    };
    for (const auto& c : cases) {
        const ResourceData data = LoadResourceData(kTable, c.name, c.type);
        EXPECT_FALSE(data) << c.type << "/" << c.name;
        EXPECT_EQ(data.size, 0u);
    }
    EXPECT_FALSE(LoadResourceData(kEmpty, "SETTINGS.JSON", "JSON"));
}

TEST(ResourceReaders, TextsOfScreensAndSettings) {
    // The caller names the screen without its extension; the entry found is SCREEN.SPLASH.JSON. A
    // missing screen gives an empty text.
    EXPECT_EQ(ReadScreenText("screen.splash", kTable), "{\"screen\":\"splash\"}");
    EXPECT_EQ(ReadScreenText("screen.missing", kTable), "");

    std::string settings = "unchanged";
    ASSERT_TRUE(ReadSettingsText(settings, kTable));
    EXPECT_EQ(settings, "{\"a\":1}");
    std::string missing = "unchanged";
    EXPECT_FALSE(ReadSettingsText(missing, kEmpty));
    // A failed read leaves the caller's string as it was.
    EXPECT_EQ(missing, "unchanged");

    EXPECT_TRUE(HasInterstitialScreenResource(kTable));
    EXPECT_FALSE(HasInterstitialScreenResource(kEmpty));
    EXPECT_FALSE(LoadStringTableData(kTable));
}

TEST(ProgramResources, SortedWithoutDuplicatesAndZeroTerminated) {
    const ResourceTable& table = ProgramResources();
    for (size_t i = 0; i < table.Count(); ++i) {
        const ResourceEntry& entry = table.At(i);
        // Reads one byte past the stated size, which every entry must provide as a zero.
        EXPECT_EQ(entry.data[entry.size], 0) << entry.name;
        EXPECT_EQ(LoadResourceData(table, entry.name, entry.type).data, entry.data) << entry.name;
        if (i > 0) {
            const ResourceEntry& before = table.At(i - 1);
            const std::pair<std::string, std::string> a{before.type, before.name};
            const std::pair<std::string, std::string> b{entry.type, entry.name};
            // Strictly less, so two equal entries fail just as a wrong order does. The comparison
            // is by type, then by name.
            EXPECT_LT(a, b);
        }
    }
}

}  // namespace
}  // namespace Bootstrapper
