// Error chain entries behind Veltrane::File::PushError, and the diagnostic print to standard error.
#pragma once

#include <cstdint>

namespace Veltrane::Debug {

// Longest full text of one entry, terminator included.
constexpr int kErrorChainTextBound = 4096;
// Most entries a chain holds; older ones are dropped.
constexpr int kErrorChainMaxEntries = 16;

// One entry of a thread's error chain; `next` is the older entry.
struct ErrorChainEntry {
    ErrorChainEntry* next;
    int32_t depth;   // 0 for the first entry of a chain, one more than the entry it was pushed on
    char* fullText;  // "[depth] err=code text=text\n" followed by the older entry's full text
    char* text;      // copy of the pushed text
    int32_t code;
    uint32_t flags;  // who pushed it (1 the disk layer, 2 partial-file lock, 4 archives, ...)
};

// Builds a new head on `older` (null starts a chain) and keeps at most kErrorChainMaxEntries entries.
// A null text counts as empty. Answers the new head, or `older` when memory ran out.
ErrorChainEntry* PushErrorChain(ErrorChainEntry* older, int32_t code, const char* text, uint32_t flags);

// Frees a whole chain from its head; null does nothing.
void FreeErrorChain(ErrorChainEntry* head);

// Writes the text to standard error; nothing for null.
void Print(const char* text);

}  // namespace Veltrane::Debug
