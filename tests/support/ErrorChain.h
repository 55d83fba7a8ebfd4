// Test helper: checks of the calling thread's error chain, the texts the file and archive calls push.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/file/FileErrorState.h"

namespace testing_support {

// One entry of the chain as tests compare it.
struct ChainEntry {
    std::string text;
    int32_t code = 0;
    uint32_t flags = 0;  // who pushed it
};

// This thread's chain, newest first.
inline std::vector<ChainEntry> ErrorChain() {
    std::vector<ChainEntry> out;
    for (auto* e = Veltrane::File::GetThreadErrorState()->chain; e != nullptr; e = e->next) {
        out.push_back({e->text != nullptr ? e->text : "", e->code, e->flags});
    }
    return out;
}

// Entries whose text contains `needle`; `code` is checked when not -1.
inline int CountInChain(const std::string& needle, int32_t code = -1) {
    int count = 0;
    for (const ChainEntry& e : ErrorChain()) {
        if (e.text.find(needle) != std::string::npos && (code == -1 || e.code == code)) ++count;
    }
    return count;
}

inline bool ChainHas(const std::string& needle, int32_t code = -1) {
    return CountInChain(needle, code) > 0;
}

}  // namespace testing_support
