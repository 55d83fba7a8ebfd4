// The program's localized texts: the process-wide string table and its locale, placeholders, byte sizes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "bootstrapper/strings/Locale.h"
#include "bootstrapper/strings/StringTable.h"

namespace Bootstrapper::Strings {

// The process-wide table over the embedded "STRINGS.BIN", made before the entry point with the user's
// interface language selected. Selected again only during start-up; read by any thread afterwards.
StringTable& ProcessTable();

// Logs (Error) that the table is damaged and serves its keys in braces; answers whether it is whole.
bool CheckTable(const StringTable& table = ProcessTable());

// The selected locale's text of a key, or "{key}" when the table lacks it.
std::string Get(std::string_view key);

// Selects a locale (one without texts of its own reads the enUS texts; the code stays as given).
void SelectLocale(LocaleCode code);
// Selects and answers the locale of a name from the install-locale table (unknown names: enUS).
LocaleCode LocaleFromName(std::string_view name);
// The locale of the user's interface language (LC_ALL, LC_MESSAGES, LANG); selects nothing.
LocaleCode LocaleFromLangId();
// The selected locale code, and the name its texts are stored under ("enUS" for codes without texts).
LocaleCode GetLocale();
std::string GetLocaleName();

// Named placeholders: "{name}", "{name:bytes}" and "{name:bps}" become the parameter's value; unknown
// names and incomplete placeholders stay as they are. Inserted values are not scanned again. Always true.
bool FormatTemplate(const std::map<std::string, std::string>& parameters, std::string& text);

// A byte count for people: at most three digits in the localized unit ("0.00 KB", "512 bytes", "1.54 KB",
// "123 MB"), with a decimal comma in the locales that write one.
std::string FormatByteSize(uint64_t bytes);

}  // namespace Bootstrapper::Strings

namespace Bootstrapper {

// The bytes the user may still write on the volume of `path`, or of its nearest existing parent folder
// when it does not exist yet; 0 for an empty path, or when nothing of it exists.
uint64_t GetFreeSpaceForPath(std::string_view path);

// The localized title of the install-folder chooser ("WindowTitle_Choose_Folder"), UTF-8.
std::string GetFolderDialogTitle();

}  // namespace Bootstrapper
