// Reading and checking error-message tables, and text lookup by id in the selected locale.
#include "bootstrapper/strings/MessageTable.h"

#include <cstring>

namespace Bootstrapper::Strings {
namespace {

// Turns raw table bytes into error texts found by numeric id and locale. The constructor runs
// Parse once, which checks the counts, offsets and text ends against the data size, so lookups can
// index without checking again. Texts are kept as views into those bytes, by block and then by
// message position. GetText reads the selected block, while GetTextIn finds its block from the
// code passed in.
uint32_t Read32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

MessageTable::MessageTable(ResourceData data) : m_data(data) {
    m_valid = Parse();
    // Parse fills the members as it goes, so a failure halfway leaves partial lists that must be
    // dropped. Returning here also leaves m_selected without a value.
    if (!m_valid) {
        m_category.clear();
        m_ids.clear();
        m_index.clear();
        m_localeNames.clear();
        m_blockOffsets.clear();
        m_texts.clear();
        return;
    }
    m_selected = FindLocaleBlock("enUS");
}

bool MessageTable::Parse() {
    const unsigned char* bytes = m_data.data;
    const size_t size = m_data.size;
    if (bytes == nullptr || size < MESSAGE_TABLE_HEADER_SIZE || bytes[3] != 0) return false;
    m_category.assign(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), 3));
    const auto localeCount = static_cast<int32_t>(Read32(bytes + 4));
    const auto messageCount = static_cast<int32_t>(Read32(bytes + 8));
    if (localeCount < 0 || messageCount < 0) return false;
    const auto locales = static_cast<size_t>(localeCount);
    const auto messages = static_cast<size_t>(messageCount);
    // Dividing first keeps both products below within size: 100 bytes allow at most 25 messages
    // and 12 locales.
    if (messages > size / 4 || locales > size / 8) return false;
    const size_t directory = MESSAGE_TABLE_HEADER_SIZE + 4 * messages;
    if (directory + 8 * locales > size) return false;

    for (size_t i = 0; i < messages; ++i) {
        const auto id = static_cast<int32_t>(Read32(bytes + MESSAGE_TABLE_HEADER_SIZE + 4 * i));
        // Strict ascent also rules out duplicates, so each id maps to exactly one position.
        if (!m_ids.empty() && id <= m_ids.back()) return false;
        m_ids.push_back(id);
        m_index.emplace(id, i);
    }
    for (size_t l = 0; l < locales; ++l) {
        const unsigned char* entry = bytes + directory + 8 * l;
        m_localeNames.emplace_back(reinterpret_cast<const char*>(entry), 4);
        const uint32_t block = Read32(entry + 4);
        // Testing block against size first keeps the subtraction from wrapping.
        if (block > size || size - block < 4 * messages) return false;
        m_blockOffsets.push_back(block);
        std::vector<std::string_view> texts;
        texts.reserve(messages);
        for (size_t i = 0; i < messages; ++i) {
            const auto relative = static_cast<int32_t>(Read32(bytes + block + 4 * i));
            // Text offsets count from the block's start: block 200 with relative 40 puts the text
            // at 240.
            if (relative < 0 || static_cast<size_t>(relative) >= size - block) return false;
            const size_t offset = block + static_cast<size_t>(relative);
            const auto* start = reinterpret_cast<const char*>(bytes) + offset;
            // The search stops at the end of the data, so an unterminated text rejects the table;
            // an empty text is accepted.
            const void* end = std::memchr(start, 0, size - offset);
            if (end == nullptr) return false;
            texts.emplace_back(start, static_cast<size_t>(static_cast<const char*>(end) - start));
        }
        m_texts.push_back(std::move(texts));
    }
    return true;
}

std::vector<std::string> MessageTable::LocaleNames() const {
    return m_localeNames;
}

std::optional<size_t> MessageTable::FindLocaleBlock(std::string_view code) const {
    // Shorter codes match nothing, while longer ones are cut to four characters. The first block
    // wins if a name repeats.
    if (code.size() < 4) return std::nullopt;
    for (size_t l = 0; l < m_localeNames.size(); ++l) {
        if (m_localeNames[l].compare(0, 4, code.substr(0, 4)) == 0) return l;
    }
    return std::nullopt;
}

bool MessageTable::SelectLocale(std::string_view code) {
    const std::optional<size_t> block = FindLocaleBlock(code);
    if (!block) return false;
    m_selected = block;
    return true;
}

std::string MessageTable::SelectedLocale() const {
    return m_selected ? m_localeNames[*m_selected] : std::string();
}

std::optional<std::string_view> MessageTable::GetText(int32_t id) const {
    const auto found = m_index.find(id);
    if (!m_selected || found == m_index.end()) return std::nullopt;
    // Parse gave each block one text per id, so the position fits whichever block is selected.
    return m_texts[*m_selected][found->second];
}

std::optional<std::string_view> MessageTable::GetTextIn(std::string_view code, int32_t id) const {
    const std::optional<size_t> block = FindLocaleBlock(code);
    const auto found = m_index.find(id);
    if (!block || found == m_index.end()) return std::nullopt;
    return m_texts[*block][found->second];
}

}  // namespace Bootstrapper::Strings
