// The localized interface texts of "STRINGS.BIN": key names, one block of texts per locale, the selection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrapper/resources/ResourceTable.h"
#include "bootstrapper/strings/Locale.h"

namespace Bootstrapper::Strings {

// Layout constants of "STRINGS.BIN" (little-endian).
inline constexpr char STRINGS_MAGIC[4] = {'S', 't', 'r', '\0'};
inline constexpr uint32_t STRINGS_VERSION = 1;
inline constexpr size_t STRINGS_HEADER_SIZE = 16;
inline constexpr size_t STRINGS_DIRECTORY_ENTRY_SIZE = 8;

// A string table over read-only data that outlives it. The data is checked whole when the table is made:
// a table whose offsets or texts leave the data is not used at all (`IsValid` false, every key missing).
// Selection is written at start-up and read by any thread afterwards.
class StringTable {
public:
    explicit StringTable(ResourceData data);
    StringTable(const StringTable&) = delete;
    StringTable& operator=(const StringTable&) = delete;

    bool IsValid() const { return m_valid; }
    uint32_t LocaleCount() const { return static_cast<uint32_t>(m_locales.size()); }
    uint32_t KeyCount() const { return static_cast<uint32_t>(m_keys.size()); }
    // Key names in table order.
    const std::vector<std::string_view>& Keys() const { return m_keys; }
    // The stored locale names in table order.
    std::vector<std::string> LocaleNames() const;

    // Stores the code and selects the block named LocaleNameOf(code) (case-insensitive); a table without
    // that block falls back to enUS, code included.
    void SelectLocale(LocaleCode code);
    LocaleCode SelectedLocale() const { return m_code.load(std::memory_order_acquire); }

    // The selected locale's text of `key`, or "{key}" when the table or its selected block lacks it.
    std::string Get(std::string_view key) const;
    // The text of `key` in the stored locale `name`, without changing the selection; false when absent.
    [[nodiscard]] bool GetIn(std::string_view name, std::string_view key, std::string& out) const;

private:
    struct Locale {
        char name[4];
        uint32_t offset;
    };

    bool Parse();
    [[nodiscard]] bool ReadText(size_t offset, std::string_view& out) const;
    const Locale* FindLocale(std::string_view name) const;

    ResourceData m_data;
    bool m_valid = false;
    std::vector<Locale> m_locales;
    std::vector<std::string_view> m_keys;
    // Each locale's texts, in key order (checked at load, so lookups never leave the data).
    std::vector<std::vector<std::string_view>> m_texts;
    std::map<std::string, uint32_t, std::less<>> m_index;
    std::atomic<LocaleCode> m_code{LOCALE_ENUS};
    std::atomic<int> m_selected{-1};
};

}  // namespace Bootstrapper::Strings
