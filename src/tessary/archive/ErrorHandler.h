// Error handlers of archived files: what to do when stored bytes fail. The base refuses everything.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace System_Tessary {
struct IOFileObject;
}

namespace Veltrane::Tessary {

// The base handler: every repair is refused with a text naming the file.
class TsrErrorHandler {
public:
    virtual ~TsrErrorHandler() = default;
    virtual bool HandleInitSectorTableError(System_Tessary::IOFileObject* file, void* table, uint64_t offset,
                                            uint32_t length);
    virtual bool HandleReadChecksumError(System_Tessary::IOFileObject* file);
    virtual bool RecordBadSector(uint32_t sector);
    virtual bool HandleReadTSRFileError(System_Tessary::IOFileObject* file, void* buffer, uint64_t offset,
                                        uint32_t length);
    virtual bool HandleWriteFileError(System_Tessary::IOFileObject* file, const void* buffer,
                                      uint64_t offset);
    virtual bool HandleMD5BlockError(System_Tessary::IOFileObject* file, void* chunk, uint64_t dataSize,
                                     uint32_t chunkIndex, uint32_t chunkSize, uint32_t* length,
                                     uint8_t* digest);
    virtual bool HandleNonStreamableFileError(System_Tessary::IOFileObject* file, void* buffer,
                                              uint64_t offset, uint32_t length);
    virtual bool TakeBadSectorList(std::vector<uint32_t>* out);

protected:
    static bool Refuse(const char* operation, System_Tessary::IOFileObject* file);
};

// Records bad sectors so that a caller can list them; refuses every repair.
class TsrStandaloneRepairErrorHandler : public TsrErrorHandler {
public:
    bool RecordBadSector(uint32_t sector) override;
    bool TakeBadSectorList(std::vector<uint32_t>* out) override;

private:
    std::vector<uint32_t> m_badSectors;
};

// "%s # %s" (archive path, file name), the file name for a disk file, "<invalid handle>" without a file.
std::string DescribeFile(System_Tessary::IOFileObject* file);

// The repair-on-demand handler, made by the repair group of ExtensionPoints.h; without it the base handler
// stands in.
std::unique_ptr<TsrErrorHandler> MakeRepairOnDemandErrorHandler();

}  // namespace Veltrane::Tessary
