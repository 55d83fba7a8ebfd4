// The layer tables of the IO stack: operation slots, the parameter block and dispatch through a chain.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "tessary/format/ArchiveFormat.h"

namespace Veltrane::Tessary {
struct TsrArchive;
using ArchiveHandle = uint64_t;
}  // namespace Veltrane::Tessary

namespace System_Tessary {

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
    uint8_t localOnly;                              // GetPhysicalSpan's local-only flag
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

// One filled slot of a layer.
struct IOLayerSlotEntry {
    IOOperation operation;
    IOLayerSlot slot;
};
// A layer of the mask and name that fills the given slots (the others take no part).
IOLayerTable MakeLayerTable(uint32_t mask, const char* name, std::initializer_list<IOLayerSlotEntry> slots);

// Hands an operation to the next lower layer that fills its slot.
bool PassDown(const IOLayerTable* table, IOStackOperation* operation);
// Calls the topmost layer of a composed stack that fills the operation's slot.
bool Dispatch(const IOLayerTable* top, IOStackOperation* operation);

}  // namespace System_Tessary
