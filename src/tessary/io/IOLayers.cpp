// The OS file, memory file, lock and base-offset layers.
#include "tessary/io/IOLayers.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "foundation/util/HeapArray.h"
#include "tessary/util/Diagnostics.h"

namespace System_Tessary {

// Implements the slots of four layers over one parameter block and file object. The OS and memory
// layers finish a call themselves, the first through file->stream, the second through the
// MemoryFileState in file->memoryState. The lock and base-offset layers guard or adjust a call and
// hand it on with PassDown. Open sets up the stream, memory state or mutex that the other slots
// work on, and Close releases it; `owned` decides whether MemoryClose also deletes the array.
struct MemoryFileState {
    Veltrane::Util::HeapArray* array;
    bool owned;
};

namespace {

using Veltrane::Tessary::PushArchiveError;
namespace File = Veltrane::File;

// Memory offsets and ends stay below this, so their casts to uint32_t, the width used for array
// sizes, lose nothing.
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
    // A failed query does not fail the open; the sizes then keep the values they had.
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
    // A failed close keeps the stream, so Close can be called again.
    if (ok) file->stream = nullptr;
    return ok;
}

bool OsRead(const IOLayerTable*, IOStackOperation* op) {
    auto* out = static_cast<uint8_t*>(op->data);
    uint32_t left = op->length;
    int64_t at = op->offset;
    uint32_t done = 0;
    while (left > 0) {
        // The count is a signed 32-bit value, so a large length goes in pieces: 2.5 GiB is read as
        // 1 GiB, 1 GiB and 0.5 GiB.
        int32_t count = static_cast<int32_t>(std::min(left, kMaxTransfer));
        const int32_t asked = count;
        if (!File::ReadAt(&count, op->file->stream, out + done, at)) {
            op->length = done + static_cast<uint32_t>(std::max(count, 0));
            return false;
        }
        done += static_cast<uint32_t>(count);
        left -= static_cast<uint32_t>(count);
        at += count;
        // A short read ends the loop as a success; op->length then tells the caller how much
        // arrived.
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
    // A write past the end grows the file: its size answers must follow (writers may share the file).
    std::atomic_ref<uint64_t> size(op->file->entry.fileSize);
    uint64_t known = size.load(std::memory_order_relaxed);
    const auto end = static_cast<uint64_t>(at);
    // This loop only raises the size. A failed exchange reloads known: if this write ends at 150
    // and another writer has just stored 200, the test 150 > 200 is false and 200 is kept.
    while (end > known && !size.compare_exchange_weak(known, end, std::memory_order_relaxed)) {
    }
    return true;
}

bool OsFlush(const IOLayerTable*, IOStackOperation* op) {
    return File::Flush(op->file->stream);
}

bool OsGetSize(const IOLayerTable*, IOStackOperation* op) {
    // Answers from the size kept in the entry, which OsWrite and OsSetSize update, without asking
    // the operating system.
    op->size = static_cast<int64_t>(
        std::atomic_ref<uint64_t>(op->file->entry.fileSize).load(std::memory_order_relaxed));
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
    // Copied because the path is reached through the stream record, which is closed before the
    // path is used again.
    const std::string path = file->stream->path;
    const uint32_t flags = file->stream->openFlags;
    if (!File::Close(file->stream)) return false;
    // Cleared before the new open, so that if it fails OsClose finds no stream and returns true
    // instead of closing the old one twice.
    file->stream = nullptr;
    File::StreamRecord* stream = nullptr;
    if (!File::Open(path.c_str(), flags, &stream)) return false;
    file->stream = stream;
    return true;
}

// --- memory file ----------------------------------------------------------------------------------------

bool MemoryOpen(const IOLayerTable*, IOStackOperation* op) {
    auto* state = new (std::nothrow) MemoryFileState{nullptr, false};
    if (state == nullptr) return false;
    if (op->callerBuffer != nullptr) {
        // The caller's array is used in place and MemoryClose does not delete it, so it must
        // outlive the open file; writes and size changes show up in it.
        state->array = static_cast<Veltrane::Util::HeapArray*>(op->callerBuffer);
    } else {
        // A new file starts with 32768 zero bytes, and MemoryGetSize reports that size before
        // anything is written.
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
    // Reading exactly at the end succeeds with 0 bytes, while starting past it fails. With 100
    // bytes held, offset 90 and length 50 give a count of 10.
    if (offset > size) return false;
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(op->length, size - offset));
    if (count > 0) std::memcpy(op->data, state->array->Data() + offset, count);
    op->length = count;
    return true;
}

bool MemoryWrite(const IOLayerTable*, IOStackOperation* op) {
    MemoryFileState* state = op->file->memoryState;
    if (state == nullptr || op->offset < 0) return false;
    // Summed in unsigned 64 bits, where the largest offset plus the largest length still fits.
    // With 100 bytes held, 20 bytes at offset 90 end at 110 and grow the array to 110.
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
    // The mutex is made only after the layers below have opened the file, so a failed open leaves
    // none behind.
    if (!PassDown(table, op)) return false;
    op->file->lockState = std::make_unique<std::recursive_mutex>();
    return true;
}

// Runs without taking the mutex, which is destroyed at the end, so no other call on the file may
// still be running.
bool LockClose(const IOLayerTable* table, IOStackOperation* op) {
    const bool ok = PassDown(table, op);
    op->file->lockState.reset();
    return ok;
}

bool LockPass(const IOLayerTable* table, IOStackOperation* op) {
    std::recursive_mutex* mutex = op->file->lockState.get();
    if (mutex == nullptr) return PassDown(table, op);
    // Held until the layers below return; being recursive, the mutex lets the same thread call
    // into the file again meanwhile.
    std::lock_guard<std::recursive_mutex> guard(*mutex);
    return PassDown(table, op);
}

// --- base offset ----------------------------------------------------------------------------------------

bool BaseOffsetMove(const IOLayerTable* table, IOStackOperation* op) {
    // Turns an offset within the file into one in the base: with baseOffset 200, offset 10 becomes
    // 210. The block is changed in place and still holds 210 after the call.
    op->offset += static_cast<int64_t>(op->file->baseOffset);
    return PassDown(table, op);
}

bool BaseOffsetSetSize(const IOLayerTable* table, IOStackOperation* op) {
    op->size += static_cast<int64_t>(op->file->baseOffset);
    return PassDown(table, op);
}

bool BaseOffsetGetSize(const IOLayerTable* table, IOStackOperation* op) {
    if (!PassDown(table, op)) return false;
    // The lower size has to be known first. With baseOffset 200, a lower size of 1000 is reported
    // as 800, and BaseOffsetSetSize turns 800 back into 1000.
    op->size -= static_cast<int64_t>(op->file->baseOffset);
    return true;
}

}  // namespace

}  // namespace System_Tessary

namespace Veltrane::Tessary {

using namespace System_Tessary;

const IOLayerTable& GetOSFileLayer() {
    static const IOLayerTable table = MakeLayerTable(IO_LAYER_OS_FILE, "OSFile",
                                                     {{IO_OPEN, OsOpen},
                                                      {IO_CLOSE, OsClose},
                                                      {IO_READ, OsRead},
                                                      {IO_WRITE, OsWrite},
                                                      {IO_FLUSH, OsFlush},
                                                      {IO_GET_SIZE, OsGetSize},
                                                      {IO_SET_SIZE, OsSetSize},
                                                      {IO_SET_POSITION, OsSetPosition},
                                                      {IO_REOPEN, OsReopen}});
    return table;
}

const IOLayerTable& GetMemoryFileLayer() {
    static const IOLayerTable table = MakeLayerTable(IO_LAYER_MEMORY_FILE, "MemoryFile",
                                                     {{IO_OPEN, MemoryOpen},
                                                      {IO_CLOSE, MemoryClose},
                                                      {IO_READ, MemoryRead},
                                                      {IO_WRITE, MemoryWrite},
                                                      {IO_FLUSH, MemoryFlush},
                                                      {IO_GET_SIZE, MemoryGetSize},
                                                      {IO_SET_SIZE, MemorySetSize}});
    return table;
}

const IOLayerTable& GetLockLayer() {
    static const IOLayerTable table = [] {
        IOLayerTable t = MakeLayerTable(IO_LAYER_LOCK, "Lock", {{IO_OPEN, LockOpen}, {IO_CLOSE, LockClose}});
        // One function serves all eight slots because PassDown picks the target from
        // operation->operation. The physical span is not listed, so it is inherited from below and
        // runs without the mutex.
        for (const IOOperation slot :
             {IO_READ, IO_WRITE, IO_FLUSH, IO_GET_SIZE, IO_SET_SIZE, IO_SET_POSITION, IO_REOPEN, IO_PURGE}) {
            t.ownSlots[slot] = LockPass;
        }
        return t;
    }();
    return table;
}

// Filed under the bit that switches it off: ComposeIOStack looks this table up when
// IO_LAYER_NO_BASE_OFFSET is clear in the request.
const IOLayerTable& GetBaseOffsetLayer() {
    static const IOLayerTable table = MakeLayerTable(IO_LAYER_NO_BASE_OFFSET, "BaseOffset",
                                                     {{IO_READ, BaseOffsetMove},
                                                      {IO_WRITE, BaseOffsetMove},
                                                      {IO_GET_SIZE, BaseOffsetGetSize},
                                                      {IO_SET_SIZE, BaseOffsetSetSize}});
    return table;
}

}  // namespace Veltrane::Tessary
