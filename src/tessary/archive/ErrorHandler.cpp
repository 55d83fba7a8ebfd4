// The base and standalone error handlers.
#include "tessary/archive/ErrorHandler.h"

#include <string>

#include "tessary/ExtensionPoints.h"
#include "tessary/archive/TsrArchive.h"
#include "tessary/io/IOFileObject.h"
#include "tessary/util/Diagnostics.h"

namespace Veltrane::Tessary {

// Decides what becomes of a read or write whose stored bytes failed. The base handler turns repair
// requests into an error text and false, so the failing call stays failed. The standalone handler
// differs in one point: it accepts bad sector numbers, which lets the sector reader carry on, and
// hands the collected list over on request. A factory picks the hook's handler or falls back to
// the base one.
std::string DescribeFile(System_Tessary::IOFileObject* file) {
    if (file == nullptr) return "<invalid handle>";
    if (file->archive != nullptr) return Format("%s # %s", file->archive->name.c_str(), file->name.c_str());
    return file->name;
}

// Returns false in every case, so a handler can return this call directly as its own refusal.
bool TsrErrorHandler::Refuse(const char* operation, System_Tessary::IOFileObject* file) {
    PushArchiveError(ZFILE_ERROR_CANNOT_OPEN, "'%s' error handler disabled for '%s'.", operation,
                     DescribeFile(file).c_str());
    return false;
}

bool TsrErrorHandler::HandleInitSectorTableError(System_Tessary::IOFileObject* file, void*, uint64_t,
                                                 uint32_t) {
    return Refuse("Veltrane::Tessary::TsrErrorHandler::HandleInitSectorTableError", file);
}
bool TsrErrorHandler::HandleReadChecksumError(System_Tessary::IOFileObject* file) {
    return Refuse("Veltrane::Tessary::TsrErrorHandler::HandleReadChecksumError", file);
}
// Pushes no text: SectorReadHandler::ProcessSectors has already pushed its transform error, and
// false makes it end the read.
bool TsrErrorHandler::RecordBadSector(uint32_t) {
    return false;
}
bool TsrErrorHandler::HandleReadTSRFileError(System_Tessary::IOFileObject* file, void*, uint64_t, uint32_t) {
    return Refuse("Veltrane::Tessary::TsrErrorHandler::HandleReadTSRFileError", file);
}
bool TsrErrorHandler::HandleWriteFileError(System_Tessary::IOFileObject* file, const void*, uint64_t) {
    return Refuse("Veltrane::Tessary::TsrErrorHandler::HandleWriteFileError", file);
}
bool TsrErrorHandler::HandleMD5BlockError(System_Tessary::IOFileObject* file, void*, uint64_t, uint32_t,
                                          uint32_t, uint32_t*, uint8_t*) {
    return Refuse("Veltrane::Tessary::TsrErrorHandler::HandleMD5BlockError", file);
}
bool TsrErrorHandler::HandleNonStreamableFileError(System_Tessary::IOFileObject* file, void*, uint64_t,
                                                   uint32_t) {
    return Refuse("Veltrane::Tessary::TsrErrorHandler::HandleNonStreamableFileError", file);
}
bool TsrErrorHandler::TakeBadSectorList(std::vector<uint32_t>*) {
    return false;
}

// Numbers are kept in order of failure; a sector recorded twice is listed twice.
bool TsrStandaloneRepairErrorHandler::RecordBadSector(uint32_t sector) {
    m_badSectors.push_back(sector);
    return true;
}
bool TsrStandaloneRepairErrorHandler::TakeBadSectorList(std::vector<uint32_t>* out) {
    *out = std::move(m_badSectors);
    // A moved-from vector has unspecified contents, so clearing it makes the next list start
    // empty.
    m_badSectors.clear();
    return true;
}

std::unique_ptr<TsrErrorHandler> MakeRepairOnDemandErrorHandler() {
    // The hook is looked up on each call, so handlers made earlier keep their type.
    if (const auto factory = GetRepairHooks().makeErrorHandler) return factory();
    return std::make_unique<TsrErrorHandler>();
}

}  // namespace Veltrane::Tessary
