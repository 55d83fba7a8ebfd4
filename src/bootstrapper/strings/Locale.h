// Locale codes of the interface texts: four letters packed into 32 bits, and their names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Bootstrapper::Strings {

// A locale code: the four letters in reading order from the most significant byte down ("enUS" is
// 0x656E5553).
using LocaleCode = uint32_t;

constexpr LocaleCode MakeLocaleCode(const char (&name)[5]) {
    return static_cast<LocaleCode>(static_cast<unsigned char>(name[0])) << 24 |
           static_cast<LocaleCode>(static_cast<unsigned char>(name[1])) << 16 |
           static_cast<LocaleCode>(static_cast<unsigned char>(name[2])) << 8 |
           static_cast<LocaleCode>(static_cast<unsigned char>(name[3]));
}

inline constexpr LocaleCode LOCALE_CSCZ = MakeLocaleCode("csCZ");
inline constexpr LocaleCode LOCALE_DEDE = MakeLocaleCode("deDE");
inline constexpr LocaleCode LOCALE_ENUS = MakeLocaleCode("enUS");
inline constexpr LocaleCode LOCALE_ESES = MakeLocaleCode("esES");
inline constexpr LocaleCode LOCALE_ESMX = MakeLocaleCode("esMX");
inline constexpr LocaleCode LOCALE_FRFR = MakeLocaleCode("frFR");
inline constexpr LocaleCode LOCALE_ITIT = MakeLocaleCode("itIT");
inline constexpr LocaleCode LOCALE_JAJP = MakeLocaleCode("jaJP");
inline constexpr LocaleCode LOCALE_KOKR = MakeLocaleCode("koKR");
inline constexpr LocaleCode LOCALE_PLPL = MakeLocaleCode("plPL");
inline constexpr LocaleCode LOCALE_PTBR = MakeLocaleCode("ptBR");
inline constexpr LocaleCode LOCALE_RURU = MakeLocaleCode("ruRU");
inline constexpr LocaleCode LOCALE_TRTR = MakeLocaleCode("trTR");
inline constexpr LocaleCode LOCALE_ZHCN = MakeLocaleCode("zhCN");
inline constexpr LocaleCode LOCALE_ZHTW = MakeLocaleCode("zhTW");

// The four letters of a code, whatever it is.
std::string LocaleCodeText(LocaleCode code);

// The name under which a code's texts are stored: its own four letters for the eleven translated locales,
// "enUS" for enUS and every other code (csCZ, jaJP, trTR, unknown ones).
std::string_view LocaleNameOf(LocaleCode code);

// The locale of a name (case-insensitive; "", "English", "enUS", "en_US", "Korean", "koKR", ...); enUS for
// anything unknown. Selects nothing.
LocaleCode LocaleCodeFromName(std::string_view name);

// The locale of a POSIX locale text such as "de_DE.UTF-8" or "zh_TW": language and territory, ignoring the
// codeset and modifier. "C", "POSIX", empty and unknown languages give enUS.
LocaleCode LocaleFromPosixName(std::string_view name);

// The POSIX locale of the user's messages: the first non-empty of LC_ALL, LC_MESSAGES and LANG.
std::string UserMessagesLocaleName();

}  // namespace Bootstrapper::Strings
