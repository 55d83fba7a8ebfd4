// The OS file, archived file, memory file, lock and base-offset layers.
#include "tessary/io/IOLayers.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "foundation/util/HeapArray.h"
#include "tessary/archive/TsrArchive.h"
#include "tessary/io/ErrorHandler.h"
#include "tessary/io/IOHandler.h"
#include "tessary/io/OpenPaths.h"
#include "tessary/util/Diagnostics.h"

namespace System_Tessary {

struct MemoryFileState {
    Veltrane::Util::HeapArray* array;
    bool owned;
};

namespace {

using Veltrane::Tessary::PushArchiveError;
namespace File = Veltrane::File;

constexpr uint64_t k4GiB = 1ull << 32;
constexpr uint32_t kNewMemoryFileSize = 32768;
// The file layer moves at most this much per call.
constexpr uint32_t kMaxTransfer = 1u << 30;

// --- OS file --------------------------------------------------------------------------------------------

bool OsOpen(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    const char* path = (op->secondName != nullptr && op->secondName[0] != '\0') ? op->secondName : op->name;
    if (path == nullptr) return false;
    File::StreamRecord* stream = nullptr;
    if (!File::Open(path, op->flags, &stream)) return false;
    file->stream = stream;
    File::FileInfo info{};
    if (File::GetStreamInfoCopy(stream, &info)) {
        file->entry.storedSize = info.size;
        file->entry.fileSize = info.size;
    }
    file->position = 0;
    file->name = op->name != nullptr ? op->name : path;
    return true;
}

bool OsClose(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    if (file->stream == nullptr) return true;
    const bool ok = File::Close(file->stream);
    if (ok) file->stream = nullptr;
    return ok;
}

bool OsRead(const IOLayerTable*, IOStackOperation* op) {
    auto* out = static_cast<uint8_t*>(op->data);
    uint32_t left = op->length;
    int64_t at = op->offset;
    uint32_t done = 0;
    while (left > 0) {
        int32_t count = static_cast<int32_t>(std::min(left, kMaxTransfer));
        const int32_t asked = count;
        if (!File::ReadAt(&count, op->file->stream, out + done, at)) {
            op->length = done + static_cast<uint32_t>(std::max(count, 0));
            return false;
        }
        done += static_cast<uint32_t>(count);
        left -= static_cast<uint32_t>(count);
        at += count;
        if (count < asked) break;
    }
    op->length = done;
    return true;
}

bool OsWrite(const IOLayerTable*, IOStackOperation* op) {
    const auto* in = static_cast<const uint8_t*>(op->data);
    uint32_t left = op->length;
    int64_t at = op->offset;
    uint32_t done = 0;
    while (left > 0) {
        int32_t count = static_cast<int32_t>(std::min(left, kMaxTransfer));
        if (!File::WriteAt(&count, op->file->stream, in + done, at)) {
            op->length = done;
            return false;
        }
        done += static_cast<uint32_t>(count);
        left -= static_cast<uint32_t>(count);
        at += count;
    }
    op->length = done;
    return true;
}

bool OsFlush(const IOLayerTable*, IOStackOperation* op) {
    return File::Flush(op->file->stream);
}

bool OsGetSize(const IOLayerTable*, IOStackOperation* op) {
    op->size = static_cast<int64_t>(op->file->entry.fileSize);
    return true;
}

bool OsSetSize(const IOLayerTable*, IOStackOperation* op) {
    if (!File::SetSize(op->file->stream, op->size)) return false;
    op->file->entry.fileSize = static_cast<uint64_t>(op->size);
    op->file->entry.storedSize = static_cast<uint64_t>(op->size);
    return true;
}

bool OsSetPosition(const IOLayerTable*, IOStackOperation* op) {
    return File::SetPosition(op->file->stream, op->offset, File::WHENCE_BEGIN);
}

bool OsReopen(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    if (file->stream == nullptr || file->stream->path == nullptr) return false;
    const std::string path = file->stream->path;
    const uint32_t flags = file->stream->openFlags;
    if (!File::Close(file->stream)) return false;
    file->stream = nullptr;
    File::StreamRecord* stream = nullptr;
    if (!File::Open(path.c_str(), flags, &stream)) return false;
    file->stream = stream;
    return true;
}

// --- archived file --------------------------------------------------------------------------------------

void ReleaseArchiveRefs(IOFileObject* file) {
    if (file->sourceArchivePtr != nullptr) {
        (void)Veltrane::Tessary::ReleaseArchive(file->sourceArchivePtr);
        file->sourceArchivePtr = nullptr;
    }
    if (file->archive != nullptr) {
        (void)Veltrane::Tessary::ReleaseArchive(file->archive);
        file->archive = nullptr;
    }
}

bool ArchivedOpen(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    Veltrane::Tessary::TsrArchive* archive = op->archive;
    if (archive == nullptr) return false;
    if (!(op->flags & 0x10000)) {
        if (op->entry != nullptr) file->entry = *op->entry;
        file->blockIndex = op->blockIndex;
        file->position = 0;
        file->name = op->name != nullptr ? op->name : "";
        if (op->sourceHandle != 0 && op->sourceHandle != archive->handle) {
            file->sourceArchivePtr = Veltrane::Tessary::GetArchivePtr(op->sourceHandle, true);
            if (file->sourceArchivePtr == nullptr) return false;
            file->sourceArchive = op->sourceHandle;
        }
        file->archive = Veltrane::Tessary::GetArchivePtr(archive->handle, true);
        if (file->archive == nullptr) {
            ReleaseArchiveRefs(file);
            return false;
        }
    }
    const uint32_t blockFlags = file->entry.flags;
    const bool sectored =
        (blockFlags & Veltrane::Tessary::BLOCK_COMPRESSED_MASK) != 0 && !(op->flags & 0x400);
    const bool writable =
        (op->flags & 0x4) != 0 && (archive->flags & Veltrane::Tessary::ARCHIVE_WRITABLE) != 0;
    const bool inPlace = (op->flags & 0x200) != 0;
    const auto base = static_cast<int64_t>(file->entry.storedOffset);
    if (inPlace || writable) {
        const WriteHandlerFactory factory = GetWriteHandlerFactory();
        const WriteHandlerKind kind =
            inPlace ? (sectored ? WRITE_HANDLER_SECTOR_IN_PLACE : WRITE_HANDLER_TESSARY_IN_PLACE)
                    : (sectored ? WRITE_HANDLER_SECTOR : WRITE_HANDLER_TESSARY);
        if (factory != nullptr)
            file->handler = factory(kind, file, archive->container, base, archive->sectorSize);
        if (file->handler == nullptr) {
            PushArchiveError(104, "%s - no writer for '%s'", "System_Tessary::ArchivedFile::Open",
                             file->name.c_str());
            ReleaseArchiveRefs(file);
            return false;
        }
    } else if (sectored) {
        file->handler =
            std::make_unique<SectorReadHandler>(file, archive->container, base, archive->sectorSize);
    } else {
        file->handler = std::make_unique<TessaryReadHandler>(file, archive->container, base);
    }
    const Veltrane::Tessary::TessaryConfig& config = Veltrane::Tessary::GetTessaryConfig();
    if (op->flags & 0x800) {
        file->errorHandler = std::make_unique<Veltrane::Tessary::TsrStandaloneRepairErrorHandler>();
    } else if (archive->HasRawChunkMD5() && config.repairDisabled == 0) {
        file->errorHandler = Veltrane::Tessary::MakeRepairOnDemandErrorHandler();
    } else {
        file->errorHandler = std::make_unique<Veltrane::Tessary::TsrErrorHandler>();
    }
    return true;
}

bool ArchivedClose(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    bool ok = true;
    if (file->handler != nullptr) ok = file->handler->Finish();
    file->handler.reset();
    file->errorHandler.reset();
    ReleaseArchiveRefs(file);
    return ok;
}

bool ArchivedWrite(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    if (file->handler == nullptr || file->writeEntry == nullptr) return false;
    if (file->writeEntry(file->handler.get(), op->data, file->position, op->length)) {
        file->position += op->length;
        return true;
    }
    if (file->errorHandler != nullptr)
        (void)file->errorHandler->HandleWriteFileError(file, op->data, file->position);
    return false;
}

bool ArchivedFlush(const IOLayerTable*, IOStackOperation* op) {
    return op->file->handler != nullptr && op->file->handler->Finish();
}

bool ArchivedGetSize(const IOLayerTable*, IOStackOperation* op) {
    op->size = static_cast<int64_t>(op->file->entry.fileSize);
    return true;
}

bool ArchivedSetSize(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    if (op->size < 0) return false;
    const uint64_t old = file->entry.fileSize;
    file->entry.fileSize = static_cast<uint64_t>(op->size);
    if (file->entry.fileSize > old && file->handler != nullptr) return file->handler->ReserveSectorTable();
    return true;
}

bool ArchivedGetPhysicalSpan(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    if (file->handler == nullptr) return false;
    return file->handler->GetPhysicalAddressSpan(&op->offset, &op->size, op->flag);
}

// --- memory file ----------------------------------------------------------------------------------------

bool MemoryOpen(const IOLayerTable*, IOStackOperation* op) {
    auto* state = new (std::nothrow) MemoryFileState{nullptr, false};
    if (state == nullptr) return false;
    if (op->callerBuffer != nullptr) {
        state->array = static_cast<Veltrane::Util::HeapArray*>(op->callerBuffer);
    } else {
        state->array = new (std::nothrow) Veltrane::Util::HeapArray();
        state->owned = true;
        if (state->array == nullptr || !state->array->Resize(kNewMemoryFileSize)) {
            delete state->array;
            delete state;
            return false;
        }
        std::memset(state->array->Data(), 0, kNewMemoryFileSize);
    }
    op->file->memoryState = state;
    op->file->position = 0;
    op->file->name = op->name != nullptr ? op->name : "";
    return true;
}

bool MemoryClose(const IOLayerTable*, IOStackOperation* op) {
    MemoryFileState* state = op->file->memoryState;
    if (state == nullptr) return true;
    if (state->owned) delete state->array;
    delete state;
    op->file->memoryState = nullptr;
    return true;
}

bool MemoryRead(const IOLayerTable*, IOStackOperation* op) {
    MemoryFileState* state = op->file->memoryState;
    if (state == nullptr || op->offset < 0 || static_cast<uint64_t>(op->offset) >= k4GiB) return false;
    const uint32_t size = state->array->Size();
    const auto offset = static_cast<uint64_t>(op->offset);
    if (offset > size) return false;
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(op->length, size - offset));
    if (count > 0) std::memcpy(op->data, state->array->Data() + offset, count);
    op->length = count;
    return true;
}

bool MemoryWrite(const IOLayerTable*, IOStackOperation* op) {
    MemoryFileState* state = op->file->memoryState;
    if (state == nullptr || op->offset < 0) return false;
    const uint64_t end = static_cast<uint64_t>(op->offset) + op->length;
    if (end >= k4GiB) return false;
    if (end > state->array->Size() && !state->array->Resize(static_cast<uint32_t>(end))) return false;
    if (op->length > 0) std::memcpy(state->array->Data() + op->offset, op->data, op->length);
    return true;
}

bool MemoryFlush(const IOLayerTable*, IOStackOperation*) {
    return true;
}

bool MemoryGetSize(const IOLayerTable*, IOStackOperation* op) {
    if (op->file->memoryState == nullptr) return false;
    op->size = op->file->memoryState->array->Size();
    return true;
}

bool MemorySetSize(const IOLayerTable*, IOStackOperation* op) {
    MemoryFileState* state = op->file->memoryState;
    if (state == nullptr || op->size < 0 || static_cast<uint64_t>(op->size) >= k4GiB) return false;
    return state->array->Resize(static_cast<uint32_t>(op->size));
}

// --- lock -----------------------------------------------------------------------------------------------

bool LockOpen(const IOLayerTable* table, IOStackOperation* op) {
    if (!PassDown(table, op)) return false;
    op->file->lockState = std::make_unique<std::recursive_mutex>();
    return true;
}

bool LockClose(const IOLayerTable* table, IOStackOperation* op) {
    const bool ok = PassDown(table, op);
    op->file->lockState.reset();
    return ok;
}

bool LockPass(const IOLayerTable* table, IOStackOperation* op) {
    std::recursive_mutex* mutex = op->file->lockState.get();
    if (mutex == nullptr) return PassDown(table, op);
    std::lock_guard<std::recursive_mutex> guard(*mutex);
    return PassDown(table, op);
}

// --- base offset ----------------------------------------------------------------------------------------

bool BaseOffsetMove(const IOLayerTable* table, IOStackOperation* op) {
    op->offset += static_cast<int64_t>(op->file->baseOffset);
    return PassDown(table, op);
}

bool BaseOffsetSetSize(const IOLayerTable* table, IOStackOperation* op) {
    op->size += static_cast<int64_t>(op->file->baseOffset);
    return PassDown(table, op);
}

bool BaseOffsetGetSize(const IOLayerTable* table, IOStackOperation* op) {
    if (!PassDown(table, op)) return false;
    op->size -= static_cast<int64_t>(op->file->baseOffset);
    return true;
}

IOLayerTable MakeLayer(uint32_t mask, const char* name) {
    IOLayerTable table{};
    table.mask = mask;
    table.name = name;
    return table;
}

}  // namespace

bool tessary_read(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    const uint64_t size = file->entry.fileSize;
    if (op->offset < 0 || static_cast<uint64_t>(op->offset) > size) {
        PushArchiveError(87, "%s - offset:%lld out of range (0, %llu)", "System_Tessary::tessary_read",
                         static_cast<long long>(op->offset), static_cast<unsigned long long>(size));
        return false;
    }
    if (file->handler == nullptr || file->readEntry == nullptr) return false;
    file->position = static_cast<uint64_t>(op->offset);
    uint32_t length = file->handler->ClampAmount(op->length, file, file->position);
    if (length == 0) {
        op->length = 0;
        return true;
    }
    if (file->readEntry(file->handler.get(), op->data, file->position, &length)) {
        file->position += length;
        op->length = length;
        return true;
    }
    if (file->errorHandler == nullptr ||
        !file->errorHandler->HandleReadTSRFileError(file, op->data, file->position, length)) {
        PushArchiveError(87, "%s - fail to repair offset %lld amount %d", "System_Tessary::tessary_read",
                         static_cast<long long>(file->position), static_cast<int>(length));
    }
    op->length = 0;
    return false;
}

}  // namespace System_Tessary

namespace Veltrane::Tessary {

using namespace System_Tessary;

const IOLayerTable& GetOSFileLayer() {
    static const IOLayerTable table = [] {
        IOLayerTable t = MakeLayer(IO_LAYER_OS_FILE, "OSFile");
        t.ownSlots[IO_OPEN] = OsOpen;
        t.ownSlots[IO_CLOSE] = OsClose;
        t.ownSlots[IO_READ] = OsRead;
        t.ownSlots[IO_WRITE] = OsWrite;
        t.ownSlots[IO_FLUSH] = OsFlush;
        t.ownSlots[IO_GET_SIZE] = OsGetSize;
        t.ownSlots[IO_SET_SIZE] = OsSetSize;
        t.ownSlots[IO_SET_POSITION] = OsSetPosition;
        t.ownSlots[IO_REOPEN] = OsReopen;
        return t;
    }();
    return table;
}

const IOLayerTable& GetArchivedFileLayer() {
    static const IOLayerTable table = [] {
        IOLayerTable t = MakeLayer(IO_LAYER_ARCHIVED_FILE, "ArchivedFile");
        t.ownSlots[IO_OPEN] = ArchivedOpen;
        t.ownSlots[IO_CLOSE] = ArchivedClose;
        t.ownSlots[IO_READ] = tessary_read;
        t.ownSlots[IO_WRITE] = ArchivedWrite;
        t.ownSlots[IO_FLUSH] = ArchivedFlush;
        t.ownSlots[IO_GET_SIZE] = ArchivedGetSize;
        t.ownSlots[IO_SET_SIZE] = ArchivedSetSize;
        t.ownSlots[IO_GET_PHYSICAL_SPAN] = ArchivedGetPhysicalSpan;
        return t;
    }();
    return table;
}

const IOLayerTable& GetMemoryFileLayer() {
    static const IOLayerTable table = [] {
        IOLayerTable t = MakeLayer(IO_LAYER_MEMORY_FILE, "MemoryFile");
        t.ownSlots[IO_OPEN] = MemoryOpen;
        t.ownSlots[IO_CLOSE] = MemoryClose;
        t.ownSlots[IO_READ] = MemoryRead;
        t.ownSlots[IO_WRITE] = MemoryWrite;
        t.ownSlots[IO_FLUSH] = MemoryFlush;
        t.ownSlots[IO_GET_SIZE] = MemoryGetSize;
        t.ownSlots[IO_SET_SIZE] = MemorySetSize;
        return t;
    }();
    return table;
}

const IOLayerTable& GetLockLayer() {
    static const IOLayerTable table = [] {
        IOLayerTable t = MakeLayer(IO_LAYER_LOCK, "Lock");
        t.ownSlots[IO_OPEN] = LockOpen;
        t.ownSlots[IO_CLOSE] = LockClose;
        for (const IOOperation slot :
             {IO_READ, IO_WRITE, IO_FLUSH, IO_GET_SIZE, IO_SET_SIZE, IO_SET_POSITION, IO_REOPEN, IO_PURGE}) {
            t.ownSlots[slot] = LockPass;
        }
        return t;
    }();
    return table;
}

const IOLayerTable& GetBaseOffsetLayer() {
    static const IOLayerTable table = [] {
        IOLayerTable t = MakeLayer(IO_LAYER_NO_BASE_OFFSET, "BaseOffset");
        t.ownSlots[IO_READ] = BaseOffsetMove;
        t.ownSlots[IO_WRITE] = BaseOffsetMove;
        t.ownSlots[IO_GET_SIZE] = BaseOffsetGetSize;
        t.ownSlots[IO_SET_SIZE] = BaseOffsetSetSize;
        return t;
    }();
    return table;
}

namespace {
std::atomic<ChunkVerifierBaseHook> s_verifierBaseHook{nullptr};
}

void SetChunkVerifierBaseHook(ChunkVerifierBaseHook hook) {
    s_verifierBaseHook.store(hook, std::memory_order_release);
}

ChunkVerifierBaseHook GetChunkVerifierBaseHook() {
    return s_verifierBaseHook.load(std::memory_order_acquire);
}

}  // namespace Veltrane::Tessary
