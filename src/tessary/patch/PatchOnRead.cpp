// The metadata and patch-on-read layers: delta headers, the chain of earlier versions and patched reads.
#include "tessary/patch/PatchOnRead.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "tessary/archive/ArchivedFile.h"
#include "tessary/archive/IOHandler.h"
#include "tessary/archive/TsrArchive.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/io/IOStack.h"
#include "tessary/patch/Patch.h"
#include "tessary/util/Diagnostics.h"

namespace System_Tessary {

namespace {

using Veltrane::Tessary::HZFILERecord;
using Veltrane::Tessary::PushArchiveError;
using enum Veltrane::Tessary::ZFileError;
using Veltrane::Tessary::ReadU32;
using Veltrane::Tessary::TsrArchive;

// Upper bound for the first read of a stored file; a shorter file is read only as far as it goes.
constexpr uint32_t kMetadataReadLimit = 256;
// Open flags: keep the entry already copied; the sector handler keeps its own table.
constexpr uint32_t kOpenKeepEntry = 0x10000;
constexpr uint32_t kOpenOwnSectorTable = 0x20000;
// Patch takes 32-bit sizes, so sources and targets of this size or more are refused.
constexpr uint64_t k4GiB = 1ull << 32;
constexpr uint32_t kPtchChunkSize = 16;
constexpr uint32_t kMd5ChunkSize = 40;

constexpr const char* kMetadataName = "System_Tessary::ReadAndInitializeMetadata";
constexpr const char* kOpenName = "System_Tessary::delta_open";
constexpr const char* kAdjustName = "System_Tessary::DeltaData::AdjustHandleBlockEntry";
constexpr const char* kOpenSourceName = "System_Tessary::DeltaData::OpenSrcFile";
constexpr const char* kReadName = "System_Tessary::DeltaData::Read";
constexpr const char* kPatchName = "System_Tessary::DeltaData::PatchIntoBuffer";
constexpr const char* kReadSourceName = "System_Tessary::DeltaData::ReadSource";
constexpr const char* kPatchLevelName = "System_Tessary::DeltaData::PatchLevel";

// Both hooks are null until InstallPatchOnRead runs. The acquire loads pair with its release
// stores.
std::atomic<OpenDeltaSourceHook> g_openSource{nullptr};
std::atomic<RepairDeltaFileHook> g_repair{nullptr};

// What the metadata layer keeps until the file is converted.
struct MetadataState {
    // Saved from the first open because the conversion may come much later, at the first read, and
    // opens the object again with the same flags.
    uint32_t openFlags = 0;
};

bool HasLayer(const IOFileObject* file, uint32_t mask) {
    return file->stack != nullptr && (file->stack->mask & mask) != 0;
}

// patchState is one untyped pointer used by both layers, and the stack mask alone says which type
// it holds. Whoever changes the stack must change patchState with it, or this cast and the one in
// DeltaOf yield the wrong type.
MetadataState* MetadataOf(const IOFileObject* file) {
    return HasLayer(file, IO_LAYER_METADATA) ? static_cast<MetadataState*>(file->patchState) : nullptr;
}

DeltaData* DeltaOf(const IOFileObject* file) {
    return HasLayer(file, IO_LAYER_PATCH) ? static_cast<DeltaData*>(file->patchState) : nullptr;
}

// The setting can come from a single open or from the whole archive. Calls that pass 0 look at the
// archive's flag alone.
bool RawDeltas(const IOFileObject* file, uint32_t openFlags) {
    return (openFlags & kArchiveRawDeltas) != 0 ||
           (file->archive != nullptr && (file->archive->flags & kArchiveRawDeltas) != 0);
}

bool SameDigest(const uint8_t* a, const uint8_t* b) {
    return std::memcmp(a, b, 16) == 0;
}

bool RepairOnce(HZFILERecord* file) {
    const RepairDeltaFileHook repair = g_repair.load(std::memory_order_acquire);
    // Without a hook nothing can be repaired, and the caller gives up after its first attempt.
    return repair != nullptr && repair(file);
}

// The failed open leaves the object on the empty stack, so that every later operation fails.
bool FailOpen(IOFileObject* file) {
    PushArchiveError(131, "%s - error and close", kOpenName);
    // The close has to run on the old stack: DeltaClose finds its state through that stack's mask,
    // so the swap to the empty stack comes afterwards.
    IOStackOperation close{};
    close.operation = IO_CLOSE;
    close.file = file;
    (void)Dispatch(file->stack, &close);
    file->stack = IOStackManager::GetStack(0);
    return false;
}

// --- metadata layer -------------------------------------------------------------------------------------

bool MetadataOpen(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    // From here on the object holds archive references, so each later failure in this function has
    // to release them, unless the conversion has already closed the stack.
    if (op->archive == nullptr || !TakeArchivedFileEntry(op)) return false;
    auto* state = new (std::nothrow) MetadataState{op->flags};
    if (state == nullptr) {
        ReleaseArchiveRefs(file);
        return false;
    }
    file->patchState = state;
    // Normally the delta header stays unread until the first read. With raw deltas the conversion
    // happens now, since the size to report is then that of the patch.
    if (!RawDeltas(file, op->flags) || ReadAndInitializeMetadata(file)) return true;
    // A failure before the conversion leaves this layer's state; after it the stack is already closed.
    if (MetadataState* left = MetadataOf(file)) {
        delete left;
        file->patchState = nullptr;
        file->handler.reset();
        ReleaseArchiveRefs(file);
    }
    return false;
}

// Also works when no state is left, since deleting null does nothing. The handlers are dropped
// before the archive references.
bool MetadataClose(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    delete MetadataOf(file);
    file->patchState = nullptr;
    file->handler.reset();
    file->errorHandler.reset();
    ReleaseArchiveRefs(file);
    return true;
}

bool MetadataRead(const IOLayerTable*, IOStackOperation* op) {
    if (!ReadAndInitializeMetadata(op->file)) return false;
    // The conversion has replaced the file's stack, so the operation starts again at its top and
    // reaches DeltaRead; passing it down from this layer would follow the old stack.
    return Dispatch(op->file->stack, op);
}

bool MetadataGetSize(const IOLayerTable*, IOStackOperation* op) {
    // Before the conversion the entry still holds the size of the patched file, so no header read
    // is needed. DeltaGetSize later gives the same number from m_targetSize.
    op->size = static_cast<int64_t>(op->file->entry.fileSize);
    return true;
}

// --- patch-on-read layer --------------------------------------------------------------------------------

bool DeltaOpen(const IOLayerTable* table, IOStackOperation* op) {
    IOFileObject* file = op->file;
    // Owned locally until the open is far enough along; an early return frees it while patchState
    // is still null, so the close in FailOpen does not free it twice.
    auto state = std::make_unique<DeltaData>(file, table);
    if (op->callerBuffer == nullptr) {  // a delta being written
        if (!PassDown(table, op)) {
            PushArchiveError(131, "%s - stack open error", kOpenName);
            return false;
        }
        state->SetWriter();
        file->patchState = state.release();
        return true;
    }
    // Has to run before the open is passed down, so that the lower layers see an entry describing
    // the patch bytes without the delta header.
    if (!state->AdjustHandleBlockEntry(static_cast<const uint8_t*>(op->callerBuffer))) {
        PushArchiveError(131, "%s - InitializeDeltaData error", kOpenName);
        return FailOpen(file);
    }
    const uint64_t sector = file->archive != nullptr ? file->archive->sectorSize : 0;
    // Sets the flag when the target needs fewer sectors than the delta. With 4096-byte sectors, a
    // target of 5000 and a delta of 9000 need 2 and 3, so it is set; 9000 and 10000 both need 3,
    // so it is not.
    if (sector != 0 && state->TargetSize() < k4GiB && state->DeltaSize() >= sector &&
        state->TargetSize() < state->DeltaSize() &&
        (state->TargetSize() + sector - 1) / sector < (state->DeltaSize() + sector - 1) / sector) {
        op->flags |= kOpenOwnSectorTable;
    }
    // The handler the metadata read left behind hands its lower file (a chunk verifier) to the new one.
    LateOwned<IOHandler> previous = std::move(file->handler);
    if (!PassDown(table, op)) return FailOpen(file);
    // The old handler was set aside before the open because the lower layers install a new one; it
    // must live until its lower file has been handed over.
    if (previous != nullptr && file->handler != nullptr) file->handler->SetLower(previous->Lower());
    previous.reset();
    DeltaData* delta = state.release();
    // Ownership moves to the file before the chain is prepared. If that fails, the close in
    // FailOpen frees the state through DeltaClose, so the pointer must not be used afterwards.
    file->patchState = delta;
    // Opens only the direct source; the deeper levels wait for the first read. Raw deltas need no
    // source at all.
    if (!RawDeltas(file, 0) && !delta->PrepareChain(false)) return FailOpen(file);
    return true;
}

bool DeltaClose(const IOLayerTable* table, IOStackOperation* op) {
    std::unique_ptr<DeltaData> state(DeltaOf(op->file));
    op->file->patchState = nullptr;
    // The delta header is written through the file's handler, so this comes before the lower
    // layers close.
    const bool written = state == nullptr || !state->IsWriter() || state->FinishWriting();
    state.reset();
    // PassDown stands first so that the lower layers are closed even when finishing the write
    // failed.
    return PassDown(table, op) && written;
}

bool DeltaRead(const IOLayerTable* table, IOStackOperation* op) {
    DeltaData* state = DeltaOf(op->file);
    // For raw deltas the reader gets the patch bytes themselves.
    if (state == nullptr || RawDeltas(op->file, 0)) return PassDown(table, op);
    // Runs on every read, but digests already found and sources already open are kept, so repeats
    // cost little.
    if (op->offset < 0 || !state->PrepareChain(true)) return false;
    return state->Read(static_cast<uint8_t*>(op->data), static_cast<uint64_t>(op->offset), &op->length);
}

bool DeltaWrite(const IOLayerTable*, IOStackOperation* op) {
    DeltaData* state = DeltaOf(op->file);
    return state != nullptr && state->Write(op);
}

bool DeltaGetSize(const IOLayerTable* table, IOStackOperation* op) {
    DeltaData* state = DeltaOf(op->file);
    // While a delta is being written, the lower layers know the size.
    if (state == nullptr || state->IsWriter()) return PassDown(table, op);
    op->size = static_cast<int64_t>(RawDeltas(op->file, 0) ? state->DeltaSize() : state->TargetSize());
    return true;
}

const IOLayerTable& MetadataLayer() {
    // Built on first use; being static, it stays valid for as long as the registration refers to
    // it.
    static const IOLayerTable table = MakeLayerTable(IO_LAYER_METADATA, "Metadata",
                                                     {{IO_OPEN, MetadataOpen},
                                                      {IO_CLOSE, MetadataClose},
                                                      {IO_READ, MetadataRead},
                                                      {IO_GET_SIZE, MetadataGetSize}});
    return table;
}

const IOLayerTable& PatchOnReadLayer() {
    static const IOLayerTable table = MakeLayerTable(IO_LAYER_PATCH, "PatchOnRead",
                                                     {{IO_OPEN, DeltaOpen},
                                                      {IO_CLOSE, DeltaClose},
                                                      {IO_READ, DeltaRead},
                                                      {IO_WRITE, DeltaWrite},
                                                      {IO_GET_SIZE, DeltaGetSize}});
    return table;
}

}  // namespace

void InstallPatchOnRead(OpenDeltaSourceHook openSource, RepairDeltaFileHook repair) {
    // The hooks are stored before the layers are registered, so a file opened through them already
    // finds both.
    g_openSource.store(openSource, std::memory_order_release);
    g_repair.store(repair, std::memory_order_release);
    RegisterLayerTable(MetadataLayer());
    RegisterLayerTable(PatchOnReadLayer());
}

bool ReadAndInitializeMetadata(IOFileObject* file) {
    MetadataState* metadata = MetadataOf(file);
    // No metadata state means the file is already converted or never had this layer. Both count as
    // success, which lets callers use this on any file and as often as they like.
    if (metadata == nullptr) return true;
    TsrArchive* archive = file->archive;
    if (archive == nullptr || !archive->container) return false;
    // Copied out because the state is deleted before the second open needs the flags.
    const uint32_t openFlags = metadata->openFlags;
    // The verifier goes in before the first read, so that the header bytes also pass through it.
    if (archive->HasRawChunkMD5() && file->handler == nullptr) {
        const HZFILERecord record(file);
        if (!Veltrane::Tessary::AttachChunkVerifier(record, archive->header.rawChunkSize, openFlags))
            return false;
    }
    uint8_t header[kMetadataReadLimit] = {};
    uint32_t got = static_cast<uint32_t>(std::min<uint64_t>(kMetadataReadLimit, file->entry.storedSize));
    bool read = false;
    // The handler is asked for offset 0 of the file, while the container needs the absolute stored
    // offset.
    if (file->handler != nullptr && file->readEntry != nullptr) {
        read = file->readEntry(file->handler.get(), header, 0, &got);
        if (!read) PushArchiveError(ZFILE_ERROR_CANNOT_OPEN, "%s - fail in readFunc ", kMetadataName);
    } else {
        read = archive->container.Read(header, static_cast<int64_t>(file->entry.storedOffset), &got);
        if (!read) PushArchiveError(ZFILE_ERROR_CANNOT_OPEN, "%s - fail in Read", kMetadataName);
    }
    // The whole header must have been read: its size and digest fields are used.
    if (read && got < kDeltaHeaderSize) {
        PushArchiveError(ZFILE_ERROR_CANNOT_OPEN, "%s - read incomplete %d", kMetadataName,
                         static_cast<int>(got));
        read = false;
    }
    // A valid header starts with its own size, followed by the delta kind.
    if (read &&
        (header[2] != 0 || ReadU32(header) != kDeltaHeaderSize || ReadU32(header + 4) != kDeltaKind)) {
        PushArchiveError(131, "%s - meta corrupted %u %d", kMetadataName, static_cast<unsigned>(header[2]),
                         static_cast<int>(ReadU32(header + 4)));
        read = false;
    }
    if (!read) {
        // Dropping the handler lets a later attempt attach a fresh one. The metadata state stays,
        // so the next read tries again.
        file->handler.reset();
        return false;
    }
    // The stack without the metadata layer, with the patch-on-read layer; the object opens again through it.
    const IOLayerTable* stack =
        IOStackManager::GetStack((file->stack->mask & ~IO_LAYER_METADATA) | IO_LAYER_PATCH);
    if (stack == nullptr) return false;
    // State, pointer and stack change together, which keeps MetadataOf and DeltaOf from casting to
    // the wrong type.
    delete metadata;
    file->patchState = nullptr;
    file->stack = stack;
    IOStackOperation op{};
    op.operation = IO_OPEN;
    op.file = file;
    op.name = file->name.c_str();
    op.flags = openFlags | kOpenKeepEntry;
    op.entry = &file->entry;
    op.blockIndex = file->blockIndex;
    // Points into this function's stack frame. DeltaOpen copies what it needs during the dispatch
    // and must not keep the pointer; a non-null value also tells it that this is a read.
    op.callerBuffer = header;
    op.archive = archive;
    op.sourceHandle = file->sourceArchive;
    return Dispatch(stack, &op);
}

DeltaData::DeltaData(IOFileObject* file, const IOLayerTable* layer) : m_file(file), m_layer(layer) {
    // Started for every object, though only Write feeds it and only FinishWriting uses the result.
    Veltrane::Hash::MD5Init(&m_writtenMD5);
}

// Turns the entry from describing the patched file into describing the patch: offset and stored
// size skip the header and the file size becomes the delta size. It must run once per open, since
// a second call would skip the header length again.
bool DeltaData::AdjustHandleBlockEntry(const uint8_t* header) {
    m_deltaSize = ReadU32(header + 8);
    if (m_deltaSize == 0) {
        PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "%s - m_deltaSize is 0", kAdjustName);
        return false;
    }
    Veltrane::Tessary::FileBlockEntry& entry = m_file->entry;
    if (entry.storedSize < kDeltaHeaderSize) return false;
    std::memcpy(m_patchMD5, header + 12, 16);
    // Taken before fileSize is overwritten below; afterwards this member is the only place here
    // that holds the patched size.
    m_targetSize = entry.fileSize;
    entry.storedOffset += kDeltaHeaderSize;
    entry.storedSize -= kDeltaHeaderSize;
    entry.fileSize = m_deltaSize;
    return true;
}

// Reads patch bytes through the layers below this one, so it does not come back into DeltaRead. A
// short read counts as a failure.
bool DeltaData::ReadLower(uint8_t* out, uint64_t offset, uint32_t length) {
    IOStackOperation op{};
    op.operation = IO_READ;
    op.file = m_file;
    op.data = out;
    op.offset = static_cast<int64_t>(offset);
    op.length = length;
    return PassDown(m_layer, &op) && op.length == length;
}

// Walks the chunks by the same rules as FindPatchChunk, but reads only the heads from the file
// instead of loading the whole patch.
bool DeltaData::FindDigests() {
    if (m_digestsKnown) return true;
    uint64_t position = 0;
    for (;;) {
        uint8_t head[8];
        if (position + sizeof head > m_deltaSize || !ReadLower(head, position, sizeof head)) return false;
        const uint32_t tag = ReadU32(head);
        const uint32_t size = ReadU32(head + 4);
        if (tag == Veltrane::PATCH_TAG_MD5) break;
        const uint64_t step = tag == Veltrane::PATCH_TAG_PTCH ? kPtchChunkSize : size;
        // A step of 0 would loop forever, and one below 8 would read the same head bytes again.
        if (step < sizeof head) return false;
        position += step;
    }
    uint8_t digests[32];
    // With "MD5_" at 16 the digests fill bytes 24 to 55, so the delta must have at least 56 bytes.
    if (position + 8 + sizeof digests > m_deltaSize || !ReadLower(digests, position + 8, sizeof digests))
        return false;
    std::memcpy(m_sourceMD5, digests, 16);
    std::memcpy(m_targetMD5, digests + 16, 16);
    if (SameDigest(m_sourceMD5, m_targetMD5)) return false;  // a patch from a file to itself
    // Set only after every check has passed, so a failed search is repeated on the next call.
    m_digestsKnown = true;
    return true;
}

bool DeltaData::Digests(uint8_t source[16], uint8_t target[16]) {
    if (!FindDigests()) return false;
    std::memcpy(source, m_sourceMD5, 16);
    std::memcpy(target, m_targetMD5, 16);
    return true;
}

bool GetDeltaDigests(const HZFILERecord& file, uint8_t source[16], uint8_t target[16]) {
    // Gives null for an empty record and for a file without the patch layer, including one whose
    // metadata has not been read yet.
    DeltaData* delta = file ? DeltaOf(file.Get()) : nullptr;
    return delta != nullptr && delta->Digests(source, target);
}

bool DeltaData::OpenSrcFile() {
    if (m_source) return true;
    const OpenDeltaSourceHook open = g_openSource.load(std::memory_order_acquire);
    // The archive the file was found through takes precedence; the archive that holds it is the
    // fallback.
    const Veltrane::Tessary::ArchiveHandle foundIn =
        m_file->sourceArchive != 0 ? m_file->sourceArchive
                                   : (m_file->archive != nullptr ? m_file->archive->handle : 0);
    // The source is looked up by name and by digest, so FindDigests must have succeeded first.
    if (open == nullptr || !open(foundIn, m_file->name.c_str(), m_sourceMD5, &m_source)) {
        PushArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - fail to open ", kOpenSourceName);
        m_file->patchChainComplete = 0;
        return false;
    }
    return true;
}

// Without recursion this finds the digests and opens the direct source. With it, the loop goes on
// from source to source until it meets a file that is not a delta.
bool DeltaData::PrepareChain(bool recursion) {
    if (!FindDigests() || !OpenSrcFile()) return false;
    if (!recursion) return true;
    // Down the chain: every source that is itself a delta has its metadata read, which opens its source.
    IOFileObject* current = m_source.Get();
    for (int depth = 0; current != nullptr; ++depth) {
        // The depth limit ends a chain that leads back to itself.
        if (depth > 64 || !ReadAndInitializeMetadata(current)) {
            m_file->patchChainComplete = 0;
            return false;
        }
        DeltaData* delta = DeltaOf(current);
        // A file without delta state is a complete version and ends the chain.
        if (delta == nullptr) break;
        if (!delta->PrepareChain(false)) {
            m_file->patchChainComplete = 0;
            return false;
        }
        current = delta->m_source.Get();
    }
    return true;
}

DeltaData* DeltaData::SourceDelta() const {
    return m_source ? DeltaOf(m_source.Get()) : nullptr;
}

bool DeltaData::Read(uint8_t* buffer, uint64_t offset, uint32_t* length) {
    // An offset equal to the size is allowed and reads zero bytes; only offsets beyond it fail.
    if (offset > m_targetSize) return false;
    // With a target of 1000 bytes, a read of 200 at offset 900 is cut to 100.
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(*length, m_targetSize - offset));
    *length = count;
    if (count == 0) return true;
    if (!m_appliedReady) {
        // A read of the whole file is patched straight into the caller's buffer. Nothing is
        // cached, so a second such read patches again unless the cache was filled in between.
        if (offset == 0 && count == m_targetSize) {
            if (PatchIntoBuffer(buffer)) return true;
            PushArchiveError(131, "%s - PatchIntoAppliedBuffer error %lld %d %llu", kReadName,
                             static_cast<long long>(offset), static_cast<int>(count),
                             static_cast<unsigned long long>(m_targetSize));
            *length = 0;
            return false;
        }
        // A patch can only produce the whole target, so a partial read builds it once and later
        // reads are served from this copy.
        m_applied.assign(m_targetSize, 0);
        if (!PatchIntoBuffer(m_applied.data())) {
            m_applied.clear();
            PushArchiveError(131, "%s - PatchIntoAppliedBuffer error %lld %d %llu", kReadName,
                             static_cast<long long>(offset), static_cast<int>(count),
                             static_cast<unsigned long long>(m_targetSize));
            *length = 0;
            return false;
        }
        m_appliedReady = true;
    }
    std::memcpy(buffer, m_applied.data() + offset, count);
    return true;
}

// Used only for the oldest delta of a chain, whose source is a complete file. The loaded bytes
// must match the digest in the patch.
bool DeltaData::ReadSource(std::vector<uint8_t>* out) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Asked again on the second attempt, since a repair may have changed the file.
        const uint64_t size = m_source.GetSize();
        if (size >= k4GiB) return false;
        out->assign(size, 0);
        uint32_t got = static_cast<uint32_t>(size);
        uint8_t digest[16];
        if (m_source.Read(out->data(), 0, &got) && got == size) {
            Veltrane::Hash::MD5(digest, out->data(), out->size());
            if (SameDigest(digest, m_sourceMD5)) return true;
        }
        PushArchiveError(ZFILE_ERROR_CANNOT_OPEN, "%s - Read source error %u", kReadSourceName,
                         static_cast<unsigned>(size));
        // One repair is tried, after the first failure; a second failure ends the loop and returns
        // false.
        if (attempt == 0 && !RepairOnce(&m_source)) return false;
    }
    return false;
}

bool DeltaData::ReadPatch(std::vector<uint8_t>* out) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        out->assign(m_deltaSize, 0);
        uint8_t digest[16];
        if (ReadLower(out->data(), 0, m_deltaSize)) {
            Veltrane::Hash::MD5(digest, out->data(), out->size());
            // This digest comes from the delta header and covers all bytes of the patch, so damage
            // is noticed before the patch is applied.
            if (SameDigest(digest, m_patchMD5)) return true;
        }
        PushArchiveError(ZFILE_ERROR_CANNOT_OPEN, "%s - Read delta error %lld %u", kPatchLevelName, 0LL,
                         m_deltaSize);
        HZFILERecord self(m_file);
        if (attempt == 0 && !RepairOnce(&self)) return false;
    }
    return false;
}

bool DeltaData::PatchLevel(const std::vector<uint8_t>& source, uint8_t* output) {
    // Declared before the loaded patch so that it is destroyed after it: Patch keeps a pointer
    // into these bytes.
    std::vector<uint8_t> patch;
    if (m_targetSize >= k4GiB || source.size() >= k4GiB || !ReadPatch(&patch)) return false;
    const std::unique_ptr<Veltrane::Patch> loaded = Veltrane::Patch::Load(m_deltaSize, patch.data());
    if (loaded == nullptr || !loaded->Apply(source.data(), static_cast<uint32_t>(source.size()), output,
                                            static_cast<uint32_t>(m_targetSize))) {
        return false;
    }
    uint8_t digest[16];
    // The chunked Apply does not compare its result with the target digest, so this is where a
    // wrong result is caught.
    Veltrane::Hash::MD5(digest, output, m_targetSize);
    return SameDigest(digest, m_targetMD5);
}

bool DeltaData::PatchIntoBuffer(uint8_t* output) {
    // Ordered from this delta to the oldest one; index 0 is the version the caller wants.
    std::vector<DeltaData*> levels{this};
    for (DeltaData* next = SourceDelta(); next != nullptr; next = next->SourceDelta()) {
        // Stops on a delta that is already in the list, which would otherwise be followed forever.
        if (levels.size() > 64 || std::find(levels.begin(), levels.end(), next) != levels.end()) return false;
        levels.push_back(next);
    }
    DeltaData* oldest = levels.back();
    if (!oldest->m_source) return false;
    std::vector<uint8_t> current;
    if (!oldest->ReadSource(&current)) return false;
    // Runs from the oldest level to the newest, since each level needs the version before it. With
    // three levels, 2 and 1 write to buffers of their own and 0 writes to the output.
    for (size_t i = levels.size(); i-- > 0;) {
        DeltaData* level = levels[i];
        std::vector<uint8_t> next;
        uint8_t* into = output;
        if (i != 0) {
            next.assign(level->m_targetSize, 0);
            into = next.data();
        }
        if (!level->PatchLevel(current, into)) {
            PushArchiveError(131, "%s - PatchLevel error", kPatchName);
            return false;
        }
        // Frees the version just used, so at most two intermediate versions are in memory at once.
        current = std::move(next);
    }
    return true;
}

// The first write must contain both chunks completely, at least 56 bytes, because sizes, digests
// and the file's place are taken from it.
bool DeltaData::Write(IOStackOperation* op) {
    const auto* data = static_cast<const uint8_t*>(op->data);
    if (!m_writeStarted) {
        // The patch written must start with its "PTCH" and "MD5_" chunks.
        if (op->length < kPtchChunkSize + kMd5ChunkSize || ReadU32(data) != Veltrane::PATCH_TAG_PTCH ||
            ReadU32(data + kPtchChunkSize) != Veltrane::PATCH_TAG_MD5) {
            return false;
        }
        m_targetSize = ReadU32(data + 12);
        std::memcpy(m_sourceMD5, data + kPtchChunkSize + 8, 16);
        std::memcpy(m_targetMD5, data + kPtchChunkSize + 24, 16);
        Veltrane::Tessary::FileBlockEntry& entry = m_file->entry;
        TsrArchive* archive = m_file->archive;
        // An offset of all ones means the file has no place yet. Space for the header and for the
        // patch length declared in "PTCH" is then reserved at the end of the data, under the space
        // lock so that two writers cannot get the same range.
        if (entry.storedOffset == ~0ull && archive != nullptr) {
            std::lock_guard<Veltrane::Tessary::SpaceLock> guard(archive->spaceLock);
            m_headerPosition = archive->endOfData;
            archive->endOfData += uint64_t{ReadU32(data + 4)} + kDeltaHeaderSize;
            entry.storedOffset = m_headerPosition + kDeltaHeaderSize;
            // The handler may already hold the old offset, so it is told that the place has
            // changed.
            if (m_file->handler != nullptr) m_file->handler->ResetBaseOffset();
        } else {
            // The place is already fixed, and the header goes into the bytes directly before the
            // patch.
            m_headerPosition = entry.storedOffset - kDeltaHeaderSize;
        }
    }
    // Kept because the lower layers may change op->length.
    const uint32_t length = op->length;
    const bool ok = PassDown(m_layer, op);
    // Set only after a successful write, so a failed first write is checked again on the next try.
    if (!m_writeStarted) m_writeStarted = ok;
    if (ok) {
        // The digest follows the order of the calls and ignores op->offset, so the patch has to be
        // written from front to back.
        Veltrane::Hash::MD5Update(&m_writtenMD5, data, length);
        m_written += length;
    }
    return ok;
}

bool DeltaData::FinishWriting() {
    // If nothing was written there is no header to add, and the close still succeeds.
    if (!m_writeStarted || m_file->handler == nullptr) return true;
    uint8_t header[kDeltaHeaderSize] = {};
    Veltrane::Tessary::WriteU32(header, kDeltaHeaderSize);
    Veltrane::Tessary::WriteU32(header + 4, kDeltaKind);
    Veltrane::Tessary::WriteU32(header + 8, static_cast<uint32_t>(m_written));
    // The digest of the bytes written here, whether or not a whole-file layer followed them.
    Veltrane::Hash::MD5Final(&m_writtenMD5, header + 12);
    uint32_t length = kDeltaHeaderSize;
    const HZFILERecord& lower = m_file->handler->Lower();
    // Goes to the handler's lower file at an absolute position, bypassing the layers, so the
    // header is not counted in the digest or in m_written.
    if (!lower.Write(header, static_cast<int64_t>(m_headerPosition), &length)) return false;
    Veltrane::Tessary::FileBlockEntry& entry = m_file->entry;
    // Reverses AdjustHandleBlockEntry: the entry again starts at the header, includes it in the
    // stored size and gives the size of the patched file.
    entry.storedOffset = m_headerPosition;
    entry.storedSize += kDeltaHeaderSize;
    entry.fileSize = m_targetSize;
    std::memcpy(entry.md5, m_targetMD5, 16);
    entry.deltaFlag = 1;
    if (TsrArchive* archive = m_file->archive) {
        std::lock_guard<std::recursive_mutex> guard(archive->lock);
        // The archive keeps its own copy of the entry, updated under its lock; an index outside
        // the table is skipped.
        if (m_file->blockIndex < archive->blockEntries.size())
            archive->blockEntries[m_file->blockIndex] = entry;
    }
    return true;
}

}  // namespace System_Tessary
