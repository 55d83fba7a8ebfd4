// The handlers that write a file into an archive: plain or sectored, appended or rewritten in place.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tessary/archive/IOHandler.h"
#include "tessary/codec/ZComp.h"

namespace System_Tessary {

// Appends a file stored as one plain piece.
class TessaryReadWriteHandler : public TessaryReadHandler {
public:
    TessaryReadWriteHandler(IOFileObject* file, Veltrane::Tessary::HZFILERecord lower, int64_t baseOffset);
    bool WriteData(const void* buffer, uint64_t offset, uint32_t length) override;
    bool Finish() override;
    void SetExpectedSize(uint64_t size) override { m_expectedSize = size; }

protected:
    // Gives the file a place at the end of data; false when none could be had.
    bool TakePlace(uint64_t span);
    // Sets the exists flag and the stored size and copies the entry into the archive.
    void Complete(uint64_t storedSize);

    uint32_t m_bytesWritten = 0;
    uint64_t m_expectedSize = 0;
    bool m_finished = false;
};

// Rewrites a plain file over its old stored bytes, whole, from offset 0.
class TessaryInPlaceReadWriteHandler : public TessaryReadWriteHandler {
public:
    using TessaryReadWriteHandler::TessaryReadWriteHandler;
    bool WriteData(const void* buffer, uint64_t offset, uint32_t length) override;
    // A file never rewritten keeps its old bytes and entry.
    bool Finish() override { return true; }
};

// Writes a compressed file sector by sector with its sector table and per-sector checksums.
class SectorReadWriteHandler : public TessaryReadWriteHandler {
public:
    SectorReadWriteHandler(IOFileObject* file, Veltrane::Tessary::HZFILERecord lower, int64_t baseOffset,
                           uint32_t sectorSize);
    ~SectorReadWriteHandler() override;
    bool ReadData(void* buffer, uint64_t offset, uint32_t* length) override;
    bool WriteData(const void* buffer, uint64_t offset, uint32_t length) override;
    bool Finish() override;
    bool ReserveSectorTable() override;

    [[nodiscard]] virtual bool WriteChecksumTable();
    [[nodiscard]] bool FinishChecksums();
    [[nodiscard]] virtual bool WritePhysical(const void* buffer, uint64_t offset, uint32_t length);
    [[nodiscard]] bool CompressAndWriteSectors(const uint8_t* buffer, uint32_t first, uint32_t count);

    const std::vector<uint32_t>& Table() const { return m_table; }

protected:
    // Decides single unit or sectors from the declared size.
    void DecideLayout();
    uint32_t InputLength(uint32_t sector) const;
    // Compresses sectors into `out`, filling their table entries and checksums.
    [[nodiscard]] bool CompressSectors(const uint8_t* buffer, uint32_t first, uint32_t count,
                                       std::vector<uint8_t>* out);
    [[nodiscard]] bool CompressChecksums(std::vector<uint8_t>* out) const;
    void LeaveSpaceLock();

    std::vector<System_ZComp::MethodEntry> m_methods;
    std::vector<uint32_t> m_checksums;
    std::vector<uint8_t> m_sector;
    uint32_t m_sectorFill = 0;
    std::vector<uint32_t> m_table;
    uint32_t m_sectorCount = 0;
    uint64_t m_sectorSize;
    uint64_t m_physicalEnd = 0;
    bool m_layoutDecided = false;
    bool m_holdsSpaceLock = false;
};

// Rewrites a sectored file over its old stored bytes, whole, in one call.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
public:
    using SectorReadWriteHandler::SectorReadWriteHandler;
    bool WriteData(const void* buffer, uint64_t offset, uint32_t length) override;
    bool Finish() override;
    bool WriteChecksumTable() override;
    bool WritePhysical(const void* buffer, uint64_t offset, uint32_t length) override;
};

std::unique_ptr<IOHandler> MakeWriteHandler(WriteHandlerKind kind, IOFileObject* file,
                                            Veltrane::Tessary::HZFILERecord lower, int64_t baseOffset,
                                            uint32_t sectorSize);

}  // namespace System_Tessary
