// The options the setup program knows on its command line and in its argument file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Bootstrapper {

// The 1-based index of a name in the option table; the relaunch names options by it.
enum CommandLineOption : int32_t {
    OPTION_AGENTDIR = 1,
    OPTION_QMCHDIR = 2,
    OPTION_CLIENTDIR = 3,
    OPTION_PATCHURL = 4,
    OPTION_SETUPDIR = 5,
    OPTION_SPAWNED = 6,
    OPTION_TOMEPATH = 7,
    OPTION_MEDIADIR = 8,
    OPTION_PROCESSPATH = 9,
    OPTION_ELEVATED = 10,
    OPTION_ERROR = 11,
    OPTION_AGENTERROR = 12,
    OPTION_MFILURL = 13,
    OPTION_LATESTVERSION = 14,
    OPTION_FIXPERMISSIONS = 15,
    OPTION_FORCEUPDATE = 16,
    OPTION_TRANSPORT = 17,
    OPTION_LANG = 18,
    OPTION_LOCALE = 19,
    OPTION_SESSION = 20,
    OPTION_METADATA = 21,
    OPTION_PRODUCTTYPE = 22,
    OPTION_MODE = 23,
    OPTION_CRASHDELAY = 24,
    OPTION_GAMEPATH = 25,
    OPTION_GAME = 26,
};

constexpr int32_t COMMAND_LINE_OPTION_COUNT = 26;

// The table name of an option ("--agentdir", ...); empty for an index outside 1..26.
std::string_view GetCommandLineOptionName(int32_t option);

// Option names compare byte for byte, folding ASCII letters only.
bool OptionNamesEqual(std::string_view a, std::string_view b);
// The name with its ASCII letters in lower case: equal for names that compare equal.
std::string FoldOptionName(std::string_view name);

// The first table entry whose name equals `key` without regard to ASCII case; 0 when there is none.
int32_t FindCommandLineOption(std::string_view key);

}  // namespace Bootstrapper
