// The streaming file-system layer.
#include "streaming/filesystem/FileStackStreaming.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "foundation/file/FileErrorState.h"
#include "foundation/file/Inode.h"
#include "foundation/memory/Memory.h"
#include "platform/error/Win32Error.h"
#include "streaming/manifest/ManifestInfo.h"
#include "streaming/util/StreamingError.h"
#include "streaming/util/StreamingState.h"

namespace FileStack_Streaming {

namespace File = Veltrane::File;
namespace Storage = Veltrane::Storage;
using Veltrane::Streaming::GetManifest;

namespace {

// What the layer hangs on a streamed record.
struct LayerBinding : File::StreamBinding {
    // Holds the storage unit for as long as the record is open; deleting the LayerBinding lets it
    // go.
    Storage::StorageBinding unit;
    // The record's key in byInode, needed again at close and to find the manifest's size.
    uint32_t inode = 0;
    // How many opens share the record. Two opens make it 2, the first close leaves 1, and the
    // second close frees the record.
    int32_t openCount = 0;
    File::FileInfo saved{};
};

// Both maps change together under the lock: a file that is open has one entry in each.
// StreamingOpenSlot relies on this when it looks up a record found by inode with at(), which would
// throw if the entry were absent.
struct OpenFiles {
    // Recursive: opening a record's partial file runs file calls that pass through this layer again.
    std::recursive_mutex lock;
    // One record for each open manifest file, so a second open of the same file finds the first
    // one's record.
    std::map<uint32_t, File::StreamRecord*> byInode;
    // The authority on which records belong to this layer, and the owner of their bindings.
    std::map<File::StreamRecord*, LayerBinding*> records;
};

OpenFiles& Open() {
    static OpenFiles files;
    return files;
}

std::atomic<void (*)()> g_shutdownHandler{nullptr};

// Compares only the pointer and never reads the record, so a record unknown to the map simply
// gives null.
LayerBinding* BindingOf(File::StreamRecord* stream) {  // lock held
    if (stream == nullptr) return nullptr;
    auto found = Open().records.find(stream);
    return found == Open().records.end() ? nullptr : found->second;
}

// The field is read without the open-files lock, so the access is atomic; the acquire pairs with
// the release stores in StreamingOpen and StreamingShutdown.
File::StreamBinding* LoadBinding(File::StreamRecord* stream) {
    return std::atomic_ref<File::StreamBinding*>(stream->binding).load(std::memory_order_acquire);
}

// Records of the layers below carry no binding: they pass without the open-files lock, which the storage
// thread would otherwise take while it holds the storage lock.
bool IsOurs(File::StreamRecord* stream) {
    if (stream == nullptr || LoadBinding(stream) == nullptr) return false;
    // A binding alone is not enough: the map confirms under the lock that the record is still open
    // here.
    std::lock_guard<std::recursive_mutex> guard(Open().lock);
    return BindingOf(stream) != nullptr;
}

// A record like the disk layer's (zero-filled, path behind it, from the memory stack), so that whoever
// frees it after the layer went away frees it the same way.
File::StreamRecord* NewRecord(const char* path) {
    // One block holds the record and its path, so a single Free releases both. For the path "a/b"
    // the block is the record's size plus 4 bytes: three characters and the terminator.
    const size_t length = std::strlen(path);
    void* block = nullptr;
    if (!Veltrane::Memory::Allocate(sizeof(File::StreamRecord) + length + 1, Veltrane::Memory::FLAG_ZERO_FILL,
                                    &block, "FileStack_Streaming"))
        return nullptr;
    auto* record = static_cast<File::StreamRecord*>(block);
    // The path starts right behind the record.
    char* copy = reinterpret_cast<char*>(record + 1);
    std::memcpy(copy, path, length + 1);
    record->path = copy;
    // A streamed record has no disk handle of its own; its bytes come from the storage unit.
    record->handle = File::StreamRecord::kInvalidHandle;
    record->info.name = copy;
    return record;
}

void FreeRecord(File::StreamRecord* record) {
    (void)File::StreamRecord::Unregister(record);  // only for the leak report
    Veltrane::Memory::Free(record);
}

// A size of 0 or less is reported as size 0 with the directory type; the clamp keeps a negative
// size from turning into a huge unsigned one. The name is kept as a pointer, so it must live as
// long as the info does.
void FillInfo(File::FileInfo* info, const char* name, int64_t size) {
    *info = File::FileInfo{};
    info->name = name;
    info->size = size > 0 ? static_cast<uint64_t>(size) : 0;
    info->attributes = File::ATTRIBUTE_REGULAR;
    info->regularFile = static_cast<uint8_t>(File::ATTRIBUTE_REGULAR);
    info->type = size > 0 ? File::FILE_TYPE_FILE : File::FILE_TYPE_DIRECTORY;
}

// Null means that the layer below should answer: the path is null, streaming is stopped or the
// manifest does not list the file.
Veltrane::Streaming::Manifests::FileItem* ManifestFile(const char* path) {
    if (path == nullptr || !Veltrane::Streaming::IsStreamingRunning()) return nullptr;
    return GetManifest()->FindFile(Veltrane::Inode::GetInode(path));
}

// Returns false so that a slot can set the error and fail in one statement.
bool FailInvalid() {
    File::SetError(File::ERROR_KIND_GENERAL, platform::win32::kInvalidHandle);
    return false;
}

// Makes sure the unit has a store for this version of the file, then ties the binding to the
// record. The caller holds the open-files lock and still owns both objects when this fails.
bool StreamingOpen(File::StreamRecord* record, LayerBinding* binding,
                   const Veltrane::Streaming::Manifests::FileItem* file, uint32_t openFlags) {
    Storage::StorageUnit* unit = binding->unit.GetUnit();
    {
        // Exclusive access waits for running reads and writes to finish, as the store and its
        // source may be replaced here.
        std::unique_lock<std::shared_mutex> access(unit->Access());
        Storage::PartialFileBase* store = unit->GetStore();
        const auto size = static_cast<uint64_t>(file->m_size);
        // A store already open for the same local path, size and version is kept, together with
        // what it has fetched.
        if (store == nullptr || !store->Matches(file->m_localPath, size, file->m_fileVersion)) {
            std::unique_ptr<Storage::PartialFileBase> opened;
            // The store's own file calls go through a stack without this layer, straight to the
            // layers that hold the real file.
            const File::Stack below = File::GetStackWithoutStreaming();
            if ((openFlags & File::OPEN_SPLIT_PARTIAL) != 0) {
                opened = Storage::SplitPartialFile::Open(below, file->m_localPath, size, file->m_fileVersion);
            } else {
                opened = Storage::PartialFile::Open(below, file->m_localPath, size, file->m_fileVersion);
            }
            // Fails before the unit or the record has been changed, so an earlier store stays in
            // the unit.
            if (!opened) {
                File::PushError(0, "FileStack_Streaming::StreamingOpen - Unable to open the storage file",
                                File::ERROR_FLAG_STREAMING);
                return false;
            }
            // The store and its HTTP source change in one step, so both are built for the same
            // size.
            unit->Replace(std::move(opened),
                          std::make_unique<Storage::HttpSource>(GetManifest(), file->m_inode, size), size);
        }
    }
    binding->inode = file->m_inode;
    binding->openCount = 0;
    binding->saved = record->info;
    FillInfo(&record->info, record->path, file->m_size);
    record->infoValid = 1;
    // From here on the lock-free checks take the record for a streamed one.
    std::atomic_ref<File::StreamBinding*>(record->binding).store(binding, std::memory_order_release);
    binding->storage = &binding->unit;
    return true;
}

}  // namespace

// The default for each operation the layer does not handle. A streamed record would mean nothing
// to the layers below, so it fails here with an invalid handle.
bool PassDown(File::StackNode* node, File::Request* request) {
    if (request->stream != nullptr && IsOurs(request->stream)) return FailInvalid();
    return File::DispatchLower(node, request);
}

// Folders and files outside the manifest go to the layer below.
bool StreamingOpenSlot(File::StackNode* node, File::Request* request) {
    const Veltrane::Streaming::Manifests::FileItem* file = ManifestFile(request->path);
    if (file == nullptr || file->IsFolder()) return File::DispatchLower(node, request);
    OpenFiles& files = Open();
    // Held for the whole open, so two threads opening the same file cannot each build a record.
    std::lock_guard<std::recursive_mutex> guard(files.lock);
    auto existing = files.byInode.find(file->m_inode);
    // Later opens share the first record, which keeps the flags it was first opened with. Each of
    // them needs its own close.
    if (existing != files.byInode.end()) {
        ++files.records.at(existing->second)->openCount;
        request->stream = existing->second;
        return true;
    }
    File::StreamRecord* record = NewRecord(request->path);
    if (record == nullptr) {
        File::SetError(File::ERROR_KIND_OPEN, platform::win32::kNotEnoughMemory);
        return false;
    }
    record->openFlags = request->openFlags;
    auto* binding = new LayerBinding();
    // The unit must be assigned first, because StreamingOpen works on it. On failure the record is
    // in neither map and not yet registered, so freeing its memory is enough.
    if (!binding->unit.Assign(file->m_inode, true) ||
        !StreamingOpen(record, binding, file, request->openFlags)) {
        delete binding;
        Veltrane::Memory::Free(record);
        return false;
    }
    binding->openCount = 1;
    files.byInode[file->m_inode] = record;
    files.records[record] = binding;
    (void)File::StreamRecord::Register(record);  // only for the leak report
    request->stream = record;
    return true;
}

// Only the last close tears the record down; earlier ones just lower the count and leave the
// record valid for the other openers.
bool StreamingClose(File::StackNode* node, File::Request* request) {
    File::StreamRecord* record = request->stream;
    // Disk records leave here without touching the open-files lock.
    if (record == nullptr || LoadBinding(record) == nullptr) return File::DispatchLower(node, request);
    LayerBinding* gone = nullptr;
    {
        OpenFiles& files = Open();
        std::lock_guard<std::recursive_mutex> guard(files.lock);
        LayerBinding* binding = BindingOf(record);
        if (binding == nullptr) return File::DispatchLower(node, request);
        if (--binding->openCount > 0) return true;
        files.records.erase(record);
        // The entry is removed only if it still names this record.
        auto at = files.byInode.find(binding->inode);
        if (at != files.byInode.end() && at->second == record) files.byInode.erase(at);
        gone = binding;
    }
    delete gone;  // releases the unit outside the open-files lock
    FreeRecord(record);
    request->stream = nullptr;
    return true;
}

// Takes the unit under the open-files lock and fetches after releasing it, so a slow download does
// not block opens and closes of other files.
bool StreamingReadAt(File::StackNode* node, File::Request* request) {
    if (request->stream == nullptr || LoadBinding(request->stream) == nullptr)
        return File::DispatchLower(node, request);
    // One look-up answers both whether the record is ours and its unit: reads are the layer's hot path.
    std::shared_ptr<Storage::StorageUnit> unit;
    {
        std::lock_guard<std::recursive_mutex> guard(Open().lock);
        LayerBinding* binding = BindingOf(request->stream);
        if (binding == nullptr) return File::DispatchLower(node, request);
        // The shared pointer keeps the unit alive even if another thread closes the file during
        // the read.
        unit = binding->unit.Share();
    }
    const int32_t wanted = request->byteCount;
    // Cleared first, so a failed read reports no bytes.
    request->byteCount = 0;
    if (!unit || request->buffer == nullptr || wanted < 0) return FailInvalid();
    // Readers share the access and can run side by side; only an open that checks or replaces the
    // store shuts them out.
    std::shared_lock<std::shared_mutex> access(unit->Access());
    int64_t size = wanted;
    // The size goes in as the wanted count, and whatever FetchData leaves in it becomes the byte
    // count reported to the caller.
    if (!unit->FetchData(request->offset, &size, request->buffer)) return false;
    request->byteCount = static_cast<int32_t>(size);
    return true;
}

bool StreamingRead(File::StackNode* node, File::Request* request) {
    if (!IsOurs(request->stream)) return File::DispatchLower(node, request);
    request->byteCount = 0;
    return FailInvalid();  // streamed files are read by offset only
}

// Writes go into the partial file and need streaming to be running. The result is all or nothing:
// byteCount ends as the wanted count or as 0.
bool StreamingWriteAt(File::StackNode* node, File::Request* request) {
    if (!IsOurs(request->stream)) return File::DispatchLower(node, request);
    const int32_t wanted = request->byteCount;
    request->byteCount = 0;
    // Null if the file was closed since the check above.
    const std::shared_ptr<Storage::StorageUnit> unit = GetStreamUnit(request->stream);
    if (!Veltrane::Streaming::IsStreamingRunning() || !unit) return FailInvalid();
    std::shared_lock<std::shared_mutex> access(unit->Access());
    Storage::PartialFileBase* store = unit->GetStore();
    if (store == nullptr || !store->WriteRange(request->buffer, request->offset, wanted)) return false;
    request->byteCount = wanted;
    return true;
}

bool StreamingFlush(File::StackNode* node, File::Request* request) {
    // Only streamed records skip the flush: the partial files beneath rely on the disk layer's.
    if (!IsOurs(request->stream)) return File::DispatchLower(node, request);
    return true;
}

// Answers from the manifest without opening anything, so a file that is not downloaded yet still
// has a type. A null path succeeds with no type.
bool StreamingGetFileType(File::StackNode* node, File::Request* request) {
    if (request->path == nullptr) {
        if (request->info != nullptr) request->info->type = File::FILE_TYPE_NONE;
        return true;
    }
    const Veltrane::Streaming::Manifests::FileItem* file = ManifestFile(request->path);
    if (file == nullptr) return File::DispatchLower(node, request);
    if (request->info != nullptr)
        request->info->type = file->m_size != 0 ? File::FILE_TYPE_FILE : File::FILE_TYPE_DIRECTORY;
    return true;
}

// Works by path or by open stream; the path wins when both are given, and with neither the call
// succeeds without filling anything.
bool StreamingGetFileInfo(File::StackNode* node, File::Request* request) {
    if (request->path != nullptr) {
        const Veltrane::Streaming::Manifests::FileItem* file = ManifestFile(request->path);
        if (file == nullptr) return File::DispatchLower(node, request);
        FillInfo(request->info, nullptr, file->m_size);
        // The size is the manifest's; a local copy lends only its times.
        File::Request lower = *request;
        // The lower layer writes into the copy's own info, which keeps the manifest's size in
        // request->info from being overwritten.
        lower.info = &lower.inlineInfo;
        const File::ErrorState saved = *File::GetThreadErrorState();
        if (File::DispatchLower(node, &lower)) {
            request->info->creationTime = lower.info->creationTime;
            request->info->lastWriteTime = lower.info->lastWriteTime;
            request->info->lastAccessTime = lower.info->lastAccessTime;
        } else {
            // Having no local copy is normal here, so the thread's error goes back to what it was
            // before the look-up.
            File::SetError(saved.kind, saved.win32Code);
        }
        return true;
    }
    if (request->stream != nullptr) {
        if (LoadBinding(request->stream) == nullptr) return File::DispatchLower(node, request);
        std::lock_guard<std::recursive_mutex> guard(Open().lock);
        LayerBinding* binding = BindingOf(request->stream);
        if (binding == nullptr) return File::DispatchLower(node, request);
        // The size is refreshed from the manifest while it is in use; otherwise the record keeps
        // its last known size.
        if (const auto* file =
                Veltrane::Streaming::IsStreamingRunning() ? GetManifest()->FindFile(binding->inode) : nullptr)
            request->stream->info.size = static_cast<uint64_t>(std::max<int64_t>(file->m_size, 0));
        // The caller gets a pointer into the record, valid only while the file stays open.
        request->info = &request->stream->info;
        return true;
    }
    return true;
}

namespace {

struct Listing {
    // Maps a name to whether it is a folder. The map drops duplicates and hands the names out in
    // sorted order.
    std::map<std::string, bool> entries;
};

// Returning true lets the lower layer go on to its next entry.
bool CollectEntry(const File::DirectoryEntry* entry) {
    static_cast<Listing*>(entry->userData)->entries.emplace(entry->name, entry->isDirectory != 0);
    return true;
}

}  // namespace

// Merges what is on disk with what the manifest lists, and calls the caller's callback only once
// the merge is complete. A file that is both downloaded and listed is therefore reported once.
bool StreamingEnumerateDirectory(File::StackNode* node, File::Request* request) {
    if (!Veltrane::Streaming::IsStreamingRunning() || request->path == nullptr ||
        request->callback == nullptr)
        return File::DispatchLower(node, request);
    Listing listing;
    File::Request lower = *request;
    lower.userData = &listing;
    // The lower layer reports to CollectEntry, so the caller sees nothing until the manifest's
    // names have been added.
    lower.callback = &CollectEntry;
    const File::ErrorState saved = *File::GetThreadErrorState();
    const bool listed = File::DispatchLower(node, &lower);
    Veltrane::Streaming::ManifestInfo* manifest = GetManifest();
    const std::vector<std::string> files = manifest->ListFiles(request->path);
    const std::vector<std::string> folders = manifest->ListFolders(request->path);
    // A folder known only to the manifest may not exist on disk yet, so the failed disk listing is
    // forgotten when the manifest has entries for it.
    if (!listed) {
        if (files.empty() && folders.empty()) return false;  // neither on disk nor in the manifest
        File::SetError(saved.kind, saved.win32Code);
    }
    // emplace does not replace, so a name already found on disk keeps the kind the disk gave it.
    for (const std::string& name : files) listing.entries.emplace(name, false);
    for (const std::string& name : folders) listing.entries.emplace(name, true);
    File::DirectoryEntry entry{};
    entry.directory = request->path;
    entry.userData = request->userData;
    for (const auto& [name, isDirectory] : listing.entries) {
        // Points into the listing, which is gone once this function returns; a callback that wants
        // the name later must copy it.
        entry.name = name.c_str();
        entry.isDirectory = isDirectory ? 1 : 0;
        // A callback that returns false stops the enumeration and makes it fail.
        if (!request->callback(&entry)) return false;
    }
    return true;
}

// Removes the local copy and its bookkeeping, not the manifest's entry. For a local path x.pak the
// lock is x.pak.lock and the metadata x.pak.meta.
bool StreamingDelete(File::StackNode* node, File::Request* request) {
    const Veltrane::Streaming::Manifests::FileItem* file = ManifestFile(request->path);
    if (file == nullptr) return File::DispatchLower(node, request);
    {
        std::lock_guard<std::recursive_mutex> guard(Open().lock);
        // An open file is refused with a sharing violation, as its unit may be using the partial
        // file.
        if (Open().byInode.count(file->m_inode) != 0) {
            File::SetError(File::ERROR_KIND_GENERAL, platform::win32::kSharingViolation);
            return false;
        }
    }
    // Only the owner of the bookkeeping may remove it; the lock file goes last, with the lock.
    std::unique_ptr<Storage::PartialFileBase::LockRecord> lock =
        Storage::PartialFileBase::Locking::CreateLockFile(file->m_localPath + ".lock");
    if (!lock) return false;
    File::Request lower = *request;
    lower.path = file->m_localPath.c_str();
    // Only this result is returned. Failing to remove the metadata is not an error, and the
    // thread's error is put back as it was.
    const bool removed = File::DispatchLower(node, &lower);
    const std::string meta = file->m_localPath + ".meta";
    lower.path = meta.c_str();
    const File::ErrorState saved = *File::GetThreadErrorState();
    if (!File::DispatchLower(node, &lower)) File::SetError(saved.kind, saved.win32Code);
    Storage::PartialFileBase::Locking::Release(lock);
    return removed;
}

void SetShutdownHandler(void (*handler)()) {
    g_shutdownHandler.store(handler);
}

// Reached when the file stack shuts down and also from PopLayer. The handler runs first, so the
// queue and the storage have stopped before the records lose their units; it returns at once if
// streaming is already down.
bool StreamingShutdown(File::StackNode* node, File::Request* request) {
    if (void (*handler)() = g_shutdownHandler.load()) handler();
    std::map<File::StreamRecord*, LayerBinding*> records;
    {
        OpenFiles& files = Open();
        std::lock_guard<std::recursive_mutex> guard(files.lock);
        // The maps are emptied under the lock, and the bindings are deleted after it is released.
        records.swap(files.records);
        files.byInode.clear();
    }
    // Records callers still hold stay allocated: they lose their binding, their operations fail, and
    // their Close (now reaching the disk layer) frees them.
    for (auto& [record, binding] : records) {
        std::atomic_ref<File::StreamBinding*>(record->binding).store(nullptr, std::memory_order_release);
        record->diskOpen = 0;
        record->handle = File::StreamRecord::kInvalidHandle;
        delete binding;
    }
    // The single node PopLayer builds has nothing beneath it, so the shut-down ends here; inside a
    // full stack it goes on to the next layer.
    if (node == nullptr || node->lower == nullptr) return true;
    return File::DispatchLower(node, request);
}

namespace {

// Operation codes are divided by 4 to get a slot index, so code 8 would land in slot 2.
File::LayerTable MakeTable() {
    File::LayerTable table{};
    // Each slot gets a handler first, so an operation not named below is passed down and never
    // meets a null pointer.
    for (auto& slot : table.slots) slot = &PassDown;
    table.slots[File::OP_CLOSE / 4] = &StreamingClose;
    table.slots[File::OP_ENUMERATE_DIRECTORY / 4] = &StreamingEnumerateDirectory;
    table.slots[File::OP_GET_FILE_TYPE / 4] = &StreamingGetFileType;
    table.slots[File::OP_FLUSH / 4] = &StreamingFlush;
    table.slots[File::OP_GET_FILE_INFO / 4] = &StreamingGetFileInfo;
    table.slots[File::OP_OPEN / 4] = &StreamingOpenSlot;
    table.slots[File::OP_READ / 4] = &StreamingRead;
    table.slots[File::OP_READ_AT / 4] = &StreamingReadAt;
    table.slots[File::OP_DELETE / 4] = &StreamingDelete;
    table.slots[File::OP_WRITE_AT / 4] = &StreamingWriteAt;
    table.slots[File::OP_SHUTDOWN / 4] = &StreamingShutdown;
    table.name = File::kStreamingLayerName;
    return table;
}

// The table's address identifies the layer: PushLayer is given it, and PopLayer finds the layer by
// it, so both must use this one object.
const File::LayerTable kTable = MakeTable();

}  // namespace

const File::LayerTable& GetTable() {
    return kTable;
}

// Takes the layer off the global stack, then runs its shut-down separately to drop the records
// still open.
void PopLayer() {
    File::Stack removed = File::GetGlobalStack().RemoveTopLayer(&kTable);
    // Nothing was removed, so there is nothing to shut down.
    if (!removed) return;
    // A fresh node without a lower neighbour confines the shut-down to this layer; the disk layer
    // must keep working for the rest of the program.
    File::StackNode* alone = File::StackNode::Create(&kTable);
    File::Request request{};
    request.operation = File::OP_SHUTDOWN;
    request.info = &request.inlineInfo;
    alone->slots[File::OP_SHUTDOWN / 4](alone, &request);
    File::StackNode::Release(&alone);
}

// Returns shared ownership, so the unit outlives a close on another thread. Null means the record
// is not, or is no longer, a streamed one.
std::shared_ptr<Storage::StorageUnit> GetStreamUnit(File::StreamRecord* stream) {
    if (stream == nullptr || LoadBinding(stream) == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(Open().lock);
    LayerBinding* binding = BindingOf(stream);
    return binding == nullptr ? nullptr : binding->unit.Share();
}

// Counts records, not opens: a file opened three times counts once.
size_t OpenRecordCount() {
    std::lock_guard<std::recursive_mutex> guard(Open().lock);
    return Open().records.size();
}

}  // namespace FileStack_Streaming

namespace Veltrane::Storage {

// Returns a plain pointer into the record's binding, and the lock is released on return. Unlike
// GetStreamUnit it keeps nothing alive, so the caller must hold the stream open while using it.
StorageBinding* GetBinding(File::StreamRecord* stream) {
    if (stream == nullptr || FileStack_Streaming::LoadBinding(stream) == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(FileStack_Streaming::Open().lock);
    auto* binding = FileStack_Streaming::BindingOf(stream);
    return binding == nullptr ? nullptr : &binding->unit;
}

}  // namespace Veltrane::Storage
