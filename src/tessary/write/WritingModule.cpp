// Puts the archive writing code in place of the archive code's stand-ins.
#include "tessary/write/WritingModule.h"

#include "tessary/ExtensionPoints.h"
#include "tessary/write/ArchiveWriting.h"
#include "tessary/write/FileWriters.h"

namespace Veltrane::Tessary {

void InstallArchiveWriting() {
    WritingHooks hooks{};
    hooks.makeWriteHandler = &System_Tessary::MakeWriteHandler;
    hooks.prepareArchiveWrite = &BeginArchiveWrite;
    hooks.restoreBackup = &RestoreWriteCacheBackup;
    hooks.beginArchiveWrite = &BeginArchiveWrite;
    hooks.removeFileEntry = &RemoveFileEntry;
    hooks.reserveSpace = &ReserveSpace;
    hooks.releaseSpace = &UnreserveSpace;
    hooks.resizeHashTable = &ResizeHashTable;
    InstallWritingHooks(hooks);
}

}  // namespace Veltrane::Tessary
