// The string table: the embedded "STRINGS.BIN" layout, lookup, locale selection and damaged tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bootstrapper/resources/Resources.h"
#include "bootstrapper/strings/StringTable.h"
#include "bootstrapper/strings/Strings.h"

namespace Bootstrapper::Strings {
namespace {

// Checks the string table from two sides: the raw bytes of the embedded resource, read with small
// unaligned loads, and the answers a StringTable gives about them. Cases the embedded data cannot
// offer, such as a repeated key or a table without English, run on small tables that BuildTable
// writes in the same layout and DataOf wraps without copying. Lookups go through the selected
// locale with English as the reserve, and a key with no text comes back in braces. Damaged input
// has to make the whole table invalid, yet Get must still answer.
uint32_t Read32(const unsigned char* at) {
    uint32_t value = 0;
    // Copied byte by byte because `at` need not be aligned; the value takes the byte order of the
    // host.
    std::memcpy(&value, at, 4);
    return value;
}

uint16_t Read16(const unsigned char* at) {
    uint16_t value = 0;
    std::memcpy(&value, at, 2);
    return value;
}

// A table in the stored layout from locales and their texts (keys given in the order to store them).
std::string BuildTable(const std::vector<std::string>& keys,
                       const std::vector<std::pair<std::string, std::vector<std::string>>>& locales) {
    // The fixed part is sized first: 16 header bytes, 8 per locale and 2 per key. Two locales and
    // two keys give 16 + 16 + 4 = 36, so the first key name lands at offset 36.
    std::string out(16 + 8 * locales.size() + 2 * keys.size(), '\0');
    // The address is taken from `out` anew on each call, because the appends below can move its
    // buffer.
    auto put32 = [&](size_t at, size_t value) {
        const auto v = static_cast<uint32_t>(value);
        std::memcpy(&out[at], &v, 4);
    };
    auto put16 = [&](size_t at, size_t value) {
        const auto v = static_cast<uint16_t>(value);
        std::memcpy(&out[at], &v, 2);
    };
    // The length is spelled out because a plain literal would end at the zero byte, and a
    // three-character replacement would shift everything behind it by one.
    out.replace(0, 4, std::string("Str\0", 4));
    put32(4, 1);
    put32(8, locales.size());
    put32(12, keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
        // Key offsets count from the start of the table and must be taken before the name is
        // appended, while the size still equals the name's position.
        put16(16 + 8 * locales.size() + 2 * k, out.size());
        out += keys[k] + '\0';
    }
    for (size_t l = 0; l < locales.size(); ++l) {
        const size_t block = out.size();
        // The locale name has to be exactly four characters, or the replacement changes the length
        // and moves the directory.
        out.replace(16 + 8 * l, 4, locales[l].first);
        put32(16 + 8 * l + 4, block);
        out.append(2 * keys.size(), '\0');
        for (size_t k = 0; k < keys.size(); ++k) {
            // Text offsets count from the start of their block, unlike the key offsets. With two
            // keys the first text is at 4, right behind the block's own offset list.
            put16(block + 2 * k, out.size() - block);
            out += locales[l].second[k] + '\0';
        }
    }
    return out;
}

// The result only points into `bytes`, so the string must outlive its use; the tests keep it in a
// named variable for that reason.
ResourceData DataOf(const std::string& bytes) {
    return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

TEST(StringsBin, EmbeddedTableHasTheStoredLayout) {
    const ResourceData data = LoadStringTableData();
    ASSERT_TRUE(data);
    ASSERT_GE(data.size, 184u);
    EXPECT_EQ(std::memcmp(data.data, "Str\0", 4), 0);
    EXPECT_EQ(Read32(data.data + 4), 1u);
    EXPECT_EQ(Read32(data.data + 8), 12u);
    EXPECT_EQ(Read32(data.data + 12), 36u);
    const char* expectedLocales[] = {"deDE", "enUS", "esES", "esMX", "frFR", "itIT",
                                     "koKR", "plPL", "ptBR", "ruRU", "zhCN", "zhTW"};
    for (size_t l = 0; l < 12; ++l) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data) + 16 + 8 * l, 4), expectedLocales[l]);
    }
    // Key names start right after the directory and the key offsets, in ascending byte order.
    EXPECT_EQ(Read16(data.data + 16 + 8 * 12), 184u);
    std::string previous;
    for (size_t k = 0; k < 36; ++k) {
        const std::string name(reinterpret_cast<const char*>(data.data) + Read16(data.data + 112 + 2 * k));
        // The strict comparison rules out duplicates as well as wrong order, and as `previous`
        // starts empty, an empty first name fails too.
        EXPECT_LT(previous, name);
        previous = name;
    }
    EXPECT_EQ(Read16(data.data + 112), 184u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data) + 184), "Btn_Cancel");
}

TEST(StringsBin, EveryKeyInEveryLocaleKeepsItsPlaceholders) {
    const StringTable table(LoadStringTableData());
    ASSERT_TRUE(table.IsValid());
    ASSERT_EQ(table.KeyCount(), 36u);
    ASSERT_EQ(table.LocaleCount(), 12u);
    for (const std::string& locale : table.LocaleNames()) {
        for (std::string_view key : table.Keys()) {
            std::string text;
            ASSERT_TRUE(table.GetIn(locale, key, text)) << locale << " " << key;
            EXPECT_FALSE(text.empty()) << locale << " " << key;
            std::string english;
            ASSERT_TRUE(table.GetIn("enUS", key, english));
            auto count = [](const std::string& s, const char* what) {
                size_t n = 0;
                for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
                return n;
            };
            EXPECT_EQ(count(text, "%s"), count(english, "%s")) << locale << " " << key;
            EXPECT_EQ(count(text, "%d"), count(english, "%d")) << locale << " " << key;
        }
    }
}

TEST(StringsBin, EnglishTextsAreTheStoredOnes) {
    const StringTable table(LoadStringTableData());
    const struct {
        const char* key;
        const char* text;
    } cases[] = {
        {"Btn_Cancel", "Cancel"},
        {"Bytes", "%s bytes"},
        {"Checking_Version", "Starting Quillmarch"},
        {"Install_Space_Requirements", "%s Required, %s Available"},
        {"Installing_App", "Installing Quillmarch... (%d%%)"},
        {"Updating_Wait", "Waiting. Another update is in progress"},
        {"WindowTitle_Choose_Folder", "Please choose a directory to install to:"},
        {"Uninstall_Header", "(placeholder)"},
    };
    for (const auto& c : cases) {
        std::string text;
        ASSERT_TRUE(table.GetIn("enUS", c.key, text));
        EXPECT_EQ(text, c.text);
    }
}

TEST(StringTable, MissingKeyGivesTheKeyInBraces) {
    StringTable table(LoadStringTableData());
    EXPECT_EQ(table.Get("Nope"), "{Nope}");
    EXPECT_EQ(table.Get(""), "{}");
    // No locale has been selected yet, so this also shows that a new table starts out in English.
    EXPECT_EQ(table.Get("Btn_Cancel"), "Cancel");
    table.SelectLocale(LOCALE_DEDE);
    EXPECT_EQ(table.Get("Btn_Cancel"), "Abbrechen");
    EXPECT_EQ(table.Get("btn_cancel"), "{btn_cancel}");  // keys are exact
}

TEST(StringTable, LocalesWithoutTextsReadEnglishButKeepTheirCode) {
    StringTable table(LoadStringTableData());
    // These codes resolve to the name "enUS", which the table does have, so the lookup succeeds
    // and the selected code stays as given.
    for (const LocaleCode code : {LOCALE_JAJP, LOCALE_CSCZ, LOCALE_TRTR, MakeLocaleCode("xxYY")}) {
        table.SelectLocale(code);
        EXPECT_EQ(table.SelectedLocale(), code);
        EXPECT_EQ(table.Get("Btn_Close"), "Close");
        EXPECT_EQ(LocaleNameOf(code), "enUS");
    }
}

TEST(StringTable, TableWithoutTheLocaleFallsBackToEnglishCodeIncluded) {
    const std::string bytes = BuildTable({"A", "B"}, {{"enUS", {"a", "b"}}, {"FRFR", {"fa", "fb"}}});
    StringTable table(DataOf(bytes));
    ASSERT_TRUE(table.IsValid());
    table.SelectLocale(LOCALE_FRFR);  // block names compare without regard to case
    EXPECT_EQ(table.SelectedLocale(), LOCALE_FRFR);
    EXPECT_EQ(table.Get("A"), "fa");
    // German has a block name of its own that this table lacks. Here the selection itself turns
    // into English, unlike a code that has no texts in the first place.
    table.SelectLocale(LOCALE_DEDE);
    EXPECT_EQ(table.SelectedLocale(), LOCALE_ENUS);
    EXPECT_EQ(table.Get("B"), "b");
}

TEST(StringTable, RepeatedKeyKeepsItsFirstIndex) {
    const std::string bytes = BuildTable({"K", "K"}, {{"enUS", {"first", "second"}}});
    const StringTable table(DataOf(bytes));
    ASSERT_TRUE(table.IsValid());
    EXPECT_EQ(table.Get("K"), "first");
}

TEST(StringTable, TableWithoutEnglishAnswersBracesForEveryKey) {
    const std::string bytes = BuildTable({"A"}, {{"deDE", {"x"}}});
    StringTable table(DataOf(bytes));
    // Neither Italian nor the English reserve exists here. The German text is not used as a
    // substitute, although it is the only one.
    table.SelectLocale(LOCALE_ITIT);
    EXPECT_EQ(table.Get("A"), "{A}");
}

TEST(StringTable, DamagedDataIsRefusedWhole) {
    // Traced through BuildTable: names at 36 and 42, the enUS block at 47, the deDE block at 59,
    // 73 bytes in all.
    const std::string good =
        BuildTable({"Alpha", "Beta"}, {{"enUS", {"one", "two"}}, {"deDE", {"eins", "zwei"}}});
    // Every truncation: either still whole (never, the last byte is a terminator) or refused.
    for (size_t size = 0; size < good.size(); ++size) {
        const std::string cut = good.substr(0, size);
        StringTable table(DataOf(cut));
        EXPECT_FALSE(table.IsValid()) << size;
        EXPECT_EQ(table.Get("Alpha"), "{Alpha}");
    }
    struct Damage {
        const char* what;
        size_t at;
        std::string bytes;
    } damages[] = {
        {"huge locale count", 8, std::string("\xFF\xFF\xFF\x7F", 4)},
        {"huge key count", 12, std::string("\xFF\xFF\xFF\xFF", 4)},
        {"block beyond the data", 16 + 4, std::string("\x00\x10\x00\x00", 4)},
        {"key name beyond the data", 16 + 16, std::string("\xFF\xFF", 2)},
    };
    // The counts are also chosen so that a size computed in 32 bits would wrap: 8 * 0x7FFFFFFF
    // becomes 0xFFFFFFF8. The two offsets, 4096 and 65535, lie far behind the 73 bytes of the good
    // table.
    for (const Damage& damage : damages) {
        std::string bad = good;
        bad.replace(damage.at, damage.bytes.size(), damage.bytes);
        const StringTable table(DataOf(bad));
        EXPECT_FALSE(table.IsValid()) << damage.what;
    }
    std::string unterminated = good;
    // Overwrites the terminator of "zwei", so the last text would run on past the end of the data.
    unterminated.back() = 'x';
    EXPECT_FALSE(StringTable(DataOf(unterminated)).IsValid());
    EXPECT_FALSE(StringTable(ResourceData{}).IsValid());
}

}  // namespace
}  // namespace Bootstrapper::Strings
