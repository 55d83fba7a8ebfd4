// Per-file IO handlers: they turn logical reads of an archived file into reads of its stored bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tessary/io/IOFileObject.h"

namespace System_Tessary {

// Reads and writes stored bytes at the base offset inside the lower file.
class IOHandler {
public:
    IOHandler(IOFileObject* file, Veltrane::Tessary::HZFILERecord lower, int64_t baseOffset);
    virtual ~IOHandler();
    IOHandler(const IOHandler&) = delete;
    IOHandler& operator=(const IOHandler&) = delete;

    virtual bool ReadData(void* buffer, uint64_t offset, uint32_t* length);
    virtual bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* length);
    virtual bool GetPhysicalAddressSpan(int64_t* offset, int64_t* length, uint8_t flag);
    virtual bool WriteData(const void* buffer, uint64_t offset, uint32_t length);
    virtual bool Finish();
    virtual uint32_t ClampAmount(uint32_t requested, IOFileObject* file, uint64_t position);
    virtual void ResetBaseOffset();
    virtual bool ReserveSectorTable();
    virtual void SetExpectedSize(uint64_t size);

    const Veltrane::Tessary::HZFILERecord& Lower() const { return m_lower; }
    void SetLower(Veltrane::Tessary::HZFILERecord lower) { m_lower = std::move(lower); }
    int64_t BaseOffset() const { return m_baseOffset; }

    // The read and write entries stored in the file object.
    static bool ReadDataEntry(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* length);
    static bool InitializeAndReadEntry(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* length);
    static bool WriteDataEntry(IOHandler* handler, const void* buffer, uint64_t offset, uint32_t length);

protected:
    IOFileObject* m_file;
    Veltrane::Tessary::HZFILERecord m_lower;
    int64_t m_baseOffset;
};

// A file stored as one plain piece (or opened raw).
class TessaryReadHandler : public IOHandler {
public:
    using IOHandler::IOHandler;
    bool ReadData(void* buffer, uint64_t offset, uint32_t* length) override;
    bool WriteData(const void* buffer, uint64_t offset, uint32_t length) override;
    uint32_t ClampAmount(uint32_t requested, IOFileObject* file, uint64_t position) override;
    // Reads stored bytes at base + offset; true only when all of them came.
    virtual bool ReadPhysical(void* buffer, uint64_t offset, uint32_t length);

protected:
    // The container's stream and whether it is streamed.
    bool ContainerIsStreamed() const;
};

// A compressed (and possibly enciphered, checksummed) file of sectors, or a compressed single unit.
class SectorReadHandler : public TessaryReadHandler {
public:
    SectorReadHandler(IOFileObject* file, Veltrane::Tessary::HZFILERecord lower, int64_t baseOffset,
                      uint32_t sectorSize);
    bool ReadData(void* buffer, uint64_t offset, uint32_t* length) override;
    bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* length) override;
    bool GetPhysicalAddressSpan(int64_t* offset, int64_t* length, uint8_t flag) override;
    uint32_t ClampAmount(uint32_t requested, IOFileObject* file, uint64_t position) override;

    [[nodiscard]] bool InitializeSectorTable(bool localOnly);
    [[nodiscard]] bool InitializeChecksumTable();
    [[nodiscard]] bool ReadAndDecompressData(void* buffer, uint64_t offset, uint32_t length);
    [[nodiscard]] bool ProcessSectors(uint8_t* stored, uint8_t* output, uint32_t first, uint32_t last);
    [[nodiscard]] bool ValidateSectorTable();

    uint32_t SectorCount() const { return m_sectorCount; }
    const std::vector<uint32_t>& Table() const { return m_table; }

private:
    uint32_t OutputLength(uint32_t sector) const;
    bool TransformSector(uint32_t sector, uint8_t* stored, uint32_t storedLength, uint8_t* output,
                         uint32_t outputLength);
    bool ReadThroughCache(uint32_t sector, uint8_t* buffer, uint32_t within, uint32_t count);
    bool IsLocal(uint64_t offset, uint64_t length) const;
    void PushEntryError(int32_t code, const char* format, const char* operation, uint32_t a, uint32_t b,
                        uint32_t c, uint32_t d);

    uint64_t m_sectorSize;
    uint32_t m_fileKey = 0;
    bool m_encrypted = false;
    bool m_implode = false;
    std::vector<uint32_t> m_table;
    uint32_t m_sectorCount = 0;
    std::vector<uint32_t> m_checksums;
    std::vector<uint8_t> m_cache;
    int64_t m_cachedSector = -1;
    std::recursive_mutex m_lock;
    bool m_tableLoaded = false;
};

// The file key of an enciphered file: HashString type 3 of the bare name, adjusted by 0x20000.
uint32_t ComputeFileKey(const char* name, const Veltrane::Tessary::FileBlockEntry& entry);

// The writers the writing group of ExtensionPoints.h makes; without its factory, opens that need one fail.
enum WriteHandlerKind : uint32_t {
    WRITE_HANDLER_SECTOR_IN_PLACE,
    WRITE_HANDLER_TESSARY_IN_PLACE,
    WRITE_HANDLER_SECTOR,
    WRITE_HANDLER_TESSARY,
};

}  // namespace System_Tessary
