// Locale detection in another game's folder and the locale-to-region table.
#include "bootstrapper/locator/LocaleDetection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ArchiveBuilder.h"
#include "bootstrapper/worker/adapters/RegionAdapter.h"
#include "support/TempDir.h"
#include "tessary/format/ArchiveFormat.h"

namespace {

using Bootstrapper::LocaleRegionTable;
namespace Build = Veltrane::Tessary::Build;

// Checks how a locale maps to a region, how locale names and wildcards are matched, and how a
// game's folder is searched for its locale. The search tests make a new temporary game for each
// case, lay out its files with Write and then ask the table, so no case sees another's files.
// Several cases offer more than one source, and the expected answer shows which of them wins.
// Archives are built in memory, and damaged there if the case wants it, before they reach the
// disk.
void Write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Starts with the byte order mark and pairs each character with a zero byte, so "k" becomes 6B 00
// in little endian and 00 6B in big endian. That is right for ASCII input only. The braces build
// two-character strings, which keeps the zero bytes.
std::string Utf16(const std::string& ascii, bool little) {
    std::string out = little ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
    for (char c : ascii) out += little ? std::string{c, '\0'} : std::string{'\0', c};
    return out;
}

TEST(Regions, EveryLocaleAndTheDefault) {
    const std::pair<const char*, const char*> cases[] = {
        {"enUS", "US"}, {"esMX", "US"}, {"ptBR", "US"}, {"enGB", "EU"}, {"deDE", "EU"}, {"esES", "EU"},
        {"frFR", "EU"}, {"ptPT", "EU"}, {"itIT", "EU"}, {"plPL", "EU"}, {"ruRU", "EU"}, {"koKR", "KR"},
        {"enTW", "KR"}, {"zhTW", "KR"}, {"enCN", "CN"}, {"zhCN", "CN"}, {"enSG", "SG"}, {"ENUS", "US"},
        {"ZHcn", "CN"}, {"xxXX", "US"}, {"", "US"},     {"enSGx", "US"}};
    Bootstrapper::RegionAdapter port;
    LocaleRegionTable table;
    // The free function, the adapter and the table must agree on each locale. Letters' case does
    // not matter, so "ZHcn" gives CN, but the whole text must match: "enSGx", like an empty or
    // unknown locale, falls back to US.
    for (const auto& [locale, region] : cases) {
        EXPECT_EQ(Bootstrapper::GetRegionForLocale(locale), region) << locale;
        EXPECT_EQ(port.GetRegionForLocale(locale), region) << locale;
        EXPECT_EQ(table.GetRegionForLocale(locale), region) << locale;
    }
}

TEST(MatchKnownLocale, AnswersInTheListsSpelling) {
    std::string out;
    EXPECT_TRUE(Bootstrapper::MatchKnownLocale("FRFR", Bootstrapper::VrdLocales(), out));
    EXPECT_EQ(out, "frFR");
    EXPECT_TRUE(Bootstrapper::MatchKnownLocale("plpl", Bootstrapper::VrdLocales(), out));
    EXPECT_EQ(out, "plPL");
    // A preset text shows that a miss leaves the output alone. The two lists are equally long but
    // differ: plPL is only in the first and enCN is not in it. "frF" shows that the beginning of a
    // name is not enough.
    out = "kept";
    EXPECT_FALSE(Bootstrapper::MatchKnownLocale("plPL", Bootstrapper::TavLocales(), out));
    EXPECT_FALSE(Bootstrapper::MatchKnownLocale("enCN", Bootstrapper::VrdLocales(), out));
    EXPECT_FALSE(Bootstrapper::MatchKnownLocale("frF", Bootstrapper::VrdLocales(), out));
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(Bootstrapper::VrdLocales().size(), 15u);
    EXPECT_EQ(Bootstrapper::TavLocales().size(), 15u);
}

TEST(MatchWildcard, StarsQuestionMarksEscapesAndCase) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // The pattern must cover the whole name, so "runonce-ubq.tvc.bak" and "xrunonce.tvc" fail. A
    // star may stand for nothing, a question mark needs exactly one character, and a backslash
    // makes the next character literal. For "a*b*c" against "abxbyc" the first star can take
    // nothing and the second "xby".
    const Case cases[] = {
        {"RunOnce*.tvc", "runonce.tvc", true},
        {"RunOnce*.tvc", "RUNONCE-x.TVC", true},
        {"RunOnce*.tvc", "runonce-ubq.tvc.bak", false},
        {"RunOnce*.tvc", "xrunonce.tvc", false},
        {"Config?.tvc", "config1.tvc", true},
        {"Config?.tvc", "config.tvc", false},
        {"a\\*b", "a*b", true},
        {"a\\*b", "axb", false},
        {"a\\?", "a?", true},
        {"a\\?", "ab", false},
        {"*", "", true},
        {"?", "", false},
        {"**.tvc", "x.tvc", true},
        {"a*b*c", "abxbyc", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Bootstrapper::MatchWildcard(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(DetectVrdLocale, ProductLocaleFileThenAssets) {
    struct Case {
        const char* name;
        std::string member;  // "-": no base archive
        bool damaged;
        std::vector<std::string> assets;
        bool found;
        std::string expected;
    };
    // A listed locale in the member wins over the asset files. When the member is empty, damaged,
    // too large, not ASCII or not in the list, the assets decide, and there the order of the
    // locale list counts: enGB is found before deDE.
    const Case cases[] = {
        {"line end", "frFR\r\n", false, {"deDE"}, true, "frFR"},
        {"capitals", "FRFR", false, {}, true, "frFR"},
        {"utf-16 little endian", Utf16("deDE\r\n", true), false, {"enGB"}, true, "deDE"},
        {"utf-16 big endian", Utf16("koKR", false), false, {}, true, "koKR"},
        {"utf-16 long text", Utf16(std::string(600, 'a'), true), false, {"ptPT"}, true, "ptPT"},
        {"utf-16 not ascii", std::string("\xFF\xFE\xE9\x00\x6e\x00", 6), false, {"ruRU"}, true, "ruRU"},
        {"signature only", "\xFF\xFE", false, {}, false, ""},
        {"not in the list", "enCN", false, {"itIT"}, true, "itIT"},
        {"not letters", "\x01\x02\x03\x04", false, {}, false, ""},
        {"empty member", "", false, {"esMX"}, true, "esMX"},
        {"huge member", std::string(3 << 20, 'x'), false, {"esES"}, true, "esES"},
        {"damaged member", "zhTW", true, {"plPL"}, true, "plPL"},
        {"assets in list order", "-", false, {"deDE", "enGB"}, true, "enGB"},
        {"nothing", "-", false, {}, false, ""},
    };
    LocaleRegionTable table;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir game;
        const std::filesystem::path mod = game.path() / "Mods/Core.VRDMod";
        std::filesystem::create_directories(mod);
        if (c.member != "-") {
            // The damaged case is stored with sector checksums, so that changed bytes can be
            // noticed on reading; the others are stored without flags.
            const uint32_t flags =
                c.damaged ? Veltrane::Tessary::BLOCK_ZCOMP | Veltrane::Tessary::BLOCK_SECTOR_CRC : 0;
            Build::ArchivePlan plan;
            Build::FilePlan file;
            file.name = "ProductLocale.txt";
            file.data.assign(c.member.begin(), c.member.end());
            file.flags = flags;
            plan.files = {file};
            Build::BuildLayout layout;
            std::vector<uint8_t> bytes = Build::BuildArchive(plan, &layout);
            if (c.damaged) {
                // XOR with a value other than zero changes every stored byte of the plan's only
                // file. The rest of the archive stays as built, so the trouble lies in the member
                // and not in the archive around it.
                for (uint64_t i = 0; i < layout.storedSizes[0]; ++i) bytes[layout.fileOffsets[0] + i] ^= 0x33;
            }
            Write(mod / "Base.VRDData", std::string(bytes.begin(), bytes.end()));
        }
        for (const std::string& a : c.assets) Write(mod / (a + ".VRDAssets"), "x");
        // Present in every case, this name only begins like an asset file. Taking it for one would
        // make the "nothing" case answer frFR.
        std::filesystem::create_directories(mod / "frFR.VRDAssets.d");
        std::string locale;
        EXPECT_EQ(table.DetectVrdLocale(game.path().string(), locale), c.found);
        if (c.found) {
            EXPECT_EQ(locale, c.expected);
        }
    }
}

TEST(DetectVrdLocale, AFolderNamedLikeAnAssetFileIsNoAsset) {
    testing_support::TempDir game;
    // The name fits an asset file exactly, so only the check for a regular file can rule it out.
    // The base archive beside it is plain text, which must end in "not found" as well.
    std::filesystem::create_directories(game.path() / "Mods/Core.VRDMod/enGB.VRDAssets");
    Write(game.path() / "Mods/Core.VRDMod/Base.VRDData", "not an archive");
    std::string locale;
    EXPECT_FALSE(LocaleRegionTable().DetectVrdLocale(game.path().string(), locale));
}

TEST(DetectTavLocale, RunOnceFilesInOrderThenConfigFilesThenDataFolders) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // in "TVC"
        std::vector<std::string> dataFolders;
        bool found;
        std::string expected;
    };
    // The locale stands on the second line, after another setting and between uneven blanks and a
    // tab, so a reader that expects it first or after a single space would miss it.
    const auto set = [](const std::string& locale) {
        return "SET foo \"1\"\nSET  locale \t\"" + locale + "\"\n";
    };
    // The rows fix the search order: runonce-ubq before runonce, launcher before installer, then
    // other names that fit the run-once pattern, then the Config files, and last the folders under
    // "Data". A file that is empty, has bad bytes, is too large (5 << 20 blanks come before its
    // valid line) or names plPL, which this list lacks, is passed over and the search goes on.
    const Case cases[] = {
        {"ubq beats plain",
         {{"runonce.tvc", set("deDE")}, {"runonce-ubq.tvc", set("frFR")}},
         {},
         true,
         "frFR"},
        {"launcher beats installer",
         {{"runonce-installer.tvc", set("deDE")}, {"runonce-launcher.tvc", set("koKR")}},
         {},
         true,
         "koKR"},
        {"plPL passed over",
         {{"runonce-ubq.tvc", set("plPL")}, {"runonce.tvc", set("esMX")}},
         {},
         true,
         "esMX"},
        {"unmapped run-once after mapped",
         {{"RunOnce-zzz.tvc", set("itIT")}, {"runonce.tvc", set("ruRU")}},
         {},
         true,
         "ruRU"},
        {"unmapped run-once found", {{"RUNONCE-x.TVC", set("ptBR")}}, {}, true, "ptBR"},
        {"run-once before config",
         {{"Config.tvc", set("deDE")}, {"runonce.tvc", set("enCN")}},
         {},
         true,
         "enCN"},
        {"empty and bad files skipped",
         {{"runonce.tvc", ""},
          {"runonce-ubq.tvc", "SET locale \"FRFR\"\n\x01\xff"},
          {"Config1.tvc", set("enTW")}},
         {},
         true,
         "enTW"},
        {"huge file skipped",
         {{"runonce.tvc", std::string(5 << 20, ' ') + set("deDE")}},
         {"zhCN"},
         true,
         "zhCN"},
        {"data folders in list order", {{"other.tvc", set("deDE")}}, {"ruRU", "enGB"}, true, "enGB"},
        {"nothing", {{"runonce.txt", set("deDE")}}, {}, false, ""},
    };
    LocaleRegionTable table;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir game;
        std::filesystem::create_directories(game.path() / "TVC" / "runonce-orv.tvc");  // a folder, not a file
        for (const auto& [name, text] : c.files) Write(game.path() / "TVC" / name, text);
        for (const std::string& d : c.dataFolders)
            std::filesystem::create_directories(game.path() / "Data" / d);
        // A plain file with a locale's name must not count as a data folder; if it did, the
        // "nothing" case would answer deDE.
        Write(game.path() / "Data" / "deDE", "a file, not a folder");
        std::string locale;
        EXPECT_EQ(table.DetectTavLocale(game.path().string(), locale), c.found);
        if (c.found) {
            EXPECT_EQ(locale, c.expected);
        }
    }
}

}  // namespace
