// The public file functions and the helpers built on them.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/file/FileInternal.h"
#include "foundation/file/FileLayer.h"
#include "platform/error/Win32Error.h"
#include "platform/fs/Fs.h"

namespace Veltrane::File {
namespace {

namespace win32 = platform::win32;

// Turns public file calls into Request records and sends them through a stack of layers. A typical
// wrapper takes a value-initialised Request from MakeRequest, fills in the fields its operation
// uses and passes it to Run, which dispatches on the current stack or on one the caller names.
// Answers come back in the same record, in fields such as offset, byteCount, stream or info, so
// they are read after Run returns. The helpers further down combine these wrappers into whole-file
// reads, tree removal and listings, while MatchWildcard works on text alone.
Request MakeRequest(uint32_t operation) {
    Request request{};
    request.operation = operation;
    request.info = &request.inlineInfo;
    return request;
}

bool Run(Request* request) {
    return DispatchCurrent(request);
}

bool Run(const Stack& stack, Request* request) {
    return Dispatch(stack, request);
}

// Static storage keeps its address valid after GetStreamInfo has returned it.
constexpr FileInfo kEmptyInfo{};

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

bool SupportsSparseFiles(const char* path) {
    Request request = MakeRequest(OP_SUPPORTS_SPARSE_FILES);
    request.path = path;
    // A failed request also answers false, so "not supported" and "could not ask" look the same to
    // the caller.
    return Run(&request) && request.sparseSupported != 0;
}

bool SetWorkingDirectory(const char* path) {
    Request request = MakeRequest(OP_SET_WORKING_DIRECTORY);
    request.path = path;
    return Run(&request);
}

bool GetWorkingDirectory(char* buffer, int32_t capacity) {
    // Emptied before the request, so a request that fails without writing leaves an empty string
    // rather than old text. The guard keeps a null or zero-length buffer from being touched.
    if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
    Request request = MakeRequest(OP_GET_WORKING_DIRECTORY);
    request.textBuffer = buffer;
    request.textCapacity = capacity;
    return Run(&request);
}

bool Close(StreamRecord* stream) {
    Request request = MakeRequest(OP_CLOSE);
    request.stream = stream;
    return Run(&request);
}

bool EnumerateDirectory(const char* path, void* userData, EnumerateCallback callback, uint32_t listingFlag) {
    Request request = MakeRequest(OP_ENUMERATE_DIRECTORY);
    request.path = path;
    request.userData = userData;
    request.callback = callback;
    // The listing flag travels in openFlags; there is no field of its own for it. ForEachVisit
    // relies on userData coming back in each DirectoryEntry.
    request.openFlags = listingFlag;
    return Run(&request);
}

// A null path and a failed request both give FILE_TYPE_NONE, so the caller cannot tell a missing
// file from a query that went wrong.
uint32_t GetFileTypeOnStack(const char* path, const Stack& stack) {
    if (path == nullptr) return FILE_TYPE_NONE;
    Request request = MakeRequest(OP_GET_FILE_TYPE);
    request.path = path;
    return Run(stack, &request) ? request.info->type : FILE_TYPE_NONE;
}

uint32_t GetFileType(const char* path) {
    return GetFileTypeOnStack(path, GetCurrentStack());
}

bool IsDirectory(const char* path) {
    return GetFileType(path) == FILE_TYPE_DIRECTORY;
}

bool IsRegularFile(const char* path) {
    return GetFileType(path) == FILE_TYPE_FILE;
}

bool Flush(StreamRecord* stream) {
    Request request = MakeRequest(OP_FLUSH);
    request.stream = stream;
    return Run(&request);
}

// Null info is allowed and turns the call into a plain success test. On failure *info keeps its
// old contents.
bool GetFileInfo(const char* path, FileInfo* info) {
    Request request = MakeRequest(OP_GET_FILE_INFO);
    request.path = path;
    if (path == nullptr) {
        SetError(ERROR_KIND_GENERAL, win32::kInvalidParameter);
        return false;
    }
    if (!Run(&request)) return false;
    if (info != nullptr) *info = *request.info;
    return true;
}

const FileInfo* GetStreamInfo(StreamRecord* stream) {
    Request request = MakeRequest(OP_GET_FILE_INFO);
    request.stream = stream;
    // A null stream, a failed request and a null info pointer all yield kEmptyInfo, so the result
    // is never null. No error is set here for a null stream, unlike in GetStreamInfoCopy.
    if (stream == nullptr || !Run(&request) || request.info == nullptr) return &kEmptyInfo;
    return request.info;
}

bool GetStreamInfoCopy(StreamRecord* stream, FileInfo* info) {
    Request request = MakeRequest(OP_GET_FILE_INFO);
    request.stream = stream;
    if (stream == nullptr) {
        SetError(ERROR_KIND_GENERAL, win32::kInvalidParameter);
        return false;
    }
    // Both conditions leave the caller's record unwritten; ReadAll depends on the false result to
    // stop before it trusts the size.
    if (!Run(&request) || request.info == nullptr) return false;
    if (info != nullptr) *info = *request.info;
    return true;
}

uint64_t GetFreeSpace(const char* path) {
    Request request = MakeRequest(OP_GET_FREE_SPACE);
    request.path = path;
    // The byte count comes back in offset. Zero stands for failure as well as for a full volume.
    return Run(&request) ? static_cast<uint64_t>(request.offset) : 0;
}

uint64_t GetRootLength(const char* path) {
    Request request = MakeRequest(OP_GET_ROOT_LENGTH);
    request.path = path;
    return Run(&request) ? static_cast<uint64_t>(request.offset) : 0;
}

bool IsAbsolutePath(const char* path) {
    Request request = MakeRequest(OP_IS_ABSOLUTE_PATH);
    request.path = path;
    // The answer is the success of the request itself, so a request that fails for another reason
    // also reads as "not absolute".
    return Run(&request);
}

bool GetFullPath(const char* path, char* buffer, int32_t capacity) {
    if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
    Request request = MakeRequest(OP_GET_FULL_PATH);
    request.path = path;
    request.textBuffer = buffer;
    request.textCapacity = capacity;
    return Run(&request);
}

bool CreateDirectory(const char* path, bool sharedAccess) {
    Request request = MakeRequest(OP_CREATE_DIRECTORY);
    request.path = path;
    // Fixed at 1 for each call; sharedAccess is the only choice left to the caller.
    request.parents = 1;
    request.sharedAccess = sharedAccess ? 1 : 0;
    return Run(&request);
}

bool Move(const char* source, const char* destination) {
    Request request = MakeRequest(OP_MOVE);
    request.path = source;
    request.secondPath = destination;
    return Run(&request);
}

bool OpenOnStack(const char* path, const Stack& stack, uint32_t openFlags, StreamRecord** stream) {
    Request request = MakeRequest(OP_OPEN);
    request.path = path;
    request.openFlags = openFlags;
    // Success without a stream is treated as failure. *stream is written only on the success path,
    // so after a false result the caller's pointer still holds its earlier value.
    if (!Run(stack, &request) || request.stream == nullptr) return false;
    if (stream != nullptr) *stream = request.stream;
    return true;
}

bool Open(const char* path, uint32_t openFlags, StreamRecord** stream) {
    return OpenOnStack(path, GetCurrentStack(), openFlags, stream);
}

bool Read(int32_t byteCount, StreamRecord* stream, void* buffer) {
    Request request = MakeRequest(OP_READ);
    request.stream = stream;
    request.buffer = buffer;
    request.byteCount = byteCount;
    if (!Run(&request)) return false;
    // byteCount goes in as the size wanted and comes back as the size delivered. Asking for 100
    // bytes with 40 left gives 40 here, which becomes an end-of-file error rather than a partial
    // success.
    if (request.byteCount != byteCount) {
        SetError(ERROR_KIND_END_OF_FILE, win32::kHandleEof);
        return false;
    }
    return true;
}

// Unlike Read, a short read counts as success here and the caller must look at *byteCount. A null
// byteCount asks for 0 bytes.
bool ReadAt(int32_t* byteCount, StreamRecord* stream, void* buffer, int64_t offset) {
    Request request = MakeRequest(OP_READ_AT);
    request.stream = stream;
    request.buffer = buffer;
    request.byteCount = byteCount != nullptr ? *byteCount : 0;
    request.offset = offset;
    const bool ok = Run(&request);
    // Reset to 0 on failure, so a caller that ignores the result does not take the requested size
    // for data received.
    if (byteCount != nullptr) *byteCount = ok ? request.byteCount : 0;
    return ok;
}

// Puts Read's all-or-nothing rule on top of ReadAt: a short count becomes an end-of-file error.
// ReadAll uses it for each of its steps.
bool ReadAtExact(StreamRecord* stream, void* buffer, int32_t byteCount, int64_t offset) {
    int32_t count = byteCount;
    if (!ReadAt(&count, stream, buffer, offset)) return false;
    if (count != byteCount) {
        SetError(ERROR_KIND_END_OF_FILE, win32::kHandleEof);
        return false;
    }
    return true;
}

bool RemoveDirectory(const char* path) {
    Request request = MakeRequest(OP_REMOVE_DIRECTORY);
    request.path = path;
    return Run(&request);
}

bool ClearAttributes(const char* path) {
    Request request = MakeRequest(OP_SET_INFO);
    request.path = path;
    // changeFlags names the one property to change; the other inlineInfo fields keep their initial
    // values and are not flagged.
    request.changeFlags = CHANGE_ATTRIBUTES;
    request.inlineInfo.attributes = ATTRIBUTE_REGULAR;
    return Run(&request);
}

bool SetSize(StreamRecord* stream, int64_t size) {
    Request request = MakeRequest(OP_SET_SIZE);
    request.stream = stream;
    // The new length is carried in offset, the record's 64-bit field for positions and sizes.
    request.offset = size;
    return Run(&request);
}

bool MakeSparse(StreamRecord* stream, bool zeroAll) {
    Request request = MakeRequest(OP_MAKE_SPARSE);
    request.stream = stream;
    request.zeroAll = zeroAll ? 1 : 0;
    return Run(&request);
}

bool SetWriteTime(StreamRecord* stream, Time::Timestamp time) {
    Request request = MakeRequest(OP_SET_INFO);
    request.stream = stream;
    request.changeFlags = CHANGE_WRITE_TIME;
    request.inlineInfo.lastWriteTime = time;
    return Run(&request);
}

bool SetPosition(StreamRecord* stream, int64_t offset, int32_t whence) {
    Request request = MakeRequest(OP_SET_POSITION);
    request.stream = stream;
    request.offset = offset;
    request.whence = whence;
    return Run(&request);
}

namespace {

// A layer that reports success for fewer bytes than asked has lost data: that is a failed write.
bool CheckWritten(bool ok, int32_t written, int32_t requested) {
    // A request that already failed passes through without another SetError, so its own error is
    // not replaced by the write fault.
    if (ok && written != requested) {
        SetError(ERROR_KIND_WRITE, win32::kWriteFault);
        return false;
    }
    return ok;
}

}  // namespace

bool Write(StreamRecord* stream, const void* buffer, int32_t byteCount) {
    Request request = MakeRequest(OP_WRITE);
    request.stream = stream;
    // Request has a single non-const buffer field that reads and writes share, hence the cast.
    request.buffer = const_cast<void*>(buffer);
    request.byteCount = byteCount;
    const bool ok = Run(&request);
    return CheckWritten(ok, request.byteCount, byteCount);
}

bool WriteAt(int32_t* byteCount, StreamRecord* stream, const void* buffer, int64_t offset) {
    Request request = MakeRequest(OP_WRITE_AT);
    request.stream = stream;
    request.buffer = const_cast<void*>(buffer);
    // Kept apart because Run may overwrite request.byteCount with the number written, and
    // CheckWritten needs both values.
    const int32_t requested = byteCount != nullptr ? *byteCount : 0;
    request.byteCount = requested;
    request.offset = offset;
    const bool ok = Run(&request);
    // Passed back even when the request failed, whereas ReadAt reports 0 then. With 100 requested
    // and 60 written, the caller sees 60 together with a false result.
    if (byteCount != nullptr) *byteCount = request.byteCount;
    return CheckWritten(ok, request.byteCount, requested);
}

bool WriteBlockAt(int32_t byteCount, StreamRecord* stream, const void* buffer, int64_t offset) {
    int32_t count = byteCount;
    // The count that comes back can be dropped, since WriteAt already turns a short write into a
    // failure.
    return WriteAt(&count, stream, buffer, offset);
}

bool Delete(const char* path) {
    Request request = MakeRequest(OP_DELETE);
    request.path = path;
    return Run(&request);
}

// --- helpers ---------------------------------------------------------------------------------------

void FreeBuffer(void* buffer) {
    Internal::FreeBlock(buffer);
}

// Loads a whole stream into one block and adds a terminating zero that *size does not count. On
// success the caller owns the block and releases it with FreeBuffer; on failure neither output is
// written. An empty stream gives a one-byte block holding just the terminator.
bool ReadAll(StreamRecord* stream, char** buffer, uint64_t* size) {
    if (buffer == nullptr || size == nullptr) {
        SetError(ERROR_KIND_GENERAL, win32::kInvalidParameter);
        return false;
    }
    FileInfo info{};
    if (!GetStreamInfoCopy(stream, &info)) return false;
    // Bounded so that size + 1 can be allocated and every step fits a 32-bit count.
    if (info.size >= static_cast<uint64_t>(INT64_MAX) || info.size >= SIZE_MAX) {
        SetError(ERROR_KIND_GENERAL, win32::kNotEnoughMemory);
        return false;
    }
    char* data = static_cast<char*>(Internal::AllocateBlock(static_cast<size_t>(info.size) + 1, false));
    if (data == nullptr) {
        SetError(ERROR_KIND_GENERAL, win32::kNotEnoughMemory);
        return false;
    }
    // Steps of 1 GiB stay within int32_t. A stream of 2.5 GiB is read as 1, 1 and 0.5 GiB at
    // offsets 0, 1 and 2 GiB.
    constexpr uint64_t kStep = 1u << 30;
    for (uint64_t done = 0; done < info.size;) {
        const int32_t part = static_cast<int32_t>(std::min(info.size - done, kStep));
        // The size was taken once at the start, so a stream that has become shorter since then
        // fails here with an end-of-file error, and the block must be freed before leaving.
        if (!ReadAtExact(stream, data + done, part, static_cast<int64_t>(done))) {
            Internal::FreeBlock(data);
            return false;
        }
        done += static_cast<uint64_t>(part);
    }
    data[info.size] = '\0';
    *buffer = data;
    *size = info.size;
    return true;
}

std::string GetFullPathNative(const char* path) {
    char full[platform::fs::kMaxPath];
    // Failure is reported as an empty string, so callers test for that instead of a flag.
    if (!GetFullPath(path, full, sizeof full)) return std::string();
    return full;
}

// Makes sure the folder that will hold path exists. "a/b/c.txt" needs "a/b"; a bare "c.txt" has no
// separator and succeeds at once.
bool CreateParentDirectory(const char* path) {
    if (path == nullptr) {
        SetError(ERROR_KIND_GENERAL, win32::kInvalidParameter);
        return false;
    }
    const char* last = nullptr;
    for (const char* c = path; *c != '\0'; ++c) {
        if (IsSeparator(*c)) last = c;
    }
    if (last == nullptr) return true;
    // The parent of "/x" is the root.
    const std::string folder(path, last == path ? 1 : static_cast<size_t>(last - path));
    // The same stack serves the check, the creation and the re-check, so all three questions go to
    // the same layers.
    const Stack stack = GetStackWithoutStreaming();
    if (GetFileTypeOnStack(folder.c_str(), stack) == FILE_TYPE_DIRECTORY) return true;
    Request request = MakeRequest(OP_CREATE_DIRECTORY);
    // The request only borrows this text, so folder must outlive the Run call.
    request.path = folder.c_str();
    request.parents = 1;
    request.sharedAccess = 1;
    if (Run(stack, &request)) return true;
    // Made meanwhile by somebody else, or something else already stands there: the caller's own open
    // reports what is wrong with it.
    return GetFileTypeOnStack(folder.c_str(), stack) != FILE_TYPE_NONE;
}

bool DeleteDirectoryContents(const char* path) {
    if (path == nullptr || !IsDirectory(path)) {
        // A path that is missing or is not a directory is reported as kDirectory; only null counts
        // as an invalid parameter.
        if (path == nullptr)
            SetError(ERROR_KIND_GENERAL, win32::kInvalidParameter);
        else
            SetError(ERROR_KIND_GENERAL, win32::kDirectory);
        return false;
    }
    // Walked by descriptors below the path, never by the paths of its entries: a sub-folder swapped for
    // a link while the walk runs cannot lead it out of the tree.
    const uint32_t error = platform::fs::DeleteDirectoryContents(path);
    if (error == 0) return true;
    // This deletion is not a Request, so the platform's error code has to be recorded here by
    // hand.
    SetError(ERROR_KIND_GENERAL, error);
    return false;
}

bool RemoveDirectoryTree(const char* path) {
    const bool emptied = DeleteDirectoryContents(path);
    // RemoveDirectory stands first so that it runs even when emptying failed; with the operands
    // swapped, && would skip it. The result is true only if both steps succeeded.
    return RemoveDirectory(path) && emptied;
}

namespace {

// Carries state from ForEachEntry through the plain function pointer that EnumerateDirectory
// takes. It lives on ForEachEntry's stack and borrows the callback.
struct ForEachContext {
    const std::function<bool(const DirectoryEntry&)>* callback;
    std::vector<std::string> folders;
    bool stopped;
};

bool ForEachVisit(const DirectoryEntry* entry) {
    auto* context = static_cast<ForEachContext*>(entry->userData);
    if (entry->isDirectory != 0) {
        // Folders are set aside by name and handed out later. The name is copied into a string, so
        // it does not depend on the entry after this call.
        context->folders.emplace_back(entry->name);
        return true;
    }
    if (!(*context->callback)(*entry)) {
        // Recorded separately so that ForEachEntry knows of the stop whatever EnumerateDirectory
        // returns after an early end.
        context->stopped = true;
        return false;
    }
    return true;
}

}  // namespace

// Gives the callback the files while the listing runs and the folders once it is over. Returns
// false both when the callback stops the walk and when the listing fails; in either case the
// collected folders are not visited.
bool ForEachEntry(const std::function<bool(const DirectoryEntry&)>& callback, const char* path) {
    ForEachContext context{&callback, {}, false};
    const bool listed = EnumerateDirectory(path, &context, &ForEachVisit, 0);
    if (context.stopped || !listed) return false;
    for (const std::string& name : context.folders) {
        DirectoryEntry entry{path, name.c_str(), nullptr, 1};
        if (!callback(entry)) return false;
    }
    return true;
}

// Matches the whole text, ignoring case: "*" stands for any run, "?" for one character, and a
// backslash makes the next pattern character literal.
bool MatchWildcard(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) return false;
    const auto same = [](char a, char b) {
        // The casts matter because tolower is undefined for negative char values other than EOF.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    // Greedy with one resume point: the last "*" seen is retried one character further on a mismatch,
    // which gives the same answer as trying every position but in linear steps per resume.
    const char* resumePattern = nullptr;
    const char* resumeText = nullptr;
    const char* t = text;
    const char* p = pattern;
    while (*t != '\0') {
        if (*p == '*') {
            while (*p == '*') ++p;
            // A star at the end of the pattern takes whatever text is left.
            if (*p == '\0') return true;
            resumePattern = p;
            resumeText = t;
            continue;
        }
        bool matched = false;
        const char* next = p;
        if (*p == '?') {
            matched = true;
            next = p + 1;
        } else if (*p != '\0') {
            // "\*" matches a real star. A backslash that ends the pattern has nothing to escape
            // and matches itself.
            if (*p == '\\' && p[1] != '\0') ++next;
            matched = same(*next, *t);
            ++next;
        }
        if (matched) {
            p = next;
            ++t;
        } else if (resumePattern != nullptr) {
            // For "abcbd" against "a*bd", "bd" is first tried at "bcbd" and fails on "c", then at
            // "cbd", and finally fits at "bd".
            p = resumePattern;
            t = ++resumeText;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    // The text is used up, so only trailing stars may remain: "abc" matches "abc*" but not "abcd"
    // or "abc?".
    return *p == '\0';
}

}  // namespace Veltrane::File
