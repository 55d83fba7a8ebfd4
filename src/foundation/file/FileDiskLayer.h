// FileStack_Win32, the bottom layer of the default file stack: every operation on the Linux file system.
#pragma once

#include <cstdint>

#include "foundation/file/File.h"
#include "platform/Fs.h"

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

// The positional functions, chosen once on first use.
using BlockFunction = bool (*)(StreamRecord* stream, void* buffer, const int64_t* offset, int32_t* byteCount);
void SelectBlockFunctions();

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

}  // namespace Veltrane::File::Win32Layer
