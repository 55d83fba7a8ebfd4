// The archived-file layer: reads and writes of stored files through their handlers, and its open paths.
#include "tessary/archive/ArchivedFile.h"

#include "tessary/ExtensionPoints.h"
#include "tessary/archive/ErrorHandler.h"
#include "tessary/archive/IOHandler.h"
#include "tessary/archive/MD5VerifyData.h"
#include "tessary/archive/WholeFileVerify.h"
#include "tessary/io/IOStack.h"
#include "tessary/io/OpenPaths.h"
#include "tessary/util/Diagnostics.h"

namespace System_Tessary {

namespace {

using Veltrane::Tessary::PushArchiveError;
using enum Veltrane::Tessary::ZFileError;
using Veltrane::Tessary::TsrErrorHandler;

// Turns the block entry into a live file: takes the archive references, picks one handler for the
// stored data and one error handler. With flag 0x10000 the entry step is skipped, so `file->entry`
// and the references must already be in place.
bool ArchivedOpen(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    Veltrane::Tessary::TsrArchive* archive = op->archive;
    if (archive == nullptr) return false;
    if (!(op->flags & 0x10000) && !TakeArchivedFileEntry(op)) return false;
    const uint32_t blockFlags = file->entry.flags;
    // Compressed blocks go through the sector handlers unless 0x400 asks for the stored bytes. An
    // entry with a compressed bit opened with 0x200 gets WRITE_HANDLER_SECTOR_IN_PLACE; with 0x600
    // it gets WRITE_HANDLER_TESSARY_IN_PLACE.
    const bool sectored =
        (blockFlags & Veltrane::Tessary::BLOCK_COMPRESSED_MASK) != 0 && !(op->flags & 0x400);
    // Flag 0x4 alone does not select a writer: the archive must carry ARCHIVE_WRITABLE as well,
    // otherwise the open falls through to a read handler. The in-place flag 0x200 is not tied to
    // that archive flag here.
    const bool writable =
        (op->flags & 0x4) != 0 && (archive->flags & Veltrane::Tessary::ARCHIVE_WRITABLE) != 0;
    const bool inPlace = (op->flags & 0x200) != 0;
    const auto base = static_cast<int64_t>(file->entry.storedOffset);
    if (inPlace || writable) {
        const auto factory = Veltrane::Tessary::GetWritingHooks().makeWriteHandler;
        const WriteHandlerKind kind =
            inPlace ? (sectored ? WRITE_HANDLER_SECTOR_IN_PLACE : WRITE_HANDLER_TESSARY_IN_PLACE)
                    : (sectored ? WRITE_HANDLER_SECTOR : WRITE_HANDLER_TESSARY);
        if (factory != nullptr)
            file->handler =
                Own<IOHandler>(factory(kind, file, archive->container, base, archive->sectorSize));
        // Reached with null both when no write factory is installed and when the factory declines.
        // The references taken above are given back here, so a failed open leaves no archive held.
        if (file->handler == nullptr) {
            PushArchiveError(ZFILE_ERROR_CANNOT_OPEN, "%s - no writer for '%s'",
                             "System_Tessary::ArchivedFile::Open", file->name.c_str());
            ReleaseArchiveRefs(file);
            return false;
        }
    } else if (sectored) {
        file->handler = Own<IOHandler>(
            std::make_unique<SectorReadHandler>(file, archive->container, base, archive->sectorSize));
    } else {
        file->handler = Own<IOHandler>(std::make_unique<TessaryReadHandler>(file, archive->container, base));
    }
    const Veltrane::Tessary::TessaryConfig& config = Veltrane::Tessary::GetTessaryConfig();
    // The order matters: 0x800 wins over repair on demand, which in turn needs raw chunk MD5s in
    // the archive and repair not disabled in the configuration. All other files get the plain
    // handler.
    if (op->flags & 0x800) {
        file->errorHandler =
            Own<TsrErrorHandler>(std::make_unique<Veltrane::Tessary::TsrStandaloneRepairErrorHandler>());
    } else if (archive->HasRawChunkMD5() && config.repairDisabled == 0) {
        file->errorHandler = Own<TsrErrorHandler>(Veltrane::Tessary::MakeRepairOnDemandErrorHandler());
    } else {
        file->errorHandler = Own<TsrErrorHandler>(std::make_unique<Veltrane::Tessary::TsrErrorHandler>());
    }
    return true;
}

// Finish runs first, while the handler and the archive's container are still there, and the
// references go last because the handlers were built on that container. A failing Finish changes
// only the result; the teardown is still completed.
bool ArchivedClose(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    bool ok = true;
    if (file->handler != nullptr) ok = file->handler->Finish();
    file->handler.reset();
    file->errorHandler.reset();
    ReleaseArchiveRefs(file);
    return ok;
}

// Writes are sequential: they go to `file->position` and ignore `op->offset`. The position starts
// at 0, moves on by the full length after a success and stays put after a failure, so a read in
// between also moves the next write.
bool ArchivedWrite(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    if (file->handler == nullptr || file->writeEntry == nullptr) return false;
    if (file->writeEntry(file->handler.get(), op->data, file->position, op->length)) {
        file->position += op->length;
        return true;
    }
    // The error handler is told about the failure, but its answer is dropped: the write is
    // reported as failed either way.
    if (file->errorHandler != nullptr)
        (void)file->errorHandler->HandleWriteFileError(file, op->data, file->position);
    return false;
}

// Uses the same Finish call as closing, so a file that is flushed and then closed runs Finish
// twice, and handlers must cope with that.
bool ArchivedFlush(const IOLayerTable*, IOStackOperation* op) {
    return op->file->handler != nullptr && op->file->handler->Finish();
}

// Reports the unpacked size from the file's own copy of the entry, so it follows earlier size
// changes made through ArchivedSetSize.
bool ArchivedGetSize(const IOLayerTable*, IOStackOperation* op) {
    op->size = static_cast<int64_t>(op->file->entry.fileSize);
    return true;
}

bool ArchivedSetSize(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    if (op->size < 0) return false;
    const uint64_t old = file->entry.fileSize;
    // The new size is stored before the handler is called, so a handler that looks at its file
    // sees the grown size. Only growth reserves a sector table: going from 100 to 40 just changes
    // the number.
    file->entry.fileSize = static_cast<uint64_t>(op->size);
    if (file->entry.fileSize > old && file->handler != nullptr) return file->handler->ReserveSectorTable();
    return true;
}

bool ArchivedGetPhysicalSpan(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    if (file->handler == nullptr) return false;
    // Offset and size are passed by address, so the handler's answer comes back in the same
    // operation fields that carried the request.
    return file->handler->GetPhysicalAddressSpan(&op->offset, &op->size, op->localOnly);
}

}  // namespace

// Each pointer is cleared after its release, so a second call does nothing. That lets failed opens
// and the close path both call it without counting a reference down twice.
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

// Copies the entry and name into the file, so the caller's versions need not outlive the open,
// then takes the archive references that ReleaseArchiveRefs later returns.
bool TakeArchivedFileEntry(IOStackOperation* op) {
    IOFileObject* file = op->file;
    Veltrane::Tessary::TsrArchive* archive = op->archive;
    if (op->entry != nullptr) file->entry = *op->entry;
    file->blockIndex = op->blockIndex;
    file->position = 0;
    file->name = op->name != nullptr ? op->name : "";
    // A second reference is taken only when the source is a different archive. Otherwise
    // `sourceArchive` is left alone, and ZFileGetSourceArchiveHandle falls back to the archive's
    // own handle.
    if (op->sourceHandle != 0 && op->sourceHandle != archive->handle) {
        file->sourceArchivePtr = Veltrane::Tessary::GetArchivePtr(op->sourceHandle, true);
        if (file->sourceArchivePtr == nullptr) return false;
        file->sourceArchive = op->sourceHandle;
    }
    file->archive = Veltrane::Tessary::GetArchivePtr(archive->handle, true);
    if (file->archive == nullptr) {
        // The source archive may already be held at this point, so it has to be released before
        // giving up.
        ReleaseArchiveRefs(file);
        return false;
    }
    return true;
}

// Reads at an explicit offset, clamps the amount, and returns the count actually read in
// `op->length`. An offset equal to the file size passes the range check; only negative or larger
// ones are refused.
bool tessary_read(const IOLayerTable*, IOStackOperation* op) {
    IOFileObject* file = op->file;
    const uint64_t size = file->entry.fileSize;
    if (op->offset < 0 || static_cast<uint64_t>(op->offset) > size) {
        PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld out of range (0, %llu)",
                         "System_Tessary::tessary_read", static_cast<long long>(op->offset),
                         static_cast<unsigned long long>(size));
        return false;
    }
    if (file->handler == nullptr || file->readEntry == nullptr) return false;
    // The position is set before clamping because both the clamp and the read entry work from it.
    // With a file of 100 bytes, offset 90 and a request of 20, a clamp to 10 leaves the position
    // at 100 and `op->length` at 10.
    file->position = static_cast<uint64_t>(op->offset);
    uint32_t length = file->handler->ClampAmount(op->length, file, file->position);
    if (length == 0) {
        op->length = 0;
        return true;
    }
    // The length goes in by address, so the read entry may lower it; position and result use the
    // value it leaves behind.
    if (file->readEntry(file->handler.get(), op->data, file->position, &length)) {
        file->position += length;
        op->length = length;
        return true;
    }
    if (file->errorHandler == nullptr ||
        !file->errorHandler->HandleReadTSRFileError(file, op->data, file->position, length)) {
        PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "%s - fail to repair offset %lld amount %d",
                         "System_Tessary::tessary_read", static_cast<long long>(file->position),
                         static_cast<int>(length));
    }
    op->length = 0;
    return false;
}

}  // namespace System_Tessary

namespace Veltrane::Tessary {

using namespace System_Tessary;

namespace {

// The IO stack knows the layer only as a stand-in until this module registers it, before main runs; any
// program that opens archived files links this module.
const bool g_archivedFileLayerRegistered = [] {
    RegisterLayerTable(GetArchivedFileLayer());
    RegisterLayerTable(GetMD5VerifyDataLayer());
    RegisterLayerTable(GetWholeFileVerifyLayer());
    // AttachChunkVerifier reaches the MD5 code through these hooks, not by a direct call.
    InstallVerificationHooks(VerificationHooks{&AttachMD5Verifier, &SetMD5VerifierBase});
    return true;
}();

}  // namespace

const IOLayerTable& GetArchivedFileLayer() {
    // Built on first use, so the registration above can call this during static initialization
    // without depending on another global being constructed. Later calls return the same table.
    static const IOLayerTable table = MakeLayerTable(IO_LAYER_ARCHIVED_FILE, "ArchivedFile",
                                                     {{IO_OPEN, ArchivedOpen},
                                                      {IO_CLOSE, ArchivedClose},
                                                      {IO_READ, tessary_read},
                                                      {IO_WRITE, ArchivedWrite},
                                                      {IO_FLUSH, ArchivedFlush},
                                                      {IO_GET_SIZE, ArchivedGetSize},
                                                      {IO_SET_SIZE, ArchivedSetSize},
                                                      {IO_GET_PHYSICAL_SPAN, ArchivedGetPhysicalSpan}});
    return table;
}

uint32_t ArchivedFileMask(const TsrArchive* archive, const FileBlockEntry& entry, uint32_t openFlags) {
    uint32_t mask = IO_LAYER_ARCHIVED_FILE;
    if (openFlags & 0x20) mask |= IO_LAYER_LOCK;
    if (entry.checkFlag != 0 && GetTessaryConfig().verificationMode != 0 && !(openFlags & 0x400)) {
        mask |= IO_LAYER_WHOLE_FILE_VERIFY;
    }
    // In-place opens take the whole-file layer from the archive's attributes, even when 0x400 or a
    // zero `checkFlag` ruled it out above. Flags 0x220 with attributes 0x4 give the archived-file,
    // lock and whole-file layers; attributes 0x2 would not add the last.
    if ((openFlags & 0x200) && (archive->attributesFlags & 0x5) != 0) mask |= IO_LAYER_WHOLE_FILE_VERIFY;
    if (entry.flags & BLOCK_METADATA_MASK) mask |= IO_LAYER_METADATA;
    return mask;
}

bool OpenArchivedFile(const char* name, ArchiveHandle sourceHandle, TsrArchive* archive,
                      const FileBlockEntry& entry, uint32_t blockIndex, uint32_t openFlags,
                      HZFILERecord* out) {
    out->Reset();
    if (archive == nullptr || !archive->container) return false;
    // Stored bytes must lie inside the container: a damaged entry must not send reads elsewhere.
    const uint64_t containerSize = archive->container.GetSize();
    // Subtracting instead of adding avoids 64-bit overflow, and the first test keeps the
    // subtraction from wrapping. In a container of 1000 bytes, offset 900 with size 200 is refused
    // because only 100 remain.
    if (entry.storedOffset > containerSize || entry.storedSize > containerSize - entry.storedOffset) {
        PushArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - entry out of range %llu %llu", "OpenArchivedFile",
                         static_cast<unsigned long long>(entry.storedOffset),
                         static_cast<unsigned long long>(entry.storedSize));
        return false;
    }
    // In-place opens need the archive prepared for writing first; with no such hook installed they
    // are refused.
    if (openFlags & 0x200) {
        const auto prepare = GetWritingHooks().prepareArchiveWrite;
        if (prepare == nullptr || !prepare(archive)) return false;
    }
    IOStackOperation op{};
    op.name = name;
    op.flags = openFlags;
    op.entry = &entry;
    op.blockIndex = blockIndex;
    op.archive = archive;
    op.sourceHandle = sourceHandle;
    if (!OpenFileObject(ArchivedFileMask(archive, entry, openFlags), op, out)) return false;
    // The verifier attaches to an already open file, so a failure must reset `out` to close it
    // again. Metadata entries are left out.
    if (!(entry.flags & BLOCK_METADATA_MASK) && archive->HasRawChunkMD5() &&
        !AttachChunkVerifier(*out, archive->header.rawChunkSize, openFlags)) {
        out->Reset();
        return false;
    }
    return true;
}

bool CreateArchivedFile(const char* name, TsrArchive* archive, uint32_t openFlags,
                        const FileBlockEntry& entry, uint32_t blockIndex, HZFILERecord* out) {
    out->Reset();
    if (archive == nullptr || !archive->container) return false;
    uint32_t mask = IO_LAYER_ARCHIVED_FILE;
    if ((archive->attributesFlags & 0x5) != 0 && !(openFlags & 0x400)) mask |= IO_LAYER_WHOLE_FILE_VERIFY;
    if (openFlags & 0x20) mask |= IO_LAYER_LOCK;
    if (entry.flags & 0x100000) mask |= IO_LAYER_PATCH;
    IOStackOperation op{};
    op.name = name;
    // Adding 0x4 makes ArchivedOpen consider a write handler, whatever flags the caller passed.
    op.flags = openFlags | 0x4;
    op.entry = &entry;
    op.blockIndex = blockIndex;
    op.archive = archive;
    if (!OpenFileObject(mask, op, out)) return false;
    // An entry with both sizes zero gets no chunk verifier.
    if (archive->HasRawChunkMD5() && (entry.storedSize != 0 || entry.fileSize != 0) &&
        !AttachChunkVerifier(*out, archive->header.rawChunkSize, openFlags)) {
        out->Reset();
        return false;
    }
    return true;
}

bool AttachChunkVerifier(const HZFILERecord& file, uint32_t rawChunkSize, uint32_t openFlags) {
    const auto hook = GetVerificationHooks().attachChunkVerifier;
    // Having no hook counts as success, so files still open when no verifier is installed.
    return hook == nullptr || hook(file, rawChunkSize, openFlags);
}

Veltrane::File::StreamRecord* ZFileGetArchiveBaseStream(const HZFILERecord& file) {
    if (!file || file->archive == nullptr || !file->archive->container) return nullptr;
    return file->archive->container->stream;
}
ArchiveHandle ZFileGetArchiveHandle(const HZFILERecord& file) {
    return (file && file->archive != nullptr) ? file->archive->handle : 0;
}
ArchiveHandle ZFileGetSourceArchiveHandle(const HZFILERecord& file) {
    if (!file) return 0;
    return file->sourceArchive != 0 ? file->sourceArchive : ZFileGetArchiveHandle(file);
}

}  // namespace Veltrane::Tessary
