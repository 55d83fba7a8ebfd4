// The process-wide string table, locale selection, placeholders and byte-size texts.
#include "bootstrapper/strings/Strings.h"

#include <cstdio>
#include <mutex>

#include "bootstrapper/resources/Resources.h"
#include "foundation/file/File.h"
#include "foundation/log/Log.h"
#include "foundation/module/Using.h"

namespace Bootstrapper::Strings {
namespace {

constexpr const char* kGlobalUseModule = "Veltrane::Using::GlobalUse";

// Holds a use of the module registry for as long as the table exists, so the registry's shut-down waits
// for it.
struct ProcessStringTable {
    ProcessStringTable() : table((Veltrane::Using::GlobalUse::Use(kGlobalUseModule), LoadStringTableData())) {
        table.SelectLocale(LocaleFromLangId());
    }
    ~ProcessStringTable() { Veltrane::Using::GlobalUse::Release(kGlobalUseModule); }

    StringTable table;
};

// Built during static initialisation, before the entry point and before any thread exists.
[[maybe_unused]] const bool g_tableBuilt = (ProcessTable(), true);

bool UsesDecimalComma(LocaleCode code) {
    return code == LOCALE_DEDE || code == LOCALE_ESES || code == LOCALE_FRFR || code == LOCALE_ITIT ||
           code == LOCALE_PLPL || code == LOCALE_RURU;
}

// "%.2f" of v cut to at most three digits: at the point when three or more digits precede it, else just
// after the third digit.
std::string ThreeDigits(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.2f", v);
    std::string text = buffer;
    const size_t point = text.find('.');
    if (point == std::string::npos || point >= 3) return text.substr(0, point);
    size_t digits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9' && ++digits == 3) return text.substr(0, i + 1);
    }
    return text;
}

}  // namespace

StringTable& ProcessTable() {
    static ProcessStringTable holder;
    return holder.table;
}

bool CheckTable(const StringTable& table) {
    if (table.IsValid()) return true;
    QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_ERROR)
        << "The string table \"STRINGS.BIN\" is damaged: texts show their keys.";
    return false;
}

std::string Get(std::string_view key) {
    return ProcessTable().Get(key);
}

void SelectLocale(LocaleCode code) {
    ProcessTable().SelectLocale(code);
}

LocaleCode LocaleFromName(std::string_view name) {
    const LocaleCode code = LocaleCodeFromName(name);
    SelectLocale(code);
    return code;
}

LocaleCode LocaleFromLangId() {
    return LocaleFromPosixName(UserMessagesLocaleName());
}

LocaleCode GetLocale() {
    return ProcessTable().SelectedLocale();
}

std::string GetLocaleName() {
    return std::string(LocaleNameOf(GetLocale()));
}

bool FormatTemplate(const std::map<std::string, std::string>& parameters, std::string& text) {
    if (parameters.empty()) return true;
    // One pass over the text: a value once inserted is never read again, so a value holding "{name}" stays
    // as it is.
    std::string result;
    result.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find('{', at);
        if (open == std::string::npos) break;
        result.append(text, at, open - at);
        const size_t nameEnd = text.find_first_of("}:", open + 1);
        bool replaced = false;
        if (nameEnd != std::string::npos) {
            const auto found = parameters.find(text.substr(open + 1, nameEnd - open - 1));
            if (found != parameters.end()) {
                size_t end = std::string::npos;
                if (text[nameEnd] == '}') {
                    end = nameEnd + 1;
                } else if (text.compare(nameEnd, 7, ":bytes}") == 0) {
                    end = nameEnd + 7;
                } else if (text.compare(nameEnd, 5, ":bps}") == 0) {
                    end = nameEnd + 5;
                }
                if (end != std::string::npos) {
                    result += found->second;
                    at = end;
                    replaced = true;
                }
            }
        }
        if (!replaced) {
            result += '{';
            at = open + 1;
        }
    }
    if (at < text.size()) result.append(text, at, std::string::npos);
    text = std::move(result);
    return true;
}

std::string FormatByteSize(uint64_t bytes) {
    static constexpr const char* kUnits[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes"};
    constexpr size_t kUnitCount = std::size(kUnits);
    size_t unit = 0;
    double value = 0.0;
    if (bytes == 0) {
        unit = 1;
    } else {
        value = static_cast<double>(bytes);
        while (value >= 1000.0 && unit + 1 < kUnitCount) {
            value /= 1000.0;
            ++unit;
        }
    }
    std::string number = ThreeDigits(value);
    // Rounding can reach 1000 (999999 bytes is 999.999 KB, "1000.00"); that is the next unit's 1.00.
    if (number.find('.') == std::string::npos && number.size() > 3 && unit + 1 < kUnitCount) {
        value /= 1000.0;
        ++unit;
        number = ThreeDigits(value);
    }
    if (UsesDecimalComma(GetLocale())) {
        for (char& c : number) {
            if (c == '.') c = ',';
        }
    }
    std::string text = Get(kUnits[unit]);
    const size_t slot = text.find("%s");
    if (slot == std::string::npos) return number + " " + text;
    return text.replace(slot, 2, number);
}

}  // namespace Bootstrapper::Strings

namespace Bootstrapper {

uint64_t GetFreeSpaceForPath(std::string_view path) {
    std::string folder(path);
    for (char& c : folder) {
        if (c == '\\') c = '/';
    }
    while (!folder.empty() && !Veltrane::File::IsDirectory(folder.c_str())) {
        const size_t separator = folder.find_last_of('/');
        if (separator == std::string::npos) {
            folder.clear();
        } else {
            // "/a" climbs to "/", the root, which always exists.
            folder.erase(separator == 0 ? 1 : separator);
            if (folder == "/") break;
        }
    }
    if (folder.empty()) return 0;
    if (folder.back() != '/') folder += '/';
    const uint64_t free = Veltrane::File::GetFreeSpace(folder.c_str());
    return static_cast<int64_t>(free) > 0 ? free : 0;
}

std::string GetFolderDialogTitle() {
    return Strings::Get("WindowTitle_Choose_Folder");
}

}  // namespace Bootstrapper
