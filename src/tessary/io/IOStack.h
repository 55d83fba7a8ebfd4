// The IO layer stack of the archive library: layer tables, their composition and the open-file object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/file/File.h"
#include "foundation/file/FileLayer.h"
#include "tessary/format/ArchiveFormat.h"

namespace Veltrane::Tessary {
struct TsrArchive;
class TsrErrorHandler;
using ArchiveHandle = uint64_t;
}  // namespace Veltrane::Tessary

namespace System_Tessary {

class IOHandler;
struct IOFileObject;
struct IOLayerTable;

// Operation slots of a layer table, in order.
enum IOOperation : uint32_t {
    IO_OPEN = 0,
    IO_CLOSE,
    IO_READ,
    IO_WRITE,
    IO_FLUSH,
    IO_GET_SIZE,
    IO_SET_SIZE,
    IO_SET_POSITION,
    IO_REOPEN,
    IO_PURGE,
    IO_GET_PHYSICAL_SPAN,
    IO_SLOT_COUNT,
};

// Layer masks.
enum IOLayerMask : uint32_t {
    IO_LAYER_BOTTOM = 0,
    IO_LAYER_OS_FILE = 0x1,
    IO_LAYER_ARCHIVED_FILE = 0x2,
    IO_LAYER_MEMORY_FILE = 0x4,
    IO_LAYER_WHOLE_FILE_VERIFY = 0x8,
    IO_LAYER_LOCK = 0x10,
    IO_LAYER_UNBUFFERED = 0x40,
    IO_LAYER_ALIGN_UNIT = 0x80,
    IO_LAYER_WRITE_CHECK = 0x100,
    IO_LAYER_METADATA = 0x200,
    IO_LAYER_PATCH = 0x400,
    IO_LAYER_CHUNK_MD5 = 0x4000,
    IO_LAYER_NO_BASE_OFFSET = 0x8000,  // the base-offset layer is pushed when this bit is clear
};

// Bit 0x1 of a Read's flags: the per-chunk MD5 layer passes it through unchecked.
constexpr uint32_t IO_READ_BYPASS_MD5 = 0x1;

// The parameter block of one call; zero-filled before use.
struct IOStackOperation {
    uint32_t operation;
    IOFileObject* file;
    const char* name;
    const char* secondName;  // a resolved path, preferred by the OS file layer
    uint32_t flags;          // Open: open flags; Read: IO_READ_BYPASS_MD5
    const Veltrane::Tessary::FileBlockEntry* entry;
    uint32_t blockIndex;
    void* callerBuffer;  // metadata bytes (patch layer); a HeapArray for the memory layer
    void* data;
    int64_t offset;
    uint32_t length;                                // in: requested; out: done
    uint8_t flag;                                   // GetPhysicalSpan's local-only flag
    int64_t size;                                   // GetSize / SetSize
    Veltrane::Tessary::TsrArchive* archive;         // Open of an archived file: the owning archive
    Veltrane::Tessary::ArchiveHandle sourceHandle;  // ... and the archive the name was found in
};

using IOLayerSlot = bool (*)(const IOLayerTable* table, IOStackOperation* operation);

// One layer: its mask, the next lower table of a composed chain, and its operation slots (null: the layer
// takes no part). In a composed chain `slots` holds the effective implementation and `owners` the table
// it belongs to, so passing down is one call through the lower table.
struct IOLayerTable {
    uint32_t mask;
    const IOLayerTable* next;
    IOLayerSlot ownSlots[IO_SLOT_COUNT];
    const char* name;
    IOLayerSlot slots[IO_SLOT_COUNT];
    const IOLayerTable* owners[IO_SLOT_COUNT];
};

// Hands an operation to the next lower layer that fills its slot.
bool PassDown(const IOLayerTable* table, IOStackOperation* operation);
// Calls the topmost layer of a composed stack that fills the operation's slot.
bool Dispatch(const IOLayerTable* top, IOStackOperation* operation);

// A built-in layer table by mask (0 the bottom), or null. Later layers replace their stand-in with
// RegisterLayerTable before the first stack of their mask is composed.
const IOLayerTable* GetLayerTemplate(uint32_t mask);
void RegisterLayerTable(const IOLayerTable& table);

// Composes a chain over a copy of the bottom table; the caller owns every table of the chain.
IOLayerTable* ComposeIOStack(const IOLayerTable* bottom, uint32_t mask);
// Frees a chain made by ComposeIOStack.
void FreeIOStack(const IOLayerTable* top);

// The process-wide registry of composed stacks, keyed by the mask as requested.
class IOStackManager {
public:
    // The composed stack of a mask (made once), or null when it cannot be built.
    static const IOLayerTable* GetStack(uint32_t mask);
    static constexpr const char* kModuleName = "System_Tessary::IOStackManager";

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        uint32_t mask = 0;
        const IOLayerTable* top = nullptr;
    };
    static IOStackManager* Instance();
    static void Shutdown();
    std::atomic<Node*> m_head{nullptr};
    std::mutex m_lock;
};

// A read or write entry of a handler: (handler, buffer, offset, in/out length).
using IOReadEntry = bool (*)(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* length);
using IOWriteEntry = bool (*)(IOHandler* handler, const void* buffer, uint64_t offset, uint32_t length);

// State of the memory file layer.
struct MemoryFileState;

// One open file of the library (inside an archive, on disk or in memory) with its composed stack.
struct IOFileObject {
    Veltrane::Tessary::FileBlockEntry entry{};
    uint32_t blockIndex = 0;
    uint64_t position = 0;
    Veltrane::File::StreamRecord* stream = nullptr;
    std::string name;
    std::unique_ptr<IOHandler> handler;
    std::unique_ptr<Veltrane::Tessary::TsrErrorHandler> errorHandler;
    const IOLayerTable* stack = nullptr;
    Veltrane::Tessary::TsrArchive* archive = nullptr;  // counted; none for disk files
    Veltrane::Tessary::ArchiveHandle sourceArchive = 0;
    Veltrane::Tessary::TsrArchive* sourceArchivePtr = nullptr;  // counted when not the owner
    IOReadEntry readEntry = nullptr;
    IOWriteEntry writeEntry = nullptr;
    std::atomic<int32_t> references{0};
    // Per-layer state.
    void* verifyState = nullptr;
    std::unique_ptr<std::recursive_mutex> lockState;
    MemoryFileState* memoryState = nullptr;
    void* unbufferedState = nullptr;
    void* alignState = nullptr;
    void* writeCheckState = nullptr;
    void* patchState = nullptr;
    void* chunkMD5State = nullptr;
    uint64_t baseOffset = 0;
    uint8_t repairAttempted = 0;
    uint8_t patchChainComplete = 1;

    IOFileObject();
    ~IOFileObject();
    IOFileObject(const IOFileObject&) = delete;
    IOFileObject& operator=(const IOFileObject&) = delete;
};

// Adds a reference; the last Release runs Close through the stack and frees the object.
void AddRef(IOFileObject* file);
void Release(IOFileObject* file);

}  // namespace System_Tessary

namespace Veltrane::Tessary {

// The caller's counted reference to an IOFileObject.
class HZFILERecord {
public:
    HZFILERecord() = default;
    // Takes a new reference.
    explicit HZFILERecord(System_Tessary::IOFileObject* file);
    HZFILERecord(const HZFILERecord& other);
    HZFILERecord(HZFILERecord&& other) noexcept;
    HZFILERecord& operator=(const HZFILERecord& other);
    HZFILERecord& operator=(HZFILERecord&& other) noexcept;
    ~HZFILERecord();

    // Takes over a reference the caller holds.
    static HZFILERecord Adopt(System_Tessary::IOFileObject* file);
    void Reset();
    // Gives up the reference without dropping it.
    System_Tessary::IOFileObject* Detach() {
        System_Tessary::IOFileObject* file = m_file;
        m_file = nullptr;
        return file;
    }
    System_Tessary::IOFileObject* Get() const { return m_file; }
    System_Tessary::IOFileObject* operator->() const { return m_file; }
    explicit operator bool() const { return m_file != nullptr; }

    // Operations through the file's stack; each fails on an empty record.
    [[nodiscard]] bool Read(void* buffer, int64_t offset, uint32_t* length, uint32_t flags = 0) const;
    [[nodiscard]] bool Write(const void* buffer, int64_t offset, uint32_t* length) const;
    // An empty record counts as success.
    [[nodiscard]] bool Flush() const;
    // All ones on failure.
    uint64_t GetSize() const;
    // Fails on an empty record (a size cannot be set on nothing).
    [[nodiscard]] bool SetSize(int64_t size) const;
    [[nodiscard]] bool SetPosition(int64_t offset) const;
    [[nodiscard]] bool Reopen() const;
    [[nodiscard]] bool Purge() const;
    [[nodiscard]] bool GetPhysicalSpan(int64_t* offset, int64_t* length, uint8_t flag) const;
    // Sets the base offset of the object's per-chunk MD5 state, when it has one.
    void SetVerifierBase(uint64_t base) const;

private:
    System_Tessary::IOFileObject* m_file = nullptr;
};

}  // namespace Veltrane::Tessary
