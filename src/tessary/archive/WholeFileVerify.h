// The whole-file layer (0x8): follows a file's bytes in order and, at the last byte, compares its MD5 with
// the block entry's (verification mode) or stores the CRC32 and MD5 of a file being written.
#pragma once

#include <cstdint>
#include <string>

#include "tessary/io/IOFileObject.h"
#include "tessary/io/IOLayerTable.h"

namespace System_Tessary {

// Pieces in which a gap before a read is caught up.
constexpr uint32_t kVerifyCatchUpPiece = 1024;
// The longest mismatch report.
constexpr size_t kVerifyReportLimit = 4096;

const IOLayerTable& GetWholeFileVerifyLayer();

// The report handed to the verification-failure callback: the computed MD5 as 32 upper-case hexadecimal
// digits, " <size> <streaming>\n", then one line per archive of the file's chain.
std::string BuildVerifyReport(const IOFileObject* file, const uint8_t md5[16], uint64_t total);

}  // namespace System_Tessary
