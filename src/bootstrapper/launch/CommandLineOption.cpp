// The option table: names in index order, matched without regard to ASCII case.
#include "bootstrapper/launch/CommandLineOption.h"
#include "foundation/text/String.h"

#include <array>

namespace Bootstrapper {

namespace {

// An entry's place is its option index minus one, so the order must follow CommandLineOption. A
// missing entry would not stop the build: the array's tail would be filled with empty names.
constexpr std::array<std::string_view, COMMAND_LINE_OPTION_COUNT> OPTION_NAMES = {
    "--agentdir", "--qmchdir",       "--clientdir",      "--patchurl",    "--setupdir",  "--spawned",
    "--tomepath", "--mediadir",      "--processpath",    "--elevated",    "--error",     "--agenterror",
    "--mfilurl",  "--latestversion", "--fixpermissions", "--forceupdate", "--transport", "--lang",
    "--locale",   "--session",       "--metadata",       "--producttype", "--mode",      "--crashdelay",
    "--gamepath", "--game",
};

// Bytes outside 'A' to 'Z', including those of UTF-8 sequences, pass unchanged, and the process's
// locale plays no part.
constexpr char FoldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool OptionNamesEqual(std::string_view a, std::string_view b) {
    return Veltrane::String::EqualNoCase(a, b);
}

std::string FoldOptionName(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) c = FoldCase(c);
    return folded;
}

std::string_view GetCommandLineOptionName(int32_t option) {
    if (option < 1 || option > COMMAND_LINE_OPTION_COUNT) return {};
    return OPTION_NAMES[static_cast<size_t>(option - 1)];
}

int32_t FindCommandLineOption(std::string_view key) {
    // The table is scanned in order and the position is raised by one, which leaves 0 free for
    // "not found": "--AgentDir" matches at i = 0 and gives 1.
    for (size_t i = 0; i < OPTION_NAMES.size(); ++i) {
        if (OptionNamesEqual(key, OPTION_NAMES[i])) return static_cast<int32_t>(i + 1);
    }
    return 0;
}

}  // namespace Bootstrapper
