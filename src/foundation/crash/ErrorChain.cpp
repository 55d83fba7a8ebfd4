// Error chain entries and the diagnostic print.
#include "foundation/crash/ErrorChain.h"

#include <cstdio>
#include <cstring>

#include "foundation/memory/Memory.h"

namespace Veltrane::Debug {
namespace {

// Builds and frees singly linked lists of error entries, newest first. A push formats its own line
// in front of the older head's full text, so the new head reads as the whole history, and then
// cuts the list to its limit. The new entry owns the older ones through next, so the caller must
// replace its head with the answer of each push.
void* AllocateBlock(size_t size) {
    void* block = nullptr;
    return Memory::Allocate(size, 0, &block, "Veltrane::Debug::ErrorChain") ? block : nullptr;
}

void FreeBlock(void* block) {
    Memory::Free(block);
}

char* CopyText(const char* text, size_t length) {
    char* copy = static_cast<char*>(AllocateBlock(length + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

void FreeEntry(ErrorChainEntry* entry) {
    FreeBlock(entry->fullText);
    FreeBlock(entry->text);
    FreeBlock(entry);
}

}  // namespace

ErrorChainEntry* PushErrorChain(ErrorChainEntry* older, int32_t code, const char* text, uint32_t flags) {
    if (text == nullptr) text = "";
    auto* entry = static_cast<ErrorChainEntry*>(AllocateBlock(sizeof(ErrorChainEntry)));
    if (entry == nullptr) return older;
    entry->next = older;
    entry->depth = older != nullptr ? older->depth + 1 : 0;
    entry->code = code;
    entry->flags = flags;

    char full[kErrorChainTextBound];
    int length = std::snprintf(full, sizeof full, "[%d] err=%d text=%s\n%s", entry->depth, code, text,
                               older != nullptr && older->fullText != nullptr ? older->fullText : "");
    if (length < 0) length = 0;
    // snprintf answers the length the text would have had, so a 5000-character result is cut to
    // the 4095 characters the buffer really holds.
    if (length >= kErrorChainTextBound) length = kErrorChainTextBound - 1;
    entry->fullText = CopyText(full, static_cast<size_t>(length));
    entry->text = CopyText(text, std::strlen(text));
    if (entry->fullText == nullptr || entry->text == nullptr) {
        FreeEntry(entry);
        return older;
    }

    // Keep the newest entries only: cut the chain after the last one allowed.
    ErrorChainEntry* last = entry;
    // With 16 entries already on the chain the push makes 17; fifteen steps from the new head
    // reach the 16th, and the 17th is freed below.
    for (int kept = 1; kept < kErrorChainMaxEntries && last->next != nullptr; ++kept) last = last->next;
    FreeErrorChain(last->next);
    last->next = nullptr;
    return entry;
}

void FreeErrorChain(ErrorChainEntry* head) {
    while (head != nullptr) {
        ErrorChainEntry* next = head->next;
        FreeEntry(head);
        head = next;
    }
}

void Print(const char* text) {
    if (text == nullptr) return;
    std::fputs(text, stderr);
    std::fflush(stderr);
}

}  // namespace Veltrane::Debug
