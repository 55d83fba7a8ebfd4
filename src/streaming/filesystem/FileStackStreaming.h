// FileStack_Streaming: the file-stack layer that makes every file of the manifest an ordinary file at its
// local path, whose positional reads fetch what is not yet local.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/file/File.h"
#include "foundation/file/FileLayer.h"
#include "streaming/storage/StorageUnit.h"

namespace FileStack_Streaming {

bool StreamingClose(Veltrane::File::StackNode* node, Veltrane::File::Request* request);
bool StreamingEnumerateDirectory(Veltrane::File::StackNode* node, Veltrane::File::Request* request);
bool StreamingGetFileType(Veltrane::File::StackNode* node, Veltrane::File::Request* request);
bool StreamingFlush(Veltrane::File::StackNode* node, Veltrane::File::Request* request);
bool StreamingGetFileInfo(Veltrane::File::StackNode* node, Veltrane::File::Request* request);
bool StreamingOpenSlot(Veltrane::File::StackNode* node, Veltrane::File::Request* request);
bool StreamingRead(Veltrane::File::StackNode* node, Veltrane::File::Request* request);
bool StreamingReadAt(Veltrane::File::StackNode* node, Veltrane::File::Request* request);
bool StreamingDelete(Veltrane::File::StackNode* node, Veltrane::File::Request* request);
bool StreamingWriteAt(Veltrane::File::StackNode* node, Veltrane::File::Request* request);
bool StreamingShutdown(Veltrane::File::StackNode* node, Veltrane::File::Request* request);
// Every other operation; a streamed record has no handle below, so its other operations fail here.
bool PassDown(Veltrane::File::StackNode* node, Veltrane::File::Request* request);

// What the layer's Shutdown runs first: streaming's own shut-down, registered by its start-up (the layer
// sits below the entry points and cannot call them).
void SetShutdownHandler(void (*handler)());

// Takes the layer off the top of the process-wide stack (when it is there) and runs its Shutdown alone.
void PopLayer();

const Veltrane::File::LayerTable& GetTable();

// The unit of an open streamed file record; null for other records and after the layer's Shutdown.
std::shared_ptr<Veltrane::Storage::StorageUnit> GetStreamUnit(Veltrane::File::StreamRecord* stream);
// Open streamed records (tests and diagnostics).
size_t OpenRecordCount();

}  // namespace FileStack_Streaming

namespace Veltrane::Storage {
// The binding of an open file record (looked up, never created); null for records of other layers.
StorageBinding* GetBinding(File::StreamRecord* stream);
}  // namespace Veltrane::Storage
