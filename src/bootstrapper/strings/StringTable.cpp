// Reading and checking "STRINGS.BIN", and text lookup in the selected locale.
#include "bootstrapper/strings/StringTable.h"

#include <cstring>

namespace Bootstrapper::Strings {
namespace {

// Loads the interface texts from a binary table and answers lookups by key in a selected or named
// locale. Parse reads the locale directory, then the key names, then one text per key for each
// locale, passing each string through ReadText for its bounds check. Keys and texts are views into
// the loaded data, and a key's index is also its position in each locale's list. SelectLocale
// publishes the chosen list's index atomically, and Get reads it from there.
uint32_t Read32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

uint16_t Read16(const unsigned char* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

// Folds ASCII letters only, so the result does not depend on the C library's locale.
char Fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

StringTable::StringTable(ResourceData data) : m_data(data) {
    m_valid = Parse();
    if (!m_valid) {
        m_locales.clear();
        m_keys.clear();
        m_texts.clear();
        m_index.clear();
    }
    // This runs for a rejected table too: with no locales left it stores -1, and Get then answers
    // keys in braces.
    SelectLocale(LOCALE_ENUS);
}

bool StringTable::ReadText(size_t offset, std::string_view& out) const {
    // An offset equal to the size is refused, so the search below has at least one byte to look
    // at.
    if (offset >= m_data.size) return false;
    const auto* start = reinterpret_cast<const char*>(m_data.data) + offset;
    const void* end = std::memchr(start, 0, m_data.size - offset);
    if (end == nullptr) return false;
    out = std::string_view(start, static_cast<size_t>(static_cast<const char*>(end) - start));
    return true;
}

bool StringTable::Parse() {
    const unsigned char* bytes = m_data.data;
    const size_t size = m_data.size;
    if (bytes == nullptr || size < STRINGS_HEADER_SIZE) return false;
    const uint32_t localeCount = Read32(bytes + 8);
    const uint32_t keyCount = Read32(bytes + 12);
    // Counts are bounded by the data before any size arithmetic, so nothing below can overflow.
    if (localeCount > size / STRINGS_DIRECTORY_ENTRY_SIZE || keyCount > size / 2) return false;
    // The key offsets follow the directory: two locales put them at 16 + 8 * 2 = 32, and ten keys
    // then need 52 bytes in all.
    const size_t keyOffsets = STRINGS_HEADER_SIZE + STRINGS_DIRECTORY_ENTRY_SIZE * localeCount;
    if (keyOffsets + 2 * static_cast<size_t>(keyCount) > size) return false;

    for (uint32_t i = 0; i < localeCount; ++i) {
        Locale locale;
        std::memcpy(locale.name, bytes + STRINGS_HEADER_SIZE + STRINGS_DIRECTORY_ENTRY_SIZE * i, 4);
        locale.offset = Read32(bytes + STRINGS_HEADER_SIZE + STRINGS_DIRECTORY_ENTRY_SIZE * i + 4);
        // Each block opens with one 16-bit offset per key, and that whole array must fit before it
        // is read below.
        if (locale.offset > size || size - locale.offset < 2 * static_cast<size_t>(keyCount)) return false;
        m_locales.push_back(locale);
    }
    for (uint32_t k = 0; k < keyCount; ++k) {
        std::string_view name;
        // Name offsets count from the start of the data, unlike text offsets, which count from
        // their locale's block.
        if (!ReadText(Read16(bytes + keyOffsets + 2 * k), name)) return false;
        m_keys.push_back(name);
        m_index.emplace(std::string(name), k);  // a repeated name keeps its first index
    }
    for (const Locale& locale : m_locales) {
        std::vector<std::string_view> texts;
        texts.reserve(keyCount);
        for (uint32_t k = 0; k < keyCount; ++k) {
            std::string_view text;
            if (!ReadText(static_cast<size_t>(locale.offset) + Read16(bytes + locale.offset + 2 * k), text)) {
                return false;
            }
            texts.push_back(text);
        }
        m_texts.push_back(std::move(texts));
    }
    return true;
}

std::vector<std::string> StringTable::LocaleNames() const {
    std::vector<std::string> names;
    for (const Locale& locale : m_locales) names.emplace_back(locale.name, 4);
    return names;
}

const StringTable::Locale* StringTable::FindLocale(std::string_view name) const {
    if (name.size() != 4) return nullptr;
    for (const Locale& locale : m_locales) {
        bool same = true;
        // Stored names have four characters and no terminator, so they are compared by position
        // and not as C strings.
        for (size_t i = 0; i < 4; ++i) same = same && Fold(locale.name[i]) == Fold(name[i]);
        if (same) return &locale;
    }
    return nullptr;
}

void StringTable::SelectLocale(LocaleCode code) {
    const Locale* locale = FindLocale(LocaleNameOf(code));
    // The code is replaced along with the block, so SelectedLocale reports enUS after a fallback,
    // even when enUS is missing too.
    if (locale == nullptr) {
        code = LOCALE_ENUS;
        locale = FindLocale("enUS");
    }
    m_selected.store(locale == nullptr ? -1 : static_cast<int>(locale - m_locales.data()),
                     std::memory_order_release);
    m_code.store(code, std::memory_order_release);
}

std::string StringTable::Get(std::string_view key) const {
    // Loaded once, so the value tested below is the same one used as the index.
    const int selected = m_selected.load(std::memory_order_acquire);
    const auto found = m_index.find(key);
    if (selected < 0 || found == m_index.end()) return "{" + std::string(key) + "}";
    return std::string(m_texts[static_cast<size_t>(selected)][found->second]);
}

bool StringTable::GetIn(std::string_view name, std::string_view key, std::string& out) const {
    const Locale* locale = FindLocale(name);
    const auto found = m_index.find(key);
    // On failure `out` keeps what the caller had in it.
    if (locale == nullptr || found == m_index.end()) return false;
    out = m_texts[static_cast<size_t>(locale - m_locales.data())][found->second];
    return true;
}

}  // namespace Bootstrapper::Strings
