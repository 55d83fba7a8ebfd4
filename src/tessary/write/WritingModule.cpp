// Puts the archive writing code in place of the archive code's stand-ins.
#include "tessary/write/WritingModule.h"

#include "tessary/archive/Archive.h"
#include "tessary/archive/ArchivedFile.h"
#include "tessary/archive/IOHandler.h"
#include "tessary/write/ArchiveWriting.h"
#include "tessary/write/FileWriters.h"

namespace Veltrane::Tessary {

void InstallArchiveWriting() {
    System_Tessary::SetWriteHandlerFactory(&System_Tessary::MakeWriteHandler);
    SetPrepareArchiveWriteHook(&BeginArchiveWrite);
    SetRestoreBackupHook(&RestoreWriteCacheBackup);
}

}  // namespace Veltrane::Tessary
