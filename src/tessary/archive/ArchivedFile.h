// Files inside archives: the archived-file layer, its open paths and the accessors that name the archive.
#pragma once

#include <cstdint>

#include "tessary/archive/TsrArchive.h"
#include "tessary/io/IOFileObject.h"
#include "tessary/io/IOLayerTable.h"

namespace Veltrane::Tessary {

// The archived-file layer; it takes its place in the IO stack's templates when this module is linked in.
const System_Tessary::IOLayerTable& GetArchivedFileLayer();

// The mask OpenArchivedFile composes (before any archive preparation).
uint32_t ArchivedFileMask(const TsrArchive* archive, const FileBlockEntry& entry, uint32_t openFlags);
[[nodiscard]] bool OpenArchivedFile(const char* name, ArchiveHandle sourceHandle, TsrArchive* archive,
                                    const FileBlockEntry& entry, uint32_t blockIndex, uint32_t openFlags,
                                    HZFILERecord* out);
[[nodiscard]] bool CreateArchivedFile(const char* name, TsrArchive* archive, uint32_t openFlags,
                                      const FileBlockEntry& entry, uint32_t blockIndex, HZFILERecord* out);

// Attaches the installed chunk verifier (ExtensionPoints.h); true without one (the verifier layer is not
// present).
[[nodiscard]] bool AttachChunkVerifier(const HZFILERecord& file, uint32_t rawChunkSize, uint32_t openFlags);

// Accessors of open archived files (nothing for disk files).
Veltrane::File::StreamRecord* ZFileGetArchiveBaseStream(const HZFILERecord& file);
ArchiveHandle ZFileGetArchiveHandle(const HZFILERecord& file);
ArchiveHandle ZFileGetSourceArchiveHandle(const HZFILERecord& file);

}  // namespace Veltrane::Tessary

namespace System_Tessary {

// The entry copy and the archive references an Open of an archived file takes (the owner, and the archive
// the name was found in when that is another); false leaves none taken.
[[nodiscard]] bool TakeArchivedFileEntry(IOStackOperation* op);
void ReleaseArchiveRefs(IOFileObject* file);

// The archived-file layer's read: bounds, clamping, the handler's read entry and the repair question.
bool tessary_read(const IOLayerTable* table, IOStackOperation* operation);

}  // namespace System_Tessary
