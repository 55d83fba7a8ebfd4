// Build-time compiler of the interface texts: "STRINGS.BIN" and the error-message tables, from one readable
// text file per locale and one list of message codes.
//
//   texttables strings OUT.bin LOCALE.txt...
//   texttables messages OUT.cpp CODES.txt LOCALE.txt...
//
// A locale file is named after its four-letter code (deDE.txt) and holds "[strings]" and "[messages]"
// sections of "key = text" lines ("#" starts a comment line; "\n" and "\\" are the only escapes). The
// codes file maps each numeric id of a category ("[BTS]", "[AGT]") to a message key. Every locale must hold
// every key of enUS and no other, with the same placeholders ("%s", "%d", "%%" in order; "{name}" in any
// order), so a translation can never lose a value or make a format read a missing argument.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Section = std::map<std::string, std::string>;

struct LocaleFile {
    std::string code;
    std::map<std::string, Section> sections;
};

[[noreturn]] void Fail(const std::string& text) {
    std::cerr << "texttables: " << text << "\n";
    std::exit(1);
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string Unescape(const std::string& text, const std::string& where) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size()) Fail(where + ": a backslash ends the text");
        const char next = text[++i];
        if (next == 'n') {
            out += '\n';
        } else if (next == '\\') {
            out += '\\';
        } else {
            Fail(where + ": unknown escape \\" + std::string(1, next));
        }
    }
    return out;
}

std::map<std::string, Section> ReadSections(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) Fail("cannot read " + file.string());
    std::map<std::string, Section> sections;
    std::string current;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string where = file.string() + ":" + std::to_string(number);
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        const std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        if (trimmed.front() == '[' && trimmed.back() == ']') {
            current = trimmed.substr(1, trimmed.size() - 2);
            continue;
        }
        if (current.empty()) Fail(where + ": a line before any section");
        const size_t equals = line.find('=');
        if (equals == std::string::npos) Fail(where + ": expected \"key = text\"");
        const std::string key = Trim(line.substr(0, equals));
        std::string text = line.substr(equals + 1);
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
        if (key.empty()) Fail(where + ": empty key");
        if (text.empty()) Fail(where + ": empty text for " + key);
        if (text.find('\0') != std::string::npos) Fail(where + ": NUL in text");
        if (!sections[current].emplace(key, Unescape(text, where)).second)
            Fail(where + ": repeated key " + key);
    }
    return sections;
}

std::vector<LocaleFile> ReadLocales(int argc, char** argv, int first) {
    std::vector<LocaleFile> locales;
    for (int i = first; i < argc; ++i) {
        LocaleFile locale;
        locale.code = std::filesystem::path(argv[i]).stem().string();
        if (locale.code.size() != 4)
            Fail(std::string(argv[i]) + ": a locale file is named after its 4-letter code");
        locale.sections = ReadSections(argv[i]);
        locales.push_back(std::move(locale));
    }
    std::sort(locales.begin(), locales.end(),
              [](const LocaleFile& a, const LocaleFile& b) { return a.code < b.code; });
    for (size_t i = 1; i < locales.size(); ++i) {
        if (locales[i].code == locales[i - 1].code) Fail("locale " + locales[i].code + " given twice");
    }
    return locales;
}

// The printf conversions in order, and the set of named placeholders.
std::pair<std::vector<std::string>, std::multiset<std::string>> Placeholders(const std::string& text) {
    std::vector<std::string> conversions;
    std::multiset<std::string> names;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            conversions.push_back(text.substr(i, 2));
            ++i;
        } else if (text[i] == '{') {
            const size_t close = text.find('}', i);
            if (close != std::string::npos) names.insert(text.substr(i, close - i + 1));
        }
    }
    return {conversions, names};
}

const Section& SectionOf(const LocaleFile& locale, const std::string& name) {
    const auto found = locale.sections.find(name);
    if (found == locale.sections.end()) Fail(locale.code + ": no [" + name + "] section");
    return found->second;
}

// Every locale holds exactly the keys of enUS, with its placeholders.
const LocaleFile& CheckAgainstEnglish(const std::vector<LocaleFile>& locales, const std::string& section) {
    const auto english =
        std::find_if(locales.begin(), locales.end(), [](const LocaleFile& l) { return l.code == "enUS"; });
    if (english == locales.end()) Fail("no enUS locale");
    const Section& reference = SectionOf(*english, section);
    for (const LocaleFile& locale : locales) {
        const Section& texts = SectionOf(locale, section);
        for (const auto& [key, text] : reference) {
            const auto found = texts.find(key);
            if (found == texts.end()) Fail(locale.code + ": [" + section + "] lacks " + key);
            if (Placeholders(found->second) != Placeholders(text)) {
                Fail(locale.code + ": [" + section + "] " + key + " does not keep the placeholders of enUS");
            }
        }
        for (const auto& entry : texts) {
            if (!reference.count(entry.first))
                Fail(locale.code + ": [" + section + "] unknown key " + entry.first);
        }
    }
    return *english;
}

void Put16(std::string& out, size_t at, size_t value, const std::string& what) {
    if (value > 0xFFFF) Fail(what + " lies beyond the 16-bit offset limit");
    out[at] = static_cast<char>(value & 0xFF);
    out[at + 1] = static_cast<char>(value >> 8);
}

void Put32(std::string& out, size_t at, uint64_t value) {
    if (value > 0xFFFFFFFFu) Fail("table beyond 4 GiB");
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    const std::filesystem::path temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << bytes;
        out.close();
        if (!out) Fail("cannot write " + temp.string());
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) Fail("cannot rename to " + path.string());
}

std::string BuildStrings(const std::vector<LocaleFile>& locales) {
    const LocaleFile& english = CheckAgainstEnglish(locales, "strings");
    std::vector<std::string> keys;
    for (const auto& entry : SectionOf(english, "strings")) keys.push_back(entry.first);  // ascending bytes
    const size_t localeCount = locales.size();
    const size_t keyCount = keys.size();

    std::string out(16 + 8 * localeCount + 2 * keyCount, '\0');
    out.replace(0, 4, std::string("Str\0", 4));
    Put32(out, 4, 1);
    Put32(out, 8, localeCount);
    Put32(out, 12, keyCount);
    for (size_t k = 0; k < keyCount; ++k) {
        Put16(out, 16 + 8 * localeCount + 2 * k, out.size(), "key name " + keys[k]);
        out += keys[k];
        out += '\0';
    }
    for (size_t l = 0; l < localeCount; ++l) {
        const size_t block = out.size();
        out.replace(16 + 8 * l, 4, locales[l].code);
        Put32(out, 16 + 8 * l + 4, block);
        out.append(2 * keyCount, '\0');
        const Section& texts = SectionOf(locales[l], "strings");
        for (size_t k = 0; k < keyCount; ++k) {
            Put16(out, block + 2 * k, out.size() - block, locales[l].code + " text " + keys[k]);
            out += texts.at(keys[k]);
            out += '\0';
        }
    }
    return out;
}

// One message table in its stored layout; enGB reads the enUS block and ptPT the ptBR block.
std::string BuildMessageTable(const std::string& category, const std::map<int32_t, std::string>& codes,
                              const std::vector<LocaleFile>& locales) {
    std::map<std::string, std::string> directory;  // code -> locale whose block it reads
    for (const LocaleFile& locale : locales) directory[locale.code] = locale.code;
    if (!directory.count("enUS") || !directory.count("ptBR")) Fail("the message tables need enUS and ptBR");
    directory["enGB"] = "enUS";
    directory["ptPT"] = "ptBR";

    const size_t messageCount = codes.size();
    const size_t localeCount = directory.size();
    std::string out(12 + 4 * messageCount + 8 * localeCount, '\0');
    out.replace(0, 4, category + std::string(1, '\0'));
    Put32(out, 4, localeCount);
    Put32(out, 8, messageCount);
    size_t i = 0;
    for (const auto& entry : codes) Put32(out, 12 + 4 * i++, static_cast<uint32_t>(entry.first));

    std::map<std::string, size_t> blocks;
    for (const LocaleFile& locale : locales) {
        const size_t block = out.size();
        blocks[locale.code] = block;
        out.append(4 * messageCount, '\0');
        const Section& texts = SectionOf(locale, "messages");
        size_t m = 0;
        for (const auto& entry : codes) {
            Put32(out, block + 4 * m++, out.size() - block);
            out += texts.at(entry.second);
            out += '\0';
        }
    }
    size_t l = 0;
    for (const auto& [code, source] : directory) {
        out.replace(12 + 4 * messageCount + 8 * l, 4, code);
        Put32(out, 12 + 4 * messageCount + 8 * l + 4, blocks.at(source));
        ++l;
    }
    return out;
}

std::string BuildMessages(const std::filesystem::path& codesFile, const std::vector<LocaleFile>& locales) {
    const LocaleFile& english = CheckAgainstEnglish(locales, "messages");
    const Section& keys = SectionOf(english, "messages");
    const auto sections = ReadSections(codesFile);
    std::string text = "// Generated by texttables from src/bootstrapper/strings/text/; do not edit.\n";
    text += "#include \"bootstrapper/strings/MessageTable.h\"\n\nnamespace {\n";
    std::string lookup;
    std::set<std::string> used;
    for (const auto& [category, entries] : sections) {
        if (category.size() != 3) Fail(codesFile.string() + ": a category is three letters: " + category);
        std::map<int32_t, std::string> codes;
        for (const auto& [id, key] : entries) {
            size_t end = 0;
            long value = 0;
            try {
                value = std::stol(id, &end);
            } catch (const std::exception&) {
                end = 0;
            }
            if (end != id.size() || value < INT32_MIN || value > INT32_MAX) Fail(category + ": bad id " + id);
            if (!keys.count(key)) Fail(category + " " + id + ": no message " + key);
            if (!codes.emplace(static_cast<int32_t>(value), key).second)
                Fail(category + ": repeated id " + id);
            used.insert(key);
        }
        const std::string table = BuildMessageTable(category, codes, locales);
        text += "alignas(4) const unsigned char k" + category + "[] = {";
        for (size_t b = 0; b < table.size(); ++b) {
            if (b % 24 == 0) text += "\n";
            text += std::to_string(static_cast<unsigned char>(table[b]));
            text += ',';
        }
        text += "\n};\n";
        lookup += "    if (category == \"" + category + "\") return {k" + category + ", sizeof(k" + category +
                  ")};\n";
    }
    for (const auto& entry : keys) {
        if (!used.count(entry.first)) Fail("message " + entry.first + " is used by no code");
    }
    text += "}  // namespace\n\nnamespace Bootstrapper::Strings {\n";
    text +=
        "ResourceData GetMessageTableData(std::string_view category) {\n" + lookup + "    return {};\n}\n";
    text += "}  // namespace Bootstrapper::Strings\n";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        Fail("usage: texttables strings OUT.bin LOCALE.txt... | messages OUT.cpp CODES.txt LOCALE.txt...");
    const std::string mode = argv[1];
    if (mode == "strings") {
        WriteFile(argv[2], BuildStrings(ReadLocales(argc, argv, 3)));
    } else if (mode == "messages") {
        if (argc < 5) Fail("messages needs CODES.txt and the locale files");
        WriteFile(argv[2], BuildMessages(argv[3], ReadLocales(argc, argv, 4)));
    } else {
        Fail("unknown mode " + mode);
    }
    return 0;
}
