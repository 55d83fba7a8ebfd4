// Unbuffered IO through an aligned bounce buffer, the 1 MiB unit cache and the read-back write check.
#include "tessary/io/BufferingLayers.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/file/File.h"
#include "foundation/file/FileErrorState.h"
#include "platform/fs/DirectIo.h"
#include "tessary/io/IOFileObject.h"

namespace System_Tessary {

namespace {

namespace File = Veltrane::File;
using Veltrane::Tessary::kAlignUnitCacheEntries;
using Veltrane::Tessary::kAlignUnitSize;
using Veltrane::Tessary::kUnbufferedDefaultAlignment;

// Supplies three layers that stand between a file's callers and the layers below, each turning a
// request into operations passed down its table. One bounces unaligned requests through an aligned
// buffer, one caches 1 MiB units and writes dirty ones later, one reads written data back and
// compares checksums. Open creates a state object on the file and Close frees it; in between,
// handlers find it there and pass the request down if it is missing. Sizes are kept per layer
// because padding and unwritten units make the size below differ.
constexpr uint64_t k4GiB = 1ull << 32;
// Not a multiple of the unit size, so it cannot equal the offset of a real unit.
constexpr uint64_t kFreeUnit = ~0ull;
// Unit buffers start at multiples of this, so whole-unit transfers from the cache meet an
// alignment of up to 64 KiB.
constexpr uint32_t kCacheAlignment = 65536;
constexpr uint32_t kScratchAlignment = 4096;
// Write, share read and write, existing: the reopen that trims an unbuffered file at Close.
constexpr uint32_t kTrimOpenFlags =
    File::OPEN_WRITE | File::OPEN_SHARE_READ | File::OPEN_SHARE_WRITE | File::OPEN_EXISTING;

struct FreeDeleter {
    void operator()(uint8_t* block) const { std::free(block); }
};
using AlignedBlock = std::unique_ptr<uint8_t, FreeDeleter>;

// `size` is rounded up to the alignment, as aligned_alloc requires.
AlignedBlock AllocateAligned(uint64_t alignment, uint64_t size) {
    const uint64_t rounded = (size + alignment - 1) / alignment * alignment;
    return AlignedBlock(static_cast<uint8_t*>(std::aligned_alloc(alignment, rounded)));
}

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// One operation of `operation`'s kind on a range, passed below `table`.
bool Lower(const IOLayerTable* table, const IOStackOperation* op, uint32_t operation, void* data,
           uint64_t offset, uint32_t* length) {
    // Works on a copy, so the caller's operation stays as it was and one request can lead to
    // several. The length goes in as bytes wanted and comes back as the layers below left it.
    IOStackOperation sub = *op;
    sub.operation = operation;
    sub.data = data;
    sub.offset = static_cast<int64_t>(offset);
    sub.length = *length;
    const bool ok = PassDown(table, &sub);
    *length = sub.length;
    return ok;
}

bool LowerWrite(const IOLayerTable* table, const IOStackOperation* op, const uint8_t* data, uint64_t offset,
                uint32_t length) {
    uint32_t put = length;
    return Lower(table, op, IO_WRITE, const_cast<uint8_t*>(data), offset, &put);
}

bool LowerSize(const IOLayerTable* table, const IOStackOperation* op, uint64_t* size) {
    IOStackOperation sub = *op;
    sub.operation = IO_GET_SIZE;
    if (!PassDown(table, &sub) || sub.size < 0) return false;
    *size = static_cast<uint64_t>(sub.size);
    return true;
}

bool LowerClose(const IOLayerTable* table, const IOStackOperation* op) {
    IOStackOperation sub = *op;
    sub.operation = IO_CLOSE;
    return PassDown(table, &sub);
}

// --- unbuffered -----------------------------------------------------------------------------------------

struct UnbufferedState {
    AlignedBlock buffer;  // kAlignUnitSize bytes
    uint32_t alignment = kUnbufferedDefaultAlignment;
    uint64_t logicalSize = 0;
    std::string path;
};

UnbufferedState* Unbuffered(const IOStackOperation* op) {
    return static_cast<UnbufferedState*>(op->file->unbufferedState);
}

uint32_t VolumeAlignment(const std::string& path) {
    uint32_t bytes = 0;
    if (platform::fs::GetDirectIoAlignment(path.c_str(), &bytes) != 0) return kUnbufferedDefaultAlignment;
    // A power of two passes this test, as 4096 & 4095 is 0; IsAligned depends on it for its mask.
    // Values above the unit size would not fit the bounce buffer.
    const bool powerOfTwo = bytes != 0 && (bytes & (bytes - 1)) == 0;
    return powerOfTwo && bytes <= kAlignUnitSize ? bytes : kUnbufferedDefaultAlignment;
}

bool UnbufferedOpen(const IOLayerTable* table, IOStackOperation* op) {
    if (!PassDown(table, op)) return false;
    auto state = std::make_unique<UnbufferedState>();
    const bool resolved = op->secondName != nullptr && op->secondName[0] != '\0';
    // The name is kept because Close opens the file again by path; the second name, when given,
    // wins.
    state->path = resolved ? op->secondName : (op->name != nullptr ? op->name : "");
    state->alignment = VolumeAlignment(state->path);
    // Read after the lower open has succeeded. From here on this is the size the layer reports,
    // while the file below may be longer by padding.
    state->logicalSize = op->file->entry.fileSize;
    // Open succeeds even if this fails: aligned requests need no buffer, and the unaligned paths
    // test for it.
    state->buffer = AllocateAligned(state->alignment, kAlignUnitSize);
    op->file->position = 0;
    op->file->unbufferedState = state.release();
    return true;
}

bool IsAligned(const UnbufferedState& state, const IOStackOperation* op) {
    // Memory address, length and offset must all be multiples of the alignment; one odd part sends
    // the request through the buffer. With 4096 the mask is 0xFFF.
    const uint64_t mask = state.alignment - 1u;
    return (reinterpret_cast<uintptr_t>(op->data) & mask) == 0 && (op->length & mask) == 0 &&
           (static_cast<uint64_t>(op->offset) & mask) == 0;
}

// A window of at most 1 MiB around the next part of a request, aligned at both ends.
struct Window {
    uint64_t start;
    uint32_t within;  // where the request's part begins inside the window
    uint32_t chunk;   // the request's bytes in the window
    uint32_t span;    // the window's aligned length
};

Window NextWindow(const UnbufferedState& state, uint64_t at, uint32_t left) {
    // With alignment 4096, offset 5000 and 100 bytes left, start is 4096, within 904, chunk 100
    // and span 4096. chunk stops at the unit size less within, so span fits the buffer.
    Window w{};
    w.start = at / state.alignment * state.alignment;
    w.within = static_cast<uint32_t>(at - w.start);
    w.chunk = std::min(left, kAlignUnitSize - w.within);
    w.span = static_cast<uint32_t>(AlignUp(w.within + w.chunk, state.alignment));
    return w;
}

bool UnbufferedRead(const IOLayerTable* table, IOStackOperation* op) {
    UnbufferedState* state = Unbuffered(op);
    if (state == nullptr || op->offset < 0 || IsAligned(*state, op)) return PassDown(table, op);
    if (state->buffer == nullptr) return false;
    auto* out = static_cast<uint8_t*>(op->data);
    auto at = static_cast<uint64_t>(op->offset);
    uint32_t left = op->length;
    uint32_t done = 0;
    while (left > 0) {
        const Window w = NextWindow(*state, at, left);
        uint32_t got = w.span;
        if (!Lower(table, op, IO_READ, state->buffer.get(), w.start, &got)) {
            op->length = done;
            return false;
        }
        // A short read may end before or inside the request's part: within 904 and got 950 give 46
        // usable bytes, got 900 gives none.
        const uint32_t usable = got > w.within ? std::min(w.chunk, got - w.within) : 0;
        if (usable > 0) std::memcpy(out + done, state->buffer.get() + w.within, usable);
        done += usable;
        at += usable;
        left -= usable;
        if (usable < w.chunk) break;  // the end of the file
    }
    op->length = done;
    return true;
}

// Unaligned parts are merged into the bytes already in their window, so padding never overwrites data
// that follows the caller's range.
bool UnbufferedWrite(const IOLayerTable* table, IOStackOperation* op) {
    UnbufferedState* state = Unbuffered(op);
    if (state == nullptr || op->offset < 0) return PassDown(table, op);
    // Taken before the request goes down, as op->length may come back changed.
    const uint64_t end = static_cast<uint64_t>(op->offset) + op->length;
    if (IsAligned(*state, op)) {
        if (!PassDown(table, op)) return false;
        state->logicalSize = std::max(state->logicalSize, end);
        return true;
    }
    if (state->buffer == nullptr) return false;
    const auto* in = static_cast<const uint8_t*>(op->data);
    auto at = static_cast<uint64_t>(op->offset);
    uint32_t left = op->length;
    uint32_t done = 0;
    while (left > 0) {
        const Window w = NextWindow(*state, at, left);
        uint8_t* buffer = state->buffer.get();
        // A window filled from edge to edge needs no read. Otherwise the old bytes are fetched
        // first, and the zeros put there beforehand become the padding where the file is shorter
        // than the window.
        if (w.within != 0 || w.chunk != w.span) {
            std::memset(buffer, 0, w.span);
            uint32_t got = w.span;
            if (!Lower(table, op, IO_READ, buffer, w.start, &got)) {
                op->length = done;
                return false;
            }
        }
        std::memcpy(buffer + w.within, in + done, w.chunk);
        // Writes the aligned span, so the file below can grow past the caller's data; logicalSize
        // advances by the real bytes and Close cuts the rest.
        if (!LowerWrite(table, op, buffer, w.start, w.span)) {
            op->length = done;
            return false;
        }
        done += w.chunk;
        at += w.chunk;
        left -= w.chunk;
        state->logicalSize = std::max(state->logicalSize, at);
    }
    op->length = done;
    return true;
}

bool UnbufferedGetSize(const IOLayerTable* table, IOStackOperation* op) {
    UnbufferedState* state = Unbuffered(op);
    if (state == nullptr) return PassDown(table, op);
    op->size = static_cast<int64_t>(state->logicalSize);
    return true;
}

bool UnbufferedSetSize(const IOLayerTable* table, IOStackOperation* op) {
    UnbufferedState* state = Unbuffered(op);
    if (state == nullptr) return PassDown(table, op);
    if (op->size < 0 || static_cast<uint64_t>(op->size) >= k4GiB) return false;
    state->logicalSize = static_cast<uint64_t>(op->size);
    IOStackOperation sub = *op;
    // The size below is rounded up, 5000 becoming 8192 with alignment 4096, while op keeps the
    // size asked for.
    sub.size = static_cast<int64_t>(AlignUp(state->logicalSize, state->alignment));
    return PassDown(table, &sub);
}

// Cuts the padding of the last bounced write off the file.
bool TrimToLogicalSize(const std::string& path, uint64_t logicalSize) {
    if (path.empty()) return true;
    File::StreamRecord* stream = nullptr;
    if (!File::Open(path.c_str(), kTrimOpenFlags, &stream)) return false;
    File::FileInfo info{};
    bool ok = File::GetStreamInfoCopy(stream, &info);
    if (ok && info.size > logicalSize) ok = File::SetSize(stream, static_cast<int64_t>(logicalSize));
    return File::Close(stream) && ok;
}

bool UnbufferedClose(const IOLayerTable* table, IOStackOperation* op) {
    std::unique_ptr<UnbufferedState> state(Unbuffered(op));
    op->file->unbufferedState = nullptr;
    bool ok = PassDown(table, op);
    // Trims after the lower close, through a stream of its own, so the exact size is the last
    // thing applied. The call stands before && ok so that it runs even when the close failed.
    if (state != nullptr) ok = TrimToLogicalSize(state->path, state->logicalSize) && ok;
    return ok;
}

// --- IOAlignUnit ----------------------------------------------------------------------------------------

struct UnitEntry {
    uint64_t offset = kFreeUnit;
    bool dirty = false;
    // Points into the state's cache block; reordering entries moves this pointer, not the megabyte
    // behind it.
    uint8_t* buffer = nullptr;
};

struct AlignUnitState {
    uint64_t start = 0;
    // Size as the caller sees it, including bytes still held dirty in the cache, so it can be
    // ahead of physicalEnd.
    uint64_t logicalSize = 0;
    uint64_t physicalEnd = 0;                                 // bytes known to be below
    std::array<UnitEntry, kAlignUnitCacheEntries> entries{};  // most recently used first
    AlignedBlock cache;
};

AlignUnitState* AlignUnit(const IOStackOperation* op) {
    return static_cast<AlignUnitState*>(op->file->alignState);
}

uint64_t UnitOf(uint64_t offset) {
    return offset / kAlignUnitSize * kAlignUnitSize;
}

// Keeps the used entries in their order of use. Free ones at the back are what LookupUnit takes
// first, so a live unit is not evicted while space is free.
void MoveFreeEntriesToTheEnd(AlignUnitState& state) {
    std::stable_partition(state.entries.begin(), state.entries.end(),
                          [](const UnitEntry& entry) { return entry.offset != kFreeUnit; });
}

bool WriteBack(const IOLayerTable* table, const IOStackOperation* op, AlignUnitState& state,
               UnitEntry& entry) {
    if (!entry.dirty || entry.offset == kFreeUnit) return true;
    // A unit wholly past the logical size holds nothing to keep, so its write is dropped.
    if (entry.offset >= state.logicalSize) {
        entry.dirty = false;
        return true;
    }
    const auto length =
        static_cast<uint32_t>(std::min<uint64_t>(kAlignUnitSize, state.logicalSize - entry.offset));
    if (!LowerWrite(table, op, entry.buffer, entry.offset, length)) return false;
    state.physicalEnd = std::max(state.physicalEnd, entry.offset + length);
    // Cleared only after a successful write, so a failed one can be tried again.
    entry.dirty = false;
    return true;
}

// Writes back, in ascending offset order, the dirty units that overlap [from, to).
bool WriteBackRange(const IOLayerTable* table, const IOStackOperation* op, AlignUnitState& state,
                    uint64_t from, uint64_t to) {
    std::vector<UnitEntry*> dirty;
    for (UnitEntry& entry : state.entries) {
        // The free mark is tested before the sum below, which would wrap for it.
        if (entry.dirty && entry.offset != kFreeUnit && entry.offset < to &&
            entry.offset + kAlignUnitSize > from) {
            dirty.push_back(&entry);
        }
    }
    std::sort(dirty.begin(), dirty.end(),
              [](const UnitEntry* a, const UnitEntry* b) { return a->offset < b->offset; });
    bool ok = true;
    // WriteBack stands first in the && so that one failure does not keep the later units from
    // being written.
    for (UnitEntry* entry : dirty) ok = WriteBack(table, op, state, *entry) && ok;
    return ok;
}

bool WriteBackAll(const IOLayerTable* table, const IOStackOperation* op, AlignUnitState& state) {
    // kFreeUnit as the end lies above every real unit offset, so this covers the whole file.
    return WriteBackRange(table, op, state, 0, kFreeUnit);
}

bool EnsureCache(AlignUnitState& state) {
    // Memory is taken at the first lookup, so files read or written in whole units may never need
    // it. Entry i then gets the i-th megabyte.
    if (state.cache != nullptr) return true;
    state.cache = AllocateAligned(kCacheAlignment, uint64_t{kAlignUnitCacheEntries} * kAlignUnitSize);
    if (state.cache == nullptr) return false;
    for (size_t i = 0; i < state.entries.size(); ++i) {
        state.entries[i] = UnitEntry{kFreeUnit, false, state.cache.get() + i * kAlignUnitSize};
    }
    return true;
}

void MoveToFront(AlignUnitState& state, size_t index) {
    // Rotates the front part by one: with index 2, A B C D becomes C A B D, and the others keep
    // their order.
    std::rotate(state.entries.begin(), state.entries.begin() + static_cast<long>(index),
                state.entries.begin() + static_cast<long>(index) + 1);
}

bool LoadUnit(const IOLayerTable* table, const IOStackOperation* op, const AlignUnitState& state,
              UnitEntry& entry, uint64_t unit) {
    // Bytes past physicalEnd are not known to exist below, so they read as zeros; a unit starting
    // there needs no read.
    std::memset(entry.buffer, 0, kAlignUnitSize);
    if (unit >= state.physicalEnd) return true;
    uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kAlignUnitSize, state.physicalEnd - unit));
    return Lower(table, op, IO_READ, entry.buffer, unit, &length);
}

// The cached unit at `unit`, loaded when missing; null when it cannot be had.
UnitEntry* LookupUnit(const IOLayerTable* table, const IOStackOperation* op, AlignUnitState& state,
                      uint64_t unit, bool dirty) {
    if (!EnsureCache(state)) return nullptr;
    for (size_t i = 0; i < state.entries.size(); ++i) {
        if (state.entries[i].offset == unit) {
            MoveToFront(state, i);
            state.entries.front().dirty |= dirty;
            return &state.entries.front();
        }
    }
    UnitEntry& last = state.entries.back();
    // The last entry is free or the least recently used. A dirty one is written first, and when
    // that fails it stays cached with its data.
    if (!WriteBack(table, op, state, last)) return nullptr;
    // Marked free while its buffer is overwritten, so a failed load cannot leave the old offset
    // and new bytes together.
    last.offset = kFreeUnit;
    if (!LoadUnit(table, op, state, last, unit)) return nullptr;
    last.offset = unit;
    MoveToFront(state, state.entries.size() - 1);
    state.entries.front().dirty |= dirty;
    // The pointer is good until the next lookup or purge, which may reorder entries or reuse the
    // buffer.
    return &state.entries.front();
}

bool AlignUnitOpen(const IOLayerTable* table, IOStackOperation* op) {
    if (!PassDown(table, op)) return false;
    auto state = std::make_unique<AlignUnitState>();
    uint64_t size = 0;
    if (!LowerSize(table, op, &size)) size = op->file->entry.fileSize;
    state->logicalSize = size;
    state->physicalEnd = size;
    op->file->alignState = state.release();
    return true;
}

bool ReadDirect(const IOLayerTable* table, const IOStackOperation* op, AlignUnitState& state, uint8_t* out,
                uint64_t offset, uint32_t* length) {
    // Dirty units over the range are newer than the bytes below.
    if (!WriteBackRange(table, op, state, offset, offset + *length)) return false;
    return Lower(table, op, IO_READ, out, offset, length);
}

bool AlignUnitRead(const IOLayerTable* table, IOStackOperation* op) {
    AlignUnitState* state = AlignUnit(op);
    if (state == nullptr) return PassDown(table, op);
    // Starting past the end is an error, while starting exactly at the end is a successful read of
    // 0 bytes.
    if (op->offset < 0 || static_cast<uint64_t>(op->offset) < state->start ||
        static_cast<uint64_t>(op->offset) > state->logicalSize) {
        File::PushError(10, "IOAlignUnit::Read - Range Error", 1);
        return false;
    }
    auto at = static_cast<uint64_t>(op->offset);
    if (at == state->logicalSize || op->length == 0) {
        op->length = 0;
        return true;
    }
    const auto length = static_cast<uint32_t>(std::min<uint64_t>(op->length, state->logicalSize - at));
    auto* out = static_cast<uint8_t*>(op->data);
    uint32_t left = length;
    // The part before the next unit boundary goes through the cache. A read of 2 MiB at 1.5 MiB
    // copies 0.5 MiB here and continues at 2 MiB.
    if (at % kAlignUnitSize != 0) {
        const uint64_t unit = UnitOf(at);
        UnitEntry* entry = LookupUnit(table, op, *state, unit, false);
        if (entry == nullptr) return false;
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(left, unit + kAlignUnitSize - at));
        std::memcpy(out, entry->buffer + (at - unit), count);
        out += count;
        at += count;
        left -= count;
    }
    uint32_t shortBy = 0;
    if (left > 0) {
        const bool toTheEnd = at + left == state->logicalSize;
        // Whole units bypass the cache, and a tail that reaches the end of the file goes with
        // them. For 1.5 MiB left at 2 MiB, that is 1.5 MiB if the size is 3.5 MiB; in a longer
        // file it is 1 MiB and the tail comes from the cache.
        const uint32_t whole = toTheEnd ? left : left / kAlignUnitSize * kAlignUnitSize;
        if (whole > 0) {
            uint32_t got = whole;
            if (!ReadDirect(table, op, *state, out, at, &got)) return false;
            shortBy = whole - got;
            out += whole;
            at += whole;
            left -= whole;
        }
        if (left > 0) {
            UnitEntry* entry = LookupUnit(table, op, *state, at, false);
            if (entry == nullptr) return false;
            std::memcpy(out, entry->buffer, left);
        }
    }
    op->length = length - shortBy;
    return true;
}

void FreeOverlapping(AlignUnitState& state, uint64_t from, uint64_t to) {
    for (UnitEntry& entry : state.entries) {
        if (entry.offset != kFreeUnit && entry.offset < to && entry.offset + kAlignUnitSize > from) {
            entry.offset = kFreeUnit;
            entry.dirty = false;
        }
    }
    MoveFreeEntriesToTheEnd(state);
}

bool AlignUnitWrite(const IOLayerTable* table, IOStackOperation* op) {
    AlignUnitState* state = AlignUnit(op);
    if (state == nullptr) return PassDown(table, op);
    if (op->offset < 0 || static_cast<uint64_t>(op->offset) < state->start) return false;
    auto at = static_cast<uint64_t>(op->offset);
    const auto* in = static_cast<const uint8_t*>(op->data);
    uint32_t left = op->length;
    if (at % kAlignUnitSize != 0 && left > 0) {
        const uint64_t unit = UnitOf(at);
        // Loads the unit before changing it, so bytes around the new data survive, and marks it
        // dirty for a later write-back.
        UnitEntry* entry = LookupUnit(table, op, *state, unit, true);
        if (entry == nullptr) return false;
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(left, unit + kAlignUnitSize - at));
        std::memcpy(entry->buffer + (at - unit), in, count);
        in += count;
        at += count;
        left -= count;
        state->logicalSize = std::max(state->logicalSize, at);
    }
    const uint32_t whole = left / kAlignUnitSize * kAlignUnitSize;
    if (whole > 0) {
        // Cached copies are replaced by the direct write, so keeping them would serve old bytes or
        // write them back over the new. at is on a unit boundary here, so the freed units are
        // wholly covered.
        FreeOverlapping(*state, at, at + whole);
        if (!LowerWrite(table, op, in, at, whole)) return false;
        in += whole;
        at += whole;
        left -= whole;
        state->logicalSize = std::max(state->logicalSize, at);
        state->physicalEnd = std::max(state->physicalEnd, at);
    }
    if (left > 0) {
        UnitEntry* entry = LookupUnit(table, op, *state, at, true);
        if (entry == nullptr) return false;
        std::memcpy(entry->buffer, in, left);
        state->logicalSize = std::max(state->logicalSize, at + left);
    }
    return true;
}

bool AlignUnitFlush(const IOLayerTable* table, IOStackOperation* op) {
    AlignUnitState* state = AlignUnit(op);
    const bool written = state == nullptr || WriteBackAll(table, op, *state);
    // Passes the flush down even if a write-back failed, yet reports that failure.
    return PassDown(table, op) && written;
}

bool AlignUnitGetSize(const IOLayerTable* table, IOStackOperation* op) {
    AlignUnitState* state = AlignUnit(op);
    if (state == nullptr) return PassDown(table, op);
    op->size = static_cast<int64_t>(state->logicalSize);
    return true;
}

bool AlignUnitSetSize(const IOLayerTable* table, IOStackOperation* op) {
    AlignUnitState* state = AlignUnit(op);
    if (state == nullptr || op->size < 0) return PassDown(table, op);
    const auto size = static_cast<uint64_t>(op->size);
    if (size < state->logicalSize && state->cache != nullptr) {
        for (UnitEntry& entry : state->entries) {
            if (entry.offset == kFreeUnit) continue;
            if (entry.offset >= size) {
                entry.offset = kFreeUnit;
                entry.dirty = false;
            } else if (size < entry.offset + kAlignUnitSize) {
                const uint64_t kept = size - entry.offset;
                // Clears the cut-off bytes of the unit the new end falls in, so growing the file
                // again shows zeros there. A size of 1 MiB + 10 keeps 10 bytes of the unit at 1
                // MiB.
                std::memset(entry.buffer + kept, 0, kAlignUnitSize - kept);
            }
        }
        MoveFreeEntriesToTheEnd(*state);
    }
    state->logicalSize = size;
    if (!PassDown(table, op)) return false;
    // Growth leaves physicalEnd alone, so LoadUnit fills the added range with zeros without
    // reading it.
    state->physicalEnd = std::min(state->physicalEnd, size);
    return true;
}

bool AlignUnitPurge(const IOLayerTable* table, IOStackOperation* op) {
    if (AlignUnitState* state = AlignUnit(op)) {
        // Frees the cache with no write-back, so dirty units are gone; the entries are reset too,
        // since their buffer pointers would dangle. The next lookup allocates afresh.
        state->cache.reset();
        state->entries.fill(UnitEntry{});
    }
    return PassDown(table, op);
}

bool AlignUnitClose(const IOLayerTable* table, IOStackOperation* op) {
    std::unique_ptr<AlignUnitState> state(AlignUnit(op));
    // Write-back has to happen while the layers below are still open, hence before the close is
    // passed down.
    const bool written = state == nullptr || WriteBackAll(table, op, *state);
    state.reset();
    op->file->alignState = nullptr;
    return PassDown(table, op) && written;
}

// --- write check ----------------------------------------------------------------------------------------

struct WriteCheckState {
    uint64_t size = 0;
    AlignedBlock scratch;  // one unit, read back
};

WriteCheckState* WriteCheck(const IOStackOperation* op) {
    return static_cast<WriteCheckState*>(op->file->writeCheckState);
}

bool WriteCheckOpen(const IOLayerTable* table, IOStackOperation* op) {
    if (!PassDown(table, op)) return false;
    auto state = std::make_unique<WriteCheckState>();
    state->scratch = AllocateAligned(kScratchAlignment, kAlignUnitSize);
    // The lower layers are already open at this point, so giving up means closing them again.
    if (state->scratch == nullptr || !LowerSize(table, op, &state->size) || state->size == ~0ull) {
        (void)LowerClose(table, op);
        return false;
    }
    op->file->writeCheckState = state.release();
    return true;
}

uint32_t Adler(const uint8_t* data, uint32_t length) {
    return static_cast<uint32_t>(adler32(0, data, length));
}

bool WriteCheckWrite(const IOLayerTable* table, IOStackOperation* op) {
    WriteCheckState* state = WriteCheck(op);
    if (state == nullptr) return PassDown(table, op);
    // The read-back works unit by unit from the offset, so writes must start on a unit boundary.
    if (op->offset < 0 || static_cast<uint64_t>(op->offset) % kAlignUnitSize != 0) return false;
    const auto offset = static_cast<uint64_t>(op->offset);
    const uint64_t end = offset + op->length;
    // A partial last unit is allowed only where the write reaches the end. With a size of 3 MiB,
    // writing 1.5 MiB at 1 MiB ends at 2.5 MiB and is refused.
    if (end < state->size && op->length % kAlignUnitSize != 0) return false;
    const uint32_t length = op->length;
    if (!PassDown(table, op)) return false;
    state->size = std::max(state->size, end);
    const auto* written = static_cast<const uint8_t*>(op->data);
    for (uint64_t unit = offset; unit < end; unit += kAlignUnitSize) {
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(kAlignUnitSize, end - unit));
        // Equal to count thanks to the check above: either the write is in whole units or it ends
        // the file. With a size of 3 MiB, writing 1.25 MiB at 2 MiB makes both 0.25 MiB for the
        // last unit.
        const auto back = static_cast<uint32_t>(std::min<uint64_t>(kAlignUnitSize, state->size - unit));
        uint32_t got = back;
        if (!Lower(table, op, IO_READ, state->scratch.get(), unit, &got) || got != back) return false;
        if (Adler(written + (unit - offset), count) != Adler(state->scratch.get(), got)) return false;
    }
    // Puts back the requested length, which the layers below may have altered.
    op->length = length;
    return true;
}

bool WriteCheckGetSize(const IOLayerTable* table, IOStackOperation* op) {
    WriteCheckState* state = WriteCheck(op);
    if (state == nullptr) return PassDown(table, op);
    op->size = static_cast<int64_t>(state->size);
    return true;
}

bool WriteCheckSetSize(const IOLayerTable* table, IOStackOperation* op) {
    WriteCheckState* state = WriteCheck(op);
    if (state != nullptr && op->size >= 0) state->size = static_cast<uint64_t>(op->size);
    return PassDown(table, op);
}

bool WriteCheckClose(const IOLayerTable* table, IOStackOperation* op) {
    delete WriteCheck(op);
    op->file->writeCheckState = nullptr;
    return PassDown(table, op);
}

}  // namespace

}  // namespace System_Tessary

namespace Veltrane::Tessary {

using namespace System_Tessary;

const IOLayerTable& GetUnbufferedLayer() {
    // Built once on the first call and then reused, so per-file data has to live in the state
    // object.
    static const IOLayerTable table = MakeLayerTable(IO_LAYER_UNBUFFERED, "Unbuffered",
                                                     {{IO_OPEN, UnbufferedOpen},
                                                      {IO_CLOSE, UnbufferedClose},
                                                      {IO_READ, UnbufferedRead},
                                                      {IO_WRITE, UnbufferedWrite},
                                                      {IO_GET_SIZE, UnbufferedGetSize},
                                                      {IO_SET_SIZE, UnbufferedSetSize}});
    return table;
}

const IOLayerTable& GetAlignUnitLayer() {
    static const IOLayerTable table = MakeLayerTable(IO_LAYER_ALIGN_UNIT, "IOAlignUnit",
                                                     {{IO_OPEN, AlignUnitOpen},
                                                      {IO_CLOSE, AlignUnitClose},
                                                      {IO_READ, AlignUnitRead},
                                                      {IO_WRITE, AlignUnitWrite},
                                                      {IO_FLUSH, AlignUnitFlush},
                                                      {IO_GET_SIZE, AlignUnitGetSize},
                                                      {IO_SET_SIZE, AlignUnitSetSize},
                                                      {IO_PURGE, AlignUnitPurge}});
    return table;
}

const IOLayerTable& GetWriteCheckLayer() {
    static const IOLayerTable table = MakeLayerTable(IO_LAYER_WRITE_CHECK, "WriteCheck",
                                                     {{IO_OPEN, WriteCheckOpen},
                                                      {IO_CLOSE, WriteCheckClose},
                                                      {IO_WRITE, WriteCheckWrite},
                                                      {IO_GET_SIZE, WriteCheckGetSize},
                                                      {IO_SET_SIZE, WriteCheckSetSize}});
    return table;
}

}  // namespace Veltrane::Tessary
