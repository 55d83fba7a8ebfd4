// Puts the archive writing code in place of the archive code's stand-ins.
#pragma once

namespace Veltrane::Tessary {

// Installs the writing group of ExtensionPoints.h: the file writers, the preparation for in-place writes,
// the restore of write-cache backups and the entry points of file creation and removal.
void InstallArchiveWriting();

}  // namespace Veltrane::Tessary
