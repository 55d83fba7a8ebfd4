// One log record, and the levels a statement is written at.
#pragma once

#include <string>

namespace qmch::log {

// Also the index into the letter table "NDIWEF".
using Level = int;
constexpr Level LEVEL_NONE = 0;  // no statement uses it
constexpr Level LEVEL_DEBUG = 1;
constexpr Level LEVEL_INFO = 2;
constexpr Level LEVEL_WARNING = 3;
constexpr Level LEVEL_ERROR = 4;
constexpr Level LEVEL_FATAL = 5;

// The letter of a level; '?' for a number outside the table.
char LevelLetter(Level level);

struct Entry {
    std::string source;     // the source's name
    std::string timestamp;  // UTC, "YYYY-MM-DD HH:MM:SS.ffffff", taken when the statement began
    Level level = LEVEL_NONE;
    std::string file;  // empty unless a caller fills it, and then printed with the line
    int line = 0;
    std::string message;
    int context = 0;
    std::string thread;  // the writing thread's id in lower-case hex, or "{Not-any-thread}"
};

// The line of an entry without its line end:
// "<letter> <timestamp> [<source>] {<thread>} <message>" and " (<file>:<line>)" when a file is named.
void FormatEntry(std::string& out, const Entry& entry);

}  // namespace qmch::log
