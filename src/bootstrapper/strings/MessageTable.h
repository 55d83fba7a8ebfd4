// Error-message tables: one text per numeric id in each of fourteen locales, for one error category.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrapper/resources/ResourceTable.h"

namespace Bootstrapper::Strings {

// Fixed part of a message table (little-endian): category (3 characters and a NUL), locale count, message
// count (both signed 32-bit), then the ids, the locale directory and the blocks.
inline constexpr size_t MESSAGE_TABLE_HEADER_SIZE = 12;

// A loaded message table over read-only data that outlives it. The data is checked whole when the table is
// made; a table that leaves its data or whose ids are not ascending holds no texts. The enUS block is
// selected at first.
class MessageTable {
public:
    explicit MessageTable(ResourceData data);

    bool IsValid() const { return m_valid; }
    // The three-letter category ("AGT", "BTS"); empty for a table that is not valid.
    std::string_view Category() const { return m_category; }
    const std::vector<int32_t>& Ids() const { return m_ids; }
    // The stored locale names in table order.
    std::vector<std::string> LocaleNames() const;

    // The index of the block stored under `code` (its first four characters compared exactly), or none.
    std::optional<size_t> FindLocaleBlock(std::string_view code) const;
    // Selects the block of `code` when the table has one; false (selection kept) otherwise.
    [[nodiscard]] bool SelectLocale(std::string_view code);
    // The selected block's code, or empty when none is selected.
    std::string SelectedLocale() const;

    // The selected block's text of `id`; none when no block is selected or the id is not in the table.
    std::optional<std::string_view> GetText(int32_t id) const;
    // The text of `id` in the block of `code`, whatever is selected.
    std::optional<std::string_view> GetTextIn(std::string_view code, int32_t id) const;

private:
    bool Parse();

    ResourceData m_data;
    bool m_valid = false;
    std::string m_category;
    std::vector<int32_t> m_ids;
    std::map<int32_t, size_t> m_index;
    std::vector<std::string> m_localeNames;
    std::vector<uint32_t> m_blockOffsets;
    std::vector<std::vector<std::string_view>> m_texts;  // per block, in id order
    std::optional<size_t> m_selected;
};

// The built-in table of a category ("AGT", "BTS"), generated at build time; no data for other categories.
ResourceData GetMessageTableData(std::string_view category);

}  // namespace Bootstrapper::Strings
