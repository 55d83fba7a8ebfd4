// Lookups in the loaded tables of one archive: hash slots, HET entries and block entries.
#pragma once

#include <cstdint>

#include "tessary/archive/TsrArchive.h"
#include "tessary/format/HetBet.h"

namespace Veltrane::Tessary {

// The hash slot of a name in tables already loaded (-1 when absent): the exact locale and platform first,
// else, with `allowFallback`, a neutral one.
int64_t FindLoadedHashEntry(const TsrArchive* archive, const char* name, bool allowFallback);
int64_t FindHetEntry(uint64_t hetHash, const HetTable& het, const BetTable& bet);
FileBlockEntry GetBlockEntry(const TsrArchive* archive, uint32_t blockIndex);
uint32_t GetBlockCount(const TsrArchive* archive);

}  // namespace Veltrane::Tessary
