// The process-wide table of 256 archive slots: allocation, counted lookup, release and destruction.
#include "tessary/archive/TsrArchive.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "foundation/crash/StackWalk.h"
#include "foundation/file/File.h"
#include "foundation/module/Using.h"
#include "tessary/util/Diagnostics.h"

namespace Veltrane::Tessary {

namespace {

// One entry of the table. `count` governs the rest: 0 means free, a positive value is the number
// of references, and a negative one marks a slot being filled or destroyed. It changes by
// compare-and-exchange, so one thread at a time wins the step into or out of use.
struct Slot {
    std::atomic<uint64_t> handle{0};
    std::atomic<TsrArchive*> archive{nullptr};
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> closing{0};
};

struct TessaryGlobals {
    Slot slots[kMaxArchives];
    std::atomic<uint32_t> cursor{0};
    std::atomic<uint32_t> serial{0};
};

void ShutdownTessary() {
    // No asynchronous IO workers exist in this system; nothing is left to stop.
}

TessaryGlobals& Globals() {
    // Built once, on first use, and never deleted, so archives can still be released while the
    // process shuts down.
    static TessaryGlobals* globals = [] {
        auto* made = new TessaryGlobals();
        (void)GetTessaryConfig();
        Veltrane::Using::ProcessRegistry().Register("Veltrane::Tessary", &ShutdownTessary);
        for (const char* used : {"Veltrane::Memory", "Veltrane::File", "Veltrane::ThreadLocalStorage",
                                 "System_Tessary::IOStackManager"}) {
            Veltrane::Using::GlobalUse::AddDependency("Veltrane::Tessary", used);
        }
        Veltrane::Using::GlobalUse::AddDependency("Veltrane::ThreadLocalStorage", "Veltrane::Memory");
        return made;
    }();
    return *globals;
}

// The low 8 bits of a handle are its slot number; callers must compare the full handle themselves,
// since the slot may have been reused.
Slot& SlotOf(ArchiveHandle handle) {
    return Globals().slots[handle & 0xFF];
}

void AppendReleaseLog(const TsrArchive* archive) {
    const TessaryConfig& config = GetTessaryConfig();
    // An empty path turns the log off.
    if (config.releaseLogPath[0] == '\0') return;
    std::string text = Format("Deleting archive '%s'\n", archive->name.c_str());
    uintptr_t frames[17];
    size_t count = 17;
    if (Veltrane::Debug::CaptureCallStack(frames, &count, 1)) {
        // Prints at most 16 of the up to 17 captured frames.
        for (size_t i = 0; i < count && i < 16; ++i) {
            char line[512];
            Veltrane::Debug::DescribeAddress(line, sizeof line, frames[i]);
            text += Format("%s\n", line);
        }
    }
    text += "--------------------------\n";
    Veltrane::File::StreamRecord* stream = nullptr;
    if (!Veltrane::File::Open(
            config.releaseLogPath,
            Veltrane::File::OPEN_WRITE | Veltrane::File::OPEN_SHARE_READ | Veltrane::File::OPEN_APPEND,
            &stream)) {
        return;
    }
    (void)Veltrane::File::Write(stream, text.data(), static_cast<int32_t>(text.size()));
    (void)Veltrane::File::Close(stream);
}

// Runs once the last reference has been turned into kDestroyingCount, so no other thread can take
// a new one. A view gives its parent's reference back here, which may destroy the parent in a
// nested call.
bool Destroy(TsrArchive* archive, Slot& slot) {
    bool ok = true;
    int32_t& depth = GetThreadState();
    // While the depth is above 0, GetArchivePtr and ReleaseArchive accept a negative count from
    // this thread, so the close callback can still look up the archive by its handle.
    ++depth;
    if (archive->closeCallback != nullptr && !archive->closeCallback(archive)) ok = false;
    if (archive->parent != 0) {
        if (TsrArchive* parent = GetArchivePtr(archive->parent, false)) {
            if (!ReleaseArchive(parent)) ok = false;
        }
    }
    --depth;
    // Needs the archive's name, so it comes before the delete.
    AppendReleaseLog(archive);
    slot.archive.store(nullptr, std::memory_order_release);
    slot.closing.store(0, std::memory_order_release);
    delete archive;
    slot.handle.store(0, std::memory_order_release);
    // Must come last: AllocateArchiveHandle claims a slot as soon as its count is 0, and the
    // stores above would then wipe out the new archive's entries.
    slot.count.store(0, std::memory_order_release);
    return ok;
}

// Gives back a reference taken on a slot whose archive turned out to be another than the one asked for.
// The count may meanwhile have fallen to this reference alone: then that archive is destroyed here, as its
// last release would have done, instead of being left behind with a count of 0.
void ReleaseSlotReference(Slot& slot) {
    int32_t count = slot.count.load(std::memory_order_acquire);
    for (;;) {
        if (count == 0) return;
        // Other references remain, or a destruction is under way: only this one reference is taken
        // off.
        if (count < 0 || count > 1) {
            if (slot.count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return;
            continue;
        }
        if (slot.count.compare_exchange_weak(count, kDestroyingCount, std::memory_order_acq_rel)) break;
    }
    if (TsrArchive* archive = slot.archive.load(std::memory_order_acquire)) (void)Destroy(archive, slot);
}

}  // namespace

// How many archive destructions the current thread is inside; a counter and not a flag, because
// they nest.
int32_t& GetThreadState() {
    thread_local int32_t depth = 0;
    return depth;
}

int32_t TakeOpenSerial() {
    return static_cast<int32_t>(Globals().serial.fetch_add(1, std::memory_order_relaxed));
}

// Packs the priority into bits 48 to 63, the serial into the bits below and the slot into the
// lowest 8. Priority 5, serial 3 and slot 7 give 0x0005000000000307. Comparing handles as numbers
// thus orders them by priority and then by serial.
ArchiveHandle MakeArchiveHandle(uint32_t serial, uint32_t slot, uint32_t priority) {
    if (priority > 0xFFFF) return 0;
    const uint32_t low = serial << 8 | (slot & 0xFF);
    const uint32_t high =
        priority << 16 | (static_cast<uint32_t>(static_cast<int32_t>(serial) >> 24) & 0xFFFF);
    return static_cast<uint64_t>(high) << 32 | low;
}

bool AllocateArchiveHandle(TsrArchive* archive) {
    TessaryGlobals& globals = Globals();
    for (uint32_t attempt = 0; attempt < kMaxArchives; ++attempt) {
        // A fresh cursor starts at slot 1. Priority 0 and serial 0 in slot 0 would give the handle
        // 0, which names no archive.
        const uint32_t index = (globals.cursor.fetch_add(1, std::memory_order_relaxed) + 1) & 0xFF;
        Slot& slot = globals.slots[index];
        int32_t expected = 0;
        // Claims a free slot by making its count negative, which keeps other threads out while the
        // fields are filled.
        if (!slot.count.compare_exchange_strong(expected, kDestroyingCount, std::memory_order_acq_rel))
            continue;
        slot.archive.store(archive, std::memory_order_release);
        archive->handle = MakeArchiveHandle(static_cast<uint32_t>(archive->serial), index,
                                            static_cast<uint32_t>(archive->priority));
        slot.handle.store(archive->handle, std::memory_order_release);
        slot.closing.store(0, std::memory_order_release);
        // Stored last, as it makes the slot live. This first reference belongs to the opener.
        slot.count.store(1, std::memory_order_release);
        return true;
    }
    return false;
}

// Turns a handle into its archive. Without `takeReference` the pointer is not protected, so the
// caller must know that the archive stays alive, for example through a reference it already holds.
TsrArchive* GetArchivePtr(ArchiveHandle handle, bool takeReference) {
    if (handle == 0) return nullptr;
    Slot& slot = SlotOf(handle);
    // Catches handles of closed archives: when a slot is reused, the new serial makes its handle a
    // different one.
    if (slot.handle.load(std::memory_order_acquire) != handle) {
        PushArchiveError(ZFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE");
        return nullptr;
    }
    if (!takeReference) return slot.archive.load(std::memory_order_acquire);
    // Only a live count (or a destruction this thread is inside) may be raised: raising a freed slot's
    // count would let a later release destroy it twice.
    int32_t count = slot.count.load(std::memory_order_acquire);
    for (;;) {
        if (count == 0 || (count < 0 && GetThreadState() == 0)) {
            PushArchiveError(ZFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE");
            return nullptr;
        }
        if (slot.count.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) break;
    }
    TsrArchive* archive = slot.archive.load(std::memory_order_acquire);
    // The slot may have been freed and filled again between the first comparison and the raised
    // count, so the handle is compared once more, now under a reference.
    if (slot.handle.load(std::memory_order_acquire) != handle || archive == nullptr) {
        ReleaseSlotReference(slot);
        PushArchiveError(ZFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE");
        return nullptr;
    }
    return archive;
}

// Takes off one reference; whoever takes the last one destroys the archive in the same call.
// Returns false for a slot already free or when the destruction reports a failure.
bool ReleaseArchive(TsrArchive* archive) {
    if (archive == nullptr) return false;
    Slot& slot = SlotOf(archive->handle);
    int32_t count = slot.count.load(std::memory_order_acquire);
    for (;;) {
        if (count < 0) {
            // A reference taken during this thread's destruction of the archive.
            if (GetThreadState() == 0) return false;
            if (slot.count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return true;
            continue;
        }
        if (count > 1) {
            if (slot.count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return true;
            continue;
        }
        if (count == 0) return false;
        // Swapping 1 for the destroying mark in one step means that a lookup either gets in first,
        // which makes this attempt fail and retry, or finds the archive closed to it.
        if (slot.count.compare_exchange_weak(count, kDestroyingCount, std::memory_order_acq_rel)) break;
    }
    return Destroy(archive, slot);
}

// With a null `out` it returns the capacity needed, and the array must have room for that many.
// The handles are a snapshot without references, so each may be stale by the time it is used.
uint32_t GetSortedArchiveHandles(ArchiveHandle* out) {
    if (out == nullptr) return kMaxArchives;
    TessaryGlobals& globals = Globals();
    uint32_t count = 0;
    for (Slot& slot : globals.slots) {
        const uint64_t handle = slot.handle.load(std::memory_order_acquire);
        if (handle != 0) out[count++] = handle;
    }
    // Descending, so the highest priority comes first and, among equals, the latest serial.
    std::sort(out, out + count, [](uint64_t a, uint64_t b) { return a > b; });
    return count;
}

// True for the first caller only, which relies on kClosedWord being negative. The word is reset
// when the slot is freed or filled.
bool MarkArchiveClosing(TsrArchive* archive) {
    Slot& slot = SlotOf(archive->handle);
    int32_t word = slot.closing.load(std::memory_order_acquire);
    for (;;) {
        if (word < 0) return false;
        if (slot.closing.compare_exchange_weak(word, kClosedWord, std::memory_order_acq_rel)) return true;
    }
}

ScopedArchiveRef::ScopedArchiveRef(ArchiveHandle handle, bool lockNow) : m_locked(lockNow) {
    m_archive = GetArchivePtr(handle, true);
    if (m_archive != nullptr && m_locked) Lock(m_archive);
}

ScopedArchiveRef::~ScopedArchiveRef() {
    if (m_archive == nullptr) return;
    // Unlocked before the release, which may delete the archive together with its lock.
    if (m_locked) Unlock(m_archive);
    (void)ReleaseArchive(m_archive);
}

// Lets go of the old archive before looking up the new one and keeps the locking mode chosen at
// construction.
void ScopedArchiveRef::Reset(ArchiveHandle handle) {
    if (m_archive != nullptr) {
        if (m_locked) Unlock(m_archive);
        (void)ReleaseArchive(m_archive);
    }
    m_archive = GetArchivePtr(handle, true);
    if (m_archive != nullptr && m_locked) Lock(m_archive);
}

}  // namespace Veltrane::Tessary
