/*
 * Finds the locale an installed game was set to by probing files in its folder, and maps locales
 * to region codes. The probes write `locale` when they succeed and leave it alone otherwise, so
 * LocaleRegionTable can chain them with || and stop at the first answer. What a probe reports is
 * spelled as in one of the two locale tables. Where several locale files or folders are present,
 * the table order picks the winner.
 */
#include "bootstrapper/locator/LocaleDetection.h"

#include <algorithm>
#include <map>

#include "bootstrapper/locator/FileProbe.h"
#include "bootstrapper/locator/Pattern.h"
#include "foundation/text/String.h"
#include "tessary/api/FileApi.h"
#include "tessary/archive/Archive.h"

namespace Bootstrapper {
namespace {

constexpr const char* VRD_MOD_FOLDER = "Mods/Core.VRDMod";
constexpr const char* VRD_BASE_ARCHIVE = "Mods/Core.VRDMod/Base.VRDData";
constexpr const char* PRODUCT_LOCALE_MEMBER = "ProductLocale.txt";
constexpr const char* TAV_CONFIG_FOLDER = "TVC";
constexpr const char* TAV_DATA_FOLDER = "Data";
// A settings file of the other game is a few kilobytes; a far larger one is not read.
constexpr size_t CONFIG_FILE_LIMIT = 4u << 20;

const std::map<std::string, int>& RunOnceOrder() {
    static const std::map<std::string, int> order = {{"runonce-ubq.tvc", 0},
                                                     {"runonce-orv.tvc", 1},
                                                     {"runonce-launcher.tvc", 2},
                                                     {"runonce-installer.tvc", 3},
                                                     {"runonce.tvc", 4}};
    return order;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Walks pattern and name in step and recurses at a star. For "RunOnce*.tvc" against
// "runonce-orv.tvc" the star starts at index 7 and grows until ".tvc" lines up at index 11.
bool MatchFrom(const std::string& pattern, size_t p, const std::string& name, size_t n) {
    while (p < pattern.size()) {
        const char c = pattern[p];
        if (c == '*') {
            while (p < pattern.size() && pattern[p] == '*') ++p;
            if (p == pattern.size()) return true;
            // The star is tried as an empty run first, then one character longer each time, up to
            // the whole rest of the name.
            for (size_t i = n; i <= name.size(); ++i) {
                if (MatchFrom(pattern, p, name, i)) return true;
            }
            return false;
        }
        // The name ran out first. A closing star has been accepted above, so "a*" still matches
        // "a".
        if (n == name.size()) return false;
        if (c == '?') {
            ++p;
            ++n;
            continue;
        }
        char literal = c;
        // A backslash at the very end of the pattern has nothing to escape and is compared as
        // itself.
        if (c == '\\' && p + 1 < pattern.size()) literal = pattern[++p];
        if (Lower(literal) != Lower(name[n])) return false;
        ++p;
        ++n;
    }
    return n == name.size();
}

// The locale text of "ProductLocale.txt": after a UTF-16 signature up to 4 characters, else the first 4
// bytes.
std::string LocaleText(const std::string& bytes) {
    const bool little = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                        static_cast<unsigned char>(bytes[1]) == 0xFE;
    const bool big = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
                     static_cast<unsigned char>(bytes[1]) == 0xFF;
    if (!little && !big) return bytes.substr(0, 4);
    std::string out;
    // Stops before an odd last byte. The units start after the signature: FF FE 65 00 6E 00 55 00
    // 53 00 gives "enUS".
    for (size_t i = 2; i + 1 < bytes.size() && out.size() < 4; i += 2) {
        const auto lo = static_cast<unsigned char>(bytes[little ? i : i + 1]);
        const auto hi = static_cast<unsigned char>(bytes[little ? i + 1 : i]);
        const unsigned unit = static_cast<unsigned>(hi) << 8 | lo;
        // A character outside ASCII is in no locale name.
        if (unit == 0 || unit >= 0x80) break;
        out += static_cast<char>(unit);
    }
    return out;
}

}  // namespace

const std::vector<std::string>& VrdLocales() {
    static const std::vector<std::string> locales = {"enGB", "enUS", "koKR", "zhCN", "zhTW",
                                                     "deDE", "enSG", "esES", "esMX", "frFR",
                                                     "itIT", "plPL", "ptBR", "ptPT", "ruRU"};
    return locales;
}

// Differs from the other table in having "enCN" and "enTW" in place of "enSG" and "plPL".
const std::vector<std::string>& TavLocales() {
    static const std::vector<std::string> locales = {"enGB", "enUS", "koKR", "zhCN", "zhTW",
                                                     "deDE", "enCN", "enTW", "esES", "esMX",
                                                     "frFR", "itIT", "ptBR", "ptPT", "ruRU"};
    return locales;
}

// The list covers both locale tables, so the "US" at the end is for text found in neither. A
// locale added to a table needs a row here as well, or it silently counts as "US".
std::string GetRegionForLocale(const std::string& locale) {
    static const std::pair<const char*, const char*> regions[] = {
        {"enUS", "US"}, {"esMX", "US"}, {"ptBR", "US"}, {"enGB", "EU"}, {"deDE", "EU"}, {"esES", "EU"},
        {"frFR", "EU"}, {"ptPT", "EU"}, {"itIT", "EU"}, {"plPL", "EU"}, {"ruRU", "EU"}, {"koKR", "KR"},
        {"enTW", "KR"}, {"zhTW", "KR"}, {"enCN", "CN"}, {"zhCN", "CN"}, {"enSG", "SG"}};
    for (const auto& [key, region] : regions) {
        if (Veltrane::String::EqualNoCase(locale, key)) return region;
    }
    return "US";
}

bool MatchKnownLocale(const std::string& text, const std::vector<std::string>& table, std::string& out) {
    for (const std::string& entry : table) {
        if (Veltrane::String::EqualNoCase(text, entry)) {
            out = entry;
            return true;
        }
    }
    return false;
}

bool MatchWildcard(const std::string& pattern, const std::string& name) {
    return MatchFrom(pattern, 0, name, 0);
}

bool DetectLocaleFromProductLocaleFile(const std::string& folder, std::string& locale) {
    const std::string path = JoinFolder(folder, VRD_BASE_ARCHIVE);
    if (!IsExistingFile(path)) return false;
    Veltrane::Tessary::ArchiveHandle archive = 0;
    if (!Veltrane::Tessary::ZFileOpenArchive(&archive, path.c_str(), 0, 0)) return false;
    // The signature and four characters are all that is looked at.
    std::string bytes;
    Veltrane::Tessary::HZFILERecord* file = nullptr;
    if (Veltrane::Tessary::ZFileOpenFile(archive, PRODUCT_LOCALE_MEMBER, 0, &file) !=
            Veltrane::Tessary::ZFILE_OPEN_FAILED &&
        file != nullptr) {
        // Ten bytes hold the two signature bytes and four two-byte characters. A plain four-letter
        // member is shorter than that, so a read that stops at the end of the file still counts,
        // with `got` telling how much arrived.
        char buffer[10] = {};
        uint32_t got = 0;
        if (Veltrane::Tessary::ZFileReadFile(file, buffer, sizeof buffer, &got) ||
            Veltrane::Tessary::ZFileGetLastError() == Veltrane::Tessary::ZFILE_ERROR_END_OF_FILE) {
            bytes.assign(buffer, std::min<uint32_t>(got, sizeof buffer));
        }
        Veltrane::Tessary::ZFileCloseFile(file);
    }
    (void)Veltrane::Tessary::ZFileCloseArchive(archive);
    // After a failed open or read `bytes` is still empty, which gives empty text and a false
    // result.
    const std::string text = LocaleText(bytes);
    return !text.empty() && MatchKnownLocale(text, VrdLocales(), locale);
}

bool DetectLocaleFromAssets(const std::string& folder, std::string& locale) {
    for (const std::string& candidate : VrdLocales()) {
        // Looks for names such as "Mods/Core.VRDMod/enGB.VRDAssets". Existence is enough; with
        // both enGB and deDE present, enGB wins.
        if (IsExistingFile(JoinFolder(JoinFolder(folder, VRD_MOD_FOLDER), candidate + ".VRDAssets"))) {
            locale = candidate;
            return true;
        }
    }
    return false;
}

bool DetectLocaleFromConfigFiles(const std::string& folder, const std::string& pattern, bool ordered,
                                 std::string& locale) {
    const std::string configFolder = JoinFolder(folder, TAV_CONFIG_FOLDER);
    std::vector<std::string> names;
    // Names are gathered first and read later, so that sorting can come between.
    if (!ListFolder(configFolder, [&](const std::string& name, bool isFolder) {
            if (!isFolder && MatchWildcard(pattern, name)) names.push_back(name);
        })) {
        return false;
    }
    if (ordered) {
        const auto& order = RunOnceOrder();
        const auto position = [&](const std::string& name) {
            const auto found = order.find(name);
            return found == order.end() ? static_cast<int>(order.size()) : found->second;
        };
        // Stable, so that names of equal position keep the order the listing gave them.
        std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
            return position(a) < position(b);
        });
    }
    for (const std::string& name : names) {
        const std::optional<std::string> text =
            ReadSmallFile(JoinFolder(configFolder, name), CONFIG_FILE_LIMIT);
        // An unreadable, oversized or empty file is passed over and the next one gets its chance.
        if (!text || text->empty()) continue;
        // Group 1 is the quoted locale, enUS in SET locale "enUS". One missing from the table,
        // such as "plPL", does not end the search.
        const auto groups = FirstMatch("SET\\s+locale\\s+\"([a-z]{2}[A-Z]{2})\"", *text);
        if (groups && groups->size() > 1 && MatchKnownLocale((*groups)[1], TavLocales(), locale)) return true;
    }
    return false;
}

bool DetectLocaleFromDataFolders(const std::string& folder, std::string& locale) {
    for (const std::string& candidate : TavLocales()) {
        // A folder such as "Data/enUS" is enough, whatever it contains.
        if (IsExistingFolder(JoinFolder(JoinFolder(folder, TAV_DATA_FOLDER), candidate))) {
            locale = candidate;
            return true;
        }
    }
    return false;
}

std::string LocaleRegionTable::GetRegionForLocale(const std::string& locale) const {
    // The namespace must be named: the bare name would find this method itself and recurse without
    // end.
    return Bootstrapper::GetRegionForLocale(locale);
}

bool LocaleRegionTable::DetectVrdLocale(const std::string& folder, std::string& locale) const {
    return DetectLocaleFromProductLocaleFile(folder, locale) || DetectLocaleFromAssets(folder, locale);
}

bool LocaleRegionTable::DetectTavLocale(const std::string& folder, std::string& locale) const {
    // The "Config*" files are read in listing order, as that call asks for no sorting.
    return DetectLocaleFromConfigFiles(folder, "RunOnce*.tvc", true, locale) ||
           DetectLocaleFromConfigFiles(folder, "Config*.tvc", false, locale) ||
           DetectLocaleFromDataFolders(folder, locale);
}

}  // namespace Bootstrapper
