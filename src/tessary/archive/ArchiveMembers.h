// Reading a whole member of one archive (the special members the table code needs).
#pragma once

#include <cstdint>
#include <vector>

#include "tessary/archive/TsrArchive.h"

namespace Veltrane::Tessary {

enum MemberRead : int32_t {
    MEMBER_READ = 0,
    MEMBER_MISSING = 1,  // no such file, or only a deleted one
    MEMBER_FAILED = 2,   // present but unreadable or larger than allowed
};

// Looks the name up in this archive only (closed archives included) and reads it whole. The tables must be
// loaded: the table loader reads its special members through here. With `mustBeLocal` a member whose stored
// bytes are not on disk yet counts as failed, without waiting for them.
MemberRead ReadArchiveMember(TsrArchive* archive, const char* name, uint64_t maxSize,
                             std::vector<uint8_t>* out, bool mustBeLocal = false);

}  // namespace Veltrane::Tessary
