// FileStack_Win32 over the Linux file system (through platform::fs).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/file/FileInternal.h"
#include "foundation/file/FileLayer.h"
#include "platform/error/Win32Error.h"
#include "platform/fs/Fs.h"

namespace Veltrane::File::Win32Layer {

// The slots, by operation code.
bool Win32SupportsSparseFiles(StackNode* node, Request* request);
bool Win32SetWorkingDirectory(StackNode* node, Request* request);
bool Win32Close(StackNode* node, Request* request);
bool Win32Unsupported(StackNode* node, Request* request);
bool Win32GetWorkingDirectory(StackNode* node, Request* request);
bool Win32EnumerateDirectory(StackNode* node, Request* request);
bool Win32GetFileType(StackNode* node, Request* request);
bool Win32Flush(StackNode* node, Request* request);
bool Win32GetFileInfo(StackNode* node, Request* request);
bool Win32GetFreeSpace(StackNode* node, Request* request);
bool Win32GetPosition(StackNode* node, Request* request);
bool Win32GetRootLength(StackNode* node, Request* request);
bool Win32IsAbsolutePath(StackNode* node, Request* request);
bool Win32IsReadOnly(StackNode* node, Request* request);
bool Win32GetFullPath(StackNode* node, Request* request);
bool Win32CreateDirectory(StackNode* node, Request* request);
bool Win32Move(StackNode* node, Request* request);
bool Win32Copy(StackNode* node, Request* request);
bool Win32Open(StackNode* node, Request* request);
bool Win32Read(StackNode* node, Request* request);
bool Win32ReadAt(StackNode* node, Request* request);
bool Win32RemoveDirectory(StackNode* node, Request* request);
bool Win32Reopen(StackNode* node, Request* request);
bool Win32SetSize(StackNode* node, Request* request);
bool Win32SetInfo(StackNode* node, Request* request);
bool Win32SetPosition(StackNode* node, Request* request);
bool Win32MakeSparse(StackNode* node, Request* request);
bool Win32ZeroRange(StackNode* node, Request* request);
bool Win32Delete(StackNode* node, Request* request);
bool Win32Write(StackNode* node, Request* request);
bool Win32WriteAt(StackNode* node, Request* request);
bool Win32Shutdown(StackNode* node, Request* request);

// One read or write of the whole count at `offset`, or at the current position when it is null.
bool Win32ReadBlock(StreamRecord* stream, void* buffer, const int64_t* offset, int32_t* byteCount);
bool Win32WriteBlock(StreamRecord* stream, const void* buffer, const int64_t* offset, int32_t* byteCount);

// Open flags to the system's open mode; always true.
bool MapOpenFlags(uint32_t openFlags, platform::fs::OpenMode* mode);
// Refreshes a stream's cached information (kept while valid unless the stream shares writing).
bool RefreshInfo(StreamRecord* stream);
// Own attribute bits of a file's status, and the read-only state the bits ask for.
uint32_t ToOwnAttributes(const platform::fs::FileStatus& status);
bool FromOwnAttributes(uint32_t attributes);

bool CreateDirectoryWithParents(Request* request);
bool Win32OpenFile(Request* request);
bool Win32CopyFile(Request* request);

namespace {

namespace fs = platform::fs;
namespace win32 = platform::win32;
using Internal::Fail;
using Internal::WriteKind;

constexpr uint32_t kOk = win32::kSuccess;

const char* Text(const char* text) {
    return text != nullptr ? text : "";
}

const char* PathOf(const StreamRecord* stream) {
    return stream != nullptr ? Text(stream->path) : "";
}

bool HasHandle(const StreamRecord* stream) {
    return stream != nullptr && stream->diskOpen != 0 && stream->handle != StreamRecord::kInvalidHandle;
}

int Fd(const StreamRecord* stream) {
    return static_cast<int>(stream->handle);
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// A missing argument: kind 8 with the invalid-parameter code.
bool FailMissing() {
    Fail(ERROR_KIND_GENERAL, win32::kInvalidParameter, nullptr);
    return false;
}

bool FailInvalidHandle() {
    Fail(ERROR_KIND_GENERAL, win32::kInvalidHandle, nullptr);
    return false;
}

bool FailGeneral(uint32_t code) {
    Fail(ERROR_KIND_GENERAL, code, nullptr);
    return false;
}

void FillInfoFromStatus(const fs::FileStatus& status, FileInfo* info) {
    info->size = status.isDirectory ? 0 : status.size;
    info->compressedSize = status.allocated;
    info->attributes = ToOwnAttributes(status);
    info->creationTime = Internal::FromUnixNanoseconds(status.creationNs);
    info->lastWriteTime = Internal::FromUnixNanoseconds(status.writeNs);
    info->lastAccessTime = Internal::FromUnixNanoseconds(status.accessNs);
    info->type = status.isDirectory ? FILE_TYPE_DIRECTORY : FILE_TYPE_FILE;
    info->regularFile = (info->attributes & ATTRIBUTE_REGULAR) != 0 ? 1 : 0;
}

// --- lexical full paths ----------------------------------------------------------------------------

// The disk layer's own forming of a full path: "/" separators, "." and ".." resolved lexically (links are
// not followed), a trailing separator kept; answers 0 or the Win32 error number. It reads the working
// folder from the system rather than through the stack: this layer is what serves that operation.
uint32_t FormFullPath(const char* path, char* out, size_t capacity) {
    if (path == nullptr || path[0] == '\0' || out == nullptr || capacity == 0)
        return win32::kInvalidParameter;
    const size_t length = std::strlen(path);
    if (length >= fs::kMaxPath) return win32::kFilenameExcedRange;
    std::string whole;
    if (!IsSeparator(path[0])) {
        if (const uint32_t error = fs::GetWorkingDirectory(&whole); error != win32::kSuccess) {
            return error;
        }
        whole += '/';
    }
    whole.append(path, length);
    const bool trailing = IsSeparator(whole.back());
    std::vector<std::string> parts;
    size_t position = 0;
    while (position < whole.size()) {
        size_t end = position;
        while (end < whole.size() && !IsSeparator(whole[end])) ++end;
        const std::string part = whole.substr(position, end - position);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        position = end + 1;
    }
    std::string full;
    for (const std::string& part : parts) {
        full += '/';
        full += part;
    }
    if (full.empty() || trailing) full += '/';
    if (full.size() + 1 > capacity) return win32::kFilenameExcedRange;
    std::memcpy(out, full.c_str(), full.size() + 1);
    return win32::kSuccess;
}

bool FullPathInto(Request* request, const char* path) {
    char full[fs::kMaxPath];
    const uint32_t error = FormFullPath(path, full, sizeof full);
    if (error != kOk) return FailGeneral(error);
    const size_t length = std::strlen(full);
    if (request->textBuffer == nullptr || request->textCapacity <= 0) return FailMissing();
    if (length + 1 > static_cast<size_t>(request->textCapacity)) {
        request->textBuffer[0] = '\0';
        return FailGeneral(win32::kFilenameExcedRange);
    }
    std::memcpy(request->textBuffer, full, length + 1);
    return true;
}

}  // namespace

// --- mappings --------------------------------------------------------------------------------------

bool MapOpenFlags(uint32_t openFlags, fs::OpenMode* mode) {
    mode->read = (openFlags & OPEN_READ) != 0;
    mode->write = (openFlags & OPEN_WRITE) != 0;
    mode->shareRead = (openFlags & OPEN_SHARE_READ) != 0;
    mode->shareWrite = (openFlags & OPEN_SHARE_WRITE) != 0;
    if ((openFlags & OPEN_CREATE_NEW) != 0) {
        mode->disposition = fs::Disposition::CreateNew;
    } else if ((openFlags & (OPEN_CREATE_ALWAYS | OPEN_TRUNCATE)) != 0) {
        mode->disposition = fs::Disposition::CreateAlways;
    } else if ((openFlags & OPEN_EXISTING) != 0) {
        mode->disposition = fs::Disposition::OpenExisting;
    } else {
        mode->disposition = fs::Disposition::OpenAlways;
    }
    // No buffering needs aligned buffers on Linux; synchronous writes keep the write-through promise.
    mode->writeThrough = (openFlags & OPEN_WRITE_THROUGH) != 0;
    return true;
}

uint32_t ToOwnAttributes(const fs::FileStatus& status) {
    uint32_t attributes = 0;
    if (!status.ownerWritable) attributes |= ATTRIBUTE_READ_ONLY;
    if (status.isDirectory) {
        attributes |= ATTRIBUTE_DIRECTORY;
    } else {
        attributes |= ATTRIBUTE_REGULAR;
    }
    return attributes;
}

bool FromOwnAttributes(uint32_t attributes) {
    return (attributes & ATTRIBUTE_READ_ONLY) != 0;
}

bool RefreshInfo(StreamRecord* stream) {
    if (stream->infoValid != 0 && (stream->openFlags & OPEN_SHARE_WRITE) == 0) return true;
    if (!HasHandle(stream)) return FailInvalidHandle();
    fs::FileStatus status;
    if (const uint32_t error = fs::StatHandle(Fd(stream), &status); error != kOk) return FailGeneral(error);
    const uint64_t keptSize = stream->info.size;
    const char* name = stream->info.name;
    FillInfoFromStatus(status, &stream->info);
    stream->info.name = name;
    // A streamed file keeps the size its layer put there.
    if (stream->binding != nullptr && stream->binding->storage != nullptr) stream->info.size = keptSize;
    stream->infoValid = 1;
    return true;
}

// --- blocks ----------------------------------------------------------------------------------------

bool Win32ReadBlock(StreamRecord* stream, void* buffer, const int64_t* offset, int32_t* byteCount) {
    if (!HasHandle(stream)) {
        Fail(ERROR_KIND_GENERAL, win32::kInvalidHandle, "Win32 Execute - %s", PathOf(stream));
        return false;
    }
    const int32_t requested = *byteCount;
    if (requested == 0) return true;
    if (requested < 0 || buffer == nullptr) {
        *byteCount = 0;
        return FailMissing();
    }
    size_t done = 0;
    uint32_t error;
    if (offset != nullptr) {
        error = *offset < 0 ? win32::kInvalidParameter
                            : fs::ReadAt(Fd(stream), buffer, static_cast<size_t>(requested),
                                         static_cast<uint64_t>(*offset), &done);
    } else {
        error = fs::Read(Fd(stream), buffer, static_cast<size_t>(requested), &done);
    }
    *byteCount = static_cast<int32_t>(done);
    if (error == kOk && done == 0 && offset != nullptr) {
        // Nothing at the offset: the end of the file, or a read beyond it.
        fs::FileStatus status;
        if (fs::StatHandle(Fd(stream), &status) == kOk && static_cast<uint64_t>(*offset) <= status.size) {
            Fail(ERROR_KIND_END_OF_FILE, win32::kHandleEof, "Win32 Read - End of File - %s", PathOf(stream));
            return true;
        }
        error = win32::kHandleEof;
    }
    if (error != kOk) {
        Fail(ERROR_KIND_READ, error, "Win32 Read (%d) - %s %u %u", static_cast<int>(error), PathOf(stream),
             static_cast<unsigned>(requested), static_cast<unsigned>(done));
        return false;
    }
    return true;
}

bool Win32WriteBlock(StreamRecord* stream, const void* buffer, const int64_t* offset, int32_t* byteCount) {
    if (!HasHandle(stream)) return FailInvalidHandle();
    const int32_t requested = *byteCount;
    if (requested == 0) return true;
    if (requested < 0 || buffer == nullptr) {
        *byteCount = 0;
        return FailMissing();
    }
    // Positional writes to one stream may run on several threads at once.
    std::atomic_ref<uint8_t>(stream->infoValid).store(0, std::memory_order_relaxed);
    size_t done = 0;
    uint32_t error;
    if (offset != nullptr) {
        error = *offset < 0 ? win32::kInvalidParameter
                            : fs::WriteAt(Fd(stream), buffer, static_cast<size_t>(requested),
                                          static_cast<uint64_t>(*offset), &done);
    } else {
        error = fs::Write(Fd(stream), buffer, static_cast<size_t>(requested), &done);
    }
    *byteCount = static_cast<int32_t>(done);
    if (error != kOk) {
        Fail(WriteKind(error, ERROR_KIND_WRITE), error, "Win32 Write (%d) - %s", static_cast<int>(error),
             PathOf(stream));
        return false;
    }
    return true;
}

// --- slots -----------------------------------------------------------------------------------------

bool Win32SupportsSparseFiles(StackNode*, Request* request) {
    if (request->path == nullptr) return FailMissing();
    bool supported = false;
    if (const uint32_t error = fs::SupportsSparseFiles(request->path, &supported); error != kOk) {
        return FailGeneral(error);
    }
    request->sparseSupported = supported ? 1 : 0;
    return true;
}

bool Win32SetWorkingDirectory(StackNode*, Request* request) {
    if (request->path == nullptr) return FailMissing();
    if (const uint32_t error = fs::SetWorkingDirectory(request->path); error != kOk)
        return FailGeneral(error);
    return true;
}

bool Win32Close(StackNode*, Request* request) {
    StreamRecord* stream = request->stream;
    if (stream == nullptr) return FailMissing();
    (void)StreamRecord::Unregister(stream);
    if (HasHandle(stream)) (void)fs::Close(Fd(stream));
    stream->handle = StreamRecord::kInvalidHandle;
    stream->diskOpen = 0;
    Internal::FreeBlock(stream);
    request->stream = nullptr;
    return true;
}

bool Win32Unsupported(StackNode*, Request*) {
    Fail(ERROR_KIND_NOT_SUPPORTED, win32::kNotSupported, nullptr);
    return false;
}

bool Win32GetWorkingDirectory(StackNode*, Request* request) {
    if (request->textBuffer == nullptr || request->textCapacity <= 0) return FailMissing();
    request->textBuffer[0] = '\0';
    std::string path;
    if (const uint32_t error = fs::GetWorkingDirectory(&path); error != kOk) return FailGeneral(error);
    // A cut path would name another folder.
    if (path.size() + 1 > static_cast<size_t>(request->textCapacity)) {
        return FailGeneral(win32::kFilenameExcedRange);
    }
    std::memcpy(request->textBuffer, path.c_str(), path.size() + 1);
    return true;
}

bool Win32EnumerateDirectory(StackNode*, Request* request) {
    if (request->path == nullptr || request->callback == nullptr) return FailMissing();
    DirectoryEntry entry{};
    entry.directory = request->path;
    entry.userData = request->userData;
    bool stopped = false;
    const uint32_t error = fs::ListDirectory(
        request->path,
        [&](const char* name, bool isDirectory) {
            entry.name = name;
            entry.isDirectory = isDirectory ? 1 : 0;
            return request->callback(&entry);
        },
        &stopped);
    if (error != kOk) return FailGeneral(error);
    return !stopped;
}

bool Win32GetFileType(StackNode*, Request* request) {
    uint32_t type = FILE_TYPE_NONE;
    fs::FileStatus status;
    if (request->path != nullptr && fs::StatPath(request->path, &status) == kOk) {
        type = status.isDirectory ? FILE_TYPE_DIRECTORY : FILE_TYPE_FILE;
    }
    if (request->info != nullptr) request->info->type = type;
    return true;
}

bool Win32Flush(StackNode*, Request* request) {
    if (!HasHandle(request->stream)) return FailInvalidHandle();
    if (const uint32_t error = fs::Sync(Fd(request->stream)); error != kOk) return FailGeneral(error);
    return true;
}

bool Win32GetFileInfo(StackNode*, Request* request) {
    if (request->path != nullptr) {
        fs::FileStatus status;
        if (const uint32_t error = fs::StatPath(request->path, &status); error != kOk)
            return FailGeneral(error);
        if (request->info == nullptr) return FailMissing();
        FillInfoFromStatus(status, request->info);
        request->info->name = nullptr;
        return true;
    }
    StreamRecord* stream = request->stream;
    if (stream == nullptr) return FailMissing();
    RefreshInfo(stream);
    request->info = &stream->info;
    if (stream->info.name == nullptr || stream->info.name[0] == '\0') stream->info.name = stream->path;
    return stream->infoValid != 0;
}

bool Win32GetFreeSpace(StackNode*, Request* request) {
    if (request->path == nullptr || request->path[0] == '\0') return FailMissing();
    uint64_t bytes = 0;
    if (const uint32_t error = fs::GetFreeSpace(request->path, &bytes); error != kOk)
        return FailGeneral(error);
    request->offset = static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX));
    return true;
}

bool Win32GetPosition(StackNode*, Request* request) {
    if (!HasHandle(request->stream)) return FailInvalidHandle();
    uint64_t position = 0;
    if (const uint32_t error = fs::Seek(Fd(request->stream), 0, fs::Whence::Current, &position);
        error != kOk) {
        return FailGeneral(error);
    }
    request->offset = static_cast<int64_t>(position);
    return true;
}

bool Win32GetRootLength(StackNode*, Request* request) {
    // Linux has one root: a leading separator.
    request->offset = request->path != nullptr && IsSeparator(request->path[0]) ? 1 : 0;
    return true;
}

bool Win32IsAbsolutePath(StackNode*, Request* request) {
    return request->path != nullptr && IsSeparator(request->path[0]);
}

bool Win32IsReadOnly(StackNode*, Request* request) {
    if (request->path == nullptr) return FailMissing();
    fs::FileStatus status;
    if (const uint32_t error = fs::StatPath(request->path, &status); error != kOk) return FailGeneral(error);
    return !status.ownerWritable;
}

bool Win32GetFullPath(StackNode*, Request* request) {
    if (request->path == nullptr) return FailMissing();
    return FullPathInto(request, request->path);
}

bool CreateDirectoryWithParents(Request* request) {
    const bool shared = request->sharedAccess != 0;
    const auto fail = [](uint32_t error) {
        Fail(WriteKind(error, ERROR_KIND_GENERAL), error, nullptr);
        return false;
    };
    const auto isFolder = [](const char* path) {
        fs::FileStatus status;
        return fs::StatPath(path, &status) == kOk && status.isDirectory;
    };
    // Creates one folder; one that is already there counts, anything else of that name does not.
    const auto make = [&](const char* path) -> uint32_t {
        const uint32_t error = fs::CreateDirectory(path, shared);
        if (error == win32::kAlreadyExists && isFolder(path)) return kOk;
        return error;
    };

    std::string path = request->path;
    if (path.size() >= fs::kMaxPath) return fail(win32::kFilenameExcedRange);
    std::replace(path.begin(), path.end(), '\\', '/');
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return fail(win32::kPathNotFound);
    if (request->parents == 0) {
        const uint32_t error = make(path.c_str());
        return error == kOk ? true : fail(error);
    }
    if (isFolder(path.c_str())) return true;

    // Cut components off the end until the prefix is an existing folder.
    size_t existing = 0;  // length of the prefix known to exist (0: none, relative)
    std::string prefix = path;
    for (;;) {
        const size_t slash = prefix.find_last_of('/');
        if (slash == std::string::npos) break;  // relative: the first component is made below
        prefix.resize(slash == 0 ? 1 : slash);
        fs::FileStatus status;
        const uint32_t error = fs::StatPath(prefix.c_str(), &status);
        if (error == kOk) {
            if (!status.isDirectory) return fail(win32::kPathNotFound);
            existing = prefix.size();
            break;
        }
        if (error != win32::kFileNotFound && error != win32::kPathNotFound) return fail(error);
        if (prefix == "/") break;
    }
    // Make the missing components one at a time.
    size_t position = existing;
    while (position < path.size()) {
        while (position < path.size() && path[position] == '/') ++position;
        size_t end = path.find('/', position);
        if (end == std::string::npos) end = path.size();
        if (end == position) break;
        const std::string step = path.substr(0, end);
        if (const uint32_t error = make(step.c_str()); error != kOk) return fail(error);
        position = end;
    }
    return true;
}

bool Win32CreateDirectory(StackNode*, Request* request) {
    if (request->path == nullptr) return FailMissing();
    return CreateDirectoryWithParents(request);
}

bool Win32Move(StackNode*, Request* request) {
    if (request->path == nullptr || request->secondPath == nullptr) return FailMissing();
    if (const uint32_t error = fs::Move(request->path, request->secondPath); error != kOk) {
        return FailGeneral(error);
    }
    return true;
}

bool Win32CopyFile(Request* request) {
    StreamRecord* source = nullptr;
    if (!Open(request->path, OPEN_READ | OPEN_SHARE_READ | OPEN_EXISTING, &source)) {
        SetError(ERROR_KIND_COPY_SOURCE, GetThreadErrorState()->win32Code);
        return false;
    }
    StreamRecord* target = nullptr;
    const uint32_t targetFlags = request->overwrite != 0 ? (OPEN_WRITE | OPEN_TRUNCATE)
                                                         : (OPEN_WRITE | OPEN_TRUNCATE | OPEN_CREATE_NEW);
    if (!Open(request->secondPath, targetFlags, &target)) {
        const uint32_t code = GetThreadErrorState()->win32Code;
        (void)Close(source);
        SetError(ERROR_KIND_OPEN, code);
        return false;
    }
    constexpr uint64_t kBlock = 0xA00000;
    const uint64_t size = GetStreamInfo(source)->size;
    const uint64_t blockSize = std::min(size, kBlock);
    void* buffer = blockSize > 0 ? Internal::AllocateBlock(static_cast<size_t>(blockSize), false) : nullptr;
    bool ok = blockSize == 0 || buffer != nullptr;
    if (!ok) Fail(ERROR_KIND_GENERAL, win32::kNotEnoughMemory, nullptr);
    for (uint64_t offset = 0; ok && offset < size;) {
        int32_t count = static_cast<int32_t>(std::min(size - offset, blockSize));
        ok = ReadAt(&count, source, buffer, static_cast<int64_t>(offset));
        if (!ok || count == 0) break;  // a source that shrank ends the copy
        ok = WriteAt(&count, target, buffer, static_cast<int64_t>(offset));
        offset += static_cast<uint64_t>(count);
    }
    Internal::FreeBlock(buffer);
    (void)Close(source);
    if (!Close(target)) ok = false;
    if (!ok) {
        ErrorState saved = *GetThreadErrorState();
        (void)Delete(request->secondPath);
        SetError(saved.kind, saved.win32Code);
    }
    return ok;
}

bool Win32Copy(StackNode*, Request* request) {
    if (request->path == nullptr || request->secondPath == nullptr) return FailMissing();
    return Win32CopyFile(request);
}

bool Win32OpenFile(Request* request) {
    const char* path = request->path;
    fs::OpenMode mode;
    MapOpenFlags(request->openFlags, &mode);
    // The record comes first: an open that creates the file and then fails for want of memory would leave
    // an empty file behind.
    StreamRecord* stream = request->stream;
    if (stream == nullptr && path != nullptr) {
        const size_t length = std::strlen(path);
        stream = static_cast<StreamRecord*>(Internal::AllocateBlock(sizeof(StreamRecord) + length + 1, true));
        if (stream == nullptr) {
            Fail(ERROR_KIND_OPEN, win32::kNotEnoughMemory, "Win32 Open (%d) - '%s'",
                 static_cast<int>(win32::kNotEnoughMemory), path);
            return false;
        }
        char* copy = reinterpret_cast<char*>(stream + 1);
        for (size_t i = 0; i <= length; ++i) copy[i] = path[i] == '\\' ? '/' : path[i];
        stream->path = copy;
    }
    int fd = fs::kInvalidHandle;
    uint32_t error = path == nullptr ? win32::kInvalidParameter : fs::Open(path, mode, &fd);
    if (error != kOk) {
        if (request->stream == nullptr) Internal::FreeBlock(stream);
        Fail(ERROR_KIND_OPEN, error, "Win32 Open (%d) - '%s'", static_cast<int>(error), Text(path));
        return false;
    }
    stream->handle = fd;
    stream->diskOpen = 1;
    stream->openFlags = request->openFlags;
    stream->infoValid = 0;
    stream->info.name = stream->path;
    RefreshInfo(stream);
    if ((request->openFlags & OPEN_APPEND) != 0) {
        // The end is the cached size: a streamed file's is the whole file's, not what is on disk yet.
        error = stream->infoValid != 0
                    ? fs::Seek(fd, static_cast<int64_t>(stream->info.size), fs::Whence::Begin, nullptr)
                    : fs::Seek(fd, 0, fs::Whence::End, nullptr);
        if (error != kOk) {
            (void)fs::Close(fd);
            if (request->stream == nullptr) {
                Internal::FreeBlock(stream);
            } else {
                // The caller's record must not keep a number the system may give to another file.
                stream->handle = StreamRecord::kInvalidHandle;
                stream->diskOpen = 0;
                stream->infoValid = 0;
            }
            Fail(ERROR_KIND_OPEN, error, "Win32 Open (%d) - '%s'", static_cast<int>(error), path);
            return false;
        }
    }
    (void)StreamRecord::Register(stream);
    request->stream = stream;
    return true;
}

bool Win32Open(StackNode*, Request* request) {
    return Win32OpenFile(request);
}

bool Win32Read(StackNode*, Request* request) {
    return Win32ReadBlock(request->stream, request->buffer, nullptr, &request->byteCount);
}

bool Win32ReadAt(StackNode*, Request* request) {
    return Win32ReadBlock(request->stream, request->buffer, &request->offset, &request->byteCount);
}

bool Win32RemoveDirectory(StackNode*, Request* request) {
    if (request->path == nullptr) return FailMissing();
    if (request->parents != 0) return RemoveDirectoryTree(request->path);
    if (const uint32_t error = fs::RemoveDirectory(request->path); error != kOk) return FailGeneral(error);
    return true;
}

bool Win32Reopen(StackNode*, Request* request) {
    StreamRecord* stream = request->stream;
    if (!HasHandle(stream)) return FailInvalidHandle();
    const uint32_t flags =
        request->openFlags | (stream->openFlags & ~static_cast<uint32_t>(OPEN_WRITE_THROUGH));
    fs::OpenMode mode;
    MapOpenFlags(flags, &mode);
    // The old handle goes first (its share entry would refuse the new one); a failed open leaves the
    // stream closed, never holding a number the system may give to another file.
    (void)fs::Close(Fd(stream));
    stream->handle = StreamRecord::kInvalidHandle;
    stream->diskOpen = 0;
    stream->infoValid = 0;
    int fd = fs::kInvalidHandle;
    if (const uint32_t error = fs::Open(stream->path, mode, &fd); error != kOk) {
        Fail(ERROR_KIND_OPEN, error, "Win32 Close (%d)", static_cast<int>(error));
        return false;
    }
    stream->handle = fd;
    stream->diskOpen = 1;
    stream->openFlags = flags;
    RefreshInfo(stream);
    return true;
}

bool Win32SetSize(StackNode*, Request* request) {
    StreamRecord* stream = request->stream;
    if (!HasHandle(stream)) return FailInvalidHandle();
    if (request->offset < 0) return FailGeneral(win32::kInvalidParameter);
    // Changing the size leaves the position where it was.
    const uint32_t error = fs::SetSize(Fd(stream), static_cast<uint64_t>(request->offset));
    stream->infoValid = 0;
    if (error != kOk) {
        Fail(WriteKind(error, ERROR_KIND_GENERAL), error, nullptr);
        return false;
    }
    return true;
}

bool Win32SetInfo(StackNode*, Request* request) {
    StreamRecord* stream = request->stream;
    if ((request->changeFlags & CHANGE_WRITE_TIME) != 0 && HasHandle(stream)) {
        const Time::Timestamp time = request->inlineInfo.lastWriteTime;
        const uint32_t error = fs::SetWriteTime(Fd(stream), Internal::ToUnixNanoseconds(time));
        if (error != kOk) return FailGeneral(error);
        stream->info.lastWriteTime = time;
        request->changeFlags &= ~static_cast<uint32_t>(CHANGE_WRITE_TIME);
    }
    const char* path =
        request->path != nullptr ? request->path : (stream != nullptr ? stream->path : nullptr);
    if ((request->changeFlags & CHANGE_ATTRIBUTES) != 0 && path != nullptr) {
        const bool readOnly = FromOwnAttributes(request->inlineInfo.attributes);
        if (const uint32_t error = fs::SetReadOnly(path, readOnly); error != kOk) return FailGeneral(error);
        if (stream != nullptr) stream->infoValid = 0;
        request->changeFlags &= ~static_cast<uint32_t>(CHANGE_ATTRIBUTES);
    }
    if (request->changeFlags != 0) return FailMissing();
    return true;
}

bool Win32SetPosition(StackNode*, Request* request) {
    StreamRecord* stream = request->stream;
    if (!HasHandle(stream)) return FailInvalidHandle();
    const fs::Whence whence = request->whence == WHENCE_BEGIN     ? fs::Whence::Begin
                              : request->whence == WHENCE_CURRENT ? fs::Whence::Current
                                                                  : fs::Whence::End;
    uint64_t position = 0;
    if (const uint32_t error = fs::Seek(Fd(stream), request->offset, whence, &position); error != kOk) {
        Fail(WriteKind(error, ERROR_KIND_GENERAL), error, nullptr);
        return false;
    }
    return true;
}

bool Win32MakeSparse(StackNode*, Request* request) {
    StreamRecord* stream = request->stream;
    if (!HasHandle(stream)) return FailInvalidHandle();
    fs::FileStatus status;
    if (const uint32_t error = fs::StatHandle(Fd(stream), &status); error != kOk) return FailGeneral(error);
    // Linux files need no sparse mark: any hole may be punched. The mark allows ZeroRange.
    stream->sparse = 1;
    if (request->zeroAll != 0) {
        if (const uint32_t error = fs::ZeroRange(Fd(stream), 0, status.size); error != kOk) {
            return FailGeneral(error);
        }
        stream->infoValid = 0;
    }
    return true;
}

bool Win32ZeroRange(StackNode*, Request* request) {
    StreamRecord* stream = request->stream;
    if (!HasHandle(stream)) return FailInvalidHandle();
    if (stream->sparse == 0) {
        Fail(ERROR_KIND_NOT_SUPPORTED, win32::kNotSupported, nullptr);
        return false;
    }
    if (request->offset < 0 || request->rangeLength < 0) return FailGeneral(win32::kInvalidParameter);
    if (const uint32_t error = fs::ZeroRange(Fd(stream), static_cast<uint64_t>(request->offset),
                                             static_cast<uint64_t>(request->rangeLength));
        error != kOk) {
        return FailGeneral(error);
    }
    stream->infoValid = 0;
    return true;
}

bool Win32Delete(StackNode*, Request* request) {
    if (request->path == nullptr) return FailMissing();
    if (const uint32_t error = fs::Delete(request->path); error != kOk) return FailGeneral(error);
    return true;
}

bool Win32Write(StackNode*, Request* request) {
    return Win32WriteBlock(request->stream, request->buffer, nullptr, &request->byteCount);
}

bool Win32WriteAt(StackNode*, Request* request) {
    return Win32WriteBlock(request->stream, request->buffer, &request->offset, &request->byteCount);
}

bool Win32Shutdown(StackNode*, Request*) {
    return StreamRecord::ReportLeaks();
}

}  // namespace Veltrane::File::Win32Layer

namespace Veltrane::File {
namespace {

using namespace Win32Layer;

constexpr LayerTable kDiskTable =
    MakeLayerTable("FileStack_Win32", {
                                          {OP_SUPPORTS_SPARSE_FILES, &Win32SupportsSparseFiles},
                                          {OP_SET_WORKING_DIRECTORY, &Win32SetWorkingDirectory},
                                          {OP_CLOSE, &Win32Close},
                                          {OP_UNASSIGNED, &Win32Unsupported},
                                          {OP_GET_WORKING_DIRECTORY, &Win32GetWorkingDirectory},
                                          {OP_ENUMERATE_DIRECTORY, &Win32EnumerateDirectory},
                                          {OP_GET_FILE_TYPE, &Win32GetFileType},
                                          {OP_FLUSH, &Win32Flush},
                                          {OP_GET_FILE_INFO, &Win32GetFileInfo},
                                          {OP_GET_FREE_SPACE, &Win32GetFreeSpace},
                                          {OP_GET_POSITION, &Win32GetPosition},
                                          {OP_GET_ROOT_LENGTH, &Win32GetRootLength},
                                          {OP_IS_ABSOLUTE_PATH, &Win32IsAbsolutePath},
                                          {OP_IS_READ_ONLY, &Win32IsReadOnly},
                                          {OP_GET_FULL_PATH, &Win32GetFullPath},
                                          {OP_CREATE_DIRECTORY, &Win32CreateDirectory},
                                          {OP_MOVE, &Win32Move},
                                          {OP_COPY, &Win32Copy},
                                          {OP_OPEN, &Win32Open},
                                          {OP_READ, &Win32Read},
                                          {OP_READ_AT, &Win32ReadAt},
                                          {OP_REMOVE_DIRECTORY, &Win32RemoveDirectory},
                                          {OP_REOPEN, &Win32Reopen},
                                          {OP_SET_SIZE, &Win32SetSize},
                                          {OP_SET_INFO, &Win32SetInfo},
                                          {OP_SET_POSITION, &Win32SetPosition},
                                          {OP_MAKE_SPARSE, &Win32MakeSparse},
                                          {OP_ZERO_RANGE, &Win32ZeroRange},
                                          {OP_DELETE, &Win32Delete},
                                          {OP_WRITE, &Win32Write},
                                          {OP_WRITE_AT, &Win32WriteAt},
                                          {OP_SHUTDOWN, &Win32Shutdown},
                                      });
static_assert(FilledSlotCount(kDiskTable) == kSlotCount, "the disk layer serves every operation");

}  // namespace

constinit const LayerTable FileStack_Win32 = kDiskTable;

}  // namespace Veltrane::File
