// Error-message tables: the built-in "BTS" and "AGT" tables, lookup by locale block and id, damaged data.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "bootstrapper/strings/MessageTable.h"

namespace Bootstrapper::Strings {
namespace {

// Checks the error-message tables twice over: as raw bytes at fixed offsets, and through
// MessageTable, which looks texts up by locale and id. A table starts with a four-byte category,
// the locale count and the id count, followed by the ids, an eight-byte directory entry per locale
// and the text blocks. The first tests use the built-in tables; the later ones build small tables
// with BuildTable and then cut or overwrite them. Read32 copies the bytes because a value in a
// table need not be aligned, and it reads them in the machine's own byte order.
uint32_t Read32(const unsigned char* at) {
    uint32_t value = 0;
    std::memcpy(&value, at, 4);
    return value;
}

// The order matters: it is the order of the stored directory, and the layout test below uses
// positions 1, 2, 9 and 10 for enGB, enUS, ptBR and ptPT.
const char* const kLocales[] = {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT",
                                "koKR", "plPL", "ptBR", "ptPT", "ruRU", "zhCN", "zhTW"};

TEST(MessageTables, BuiltInTablesHaveTheStoredLayout) {
    const struct {
        const char* category;
        int32_t count;
    } cases[] = {{"BTS", 39}, {"AGT", 93}};
    for (const auto& c : cases) {
        const ResourceData data = GetMessageTableData(c.category);
        // Stops the test here if there is no data, since the next checks read through the pointer.
        ASSERT_TRUE(data) << c.category;
        // Both strings are built with four characters, so the closing NUL is compared too.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data), 4), std::string(c.category) + '\0');
        EXPECT_EQ(Read32(data.data + 4), 14u);
        EXPECT_EQ(static_cast<int32_t>(Read32(data.data + 8)), c.count);
        // Header plus ids: for "BTS" 12 + 4 * 39 = 168, for "AGT" 12 + 4 * 93 = 384.
        const size_t directory = 12 + 4 * static_cast<size_t>(c.count);
        for (size_t l = 0; l < 14; ++l) {
            // An entry is four name bytes and a four-byte block offset; enUS, at position 2,
            // starts at 168 + 16 = 184 in "BTS".
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data) + directory + 8 * l, 4),
                      kLocales[l]);
        }
        // enGB reads the enUS block, ptPT the ptBR block.
        EXPECT_EQ(Read32(data.data + directory + 8 * 1 + 4), Read32(data.data + directory + 8 * 2 + 4));
        EXPECT_EQ(Read32(data.data + directory + 8 * 10 + 4), Read32(data.data + directory + 8 * 9 + 4));

        const MessageTable table(data);
        ASSERT_TRUE(table.IsValid());
        EXPECT_EQ(table.Category(), c.category);
        EXPECT_EQ(table.Ids().size(), static_cast<size_t>(c.count));
        // English is selected without a call to SelectLocale.
        EXPECT_EQ(table.SelectedLocale(), "enUS");
    }
    EXPECT_FALSE(GetMessageTableData("XYZ"));
    EXPECT_FALSE(GetMessageTableData(""));
}

TEST(MessageTables, EveryIdOfTheCategoriesIsThere) {
    // Adding or removing a text means changing this set and the count in the layout test above.
    const std::set<int32_t> bts = {10, 11, 12, 13, 14, 15, 16, 35, 36, 37, 40,  41,   50,
                                   51, 52, 53, 54, 55, 70, 71, 72, 73, 74, 75,  76,   77,
                                   78, 79, 80, 81, 82, 90, 91, 92, 93, 94, 100, 1001, 2000};
    const std::set<int32_t> agt = {
        1,    2,    700,  701,  702,  703,  704,  800,  801,  802,  803,  804,  805,  806,  807,  808,
        809,  810,  2100, 2101, 2102, 2110, 2111, 2112, 2113, 2115, 2116, 2117, 2118, 2120, 2121, 2122,
        2123, 2126, 2130, 2131, 2132, 2140, 2150, 2151, 2160, 2161, 2200, 2201, 2202, 2203, 2204, 2205,
        2206, 2207, 2210, 2211, 2212, 2213, 2214, 2220, 2221, 2222, 2230, 2231, 2300, 2310, 2311, 2312,
        2400, 2410, 2420, 2421, 2422, 2423, 2424, 2425, 2426, 2427, 2430, 2431, 2432, 2433, 2440, 2441,
        2500, 2501, 2510, 2511, 2512, 2513, 2601, 2602, 2700, 2800, 2801, 2999, 3000};
    for (const auto& [category, ids] : {std::pair{"BTS", bts}, std::pair{"AGT", agt}}) {
        const MessageTable table(GetMessageTableData(category));
        // Sets hide repeated ids, but the size check in the layout test would show them.
        EXPECT_EQ(std::set<int32_t>(table.Ids().begin(), table.Ids().end()), ids) << category;
        for (const char* locale : kLocales) {
            for (const int32_t id : ids) {
                const auto text = table.GetTextIn(locale, id);
                // Ends the whole test at the first missing text, because the next check
                // dereferences it.
                ASSERT_TRUE(text) << category << " " << locale << " " << id;
                EXPECT_FALSE(text->empty()) << category << " " << locale << " " << id;
                // The elevation text speaks of this system, in every language.
                if (std::string_view(category) == "BTS" && id == 37) {
                    EXPECT_EQ(text->find("Windows"), std::string::npos) << locale;
                }
            }
        }
    }
}

TEST(MessageTables, EnglishTextsOfTheErrorCodes) {
    const MessageTable bts(GetMessageTableData("BTS"));
    const MessageTable agt(GetMessageTableData("AGT"));
    // Placeholders such as {filename} are expected back unfilled: the table returns the stored
    // text, and filling it in is not its task.
    const struct {
        const MessageTable* table;
        int32_t id;
        const char* text;
    } cases[] = {
        {&bts, 12, "Your hard drive is full! Please clear some space and try again."},
        {&bts, 13,
         "We're trying to patch a file that is currently in use (\"{filename}\"). Please try closing the "
         "program "
         "and try again. If you see this error again, you may need to reinstall Quillmarch."},
        {&bts, 74,
         "Something went wrong while downloading a required update. Please check your internet connection "
         "and try "
         "again."},
        {&bts, 1001, "Whoops! Looks like something broke. Error Code: {error_code}"},
        {&bts, 2000, "Whoops! Looks like something broke. {message}"},
        {&agt, 801, "Your hard drive is full! Please clear some space or select a different hard drive."},
        {&agt, 2602,
         "We're trying to patch \"{filename}\" but it's running so we can't.  Please close it and try "
         "again."},
        {&bts, 37,
         "Quillmarch needs administrator rights for this step, but this computer has no way to ask for them. "
         "Please install pkexec (PolicyKit) or run Quillmarch Setup as an administrator, then try again."},
        {&agt, 2601,
         "Quillmarch requires the Windows Secondary Logon service to be enabled. Please click the error code "
         "below "
         "for instructions on enabling it."},
    };
    for (const auto& c : cases) {
        const auto text = c.table->GetText(c.id);
        ASSERT_TRUE(text) << c.id;
        EXPECT_EQ(*text, c.text);
    }
}

TEST(MessageTable, LocaleBlocksAndAliases) {
    MessageTable table(GetMessageTableData("BTS"));
    EXPECT_EQ(table.FindLocaleBlock("enGB"), table.FindLocaleBlock("enGB"));
    EXPECT_TRUE(table.FindLocaleBlock("enGB"));
    EXPECT_TRUE(table.FindLocaleBlock("deDE-extra"));  // first four characters
    EXPECT_FALSE(table.FindLocaleBlock("dede"));       // compared exactly
    // Three characters are too few to match a name.
    EXPECT_FALSE(table.FindLocaleBlock("deD"));
    EXPECT_FALSE(table.FindLocaleBlock("jaJP"));
    EXPECT_FALSE(table.FindLocaleBlock(""));

    // Compares addresses, not characters: an alias must reach the very same stored bytes, not an
    // equal copy of them.
    EXPECT_EQ(table.GetTextIn("enGB", 12)->data(), table.GetTextIn("enUS", 12)->data());
    EXPECT_EQ(table.GetTextIn("ptPT", 12)->data(), table.GetTextIn("ptBR", 12)->data());
    EXPECT_NE(table.GetTextIn("deDE", 12)->data(), table.GetTextIn("enUS", 12)->data());

    ASSERT_TRUE(table.SelectLocale("deDE"));
    EXPECT_EQ(table.SelectedLocale(), "deDE");
    EXPECT_EQ(*table.GetText(12),
              "Deine Festplatte ist voll! Bitte schaffe etwas Platz und versuche es erneut.");
    // A locale the table lacks is refused, and the earlier choice stays in force.
    EXPECT_FALSE(table.SelectLocale("trTR"));
    EXPECT_EQ(table.SelectedLocale(), "deDE");  // kept
    // An id that is not in the table, negative ones included, gives no text instead of a default
    // one.
    EXPECT_FALSE(table.GetText(9999));
    EXPECT_FALSE(table.GetText(-1));
    EXPECT_FALSE(table.GetTextIn("enUS", 1));  // an agent code, not a setup code
}

// A small table in the stored layout: category, ids and one block per locale.
std::string BuildTable(const std::string& category, const std::vector<int32_t>& ids,
                       const std::vector<std::pair<std::string, std::vector<std::string>>>& locales) {
    // Reserves header, ids and directory as zeros, to be filled in below: two ids and two locales
    // take 12 + 8 + 16 = 36 bytes, so the first block starts at 36.
    std::string out(12 + 4 * ids.size() + 8 * locales.size(), '\0');
    // Takes the address anew on each call, since appending to out can move its buffer.
    auto put32 = [&](size_t at, uint32_t value) { std::memcpy(&out[at], &value, 4); };
    // The category must have three characters; with the NUL it then fills exactly four bytes.
    // Another length would shift everything after it.
    out.replace(0, 4, category + std::string(1, '\0'));
    put32(4, static_cast<uint32_t>(locales.size()));
    put32(8, static_cast<uint32_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) put32(12 + 4 * i, static_cast<uint32_t>(ids[i]));
    for (size_t l = 0; l < locales.size(); ++l) {
        // The block begins at the current end of the data, and this offset from the start of the
        // table goes into the directory.
        const size_t block = out.size();
        // A locale name must be four characters long for the same reason as the category.
        out.replace(12 + 4 * ids.size() + 8 * l, 4, locales[l].first);
        put32(12 + 4 * static_cast<uint32_t>(ids.size()) + 8 * static_cast<uint32_t>(l) + 4,
              static_cast<uint32_t>(block));
        // Room for the text offsets comes first, so that the texts can follow them within the
        // block.
        out.append(4 * ids.size(), '\0');
        for (size_t i = 0; i < ids.size(); ++i) {
            // Text offsets count from the start of the block, not of the table, and are taken
            // before the text is appended. With ids 1 and 5 and the texts "one" and "five" they
            // are 8 and 12.
            put32(block + 4 * i, static_cast<uint32_t>(out.size() - block));
            // Each locale must bring at least as many texts as there are ids, in the same order.
            out += locales[l].second[i] + '\0';
        }
    }
    return out;
}

// Points into the string without copying it, so the string must outlive the data; callers keep it
// in a named variable.
ResourceData DataOf(const std::string& bytes) {
    return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

TEST(MessageTable, TableWithoutEnglishHasNothingSelected) {
    const std::string bytes = BuildTable("XYZ", {1, 2}, {{"deDE", {"eins", "zwei"}}});
    MessageTable table(DataOf(bytes));
    ASSERT_TRUE(table.IsValid());
    // With no enUS block there is no default, so GetText finds nothing even for an id that exists,
    // until a locale is selected.
    EXPECT_EQ(table.SelectedLocale(), "");
    EXPECT_FALSE(table.GetText(1));
    ASSERT_TRUE(table.SelectLocale("deDE"));
    EXPECT_EQ(*table.GetText(2), "zwei");
}

TEST(MessageTable, DamagedDataHoldsNoTexts) {
    const std::string good =
        BuildTable("BTS", {1, 5}, {{"enUS", {"one", "five"}}, {"deDE", {"eins", "fünf"}}});
    ASSERT_TRUE(MessageTable(DataOf(good)).IsValid());
    // Tries each shorter length from zero up. The longest cut loses just the NUL of the last text,
    // so even that one must be noticed.
    for (size_t size = 0; size < good.size(); ++size) {
        const std::string cut = good.substr(0, size);
        const MessageTable table(DataOf(cut));
        EXPECT_FALSE(table.IsValid()) << size;
        EXPECT_FALSE(table.GetText(1));
    }
    // The offsets fit the table above: ids at 12 and 16, directory at 20, first block at 36.
    // Writing 1 at 16 makes the ids 1 and 1, 24 holds the enUS block offset and becomes 65536, and
    // 36 holds the first text offset and becomes -16.
    struct Damage {
        const char* what;
        size_t at;
        std::string bytes;
    } damages[] = {
        {"category without its NUL", 3, "X"},
        {"negative locale count", 4, std::string("\xFF\xFF\xFF\xFF", 4)},
        {"huge message count", 8, std::string("\xFF\xFF\xFF\x7F", 4)},
        {"ids not ascending", 16, std::string("\x01\x00\x00\x00", 4)},
        {"block beyond the data", 20 + 4, std::string("\x00\x00\x01\x00", 4)},
        {"negative text offset", 36, std::string("\xF0\xFF\xFF\xFF", 4)},
    };
    for (const Damage& damage : damages) {
        // Starts from the good table each time and overwrites without changing the size, so the
        // length cannot be what gives the damage away.
        std::string bad = good;
        bad.replace(damage.at, damage.bytes.size(), damage.bytes);
        EXPECT_FALSE(MessageTable(DataOf(bad)).IsValid()) << damage.what;
    }
    // No data at all must also give an invalid table.
    EXPECT_FALSE(MessageTable(ResourceData{}).IsValid());
}

}  // namespace
}  // namespace Bootstrapper::Strings
