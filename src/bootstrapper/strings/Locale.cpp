// Locale codes: names, the name table of the install locale and the user's POSIX messages locale.
#include "bootstrapper/strings/Locale.h"

#include <cstdlib>

namespace Bootstrapper::Strings {
namespace {

// Converts between packed locale codes, the names used for the install locale and the texts, and
// POSIX locale names. The lookups scan small constant tables, ignore ASCII case in names and fall
// back to enUS, so they have no failure result to handle. The user's setting can go from
// UserMessagesLocaleName through LocaleFromPosixName to a code, and from there through
// LocaleNameOf to the name of the stored texts.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

struct NamedLocale {
    std::string_view name;
    LocaleCode code;
};

// First match wins.
constexpr NamedLocale kLocaleNames[] = {
    {"", LOCALE_ENUS},       {"English", LOCALE_ENUS}, {"enUS", LOCALE_ENUS},   {"en_US", LOCALE_ENUS},
    {"Korean", LOCALE_KOKR}, {"koKR", LOCALE_KOKR},    {"ko_KR", LOCALE_KOKR},  {"French", LOCALE_FRFR},
    {"frFR", LOCALE_FRFR},   {"fr_FR", LOCALE_FRFR},   {"German", LOCALE_DEDE}, {"deDE", LOCALE_DEDE},
    {"de_DE", LOCALE_DEDE},  {"Spanish", LOCALE_ESES}, {"esES", LOCALE_ESES},   {"es_ES", LOCALE_ESES},
    {"zh_TW", LOCALE_ZHTW},  {"zhTW", LOCALE_ZHTW},    {"enTW", LOCALE_ZHTW},   {"zh_CN", LOCALE_ZHCN},
    {"zhCN", LOCALE_ZHCN},   {"enCN", LOCALE_ZHCN},    {"es_MX", LOCALE_ESMX},  {"esMX", LOCALE_ESMX},
    {"ru_RU", LOCALE_RURU},  {"ruRU", LOCALE_RURU},    {"it_IT", LOCALE_ITIT},  {"itIT", LOCALE_ITIT},
    {"pl_PL", LOCALE_PLPL},  {"plPL", LOCALE_PLPL},    {"pt_BR", LOCALE_PTBR},  {"ptBR", LOCALE_PTBR},
    {"ptPT", LOCALE_PTBR},
};

// The translated locales; every other code reads the enUS texts.
constexpr LocaleCode kTranslated[] = {LOCALE_DEDE, LOCALE_ESES, LOCALE_ESMX, LOCALE_FRFR,
                                      LOCALE_ITIT, LOCALE_KOKR, LOCALE_PLPL, LOCALE_PTBR,
                                      LOCALE_RURU, LOCALE_ZHCN, LOCALE_ZHTW};
// Parallel to kTranslated: the same index must mean the same locale in both. The assertion below
// compares only the lengths, so a wrong order would go unnoticed.
constexpr std::string_view kTranslatedNames[] = {"deDE", "esES", "esMX", "frFR", "itIT", "koKR",
                                                 "plPL", "ptBR", "ruRU", "zhCN", "zhTW"};
static_assert(std::size(kTranslated) == std::size(kTranslatedNames));

}  // namespace

std::string LocaleCodeText(LocaleCode code) {
    std::string text(4, ' ');
    // Takes the top byte first, with shifts of 24, 16, 8 and 0: 0x656E5553 gives 0x65 'e', then
    // 'n', 'U' and 'S'. Bytes are not checked for being printable.
    for (int i = 0; i < 4; ++i)
        text[static_cast<size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    return text;
}

// The view points at a string literal, so it stays valid for the whole run.
std::string_view LocaleNameOf(LocaleCode code) {
    for (size_t i = 0; i < std::size(kTranslated); ++i) {
        if (kTranslated[i] == code) return kTranslatedNames[i];
    }
    return "enUS";
}

// The whole name has to match: "de_DE" is found, but "de_DE.UTF-8" gives enUS and belongs in
// LocaleFromPosixName.
LocaleCode LocaleCodeFromName(std::string_view name) {
    for (const NamedLocale& entry : kLocaleNames) {
        if (EqualNoCase(entry.name, name)) return entry.code;
    }
    return LOCALE_ENUS;
}

LocaleCode LocaleFromPosixName(std::string_view name) {
    // language[_territory][.codeset][@modifier]
    const size_t end = name.find_first_of(".@");
    // "de_DE.UTF-8" is cut at 5 to "de_DE"; the underscore at 2 then gives language "de" and
    // territory "DE". Without an underscore the whole text is the language and the territory is
    // empty.
    if (end != std::string_view::npos) name = name.substr(0, end);
    const size_t underscore = name.find('_');
    const std::string_view language = name.substr(0, underscore);
    const std::string_view territory =
        underscore == std::string_view::npos ? std::string_view() : name.substr(underscore + 1);

    struct Mapping {
        std::string_view language;
        LocaleCode code;
    };
    static constexpr Mapping kLanguages[] = {
        {"cs", LOCALE_CSCZ}, {"de", LOCALE_DEDE}, {"fr", LOCALE_FRFR}, {"it", LOCALE_ITIT},
        {"ja", LOCALE_JAJP}, {"ko", LOCALE_KOKR}, {"pl", LOCALE_PLPL}, {"pt", LOCALE_PTBR},
        {"ru", LOCALE_RURU}, {"be", LOCALE_RURU}, {"tr", LOCALE_TRTR},
    };
    // Chinese and Spanish are the two languages where the territory decides: "zh_HK" and plain
    // "zh" give zhCN.
    if (EqualNoCase(language, "zh")) {
        return EqualNoCase(territory, "TW") ? LOCALE_ZHTW : LOCALE_ZHCN;
    }
    // Only Spain gets esES; "es_AR" and plain "es" give esMX.
    if (EqualNoCase(language, "es")) return EqualNoCase(territory, "ES") ? LOCALE_ESES : LOCALE_ESMX;
    // The territory is ignored here, so "pt_PT" gives ptBR.
    for (const Mapping& mapping : kLanguages) {
        if (EqualNoCase(language, mapping.language)) return mapping.code;
    }
    return LOCALE_ENUS;
}

std::string UserMessagesLocaleName() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // A variable that is set but empty counts as unset. The text is returned as a copy, since
        // a later change to the environment may invalidate what getenv returned.
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

}  // namespace Bootstrapper::Strings
